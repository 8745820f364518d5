"""The quickstart's storage step stores what it says: compressed bytes that come back whole."""
import gzip
import importlib.util
import pathlib

ROOT = pathlib.Path(__file__).resolve().parents[2]


def load_quickstart():
    spec = importlib.util.spec_from_file_location("quickstart_example", ROOT / "examples" / "quickstart.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def test_the_quickstart_stores_gzip(tmp_path):
    from korvane_ai.utils.disk_backend import LocalStorageProvider

    payload = b"trees " * 5000
    stored = load_quickstart().store_compressed(payload, str(tmp_path), "models/trees.pkl")
    raw = stored.read_bytes()
    assert raw[:2] == b"\x1f\x8b" and len(raw) < len(payload) and gzip.decompress(raw) == payload
    back = tmp_path / "back.pkl"
    store = LocalStorageProvider({"base_path": str(tmp_path), "enable_compression": True})
    assert store.download_file("models/trees.pkl", str(back)) and back.read_bytes() == payload
