-- Rollback: migration_20250101_000005_api_key_store
DROP TABLE IF EXISTS api.api_keys;
DROP TABLE IF EXISTS api.users;
DROP SCHEMA IF EXISTS api;
