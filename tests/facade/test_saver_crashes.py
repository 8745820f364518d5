"""Stored models through kills, failed saves and downloads that cannot land: a
killed save leaves nothing behind once the next save has run, a live save is
never disturbed, and a model that is there but cannot be fetched is an error
that says why, never "not found"."""
import os
import subprocess
import sys
import tempfile
import textwrap
import uuid

import pytest

from .conftest import COMPONENT_MODULES

STORAGE_MODULES = {"korvane_ai.utils.bucket_backend", "korvane_ai.utils.disk_backend",
                   "korvane_ai.utils.persistence_hub"}

SETUP = f"""
import json, os, random, resource, signal, sys, time
for name in {sorted(set(COMPONENT_MODULES) - STORAGE_MODULES)!r}:
    sys.modules[name] = None
from korvane_ai.conductor import KorvaneAIFramework
from korvane_ai.utils.save_model import ModelSaver

BLOB = bytes(range(256)) * 8192  # 2 MiB

def facade():
    fw = KorvaneAIFramework()
    fw.models["blob"] = BLOB
    return fw

def save(fw):
    return fw.save_model("m", "blob", "b", "BTCUSDT", "1h")

def leftovers(tmp, base):
    # whatever a save or load leaves: files in the temporary folder, staging files in
    # the store, model folders without both of their files
    found = [os.path.relpath(os.path.join(d, f), tmp) for d, _, fs in os.walk(tmp) for f in fs]
    found += [os.path.relpath(os.path.join(d, f), base) for d, _, fs in os.walk(base) for f in fs if f.startswith(".")]
    models = os.path.join(base, "models")
    for m in (os.listdir(models) if os.path.isdir(models) else []):
        if sorted(os.listdir(os.path.join(models, m))) != ["metadata.json", "model.bin"]:
            found.append("models/" + m + ": " + ",".join(sorted(os.listdir(os.path.join(models, m)))))
    return found
"""


@pytest.fixture
def places(tmp_path):
    tmp, base = tmp_path / "tmp", tmp_path / "store"
    tmp.mkdir()
    env = {k: v for k, v in os.environ.items() if k not in ("STORAGE_TYPE", "S3_BUCKET")}
    env.update(TMPDIR=str(tmp), LOCAL_MODEL_PATH=str(base))
    return tmp, base, env


def run(code, env, timeout=240):
    """Runs `code` after SETUP in a fresh interpreter; a hang fails the test."""
    proc = subprocess.run([sys.executable, "-c", SETUP + textwrap.dedent(code)], capture_output=True, text=True,
                          env=env, timeout=timeout)
    assert proc.returncode == 0, proc.stderr[-3000:]
    return proc.stdout.splitlines()


def test_killed_saves_leave_nothing_after_the_next_save(places):
    tmp, base, env = places
    # One interpreter forks the savers, so each kill costs no start-up.
    out = run(f"""
        fw = facade()
        rng = random.Random(3)
        cut = 0  # kills that left something (the next saver clears it, or is killed in turn)
        for k in range(16):
            pid = os.fork()
            if pid == 0:
                while True:
                    save(fw)
            time.sleep(rng.uniform(0.05, 0.6))
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            cut += bool(leftovers({str(tmp)!r}, {str(base)!r}))
        print("after kills", cut > 0)
        last = save(fw)
        print("left", leftovers({str(tmp)!r}, {str(base)!r}))
        saver = ModelSaver(persistence_hub=fw.persistence_hub)
        ids = os.listdir({str(base / "models")!r})
        print("load", last in ids, all(saver.load_model(i)[0] == BLOB for i in ids))
    """, env)
    assert out == ["after kills True", "left []", "load True True"], out


def test_a_live_save_is_left_alone_by_the_next_one(places):
    tmp, base, env = places
    out = run(f"""
        fw = facade()
        store = fw.persistence_hub
        held_r, held_w = os.pipe()
        go_r, go_w = os.pipe()

        class Held:
            # the store, with an upload of metadata that waits for a go
            def __getattr__(self, name):
                return getattr(store, name)

            def upload_file(self, local, remote, metadata=None):
                if remote.endswith("metadata.json"):
                    os.write(held_w, b"x")
                    os.read(go_r, 1)
                return store.upload_file(local, remote, metadata)

        pid = os.fork()
        if pid == 0:
            fw.persistence_hub = Held()
            save(fw)
            os._exit(0)
        os.read(held_r, 1)
        live = leftovers({str(tmp)!r}, {str(base)!r})
        print("live", sorted(p.split("/")[-1].split(":")[0] for p in live))
        other = save(fw)
        print("kept", leftovers({str(tmp)!r}, {str(base)!r}) == live)
        os.write(go_w, b"x")
        print("exit", os.waitpid(pid, 0)[1])
        ids = os.listdir({str(base / "models")!r})
        saver = ModelSaver(persistence_hub=store)
        print("left", leftovers({str(tmp)!r}, {str(base)!r}), len(ids),
              all(saver.load_model(i)[0] == BLOB for i in ids))
    """, env)
    assert out[1:] == ["kept True", "exit 0", "left [] 2 True"], out
    assert "model.bin" in out[0] and "metadata.json" in out[0], out


@pytest.mark.parametrize("failure", ["refused", "raised"])
def test_a_save_that_cannot_finish_stores_nothing(places, monkeypatch, failure):
    tmp, base, _ = places
    from korvane_ai.utils.disk_backend import LocalStorageProvider
    from korvane_ai.utils.save_model import ModelSaver

    monkeypatch.setattr(tempfile, "tempdir", str(tmp))
    provider = LocalStorageProvider({"base_path": str(base)})

    class Failing:
        def __getattr__(self, name):
            return getattr(provider, name)

        def upload_file(self, local, remote, metadata=None):
            if remote.endswith("metadata.json"):
                if failure == "raised":
                    raise OSError(28, "No space left on device")
                return False
            return provider.upload_file(local, remote, metadata)

    with pytest.raises((ValueError, OSError)):
        ModelSaver(persistence_hub=Failing()).save_model(b"model", model_name="m", model_type="t", broker="b",
                                                          symbol="s", timeframe="1h")
    assert list((base / "models").iterdir()) == []
    assert [p for p in tmp.rglob("*") if p.is_file()] == []


def test_a_model_that_cannot_be_fetched_is_no_missing_model(places):
    tmp, base, env = places
    # The file size limit stands for a temporary folder that cannot take the model.
    out = run(f"""
        from korvane_ai.utils.disk_backend import LocalStorageProvider
        store = LocalStorageProvider({{"base_path": {str(base)!r}}})
        saver = ModelSaver(persistence_hub=store)
        model_id = saver.save_model(BLOB, model_name="m", model_type="t", broker="b", symbol="s", timeframe="1h")
        missing = {str(uuid.uuid4())!r}
        fw = facade()
        fw.persistence_hub = store
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (65536, 65536))
        for name, call in [("saver", lambda: saver.load_model(model_id)), ("facade", lambda: fw.load_model(model_id))]:
            try:
                call()
                print(name, "answered")
            except Exception as e:
                print(name, type(e).__name__, "File too large" in str(e), "not found" in str(e))
        print("missing", saver.load_model(missing))
        try:
            fw.load_model(missing)
        except ValueError as e:
            print(type(e).__name__, str(e) == "Model not found: " + missing)
        print("non-critical", fw.load_model(model_id, critical=False))
        print("left", leftovers({str(tmp)!r}, {str(base)!r}))
    """, env)
    assert out == ["saver OSError True False", "facade OSError True False", "missing (None, {})", "ValueError True",
                   "non-critical (None, {})", "left []"], out


def test_metadata_without_its_bytes_is_damage(places, monkeypatch):
    tmp, base, _ = places
    from korvane_ai.utils.disk_backend import LocalStorageProvider
    from korvane_ai.utils.save_model import ModelSaver

    monkeypatch.setattr(tempfile, "tempdir", str(tmp))
    saver = ModelSaver(persistence_hub=LocalStorageProvider({"base_path": str(base)}))
    model_id = saver.save_model(b"model", model_name="m", model_type="t", broker="b", symbol="s", timeframe="1h")
    (base / "models" / model_id / "model.bin").unlink()
    with pytest.raises(ValueError, match="has metadata but no model bytes"):
        saver.load_model(model_id)


def test_an_unfinished_save_is_undone_by_a_save_into_its_own_store(places, monkeypatch):
    tmp, base, _ = places
    from korvane_ai.utils.disk_backend import LocalStorageProvider
    from korvane_ai.utils.save_model import ModelSaver

    monkeypatch.setattr(tempfile, "tempdir", str(tmp))
    other = base.parent / "other"
    # what a save into the other store left when it was killed after its first upload
    model_id = str(uuid.uuid4())
    dead = tmp / f"korvane-models-{os.geteuid()}" / f"save-{model_id}"
    dead.parent.mkdir(mode=0o700)
    dead.mkdir(mode=0o700)
    (dead / "store").write_text(f"LocalStorageProvider\nbase_path={other}\nmodels")
    (dead / "model.bin").write_bytes(b"copy")
    (other / "models" / model_id).mkdir(parents=True)
    (other / "models" / model_id / "model.bin").write_bytes(b"half")

    def save(root):
        return ModelSaver(persistence_hub=LocalStorageProvider({"base_path": str(root)})).save_model(
            b"m", model_name="m", model_type="t", broker="b", symbol="s", timeframe="1h")

    save(base)
    assert sorted(os.listdir(dead)) == [".lock", "store"] and (other / "models" / model_id).is_dir()
    save(other)
    assert not dead.exists() and not (other / "models" / model_id).exists()
