-- Rollback: migration_20250101_000004_facade_models
DROP TABLE IF EXISTS models.predictions;
DROP TABLE IF EXISTS models.model_metadata;
DROP SCHEMA IF EXISTS models;
