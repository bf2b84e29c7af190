-- Database dump for: main
-- Generated at: 2026-12-27T18:13:55.699488159+00:00

-- Table: t
-- Schema for table: t
INSERT INTO "t" ("id", "v") VALUES
('1', 'a');

