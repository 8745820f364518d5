"""Staging files of interrupted uploads: hidden, cleaned by age, swept by later uploads,
and never taken from an upload that is still running."""
import errno
import os
import select
import subprocess
import sys
import threading
import time

CHILD = """
import sys
from korvane_ai.utils.disk_backend import LocalStorageProvider
p = LocalStorageProvider({"base_path": sys.argv[1]})
p.upload_file(sys.argv[2], sys.argv[3])
"""


class Feed:
    """The write end of a pipe that an upload reads as its local file."""

    def __init__(self, path, deadline, alive=lambda: True):
        self.fd = None
        while self.fd is None:
            try:
                self.fd = os.open(path, os.O_WRONLY | os.O_NONBLOCK)
            except OSError as e:  # ENXIO until the upload opens its end
                assert e.errno == errno.ENXIO and alive() and time.monotonic() < deadline
                time.sleep(0.01)
        self.deadline, self.alive, self.sent = deadline, alive, bytearray()

    def until(self, folder, size, known=()):
        """Feeds random bytes until a new staging file in `folder` holds `size` bytes; answers those."""
        chunk = os.urandom(1 << 16)
        while True:
            found = [f for f in folder.glob(".kvtmp-*") if f not in known and f.stat().st_size >= size] \
                if folder.is_dir() else []
            if found:
                return found
            assert self.alive() and time.monotonic() < self.deadline and len(self.sent) < 64 << 20
            select.select([], [self.fd], [], 0.05)
            try:
                self.sent += chunk[: os.write(self.fd, chunk)]
            except BlockingIOError:
                pass

    def close(self):
        os.close(self.fd)


def killed_upload(base, fifo, name="models/m.bin"):
    """An upload in a child process, fed through a pipe and SIGKILLed once 4 MB are staged."""
    os.mkfifo(fifo)
    before = set((base / "models").glob(".kvtmp-*"))
    child = subprocess.Popen([sys.executable, "-c", CHILD, str(base), str(fifo), name], env=os.environ.copy())
    try:
        feed = Feed(fifo, time.monotonic() + 60, alive=lambda: child.poll() is None)
        staged = feed.until(base / "models", 4 << 20, before)
        child.kill()
        child.wait(timeout=30)
        feed.close()
    finally:
        if child.poll() is None:
            child.kill()
            child.wait(timeout=30)
    assert child.returncode == -9 and len(staged) == 1
    return staged[0]


def test_killed_upload_leftover_is_hidden_cleaned_by_age_and_swept_by_a_later_upload(provider, tmp_path, logs):
    base = provider.base_path
    (tmp_path / "small").write_bytes(b"small")
    assert provider.upload_file(tmp_path / "small", "models/other.bin", {"v": 1})
    old = killed_upload(base, tmp_path / "feed1")
    fresh = killed_upload(base, tmp_path / "feed2")
    assert old.stat().st_size >= 4 << 20 and provider.list_files() == ["models/other.bin"]

    t = time.time() - 25 * 3600
    os.utime(old, (t, t))
    provider.cleanup_temp_files(24)
    assert not old.exists() and fresh.exists()  # age is the rule, as for the temp folder
    assert f"Cleaned up temp file: {old}" in [r.message for r in logs.records]

    assert provider.upload_file(tmp_path / "small", "models/m.bin")
    assert sorted(os.listdir(base / "models")) == ["m.bin", "other.bin", "other.bin.metadata.json"]


def test_running_uploads_keep_their_staging_files(provider, tmp_path):
    base = provider.base_path
    names = ["models/m.bin", "temp/t.bin"]
    results = {}
    threads = []
    for i, name in enumerate(names):
        os.mkfifo(tmp_path / f"feed{i}")
        threads.append(threading.Thread(
            target=lambda i=i, name=name: results.__setitem__(name, provider.upload_file(tmp_path / f"feed{i}", name)),
            daemon=True))
        threads[-1].start()
    deadline = time.monotonic() + 60
    feeds = [Feed(tmp_path / f"feed{i}", deadline) for i in range(2)]
    try:
        live = [feed.until(base / name.split("/")[0], 1 << 20)[0] for feed, name in zip(feeds, names)]
        t = time.time() - 48 * 3600
        for f in live:
            os.utime(f, (t, t))  # old enough for any age
        provider.cleanup_temp_files(0)
        (tmp_path / "other").write_bytes(b"other")
        assert provider.upload_file(tmp_path / "other", "models/m.bin")  # same name, in between
        assert all(f.exists() for f in live)
    finally:
        for feed in feeds:
            feed.close()
    for th in threads:
        th.join(timeout=60)
        assert not th.is_alive()
    assert results == {name: True for name in names}
    for feed, name in zip(feeds, names):
        assert provider.download_file(name, tmp_path / "out") and (tmp_path / "out").read_bytes() == feed.sent
    assert not list(base.rglob(".kvtmp-*"))
