"""The agent wrapper over real stable-baselines3 / sb3-contrib agents."""
import base64
import io
import json
import logging
import pickle
import subprocess
import sys
import textwrap
import types
import zipfile

import numpy as np
import pytest
import torch
from sb3_contrib import QRDQN
from stable_baselines3 import PPO

from korvane_ai.modules import agent_zoo
from korvane_ai.modules.agent_zoo import Baseline3Integration

LOGGER = "korvane_ai.modules.agent_zoo"


def messages(caplog, level=None):
    return [r.getMessage() for r in caplog.records if r.name == LOGGER and (level is None or r.levelno == level)]


def policy_probability(agent, obs, action):
    """What the chosen action's probability is, asked of the policy directly."""
    with torch.no_grad():
        t, _ = agent.policy.obs_to_tensor(obs)
        return agent.policy.get_distribution(t).distribution.probs[0, action].item()


def answers(wrapper, observations):
    return [wrapper.predict_action(o) for o in observations]


@pytest.fixture(scope="module")
def trained_ppo():
    """PPO trained briefly on CartPole, shared by the tests that only read it."""
    import gymnasium as gym

    torch.set_num_threads(1)
    w = Baseline3Integration()
    env = gym.make("CartPole-v1")
    w.create("ppo", env)
    before = [p.detach().clone() for p in w.model.policy.parameters()]
    w.train(2048)
    assert w.model.num_timesteps >= 2048
    assert any(not torch.equal(a, b) for a, b in zip(before, w.model.policy.parameters()))
    return w


def test_ppo_create_uses_configuration_keywords(cfg, cartpole):
    w = Baseline3Integration(cfg)
    w.create("Ppo", cartpole)
    kw = cfg.get_algorithm_config("PPO")
    assert w.algorithm_name == "PPO" and type(w.model) is PPO and w.get_model() is w.model
    assert (w.model.n_steps, w.model.batch_size, w.model.n_epochs) == (kw["n_steps"], kw["batch_size"], kw["n_epochs"])
    assert type(Baseline3Integration({}).config) is type(cfg)


def test_ppo_confidence_is_the_policys_probability(trained_ppo, observations, caplog):
    got = answers(trained_ppo, observations)
    for obs, (action, conf) in zip(observations, got):
        assert type(action) is int and action in (0, 1)
        assert type(conf) is float and conf == pytest.approx(policy_probability(trained_ppo.model, obs, action))
    assert len({c for _, c in got}) > 1  # not a constant fallback
    assert not messages(caplog, logging.WARNING)


def test_ppo_save_load_and_pickle_keep_what_was_learned(trained_ppo, cartpole, observations, tmp_path, caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    expected = answers(trained_ppo, observations)
    path = str(tmp_path / "ppo_agent")
    trained_ppo.save_model(path)
    assert f"SB3 model saved to {path}" in messages(caplog)

    loaded = Baseline3Integration()
    loaded.load("ppo", cartpole, path + ".zip")
    assert loaded.algorithm_name == "PPO" and type(loaded.model) is PPO
    assert answers(loaded, observations) == expected

    restored = pickle.loads(pickle.dumps(trained_ppo))
    assert restored.algorithm_name == "PPO" and type(restored.model) is PPO
    assert restored.logger.name == LOGGER
    assert answers(restored, observations) == expected
    for a, b in zip(trained_ppo.model.policy.parameters(), restored.model.policy.parameters()):
        assert torch.equal(a, b)


def test_pickled_state_layout(trained_ppo, cfg):
    state = trained_ppo.__getstate__()
    assert "logger" not in state and state["config"] is trained_ppo.config
    desc = state["model"]
    assert list(desc)[:4] == ["type", "algorithm", "policy_type", "config"]
    assert (desc["type"], desc["algorithm"], desc["policy_type"]) == ("sb3_model", "PPO", "MlpPolicy")
    assert desc["config"] == cfg.get_algorithm_config("PPO")
    assert zipfile.is_zipfile(io.BytesIO(desc["archive"]))

    empty = Baseline3Integration(cfg)
    assert empty.__getstate__() == {"config": cfg, "algorithm_name": None, "model": None}
    back = pickle.loads(pickle.dumps(empty))
    assert back.model is None and back.logger.name == LOGGER

    class NoAsk:
        def get_algorithm_config(self, name):
            raise AssertionError("must not be asked")

    w = Baseline3Integration(NoAsk())
    w.model = object()
    desc = w.__getstate__()["model"]
    assert desc == {"type": "sb3_model", "algorithm": None, "policy_type": "MlpPolicy", "config": {}}

    other = Baseline3Integration(cfg)
    other.__setstate__({"config": cfg, "algorithm_name": "PPO", "model": {"type": "mine", "x": 1}})
    assert other.model == {"type": "mine", "x": 1}
    other.__setstate__({"config": cfg, "algorithm_name": "PPO", "model": {"type": "sb3_model"}})
    assert other.model is None


def test_tampered_archive_is_refused_not_run(trained_ppo, tmp_path, caplog):
    state = trained_ppo.__getstate__()
    marker = tmp_path / "ran"
    zin = zipfile.ZipFile(io.BytesIO(state["model"]["archive"]))
    data = json.loads(zin.read("data"))

    class Evil:
        def __reduce__(self):
            return (open, (str(marker), "w"))

    data["lr_schedule"] = {":serialized:": base64.b64encode(pickle.dumps(Evil())).decode()}
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w") as zout:
        for name in zin.namelist():
            zout.writestr(name, json.dumps(data) if name == "data" else zin.read(name))
    state["model"]["archive"] = out.getvalue()
    w = Baseline3Integration.__new__(Baseline3Integration)
    w.__setstate__(state)
    assert w.model is None and not marker.exists()
    assert any(m.startswith("Could not restore SB3 model from pickled state: Refusing to restore 'io.open'")
               for m in messages(caplog, logging.WARNING))


def test_contrib_qrdqn_train_save_load_predict(cartpole, observations, tmp_path, caplog):
    w = Baseline3Integration()
    w.create("qrdqn", cartpole)
    assert type(w.model) is QRDQN
    w.train(1000)
    assert w.model.num_timesteps >= 1000
    got = answers(w, observations)
    # QRDQN's policy has no action distribution: the documented fallback.
    assert all(type(a) is int and c == 0.8 for a, c in got)
    assert any(m.startswith("Could not calculate confidence: ") for m in messages(caplog, logging.WARNING))
    w.save_model(str(tmp_path / "qr"))
    loaded = Baseline3Integration()
    loaded.load("QRDQN", cartpole, str(tmp_path / "qr.zip"))
    assert answers(loaded, observations) == got
    assert answers(pickle.loads(pickle.dumps(w)), observations) == got


def test_create_refusals_keep_the_held_agent(cartpole, caplog):
    asked = []

    class Cfg:
        def __init__(self, answer):
            self.answer = answer

        def get_algorithm_config(self, name):
            asked.append(name)
            return self.answer

    w = Baseline3Integration(Cfg({}))
    held = object()
    w.model = held
    with pytest.raises(ValueError, match="^Unsupported or unavailable algorithm: foo$"):
        w.create("foo", cartpole)
    assert asked == ["FOO"] and w.algorithm_name == "FOO" and w.model is held

    w.config = Cfg(None)
    for name in ("PPO", "DQN", "SAC", "A2C", "TD3", "TRPO", "QRDQN"):
        with pytest.raises(TypeError):
            w.create(name.lower(), cartpole)
        assert w.model is held and w.algorithm_name == name

    w.config = Cfg(types.MappingProxyType({"n_steps": 16, "batch_size": 16, "verbose": 0}))  # another mapping kind
    w.create("PPO", cartpole)
    assert w.model.n_steps == 16


@pytest.mark.parametrize("call, arg", [
    (lambda w, env: w.create(1, env), "algorithm"),
    (lambda w, env: w.create(None, env), "algorithm"),
    (lambda w, env: w.load(b"PPO", env, "x.zip"), "algorithm"),
    (lambda w, env: w.load("PPO", env, None), "path"),
    (lambda w, env: w.train(1000.0), "total_timesteps"),
    (lambda w, env: w.train(True), "total_timesteps"),
    (lambda w, env: w.save_model(None), "path"),
])
def test_argument_kinds_refused_before_work(cartpole, caplog, call, arg):
    w = Baseline3Integration()
    with pytest.raises(TypeError, match=f"Argument '{arg}' has incorrect type"):
        call(w, cartpole)
    assert w.algorithm_name is None and w.model is None and not messages(caplog)


def test_load_failures_are_logged_and_raised(cartpole, tmp_path, caplog):
    w = Baseline3Integration()
    missing = str(tmp_path / "none.zip")
    with pytest.raises(FileNotFoundError) as err:
        w.load("PPO", cartpole, missing)
    assert messages(caplog, logging.ERROR) == [f"Failed to load model from {missing}: {err.value}"]
    caplog.clear()
    with pytest.raises(ValueError, match="^Unsupported or unavailable algorithm for load: foo$"):
        w.load("foo", cartpole, missing)
    assert messages(caplog, logging.ERROR) == [
        f"Failed to load model from {missing}: Unsupported or unavailable algorithm for load: foo"]
    assert w.algorithm_name == "FOO" and w.model is None


def test_without_agent(caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    w = Baseline3Integration(types.SimpleNamespace())  # no training section: must not be read
    w.train(1000)
    assert w.predict_action(np.zeros(4)) == (2, 0.25)
    assert w._calculate_confidence(np.zeros(4), 0) == 0.8
    w.save_model("never")
    w.cleanup()
    assert messages(caplog) == ["SB3 model is None; skipping training.",
                                "SB3 model is None; returning default action", "No model to save"]


class FakePolicy:
    def __init__(self, probs):
        self.probs = probs

    def get_distribution(self, obs):
        if self.probs == "refuse":
            raise ValueError("observation refused")
        return types.SimpleNamespace(distribution=types.SimpleNamespace(probs=self.probs))


class FakeAgent:
    def __init__(self, answer, probs=None):
        self.answer, self.policy = answer, FakePolicy(probs)

    def predict(self, obs, deterministic=False):
        assert deterministic is True
        return self.answer

    def save(self, path):
        raise OSError("disk full")


@pytest.mark.parametrize("agent, expected, log", [
    (FakeAgent((1, None), torch.tensor([[0.25, 0.5, 0.25]])), (1, 0.5), None),
    (FakeAgent((np.array([3]), None), None), (3, 0.8), None),
    (FakeAgent((1, None, None)), (2, 0.25), "Error during prediction: too many values to unpack (expected 2)"),
    (FakeAgent(5), (2, 0.25), "Error during prediction: cannot unpack non-iterable int object"),
    (FakeAgent((np.array([1, 2]), None), None), (2, 0.25), "Error during prediction: "),
    (FakeAgent((0, None), "refuse"), (0, 0.8), "Could not calculate confidence: observation refused"),
])
def test_predict_action_answers_and_fallbacks(caplog, agent, expected, log):
    w = Baseline3Integration()
    w.model = agent
    assert w.predict_action([0.0]) == expected
    logged = messages(caplog)
    assert (log is None and not logged) or (log is not None and logged and logged[0].startswith(log))


def test_cleanup_and_failing_save(cartpole, caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    w = Baseline3Integration()
    w.model, w.algorithm_name = FakeAgent((0, None)), "PPO"
    with pytest.raises(OSError, match="disk full"):
        w.save_model("x")
    assert "Failed to save SB3 model: disk full" in messages(caplog, logging.ERROR)
    caplog.clear()
    w.cleanup()
    w.cleanup()
    assert w.get_model() is None and w.algorithm_name is None
    assert messages(caplog) == ["SB3 model cleaned up successfully"]


GATE_SCRIPT = """
import logging, sys, tempfile, os
import gymnasium as gym
{block}
from korvane_ai.modules import agent_zoo as z
{after}
from korvane_ai.modules.agent_zoo import Baseline3Integration
records = []
logging.getLogger("korvane_ai.modules.agent_zoo").addHandler(
    type("H", (logging.Handler,), {{"emit": lambda self, r: records.append(r.getMessage())}})())
env = gym.make("CartPole-v1")
w = Baseline3Integration()
w.create("{present}", env)
held = w.model
assert type(held).__name__ == "{present}", held
try:
    w.create("{absent}", env)
    raise SystemExit("created an unavailable algorithm")
except ValueError as e:
    assert str(e) == "Unsupported or unavailable algorithm: {absent}", e
    assert isinstance(e.__cause__, ImportError), repr(e.__cause__)
assert w.model is held and w.algorithm_name == "{absent}"
warning = records[-1]
assert warning.startswith("Stable-Baselines3 not available: "), records
path = os.path.join(tempfile.mkdtemp(), "agent")
w.save_model(path)
w2 = Baseline3Integration()
w2.load("{present}", env, path + ".zip")
assert type(w2.model).__name__ == "{present}"
try:
    w2.load("{absent}", env, path + ".zip")
    raise SystemExit("loaded an unavailable algorithm")
except ValueError as e:
    assert str(e) == "Unsupported or unavailable algorithm for load: {absent}"
assert records[-1].endswith(": Unsupported or unavailable algorithm for load: {absent}"), records
print(repr(warning))
"""


# sb3-contrib cannot load without stable-baselines3, so the reverse case hides
# stable-baselines3 from the wrapper's import only (pickling by reference still
# needs the real package afterwards).
@pytest.mark.parametrize("block, after, present, absent, names_none, error_name", [
    ("sys.modules['sb3_contrib'] = None", "", "PPO", "TRPO", ("QRDQN", "TRPO"), "sb3c_error"),
    ("import sb3_contrib\nreal = sys.modules['stable_baselines3']\nsys.modules['stable_baselines3'] = None",
     "sys.modules['stable_baselines3'] = real", "TRPO", "PPO", ("A2C", "DQN", "PPO", "SAC", "TD3"),
     "except_import_error"),
])
def test_each_package_gates_only_its_own_algorithms(block, after, present, absent, names_none, error_name):
    script = GATE_SCRIPT.format(block=block, after=after, present=present, absent=absent)
    script += textwrap.dedent(f"""
        assert all(getattr(z, n) is None for n in {names_none!r})
        assert isinstance(z.{error_name}, ImportError)
        other = "except_import_error" if "{error_name}" == "sb3c_error" else "sb3c_error"
        assert getattr(z, other) is None
    """)
    run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr[-2000:]
    prefix = "None; contrib: " if error_name == "sb3c_error" else ""
    assert run.stdout.startswith("'Stable-Baselines3 not available: " + prefix)
    if not prefix:
        assert run.stdout.rstrip().endswith("; contrib: None'")
