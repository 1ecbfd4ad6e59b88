// statistics/kernel.hpp: the numeric core of the statistics module, free of Python: paired and
// single-series statistics over plain spans.
//
// Every mean and spread is formed in two passes (mean first, then the deviations from it), and
// long sums are accumulated in short blocks whose partial sums are added with compensation, so
// pooling millions of samples keeps the numbers within a few units in the last place.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

namespace zeb::stats {

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Neumaier-compensated running total of block partial sums. Infinite partials pass through
// uncompensated, so an infinite sum stays infinite instead of turning into NaN.
class Total {
   public:
    void add(double v) {
        const double t = s_ + v;
        if (std::isfinite(t)) c_ += std::fabs(s_) >= std::fabs(v) ? (s_ - t) + v : (v - t) + s_;
        s_ = t;
    }
    double value() const { return std::isfinite(s_) ? s_ + c_ : s_; }

   private:
    double s_ = 0.0, c_ = 0.0;
};

// Sums of the K terms f(i) returns, over i in [0, n): one pass over the data however many
// sums are wanted. Two interleaved lanes per sum keep the adds independent; each block's
// partial sums go into the compensated totals.
template <size_t K, class F>
std::array<double, K> sums(size_t n, F f) {
    constexpr size_t kBlock = 512;
    std::array<Total, K> total;
    size_t i = 0;
    while (i < n) {
        const size_t end = std::min(n, i + kBlock);
        std::array<double, K> a{}, b{};
        for (; i + 2 <= end; i += 2) {
            const std::array<double, K> u = f(i), v = f(i + 1);
            for (size_t k = 0; k < K; ++k) {
                a[k] += u[k];
                b[k] += v[k];
            }
        }
        if (i < end) {
            const std::array<double, K> u = f(i++);
            for (size_t k = 0; k < K; ++k) a[k] += u[k];
        }
        for (size_t k = 0; k < K; ++k) total[k].add(a[k] + b[k]);
    }
    std::array<double, K> out;
    for (size_t k = 0; k < K; ++k) out[k] = total[k].value();
    return out;
}

// Median of v, reordering v; the mean of the two middle values for an even count.
inline double median_inplace(std::span<double> v) {
    if (v.empty()) return kNaN;
    const size_t k = v.size() / 2;
    std::nth_element(v.begin(), v.begin() + k, v.end());
    const double upper = v[k];
    if (v.size() % 2) return upper;
    const double lower = *std::max_element(v.begin(), v.begin() + k);
    return (lower + upper) / 2.0;
}

// Statistics of one series: spread with divisor n, mean, extremes and median.
struct SeriesStats {
    size_t n = 0;
    double std_dev = kNaN, mean = kNaN, min = kNaN, max = kNaN, median = kNaN;
};

// Paired statistics of observations x and model values y over their common samples.
struct PairStats {
    size_t n = 0;
    double r = kNaN;        // Pearson coefficient, clipped to [-1, 1]
    double rmse = kNaN;     // sqrt(mean((y - x)^2))
    double mb = kNaN;       // mean(y - x)
    double std_dev = kNaN;  // spread of (x - y), divisor n
    double mean = kNaN, min = kNaN, max = kNaN, median = kNaN;  // of y
    bool constant = false;       // one side holds a single value: r is undefined
    bool near_constant = false;  // one side barely varies against its mean: r may be inaccurate
};

// True where sample i takes part: `keep` (when not empty) allows it and no value is missing.
inline bool present(std::span<const uint8_t> keep, size_t i, double v) {
    return (keep.empty() || keep[i]) && !std::isnan(v);
}

inline SeriesStats series_stats(std::span<const double> x, std::span<const uint8_t> keep,
                                std::vector<double> &xs) {
    xs.clear();
    for (size_t i = 0; i < x.size(); ++i)
        if (present(keep, i, x[i])) xs.push_back(x[i]);
    SeriesStats s;
    s.n = xs.size();
    if (s.n == 0) return s;
    const double *v = xs.data();
    const double n = static_cast<double>(s.n);
    s.mean = sums<1>(s.n, [v](size_t i) { return std::array{v[i]}; })[0] / n;
    const double m = s.mean;
    const double ss =
        sums<1>(s.n, [v, m](size_t i) { return std::array{(v[i] - m) * (v[i] - m)}; })[0];
    s.std_dev = std::sqrt(ss / n);
    const auto [lo, hi] = std::minmax_element(xs.begin(), xs.end());
    s.min = *lo;
    s.max = *hi;
    s.median = median_inplace(xs);
    return s;
}

// Copies the pairs (x[i], y[i]) where both values are present and `keep` (when not empty)
// allows i into xs and ys, in sample order; returns their number.
inline size_t gather_pairs(std::span<const double> x, std::span<const double> y,
                           std::span<const uint8_t> keep, std::vector<double> &xs,
                           std::vector<double> &ys) {
    xs.clear();
    ys.clear();
    for (size_t i = 0; i < x.size(); ++i) {
        if (present(keep, i, x[i]) && !std::isnan(y[i])) {
            xs.push_back(x[i]);
            ys.push_back(y[i]);
        }
    }
    return xs.size();
}

// Statistics of gathered pairs: x the observations, y the model values. ys is reordered (the
// median is taken last).
inline PairStats pair_stats(std::span<const double> xs, std::span<double> ys) {
    PairStats s;
    s.n = xs.size();
    if (s.n == 0) return s;
    const double *a = xs.data();
    const double *b = ys.data();
    const size_t N = s.n;
    const double n = static_cast<double>(N);

    const auto [sx, sy, sd] =
        sums<3>(N, [a, b](size_t i) { return std::array{a[i], b[i], b[i] - a[i]}; });
    const double mx = sx / n, my = sy / n, md = sd / n;
    const auto [sxx, syy, sxy, sdd, see] = sums<5>(N, [a, b, mx, my, md](size_t i) {
        const double dx = a[i] - mx, dy = b[i] - my;
        const double e = (a[i] - b[i]) + md;  // (x - y) less its mean, which is -md
        const double f = b[i] - a[i];
        return std::array{dx * dx, dy * dy, dx * dy, e * e, f * f};
    });

    s.mean = my;
    s.mb = md;
    s.rmse = std::sqrt(see / n);
    s.std_dev = std::sqrt(sdd / n);
    const auto [lo, hi] = std::minmax_element(ys.begin(), ys.end());
    s.min = *lo;
    s.max = *hi;

    const bool const_x = std::all_of(xs.begin(), xs.end(), [a](double v) { return v == a[0]; });
    const bool const_y = std::all_of(ys.begin(), ys.end(), [b](double v) { return v == b[0]; });
    s.constant = const_x || const_y;
    if (!s.constant) {
        const double norm_x = std::sqrt(sxx), norm_y = std::sqrt(syy);
        const double threshold = std::pow(std::numeric_limits<double>::epsilon(), 0.75);
        s.near_constant = norm_x < threshold * std::fabs(mx) || norm_y < threshold * std::fabs(my);
        // Rounding can push |r| a hair past 1.
        s.r = std::clamp(sxy / (norm_x * norm_y), -1.0, 1.0);
    }
    s.median = median_inplace(ys);
    return s;
}

}  // namespace zeb::stats
