-- Welcome and reset mail waits in a table until it is sent, so that it
-- survives a restart and a mail server that is down. A sender holds a row
-- by writing `claim` and `claimed_until`; a row leaves the table once it is
-- sent or given up (its link expired at `expires_at`).
CREATE TABLE IF NOT EXISTS mail_outbox (
  `id` BIGINT NOT NULL AUTO_INCREMENT,
  `recipient` TEXT NOT NULL,
  `subject` TEXT NOT NULL,
  `body` MEDIUMTEXT NOT NULL,
  `created` DATETIME NOT NULL,
  `expires_at` DATETIME NOT NULL,
  `next_attempt` DATETIME NOT NULL,
  `attempts` INT NOT NULL DEFAULT 0,
  `last_error` TEXT,
  `claim` VARCHAR(64),
  `claimed_until` DATETIME,
  PRIMARY KEY (`id`),
  KEY mail_outbox_due (`next_attempt`),
  KEY mail_outbox_claim (`claim`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin;
