-- The tables of Quillon-API as this build wants them, for a fresh install:
-- `mariadb DB < db/schema.sql`, or `quillon-api migrate` on an empty
-- database, give the same schema. An existing database is brought here by
-- `quillon-api migrate` (db/migrations/), never by this file. Every change
-- of a table is a new migration and is made here too, with its row in
-- schema_version below.
-- Every table has a primary key (a multi-writer cluster replicates rows by
-- it) and every insert names its columns. Keys compare byte for byte
-- (utf8mb4_bin): a reset key or uuid matches only itself.

-- Which migrations this database has taken, one row each.
CREATE TABLE IF NOT EXISTS schema_version (
  `version` INT NOT NULL,
  `name` VARCHAR(255) NOT NULL,
  `applied_at` DATETIME NOT NULL,
  PRIMARY KEY (`version`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin;

-- Password-reset links.
CREATE TABLE IF NOT EXISTS url_shortener (
  `short` VARCHAR(64) NOT NULL,
  `long` LONGTEXT,
  `expiration` DATETIME,
  `created_by` VARCHAR(64),
  `related_obj` VARCHAR(255),
  `active` INT,
  PRIMARY KEY (`short`),
  KEY url_shortener_related_obj (`related_obj`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin;

-- Issued identifiers; written, never read.
CREATE TABLE IF NOT EXISTS uuid (
  `uuid` VARCHAR(64) NOT NULL,
  `resource` TEXT,
  `creation_date` DATETIME,
  PRIMARY KEY (`uuid`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin;

-- Scheduled tasks. `uuid` is not unique: callers store whatever text the
-- identifier call gave them, and no row is refused for it.
CREATE TABLE IF NOT EXISTS scheduler (
  `uuid` VARCHAR(255),
  `task_apiCall` LONGTEXT,
  `active` INT,
  `cron_expression` TEXT,
  `origin` VARCHAR(64),
  `description` TEXT,
  `related_uuid` VARCHAR(255),
  `type` INT,
  `creation_date` DATETIME,
  `id` BIGINT NOT NULL AUTO_INCREMENT,
  PRIMARY KEY (`id`),
  KEY scheduler_uuid (`uuid`),
  KEY scheduler_active (`active`, `related_uuid`),
  KEY scheduler_related_uuid (`related_uuid`, `type`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin;

-- One row per ordered service. `uuid` is the invoice uuid until the machine
-- exists, then the machine's engine id. `active`: -1 ordered, 1 created,
-- -2 suspended, -3 bring-up skipped, -4 creation refused (order_refusals
-- says why; the uuid stays the invoice's).
CREATE TABLE IF NOT EXISTS service_profile (
  `uuid` VARCHAR(255),
  `uid` BIGINT,
  `type` VARCHAR(32),
  `note` TEXT,
  `customer_id` VARCHAR(255),
  `creation_date` DATETIME,
  `modification_date` DATETIME,
  `active` INT,
  `objectName` TEXT,
  `details` LONGTEXT,
  `related_invoice` VARCHAR(255),
  `id` BIGINT NOT NULL AUTO_INCREMENT,
  PRIMARY KEY (`id`),
  KEY service_profile_uuid (`uuid`),
  KEY service_profile_uid (`uid`, `active`),
  KEY service_profile_related_invoice (`related_invoice`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin;

-- Invoices, written by the billing side; this service only counts them.
CREATE TABLE IF NOT EXISTS iaasinvoice (
  `id` VARCHAR(64) NOT NULL,
  `customer_id` VARCHAR(255),
  `is_paid` INT,
  PRIMARY KEY (`id`),
  KEY iaasinvoice_customer_id (`customer_id`, `is_paid`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin;

-- The refusal of an order whose service row is at -4, by its invoice.
CREATE TABLE IF NOT EXISTS order_refusals (
  `related_invoice` VARCHAR(255) NOT NULL,
  `reason` TEXT NOT NULL,
  `refused_at` DATETIME NOT NULL,
  PRIMARY KEY (`related_invoice`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin;

-- A bring-up task marked under way (active 2): when its start was sent.
CREATE TABLE IF NOT EXISTS bring_up_marks (
  `task_uuid` VARCHAR(255) NOT NULL,
  `marked_at` DATETIME NOT NULL,
  PRIMARY KEY (`task_uuid`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin;

-- Claims of the periodic job's runs, in every process: a task or a VM name
-- (`name`, keyed by its SHA-256) is held by the run `owner` until
-- `lease_until`; the run renews it while it works and a run elsewhere may
-- take it over only once it has expired. A claim given back has its
-- `renewed_at` just before its `taken_at`. Rows whose lease ended over an
-- hour ago are deleted by the runs.
CREATE TABLE IF NOT EXISTS task_claim (
  `claim_key` CHAR(64) NOT NULL,
  `name` TEXT,
  `owner` VARCHAR(64) NOT NULL,
  `lease_until` DATETIME(6) NOT NULL,
  `taken_at` DATETIME(6) NOT NULL,
  `renewed_at` DATETIME(6) NOT NULL,
  PRIMARY KEY (`claim_key`),
  KEY task_claim_owner (`owner`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin;

-- Welcome and reset mail waiting to be sent. A sender holds a row by
-- writing `claim` and `claimed_until`; a row leaves the table once it is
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

-- The migrations this schema already contains.
INSERT IGNORE INTO schema_version (`version`, `name`, `applied_at`) VALUES
  (1, 'baseline', NOW()),
  (2, 'order-outcomes', NOW()),
  (10, 'task-claims', NOW()),
  (11, 'primary-keys', NOW()),
  (20, 'mail-outbox', NOW());
