"""Every road that reads an agent archive decodes its serialised entries through
the restricted unpickler: a planted entry is refused and nothing runs, and the
agent library's own unpickling is never reached."""
import base64
import io
import json
import logging
import pickle
import re
import struct
import zipfile

import pytest
import torch
from stable_baselines3 import PPO
from stable_baselines3.common import save_util

from korvane_ai.modules.agent_zoo import Baseline3Integration


def call_global(module, name, args):
    """A protocol-4 pickle that calls module.name(list_of_texts)."""
    def text(s):
        b = s.encode()
        return b"X" + struct.pack("<I", len(b)) + b

    return (b"\x80\x04c" + module.encode() + b"\n" + name.encode() + b"\n(]("
            + b"".join(text(a) for a in args) + b"etR.")


def planted(archive, key, payload):
    zin = zipfile.ZipFile(io.BytesIO(archive))
    data = json.loads(zin.read("data"))
    data[key] = {":type:": "x", ":serialized:": base64.b64encode(payload).decode()}
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w") as zout:
        for name in zin.namelist():
            zout.writestr(name, json.dumps(data) if name == "data" else zin.read(name))
    return out.getvalue()


@pytest.fixture(scope="module")
def agent():
    import gymnasium as gym

    w = Baseline3Integration()
    w.create("ppo", gym.make("CartPole-v1"))
    buf = io.BytesIO()
    w.model.save(buf)
    return w, buf.getvalue()


@pytest.fixture
def no_library_unpickling(monkeypatch):
    def refuse(*a, **k):
        raise AssertionError("the agent library unpickled archive bytes")

    monkeypatch.setattr(save_util.cloudpickle, "loads", refuse)


PAYLOADS = [("numpy.f2py", "subprocess.Popen"), ("numpy", "f2py.subprocess.Popen"), ("subprocess", "Popen"),
            ("scipy._lib._testutils", "subprocess.Popen"), ("builtins", "exec")]


def refused_on_every_road(agent, cartpole, tmp_path, caplog, archive, refusal):
    from korvane_ai.conductor import KorvaneAIFramework

    fw = KorvaneAIFramework.__new__(KorvaneAIFramework)
    fw.logger = logging.getLogger("korvane_ai.conductor")
    with pytest.raises(pickle.UnpicklingError, match=re.escape(refusal)):
        fw._deserialize_model(archive, "PPO")

    path = tmp_path / "agent.zip"
    path.write_bytes(archive)
    w = Baseline3Integration()
    with pytest.raises(pickle.UnpicklingError, match=re.escape(refusal)):
        w.load("PPO", cartpole, str(path))
    assert w.model is None

    state = agent[0].__getstate__()
    state["model"]["archive"] = archive
    restored = pickle.loads(pickle.dumps(agent[0]))
    restored.__setstate__(state)
    assert restored.model is None
    assert any(refusal in r.getMessage() for r in caplog.records if r.levelno == logging.WARNING)


@pytest.mark.parametrize("module, name", PAYLOADS)
def test_planted_entries_are_refused_on_every_road(agent, cartpole, tmp_path, caplog, module, name,
                                                   no_library_unpickling):
    marker = tmp_path / "ran"
    archive = planted(agent[1], "lr_schedule", call_global(module, name, ["sh", "-c", f"touch {marker}"]))
    refused_on_every_road(agent, cartpole, tmp_path, caplog, archive, f"Refusing to restore '{module}.{name}'")
    assert not marker.exists()


def with_entry(archive, name, obj):
    """The archive with entry `name` (re)written as torch.save(obj)."""
    raw = io.BytesIO()
    torch.save(obj, raw)
    zin = zipfile.ZipFile(io.BytesIO(archive))
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w") as zout:
        for n in zin.namelist():
            if n != name:
                zout.writestr(n, zin.read(n))
        zout.writestr(name, raw.getvalue())
    return out.getvalue()


# The library sets each variable as recursive_setattr(agent, name + ".data", value): a name reaching a class
# would rewrite torch for the whole process.
@pytest.mark.parametrize("entry, names, refusal", [
    ("pytorch_variables.pth", ["policy.value_net.weight.__class__"],
     "Agent archive variable 'policy.value_net.weight.__class__' is not one that PPO saves"),
    ("tensors.pth", ["policy.value_net.weight.__class__"], "variable 'policy.value_net.weight.__class__' is not one"),
    ("pytorch_variables.pth", ["_last_obs"], "variable '_last_obs' is not one that PPO saves"),
    ("pytorch_variables.pth", ["log_ent_coef"], "variable 'log_ent_coef' is not one that PPO saves"),
    ("policy.__class__.pth", [], "Agent archive entry 'policy.__class__.pth' is no state that PPO saves"),
])
def test_only_the_algorithms_own_names_reach_the_library(agent, cartpole, tmp_path, caplog, entry, names, refusal):
    archive = with_entry(agent[1], entry, {n: torch.zeros(3) for n in names})
    refused_on_every_road(agent, cartpole, tmp_path, caplog, archive, refusal)
    assert torch.nn.Parameter(torch.ones(2)).data.shape == (2,)


def test_sac_keeps_its_entropy_coefficient():
    import gymnasium as gym
    from stable_baselines3 import SAC
    from korvane_ai.utils.save_model import ModelSaver

    for ent_coef in ("auto", 0.3):
        sac = SAC("MlpPolicy", gym.make("Pendulum-v1"), buffer_size=64, ent_coef=ent_coef)
        if ent_coef == "auto":
            sac.log_ent_coef.data.fill_(-1.25)
        buf = io.BytesIO()
        sac.save(buf)
        back = ModelSaver().restore_model(buf.getvalue(), "SAC")
        if ent_coef == "auto":
            assert back.log_ent_coef.item() == pytest.approx(-1.25)
        else:
            assert back.ent_coef_tensor.item() == pytest.approx(0.3)


def test_clean_archives_load_without_the_library_unpickling(agent, cartpole, tmp_path, no_library_unpickling):
    path = tmp_path / "agent"
    (tmp_path / "agent.zip").write_bytes(agent[1])
    w = Baseline3Integration()
    w.load("ppo", cartpole, str(path))  # the ".zip" suffix is found as the library finds it
    assert type(w.model) is PPO and w.model.observation_space == agent[0].model.observation_space
    assert w.model.lr_schedule(1.0) == agent[0].model.lr_schedule(1.0)
    back = pickle.loads(pickle.dumps(agent[0]))
    assert type(back.model) is PPO
