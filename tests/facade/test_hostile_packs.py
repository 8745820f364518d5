"""Damaged or hostile model packs and agent archives never take the process
down or its memory: boosters reach xgboost only as checked JSON, and entries
are inflated within limits judged before anything is allocated."""
import io
import json
import os
import subprocess
import sys
import textwrap
import zipfile
import zlib

import pytest

from .conftest import old_pack, save, trained_trees

MUTATE = textwrap.dedent(r"""
    import io, json, pickle, random, sys, zipfile
    import numpy as np
    from korvane_ai.utils.save_model import ModelSaver

    packs = [open(p, "rb").read() for p in sys.argv[1:3]]
    X = np.random.default_rng(1).normal(size=(5, 4))
    restore = ModelSaver().restore_model
    rng = random.Random(2024)
    HOSTILE = [-2, -1, 0, 1, 3, 7, 255, 1000, 2**31 - 1, 2**32, 0.5]

    def entries(pack):
        z = zipfile.ZipFile(io.BytesIO(pack))
        return {n: z.read(n) for n in z.namelist()}

    def repack(items):
        out = io.BytesIO()
        with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
            for name, raw in items.items():
                z.writestr(name, raw)
        return out.getvalue()

    def flip(raw):
        raw = bytearray(raw)
        for _ in range(rng.randint(1, 4)):
            i = rng.randrange(len(raw))
            op = rng.random()
            if op < 0.6:
                raw[i] = rng.randrange(256)
            elif op < 0.8:
                del raw[i:i + rng.randint(1, 16)]
            else:
                raw[i:i] = raw[rng.randrange(len(raw)):][:rng.randint(1, 16)]
        return bytes(raw)

    def numbers(raw):
        # a tree's links, feature indices or output groups changed, the JSON still well-formed
        model = json.loads(raw)
        trees = model["learner"]["gradient_booster"]["model"]
        tree = rng.choice(trees["trees"])
        target = rng.choice([tree["left_children"], tree["right_children"], tree["split_indices"],
                             tree["parents"], trees["tree_info"], tree["default_left"], tree["split_type"]])
        if rng.random() < 0.8:
            target[rng.randrange(len(target))] = rng.choice(HOSTILE)
        else:
            target.append(rng.choice(HOSTILE))
        return json.dumps(model).encode()

    cases = []
    for pack in packs:
        items = entries(pack)
        key = next(k for k in items if k.startswith("xgboost/"))
        cases.append((items, key))
    loaded = refused = 0
    reasons = set()
    for case in range(int(sys.argv[3])):
        items, key = cases[case % 2]
        raw = items[key]
        mutated = numbers(raw) if key.endswith(".json") and case % 4 == 0 else flip(raw)
        try:
            model = restore(repack(dict(items, **{key: mutated})))
        except pickle.UnpicklingError as e:
            text = str(e)
            assert text.startswith(f"Stored model package booster '{key}' ") and "\n" not in text, text
            reasons.add(text.split(": ")[1] if ": " in text else text)
            refused += 1
            continue
        loaded += 1
        try:
            model.predict_proba(X)
        except Exception:
            pass
    print(json.dumps({"loaded": loaded, "refused": refused, "reasons": sorted(reasons)}))
""")


def test_mutated_boosters_are_refused_and_never_crash(saver, tmp_path):
    trees, _ = trained_trees(classes=3, estimators=4)
    new, _ = saver.load_model(save(saver, trees))
    (tmp_path / "new.zip").write_bytes(new)
    (tmp_path / "old.zip").write_bytes(old_pack(trees))
    run = subprocess.run([sys.executable, "-c", MUTATE, str(tmp_path / "new.zip"), str(tmp_path / "old.zip"), "3000"],
                         capture_output=True, text=True, timeout=300, env=dict(os.environ, OMP_NUM_THREADS="1"))
    assert run.returncode == 0, run.stderr[-3000:]
    summary = json.loads(run.stdout.splitlines()[-1])
    assert summary["refused"] > 1500 and summary["loaded"] > 0, summary
    # both the JSON check, its structure check and the conversion of old entries refused some
    assert any(r.startswith("booster JSON damaged") for r in summary["reasons"])
    assert any(r.startswith("booster model refused") for r in summary["reasons"])
    assert any(r.startswith("booster UBJSON damaged") for r in summary["reasons"])


def test_well_formed_boosters_that_lie_are_refused(saver):
    import pickle

    trees, _ = trained_trees(classes=3, estimators=2)
    data, _ = saver.load_model(save(saver, trees))
    z = zipfile.ZipFile(io.BytesIO(data))
    items = {n: z.read(n) for n in z.namelist()}

    def child(t, m):
        t["left_children"][0] = 1000000

    def cycle(t, m):
        t["left_children"][1] = 0

    def feature(t, m):
        t["split_indices"][0] = 4

    def group(t, m):
        m["learner"]["gradient_booster"]["model"]["tree_info"][0] = 3

    def length(t, m):
        t["right_children"].append(-1)

    for change, reason in [(child, "out of range"), (cycle, "reached twice"), (feature, "feature the model does not have"),
                           (group, "tree_info holds 3, out of range"), (length, r"right_children holds \d+ items, not \d+")]:
        model = json.loads(items["xgboost/0.json"])
        change(model["learner"]["gradient_booster"]["model"]["trees"][0], model)
        out = io.BytesIO()
        with zipfile.ZipFile(out, "w") as w:
            for name, raw in dict(items, **{"xgboost/0.json": json.dumps(model).encode()}).items():
                w.writestr(name, raw)
        with pytest.raises(pickle.UnpicklingError, match=f"^Stored model package booster 'xgboost/0.json' is damaged: "
                                                         f"booster model refused: .*{reason}"):
            saver.restore_model(out.getvalue())


BOMB = textwrap.dedent(r"""
    import os, pickle, resource, sys
    from korvane_ai.utils.save_model import ModelSaver
    data = open(sys.argv[1], "rb").read()
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    try:
        ModelSaver().restore_model(data, sys.argv[2] if len(sys.argv) > 2 else None)
        print("loaded")
    except pickle.UnpicklingError as e:
        print(e)
    print((resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) // 1024)
""")


def hand_zip(entries):
    """A zip written by hand from (name, stream, method, crc, declared inflated size): the directory may lie."""
    body, directory = b"", b""
    for name, stream, method, crc, size in entries:
        n = name.encode()
        fields = (method.to_bytes(2, "little") + bytes(4) + crc.to_bytes(4, "little") + len(stream).to_bytes(4, "little")
                  + size.to_bytes(4, "little") + len(n).to_bytes(2, "little"))
        directory += (b"PK\x01\x02" + (20).to_bytes(2, "little") * 2 + bytes(2) + fields + bytes(12)
                      + len(body).to_bytes(4, "little") + n)
        body += b"PK\x03\x04" + (20).to_bytes(2, "little") + bytes(2) + fields + bytes(2) + n + stream
    count = len(entries).to_bytes(2, "little")
    return (body + directory + b"PK\x05\x06" + bytes(4) + count * 2 + len(directory).to_bytes(4, "little")
            + len(body).to_bytes(4, "little") + bytes(2))


def with_bomb(archive, name, size, declared=None):
    """The archive's entries, stored, and `name` as deflated zeros inflating to `size` bytes."""
    z = zipfile.ZipFile(io.BytesIO(archive))
    entries = [(i.filename, z.read(i.filename), 0, zlib.crc32(z.read(i.filename)), i.file_size)
               for i in z.infolist() if i.filename != name]
    deflate = zlib.compressobj(9, zlib.DEFLATED, -15)
    stream = deflate.compress(bytes(size)) + deflate.flush()
    return hand_zip(entries + [(name, stream, 8, zlib.crc32(bytes(declared or size)), declared or size)])


@pytest.fixture(scope="module")
def agent_archive():
    import gymnasium as gym
    from stable_baselines3 import PPO

    buf = io.BytesIO()
    PPO("MlpPolicy", gym.make("CartPole-v1"), n_steps=64).save(buf)
    return buf.getvalue()


def test_entries_inflate_within_limits_judged_before_allocating(saver, tmp_path, agent_archive, monkeypatch):
    import pickle

    pack, _ = saver.load_model(save(saver, {"w": [1, 2]}))
    big = 256 << 20
    cases = [
        (with_bomb(pack, "object.pkl", big), None, "entry 'object.pkl' would inflate 10"),
        (with_bomb(pack, "object.pkl", big, declared=4096), None, "entry 'object.pkl' inflates past its declared size"),
        (with_bomb(agent_archive, "policy.optimizer.pth", big), "PPO", "entry 'policy.optimizer.pth' would inflate"),
    ]
    for i, (data, kind, refusal) in enumerate(cases):
        path = tmp_path / f"bomb{i}"
        path.write_bytes(data)
        assert len(data) < 400_000
        run = subprocess.run([sys.executable, "-c", BOMB, str(path)] + ([kind] if kind else []), capture_output=True,
                             text=True, timeout=120, env=os.environ.copy())
        assert run.returncode == 0, run.stderr[-2000:]
        message, grown = run.stdout.splitlines()[-2:]
        assert refusal in message and message.startswith(("Stored model package", "Agent archive")), message
        assert int(grown) < 64, f"memory grew by {grown} MiB"
    # the limits are settings, read at each use
    monkeypatch.setenv("KORVANE_AI_MAX_INFLATED_BYTES", "10")
    with pytest.raises(pickle.UnpicklingError, match=r"^Stored model package entry 'korvane_model.json' would inflate to "
                                                     r"\d+ bytes, past the limit of 10 \(settings KORVANE_AI_MAX_"):
        saver.restore_model(pack)
    monkeypatch.setenv("KORVANE_AI_MAX_INFLATED_BYTES", "lots")
    with pytest.raises(ValueError, match="^KORVANE_AI_MAX_INFLATED_BYTES must be a whole number of at least 1$"):
        saver.restore_model(pack)
    monkeypatch.delenv("KORVANE_AI_MAX_INFLATED_BYTES")
    assert saver.restore_model(pack) == {"w": [1, 2]}
