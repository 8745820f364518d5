"""Uploads and deletes killed at any moment: every stored name stays at its old or its new
version (a delete: old or absent), downloadable with a checksum that matches, never neither."""
import json
import os
import shutil
import signal
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor
from functools import lru_cache

import pytest

STORES = {
    "plain": {},
    "compressed+scrambled": {"enable_compression": True, "enable_encryption": True, "encryption_key": "k\u00e9y"},
}
FORMS = {"plain": "", "compressed+scrambled": ".gz.enc"}


def run(args, timeout, traced=False):
    """A process in a session of its own (the environment passed on, so the sanitized stage's
    preloads reach it: under strace, they reach the traced interpreter only), its group killed
    when it outlives `timeout`; answers (returncode, stdout, stderr)."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), PYTHONDONTWRITEBYTECODE="1")
    if traced and env.get("LD_PRELOAD"):
        args = args[:1] + ["-E", "LD_PRELOAD=" + env.pop("LD_PRELOAD")] + args[1:]
    proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env,
                            start_new_session=True)
    try:
        out, err = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.communicate()
        pytest.fail(f"no answer within {timeout} s: a process hung")
    return proc.returncode, out, err


RANDOM_KILLS = """
import json, os, random, signal, sys, time
from korvane_ai.utils.disk_backend import LocalStorageProvider

base, settings, form, kills = sys.argv[1], json.loads(sys.argv[2]), sys.argv[3], int(sys.argv[4])
p = LocalStorageProvider(dict(settings, base_path=base))
p.set_logger(None)
payloads, sources = [], []
for i in range(4):
    payloads.append(os.urandom(1 << 16) + bytes([i]) * (1 << 16))
    folder = os.path.join(base, "..", f"src{i}")
    os.makedirs(folder, exist_ok=True)
    sources.append(os.path.join(folder, "y"))  # a plain upload onto the folder x lands as x/y
    with open(sources[-1], "wb") as f:
        f.write(payloads[-1])
# Neighbours: x.gz is a stored form of x, x the folder of x/y (in a plain store, x is a file
# or that folder); names elsewhere must not be touched by what happens here.
names = ["x", "x.gz", "x/y", "models/a", "models/a.gz"]
landed = {"x/y": {"x/y", "x"}}
for n in ["x/y", "x.gz", "models/a", "models/a.gz"]:
    assert p.upload_file(sources[0], n, {"name": n, "src": 0})
rng, out, bad = random.Random(7), os.path.join(base, "..", "out"), []
for k in range(kills):
    pid = os.fork()
    if pid == 0:  # uploads and deletes until killed
        r = random.Random(k)
        while True:
            n = r.choice(names)
            if r.random() < 0.25:
                p.delete_file(n)
            else:
                i = r.randrange(4)
                p.upload_file(sources[i], n, {"name": n, "src": i, "k": k})
    time.sleep(rng.uniform(0, 0.02))
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    listed = p.list_files()
    if not set(listed) <= {n + form for n in names}:
        bad.append([k, "listed", listed])
    for n in names:
        if p.download_file(n, out):
            md = (p.get_file_info(n) or {}).get("metadata") or {}
            with open(out, "rb") as f:
                if md.get("name") not in landed.get(n, {n}) or f.read() != payloads[md.get("src", 0)]:
                    bad.append([k, n, "another's content or metadata", md])
        else:
            if p.exists(n) and not os.path.isdir(os.path.join(base, n)):
                bad.append([k, n, "refused"])
            if os.path.lexists(os.path.join(base, n + ".metadata.json")):
                bad.append([k, n, "side file without its bytes"])
for n in names:  # the next upload of each folder leaves nothing of the killed ones behind
    p.upload_file(sources[1], n)
left = sorted(os.path.join(d, f) for d, _, files in os.walk(base) for f in files if f.startswith(".kv"))
print(json.dumps({"bad": bad, "left": left}))
"""


@pytest.mark.parametrize("store", STORES)
def test_uploaders_and_deleters_killed_at_random_moments(tmp_path, store):
    (tmp_path / "store").mkdir()
    code, out, err = run([sys.executable, "-c", RANDOM_KILLS, str(tmp_path / "store"), json.dumps(STORES[store]),
                          FORMS[store], "200"], timeout=600)
    assert code == 0, err
    answer = json.loads(out.splitlines()[-1])
    assert answer == {"bad": [], "left": []}


# One operation in a fresh interpreter, killed by strace on entering its n-th call of one
# system call: deterministic, and every step of the commit is reached in turn.
OPERATION = """
import json, sys
from korvane_ai.utils.disk_backend import LocalStorageProvider
settings, op, src, meta = json.loads(sys.argv[1]), sys.argv[2], sys.argv[3], json.loads(sys.argv[4])
p = LocalStorageProvider(settings)
p.set_logger(None)
ok = p.delete_file("models/m") if op == "delete" else p.upload_file(src, "models/m", meta)
sys.exit(0 if ok else 3)
"""
KILLED_ON = ["renameat", "renameat2", "rename", "unlinkat", "unlink"]


@lru_cache(maxsize=None)
def strace_works():
    try:
        return subprocess.run(["strace", "-f", "-qq", "-o", "/dev/null", "true"], timeout=60).returncode == 0
    except (OSError, subprocess.TimeoutExpired):
        return False


SCENARIOS = {
    # name: (settings of the earlier upload, when not the store's own; metadata of the killed one or "delete")
    "upload with metadata": (None, {"v": 2}),
    "upload without metadata": (None, None),
    "upload in another stored form": ({"enable_compression": True}, {"v": 2}),
    "delete": (None, "delete"),
}


def provider(base, settings):
    from korvane_ai.utils.disk_backend import LocalStorageProvider

    p = LocalStorageProvider(dict(settings, base_path=str(base)))
    p.set_logger(None)
    return p


@pytest.mark.parametrize("store", STORES)
@pytest.mark.parametrize("scenario", SCENARIOS)
def test_operation_killed_at_each_step_of_its_commit(tmp_path, store, scenario):
    if not strace_works():
        pytest.skip("needs strace (system-call fault injection)")
    earlier, meta = SCENARIOS[scenario]
    settings = STORES[store]
    before = earlier or settings
    old, new, newer = (os.urandom(50_000) + bytes([i]) * 50_000 for i in range(3))
    for name, data in (("old", old), ("new", new), ("newer", newer)):
        (tmp_path / name).write_bytes(data)

    def attempt(syscall, n):
        """The store after the operation was killed on entering its n-th `syscall`;
        None once the operation ran to its end without making that call n times."""
        base = tmp_path / f"{syscall}-{n}"
        assert provider(base, before).upload_file(tmp_path / "old", "models/m", {"v": 1})
        code, _, err = run(["strace", "-f", "-qq", "-o", "/dev/null", "-e", f"trace={syscall}",
                            "-e", f"inject={syscall}:signal=KILL:when={n}", sys.executable, "-c", OPERATION,
                            json.dumps(dict(settings, base_path=str(base))), "delete" if meta == "delete" else "up",
                            str(tmp_path / "new"), json.dumps(meta)], timeout=300, traced=True)
        if code == 0:
            return None
        assert code == -signal.SIGKILL, err
        return base

    def killed_states(syscall):
        out, n = [], 1
        while (base := attempt(syscall, n)) is not None:
            out.append(base)
            n += 1
        return out

    with ThreadPoolExecutor(4) as pool:
        states = [b for bases in pool.map(killed_states, KILLED_ON) for b in bases]
    assert states, "the operation was never killed"
    allowed = [None, old] if meta == "delete" else [old, new]

    def version(p):
        if p.download_file("models/m", tmp_path / "out"):
            return (tmp_path / "out").read_bytes()
        assert not p.exists("models/m"), "stored, yet refused"
        return None

    for base in states:
        # The same killed state met by a reader, by the clean-up of leftovers and by a delete.
        swept, deleted = (base.with_name(base.name + sfx) for sfx in ("-swept", "-deleted"))
        shutil.copytree(base, swept)
        shutil.copytree(base, deleted)
        p = provider(base, settings)
        assert set(p.list_files()) <= {"models/m", "models/m" + FORMS[store], "models/m.gz"}
        got = version(p)
        assert got in allowed, base.name
        if got is None:  # gone, with nothing left that a later upload could take for its own
            assert not (base / "models/m.metadata.json").exists(), base.name
        q = provider(swept, settings)
        q.cleanup_temp_files(0)
        assert version(q) == got, base.name
        assert q.upload_file(tmp_path / "newer", "models/m")  # no map: an earlier side file stays
        assert (q.get_file_info("models/m").get("metadata") is None) == (got is None), base.name
        r = provider(deleted, settings)
        r.delete_file("models/m")
        assert r.upload_file(tmp_path / "newer", "models/other", {"v": 3})
        # (a plain store takes m.gz for the name m.gz once no side file of m claims it)
        stale = {"models/m.gz"} if earlier and not FORMS[store] else set()
        assert version(r) is None and set(r.list_files()) - stale == {"models/other" + FORMS[store]}, base.name
        # the next upload settles what was left, and leaves nothing else behind
        assert p.upload_file(tmp_path / "newer", "models/m", {"v": 3}) and version(p) == newer
        assert not [f for f in os.listdir(base / "models") if f.startswith(".kv")], base.name


@pytest.mark.parametrize("name", ["models/.kvmeta-m", "models/.kvnew0-m", "models/.kvdrop-m", ".kvtmp-0123456789abcdef"])
def test_names_of_the_providers_own_files_are_not_stored(provider, tmp_path, logs, name):
    # Such a file would be taken for half of a pair, or a staging file, and removed.
    (tmp_path / "src").write_bytes(b"bytes")
    assert provider.upload_file(tmp_path / "src", name, {"v": 1}) is False
    assert f"reserved for the provider's own files: {name}" in logs.text
    assert [p for p in provider.base_path.rglob("*") if not p.is_dir()] == []


@pytest.mark.parametrize("store", STORES)
def test_a_side_file_whose_bytes_are_gone_is_never_taken_over(tmp_path, store):
    # As an older version's delete killed between its two removals left it.
    p = provider(tmp_path / "store", STORES[store])
    (tmp_path / "first").write_bytes(b"first user's bytes")
    (tmp_path / "second").write_bytes(b"second user's bytes")
    assert p.upload_file(tmp_path / "first", "models/m", {"owner": "first"})
    os.unlink(tmp_path / "store" / ("models/m" + FORMS[store]))
    assert not p.exists("models/m") and p.get_file_info("models/m") is None
    left = provider(tmp_path / "copy", STORES[store])
    shutil.copytree(tmp_path / "store", tmp_path / "copy", dirs_exist_ok=True)
    assert left.delete_file("models/m") is False and os.listdir(tmp_path / "copy/models") == []
    assert p.upload_file(tmp_path / "second", "models/m")
    assert "metadata" not in p.get_file_info("models/m")
    assert not (tmp_path / "store/models/m.metadata.json").exists()
