// Charts on matplotlib Figure objects made without pyplot: no global figure
// registry, so nothing accumulates and each call may run on any thread; the
// returned Figure draws and saves on its own canvas.
#include "tracker.hpp"
#include <cxxabi.h>

namespace tracker {

namespace {

// figsize is given in inches, for example 12 × 8.
py::object new_figure(double w, double h) {
    return korvane::imp("matplotlib.figure").attr("Figure")(py::arg("figsize") = py::make_tuple(w, h));
}

// Saved as savefig would save it to the path (the format from the file name, else
// the default format added to the name), but through a replaced file.
void finish(py::object fig, py::handle save_path, bool to_file) {
    // The layout is tightened even when nothing is saved, so the returned Figure already has it.
    fig.attr("tight_layout")();
    if (!to_file) return;
    py::object path = py::reinterpret_borrow<py::object>(save_path);
    // Examples: "eq.PNG" gives format "png"; "report" and "report." give an empty format, so the
    // rcParams default (say "png") is used and the path becomes "report.png" without a double dot.
    py::object ext = korvane::imp("os.path").attr("splitext")(path)[py::int_(1)];
    py::object format = ext.attr("lstrip")(".").attr("lower")();
    if (py::len(format) == 0) {
        format = korvane::imp("matplotlib").attr("rcParams")["savefig.format"];
        path = path.attr("rstrip")(".") + py::str(".") + format;
    }
    // The image goes through replace_file, so an existing file at the path is swapped whole for
    // the new one or left as it was.
    replace_file(path, [&](int fd, const std::string &) {
        // closefd=False leaves the staging descriptor open after this Python file closes, because
        // replace_file still needs it to set permissions, sync and rename.
        py::object out = korvane::imp("io").attr("FileIO")(fd, "wb", py::arg("closefd") = false);
        try {
            fig.attr("savefig")(out, py::arg("format") = format, py::arg("dpi") = 300, py::arg("bbox_inches") = "tight");
        } catch (abi::__forced_unwind &) {
            throw;  // a thread ended at exit: no clean-up here
        } catch (...) {
            // The Python file is closed before the error is rethrown, so it does not outlive the
            // staging file that replace_file then drops.
            out.attr("close")();
            throw;
        }
        out.attr("close")();
    });
}

}  // namespace

py::object plot_equity_curve(py::object self, py::object save_path) {
    const bool to_file = wants_file(save_path);
    py::object curve = self.attr("equity_curve");
    // An empty curve only logs a warning and returns None; no figure is made and no file is
    // written.
    if (py::len(curve) == 0) {
        korvane::log_warning(self.attr("logger"), "No equity curve data to plot");
        return py::none();
    }
    // Each row must have "timestamp" and "balance" keys; a missing column raises a KeyError from
    // pandas.
    py::object df = korvane::imp("pandas").attr("DataFrame")(curve);
    py::object fig = new_figure(12, 8);
    py::object axes = fig.attr("subplots")(2, 1, py::arg("sharex") = true);
    py::object ax1 = axes[py::int_(0)], ax2 = axes[py::int_(1)];
    py::object ts = df[py::str("timestamp")], bal = df[py::str("balance")];

    ax1.attr("plot")(ts, bal, py::arg("label") = "Account Balance", py::arg("linewidth") = 2);
    ax1.attr("axhline")(py::arg("y") = self.attr("initial_balance"), py::arg("color") = "r",
                        py::arg("linestyle") = "--", py::arg("alpha") = 0.7, py::arg("label") = "Initial Balance");
    ax1.attr("set_ylabel")("Balance ($)");
    ax1.attr("set_title")("Equity Curve");
    ax1.attr("legend")();
    ax1.attr("grid")(true, py::arg("alpha") = 0.3);

    py::object running_max = bal.attr("cummax")();
    // The percentage below the running peak: balances 100, 120, 90 have peaks 100, 120, 120 and
    // give drawdowns 0, 0, −25.
    py::object drawdown = bal.attr("__sub__")(running_max).attr("__truediv__")(running_max).attr("__mul__")(100);
    ax2.attr("fill_between")(ts, drawdown, 0, py::arg("alpha") = 0.3, py::arg("color") = "red");
    ax2.attr("plot")(ts, drawdown, py::arg("color") = "red", py::arg("linewidth") = 1);
    ax2.attr("set_ylabel")("Drawdown (%)");
    ax2.attr("set_xlabel")("Date");
    ax2.attr("set_title")("Drawdown");
    ax2.attr("grid")(true, py::arg("alpha") = 0.3);

    // The Figure is returned whether or not it was also saved.
    finish(fig, save_path, to_file);
    return fig;
}

py::object plot_trade_analysis(py::object self, py::object save_path) {
    const bool to_file = wants_file(save_path);
    py::object trades = self.attr("trades");
    // No trades only logs a warning and returns None.
    if (py::len(trades) == 0) {
        korvane::log_warning(self.attr("logger"), "No trades data to plot");
        return py::none();
    }
    py::object pd = korvane::imp("pandas");
    py::object df = pd.attr("DataFrame")(trades);
    py::object pnl = df[py::str("pnl")];
    py::object fig = new_figure(15, 10);
    py::object axes = fig.attr("subplots")(2, 2);
    // A 2 × 2 subplot grid is a two-dimensional array, so each axis is picked with a (row, column)
    // tuple.
    py::object ax1 = axes[py::make_tuple(0, 0)], ax2 = axes[py::make_tuple(0, 1)];
    py::object ax3 = axes[py::make_tuple(1, 0)], ax4 = axes[py::make_tuple(1, 1)];

    ax1.attr("hist")(pnl, py::arg("bins") = 30, py::arg("alpha") = 0.7, py::arg("color") = "skyblue",
                     py::arg("edgecolor") = "black");
    ax1.attr("axvline")(py::arg("x") = 0, py::arg("color") = "red", py::arg("linestyle") = "--",
                        py::arg("alpha") = 0.7);
    ax1.attr("set_xlabel")("Trade PnL ($)");
    ax1.attr("set_ylabel")("Frequency");
    ax1.attr("set_title")("Trade PnL Distribution");
    ax1.attr("grid")(true, py::arg("alpha") = 0.3);

    py::object cumulative = pnl.attr("cumsum")();
    // The x axis is the trade index 0 … n−1, not time.
    ax2.attr("plot")(korvane::builtin("range")(py::len(df)), cumulative, py::arg("linewidth") = 2);
    ax2.attr("set_xlabel")("Trade Number");
    ax2.attr("set_ylabel")("Cumulative PnL ($)");
    ax2.attr("set_title")("Cumulative PnL");
    ax2.attr("grid")(true, py::arg("alpha") = 0.3);

    // A trade with a pnl of exactly zero, or NaN, counts as neither a win nor a loss.
    py::object wins = pnl.attr("__gt__")(0).attr("sum")();
    py::object losses = pnl.attr("__lt__")(0).attr("sum")();
    if (wins.cast<long long>() + losses.cast<long long>() > 0) {
        ax3.attr("pie")(py::make_tuple(wins, losses), py::arg("labels") = py::make_tuple("Winning", "Losing"),
                        py::arg("colors") = py::make_tuple("lightgreen", "lightcoral"),
                        py::arg("autopct") = "%1.1f%%");
    } else {
        // Every trade broke even: no share to draw.
        ax3.attr("text")(0.5, 0.5, "No winning or losing trades", py::arg("ha") = "center",
                         py::arg("va") = "center", py::arg("transform") = ax3.attr("transAxes"));
        ax3.attr("set_axis_off")();
    }
    ax3.attr("set_title")("Win/Loss Ratio");

    // Without a timestamp column the fourth panel stays empty and has no title.
    if (py::bool_(df.attr("columns").attr("__contains__")("timestamp"))) {
        // format="mixed" lets each timestamp be parsed by its own format; to_period("M") then
        // buckets the rows into calendar months.
        py::object month = pd.attr("to_datetime")(df[py::str("timestamp")], py::arg("format") = "mixed").attr("dt").attr("to_period")("M");
        // Total pnl per month, in chronological order.
        py::object monthly = pnl.attr("groupby")(month).attr("sum")().attr("sort_index")();
        ax4.attr("set_title")("Monthly PnL Heatmap");
        ax4.attr("set_xlabel")("Month");
        ax4.attr("set_ylabel")("PnL");
        // The group can be empty when no timestamp is usable, so the image and colour bar are
        // skipped.
        if (py::len(monthly) > 0) {
            // The months become one column: for three months this is a 3 × 1 matrix with one
            // coloured cell per month.
            py::object matrix = monthly.attr("to_numpy")(py::arg("dtype") = "float64").attr("reshape")(-1, 1);
            py::object im = ax4.attr("imshow")(matrix, py::arg("cmap") = "RdYlGn", py::arg("aspect") = "auto");
            fig.attr("colorbar")(im, py::arg("ax") = ax4);
        }
    }

    finish(fig, save_path, to_file);
    return fig;
}

}  // namespace tracker
