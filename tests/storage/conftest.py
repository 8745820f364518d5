"""Fixtures for the storage tests: providers on throw-away base directories."""
import logging

import numpy as np
import pytest


@pytest.fixture
def make_provider(tmp_path):
    from korvane_ai.utils.disk_backend import LocalStorageProvider

    def make(**settings):
        settings.setdefault("base_path", str(tmp_path / "store"))
        return LocalStorageProvider(settings)

    return make


@pytest.fixture
def provider(make_provider):
    return make_provider()


@pytest.fixture
def logs(caplog):
    caplog.set_level(logging.DEBUG, logger="korvane_ai.utils.disk_backend")
    return caplog


def scramble(data: bytes, key: bytes, chunk: int = 8192) -> bytes:
    """Reference keyed scrambling: byte j XOR key[(j mod chunk) mod len(key)]."""
    arr = np.frombuffer(data, dtype=np.uint8)
    idx = (np.arange(arr.size) % chunk) % len(key)
    return (arr ^ np.frombuffer(key, dtype=np.uint8)[idx]).tobytes()
