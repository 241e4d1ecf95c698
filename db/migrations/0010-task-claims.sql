-- The scheduler's claims become leases held in a table, which every node of
-- a multi-writer cluster certifies like any other write (a named lock is
-- local to one server): a task or a VM name (`name`, keyed by its SHA-256)
-- is held by the run `owner` until `lease_until`.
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
