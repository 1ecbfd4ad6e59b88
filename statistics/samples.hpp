// statistics/samples.hpp: the pooled samples of the regional statistics, read straight from the
// station lists (samples.cpp), and what pooling.cpp needs of them to work out the tables.
#pragma once

#include "parallel.hpp"
#include "parts.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <vector>

namespace zeb::statistics {

// The keys "<variable>_<experiment>" of one variable: every str key with the prefix
// "<variable>_" except "<variable>_obs", whether of a station or of a pooled frame.
struct ExperimentKeys {
    std::string prefix, obs;
    explicit ExperimentKeys(const std::string &variable)
        : prefix(variable + "_"), obs(variable + "_obs") {}
    bool operator()(py::handle key) const {
        if (!py::isinstance<py::str>(key)) return false;
        const std::string k = py::reinterpret_borrow<py::str>(key);
        return k.compare(0, prefix.size(), prefix) == 0 && k != obs;
    }
};

constexpr int64_t kNoTime = std::numeric_limits<int64_t>::min();  // no stamp read (yet)

// Below this many pooled values, the work is done on the calling thread alone: starting threads
// would cost more than they save.
constexpr size_t kThreadedFrom = size_t{1} << 17;

// No room for a pooled series of `values` values; `column` is its place in Series::exp, or
// kObsColumn for the observations. Thrown where Python objects may not be touched; the
// calling thread turns it into a MemoryError that names the series.
constexpr size_t kObsColumn = SIZE_MAX;
struct NoRoom {
    size_t column, values;
};

// Pages of the series committed ahead of their writing, per call: faulted in one at a time as
// the series grow, they would cost about as much as the rest of the reading, while this commits
// them a stretch at a time on several threads. The stretch of each series is its share of this.
constexpr size_t kCommittedAhead = size_t{64} << 20;  // bytes

// One pooled series: its values in one block that grows geometrically with what has been
// read, so that its room never runs far ahead of the data, and whose pages are committed a
// stretch ahead of its writing.
class PooledValues {
   public:
    size_t size() const { return size_; }
    std::span<double> values() { return {data(), size_}; }
    std::span<const double> values() const { return {data(), size_}; }

    // Grows the series to n values, those past its old size filled with `fill`, with its
    // pages committed up to `ahead` values past the new size. Throws NoRoom (for `column`)
    // where the room cannot be had.
    void resize(size_t n, double fill, size_t ahead, size_t column) {
        make_room(n, ahead, column);
        std::fill(data() + size_, data() + n, fill);
        size_ = n;
    }
    // Grows the series by the values v[i] for i in `at`, as resize.
    void append(std::span<const double> v, std::span<const size_t> at, size_t ahead,
                size_t column) {
        make_room(size_ + at.size(), ahead, column);
        double *out = data() + size_;
        for (const size_t i : at) *out++ = v[i];
        size_ += at.size();
    }

    void release() { *this = PooledValues(); }

   private:
    double *data() const { return static_cast<double *>(block_.data()); }
    size_t capacity() const { return block_.capacity() / sizeof(double); }

    void make_room(size_t n, size_t ahead, size_t column) {
        if (n > capacity()) {
            // Twice the room, or failing that just enough.
            const size_t wanted = std::max({n, 2 * capacity(), size_t{1024}});
            const double *before = data();
            if (!reserve(wanted) && !(wanted > n && reserve(n))) throw NoRoom{column, n};
            if (data() != before) committed_ = size_;  // moved: resident as far as written
        }
        if (n <= committed_) return;
        const size_t to = std::min(capacity(), std::max(n, committed_ + ahead));
        zeb::commit_pages(data() + committed_, (to - committed_) * sizeof(double));
        committed_ = to;
    }
    bool reserve(size_t values) {
        return values <= SIZE_MAX / sizeof(double) && block_.reserve(values * sizeof(double));
    }

    zeb::GrowingBlock block_;
    size_t size_ = 0, committed_ = 0;
};

// The pooled samples that the statistics use, from the stations that carry observations: the
// observations where the time and the observation are present, in station and sample order,
// and per experiment key (in the order first met) the model values at the same samples, NaN
// where there is none (also where a station lacks the key). Samples without a time or an
// observation take part in no statistic, so they are not kept.
struct ExpSeries {
    PooledValues values;
    size_t met_at = SIZE_MAX;  // the last station whose values it took
};

struct Series {
    size_t stations = 0;  // appended so far
    PooledValues obs;
    std::vector<ExpSeries> exp;

    // Each series' stretch of pages committed ahead: its share of kCommittedAhead.
    size_t ahead() const { return kCommittedAhead / sizeof(double) / (1 + exp.size()); }
};

struct Samples {
    size_t stations = 0;
    size_t rows = 0;  // the samples of those stations, kept or not: the pooled frame's rows
    Series series;
    std::vector<py::str> keys;  // of the columns of series.exp
    int64_t lo = kNoTime, hi = kNoTime;
    py::object lo_obj, hi_obj;
};

// Thrown where the stations hold what this reading does not take the way the pooled frame
// takes it: a value that does not convert to a number, or times in another zone than those of
// the stations before (the pooled frame's time column may then not convert). The answer is
// then the pooled frame's, whatever it is: its table or its error.
struct ToPooledFrame {};

// Keeps in `held` the earlier (or later) of it and `candidate`; a null candidate changes
// nothing, a null `held` takes the candidate.
void keep_earlier(py::object &held, const py::object &candidate, bool earlier);

// "<n> values (<size> MiB)".
std::string values_and_size(size_t n);

// The samples of every station with observations; ToPooledFrame where the pooled frame gives
// the answer. An allocation that fails is a MemoryError that says what it was for.
Samples read_samples(zeb::Call &c, py::handle data, const ExperimentKeys &is_experiment);

}  // namespace zeb::statistics
