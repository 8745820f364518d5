"""compare_with_benchmark: vector, fallbacks, pairing rules, parity."""
import math

import numpy as np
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
