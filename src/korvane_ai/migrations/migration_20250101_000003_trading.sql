-- Migration: trading
-- Description: schema trading: portfolio rows of the performance monitor, positions
--   and orders of the environment's position store, and the backtest engine's runs.

CREATE SCHEMA IF NOT EXISTS trading;

CREATE TABLE trading.portfolio (
    id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    balance DOUBLE PRECISION,
    equity DOUBLE PRECISION,
    margin DOUBLE PRECISION,
    free_margin DOUBLE PRECISION,
    timestamp TIMESTAMP NOT NULL DEFAULT NOW(),
    created_at TIMESTAMP NOT NULL DEFAULT NOW(),
    updated_at TIMESTAMP NOT NULL DEFAULT NOW()
);
CREATE INDEX portfolio_timestamp_idx ON trading.portfolio (timestamp);
CREATE TRIGGER portfolio_set_updated_at BEFORE UPDATE ON trading.portfolio
    FOR EACH ROW EXECUTE FUNCTION set_updated_at();

CREATE TABLE trading.positions (
    id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    symbol VARCHAR(50),
    side VARCHAR(10),
    quantity DOUBLE PRECISION,
    entry_price DOUBLE PRECISION,
    current_price DOUBLE PRECISION,
    pnl DOUBLE PRECISION,
    stop_loss DOUBLE PRECISION,
    take_profit DOUBLE PRECISION,
    status VARCHAR(20),
    created_at TIMESTAMP NOT NULL DEFAULT NOW(),
    updated_at TIMESTAMP NOT NULL DEFAULT NOW()
);
CREATE INDEX positions_status_idx ON trading.positions (status);
CREATE TRIGGER positions_set_updated_at BEFORE UPDATE ON trading.positions
    FOR EACH ROW EXECUTE FUNCTION set_updated_at();

CREATE TABLE trading.orders (
    id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    position_id UUID REFERENCES trading.positions (id) ON DELETE CASCADE,
    symbol VARCHAR(50),
    order_type VARCHAR(20),
    side VARCHAR(10),
    quantity DOUBLE PRECISION,
    price DOUBLE PRECISION,
    status VARCHAR(20),
    created_at TIMESTAMP NOT NULL DEFAULT NOW(),
    updated_at TIMESTAMP NOT NULL DEFAULT NOW()
);
CREATE INDEX orders_position_id_idx ON trading.orders (position_id);
CREATE TRIGGER orders_set_updated_at BEFORE UPDATE ON trading.orders
    FOR EACH ROW EXECUTE FUNCTION set_updated_at();

-- The engine's own text ids and date texts, kept as it hands them over and reads them back.
CREATE TABLE trading.backtest_runs (
    backtest_id TEXT PRIMARY KEY,
    model_id TEXT,
    symbol TEXT,
    start_date TEXT,
    end_date TEXT,
    initial_balance DOUBLE PRECISION,
    commission DOUBLE PRECISION,
    slippage DOUBLE PRECISION,
    status VARCHAR(20) NOT NULL,
    results JSONB,
    error TEXT,
    created_at TIMESTAMP NOT NULL DEFAULT NOW(),
    completed_at TIMESTAMP,
    updated_at TIMESTAMP NOT NULL DEFAULT NOW()
);
CREATE INDEX backtest_runs_model_status_idx ON trading.backtest_runs (model_id, status);
CREATE INDEX backtest_runs_created_at_idx ON trading.backtest_runs (created_at, backtest_id);
CREATE TRIGGER backtest_runs_set_updated_at BEFORE UPDATE ON trading.backtest_runs
    FOR EACH ROW EXECUTE FUNCTION set_updated_at();
