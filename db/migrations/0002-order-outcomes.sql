-- What became of an order beyond the service row's state: why the engine
-- refused its creation, and when a bring-up's start was marked as sent.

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
