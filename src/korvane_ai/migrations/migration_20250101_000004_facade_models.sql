-- Migration: facade_models
-- Description: schema models: the facade's stored-model metadata and its prediction rows.
--   Ids are the facade's own texts.  input_data is the JSON text as written, which may
--   hold NaN or Infinity (JSON columns refuse those).

CREATE SCHEMA IF NOT EXISTS models;

CREATE TABLE models.model_metadata (
    model_id TEXT PRIMARY KEY,
    model_name VARCHAR(255),
    model_type VARCHAR(100),
    version VARCHAR(50),
    parameters JSONB,
    metrics JSONB,
    status VARCHAR(50),
    created_at TIMESTAMP NOT NULL DEFAULT NOW(),
    updated_at TIMESTAMP NOT NULL DEFAULT NOW()
);
CREATE TRIGGER model_metadata_set_updated_at BEFORE UPDATE ON models.model_metadata
    FOR EACH ROW EXECUTE FUNCTION set_updated_at();

CREATE TABLE models.predictions (
    prediction_id TEXT PRIMARY KEY,
    model_id TEXT,
    symbol VARCHAR(50),
    prediction_type VARCHAR(50),
    prediction_value DOUBLE PRECISION,
    confidence DOUBLE PRECISION,
    input_data TEXT,
    created_at TIMESTAMP NOT NULL DEFAULT NOW(),
    updated_at TIMESTAMP NOT NULL DEFAULT NOW()
);
CREATE INDEX predictions_model_id_idx ON models.predictions (model_id, created_at);
CREATE TRIGGER predictions_set_updated_at BEFORE UPDATE ON models.predictions
    FOR EACH ROW EXECUTE FUNCTION set_updated_at();
