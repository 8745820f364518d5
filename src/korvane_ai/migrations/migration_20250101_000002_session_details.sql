-- Migration: session_details
-- Description: detail rows of the sessions and prediction requests: training data,
--   metrics and feature importances; backtest trades, portfolio snapshots and results;
--   prediction results and feedback.  Rows go with their session or request.

CREATE TABLE training_data (
    id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    session_id UUID NOT NULL REFERENCES training_sessions (id) ON DELETE CASCADE,
    data_split VARCHAR(20),
    symbol_id UUID,
    timeframe_id UUID,
    start_date TIMESTAMP,
    end_date TIMESTAMP,
    record_count INTEGER,
    features JSONB DEFAULT '[]'::jsonb,
    data_path TEXT,
    metadata JSONB DEFAULT '{}'::jsonb,
    created_at TIMESTAMP NOT NULL DEFAULT NOW(),
    updated_at TIMESTAMP NOT NULL DEFAULT NOW()
);
CREATE INDEX training_data_session_id_idx ON training_data (session_id);
CREATE TRIGGER training_data_set_updated_at BEFORE UPDATE ON training_data
    FOR EACH ROW EXECUTE FUNCTION set_updated_at();

CREATE TABLE training_metrics (
    id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    session_id UUID NOT NULL REFERENCES training_sessions (id) ON DELETE CASCADE,
    epoch INTEGER,
    step INTEGER,
    metric_name VARCHAR(100) NOT NULL,
    metric_value DOUBLE PRECISION,
    data_split VARCHAR(20),
    metadata JSONB DEFAULT '{}'::jsonb,
    recorded_at TIMESTAMP NOT NULL DEFAULT NOW(),
    created_at TIMESTAMP NOT NULL DEFAULT NOW(),
    updated_at TIMESTAMP NOT NULL DEFAULT NOW()
);
CREATE INDEX training_metrics_session_id_idx ON training_metrics (session_id, epoch, step);
CREATE TRIGGER training_metrics_set_updated_at BEFORE UPDATE ON training_metrics
    FOR EACH ROW EXECUTE FUNCTION set_updated_at();

CREATE TABLE feature_importance (
    id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    session_id UUID NOT NULL REFERENCES training_sessions (id) ON DELETE CASCADE,
    feature_name VARCHAR(255) NOT NULL,
    importance DOUBLE PRECISION NOT NULL,
    rank INTEGER,
    method VARCHAR(50),
    created_at TIMESTAMP NOT NULL DEFAULT NOW(),
    updated_at TIMESTAMP NOT NULL DEFAULT NOW()
);
CREATE INDEX feature_importance_session_id_idx ON feature_importance (session_id);
CREATE TRIGGER feature_importance_set_updated_at BEFORE UPDATE ON feature_importance
    FOR EACH ROW EXECUTE FUNCTION set_updated_at();

CREATE TABLE backtest_trades (
    id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    session_id UUID NOT NULL REFERENCES backtest_sessions (id) ON DELETE CASCADE,
    symbol VARCHAR(50),
    side VARCHAR(10),
    quantity DOUBLE PRECISION,
    entry_price DOUBLE PRECISION,
    exit_price DOUBLE PRECISION,
    entry_time TIMESTAMP,
    exit_time TIMESTAMP,
    pnl DOUBLE PRECISION,
    pnl_percentage DOUBLE PRECISION,
    commission DOUBLE PRECISION,
    slippage DOUBLE PRECISION,
    status VARCHAR(20),
    metadata JSONB DEFAULT '{}'::jsonb,
    created_at TIMESTAMP NOT NULL DEFAULT NOW(),
    updated_at TIMESTAMP NOT NULL DEFAULT NOW()
);
CREATE INDEX backtest_trades_session_id_idx ON backtest_trades (session_id, entry_time);
CREATE TRIGGER backtest_trades_set_updated_at BEFORE UPDATE ON backtest_trades
    FOR EACH ROW EXECUTE FUNCTION set_updated_at();

CREATE TABLE backtest_portfolio (
    id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    session_id UUID NOT NULL REFERENCES backtest_sessions (id) ON DELETE CASCADE,
    timestamp TIMESTAMP NOT NULL,
    balance DOUBLE PRECISION,
    equity DOUBLE PRECISION,
    cash DOUBLE PRECISION,
    positions_value DOUBLE PRECISION,
    unrealized_pnl DOUBLE PRECISION,
    realized_pnl DOUBLE PRECISION,
    drawdown DOUBLE PRECISION,
    positions JSONB DEFAULT '[]'::jsonb,
    created_at TIMESTAMP NOT NULL DEFAULT NOW(),
    updated_at TIMESTAMP NOT NULL DEFAULT NOW()
);
CREATE INDEX backtest_portfolio_session_id_idx ON backtest_portfolio (session_id, timestamp);
CREATE TRIGGER backtest_portfolio_set_updated_at BEFORE UPDATE ON backtest_portfolio
    FOR EACH ROW EXECUTE FUNCTION set_updated_at();

CREATE TABLE backtest_results (
    id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    session_id UUID NOT NULL REFERENCES backtest_sessions (id) ON DELETE CASCADE,
    total_return DOUBLE PRECISION,
    annualized_return DOUBLE PRECISION,
    sharpe_ratio DOUBLE PRECISION,
    sortino_ratio DOUBLE PRECISION,
    max_drawdown DOUBLE PRECISION,
    volatility DOUBLE PRECISION,
    win_rate DOUBLE PRECISION,
    profit_factor DOUBLE PRECISION,
    total_trades INTEGER,
    winning_trades INTEGER,
    losing_trades INTEGER,
    final_balance DOUBLE PRECISION,
    metrics JSONB DEFAULT '{}'::jsonb,
    created_at TIMESTAMP NOT NULL DEFAULT NOW(),
    updated_at TIMESTAMP NOT NULL DEFAULT NOW()
);
CREATE INDEX backtest_results_session_id_idx ON backtest_results (session_id);
CREATE TRIGGER backtest_results_set_updated_at BEFORE UPDATE ON backtest_results
    FOR EACH ROW EXECUTE FUNCTION set_updated_at();

CREATE TABLE prediction_results (
    id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    request_id UUID NOT NULL REFERENCES prediction_requests (id) ON DELETE CASCADE,
    prediction_value DOUBLE PRECISION,
    confidence DOUBLE PRECISION,
    probability_distribution JSONB DEFAULT '{}'::jsonb,
    feature_contributions JSONB DEFAULT '{}'::jsonb,
    model_version VARCHAR(50),
    created_at TIMESTAMP NOT NULL DEFAULT NOW(),
    updated_at TIMESTAMP NOT NULL DEFAULT NOW()
);
CREATE INDEX prediction_results_request_id_idx ON prediction_results (request_id);
CREATE TRIGGER prediction_results_set_updated_at BEFORE UPDATE ON prediction_results
    FOR EACH ROW EXECUTE FUNCTION set_updated_at();

-- Feedback names the result it judges; request_id also lets feedback arrive before a result.
CREATE TABLE prediction_feedback (
    id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    result_id UUID REFERENCES prediction_results (id) ON DELETE CASCADE,
    request_id UUID REFERENCES prediction_requests (id) ON DELETE CASCADE,
    actual_value DOUBLE PRECISION,
    is_correct BOOLEAN,
    error_margin DOUBLE PRECISION,
    user_rating SMALLINT,
    comments TEXT,
    created_at TIMESTAMP NOT NULL DEFAULT NOW(),
    updated_at TIMESTAMP NOT NULL DEFAULT NOW(),
    CONSTRAINT prediction_feedback_target_check CHECK (result_id IS NOT NULL OR request_id IS NOT NULL),
    CONSTRAINT prediction_feedback_user_rating_check CHECK (user_rating BETWEEN 1 AND 5)
);
CREATE INDEX prediction_feedback_result_id_idx ON prediction_feedback (result_id);
CREATE INDEX prediction_feedback_request_id_idx ON prediction_feedback (request_id);
CREATE TRIGGER prediction_feedback_set_updated_at BEFORE UPDATE ON prediction_feedback
    FOR EACH ROW EXECUTE FUNCTION set_updated_at();
