#include "indicators/ranks.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

namespace korvane::core::indicators {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr std::size_t kMaxRuns = 8, kMaxRanks = 16, kSampled = 8192;

// Places the values of ranks ks (ascending, within [lo, hi)) of base[lo, hi)
// at their sorted positions.
void select(double *base, std::size_t lo, std::size_t hi, const std::size_t *ks, std::size_t nk) {
    if (nk == 0 || hi - lo < 2) return;
    const std::size_t m = nk / 2, k = ks[m];
    std::nth_element(base + lo, base + k, base + hi);
    select(base, lo, k, ks, m);
    select(base, k + 1, hi, ks + m + 1, nk - m - 1);
}

bool plain(In x, const std::size_t *ks, std::size_t nk, std::vector<double> &scratch, double *values) {
    double z = 0.0;
    for (const double v : x) z += v - v;
    if (z != 0.0)
        for (const double v : x)
            if (v != v) return false;  // no order among missing values
    scratch.assign(x.begin(), x.end());
    select(scratch.data(), 0, x.size(), ks, nk);
    for (std::size_t i = 0; i < nk; ++i) values[i] = scratch[ks[i]];
    return z == 0.0;
}

// Per bracket [lo, hi]: how many values lie under lo, at most lo, under hi
// and at most hi.
struct Counts {
    std::size_t lt_lo, le_lo, lt_hi, le_hi;
};

// Two values at a time; a vector compare gives -1 / 0 per lane.
typedef double V2 __attribute__((vector_size(16)));
typedef long long M2 __attribute__((vector_size(16)));

// One pass over x with R disjoint ascending brackets: counts each one and
// gathers the values strictly inside any of them into g (at most cap are
// kept).  Answers how many were strictly inside.
template <std::size_t R>
std::size_t sweep(In x, const double *lo, const double *hi, Counts *counts, double *g, std::size_t cap, bool &finite) {
    V2 L[R], H[R];
    M2 c[R][4];
    for (std::size_t r = 0; r < R; ++r) {
        L[r] = V2{lo[r], lo[r]};
        H[r] = V2{hi[r], hi[r]};
        for (auto &a : c[r]) a = M2{0, 0};
    }
    const std::size_t n = x.size(), n2 = n - n % 2;
    const double *p = x.data();
    std::size_t total = 0, m = 0;
    V2 zero = V2{0.0, 0.0};  // x - x summed: NaN once a value is missing or infinite
    auto keep = [&](double v, std::size_t inside) {  // branch-free: the slot stays only when v was inside
        g[m] = v;
        total += inside;
        m = total < cap ? total : cap;
    };
    for (std::size_t i = 0; i < n2; i += 2) {
        V2 v;
        __builtin_memcpy(&v, p + i, sizeof v);
        M2 inside = M2{0, 0};
        zero += v - v;
#pragma GCC unroll 8
        for (std::size_t r = 0; r < R; ++r) {
            const M2 a = v < L[r], b = v <= L[r], d = v < H[r], e = v <= H[r];
            c[r][0] += a, c[r][1] += b, c[r][2] += d, c[r][3] += e;
            inside |= d & ~b;
        }
        keep(p[i], static_cast<std::size_t>(inside[0] & 1));
        keep(p[i + 1], static_cast<std::size_t>(inside[1] & 1));
    }
    for (std::size_t r = 0; r < R; ++r) {
        std::size_t *out = &counts[r].lt_lo;
        for (int k = 0; k < 4; ++k) out[k] = static_cast<std::size_t>(-(c[r][k][0] + c[r][k][1]));
    }
    double z = zero[0] + zero[1];
    for (std::size_t i = n2; i < n; ++i) {
        z += p[i] - p[i];
        std::size_t inside = 0;
        for (std::size_t r = 0; r < R; ++r) {
            const double v = p[i];
            counts[r].lt_lo += v < lo[r], counts[r].le_lo += v <= lo[r];
            counts[r].lt_hi += v < hi[r], counts[r].le_hi += v <= hi[r];
            inside |= (v < hi[r]) & !(v <= lo[r]);
        }
        keep(p[i], inside);
    }
    finite = z == 0.0;
    return total;
}

std::size_t sweep_any(std::size_t runs, In x, const double *lo, const double *hi, Counts *counts, double *g,
                      std::size_t cap, bool &finite) {
    switch (runs) {
        case 1: return sweep<1>(x, lo, hi, counts, g, cap, finite);
        case 2: return sweep<2>(x, lo, hi, counts, g, cap, finite);
        case 3: return sweep<3>(x, lo, hi, counts, g, cap, finite);
        case 4: return sweep<4>(x, lo, hi, counts, g, cap, finite);
        case 5: return sweep<5>(x, lo, hi, counts, g, cap, finite);
        case 6: return sweep<6>(x, lo, hi, counts, g, cap, finite);
        case 7: return sweep<7>(x, lo, hi, counts, g, cap, finite);
        default: return sweep<8>(x, lo, hi, counts, g, cap, finite);
    }
}

}  // namespace

namespace {
bool ranks_at(In x, const std::size_t *ks, std::size_t nk, std::vector<double> &scratch, double *values, int depth);
}  // namespace

bool order_statistics(In x, const std::size_t *ks, std::size_t nk, std::vector<double> &scratch, double *values) {
    return ranks_at(x, ks, nk, scratch, values, 0);
}

namespace {

bool ranks_at(In x, const std::size_t *ks, std::size_t nk, std::vector<double> &scratch, double *values, int depth) {
    const std::size_t n = x.size();
    if (n < kSampled || nk == 0 || nk > kMaxRanks) return plain(x, ks, nk, scratch, values);
    // runs of neighbouring ranks share one bracket
    std::size_t first[kMaxRuns], last[kMaxRuns], runs = 0;
    for (std::size_t i = 0; i < nk; ++i) {
        if (runs && ks[i] <= ks[last[runs - 1]] + 1) {
            last[runs - 1] = i;
        } else {
            if (runs == kMaxRuns) return plain(x, ks, nk, scratch, values);
            first[runs] = last[runs] = i;
            ++runs;
        }
    }
    // A strided sample and, per run, sample ranks wide enough to hold the
    // run's ranks with a margin of ~4.5 deviations.
    const std::size_t want = static_cast<std::size_t>(std::cbrt(static_cast<double>(n) * static_cast<double>(n)));
    const std::size_t S = std::max<std::size_t>(1024, std::min(n / 8, want)), stride = n / S;
    const std::size_t cap = n / 2, need = S + cap + 1;
    // The outer call of a thread keeps its buffer for the next column (up to
    // 16 MB); inner calls are small and not value-initialised.
    thread_local std::vector<double> kept;
    std::unique_ptr<double[]> own;
    double *sample;
    if (depth == 0 && need <= (std::size_t{1} << 21)) {
        if (kept.size() < need) kept.resize(need);
        sample = kept.data();
    } else {
        own.reset(new double[need]);
        sample = own.get();
    }
    double *g = sample + S;
    for (std::size_t i = 0; i < S; ++i) sample[i] = x[i * stride + stride / 2];
    std::size_t sk[2 * kMaxRuns], nsk = 0;
    std::ptrdiff_t a[kMaxRuns], b[kMaxRuns];
    const std::ptrdiff_t top = static_cast<std::ptrdiff_t>(S - 1);
    const double last_rank = static_cast<double>(n - 1);
    for (std::size_t r = 0; r < runs; ++r) {
        const double p0 = static_cast<double>(ks[first[r]]) / last_rank, p1 = static_cast<double>(ks[last[r]]) / last_rank;
        const double spread = std::max(p0 * (1.0 - p0), p1 * (1.0 - p1));
        const double margin = 4.5 * std::sqrt(static_cast<double>(S) * spread) + 8.0;
        a[r] = static_cast<std::ptrdiff_t>(std::floor(p0 * static_cast<double>(top) - margin));
        b[r] = static_cast<std::ptrdiff_t>(std::ceil(p1 * static_cast<double>(top) + margin));
        if (a[r] > 0) sk[nsk++] = static_cast<std::size_t>(a[r]);
        if (b[r] < top) sk[nsk++] = static_cast<std::size_t>(b[r]);
    }
    std::sort(sk, sk + nsk);
    nsk = static_cast<std::size_t>(std::unique(sk, sk + nsk) - sk);
    select(sample, 0, S, sk, nsk);
    // brackets in value terms; overlapping ones are merged
    double lo[kMaxRuns], hi[kMaxRuns];
    std::size_t bfirst[kMaxRuns], blast[kMaxRuns], nb = 0;
    for (std::size_t r = 0; r < runs; ++r) {
        const double l = a[r] > 0 ? sample[a[r]] : -kInf, h = b[r] < top ? sample[b[r]] : kInf;
        if (nb && l <= hi[nb - 1]) {
            hi[nb - 1] = std::max(hi[nb - 1], h);
            blast[nb - 1] = last[r];
        } else {
            lo[nb] = l, hi[nb] = h, bfirst[nb] = first[r], blast[nb] = last[r];
            ++nb;
        }
    }
    Counts cnt[kMaxRuns];
    bool finite;
    const std::size_t inside = sweep_any(nb, x, lo, hi, cnt, g, cap, finite);
    if (!finite) return plain(x, ks, nk, scratch, values);  // the counts mean nothing once a NaN took part
    if (inside > cap) return plain(x, ks, nk, scratch, values);
    // Sorted, a bracket's values are: lo repeated, those strictly inside, hi
    // repeated.  Every rank must fall in its bracket, else the sample was unlucky.
    std::size_t inner[kMaxRanks], ninner = 0, offset = 0;
    bool from_inner[kMaxRanks] = {};
    for (std::size_t r = 0; r < nb; ++r) {
        const Counts &c = cnt[r];
        if (ks[bfirst[r]] < c.lt_lo || ks[blast[r]] >= c.le_hi) return plain(x, ks, nk, scratch, values);
        for (std::size_t i = bfirst[r]; i <= blast[r]; ++i) {
            if (ks[i] < c.le_lo) {
                values[i] = lo[r];
            } else if (ks[i] >= c.lt_hi) {
                values[i] = hi[r];
            } else {
                from_inner[i] = true;
                inner[ninner++] = ks[i] - c.le_lo + offset;
            }
        }
        if (c.lt_hi > c.le_lo) offset += c.lt_hi - c.le_lo;  // a bracket of one value has nothing inside
    }
    if (ninner == 0) return true;
    // the values strictly inside are few: their own order statistics
    double found[kMaxRanks];
    ranks_at(In(g, inside), inner, ninner, scratch, found, depth + 1);
    for (std::size_t i = 0, j = 0; i < nk; ++i)
        if (from_inner[i]) values[i] = found[j++];
    return true;
}

}  // namespace

}  // namespace korvane::core::indicators
