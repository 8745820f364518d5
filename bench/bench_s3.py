"""S3StorageProvider against boto3's own transfers and the Python encoding, on moto's server.

Run:  PYTHONPATH=build/<dir>/pkg python3 bench/bench_s3.py [--mib 256] [--memory-mib 1024]

Peers (install by hand for the benchmark; none is a runtime dependency beyond boto3):
moto[server] (the S3 server, started here in a child process on 127.0.0.1), numpy.

For a file of --mib MiB of float32 weights (what a stored model mostly is) it times, side by side:
  * plain upload/download: provider.upload_file / download_file against boto3's
    client.upload_file / client.download_file;
  * encoded (gzip level 9 + keyed scrambling) upload/download: the provider with both
    switches against the same encoding in Python (gzip module + numpy XOR to a temporary
    file, then boto3's upload_file; download_file, numpy XOR, gzip module on the way back).
Each time is the best of two runs, provider and peer alternating.  Then, in a fresh child process
per case, the peak memory growth (VmHWM after a reset, minus VmRSS before) of moving a
--memory-mib MiB file up and down through the provider, plain and encoded.
"""
import argparse
import gzip
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

import numpy as np

KEY = "bench-key-\u00e9"
CHUNK = 8192
BLOCK = 1 << 20
CREDS = dict(aws_access_key_id="bench", aws_secret_access_key="bench", region_name="us-east-1")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_moto():
    port = free_port()
    proc = subprocess.Popen([sys.executable, "-c", f"from moto.server import main; main(['-H', '127.0.0.1', '-p', '{port}'])"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(200):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return proc, f"http://127.0.0.1:{port}"
        except OSError:
            time.sleep(0.05)
    raise RuntimeError("moto server did not start")


def make_file(path, mib):
    rng = np.random.default_rng(7)
    with open(path, "wb") as f:
        for _ in range(mib):
            f.write(rng.standard_normal(BLOCK // 4, dtype=np.float32).tobytes())


def provider(endpoint, bucket, encoded):
    from korvane_ai.utils.bucket_backend import S3StorageProvider

    p = S3StorageProvider({"s3_endpoint": endpoint, "s3_bucket": bucket, "s3_access_key": "bench",
                           "s3_secret_key": "bench", "s3_use_ssl": False, "enable_compression": encoded,
                           "enable_encryption": encoded, "encryption_key": KEY, "chunk_size": CHUNK})
    p.set_logger(None)
    assert p.connect()
    return p


def np_xor_stream(src, dst, key=KEY.encode(), chunk=CHUNK):
    pattern = np.frombuffer(key, np.uint8)[np.arange(chunk) % len(key)]
    tiled = np.tile(pattern, BLOCK // chunk)
    with open(src, "rb") as fi, open(dst, "wb") as fo:
        while buf := fi.read(BLOCK):
            a = np.frombuffer(buf, np.uint8)
            fo.write(np.bitwise_xor(a, tiled[: a.size]).tobytes())


def py_encoded_upload(client, bucket, src, key, work):
    gz, enc = os.path.join(work, "py.gz"), os.path.join(work, "py.enc")
    with open(src, "rb") as fi, gzip.open(gz, "wb", compresslevel=9) as fo:
        shutil.copyfileobj(fi, fo, BLOCK)
    np_xor_stream(gz, enc)
    client.upload_file(enc, bucket, key)
    os.remove(gz)
    os.remove(enc)


def py_encoded_download(client, bucket, key, dst, work):
    enc, gz = os.path.join(work, "pyd.enc"), os.path.join(work, "pyd.gz")
    client.download_file(bucket, key, enc)
    np_xor_stream(enc, gz)
    with gzip.open(gz, "rb") as fi, open(dst, "wb") as fo:
        shutil.copyfileobj(fi, fo, BLOCK)
    os.remove(enc)
    os.remove(gz)


def timed(fn):
    t0 = time.perf_counter()
    fn()
    return time.perf_counter() - t0


def pair(native, peer, repeat=2):
    """Best of `repeat` runs each, provider and peer alternating (the store warms up alike)."""
    tn = tp = float("inf")
    for _ in range(repeat):
        tn = min(tn, timed(native))
        tp = min(tp, timed(peer))
    return tn, tp


def status_kib(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise KeyError(field)


def peak_growth(fn):
    """MiB by which the peak resident size rises above the size before fn (VmHWM reset first)."""
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    base = status_kib("VmRSS")
    fn()
    return (status_kib("VmHWM") - base) / 1024


def memory_child(endpoint, mib, encoded):
    import boto3

    work = tempfile.mkdtemp(prefix="kvbench-mem-")
    try:
        src = os.path.join(work, "big.bin")
        make_file(src, mib)
        p = provider(endpoint, "mem-bucket", encoded)
        up = peak_growth(lambda: p.upload_file(src, "big.bin"))
        down = peak_growth(lambda: p.download_file("big.bin", os.path.join(work, "back.bin")))
        boto3.client("s3", endpoint_url=endpoint, **CREDS).delete_object(Bucket="mem-bucket",
                                                                          Key="big.bin" + (".enc" if encoded else ""))
        print(f"{up:.0f} {down:.0f}")
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--mib", type=int, default=256)
    ap.add_argument("--memory-mib", type=int, default=1024)
    ap.add_argument("--memory-child", nargs=3, metavar=("ENDPOINT", "MIB", "ENCODED"))
    args = ap.parse_args()
    if args.memory_child:
        endpoint, mib, encoded = args.memory_child
        memory_child(endpoint, int(mib), encoded == "1")
        return

    import boto3

    proc, endpoint = start_moto()
    work = tempfile.mkdtemp(prefix="kvbench-s3-")
    try:
        client = boto3.client("s3", endpoint_url=endpoint, **CREDS)
        src = os.path.join(work, "model.bin")
        make_file(src, args.mib)
        size = os.path.getsize(src)
        plain, coded = provider(endpoint, "bench-plain", False), provider(endpoint, "bench-coded", True)
        client.create_bucket(Bucket="bench-peer")
        out = os.path.join(work, "out.bin")
        rows = []

        rows.append(("plain upload (vs boto3 upload_file)",
                     *pair(lambda: plain.upload_file(src, "m.bin"), lambda: client.upload_file(src, "bench-peer", "m.bin"))))
        rows.append(("plain download (vs boto3 download_file)",
                     *pair(lambda: plain.download_file("m.bin", out),
                           lambda: client.download_file("bench-peer", "m.bin", out))))
        rows.append(("gzip+scramble upload (vs gzip+numpy+boto3)",
                     *pair(lambda: coded.upload_file(src, "m.bin"),
                           lambda: py_encoded_upload(client, "bench-peer", src, "m.bin.enc", work))))
        rows.append(("gzip+scramble download (vs boto3+numpy+gzip)",
                     *pair(lambda: coded.download_file("m.bin", out),
                           lambda: py_encoded_download(client, "bench-peer", "m.bin.enc", out, work))))
        with open(src, "rb") as a, open(out, "rb") as b:
            assert a.read() == b.read()

        print(f"file: {size / 2**20:.0f} MiB of float32 weights; moto server on {endpoint}")
        print(f"{'case':46s} {'provider s':>10s} {'peer s':>8s} {'provider/peer':>14s}")
        for name, tn, tp in rows:
            print(f"{name:46s} {tn:10.2f} {tp:8.2f} {tn / tp:14.2f}")
        for encoded in (False, True):
            res = subprocess.run([sys.executable, __file__, "--memory-child", endpoint, str(args.memory_mib),
                                  "1" if encoded else "0"], capture_output=True, text=True, check=True)
            up, down = res.stdout.split()
            label = "gzip+scramble" if encoded else "plain"
            print(f"peak RSS growth, {args.memory_mib} MiB {label}: upload {up} MiB, download {down} MiB")
    finally:
        shutil.rmtree(work, ignore_errors=True)
        proc.terminate()
        proc.wait()


if __name__ == "__main__":
    main()
