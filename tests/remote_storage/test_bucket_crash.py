"""Object-storage provider killed at any moment: the metadata that get_file_info
answers belongs to the bytes stored, and what killed uploads staged in the
temporary directory goes with the next prepared upload, while a live upload's
staging stays.

Kills hit forked children of a warmed process (one fresh interpreter per case,
run with a time-out); the parent checks the stored state after each kill."""
import json
import os

import pytest

from .conftest import KEY, IN_CHILD, run_isolated

SETUP = IN_CHILD + """
import gzip, json, os, random, signal, sys, tempfile, time
import boto3
from botocore.exceptions import ClientError
from korvane_ai.utils.bucket_backend import S3StorageProvider
settings = json.loads(sys.argv[1])
work = sys.argv[2]
tempfile.tempdir = os.path.join(work, "systmp")
os.makedirs(tempfile.tempdir, exist_ok=True)
p = S3StorageProvider(settings)
assert p.connect()
raw = boto3.client("s3", endpoint_url=settings["s3_endpoint"], aws_access_key_id="a", aws_secret_access_key="s",
                   region_name="us-east-1")
secret = (settings.get("encryption_key") or "").encode()
key = "m" + (".enc" if secret else "")

def source(i, size):
    path = os.path.join(work, "v%d" % i)
    with open(path, "wb") as f:
        f.write(b"%08d" % i + os.urandom(size))
    return path


def kill_after(pid, delay):
    time.sleep(delay)
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)

def span(body, runs=3):
    # the longest of a few whole runs in a child, fork to exit
    longest = 0.0
    for _ in range(runs):
        t = time.monotonic()
        os.waitpid(in_child(body), 0)
        longest = max(longest, time.monotonic() - t)
    return longest

def snapshot():
    # (version of the metadata get_file_info answers, version of the bytes it
    # describes), the bytes read with If-Match on its ETag so that a request
    # still landing cannot mix two states
    while True:
        info = p.get_file_info("m")
        try:
            got = raw.get_object(Bucket=settings["s3_bucket"], Key=key, IfMatch=info["etag"])["Body"].read()
        except ClientError:
            continue  # replaced meanwhile: look again
        if secret:
            got = bytes(b ^ secret[(j % 8192) % len(secret)] for j, b in enumerate(got))
        if settings.get("enable_compression"):
            got = gzip.decompress(got)
        return int(info["metadata"]["version"]), int(got[:8])
"""

# Version i is uploaded as bytes starting with its number and the metadata
# {"version": i}; each child is killed at a random moment of its upload.
RANDOM_KILLS = SETUP + """
kills, size = int(sys.argv[3]), int(sys.argv[4])
assert p.upload_file(source(0, size), "m", {"version": 0})
longest = span(lambda: p.upload_file(source(0, size), "m", {"version": 0}))
states, bad = {}, []
for i in range(1, kills + 1):
    path = source(i, size)
    kill_after(in_child(lambda: p.upload_file(path, "m", {"version": i})), random.uniform(0, longest * 1.2))
    meta, data = snapshot()
    state = "new" if data == i else "old"
    states[state] = states.get(state, 0) + 1
    if meta != data:
        bad.append([i, meta, data])
print(json.dumps({"states": states, "bad": bad}))
"""

# Killed when its metadata object is about to be sent, after the object went in.
KILL_BETWEEN = SETUP + """
size = int(sys.argv[3])
assert p.upload_file(source(1, size), "m", {"version": 1})

def upload():
    p.exists("m")  # the child's own client, to watch
    def between(params, **kw):
        if params["Key"].endswith(".metadata.json"):
            os.kill(os.getpid(), signal.SIGKILL)
    p.s3_client.meta.events.register("before-parameter-build.s3.PutObject", between)
    p.upload_file(source(2, size), "m", {"version": 2})

_, status = os.waitpid(in_child(upload), 0)
meta, data = snapshot()
print(json.dumps({"signal": os.WTERMSIG(status), "meta": meta, "data": data,
                  "metadata_object": raw.get_object(Bucket=settings["s3_bucket"], Key="m.metadata.json")["Body"].read().decode()}))
"""

PACKED = {"enable_compression": True, "enable_encryption": True, "encryption_key": KEY}


@pytest.mark.parametrize("switches", [{}, PACKED], ids=["plain", "packed"])
def test_random_kills_never_pair_bytes_with_another_versions_metadata(make_s3, s3_settings, tmp_path, switches):
    make_s3()  # the bucket
    out = run_isolated(RANDOM_KILLS, json.dumps({**s3_settings, **switches}), tmp_path, 110, 20_000, timeout=240)
    assert out["bad"] == []
    # the kills fell before, inside and after the uploads
    assert out["states"].get("new", 0) >= 5 and out["states"].get("old", 0) >= 5, out["states"]


@pytest.mark.parametrize("switches, size", [({}, 1000), (PACKED, 1000), ({}, 9_000_000)],
                         ids=["plain", "packed", "multipart"])
def test_a_kill_between_object_and_metadata_object(make_s3, s3_settings, tmp_path, switches, size):
    make_s3()
    out = run_isolated(KILL_BETWEEN, json.dumps({**s3_settings, **switches}), tmp_path, size)
    assert out["signal"] == 9 and out["data"] == 2
    assert out["metadata_object"] == json.dumps({"version": 1}, indent=2)  # the earlier one stays
    assert out["meta"] == 2  # but the stored object's own metadata is answered


# k kills of prepared uploads while a live one waits inside its request, then
# one more prepared upload.
STAGING = SETUP + """
kills, size = int(sys.argv[3]), int(sys.argv[4])
tmp = tempfile.gettempdir()
src = source(0, size)
longest = span(lambda: p.upload_file(src, "m"))
go, inside = os.pipe(), os.pipe()

def live():
    p.exists("m")  # the child's own client, to hold
    def hold(**kw):
        os.write(inside[1], b"x")
        os.read(go[0], 1)
    p.s3_client.meta.events.register("before-parameter-build.s3.PutObject", hold)
    p.upload_file(src, "live")

pid = in_child(live)
os.read(inside[0], 1)
held = {d: os.listdir(os.path.join(tmp, d)) for d in os.listdir(tmp)}
seen = set()  # what the killed uploads left (each prepared upload removes what those before it left)
for k in range(kills):
    before = set(os.listdir(tmp))
    victim = in_child(lambda: p.upload_file(src, "m"))
    if k % 2 == 0:  # on a busy machine random times can all miss the staging: these wait for it
        t = time.monotonic()
        while time.monotonic() - t < 10 and not set(os.listdir(tmp)) - before:
            time.sleep(0.001)
    kill_after(victim, random.uniform(0, longest) if k % 2 else 0)
    seen.update(os.listdir(tmp))
left = len(seen - set(held))
assert p.upload_file(src, "m")
after = {d: os.listdir(os.path.join(tmp, d)) for d in os.listdir(tmp)}
os.write(go[1], b"x")
os.waitpid(pid, 0)
print(json.dumps({"held": held, "left": left, "after": after, "final": os.listdir(tmp),
                  "live": p.get_file_info("live") is not None}))
"""


def test_staging_of_killed_uploads_goes_with_the_next_one(make_s3, s3_settings, tmp_path):
    make_s3()
    out = run_isolated(STAGING, json.dumps({**s3_settings, **PACKED}), tmp_path, 24, 3_000_000, timeout=180)
    assert len(out["held"]) == 1 and list(out["held"].values()) == [["v0.enc"]]
    assert out["left"] >= 4  # the kills left staging behind (a test that can fail)
    assert out["after"] == out["held"]  # all gone but the live upload's, untouched
    assert out["live"] and out["final"] == []


def test_metadata_objects_are_trusted_only_beside_their_object(make_s3, raw_s3, bucket_name, tmp_path):
    src = tmp_path / "f.bin"
    src.write_bytes(b"12345")
    p = make_s3()
    # written before the tie: an untied object and metadata object are read as ever
    raw_s3.put_object(Bucket=bucket_name, Key="old", Body=b"x", Metadata={"version": "1"})
    raw_s3.put_object(Bucket=bucket_name, Key="old.metadata.json", Body=json.dumps({"version": 1, "t": [1]}))
    assert p.get_file_info("old")["metadata"] == {"version": 1, "t": [1]}
    # an upload without metadata leaves the metadata object, which no longer describes the object
    assert p.upload_file(src, "old") is True
    assert raw_s3.head_object(Bucket=bucket_name, Key="old.metadata.json")["ContentLength"] > 0
    assert p.get_file_info("old")["metadata"] == {}
    # an upload with metadata writes both, tied; the tie never shows
    assert p.upload_file(src, "old", {"version": 3}) is True
    assert p.get_file_info("old")["metadata"] == {"version": 3}
    user = raw_s3.head_object(Bucket=bucket_name, Key="old")["Metadata"]
    assert set(user) == {"version", "korvane-version-token"} and user["version"] == "3"
    # the object replaced by a writer that knows no tie: its own metadata stands
    raw_s3.put_object(Bucket=bucket_name, Key="old", Body=b"y", Metadata={"version": "4"})
    assert p.get_file_info("old")["metadata"] == {"version": "4"}
    # a metadata object written on its own describes the object stored at that moment
    assert p.upload_file(src, "new", {"a": 1}) is True
    p._save_metadata("new", {"a": 2, "b": [2]})
    assert p.get_file_info("new")["metadata"] == {"a": 2, "b": [2]}
    p._save_metadata("old", {"version": 5})
    assert p.get_file_info("old")["metadata"] == {"version": 5}
