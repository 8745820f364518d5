-- Rollback: migration_20250101_000002_session_details
DROP TABLE IF EXISTS prediction_feedback;
DROP TABLE IF EXISTS prediction_results;
DROP TABLE IF EXISTS backtest_results;
DROP TABLE IF EXISTS backtest_portfolio;
DROP TABLE IF EXISTS backtest_trades;
DROP TABLE IF EXISTS feature_importance;
DROP TABLE IF EXISTS training_metrics;
DROP TABLE IF EXISTS training_data;
