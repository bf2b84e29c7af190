-- Database dump for: main
-- Generated at: 2026-12-27T13:55:02.710078242+00:00

-- Table: t
-- Schema for table: t
INSERT INTO "t" ("id", "v") VALUES
('1', 'a');

