-- Rollback: migration_20250101_000003_trading
DROP TABLE IF EXISTS trading.backtest_runs;
DROP TABLE IF EXISTS trading.orders;
DROP TABLE IF EXISTS trading.positions;
DROP TABLE IF EXISTS trading.portfolio;
-- Refuses, and so keeps everything, when the schema holds objects of someone else.
DROP SCHEMA IF EXISTS trading;
