-- Migration: api_key_store
-- Description: schema api: the API key store's users and keys.  Keys are kept as the
--   SHA-256 of the key (64 hex digits) in api_key; the key itself is never stored.

CREATE SCHEMA IF NOT EXISTS api;

CREATE TABLE api.users (
    id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    username VARCHAR(255) NOT NULL,
    email VARCHAR(255) NOT NULL,
    password_hash TEXT NOT NULL,
    is_admin BOOLEAN NOT NULL DEFAULT FALSE,
    is_active BOOLEAN NOT NULL DEFAULT TRUE,
    created_at TIMESTAMP NOT NULL DEFAULT NOW(),
    updated_at TIMESTAMP NOT NULL DEFAULT NOW(),
    CONSTRAINT users_username_key UNIQUE (username),
    CONSTRAINT users_email_key UNIQUE (email)
);
CREATE TRIGGER users_set_updated_at BEFORE UPDATE ON api.users
    FOR EACH ROW EXECUTE FUNCTION set_updated_at();

CREATE TABLE api.api_keys (
    id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    user_id UUID NOT NULL REFERENCES api.users (id) ON DELETE CASCADE,
    key_name VARCHAR(255) NOT NULL,
    api_key VARCHAR(64) NOT NULL,
    permissions TEXT[] NOT NULL DEFAULT '{}',
    is_active BOOLEAN NOT NULL DEFAULT TRUE,
    last_used TIMESTAMP,
    created_at TIMESTAMP NOT NULL DEFAULT NOW(),
    expires_at TIMESTAMP,
    updated_at TIMESTAMP NOT NULL DEFAULT NOW(),
    CONSTRAINT api_keys_api_key_key UNIQUE (api_key),
    CONSTRAINT api_keys_api_key_check CHECK (api_key ~ '^[0-9a-f]{64}$')
);
CREATE INDEX api_keys_user_id_idx ON api.api_keys (user_id, created_at);
CREATE TRIGGER api_keys_set_updated_at BEFORE UPDATE ON api.api_keys
    FOR EACH ROW EXECUTE FUNCTION set_updated_at();
