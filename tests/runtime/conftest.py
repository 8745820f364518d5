"""Fixtures for the runtime services and fault handling."""
import logging
import threading
import time

import pytest

from korvane_ai.utils.worker_pool import ThreadManager


class Clock:
    """A settable wall clock installed as time.time (the services read it at every call)."""

    def __init__(self, now=1_000_000.0):
        self.now = now

    def __call__(self):
        return self.now

    def advance(self, seconds):
        self.now += seconds


@pytest.fixture
def clock(monkeypatch):
    c = Clock()
    monkeypatch.setattr(time, "time", c)
    return c


@pytest.fixture
def gate():
    """An event tasks block on; always opened at teardown so no worker is left waiting."""
    ev = threading.Event()
    yield ev
    ev.set()


@pytest.fixture
def make_manager(gate):
    """Build ThreadManagers that are shut down (and their calls drained) after the test."""
    built = []

    def make(*args, **kwargs):
        m = ThreadManager(*args, **kwargs)
        built.append(m)
        return m

    yield make
    gate.set()
    for m in built:
        m.shutdown(wait=True, timeout=10.0)


@pytest.fixture
def logs(caplog):
    """Captured records of the runtime loggers at every level; call with a logger suffix and level."""
    caplog.set_level(logging.DEBUG)

    def lines(module, level=None):
        name = "korvane_ai.utils." + module
        return [r.getMessage() for r in caplog.records
                if r.name == name and (level is None or r.levelname == level)]

    return lines
