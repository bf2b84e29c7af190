-- Database dump for: main
-- Generated at: 2026-12-27T12:29:35.511428265+00:00

-- Table: t
-- Schema for table: t
INSERT INTO "t" ("id", "v") VALUES
('1', 'a');

