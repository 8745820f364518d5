"""Configuration object: defaults, mapping reads, sections, secrets, agents."""
import dataclasses
import pickle

import pytest

from korvane_ai.config import KorvaneAIConfig

# Fields other components read as attributes, section by section.
SECTION_FIELDS = {
    "model": ["hidden_dim", "num_layers", "transformer_heads", "attention_dropout", "num_heads", "ff_dim",
              "dropout_rate", "state_dim", "num_filters", "kernel_size", "encoding_dim", "xgb_top_k_features",
              "xgb_n_estimators", "xgb_max_depth", "xgb_learning_rate"],
    "trading": ["take_profit", "stop_loss", "max_positions", "commission_rate", "slippage"],
    "training": ["log_interval"],
    "environment": ["pnl_weight", "close_rule_weight", "risk_penalty_weight", "cost_weight",
                    "drawdown_penalty_weight", "volatility_penalty_weight", "reward_scale"],
    "persistence": ["url_timeout", "url_retries", "url_chunk_size", "cache_dir", "enable_cache", "cache_expiry"],
    "storage": ["type", "s3_bucket", "s3_region", "s3_prefix", "local_path", "aws_access_key_id",
                "aws_secret_access_key", "aws_session_token"],
    "backtest": ["db_host", "db_port", "db_name", "db_user", "db_password"],
    "callback": ["db_host", "db_port", "db_name", "db_user", "db_password"],
    "data_source": ["yfinance_cache_size", "yfinance_timeout", "csv_encoding"],
}
ENV_VARS = ["POSTGRES_HOST", "POSTGRES_PORT", "POSTGRES_DB", "POSTGRES_USER", "POSTGRES_PASSWORD",
            "STORAGE_TYPE", "S3_BUCKET", "S3_REGION", "S3_PREFIX", "LOCAL_MODEL_PATH",
            "AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN"]


@pytest.fixture
def clean_env(monkeypatch):
    for var in ENV_VARS:
        monkeypatch.delenv(var, raising=False)
    return monkeypatch


def test_sections_carry_every_field_components_read(clean_env):
    cfg = KorvaneAIConfig()
    assert cfg  # truthy: callers replace only false configurations
    for section, fields in SECTION_FIELDS.items():
        obj = getattr(cfg, section)
        assert dataclasses.is_dataclass(obj)
        missing = [f for f in fields if not hasattr(obj, f)]
        assert not missing, (section, missing)
    m = cfg.model
    assert m.hidden_dim % m.transformer_heads == 0 and m.hidden_dim % m.num_heads == 0
    assert (cfg.backtest.db_host, cfg.backtest.db_port, cfg.backtest.db_name, cfg.backtest.db_user) == (
        "localhost", "5432", "korvane_ai", "korvane_user")
    assert cfg.backtest.db_password == "mosaic_lanterns"
    assert (cfg.storage.type, cfg.storage.s3_prefix, cfg.storage.local_path) == ("local", "models", "./models")
    assert cfg.storage.aws_secret_access_key is None


def test_get_switches_and_overrides():
    cfg = KorvaneAIConfig()
    assert cfg.get("ensemble_method", "x") == "weighted_average"
    assert cfg.get("ensemble_learning_rate", None) == 0.01 and cfg.get("ensemble_update_freq") == 100
    assert cfg.get("min_data_length", 0) == 50
    assert cfg.get("enable_market_regime", False) is True
    assert cfg.get("missing", "dflt") == "dflt" and cfg.get("_algorithm_overrides", 7) == 7
    assert cfg.enable_storage and cfg.enable_backtest and cfg.enable_callbacks
    assert cfg["model"] is cfg.model and "trading" in cfg and "missing" not in cfg

    custom = KorvaneAIConfig(ensemble_method="voting", enable_backtest=False, model={"hidden_dim": 64},
                             extra_key=3)
    assert custom.get("ensemble_method") == "voting" and custom.get("extra_key") == 3
    assert custom.enable_backtest is False
    assert custom.model.hidden_dim == 64 and custom.model.num_layers == KorvaneAIConfig().model.num_layers
    with pytest.raises(TypeError):
        KorvaneAIConfig(model={"no_such_field": 1})
    with pytest.raises(TypeError):
        KorvaneAIConfig(get=1)
    with pytest.raises(TypeError):
        KorvaneAIConfig(1)
    # sections are independent objects per configuration
    custom.trading.take_profit = 0.5
    assert KorvaneAIConfig().trading.take_profit != 0.5


def test_environment_defaults_and_secrets(clean_env):
    clean_env.setenv("POSTGRES_HOST", "db.internal")
    clean_env.setenv("POSTGRES_PASSWORD", "s3cr3t-pw")
    clean_env.setenv("AWS_SECRET_ACCESS_KEY", "aws-s3cr3t")
    clean_env.setenv("STORAGE_TYPE", "s3")
    cfg = KorvaneAIConfig()
    assert cfg.backtest.db_host == "db.internal" and cfg.callback.db_password == "s3cr3t-pw"
    assert cfg.storage.type == "s3" and cfg.storage.aws_secret_access_key == "aws-s3cr3t"
    blob = pickle.dumps(cfg)
    for text in (repr(cfg), repr(cfg.storage), str(cfg.to_dict())):
        assert "s3cr3t" not in text
    assert b"s3cr3t" not in blob
    # secrets come back from the environment of the loading process
    clean_env.setenv("POSTGRES_PASSWORD", "rotated")
    back = pickle.loads(blob)
    assert back.backtest.db_password == "rotated" and back.backtest.db_host == "db.internal"
    assert back.storage.aws_secret_access_key == "aws-s3cr3t"
    # in-process copies keep an explicitly set secret
    import copy

    cfg.backtest.db_password = "explicit"
    assert copy.deepcopy(cfg).backtest.db_password == "explicit"
    assert copy.copy(cfg.backtest).db_password == "explicit"


def test_pickle_round_trip_keeps_settings():
    cfg = KorvaneAIConfig(ensemble_method="stacking", trading={"max_positions": 9},
                          algorithms={"ppo": {"n_steps": 32}})
    back = pickle.loads(pickle.dumps(cfg))
    assert type(back) is KorvaneAIConfig
    assert back.to_dict() == cfg.to_dict()
    assert back.trading.max_positions == 9
    assert back.get_algorithm_config("PPO")["n_steps"] == 32
    assert pickle.loads(pickle.dumps(back.get_algorithm_config("SAC"))) == back.get_algorithm_config("SAC")


def test_algorithm_configs_are_fresh_maps():
    cfg = KorvaneAIConfig()
    a = cfg.get_algorithm_config("DQN")
    a["buffer_size"] = 1
    assert cfg.get_algorithm_config("DQN")["buffer_size"] != 1
    assert cfg.get_algorithm_config("FOO") is None
    assert cfg.get_algorithm_config("ppo") == cfg.get_algorithm_config("PPO")
    with pytest.raises(TypeError):
        cfg.get_algorithm_config(None)


@pytest.mark.parametrize(
    "name, env_id",
    [("PPO", "CartPole-v1"), ("A2C", "CartPole-v1"), ("DQN", "CartPole-v1"), ("TRPO", "CartPole-v1"),
     ("QRDQN", "CartPole-v1"), ("SAC", "Pendulum-v1"), ("TD3", "Pendulum-v1")],
)
def test_algorithm_configs_build_agents(name, env_id):
    gym = pytest.importorskip("gymnasium")
    sb3 = pytest.importorskip("stable_baselines3")
    if name in ("TRPO", "QRDQN"):
        cls = getattr(pytest.importorskip("sb3_contrib"), name)
    else:
        cls = getattr(sb3, name)
    env = gym.make(env_id)
    agent = cls("MlpPolicy", env, **KorvaneAIConfig().get_algorithm_config(name))
    if name in ("PPO", "DQN"):
        agent.learn(total_timesteps=128, log_interval=KorvaneAIConfig().training.log_interval)
    env.close()


def test_pickling_leaves_the_live_objects_secrets(clean_env):
    clean_env.setenv("POSTGRES_PASSWORD", "s3cr3t-pw")
    clean_env.setenv("AWS_ACCESS_KEY_ID", "key-id")
    cfg = KorvaneAIConfig()
    cfg.storage.aws_session_token = "token"
    blob = pickle.dumps(cfg)
    pickle.dumps(cfg.storage)
    assert b"s3cr3t" not in blob and b"token" not in blob
    assert (cfg.backtest.db_password, cfg.callback.db_password) == ("s3cr3t-pw", "s3cr3t-pw")
    assert (cfg.storage.aws_access_key_id, cfg.storage.aws_session_token) == ("key-id", "token")
