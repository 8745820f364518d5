"""Local storage provider throughput against the Python peers.

Run:  PYTHONPATH=build/<dir>/pkg python3 bench/bench_storage.py [--mib 256]

For a file of --mib MiB it times, in one run:
  * upload and download through LocalStorageProvider for each combination of
    compression and scrambling (both include SHA-256 of the stored bytes: the
    upload records it, the download verifies it), against the same steps done
    with shutil, the gzip module (level 9), a numpy XOR and hashlib;
  * the single stages: SHA-256 of a file (4096-byte reads vs hashlib), keyed
    scrambling in memory (vs numpy), gzip level 9 of a file (vs gzip module).
Prints MB/s for both and the ratio native/python (above 1: native is faster).
"""
import argparse
import gzip
import hashlib
import os
import shutil
import sys
import tempfile
import time

import numpy as np

from korvane_ai.utils.disk_backend import LocalStorageProvider

KEY = b"bench-key-\xc3\xa9"
CHUNK = 8192
BLOCK = 1 << 20


def timed(fn, repeat=1, prep=None):
    best = float("inf")
    for _ in range(repeat):
        if prep:
            prep()
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best


def rm(*paths):
    for path in paths:
        if os.path.exists(path):
            os.remove(path)


def np_scramble_stream(src, dst, key=KEY, chunk=CHUNK):
    """The keyed scrambling with numpy: pattern restarts every `chunk` bytes."""
    pattern = np.frombuffer(key, np.uint8)[np.arange(chunk) % len(key)]
    reps = max(1, BLOCK // chunk)
    tiled = np.tile(pattern, reps)
    with open(src, "rb") as fi, open(dst, "wb") as fo:
        while True:
            buf = fi.read(reps * chunk)
            if not buf:
                break
            a = np.frombuffer(buf, np.uint8)
            fo.write(np.bitwise_xor(a, tiled[: a.size]).tobytes())


def sha_file(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        while True:
            b = f.read(BLOCK)
            if not b:
                break
            h.update(b)
    return h.hexdigest()


def sha_file_4k(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for b in iter(lambda: f.read(4096), b""):
            h.update(b)
    return h.hexdigest()


def gzip_file(src, dst):
    with open(src, "rb") as fi, gzip.open(dst, "wb", compresslevel=9) as fo:
        shutil.copyfileobj(fi, fo, BLOCK)


def gunzip_file(src, dst):
    with gzip.open(src, "rb") as fi, open(dst, "wb") as fo:
        shutil.copyfileobj(fi, fo, BLOCK)


def py_upload(src, dst, comp, enc, tmp):
    if comp and enc:
        gzip_file(src, tmp)
        np_scramble_stream(tmp, dst)
    elif comp:
        gzip_file(src, dst)
    elif enc:
        np_scramble_stream(src, dst)
    else:
        shutil.copy2(src, dst)
    return sha_file(dst)


def py_download(stored, dst, comp, enc, tmp):
    digest = sha_file(stored)
    if comp and enc:
        np_scramble_stream(stored, tmp)
        gunzip_file(tmp, dst)
    elif comp:
        gunzip_file(stored, dst)
    elif enc:
        np_scramble_stream(stored, dst)
    else:
        shutil.copy2(stored, dst)
    return digest


def make_data(path, mib):
    # Market-like float data: compressible, but not trivially.
    rng = np.random.default_rng(7)
    with open(path, "wb") as f:
        for _ in range(mib):
            walk = np.cumsum(rng.normal(0, 0.01, (1 << 20) // 8)).round(4)
            f.write(walk.astype(np.float64).tobytes())


def row(label, n_bytes, t_native, t_python):
    mb = n_bytes / 1e6
    print(f"{label:<34} {mb / t_native:9.1f} MB/s {mb / t_python:9.1f} MB/s {t_python / t_native:7.2f}x")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--mib", type=int, default=256)
    args = ap.parse_args()
    work = tempfile.mkdtemp(prefix="bench_storage_")
    try:
        src = os.path.join(work, "src.bin")
        make_data(src, args.mib)
        size = os.path.getsize(src)
        print(f"file: {size / 2**20:.0f} MiB; columns: native, python peer, ratio (python time / native time)")
        print(f"{'step':<34} {'native':>14} {'python':>14} {'ratio':>8}")
        base = os.path.join(work, "store")
        for comp, enc in ((False, False), (True, False), (False, True), (True, True)):
            p = LocalStorageProvider({"base_path": base, "enable_compression": comp, "enable_encryption": enc,
                                      "encryption_key": KEY.decode(), "chunk_size": CHUNK})
            p.set_logger(None)
            tag = {(False, False): "plain", (True, False): "gzip", (False, True): "scramble",
                   (True, True): "gzip+scramble"}[(comp, enc)]
            # Destinations are removed before each timed step (untimed) on both sides: replacing a
            # large file costs the same extra on both (ext4 starts writeback on replace).
            # best of 3 (1 for the slow level-9 gzip uploads): the machine may be shared
            reps = 1 if comp else 3
            t_up = timed(lambda: p.upload_file(src, "m.bin", {"bench": True}) or sys.exit("upload failed"),
                         reps, prep=lambda: p.delete_file("m.bin"))
            stored = os.path.join(base, "m.bin" + {"plain": "", "gzip": ".gz", "scramble": ".enc",
                                                    "gzip+scramble": ".gz.enc"}[tag])
            out = os.path.join(work, "out.bin")
            t_down = timed(lambda: p.download_file("m.bin", out) or sys.exit("download failed"), 3,
                           prep=lambda: rm(out))
            assert sha_file(out) == sha_file(src)
            py_out, py_tmp, py_back = (os.path.join(work, n) for n in ("py.stored", "py.tmp", "py.back"))
            t_pup = timed(lambda: py_upload(src, py_out, comp, enc, py_tmp), reps, prep=lambda: rm(py_out, py_tmp))
            t_pdown = timed(lambda: py_download(stored, py_back, comp, enc, py_tmp), 3,
                            prep=lambda: rm(py_back, py_tmp))
            assert sha_file(py_back) == sha_file(src)
            row(f"upload {tag}", size, t_up, t_pup)
            row(f"download {tag}", size, t_down, t_pdown)
            p.delete_file("m.bin")

        p = LocalStorageProvider({"base_path": base})
        t_n = timed(lambda: p._calculate_checksum(src), 3)
        t_p = timed(lambda: sha_file(src), 3)
        row("sha256 file (hashlib, 1 MiB reads)", size, t_n, t_p)
        t_p = timed(lambda: sha_file_4k(src), 3)
        row("sha256 file (hashlib, 4 KiB reads)", size, t_n, t_p)
        data = open(src, "rb").read()
        key = KEY
        t_n = timed(lambda: p._xor_encrypt_decrypt(data, key), 3)
        kp = np.frombuffer(key, np.uint8)
        arr = np.frombuffer(data, np.uint8)
        t_p = timed(lambda: np.bitwise_xor(arr, np.resize(kp, arr.size)).tobytes(), 3)
        row("scramble in memory", size, t_n, t_p)
        gz_out = os.path.join(work, "g.gz")
        p.enable_compression = True
        t_n = timed(lambda: p._upload_with_compression(src, os.path.join(base, "g")),
                    prep=lambda: rm(os.path.join(base, "g.gz")))
        t_p = timed(lambda: gzip_file(src, gz_out), prep=lambda: rm(gz_out))
        row("gzip level 9 file", size, t_n, t_p)
        t_n = timed(lambda: p._download_with_decompression(os.path.join(base, "g.gz"), os.path.join(work, "g1")), 3,
                    prep=lambda: rm(os.path.join(work, "g1")))
        t_p = timed(lambda: gunzip_file(gz_out, os.path.join(work, "g2")), 3, prep=lambda: rm(os.path.join(work, "g2")))
        row("gunzip file", size, t_n, t_p)
        print(f"gzip ratio: {os.path.getsize(gz_out) / size:.3f}")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
