"""compare_with_benchmark: vector, fallbacks, pairing rules, parity."""
import decimal
import math

import numpy as np
import pandas as pd
import pytest

from korvane_ai.utils.results_tracker import PerformanceMonitor

KEYS = ["strategy_total_return", "benchmark_total_return", "excess_return", "strategy_volatility",
        "benchmark_volatility", "strategy_sharpe", "benchmark_sharpe", "information_ratio", "beta", "alpha",
        "tracking_error"]


def with_returns(returns):
    m = PerformanceMonitor()
    m.daily_returns = list(returns)
    return m


def test_vector_and_key_order():
    out = with_returns([0.01, 0.02, -0.01]).compare_with_benchmark([0.005, 0.01, 0.0])
    assert list(out) == KEYS
    assert out["beta"] == pytest.approx(3.0, rel=1e-13)  # covariance and variance over one divisor
    assert out["strategy_total_return"] == pytest.approx(0.019898, rel=1e-12)
    assert out["benchmark_total_return"] == pytest.approx(0.01505, rel=1e-12)
    assert out["excess_return"] == pytest.approx(0.42, rel=1e-12)
    assert out["tracking_error"] == pytest.approx(0.1349074, rel=1e-6)
    assert out["information_ratio"] == pytest.approx(3.1132471, rel=1e-7)
    assert out["alpha"] == pytest.approx(0.019898 - 3.0 * 0.01505, rel=1e-12)
    same = with_returns([0.01, -0.02, 0.03, 0.0]).compare_with_benchmark([0.01, -0.02, 0.03, 0.0])
    assert (same["beta"], same["alpha"], same["excess_return"], same["information_ratio"]) == (1.0, 0.0, 0.0, 0)


def test_short_series():
    assert with_returns([]).compare_with_benchmark([1.0, 2.0]) == {}
    one = with_returns([0.02]).compare_with_benchmark([0.01])
    assert one["excess_return"] == pytest.approx(0.01 * 252)
    assert [one[k] for k in ("strategy_volatility", "benchmark_volatility", "tracking_error")] == [0.0] * 3
    assert [(one[k], type(one[k])) for k in ("strategy_sharpe", "benchmark_sharpe", "information_ratio",
                                              "beta", "alpha")] == [(0, int)] * 5
    flat = with_returns([0.01, 0.03]).compare_with_benchmark([0.005])
    assert flat["excess_return"] == pytest.approx(0.015 * 252) and (flat["beta"], flat["alpha"]) == (0, 0)
    zeros = with_returns([0.01, 0.03]).compare_with_benchmark([0.0, 0.0])
    assert zeros["beta"] == 0 and zeros["alpha"] == zeros["strategy_total_return"]
    empty = with_returns([0.02]).compare_with_benchmark([])
    assert empty["benchmark_total_return"] == 0.0 and math.isnan(empty["tracking_error"])
    assert (empty["benchmark_sharpe"], empty["information_ratio"], empty["beta"]) == (0, 0, 0)


@pytest.mark.parametrize("strategy, bench, error", [
    ([0.01, 0.02], [0.01, 0.02, 0.03], ValueError),
    ([0.01, 0.02], [], ValueError),
    ([0.01], [0.01, 0.02], ValueError),
    ([0.01], (0.01,), TypeError),
    ([0.01], None, TypeError),
    ([0.01], [None], TypeError),
])
def test_refusals(strategy, bench, error):
    with pytest.raises(error):
        with_returns(strategy).compare_with_benchmark(bench)


def test_argument_kinds_are_checked_first():
    m = with_returns([])
    with pytest.raises(TypeError, match="benchmark_returns"):
        m.compare_with_benchmark(np.array([0.1]))
    with pytest.raises(TypeError, match="benchmark_name"):
        m.compare_with_benchmark([0.1], benchmark_name=5)
    with pytest.raises(TypeError):
        m.compare_with_benchmark([0.1], "B", 3)


def test_parity_on_a_million_returns(ref):
    rng = np.random.default_rng(11)
    b = rng.normal(0.0003, 0.01, 1_000_000)
    s = 0.8 * b + rng.normal(0.0005, 0.006, b.size)
    out = with_returns(s.tolist()).compare_with_benchmark(b.tolist())
    ref.assert_close(out, ref.benchmark(s, b))


def figures(daily, bench):
    return repr(with_returns_raw(daily).compare_with_benchmark(bench))


def with_returns_raw(returns):
    m = PerformanceMonitor()
    m.daily_returns = returns
    return m


def test_series_of_other_kinds_give_the_same_bits():
    rng = np.random.default_rng(4)
    s, b = rng.normal(0.0, 0.01, 1001), rng.normal(0.0, 0.01, 1001)
    want = figures(s.tolist(), b.tolist())
    wide = np.stack([s, s]).T  # a strided column
    mixed = s.tolist()
    mixed[5], mixed[700] = np.float64(s[5]), decimal.Decimal(repr(float(s[700])))
    for daily in (s, wide[:, 0], pd.Series(s), tuple(s.tolist()), mixed, list(map(np.float64, s))):
        assert figures(daily, b.tolist()) == want
    bench = b.tolist()
    bench[3] = decimal.Decimal(repr(float(b[3])))
    assert figures(s.tolist(), bench) == want
    as_ints = [1, 0, -1, 2]
    assert figures(as_ints, [0.5, 0.0, 0.25, 1]) == figures([1.0, 0.0, -1.0, 2.0], [0.5, 0.0, 0.25, 1.0])
    assert figures(s.astype(np.float32), b.tolist()) == figures(s.astype(np.float32).tolist(), b.tolist())


class Meddler:
    """A number whose conversion runs Python code: it empties both series, or runs another comparison."""

    def __init__(self, value, action):
        self.value, self.action = value, action

    def __float__(self):
        self.action()
        return self.value


def test_conversions_that_run_python_code():
    rng = np.random.default_rng(8)
    s, b = rng.normal(0.0, 0.01, 3000).tolist(), rng.normal(0.0, 0.01, 3000).tolist()
    want = figures(s, b)
    junk = []

    def empty_both():  # the lists' storage and their floats are freed and their memory used again
        daily.clear(), bench.clear()
        junk.extend([[-7.0 * i] * 3 for i in range(3000)] + [[i + 0.5 for i in range(3000)] for _ in range(4)])

    daily, bench = [x + 0.0 for x in s], [x + 0.0 for x in b]
    daily[1500] = Meddler(s[1500], empty_both)
    assert figures(daily, bench) == want  # read as the lists stood when the call began
    inner = []
    daily, bench = list(s), list(b)
    bench[2000] = Meddler(b[2000], lambda: inner.append(figures(b[::-1], s[::-1])))
    assert figures(daily, bench) == want and inner == [figures(b[::-1], s[::-1])]
    bad = list(b)
    bad[2999] = None
    with pytest.raises(TypeError, match="benchmark_returns"):
        with_returns_raw(list(s)).compare_with_benchmark(bad)
    assert figures(s, b) == want
