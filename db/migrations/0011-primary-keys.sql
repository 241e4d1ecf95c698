-- Every table the service writes gets a primary key. The two that had none
-- (a task's or a service's uuid is not unique) get a row number: on a
-- multi-writer cluster rows are replicated and certified by their key, and
-- without one every secondary index counts, so one customer's rows written
-- on two nodes conflicted. The column comes last, so the documented order
-- of the others is unchanged; every insert names its columns.
ALTER TABLE scheduler ADD COLUMN IF NOT EXISTS `id` BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY;
ALTER TABLE service_profile ADD COLUMN IF NOT EXISTS `id` BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY;
