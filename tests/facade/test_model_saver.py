"""The model saver keeps members in data formats and signs them when a key is set."""
import io
import json
import zipfile

import numpy as np
import pytest
import torch

from .conftest import old_pack, save, trained_trees

KEY_VARIABLE = "KORVANE_AI_MODEL_SIGNING_KEY"


def files(storage, model_id):
    folder = storage.root / "models" / model_id
    return folder / "model.bin", folder / "metadata.json"


def test_networks_are_kept_as_tensors_and_come_back(saver, storage):
    from korvane_ai.config import KorvaneAIConfig
    from korvane_ai.modules.chart_signals import TechnicalAnalysisModule
    from korvane_ai.modules.exposure_guard import RiskManagementModule

    torch.manual_seed(0)
    cfg = KorvaneAIConfig()
    chart, risk = TechnicalAnalysisModule(cfg, input_channels=4), RiskManagementModule(cfg)
    x, row = torch.randn(2, 30, 4), [0.1] * 8
    model_id = save(saver, {"chart": chart, "risk": risk})
    data, meta = saver.load_model(model_id)
    assert meta["format"] == "korvane_pack"
    pack = zipfile.ZipFile(io.BytesIO(data))
    # the object's pickle names no torch global: every tensor sits in tensors.pt
    assert b"torch._utils" not in pack.read("object.pkl") and "tensors.pt" in pack.namelist()
    back = saver.restore_model(data)
    chart.eval(), back["chart"].eval()
    assert torch.equal(back["chart"](x), chart(x))
    assert back["risk"].assess(row, []).risk_score == risk.assess(row, []).risk_score
    # shared tensors stay shared: the LSTM's flat weights are its parameters
    lstm = back["chart"].lstm
    assert lstm._flat_weights[0] is lstm.weight_ih_l0


def test_trees_are_kept_as_json_and_old_ubjson_packs_still_load(saver):
    trees, X = trained_trees()
    data, _ = saver.load_model(save(saver, trees))
    pack = zipfile.ZipFile(io.BytesIO(data))
    assert [n for n in pack.namelist() if n.startswith("xgboost/")] == ["xgboost/0.json"]
    assert json.loads(pack.read("xgboost/0.json"))["learner"]["gradient_booster"]["name"] == "gbtree"
    for stored in (data, old_pack(trees)):
        back = saver.restore_model(stored)
        assert np.array_equal(back.predict_proba(X), trees.predict_proba(X))


def test_signed_models_verify_and_tampering_is_refused(saver, storage, monkeypatch):
    monkeypatch.setenv(KEY_VARIABLE, "k1")
    model_id = save(saver, {"w": [1, 2]}, notes="first")
    data, meta = saver.load_model(model_id)
    assert meta["signature_algorithm"] == "hmac-sha256" and len(meta["signature"]) == 64
    assert saver.restore_model(data) == {"w": [1, 2]}
    model_file, meta_file = files(storage, model_id)

    # metadata changed: the signature covers it
    changed = dict(meta, notes="second")
    meta_file.write_text(json.dumps(changed))
    with pytest.raises(ValueError, match=f"^Stored model {model_id} does not match its signature$"):
        saver.load_model(model_id)
    # bytes swapped together with a matching checksum
    other, other_meta = saver.load_model(save(saver, {"w": [3]}))
    model_file.write_bytes(other)
    meta_file.write_text(json.dumps(dict(meta, sha256=other_meta["sha256"], size_bytes=len(other))))
    with pytest.raises(ValueError, match="does not match its signature"):
        saver.load_model(model_id)
    # another key, and a model stored unsigned
    meta_file.write_text(json.dumps(meta))
    model_file.write_bytes(data)
    assert saver.load_model(model_id)[0] == data
    monkeypatch.setenv(KEY_VARIABLE, "k2")
    with pytest.raises(ValueError, match="does not match its signature"):
        saver.load_model(model_id)
    monkeypatch.delenv(KEY_VARIABLE)
    unsigned = save(saver, {"w": 1})
    monkeypatch.setenv(KEY_VARIABLE, "k2")
    with pytest.raises(ValueError, match=f"^Stored model {unsigned} is not signed$"):
        saver.load_model(unsigned)


def test_constructor_key_and_kinds(storage, monkeypatch):
    from korvane_ai.utils.save_model import ModelSaver

    monkeypatch.setenv(KEY_VARIABLE, "from-env")
    own = ModelSaver(persistence_hub=storage, signing_key=b"own")
    model_id = save(own, b"raw")
    assert own.load_model(model_id)[0] == b"raw"
    with pytest.raises(ValueError, match="signature"):
        ModelSaver(persistence_hub=storage).load_model(model_id)
    with pytest.raises(TypeError, match="signing_key"):
        ModelSaver(persistence_hub=storage, signing_key=1)


@pytest.mark.parametrize("empty", [b"", ""])
def test_an_empty_key_means_the_setting(storage, monkeypatch, empty):
    from korvane_ai.utils.save_model import ModelSaver

    monkeypatch.delenv(KEY_VARIABLE, raising=False)
    unsigned = save(ModelSaver(persistence_hub=storage), b"raw")
    monkeypatch.setenv(KEY_VARIABLE, "from-env")
    saver = ModelSaver(persistence_hub=storage, signing_key=empty)
    with pytest.raises(ValueError, match=f"^Stored model {unsigned} is not signed$"):
        saver.load_model(unsigned)
    signed = save(saver, b"raw")
    assert saver.load_model(signed)[1]["signature_algorithm"] == "hmac-sha256"
    assert ModelSaver(persistence_hub=storage, signing_key="from-env").load_model(signed)[0] == b"raw"


def test_unverified_models_never_reach_the_decoder(framework, models_db, storage, monkeypatch):
    from korvane_ai.utils.save_model import ModelSaver

    monkeypatch.setenv(KEY_VARIABLE, "k1")
    model_id = ModelSaver(persistence_hub=storage).save_model(
        model={"w": 1}, model_name="m", model_type="custom", broker="b", symbol="S", timeframe="1h")
    with models_db.cursor() as cur:
        cur.execute("INSERT INTO models.model_metadata VALUES (%s, 'm', 'custom', '1.0.0', NULL, NULL, 'active')",
                    (model_id,))
    decoded = []
    monkeypatch.setattr(type(framework), "_deserialize_model", lambda self, d, t: decoded.append(d))
    framework.persistence_hub = storage
    framework.predict(np.ones(4), model_id=model_id)
    assert len(decoded) == 1
    monkeypatch.setenv(KEY_VARIABLE, "another")
    r = framework.predict(np.ones(4), model_id=model_id)
    assert r["reasoning"] == f"Error: Stored model {model_id} does not match its signature"
    assert len(decoded) == 1


def test_agent_wrapper_keeps_its_archive(saver, monkeypatch):
    gym = pytest.importorskip("gymnasium")
    from stable_baselines3.common import save_util
    from korvane_ai.modules.agent_zoo import Baseline3Integration

    w = Baseline3Integration()
    w.create("PPO", gym.make("CartPole-v1"))
    obs = np.zeros(4, dtype=np.float32)
    data, meta = saver.load_model(save(saver, w))
    monkeypatch.setattr(save_util.cloudpickle, "loads", lambda *a: pytest.fail("library unpickling reached"))
    back = saver.restore_model(data)
    assert type(back) is Baseline3Integration and back.predict_action(obs) == w.predict_action(obs)
    for a, b in zip(w.model.policy.parameters(), back.model.policy.parameters()):
        assert torch.equal(a, b)
