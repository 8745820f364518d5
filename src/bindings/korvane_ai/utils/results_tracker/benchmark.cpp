// compare_with_benchmark: the monitor's per-trade returns against a caller's series.
#include "tracker.hpp"

#include "performance/metrics.hpp"

#include <vector>

namespace perf = korvane::core::perf;

namespace tracker {

namespace {

// Formats a length in the same way as a one-dimensional numpy shape, for example 5 becomes "(5,)".
std::string shape(size_t n) { return "(" + std::to_string(n) + ",)"; }

}  // namespace

py::dict compare_with_benchmark(py::object self, py::object benchmark_returns, py::object benchmark_name) {
    korvane::require(benchmark_returns, korvane::Kind::List, "benchmark_returns");
    korvane::require(benchmark_name, korvane::Kind::Str, "benchmark_name");
    py::dict out;
    py::object daily = self.attr(KORVANE_NAME("daily_returns"));
    // With no daily returns, the result is an empty dict even when the benchmark has values.
    if (py::len(daily) == 0) return out;
    SeriesPair pair(daily, "daily_returns", benchmark_returns, "benchmark_returns");
    // Equal lengths: the kernel's first pass runs on each block while it is still in cache.
    perf::BenchmarkSums sums;
    // Block sums are gathered during the read only when both series have the same non-zero length;
    // otherwise the kernel gets nullptr and computes everything itself.
    const bool fused = pair.first_size() == pair.second_size() && pair.first_size() > 0;
    if (fused) {
        pair.read([&](const double *a, const double *b, size_t len) { sums.block(a, b, len); },
                  perf::BenchmarkSums::kBlock);
    } else {
        pair.read();
    }
    const std::span<const double> s = pair.first(), b = pair.second();
    if (!perf::broadcastable(s.size(), b.size()))
        throw py::value_error("operands could not be broadcast together with shapes " + shape(s.size()) + " " +
                              shape(b.size()) + " ");
    // A benchmark of one value is compared against the strategy without beta, so beta and alpha
    // are reported as int 0.
    const bool with_beta = b.size() > 1;
    if (with_beta && s.size() != b.size())
        throw py::value_error("strategy and benchmark returns differ in length (" + std::to_string(s.size()) +
                              " and " + std::to_string(b.size()) + ")");
    const perf::Benchmark r = perf::benchmark(s, b, with_beta, fused ? &sums : nullptr);
    // A denominator of zero, a negative one or NaN gives int 0 rather than a float.
    auto ratio = [](double num, double den) -> py::object {
        if (den > 0) return py::float_(num / den);
        return py::int_(0);
    };
    out["strategy_total_return"] = r.strategy_total;
    out["benchmark_total_return"] = r.benchmark_total;
    out["excess_return"] = r.excess_return;
    out["strategy_volatility"] = r.strategy_vol;
    out["benchmark_volatility"] = r.benchmark_vol;
    // These "sharpe" values divide total return by volatility, with no risk-free rate.
    out["strategy_sharpe"] = ratio(r.strategy_total, r.strategy_vol);
    out["benchmark_sharpe"] = ratio(r.benchmark_total, r.benchmark_vol);
    out["information_ratio"] = ratio(r.excess_return, r.tracking_error);
    if (with_beta) {
        // Covariance and variance over the same divisor: the ratio of the two sums.
        py::object beta = ratio(r.cov_sum, r.var_sum);
        out["beta"] = beta;
        // Example: strategy total 0.10, benchmark total 0.05 and beta 1.2 give alpha 0.10 − 0.06 =
        // 0.04.
        out["alpha"] = r.strategy_total - beta.cast<double>() * r.benchmark_total;
    } else {
        out["beta"] = py::int_(0);
        out["alpha"] = py::int_(0);
    }
    out["tracking_error"] = r.tracking_error;
    return out;
}

}  // namespace tracker
