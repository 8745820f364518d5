-- Rollback: migration_20250101_000001_core_schema
DROP TABLE IF EXISTS prediction_requests;
DROP TABLE IF EXISTS backtest_sessions;
DROP TABLE IF EXISTS training_sessions;
DROP TABLE IF EXISTS market_data;
DROP TABLE IF EXISTS timeframes;
DROP TABLE IF EXISTS symbols;
DROP TABLE IF EXISTS brokers;
DROP TABLE IF EXISTS models;
DROP TABLE IF EXISTS api_keys;
DROP TABLE IF EXISTS users;
DROP FUNCTION IF EXISTS set_updated_at();
