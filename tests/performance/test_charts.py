"""Charts: figures made outside pyplot's registry, saved as PNG, drawable on any thread."""
import datetime as dt
import logging
import threading

import matplotlib.image
import numpy as np
import pytest
from matplotlib.figure import Figure

from korvane_ai.utils.results_tracker import PerformanceMonitor

LOGGER = "korvane_ai.utils.results_tracker"


def test_no_data_warns_and_returns_none(caplog):
    m = PerformanceMonitor()
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        assert m.plot_equity_curve() is None and m.plot_trade_analysis() is None
    assert caplog.messages == ["No equity curve data to plot", "No trades data to plot"]


def test_equity_curve_figure_and_png(tmp_path):
    m = PerformanceMonitor()
    for i, b in enumerate((10000, 12000, 9000, 12500)):
        m.update_balance(b, dt.datetime(2024, 1, 1) + dt.timedelta(days=i))
    path = tmp_path / "equity.png"
    fig = m.plot_equity_curve(str(path))
    assert isinstance(fig, Figure) and tuple(fig.get_size_inches()) == (12.0, 8.0)
    ax1, ax2 = fig.axes
    assert ax1.get_title() == "Equity Curve" and ax2.get_title() == "Drawdown"
    assert [t.get_text() for t in ax1.get_legend().get_texts()] == ["Account Balance", "Initial Balance"]
    assert list(ax2.lines[0].get_ydata()) == [0.0, 0.0, -25.0, 0.0]
    image = matplotlib.image.imread(path)
    assert image.ndim == 3 and image.shape[1] > 3000  # 12 inches at 300 dpi, cropped to the content
    assert len(m.equity_curve) == 4 and "drawdown" not in m.equity_curve[0]


def test_trade_analysis_panels(tmp_path):
    m = PerformanceMonitor()
    for pnl, ts in ((50, "2024-03-05"), (-20, "2024-01-09"), (0, None), (30, dt.datetime(2024, 1, 20))):
        m.add_trade({"pnl": pnl} if ts is None else {"pnl": pnl, "timestamp": ts})
    path = tmp_path / "trades.png"
    fig = m.plot_trade_analysis(save_path=str(path))
    ax1, ax2, ax3, ax4 = fig.axes[:4]
    assert [ax.get_title() for ax in (ax1, ax2, ax3, ax4)] == [
        "Trade PnL Distribution", "Cumulative PnL", "Win/Loss Ratio", "Monthly PnL Heatmap"]
    assert list(ax2.lines[0].get_ydata()) == [50, 30, 30, 60]
    assert [t.get_text() for t in ax3.texts if t.get_text() in ("Winning", "Losing")] == ["Winning", "Losing"]
    assert [t.get_text() for t in ax3.texts if t.get_text().endswith("%")] == ["66.7%", "33.3%"]
    assert ax4.images[0].get_array().tolist() == [[10.0], [50.0]]  # January (-20 + 30) on top
    assert len(fig.axes) == 5  # the colour bar
    assert matplotlib.image.imread(path).ndim == 3


def test_panels_without_timestamps_or_decided_trades():
    m = PerformanceMonitor()
    for pnl in (0, 0):
        m.add_trade({"pnl": pnl})
    fig = m.plot_trade_analysis("")
    assert fig.axes[3].get_title() == "" and not fig.axes[3].images
    assert fig.axes[2].get_title() == "Win/Loss Ratio"
    with pytest.raises(TypeError):
        m.plot_trade_analysis(123)


def test_figures_stay_out_of_pyplot_and_draw_on_threads(tmp_path):
    import matplotlib.pyplot as plt

    m = PerformanceMonitor()
    for i in range(50):
        m.update_balance(10000 + 100 * np.sin(i), dt.datetime(2024, 1, 1) + dt.timedelta(hours=i))
        m.add_trade({"pnl": float(np.cos(i))})
    before = plt.get_fignums()
    errors, figs = [], []

    def draw(k):
        try:
            figs.append(m.plot_equity_curve(str(tmp_path / f"e{k}.png")))
            figs.append(m.plot_trade_analysis())
        except Exception as exc:  # pragma: no cover - reported below
            errors.append(exc)

    threads = [threading.Thread(target=draw, args=(k,)) for k in range(3)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == [] and len({id(f) for f in figs}) == 6
    assert plt.get_fignums() == before
    assert all(matplotlib.image.imread(p).ndim == 3 for p in tmp_path.iterdir())
