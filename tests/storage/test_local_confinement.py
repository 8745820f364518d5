"""Confinement under attack: links below the base, a folder swapped for a link mid-operation, modes."""
import json
import os
import stat
import subprocess
import sys
import textwrap

import pytest

from korvane_ai.utils.backend_contract import StorageException

# A second process keeps swapping the folder d for a link to a directory outside the base
# while the provider uploads, downloads, describes, lists and deletes d/f in a loop.  Prints
# the counts of operations that went through, so the caller sees the race was run.
SWAP = textwrap.dedent(r"""
    import ctypes, os, sys
    d, link, outside, stop = sys.argv[1:5]
    os.symlink(outside, link)
    libc = ctypes.CDLL(None, use_errno=True)
    AT_FDCWD, RENAME_EXCHANGE = -100, 2
    swaps = 0
    # d is the folder, then the link, then the folder again: never missing, so the
    # provider cannot recreate it in between
    while not os.path.exists(stop):
        if libc.renameat2(AT_FDCWD, d.encode(), AT_FDCWD, link.encode(), RENAME_EXCHANGE) != 0:
            raise OSError(ctypes.get_errno(), "renameat2")
        swaps += 1
    with open(stop, "w") as fh:
        fh.write(str(swaps))
""")

RACE = textwrap.dedent(r"""
    import json, os, subprocess, sys, time
    from korvane_ai.utils.disk_backend import LocalStorageProvider

    root, seconds, comp = sys.argv[1], float(sys.argv[2]), sys.argv[3] == "1"
    base, outside = os.path.join(root, "store"), os.path.join(root, "outside")
    p = LocalStorageProvider({"base_path": base, "enable_compression": comp})
    p.set_logger(None)
    for name in ("f", "f.gz", "f.metadata.json", "secret"):
        with open(os.path.join(outside, name), "wb") as fh:
            fh.write(b"OUTSIDE")
    src = os.path.join(root, "src")
    with open(src, "wb") as fh:
        fh.write(b"INSIDE")
    d, link = os.path.join(base, "d"), os.path.join(base, "d_link")
    os.mkdir(d)
    stop = os.path.join(root, "stop")
    swapper = subprocess.Popen([sys.executable, "-c", sys.argv[4], d, link, outside, stop])
    while not os.path.lexists(link):
        time.sleep(0.001)
    done = {"upload": 0, "download": 0, "delete": 0, "info": 0, "listed": 0}
    leaks = []
    end = time.monotonic() + seconds
    try:
        while time.monotonic() < end:
            done["upload"] += p.upload_file(src, "d/f", {"k": 1})
            dl = os.path.join(root, "dl")
            if p.download_file("d/f", dl):
                done["download"] += 1
                with open(dl, "rb") as fh:
                    if fh.read() != b"INSIDE":
                        leaks.append("download read outside")
                os.unlink(dl)
            info = p.get_file_info("d/f")
            if info is not None:
                done["info"] += 1
                if info.get("metadata") and info["metadata"] != {} and "k" not in info["metadata"]:
                    leaks.append("side file read outside")
            listed = p.list_files("d")
            done["listed"] += bool(listed)
            if any(x.endswith("secret") for x in listed):
                leaks.append("listing read outside")
            done["delete"] += p.delete_file("d/f")
            p.create_directory("d/sub")
    finally:
        open(stop, "w").close()
        swapper.wait(timeout=60)
    with open(stop) as fh:
        swaps = int(fh.read() or 0)
    print(json.dumps({"done": done, "leaks": leaks, "swaps": swaps, "swapper": swapper.returncode}))
""")


def _outside_state(outside):
    return {n: (outside / n).read_bytes() for n in sorted(os.listdir(outside))}


@pytest.mark.parametrize("walk", [False, True], ids=["openat2", "nofollow-walk"])
@pytest.mark.parametrize("comp", [False, True], ids=["plain", "gzip"])
def test_folder_swapped_for_link_never_escapes(tmp_path, walk, comp):
    outside = tmp_path / "outside"
    outside.mkdir()
    env = dict(os.environ)
    env.pop("KORVANE_AI_DISABLE_OPENAT2", None)
    if walk:
        env["KORVANE_AI_DISABLE_OPENAT2"] = "1"
    r = subprocess.run([sys.executable, "-c", RACE, str(tmp_path), "1.5", "1" if comp else "0", SWAP], env=env,
                       capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    result = json.loads(r.stdout.strip().splitlines()[-1])
    assert result["leaks"] == []
    # nothing outside was written, created or deleted
    assert sorted(os.listdir(outside)) == ["f", "f.gz", "f.metadata.json", "secret"]
    assert _outside_state(outside) == {n: b"OUTSIDE" for n in ("f", "f.gz", "f.metadata.json", "secret")}
    # the race really ran: the folder was swapped all along and operations went through between swaps
    assert result["swapper"] == 0 and result["swaps"] > 1000
    assert result["done"]["upload"] > 0 and result["done"]["download"] > 0 and result["done"]["delete"] > 0


def test_links_below_the_base_are_never_followed(provider, tmp_path, logs):
    base = provider.base_path
    src = tmp_path / "src"
    src.write_bytes(b"data")
    assert provider.upload_file(src, "real/m.bin", {"v": 1})
    (base / "alias").symlink_to(base / "real")          # a link that stays inside
    (base / "real/link.bin").symlink_to("m.bin")
    for path in ("alias/m.bin", "real/link.bin"):
        with pytest.raises(StorageException, match="^Path outside storage directory: "):
            provider.exists(path)
        with pytest.raises(StorageException):
            provider._resolve_path(path)
        assert provider.download_file(path, tmp_path / "dl") is False and not (tmp_path / "dl").exists()
        assert provider.upload_file(src, path) is False
        assert provider.get_file_info(path) is None
        assert provider.delete_file(path) is False
    assert provider.list_files("alias") == []
    assert provider.create_directory("alias/sub") is False and not (base / "real/sub").exists()
    # the links themselves and what they lead to are untouched
    assert (base / "real/m.bin").read_bytes() == b"data" and os.path.islink(base / "real/link.bin")
    assert provider.list_files() == ["real/m.bin"]


def test_stored_files_0600_and_folders_0700(make_provider, tmp_path):
    old = os.umask(0o022)
    try:
        src = tmp_path / "src"
        src.write_bytes(b"x" * 100)
        os.chmod(src, 0o644)
        os.utime(src, (1_000_000, 1_000_000))
        for comp in (False, True):
            p = make_provider(base_path=str(tmp_path / f"store{comp}"), enable_compression=comp)
            assert p.upload_file(src, "a/b/m.bin", {"v": 1}) and p.create_directory("c/d")
            base = p.base_path
            stored = base / ("a/b/m.bin" + (".gz" if comp else ""))
            for f in (stored, base / "a/b/m.bin.metadata.json"):
                assert stat.S_IMODE(os.stat(f).st_mode) == 0o600, f
            for d in (base, base / "a", base / "a/b", base / "c", base / "c/d"):
                assert stat.S_IMODE(os.stat(d).st_mode) == 0o700, d
            if not comp:
                assert os.stat(stored).st_mtime == 1_000_000  # a plain copy still keeps the source's times
            # downloads land with the usual mode of a new file
            out = tmp_path / f"out{comp}"
            assert p.download_file("a/b/m.bin", out)
            assert stat.S_IMODE(os.stat(out).st_mode) == (0o600 if not comp else 0o644)
    finally:
        os.umask(old)
