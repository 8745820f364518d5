"""Fixtures for the market data sources: a stand-in yfinance module and a log capture.

Yahoo Finance cannot be reached from the test machines, so the loader downloads through
a small module named ``yfinance``, written into a temp dir, whose ``download`` answers
frames shaped like the real library's: (Price, Ticker) MultiIndex columns by default,
flat columns for one ticker with ``multi_level_index=False``, (Ticker, Price) with
``group_by='ticker'``, and 'Adj Close' only when ``auto_adjust`` is false.
"""
import importlib.util
import logging
import textwrap

import pytest

LOGGER = "korvane_ai.modules.feed_hub"

STAND_IN = textwrap.dedent(
    '''
    """Stand-in for yfinance: records each download call and answers fixed bars."""
    import pandas as pd

    calls = []
    fail = None  # an exception instance to raise from the next download

    FIELDS = ["Adj Close", "Close", "High", "Low", "Open", "Volume"]


    def bars(ticker, rows, auto_adjust):
        base = 10.0 * len(ticker) + sum(map(ord, ticker)) % 97
        factor = 0.5 if auto_adjust else 1.0
        out = {}
        for i in range(rows):
            close = base + i
            out.setdefault("Adj Close", []).append(close * 0.5)
            out.setdefault("Close", []).append(close * factor)
            out.setdefault("High", []).append((close + 1) * factor)
            out.setdefault("Low", []).append((close - 1) * factor)
            out.setdefault("Open", []).append((close - 0.5) * factor)
            out.setdefault("Volume", []).append(1000 * (i + 1))
        return out


    # The 0.2.x signature (no **kwargs: an unknown keyword fails as in the library).
    def download(tickers, start=None, end=None, actions=False, threads=True, ignore_tz=None,
                 group_by="column", auto_adjust=None, back_adjust=False, repair=False, keepna=False,
                 progress=True, period="max", interval="1d", prepost=False, proxy=None,
                 rounding=False, timeout=10, session=None, multi_level_index=True):
        global fail
        calls.append(dict(tickers=tickers, start=start, end=end, actions=actions, threads=threads,
                          group_by=group_by, auto_adjust=auto_adjust, period=period,
                          interval=interval, prepost=prepost, proxy=proxy, rounding=rounding,
                          timeout=timeout, multi_level_index=multi_level_index))
        if fail is not None:
            err, fail = fail, None
            raise err
        names = [tickers] if isinstance(tickers, str) else list(tickers)
        if names == ["EMPTY"]:
            return pd.DataFrame()
        rows = 4 if prepost else 3
        index = pd.DatetimeIndex(pd.date_range("2024-01-02", periods=rows, freq="D"), name="Date")
        fields = FIELDS if auto_adjust is False else FIELDS[1:]
        data = {}
        for t in names:
            b = bars(t, rows, auto_adjust is not False)
            for f in fields:
                data[(f, t)] = b[f]
        frame = pd.DataFrame(data, index=index)
        frame.columns = pd.MultiIndex.from_tuples(frame.columns, names=["Price", "Ticker"])
        frame = frame.sort_index(axis=1, level=0, sort_remaining=False)
        if group_by == "ticker":
            frame = frame.swaplevel(0, 1, axis=1)
        if len(names) == 1 and not multi_level_index:
            frame.columns = frame.columns.get_level_values("Price")
        return frame
    '''
)


@pytest.fixture
def stand_in_dir(tmp_path):
    """A directory holding the stand-in as ``yfinance.py``."""
    d = tmp_path / "stand_in"
    d.mkdir()
    (d / "yfinance.py").write_text(STAND_IN)
    return d


@pytest.fixture
def feed_hub():
    from korvane_ai.modules import feed_hub

    return feed_hub


@pytest.fixture
def fake_yf(stand_in_dir, feed_hub, monkeypatch):
    """The stand-in loaded as the module feed_hub downloads through."""
    spec = importlib.util.spec_from_file_location("yfinance", stand_in_dir / "yfinance.py")
    mod = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mod)
    monkeypatch.setattr(feed_hub, "yf", mod)
    monkeypatch.setattr(feed_hub, "is_yfinance_available", lambda: True)
    return mod


@pytest.fixture
def manager(feed_hub):
    return feed_hub.DataSourceManager()


@pytest.fixture
def logs(caplog):
    """The feed_hub log lines as (level name, message) pairs, from this point on."""
    caplog.set_level(logging.INFO, logger=LOGGER)

    class Logs:
        def clear(self):
            caplog.clear()

        @property
        def lines(self):
            return [(r.levelname, r.getMessage()) for r in caplog.records if r.name == LOGGER]

    return Logs()
