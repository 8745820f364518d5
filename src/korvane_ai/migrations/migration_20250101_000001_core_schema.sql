-- Migration: core_schema
-- Description: accounts and their API keys, the model catalogue, brokers, symbols,
--   timeframes and market data, and the training, backtest and prediction tables.
-- Conventions of every table of the package:
--   ids are UUIDs made by the database; times are TIMESTAMP without time zone
--   (records hand out naive local times); prices, volumes and money are
--   DOUBLE PRECISION; maps are JSONB; created_at/updated_at default to now and
--   updated_at follows every UPDATE.  Uniqueness the code relies on is a named
--   constraint, so a race ends as a unique violation the callers can map.

CREATE OR REPLACE FUNCTION set_updated_at() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
    -- also for writes that do not go through the record base
    NEW.updated_at := NOW();
    RETURN NEW;
END;
$$;

CREATE TABLE users (
    id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    username VARCHAR(255) NOT NULL,
    email VARCHAR(255) NOT NULL,
    password_hash TEXT NOT NULL,
    role VARCHAR(50) NOT NULL DEFAULT 'user',
    is_active BOOLEAN NOT NULL DEFAULT TRUE,
    created_at TIMESTAMP NOT NULL DEFAULT NOW(),
    updated_at TIMESTAMP NOT NULL DEFAULT NOW(),
    CONSTRAINT users_username_key UNIQUE (username),
    CONSTRAINT users_email_key UNIQUE (email)
);
CREATE INDEX users_role_idx ON users (role);
CREATE TRIGGER users_set_updated_at BEFORE UPDATE ON users
    FOR EACH ROW EXECUTE FUNCTION set_updated_at();

-- API keys of users: only the SHA-256 of a key is kept (64 hex digits), never the key.
CREATE TABLE api_keys (
    id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    user_id UUID NOT NULL REFERENCES users (id) ON DELETE CASCADE,
    name VARCHAR(255) NOT NULL,
    key_hash VARCHAR(64) NOT NULL,
    permissions JSONB NOT NULL DEFAULT '{}'::jsonb,
    is_active BOOLEAN NOT NULL DEFAULT TRUE,
    expires_at TIMESTAMP,
    last_used_at TIMESTAMP,
    created_at TIMESTAMP NOT NULL DEFAULT NOW(),
    updated_at TIMESTAMP NOT NULL DEFAULT NOW(),
    CONSTRAINT api_keys_key_hash_key UNIQUE (key_hash),
    CONSTRAINT api_keys_key_hash_check CHECK (key_hash ~ '^[0-9a-f]{64}$')
);
CREATE INDEX api_keys_user_id_idx ON api_keys (user_id);
CREATE TRIGGER api_keys_set_updated_at BEFORE UPDATE ON api_keys
    FOR EACH ROW EXECUTE FUNCTION set_updated_at();

CREATE TABLE models (
    id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    name VARCHAR(255) NOT NULL,
    version VARCHAR(50) NOT NULL,
    type VARCHAR(100),
    framework VARCHAR(100),
    framework_version VARCHAR(50),
    status VARCHAR(50) DEFAULT 'development',
    description TEXT,
    tags TEXT[] DEFAULT '{}',
    config JSONB DEFAULT '{}'::jsonb,
    metrics JSONB DEFAULT '{}'::jsonb,
    feature_importance JSONB DEFAULT '{}'::jsonb,
    model_path TEXT,
    model_size_bytes BIGINT,
    checksum VARCHAR(128),
    is_encrypted BOOLEAN DEFAULT FALSE,
    encryption_key_id UUID,
    created_by UUID,
    created_at TIMESTAMP NOT NULL DEFAULT NOW(),
    updated_at TIMESTAMP NOT NULL DEFAULT NOW(),
    CONSTRAINT models_name_version_key UNIQUE (name, version)
);
CREATE INDEX models_status_idx ON models (status);
CREATE INDEX models_type_idx ON models (type);
CREATE INDEX models_framework_idx ON models (framework);
CREATE INDEX models_created_at_idx ON models (created_at);
CREATE TRIGGER models_set_updated_at BEFORE UPDATE ON models
    FOR EACH ROW EXECUTE FUNCTION set_updated_at();

CREATE TABLE brokers (
    id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    name VARCHAR(255) NOT NULL,
    display_name VARCHAR(255),
    api_endpoint TEXT,
    is_active BOOLEAN NOT NULL DEFAULT TRUE,
    config JSONB DEFAULT '{}'::jsonb,
    created_at TIMESTAMP NOT NULL DEFAULT NOW(),
    updated_at TIMESTAMP NOT NULL DEFAULT NOW(),
    CONSTRAINT brokers_name_key UNIQUE (name)
);
CREATE TRIGGER brokers_set_updated_at BEFORE UPDATE ON brokers
    FOR EACH ROW EXECUTE FUNCTION set_updated_at();

CREATE TABLE symbols (
    id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    symbol VARCHAR(50) NOT NULL,
    name VARCHAR(255),
    exchange VARCHAR(100),
    asset_type VARCHAR(50),
    base_currency VARCHAR(20),
    quote_currency VARCHAR(20),
    broker_id UUID REFERENCES brokers (id) ON DELETE SET NULL,
    is_active BOOLEAN NOT NULL DEFAULT TRUE,
    created_at TIMESTAMP NOT NULL DEFAULT NOW(),
    updated_at TIMESTAMP NOT NULL DEFAULT NOW()
);
CREATE UNIQUE INDEX symbols_symbol_exchange_key ON symbols (symbol, COALESCE(exchange, ''));
CREATE TRIGGER symbols_set_updated_at BEFORE UPDATE ON symbols
    FOR EACH ROW EXECUTE FUNCTION set_updated_at();

CREATE TABLE timeframes (
    id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    name VARCHAR(20) NOT NULL,
    minutes INTEGER NOT NULL,
    description TEXT,
    created_at TIMESTAMP NOT NULL DEFAULT NOW(),
    updated_at TIMESTAMP NOT NULL DEFAULT NOW(),
    CONSTRAINT timeframes_name_key UNIQUE (name),
    CONSTRAINT timeframes_minutes_check CHECK (minutes > 0)
);
CREATE TRIGGER timeframes_set_updated_at BEFORE UPDATE ON timeframes
    FOR EACH ROW EXECUTE FUNCTION set_updated_at();

-- One bar per symbol, timeframe and time: the key is the upsert's conflict target.
CREATE TABLE market_data (
    time TIMESTAMP NOT NULL,
    symbol_id UUID NOT NULL REFERENCES symbols (id) ON DELETE CASCADE,
    broker_id UUID REFERENCES brokers (id) ON DELETE SET NULL,
    timeframe_id UUID NOT NULL REFERENCES timeframes (id) ON DELETE CASCADE,
    open DOUBLE PRECISION,
    high DOUBLE PRECISION,
    low DOUBLE PRECISION,
    close DOUBLE PRECISION,
    volume DOUBLE PRECISION,
    vwap DOUBLE PRECISION,
    spread DOUBLE PRECISION,
    bid DOUBLE PRECISION,
    ask DOUBLE PRECISION,
    created_at TIMESTAMP NOT NULL DEFAULT NOW(),
    updated_at TIMESTAMP NOT NULL DEFAULT NOW(),
    CONSTRAINT market_data_pkey PRIMARY KEY (symbol_id, timeframe_id, time)
);
CREATE INDEX market_data_timeframe_time_idx ON market_data (timeframe_id, time);
CREATE TRIGGER market_data_set_updated_at BEFORE UPDATE ON market_data
    FOR EACH ROW EXECUTE FUNCTION set_updated_at();

CREATE TABLE training_sessions (
    id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    model_id UUID NOT NULL REFERENCES models (id),
    name VARCHAR(255) NOT NULL,
    status VARCHAR(50) DEFAULT 'pending',
    config JSONB DEFAULT '{}'::jsonb,
    hyperparameters JSONB DEFAULT '{}'::jsonb,
    start_time TIMESTAMP,
    end_time TIMESTAMP,
    duration_seconds INTEGER,
    error_message TEXT,
    created_by UUID,
    created_at TIMESTAMP NOT NULL DEFAULT NOW(),
    updated_at TIMESTAMP NOT NULL DEFAULT NOW()
);
CREATE INDEX training_sessions_model_id_idx ON training_sessions (model_id);
CREATE INDEX training_sessions_status_idx ON training_sessions (status);
CREATE INDEX training_sessions_created_by_idx ON training_sessions (created_by);
CREATE INDEX training_sessions_created_at_idx ON training_sessions (created_at);
CREATE TRIGGER training_sessions_set_updated_at BEFORE UPDATE ON training_sessions
    FOR EACH ROW EXECUTE FUNCTION set_updated_at();

CREATE TABLE backtest_sessions (
    id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    model_id UUID NOT NULL REFERENCES models (id),
    name VARCHAR(255) NOT NULL,
    status VARCHAR(50) DEFAULT 'pending',
    config JSONB DEFAULT '{}'::jsonb,
    strategy_config JSONB DEFAULT '{}'::jsonb,
    start_date TIMESTAMP,
    end_date TIMESTAMP,
    initial_balance DOUBLE PRECISION,
    commission_per_trade DOUBLE PRECISION,
    slippage DOUBLE PRECISION,
    start_time TIMESTAMP,
    end_time TIMESTAMP,
    duration_seconds INTEGER,
    error_message TEXT,
    created_by UUID,
    created_at TIMESTAMP NOT NULL DEFAULT NOW(),
    updated_at TIMESTAMP NOT NULL DEFAULT NOW()
);
CREATE INDEX backtest_sessions_model_id_idx ON backtest_sessions (model_id);
CREATE INDEX backtest_sessions_status_idx ON backtest_sessions (status);
CREATE INDEX backtest_sessions_created_by_idx ON backtest_sessions (created_by);
CREATE INDEX backtest_sessions_created_at_idx ON backtest_sessions (created_at);
CREATE TRIGGER backtest_sessions_set_updated_at BEFORE UPDATE ON backtest_sessions
    FOR EACH ROW EXECUTE FUNCTION set_updated_at();

-- Requests keep their history when their model is removed from the catalogue.
CREATE TABLE prediction_requests (
    id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    user_id UUID,
    session_id VARCHAR(255),
    model_id UUID REFERENCES models (id) ON DELETE SET NULL,
    broker_id UUID,
    symbol_id UUID,
    timeframe_id UUID,
    prediction_type VARCHAR(50),
    input_data JSONB,
    input_features JSONB,
    request_timestamp TIMESTAMP DEFAULT NOW(),
    processing_time_ms INTEGER,
    status VARCHAR(50) DEFAULT 'pending',
    error_message TEXT,
    created_at TIMESTAMP NOT NULL DEFAULT NOW(),
    updated_at TIMESTAMP NOT NULL DEFAULT NOW()
);
CREATE INDEX prediction_requests_model_id_idx ON prediction_requests (model_id);
CREATE INDEX prediction_requests_user_id_idx ON prediction_requests (user_id);
CREATE INDEX prediction_requests_status_idx ON prediction_requests (status);
CREATE INDEX prediction_requests_session_id_idx ON prediction_requests (session_id);
CREATE INDEX prediction_requests_symbol_id_idx ON prediction_requests (symbol_id);
CREATE INDEX prediction_requests_created_at_idx ON prediction_requests (created_at);
CREATE TRIGGER prediction_requests_set_updated_at BEFORE UPDATE ON prediction_requests
    FOR EACH ROW EXECUTE FUNCTION set_updated_at();
