import numpy as np
import pytest

from korvane_ai.modules.price_sandbox import MarketSimulation


def reference(seed, base, regimes, multiplier=1, drift_range=(0.0005, 0.002), vol_multipliers=(0.5, 1.0, 1.5)):
    """The scenarios written in numpy, with bars whose spreads are per 100 of price."""
    rng = np.random.default_rng(seed)
    out = {}
    for r in regimes:
        out.setdefault(r, [])
    for r in regimes:
        for _ in range(max(1, multiplier)):
            close = base[:, 3].astype(np.float32)
            n = len(close)
            vol = np.std(np.diff(close)) + 1e-6
            drift = rng.uniform(*drift_range)
            vm = rng.choice(list(vol_multipliers))
            noise = rng.normal(0, vol * vm, size=n).astype(np.float32)
            trend = np.linspace(0, drift * n, n).astype(np.float32)
            if r == "trending":
                series = close[0] + trend + noise
            elif r == "ranging":
                mr = np.zeros_like(noise)
                for i in range(1, n):
                    mr[i] = 0.9 * mr[i - 1] + noise[i]
                series = close[0] + mr
            elif r == "volatile":
                series = close[0] + rng.normal(0, vol * vm * 2.0, size=n).astype(np.float32)
            elif r == "quiet":
                series = close[0] + rng.normal(0, vol * 0.3, size=n).astype(np.float32)
            else:
                series = close
            scale = np.abs(series) / np.float32(100)
            up = np.abs(rng.normal(0, 0.1, size=n)).astype(np.float32) * scale
            down = np.abs(rng.normal(0, 0.1, size=n)).astype(np.float32) * scale
            opn = series + rng.normal(0, 0.05, size=n).astype(np.float32) * scale
            vol_col = rng.uniform(500000.0, 2000000.0, size=n).astype(np.float32)
            bars = np.column_stack([opn, np.maximum(opn, series) + up, np.minimum(opn, series) - down, series, vol_col])
            out[r].append(bars.astype(np.float32))
    return out


@pytest.fixture
def base():
    close = 250 + np.cumsum(np.random.default_rng(0).normal(0, 2, 120))
    return np.column_stack([close, close + 1, close - 1, close, np.full(120, 1e6)])


def test_matches_numpy_reference_and_seed(base):
    regimes = ["trending", "quiet", "trending", "ranging", "volatile", "Trending"]
    got = MarketSimulation(11).simulate(base, regimes, 2)
    want = reference(11, base, regimes, 2)
    assert list(got) == ["trending", "quiet", "ranging", "volatile", "Trending"] and len(got["trending"]) == 4
    for k in want:
        for g, w in zip(got[k], want[k], strict=True):
            assert g.dtype == np.float32 and g.shape == (120, 5)
            np.testing.assert_array_equal(g, w)
    assert np.array_equal(got["Trending"][0][:, 3], base[:, 3].astype(np.float32))
    assert got["ranging"][0][0, 3] == np.float32(base[0, 3])


def test_repeat_calls_differ_and_empty_regimes_draw_nothing(base):
    a, b = MarketSimulation(), MarketSimulation()
    assert a.simulate(base, []) == {}
    first = a.simulate(base, ["quiet"])["quiet"][0]
    assert np.array_equal(first, b.simulate(base, ["quiet"])["quiet"][0])
    assert not np.array_equal(first, a.simulate(base, ["quiet"])["quiet"][0])


@pytest.mark.parametrize("multiplier,count", [(0, 1), (-3, 1), (3, 3)])
def test_multiplier(base, multiplier, count):
    assert len(MarketSimulation().simulate(base, ["volatile"], multiplier)["volatile"]) == count


@pytest.mark.parametrize("level", [0.5, 100.0, 50000.0])
def test_bars_valid_and_spreads_scale_with_price(level):
    base = np.full((400, 5), level)
    base[:, 3] = level * (1 + 0.01 * np.sin(np.arange(400)))
    out = MarketSimulation(3).simulate(base, ["trending", "ranging", "volatile", "quiet", "other"], 2)
    for arrays in out.values():
        for bars in arrays:
            o, h, l, c, v = bars.T
            assert (l <= np.minimum(o, c)).all() and (h >= np.maximum(o, c)).all()
            assert ((v >= 500000) & (v <= 2000000)).all()
            rel_spread = np.median((h - l) / np.abs(c))
            assert 0.0005 < rel_spread < 0.005  # about 0.1% of price at every level


def test_defaults_and_drawn_parameters(base):
    sim = MarketSimulation(5)
    assert MarketSimulation.__init__.__defaults__ == (42,)
    assert MarketSimulation.simulate.__defaults__ == (1, (0.0005, 0.002), [0.5, 1.0, 1.5])
    assert MarketSimulation._mean_reverting.__defaults__ == (0.9,)
    rng = np.random.default_rng(5)
    drift, vm = rng.uniform(0.0005, 0.002), rng.choice([0.5, 1.0, 1.5])
    assert 0.0005 <= drift <= 0.002 and vm in (0.5, 1.0, 1.5)
    sim.simulate(base, ["trending"])
    assert sim.rng.bit_generator.state != np.random.default_rng(5).bit_generator.state


def test_mean_reverting_keeps_dtype():
    sim = MarketSimulation()
    noise = np.array([5.0, 1.0, 2.0, -1.0], dtype=np.float32)
    mr = sim._mean_reverting(noise)
    assert mr.dtype == np.float32 and mr[0] == 0 and mr[1] == np.float32(1.0)
    assert mr[2] == np.float32(np.float32(0.9) * np.float32(1.0) + np.float32(2.0))
    assert sim._mean_reverting(noise.astype(np.float64), 0.5).tolist() == [0.0, 1.0, 2.5, 0.25]
    # other dtypes and shapes: each step stored into zeros_like(noise)
    ints = sim._mean_reverting(np.array([0, 1, 1, 1, 1]))
    assert ints.dtype == np.int64 and ints.tolist() == [0, 1, 1, 1, 1]
    np.testing.assert_allclose(sim._mean_reverting(np.array([[1.0, 2.0], [3.0, 4.0], [5.0, 6.0]])),
                               [[0.0, 0.0], [3.0, 4.0], [7.7, 9.6]])


@pytest.mark.parametrize("call", [
    lambda s, b: s.simulate(b, ("trending",)),
    lambda s, b: s.simulate(b, ["trending"], True),
    lambda s, b: s.simulate(b, ["trending"], 2.0),
    lambda s, b: s.simulate(b, ["trending"], vol_multipliers=(1.0,)),
    lambda s, b: s.simulate(b, ["trending"], drift_range=(0.1,)),
    lambda s, b: s.simulate(b, ["trending"], drift_range=(0.1, 0.2, 0.3)),
    lambda s, b: s.simulate(b, ["trending"], drift_range="ab"),
    lambda s, b: s.simulate(b, ["trending"], 1, (0, 1), [1.0], "extra"),
    lambda s, b: MarketSimulation(None),
    lambda s, b: MarketSimulation(True),
])
def test_argument_errors_before_any_draw(base, call):
    sim = MarketSimulation()
    state = sim.rng.bit_generator.state
    with pytest.raises(TypeError):
        call(sim, base)
    assert sim.rng.bit_generator.state == state


def test_list_drift_accepted_and_late_regime_error(base):
    sim = MarketSimulation()
    assert len(sim.simulate(base, ["quiet"], drift_range=[0.001, 0.002])["quiet"]) == 1
    with pytest.raises(ValueError):
        sim.simulate(base, ["quiet"], vol_multipliers=[])
    state = sim.rng.bit_generator.state
    with pytest.raises(TypeError):
        sim.simulate(base, ["quiet", 3])
    assert sim.rng.bit_generator.state != state  # the first regime was drawn


# Generators answering what numpy's never would: each answer is checked before it is read.
BAD_RNG_CASES = [
    ("normal", "np.float64(0.5)", "ValueError"),          # a scalar for n draws
    ("normal", "np.zeros(3)", "ValueError"),              # too few
    ("normal", "np.zeros((size, 2))", "ValueError"),      # two-dimensional
    ("normal", "np.array(['x'] * size)", "TypeError"),    # text
    ("normal", "np.array([object()] * size)", "TypeError"),
    ("uniform", "np.zeros(1) if size else 0.001", "ValueError"),  # the volumes only
    ("uniform", "'abc'", "TypeError"),                    # the drift draw
]


@pytest.mark.parametrize("method, answer, error", BAD_RNG_CASES)
def test_generator_answers_of_wrong_shape_or_type_are_refused(method, answer, error):
    import os
    import subprocess
    import sys

    code = f"""
import numpy as np
from korvane_ai.modules.price_sandbox import MarketSimulation

class Rng:
    def __init__(self):
        self.real = np.random.default_rng(0)
    def choice(self, a):
        return self.real.choice(a)
    def uniform(self, a, b, size=None):
        return {answer if method == "uniform" else "self.real.uniform(a, b, size=size)"}
    def normal(self, m, s, size=None):
        return {answer if method == "normal" else "self.real.normal(m, s, size=size)"}

sim = MarketSimulation()
sim.rng = Rng()
base = np.column_stack([np.linspace(100, 110, 400)] * 5)
for regime in ("trending", "ranging", "volatile", "other"):
    try:
        sim.simulate(base, [regime])
        print("no error")
    except Exception as e:
        print(type(e).__name__)
"""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == [error] * 4
