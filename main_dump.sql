-- Database dump for: main
-- Generated at: 2026-12-27T13:11:17.623510458+00:00

-- Table: t
-- Schema for table: t
INSERT INTO "t" ("id", "v") VALUES
('1', 'a');

