// statistics/kernel.hpp: the numeric core of the statistics module, free of Python: paired and
// single-series statistics over plain spans.
//
// Every mean and spread is formed in two passes (mean first, then the deviations from it). The
// sums the means come from are compensated at every add, so a mean keeps its last digits however
// far the values lie from zero against their spread; a spread formed around the mean is no
// better than those digits. The sums of the second pass (squares and products of the
// deviations) are accumulated in short blocks whose partial sums are added with compensation,
// so pooling millions of samples keeps the numbers within a few units in the last place. Where
// the squares of the deviations would leave the range of doubles (values beyond about
// 1e+-150), the correlation is taken from values scaled by powers of two instead. The
// samples are taken in sample order and each result is worked out by one thread, so the
// numbers never depend on how the work is spread.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <utility>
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

// K sums fed one sample's terms at a time: one pass over the data however many sums are
// wanted. Within a block of samples, two interleaved lanes per sum (even and odd places) keep
// the adds independent; each block's partial sums go into the compensated totals. A block's
// partial is a plain sum of hundreds of terms, off by up to some hundred units in its last
// place: harmless for squares and products of deviations, which measure a spread, but not for
// the sums a mean comes from, whose last digits are the spread (MeanSums).
template <size_t K>
class Sums {
   public:
    void add(const std::array<double, K> &u) {
        // The lanes trade places after every sample: `a_` is always the next one's.
        for (size_t k = 0; k < K; ++k) a_[k] += u[k];
        std::swap(a_, b_);
        if (++in_block_ == kBlock) flush();
    }
    std::array<double, K> result() const {
        Sums done = *this;
        if (done.in_block_ > 0) done.flush();
        std::array<double, K> out;
        for (size_t k = 0; k < K; ++k) out[k] = done.total_[k].value();
        return out;
    }

   private:
    static constexpr unsigned kBlock = 512;
    void flush() {
        for (size_t k = 0; k < K; ++k) {
            total_[k].add(a_[k] + b_[k]);  // either order: the sum of two is the same
            a_[k] = b_[k] = 0.0;
        }
        in_block_ = 0;
    }
    std::array<Total, K> total_;
    std::array<double, K> a_{}, b_{};
    unsigned in_block_ = 0;
};

// K sums fed one sample's terms at a time, for means: the rounding error of every add is kept
// exactly (two-sum) and added up beside the total, so each sum is as accurate as if it had been
// added up in twice the precision and rounded once at the end.
// Values far from zero with a small spread (1e6 give or take 1e-9) would otherwise lose in
// their sum the very digits that tell them apart. Where the total leaves the range of doubles,
// or the error term does, the plain total is the answer.
template <size_t K>
class MeanSums {
   public:
    void add(const std::array<double, K> &u) {
        for (size_t k = 0; k < K; ++k) {
            const double s = s_[k], v = u[k];
            const double t = s + v;
            const double z = t - s;
            c_[k] += (s - (t - z)) + (v - z);
            s_[k] = t;
        }
    }
    std::array<double, K> result() const {
        std::array<double, K> out;
        for (size_t k = 0; k < K; ++k) {
            const double v = s_[k] + c_[k];
            out[k] = std::isfinite(v) ? v : s_[k];
        }
        return out;
    }

   private:
    std::array<double, K> s_{}, c_{};
};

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

// The median of n values known to lie in [lo, hi] without reordering them: the values are
// counted per bucket (equal widths, in value order), then those of the buckets where the middle
// ranks fall are kept, and only those few are ordered. Equal values always share a bucket, so
// the result is median_inplace's value. Where it might not be its bits (a zero in the middle
// beside zeros of the other sign, which nth_element leaves in an order of its own), for few
// values, and where too many values share the middle buckets, there is no answer and the
// caller takes median_inplace.
class BucketMedian {
   public:
    BucketMedian(size_t n, double lo, double hi) : n_(n), lo_(lo), hi_(hi) {
        if (n < kFewest || n > UINT32_MAX || !(hi > lo) || !std::isfinite(hi - lo)) return;
        scale_ = static_cast<double>(kBuckets) / (hi - lo);
        if (!std::isfinite(scale_)) return;
        counts_.assign(kBuckets, 0);
    }

    // Counting: every value once.
    bool counting() const { return !counts_.empty(); }
    void count(double v) { ++counts_[bucket(v)]; }

    // After counting: the buckets to keep; false where there is no answer.
    bool choose() {
        if (!counting()) return false;
        const size_t upper = n_ / 2, lower = n_ % 2 ? upper : upper - 1;
        size_t seen = 0, b = 0;
        for (; seen + counts_[b] <= lower; ++b) seen += counts_[b];
        first_ = b;
        below_ = seen;
        for (; seen + counts_[b] <= upper; ++b) seen += counts_[b];
        last_ = b;
        kept_count_ = seen + counts_[b] - below_;
        if (kept_count_ > std::max(kFewest, n_ / 16)) return false;
        // The buckets' values form one stretch of values, whose ends are found by bisection
        // over the values in order (as integers): testing a value against them is cheaper
        // than finding its bucket. The stretch holds a value of the first bucket, so `to`
        // lies past `from`.
        const uint64_t lo = order_key(lo_), hi = order_key(hi_);
        const uint64_t from = first_true(lo, hi, [&](uint64_t k) {
            return bucket(from_order_key(k)) >= first_;
        });
        const uint64_t to = first_true(lo, hi, [&](uint64_t k) {
            return bucket(from_order_key(k)) > last_;
        });
        keep_from_ = from;
        keep_span_ = to - 1 - from;
        kept_.reserve(kept_count_);
        chosen_ = true;
        return true;
    }

    // Keeping: every value once more, after choose(). NaN is never kept, so a caller may pass
    // the placeholders of missing values too.
    void keep(double v) {
        // One comparison that is almost never true: its branch costs next to nothing.
        if (order_key(v) - keep_from_ <= keep_span_) kept_.push_back(v);
    }

    // After keeping: the median, where it is sure to be median_inplace's.
    std::optional<double> median() {
        if (!chosen_ || kept_.size() != kept_count_) return std::nullopt;
        const size_t k = n_ / 2 - below_;  // the upper middle rank among the kept values
        std::nth_element(kept_.begin(), kept_.begin() + k, kept_.end());
        const double upper = kept_[k];
        const double lower = n_ % 2 ? upper : *std::max_element(kept_.begin(), kept_.begin() + k);
        if (upper == 0 || lower == 0) {
            const auto zero_of_sign = [this](bool negative) {
                return std::any_of(kept_.begin(), kept_.end(), [negative](double v) {
                    return v == 0 && std::signbit(v) == negative;
                });
            };
            if (zero_of_sign(false) && zero_of_sign(true)) return std::nullopt;
        }
        return n_ % 2 ? upper : (lower + upper) / 2.0;
    }

   private:
    static constexpr size_t kBuckets = size_t{1} << 16;
    static constexpr size_t kFewest = size_t{1} << 15;  // below, nth_element is as quick

    // Monotonic: a larger value never falls in an earlier bucket. (Through a signed integer,
    // which converts in one instruction.)
    size_t bucket(double v) const {
        const double t = (v - lo_) * scale_;
        return static_cast<size_t>(t < static_cast<double>(kBuckets) ? static_cast<int64_t>(t)
                                                                     : kBuckets - 1);
    }

    // Doubles as integers in the same order, -0.0 just below 0.0 and NaN beyond the
    // infinities; without a branch.
    static uint64_t order_key(double v) {
        const uint64_t b = std::bit_cast<uint64_t>(v);
        const uint64_t negative = static_cast<uint64_t>(static_cast<int64_t>(b) >> 63);
        return b ^ (negative | (uint64_t{1} << 63));
    }
    static double from_order_key(uint64_t k) {
        return std::bit_cast<double>(k >> 63 ? k & ~(uint64_t{1} << 63) : ~k);
    }
    // The first k in [lo, hi] where `is` holds (hi + 1 where it holds nowhere), for an `is`
    // that holds from some point on.
    template <class Is>
    static uint64_t first_true(uint64_t lo, uint64_t hi, Is is) {
        uint64_t end = hi + 1;
        while (lo < end) {
            const uint64_t mid = lo + (end - lo) / 2;
            if (is(mid))
                end = mid;
            else
                lo = mid + 1;
        }
        return lo;
    }

    size_t n_;
    double lo_, hi_, scale_ = 0;
    uint64_t keep_from_ = 1, keep_span_ = 0;
    std::vector<uint32_t> counts_;
    bool chosen_ = false;
    size_t first_ = 0, last_ = 0, below_ = 0, kept_count_ = 0;
    std::vector<double> kept_;
};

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

// The extremes of values seen in order as minmax_element finds them: the first smallest and
// the last largest (which tells 0.0 from -0.0).
struct Extremes {
    double lo = std::numeric_limits<double>::infinity();
    double hi = -std::numeric_limits<double>::infinity();
    void see(double v) {
        if (v < lo) lo = v;
        if (!(v < hi)) hi = v;
    }
};

// The values of a series in sample order, all present: each(f) calls f(value) for each;
// median_values() are the values whose median is taken (as for pairs below).
struct SeriesValues {
    std::span<const double> v;
    std::span<const double> median_values() const { return v; }
    template <class F>
    void each(F &&f) const {
        for (const double x : v) f(x);
    }
};

// Pairs in sample order: each(f) calls f(x, y) for each, x the observation and y the model
// value; median_values() are the model values, with NaN for samples that are no pair. Gathered
// pairs are two spans of the pairs alone; aligned pairs are the observations of every sample
// with the model values of the same samples, NaN where the model has none (those samples are
// stepped over).
struct GatheredPairs {
    std::span<const double> x, y;
    std::span<const double> median_values() const { return y; }
    template <class F>
    void each(F &&f) const {
        for (size_t i = 0; i < x.size(); ++i) f(x[i], y[i]);
    }
};
struct AlignedPairs {
    std::span<const double> x, y;
    std::span<const double> median_values() const { return y; }
    template <class F>
    void each(F &&f) const {
        for (size_t i = 0; i < y.size(); ++i)
            if (!std::isnan(y[i])) f(x[i], y[i]);
    }
};

// The first pass over a series, fed its values in sample order (all at once, or a station at a
// time): count, sum and extremes.
struct SeriesFirstPass {
    size_t n = 0;
    Extremes ext;
    MeanSums<1> sums;

    // Adds the values `values` reads (SeriesValues or alike). The state is worked on in locals,
    // which the compiler keeps in registers.
    template <class Values>
    void feed(const Values &values) {
        size_t count = n;
        Extremes e = ext;
        MeanSums<1> s = sums;
        values.each([&](double v) {
            ++count;
            e.see(v);
            s.add({v});
        });
        n = count;
        ext = e;
        sums = s;
    }
};

// The first pass over pairs, fed them in sample order (all at once, or a station at a time):
// count, sums, the extremes of y and whether either side holds one value.
struct PairFirstPass {
    size_t n = 0;
    double x0 = 0, y0 = 0;
    bool const_x = true, const_y = true;
    Extremes ext;
    MeanSums<3> sums;

    // Adds the pairs `pairs` reads (GatheredPairs or alike), as SeriesFirstPass::feed.
    template <class Pairs>
    void feed(const Pairs &pairs) {
        size_t count = n;
        double a0 = x0, b0 = y0;
        bool ca = const_x, cb = const_y;
        Extremes e = ext;
        MeanSums<3> s = sums;
        pairs.each([&](double a, double b) {
            if (count++ == 0) {
                a0 = a;
                b0 = b;
            }
            e.see(b);
            ca = ca && a == a0;
            cb = cb && b == b0;
            s.add({a, b, b - a});
        });
        n = count;
        x0 = a0;
        y0 = b0;
        const_x = ca;
        const_y = cb;
        ext = e;
        sums = s;
    }
};

// The second pass of a series or of pairs, `second(item...)` for each item that `reader` reads,
// with the median's counting on the way and its keeping in a pass of its own (`value(item...)`
// is the value whose median is taken, all of them in [lo, hi]). The median, where the buckets
// give it.
template <class Reader, class Second, class Value>
std::optional<double> second_pass(const Reader &reader, size_t n, double lo, double hi,
                                  Second second, Value value) {
    BucketMedian middle(n, lo, hi);
    if (!middle.counting()) {
        reader.each(second);
        return std::nullopt;
    }
    reader.each([&](auto... item) {
        middle.count(value(item...));
        second(item...);
    });
    if (!middle.choose()) return std::nullopt;
    for (const double v : reader.median_values()) middle.keep(v);
    return middle.median();
}

// Statistics of the series `values` reads (SeriesValues), `first` its first pass: the second
// pass, and the median from BucketMedian where it can, else from `fallback()`, which returns
// median_inplace of the values.
template <class Values, class Fallback>
SeriesStats series_stats_after(const SeriesFirstPass &first, const Values &values,
                               Fallback fallback) {
    SeriesStats s;
    s.n = first.n;
    if (s.n == 0) return s;
    const double n = static_cast<double>(s.n);
    s.mean = first.sums.result()[0] / n;
    s.min = first.ext.lo;
    s.max = first.ext.hi;
    const double m = s.mean;
    Sums<1> second;
    const std::optional<double> median = second_pass(
        values, s.n, s.min, s.max, [&](double v) { second.add({(v - m) * (v - m)}); },
        [](double v) { return v; });
    s.std_dev = std::sqrt(second.result()[0] / n);
    s.median = median ? *median : fallback();
    return s;
}

// Pearson's coefficient from the means of x and y and the sums of squares and products of
// their deviations.
struct Correlation {
    double mx, my, sxx, syy, sxy;

    // False where the squares may have left the range of doubles: sums that overflowed, or
    // sums so small that the squares of the deviations lost digits below the normal numbers
    // (values beyond about 1e+-150). The coefficient is then taken from scaled values.
    bool sound() const {
        constexpr double kSmallest = 0x1p-900;  // leaves the terms 2^-120 of the sum and more
        return std::isfinite(sxx) && std::isfinite(syy) && std::isfinite(sxy) &&
               sxx >= kSmallest && syy >= kSmallest;
    }
    // Rounding can push |r| a hair past 1.
    double coefficient() const {
        return std::clamp(sxy / (std::sqrt(sxx) * std::sqrt(syy)), -1.0, 1.0);
    }
    // One side barely varies against its mean, as the correlation library judges it.
    bool near_constant() const {
        const double threshold = std::pow(std::numeric_limits<double>::epsilon(), 0.75);
        return std::sqrt(sxx) < threshold * std::fabs(mx) ||
               std::sqrt(syy) < threshold * std::fabs(my);
    }
};

// The power of two that brings the largest magnitude m near 1; 1 where there is none.
inline double unit_scale(double m) {
    if (!(m > 0) || !std::isfinite(m)) return 1.0;
    return std::ldexp(1.0, -std::ilogb(m));
}

// The correlation of the pairs `pairs` reads, from values scaled by powers of two (which
// changes no digit) so that the largest magnitude of each side is near 1: neither the means
// nor the squares of the deviations can then overflow or underflow while the values are
// finite. Three passes, for the pairs whose plain sums are not sound.
template <class Pairs>
Correlation scaled_correlation(const Pairs &pairs) {
    double big_x = 0, big_y = 0;
    size_t count = 0;
    pairs.each([&](double a, double b) {
        big_x = std::max(big_x, std::fabs(a));
        big_y = std::max(big_y, std::fabs(b));
        ++count;
    });
    const double kx = unit_scale(big_x), ky = unit_scale(big_y);
    const double n = static_cast<double>(count);
    MeanSums<2> first;
    pairs.each([&](double a, double b) { first.add({a * kx, b * ky}); });
    const auto [sx, sy] = first.result();
    const double mx = sx / n, my = sy / n;
    Sums<3> second;
    pairs.each([&](double a, double b) {
        const double dx = a * kx - mx, dy = b * ky - my;
        second.add({dx * dx, dy * dy, dx * dy});
    });
    const auto [sxx, syy, sxy] = second.result();
    return {mx, my, sxx, syy, sxy};
}

// Statistics of the pairs `pairs` reads (GatheredPairs, AlignedPairs), x the observations and
// y the model values, `first` their first pass: the second pass, and the median of y from
// BucketMedian where it can, else from `fallback()`, which returns median_inplace of the model
// values.
template <class Pairs, class Fallback>
PairStats pair_stats_after(const PairFirstPass &first, const Pairs &pairs, Fallback fallback) {
    PairStats s;
    s.n = first.n;
    if (s.n == 0) return s;
    const double n = static_cast<double>(s.n);
    const auto [sx, sy, sd] = first.sums.result();
    const double mx = sx / n, my = sy / n, md = sd / n;
    Sums<5> second;
    const std::optional<double> median = second_pass(
        pairs, s.n, first.ext.lo, first.ext.hi,
        [&](double a, double b) {
            const double dx = a - mx, dy = b - my;
            const double e = (a - b) + md;  // (x - y) less its mean, which is -md
            const double f = b - a;
            second.add({dx * dx, dy * dy, dx * dy, e * e, f * f});
        },
        [](double, double b) { return b; });
    const auto [sxx, syy, sxy, sdd, see] = second.result();

    s.mean = my;
    s.mb = md;
    s.rmse = std::sqrt(see / n);
    s.std_dev = std::sqrt(sdd / n);
    s.min = first.ext.lo;
    s.max = first.ext.hi;
    s.constant = first.const_x || first.const_y;
    if (!s.constant) {
        Correlation r{mx, my, sxx, syy, sxy};
        if (!r.sound()) r = scaled_correlation(pairs);
        s.r = r.coefficient();
        s.near_constant = r.near_constant();
    }
    s.median = median ? *median : fallback();
    return s;
}

// Both passes over the series `values` reads.
template <class Values, class Fallback>
SeriesStats series_stats_of(const Values &values, Fallback fallback) {
    SeriesFirstPass first;
    first.feed(values);
    return series_stats_after(first, values, fallback);
}

// Both passes over the pairs `pairs` reads.
template <class Pairs, class Fallback>
PairStats pair_stats_of(const Pairs &pairs, Fallback fallback) {
    PairFirstPass first;
    first.feed(pairs);
    return pair_stats_after(first, pairs, fallback);
}

// Statistics of the gathered values v of one series; v may be reordered.
inline SeriesStats series_stats(std::span<double> v) {
    return series_stats_of(SeriesValues{v}, [v] { return median_inplace(v); });
}

// Statistics of the samples of x that `keep` (when not empty) allows and that are present,
// gathered into xs.
inline SeriesStats series_stats(std::span<const double> x, std::span<const uint8_t> keep,
                                std::vector<double> &xs) {
    xs.clear();
    for (size_t i = 0; i < x.size(); ++i)
        if (present(keep, i, x[i])) xs.push_back(x[i]);
    return series_stats(xs);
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

// Statistics of gathered pairs: x the observations, y the model values. ys may be reordered.
inline PairStats pair_stats(std::span<const double> xs, std::span<double> ys) {
    return pair_stats_of(GatheredPairs{xs, ys}, [ys] { return median_inplace(ys); });
}

// The median of y, model values aligned with observations (NaN where there is none), as
// median_inplace of the gathered pairs' model values gives it; y is reordered, its model values
// gathered to the front.
inline double aligned_median_inplace(std::span<double> y) {
    const auto end = std::remove_if(y.begin(), y.end(), [](double v) { return std::isnan(v); });
    return median_inplace({y.begin(), end});
}

}  // namespace zeb::stats
