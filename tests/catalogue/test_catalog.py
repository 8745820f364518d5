"""ModelModel on the migrated schema."""
import uuid

import pytest

from korvane_ai.model.catalog_records import ModelModel


@pytest.fixture
def models(pg_env, pg_conn):
    with pg_conn.cursor() as cur:
        cur.execute("TRUNCATE models CASCADE")
    return pg_conn


def add(name, version="1.0", **fields):
    m = ModelModel(name=name, version=version, **fields)
    assert m.save() is True
    return m


def test_finders(models):
    alpha = add("alpha", "1.0", type="classification", framework="xgboost", status="production")
    beta = add("beta", "2.0", type="regression", framework="torch", status="staging")
    assert ModelModel.find_by_name_version("alpha", "2.0") is None
    assert ModelModel.find_by_name_version("beta", "2.0").id == beta.id
    assert ModelModel(name="alpha", version="1.0").save() is False  # name and version are unique
    assert [m.id for m in ModelModel.get_active_models()] == [alpha.id]
    assert [m.name for m in ModelModel.get_models_by_type("regression")] == ["beta"]
    assert [m.name for m in ModelModel.get_models_by_framework("xgboost")] == ["alpha"]
    assert [m.name for m in ModelModel.get_models_by_status("staging")] == ["beta"]
    assert ModelModel.get_models_by_status("deprecated") == []
    with pytest.raises(TypeError):
        ModelModel.get_models_by_type(None)


def test_state_changes_and_tags(models, failing_table):
    m = add("gamma", tags=None)
    assert m.update_status("staging") is True and m.is_production_ready() is True
    assert m.update_metrics({"accuracy": 0.9}) is True
    assert m.update_feature_importance({"rsi": 0.4}) is True
    stored = ModelModel.find(m.id)
    assert (stored.status, stored.metrics, stored.feature_importance) == ("staging", {"accuracy": 0.9}, {"rsi": 0.4})
    assert m.has_tag("x") is False
    assert m.add_tag("x") is True and ModelModel.find(m.id).tags == ["x"]
    failing_table("models")  # from here on any save answers False
    assert m.add_tag("x") is True and m.tags == ["x"]  # already there: nothing saved
    assert m.remove_tag("nope") is True  # not there: nothing saved
    assert m.remove_tag("x") is False and m.tags == []  # the change stays in memory
    assert m.update_metrics({}) is False and m.metrics == {}
    with pytest.raises(TypeError):
        m.update_metrics(None)
    assert ModelModel.find(m.id).metrics == {"accuracy": 0.9}


@pytest.mark.parametrize("status, ready", [("staging", True), ("production", True), ("development", False),
                                           ("deprecated", False), (None, False), ("Production", False)])
def test_readiness(status, ready):
    assert ModelModel(status=status).is_production_ready() is ready


def test_search_is_plain_text(models):
    add("50%_off", description="promo")
    add("50xyoff")
    add("back\\slash")
    add("tagged", tags=["Momentum", "fx"])
    add("described", description="A MOMENTUM model")
    for query, names in [("%", ["50%_off"]), ("_", ["50%_off"]), ("0%_o", ["50%_off"]), ("\\", ["back\\slash"]),
                         ("momentum", ["described", "tagged"]), ("PROMO", ["50%_off"]), ("zzz", [])]:
        assert sorted(m.name for m in ModelModel.search_models(query)) == names, query
    (hit,) = ModelModel.search_models("tagged")
    assert hit.update_status("production") is True  # a found record updates its row
    assert [m.status for m in ModelModel.where({"name": "tagged"})] == ["production"]
    for i in range(12):
        add(f"many{i:02d}")
    found = ModelModel.search_models("many")
    assert [m.name for m in found] == [f"many{i:02d}" for i in range(11, 1, -1)]  # newest first, 10 of them
    assert len(ModelModel.search_models("many", 3)) == 3 and isinstance(found[0].id, uuid.UUID)
    with pytest.raises(TypeError):
        ModelModel.search_models("many", True)


def test_model_file_path(monkeypatch):
    monkeypatch.delenv("MODEL_STORAGE_PATH", raising=False)
    assert ModelModel(model_path=None).get_model_file_path() is None
    assert ModelModel(model_path="").get_model_file_path() is None
    assert ModelModel(model_path="a/m.pkl").get_model_file_path() == "./models/a/m.pkl"
    assert ModelModel(model_path="a/../m.pkl").get_model_file_path() == "./models/a/../m.pkl"
    monkeypatch.setenv("MODEL_STORAGE_PATH", "")
    assert ModelModel(model_path="m.pkl").get_model_file_path() == "m.pkl"
    monkeypatch.setenv("MODEL_STORAGE_PATH", "/srv/models/")
    assert ModelModel(model_path="m.pkl").get_model_file_path() == "/srv/models/m.pkl"
    for bad in ["/etc/passwd", "../secrets", "a/../../x", ".."]:
        with pytest.raises(ValueError):
            ModelModel(model_path=bad).get_model_file_path()


def test_fields_and_text_form():
    assert [ModelModel(model_size_bytes=n).get_model_size_mb() for n in (None, 0, 1048576, 524288)] == [0.0, 0.0, 1.0, 0.5]
    ids = {f: uuid.uuid4() for f in ("id", "created_by", "encryption_key_id")}
    m = ModelModel(**{f: str(v) for f, v in ids.items()})
    assert all(getattr(m, f) == v for f, v in ids.items())
    with pytest.raises(ValueError):
        ModelModel(created_by="nope")
    assert repr(ModelModel(name="n", version=None, type="t", status="s")) == \
        "<ModelModel(name='n', version='None', type='t', status='s')>"
    with pytest.raises(TypeError):
        ModelModel({"name": "n"})


def test_sessions_and_predictions_of_a_model(models):
    from korvane_ai.model.fitting_records import TrainingModel
    from korvane_ai.model.forecast_records import PredictionModel
    from korvane_ai.model.replay_records import BacktestModel

    mine, other = add("mine"), add("other")
    made = {}
    for owner in (mine, other):
        t = TrainingModel(model_id=str(owner.id), name="t", status="pending")
        b = BacktestModel(model_id=str(owner.id), name="b", start_date="2024-01-01", end_date="2024-02-01")
        p = PredictionModel(model_id=str(owner.id), prediction_type="action", input_data={"x": 1})
        assert t.save() and b.save() and p.save()
        made[owner.name] = (t.id, b.id, p.id)
    t_id, b_id, p_id = made["mine"]
    assert [s.id for s in mine.get_training_sessions()] == [t_id]
    assert [s.id for s in mine.get_backtest_sessions()] == [b_id]
    assert [r.id for r in mine.get_predictions()] == [p_id]
    assert isinstance(mine.get_training_sessions()[0], TrainingModel)
    fresh = add("unused")
    assert fresh.get_training_sessions() == fresh.get_backtest_sessions() == fresh.get_predictions() == []
