"""Uploads with and without metadata, deletes and downloads of the same names at once:
the stored bytes and their side file always agree."""
import contextlib
import fcntl
import hashlib
import json
import os
import threading
import time


def waiting_on(folder):
    """How many lock requests wait for the folder (Linux /proc/locks)."""
    st = os.stat(folder)
    key = f" {os.major(st.st_dev):02x}:{os.minor(st.st_dev):02x}:{st.st_ino} "
    with open("/proc/locks") as f:
        return sum("->" in line and key in line for line in f)


def wait_for_waiters(folder, n, timeout=10):
    deadline = time.monotonic() + timeout
    while waiting_on(folder) < n:
        if time.monotonic() > deadline:
            return False
        time.sleep(0.005)
    return True


@contextlib.contextmanager
def held_shared(folder):
    """The folder's lock held shared, as a download holds it while it pairs a side file with its bytes."""
    fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
    try:
        fcntl.flock(fd, fcntl.LOCK_SH)
        yield
    finally:
        os.close(fd)


def started(fn, *args):
    out = []
    t = threading.Thread(target=lambda: out.append(fn(*args)), daemon=True)
    t.start()
    return t, out


def test_uploads_with_and_without_metadata_leave_a_side_file_that_agrees(provider, tmp_path):
    folder = provider.base_path / "models"
    folder.mkdir()
    sources = [tmp_path / "with", tmp_path / "without"]
    for i, src in enumerate(sources):
        src.write_bytes(bytes([i]) * 100_000)
    refused = []
    for i in range(20):
        name = f"models/m{i}"
        with held_shared(folder):  # both uploads staged, both waiting to put their bytes in
            ta, ra = started(provider.upload_file, sources[0], name, {"i": i})
            assert wait_for_waiters(folder, 1)
            tb, rb = started(provider.upload_file, sources[1], name)
            assert wait_for_waiters(folder, 2)
        for t in (ta, tb):
            t.join(timeout=30)
        assert ra == rb == [True]
        out = tmp_path / "out"
        if not provider.download_file(name, out):
            refused.append(name)
            continue
        stored = (provider.base_path / name).read_bytes()
        assert out.read_bytes() == stored and stored in (sources[0].read_bytes(), sources[1].read_bytes())
        side = json.loads((provider.base_path / f"{name}.metadata.json").read_text())
        assert side["i"] == i and side["checksum"] == hashlib.sha256(stored).hexdigest()
    assert refused == []


def test_delete_waits_for_readers_of_the_folder(provider, tmp_path):
    (tmp_path / "src").write_bytes(b"bytes")
    assert provider.upload_file(tmp_path / "src", "models/m", {"v": 1})
    folder = provider.base_path / "models"
    with held_shared(folder):
        t, result = started(provider.delete_file, "models/m")
        assert wait_for_waiters(folder, 1, timeout=5)
        assert sorted(os.listdir(folder)) == ["m", "m.metadata.json"]
    t.join(timeout=30)
    assert result == [True] and os.listdir(folder) == []


class Lines:
    def __init__(self):
        self.errors = []

    def info(self, msg):
        pass

    warning = info

    def error(self, msg):
        self.errors.append(msg)


def test_downloads_during_uploads_and_deletes_are_never_refused(make_provider, tmp_path):
    p = make_provider()
    lines = Lines()
    p.set_logger(lines)
    sources = []
    for i in range(3):
        sources.append(tmp_path / f"v{i}")
        sources[-1].write_bytes(os.urandom(20_000 + i))
    names = [f"models/m{k}" for k in range(3)]
    stop = threading.Event()
    counts = {"ok": 0}

    def loop(step):
        i = 0
        while not stop.is_set():
            step(i, names[i % len(names)])
            i += 1

    def download(i, name):
        out = tmp_path / f"out{threading.get_ident()}"
        if p.download_file(name, out):
            counts["ok"] += 1

    workers = [
        lambda i, name: p.upload_file(sources[i % 3], name, {"i": i}),
        lambda i, name: p.upload_file(sources[(i + 1) % 3], name),
        lambda i, name: p.upload_file(sources[(i + 2) % 3], name),
        lambda i, name: i % 4 == 0 and p.delete_file(name),
        download,
        download,
    ]
    threads = [threading.Thread(target=loop, args=(w,), daemon=True) for w in workers]
    for t in threads:
        t.start()
    time.sleep(4)
    stop.set()
    for t in threads:
        t.join(timeout=30)
    refused = [m for m in lines.errors if "Checksum mismatch" in m]
    assert counts["ok"] > 0 and refused == []
    for name in names:  # what is left downloads, or is gone
        assert p.download_file(name, tmp_path / "last") or not p.exists(name)


@contextlib.contextmanager
def held_exclusive(folder):
    """The folder's lock held exclusively, as a writer holds it while it renames or removes."""
    fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
        yield
    finally:
        os.close(fd)


def test_a_name_deleted_while_it_is_being_read_answers_as_never_stored(provider, tmp_path, logs):
    (tmp_path / "src").write_bytes(b"bytes")
    folder = provider.base_path / "models"
    calls = {"download_file": (lambda: provider.download_file("models/m", tmp_path / "out"), False),
             "get_file_info": (lambda: provider.get_file_info("models/m"), None)}
    for op, (call, absent) in calls.items():
        assert provider.upload_file(tmp_path / "src", "models/m", {"v": 1})
        logs.clear()
        with held_exclusive(folder):  # found, then held off until a delete has removed it
            t, result = started(call)
            assert wait_for_waiters(folder, 1, timeout=10), op
            os.unlink(folder / "m")
            os.unlink(folder / "m.metadata.json")
        t.join(timeout=30)
        assert result == [absent], op
        assert "Errno" not in logs.text and "Failed to get file info" not in logs.text, op
        if op == "download_file":
            assert logs.records[-1].message.endswith(": Remote file not found: models/m")
            assert not (tmp_path / "out").exists()
