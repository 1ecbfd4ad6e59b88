// statistics/pooling.cpp: regional statistics, the samples of every station with observations
// pooled into one table of per-experiment rows.
//
// While the row builders and the correlation function are the module's own, the pooled
// samples go straight from the station lists into the kernel, with the builders' rows,
// banners and debug lines; otherwise the pooled frame is built with pandas and handed to them.
// The pooled frame also answers where the stations hold what the straight reading does not take
// as that frame does (values that do not convert to numbers, times of different zones), so
// that both ways give one answer: the same table, or the same error.
#include "parallel.hpp"
#include "parts.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <new>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>

namespace zeb::statistics {

using namespace pybind11::literals;

namespace {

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

// ---------------------------------------------------------------------------------------------
// Station time stamps

constexpr int64_t kNoTime = std::numeric_limits<int64_t>::min();

// The station's time stamps: presence per sample, and the first and last present stamp.
// Lists of ISO texts of one layout or of naive datetimes are read here; anything else goes to
// pandas, whose conversion these readings agree with.
struct StationTimes {
    size_t n = 0;
    std::vector<uint8_t> ok;
    int64_t lo = kNoTime, hi = kNoTime;  // read here, microseconds
    py::object lo_obj, hi_obj;           // from pandas
    py::object zone = py::none();        // the times' zone, None for naive times
};

// The times of a station whose stamps were all read.
StationTimes times_of_stamps(const std::vector<int64_t> &stamps) {
    StationTimes st;
    st.n = stamps.size();
    st.ok.assign(st.n, 1);
    if (st.n > 0) {
        const auto [lo, hi] = std::minmax_element(stamps.begin(), stamps.end());
        st.lo = *lo;
        st.hi = *hi;
    }
    return st;
}

// `stamps` is room for the reading, reused from station to station.
StationTimes station_times(const zeb::Call &c, py::handle times, std::vector<int64_t> &stamps) {
    StationTimes st;
    py::object pd = c.g("pd");
    if (zeb::is_list(times)) {
        if (zeb::iso_list_micros(times, stamps) ||
            zeb::datetime_list_micros(times, pd.attr("Timestamp"),
                                      py::module_::import("datetime").attr("datetime"),
                                      stamps))
            return times_of_stamps(stamps);
        // A partial reading is dropped; pandas reads the whole list.
    }
    py::object converted = pd.attr("to_datetime")(times);
    st.n = py::len(converted);
    const zeb::Flags present = zeb::as_flags(c.g("np"), pd.attr("notna")(converted));
    st.ok.assign(present.v.begin(), present.v.end());
    st.zone = py::getattr(py::getattr(converted, "dtype", py::none()), "tz", py::none());
    if (std::find(st.ok.begin(), st.ok.end(), 1) != st.ok.end()) {
        st.lo_obj = converted.attr("min")();
        st.hi_obj = converted.attr("max")();
    }
    return st;
}

void keep_earlier(py::object &held, const py::object &candidate, bool earlier) {
    if (!candidate) return;
    if (!held || (earlier ? candidate < held : held < candidate)) held = candidate;
}

// ---------------------------------------------------------------------------------------------
// Pooled samples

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

// Runs `convert`, the conversion of a station's values to numbers; a failure hands the call
// to the pooled frame, which converts the values later and in its own order. Running out of
// memory is no answer the pooled frame would give otherwise: it is raised as it is.
template <class F>
void converting(F &&convert) {
    try {
        convert();
    } catch (py::error_already_set &e) {
        if (!zeb::is_exception(e) || e.matches(PyExc_MemoryError)) throw;
        throw ToPooledFrame{};
    }
}

// Below this many pooled values, the work is done on the calling thread alone: starting threads
// would cost more than they save.
constexpr size_t kThreadedFrom = size_t{1} << 17;

// The error pandas gives for a column of another length.
void check_length(size_t got, size_t expected, bool first_column) {
    if (got == expected) return;
    if (first_column) zeb::raise(PyExc_ValueError, "All arrays must be of the same length");
    zeb::raise(PyExc_ValueError, "Length of values (" + std::to_string(got) +
                                     ") does not match length of index (" +
                                     std::to_string(expected) + ")");
}

// The numbers of seq (a list read item by item, or anything numpy converts) in `out`, with the
// errors pandas gives for a column of another length. A list is read over the length it has
// now, as the pooled frame copies it.
void read_values(const zeb::Call &c, py::handle seq, size_t expected, bool first_column,
                 py::handle na, std::vector<double> &out) {
    if (zeb::is_list(seq)) {
        check_length(py::len(seq), expected, first_column);
        converting([&] { zeb::read_list_doubles(seq, na, out); });
        return;
    }
    zeb::Doubles d;
    converting([&] { d = zeb::as_doubles(c.g("np"), seq, kNotFlat); });
    check_length(d.v.size(), expected, first_column);
    out.assign(d.v.begin(), d.v.end());
}

// The numbers of a list read ahead into `read`, taken into `out` (which gives `read` its room
// back) with the length checks of read_values.
void take_values(py::handle list, size_t expected, bool first_column, std::vector<double> &read,
                 std::vector<double> &out) {
    check_length(static_cast<size_t>(PyList_GET_SIZE(list.ptr())), expected, first_column);
    out.swap(read);
}

// ---------------------------------------------------------------------------------------------
// Reading ahead

// A station's lists as read ahead: the time stamps, and the values of the observations and of
// each experiment key in the station's key order, each with whether its plain reading did it.
struct AheadStation {
    py::object time, obs;
    std::vector<py::object> exp;
    bool time_read = false, obs_read = false;
    std::vector<uint8_t> exp_read;
    std::vector<int64_t> stamps;
    std::vector<double> obs_values;
    std::vector<std::vector<double>> exp_values;
};

// Reads the lists of runs of stations side by side on a few threads, ahead of the loop that
// takes the stations in order. A run holds the stations, from the one asked for on, whose
// lists the loop will look up without running Python code: a dict of str keys whose time,
// observation and experiment values are lists. A run is read whole inside at(), where the
// calling thread keeps the GIL and reads with the others (run_holding_gil): no Python code runs
// anywhere while they read, so the readings are the lists as they were at that moment. The
// loop takes a reading only for the very list the station holds when it gets there. Where it
// runs Python code of its own (a list that needs the interpreter, another kind of station),
// that code may change lists in place: it reads the rest of that station afresh and calls
// drop(). Code the loop does not call is not looked for (a finalizer that the collector runs
// when the loop makes a list, and whatever thread takes the GIL while it runs): a list that
// such code changes in place is taken as it was read, from the reading's own copy.
class ReadAhead {
   public:
    // `timestamp` and `datetime` are the date-time types whose objects are read as stamps.
    ReadAhead(const std::vector<py::object> &stations, const ExperimentKeys &is_experiment,
              const py::str &obs_name, py::object na, py::object timestamp,
              py::object datetime)
        : stations_(stations), is_experiment_(is_experiment), obs_name_(obs_name),
          na_(std::move(na)), timestamp_(std::move(timestamp)), datetime_(std::move(datetime)),
          stamps_of_types_(zeb::is_datetime_type(timestamp_) &&
                           zeb::is_datetime_type(datetime_)) {}

    // Station s as read ahead, reading a run from s on when s lies past the last one; nullptr
    // where s cannot be read ahead.
    AheadStation *at(size_t s) {
        if (s >= begin_ && s < end_) return &run_[s - begin_];
        if (s == stopped_at_) return nullptr;
        begin_ = end_ = s;
        size_t values = 0;
        while (end_ < stations_.size() && end_ - begin_ < kMostStations && values < kMostValues) {
            if (run_.size() <= end_ - begin_) run_.emplace_back();
            if (!look_up(stations_[end_], run_[end_ - begin_], values)) break;
            ++end_;
        }
        stopped_at_ = end_;
        const size_t n = end_ - begin_;
        if (n == 0) return nullptr;
        zeb::run_holding_gil(n, zeb::thread_count(n, values, kThreadedFrom),
                             [this](size_t k) { read(run_[k]); });
        return &run_[0];
    }

    void drop() { begin_ = end_ = stopped_at_ = SIZE_MAX; }

   private:
    // A run is cut short at this many stations or values, which bounds the memory it takes.
    static constexpr size_t kMostStations = 256;
    static constexpr size_t kMostValues = size_t{1} << 22;

    // The lists of a station the loop will look up without running Python code; false for
    // another kind of station.
    bool look_up(const py::object &station, AheadStation &a, size_t &values) const {
        PyObject *d = station.ptr();
        if (!PyDict_CheckExact(d)) return false;
        a.time = a.obs = py::object();
        a.exp.clear();
        PyObject *key, *value;
        for (Py_ssize_t pos = 0; PyDict_Next(d, &pos, &key, &value);) {
            if (!PyUnicode_CheckExact(key)) return false;  // its comparison may run code
            const bool is_time = PyUnicode_CompareWithASCIIString(key, "time") == 0;
            const bool is_obs = !is_time && PyUnicode_Compare(key, obs_name_.ptr()) == 0;
            bool is_exp = false;
            try {
                is_exp = !is_time && !is_obs && is_experiment_(py::handle(key));
            } catch (const py::error_already_set &) {
                return false;  // a key that has no UTF-8 form: the loop raises it in its turn
            }
            if (!is_time && !is_obs && !is_exp) continue;
            if (!PyList_CheckExact(value)) return false;
            values += static_cast<size_t>(PyList_GET_SIZE(value));
            py::object list = py::reinterpret_borrow<py::object>(value);
            if (is_time)
                a.time = std::move(list);
            else if (is_obs)
                a.obs = std::move(list);
            else
                a.exp.push_back(std::move(list));
        }
        if (!a.time) return false;  // the loop raises the KeyError
        a.exp_read.assign(a.exp.size(), 0);
        if (a.exp_values.size() < a.exp.size()) a.exp_values.resize(a.exp.size());
        return true;
    }

    // Runs on any thread: plain readings only.
    void read(AheadStation &a) const {
        a.time_read = zeb::read_plain_iso(a.time.ptr(), a.stamps) ||
                      (stamps_of_types_ &&
                       zeb::read_plain_datetimes(a.time.ptr(), timestamp_.ptr(), datetime_.ptr(),
                                                 a.stamps));
        a.obs_read = a.obs && zeb::read_plain_doubles(a.obs.ptr(), na_.ptr(), a.obs_values);
        for (size_t k = 0; k < a.exp.size(); ++k)
            a.exp_read[k] = zeb::read_plain_doubles(a.exp[k].ptr(), na_.ptr(), a.exp_values[k]);
    }

    const std::vector<py::object> &stations_;
    const ExperimentKeys &is_experiment_;
    const py::str &obs_name_;
    py::object na_, timestamp_, datetime_;
    bool stamps_of_types_;  // the stamps are read from the objects' memory: date-time types only
    std::vector<AheadStation> run_;
    size_t begin_ = 0, end_ = 0, stopped_at_ = SIZE_MAX;
};

// One station's series as read from its lists: time presence, observations, and the values of
// the first `used` entries of `values`, each for the column `columns[k]` of Series::exp.
struct StationBlock {
    std::vector<uint8_t> ok;
    std::vector<double> obs;
    size_t used = 0;
    std::vector<std::vector<double>> values;
    std::vector<size_t> columns;
};

// Appends a station's kept samples to the series; `kept` is room for their positions.
void append_station(Series &s, const StationBlock &b, std::vector<size_t> &kept) {
    const size_t before = s.obs.size();
    kept.clear();
    for (size_t i = 0; i < b.obs.size(); ++i)
        if (b.ok[i] && !std::isnan(b.obs[i])) kept.push_back(i);
    const size_t after = before + kept.size();
    for (size_t k = 0; k < b.used; ++k)
        while (s.exp.size() <= b.columns[k]) {
            // A key first met here: missing at every sample before.
            const size_t column = s.exp.size();
            s.exp.emplace_back().values.resize(before, ks::kNaN, s.ahead(), column);
        }
    const size_t ahead = s.ahead();
    s.obs.append(b.obs, kept, ahead, kObsColumn);
    for (size_t k = 0; k < b.used; ++k) {
        ExpSeries &e = s.exp[b.columns[k]];
        // Keys that are equal texts but not equal keys: the first one's values count.
        if (e.met_at == s.stations) continue;
        e.met_at = s.stations;
        e.values.append(b.values[k], kept, ahead, b.columns[k]);
    }
    for (size_t column = 0; column < s.exp.size(); ++column)
        s.exp[column].values.resize(after, ks::kNaN, ahead, column);
    ++s.stations;
}

void pool_stations(zeb::Call &c, py::handle data, const ExperimentKeys &is_experiment,
                   Samples &smp) {
    const py::str obs_name(is_experiment.obs);
    py::object na = c.g("pd").attr("NA");
    std::unordered_map<std::string, size_t> column_of;
    std::vector<int64_t> stamps;
    std::optional<py::object> zone_of_first;  // of the first station with observations
    // The series grow on a helper thread while this one takes the next stations: their hundreds
    // of megabytes cost page faults when first written.
    std::vector<size_t> kept;
    std::optional<zeb::Handoff<StationBlock>> collector;
    const std::vector<py::object> stations = zeb::snapshot(data.attr("values")());
    ReadAhead ahead(stations, is_experiment, obs_name, na, c.g("pd").attr("Timestamp"),
                    py::module_::import("datetime").attr("datetime"));
    for (size_t s = 0; s < stations.size(); ++s) {
        const py::object &station = stations[s];
        // Once a list is read here the way that may run Python code, the lists read ahead may
        // be stale: the rest of the station, and the run, are read afresh.
        AheadStation *a = ahead.at(s);
        c.at();
        py::object times = station[py::str("time")];
        StationTimes st;
        if (a && a->time_read && times.is(a->time)) {
            st = times_of_stamps(a->stamps);
        } else {
            st = station_times(c, times, stamps);
            a = nullptr;
        }
        c.at();
        if (!zeb::contains(station, obs_name)) {
            if (!a) ahead.drop();
            continue;
        }
        if (zone_of_first) {
            // The pooled frame's time column converts only where every station's times are of
            // one zone (or all naive); where they are not, its answer is taken.
            if (!st.zone.is(*zone_of_first)) throw ToPooledFrame{};
        } else {
            zone_of_first = st.zone;
        }
        if (!collector) {
            // A helper thread where the stations look many: as many as the first one's.
            const bool threaded =
                zeb::thread_count(2, st.n * stations.size(), kThreadedFrom) > 1;
            collector.emplace(32, threaded, [&series = smp.series, &kept](const StationBlock &b) {
                append_station(series, b, kept);
            });
        }
        StationBlock &b = collector->next();
        c.at();
        py::object obs = station[obs_name];
        if (a && a->obs_read && obs.is(a->obs)) {
            take_values(obs, st.n, true, a->obs_values, b.obs);
        } else {
            read_values(c, obs, st.n, true, na, b.obs);
            a = nullptr;
        }
        b.ok.swap(st.ok);
        b.used = 0;
        for (const py::object &key : zeb::snapshot(station)) {
            if (!is_experiment(key)) continue;
            auto [it, added] = column_of.try_emplace(key.cast<std::string>(), smp.keys.size());
            if (added) smp.keys.push_back(py::reinterpret_borrow<py::str>(key));
            if (b.used == b.values.size()) {
                b.values.emplace_back();
                b.columns.emplace_back();
            }
            c.at();
            py::object values = station[key];
            const size_t u = b.used;
            if (a && u < a->exp.size() && a->exp_read[u] && values.is(a->exp[u])) {
                take_values(values, st.n, false, a->exp_values[u], b.values[u]);
            } else {
                read_values(c, values, st.n, false, na, b.values[u]);
                a = nullptr;
            }
            b.columns[b.used++] = it->second;
        }
        if (!a) ahead.drop();
        collector->submit();
        if (st.lo != kNoTime && (smp.lo == kNoTime || st.lo < smp.lo)) smp.lo = st.lo;
        if (st.hi != kNoTime && (smp.hi == kNoTime || st.hi > smp.hi)) smp.hi = st.hi;
        c.at();
        keep_earlier(smp.lo_obj, st.lo_obj, true);
        keep_earlier(smp.hi_obj, st.hi_obj, false);
        ++smp.stations;
    }
    if (collector) collector->finish();
}

// "<n> values (<size> MiB)".
std::string values_and_size(size_t n) {
    char size[32];
    std::snprintf(size, sizeof size, "%.1f MiB",
                  static_cast<double>(n) * sizeof(double) / double(1 << 20));
    return std::to_string(n) + " values (" + size + ")";
}

// The samples of every station with observations. An allocation that fails is a MemoryError
// that says what it was for.
Samples read_samples(zeb::Call &c, py::handle data, const ExperimentKeys &is_experiment) {
    Samples smp;
    try {
        pool_stations(c, data, is_experiment, smp);
    } catch (const NoRoom &e) {
        const std::string name =
            e.column == kObsColumn ? is_experiment.obs : zeb::str(smp.keys[e.column]);
        zeb::raise(PyExc_MemoryError, "Out of memory pooling the samples of '" + name +
                                          "' for the regional statistics: no room for " +
                                          values_and_size(e.values));
    } catch (const std::bad_alloc &) {
        zeb::raise(PyExc_MemoryError,
                   "Out of memory reading a station's lists for the regional statistics, after " +
                       std::to_string(smp.stations) + " stations with observations");
    }
    return smp;
}

// "%Y-%m-%d" of the earliest or latest pooled stamp; NaT's own error where there is none.
py::object pooled_date(const zeb::Call &c, int64_t us, py::object from_pandas, bool earliest) {
    py::object pd = c.g("pd");
    py::object stamp = from_pandas;
    if (us != kNoTime) keep_earlier(stamp, pd.attr("Timestamp")(us, "unit"_a = "us"), earliest);
    if (!stamp) stamp = pd.attr("NaT");
    return stamp.attr("strftime")("%Y-%m-%d");
}

// The regional station_metadata, its keys in the order of the table.
py::dict regional_metadata(const zeb::Call &c, py::object sdate, py::object edate) {
    py::object nan = c.g("np").attr("nan");
    py::dict m;
    m["SID"] = "REGIONAL";
    m["NAME"] = "Regional Mean";
    m["LAT"] = nan;
    m["LON"] = nan;
    m["ELE"] = nan;
    m["SDATE"] = sdate;
    m["EDATE"] = edate;
    return m;
}

// The experiment name of a key "<variable>_<experiment>": the key less its leading
// "<variable>_", once, so that a name that itself begins with the variable survives.
py::list experiment_names(const std::vector<py::str> &keys, const ExperimentKeys &is_experiment) {
    py::list names;
    for (const py::str &k : keys) names.append(k.attr("removeprefix")(is_experiment.prefix));
    return names;
}

// The tables of the two builders for the pooled samples, worked out here without building the
// pooled frame: the same rows, banners and debug lines as calling them. Each experiment's
// numbers, and the observations', are one task on a few threads, away from the GIL.
py::object regional_tables(zeb::Call &c, Samples &smp, const py::list &experiments,
                           const py::dict &metadata, py::handle variable, py::handle tavg,
                           bool debug) {
    const std::string kWithObs = "compute_statistics_from_collocated_df_with_obs_entry";
    const std::string kTable = "compute_statistics_from_collocated_df";
    c.start_banner(debug, kWithObs);
    c.start_banner(debug, kTable);
    const Meta meta = read_meta(metadata, variable, tavg);
    Series &series = smp.series;
    const size_t n_exp = series.exp.size();
    std::vector<ks::PairStats> pairs(n_exp);
    ks::SeriesStats obs;
    const size_t tasks = n_exp + 1;
    try {
        zeb::run_without_gil(
            tasks, zeb::thread_count(tasks, series.obs.size() * tasks, kThreadedFrom),
            [&](size_t t) {
                const std::span<const double> x = series.obs.values();
                if (t == n_exp) {
                    // The experiment tasks read the observations meanwhile: where the median
                    // needs them reordered, it reorders a copy.
                    obs = ks::series_stats_of(ks::SeriesValues{x}, [x] {
                        std::vector<double> copy(x.begin(), x.end());
                        return ks::median_inplace(copy);
                    });
                    return;
                }
                PooledValues &y = series.exp[t].values;
                pairs[t] = ks::pair_stats_of(ks::AlignedPairs{x, y.values()}, [&y] {
                    return ks::aligned_median_inplace(y.values());
                });
                y.release();  // done with it
            });
    } catch (const std::bad_alloc &) {
        zeb::raise(PyExc_MemoryError, "Out of memory working out the regional statistics of " +
                                          values_and_size(series.obs.size()));
    }
    std::vector<py::dict> rows;
    for (size_t j = 0; j < n_exp; ++j) {
        const py::object exp = experiments[j];
        if (debug)
            c.debug(zeb::format(exp) + ": After dropna: " + std::to_string(pairs[j].n) + " rows");
        rows.push_back(kernel_row(exp, pairs[j], meta));
    }
    c.end_banner(debug, kTable);
    py::object table = table_of(c, rows);
    if (obs.n >= 1) table = with_obs_row(c, obs_row(obs, meta), table);
    c.end_banner(debug, kWithObs);
    return table;
}

// ---------------------------------------------------------------------------------------------
// The pooled frame, as pandas builds it (for the replaced-builder route and the dictionary
// variant): one frame per station with observations, concatenated.

py::object pooled_frame(zeb::Call &c, py::handle data, const ExperimentKeys &is_experiment,
                        bool keyed) {
    py::object pd = c.g("pd");
    const py::str obs_name(is_experiment.obs);
    py::list frames;
    py::dict by_site;
    for (const auto &[site, station] : zeb::items(data)) {
        c.at();
        py::object times = pd.attr("to_datetime")(station[py::str("time")]);
        if (!zeb::contains(station, obs_name)) continue;
        py::dict columns;
        columns["time"] = times;
        columns[obs_name] = station[obs_name];
        c.at();
        py::object frame = pd.attr("DataFrame")(columns);
        for (const py::object &key : zeb::snapshot(station)) {
            if (!is_experiment(key)) continue;
            c.at();
            frame[key] = station[key];
        }
        if (keyed)
            by_site[site] = frame;
        else
            frames.append(frame);
    }
    if (keyed) frames = py::list(by_site.attr("values")());
    if (!keyed && frames.empty()) return py::object();
    c.at();
    return pd.attr("concat")(frames, "axis"_a = 0, "ignore_index"_a = true);
}

std::vector<py::str> experiment_keys(py::handle frame, const ExperimentKeys &is_experiment) {
    std::vector<py::str> keys;
    for (py::handle col : frame.attr("columns"))
        if (is_experiment(col)) keys.push_back(py::reinterpret_borrow<py::str>(col));
    return keys;
}

py::object sorted_by_time(const zeb::Call &c, py::object frame) {
    frame[py::str("time")] = c.g("pd").attr("to_datetime")(frame[py::str("time")]);
    return frame.attr("sort_values")("time");
}

py::object frame_date(py::handle frame, const char *which) {
    return frame[py::str("time")].attr(which)().attr("strftime")("%Y-%m-%d");
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// compute_regional_statistics, compute_regional_statistics_from_collocated_dict

py::object compute_regional_statistics(zeb::Call &c) {
    auto [data, variable, tavg, debug_arg] = c.args<4>();
    const bool debug = debug_arg.truth();
    c.start_banner(debug);
    const ExperimentKeys is_experiment(zeb::str(variable));
    // The builders' work is done in place unless a caller has replaced one of them.
    c.at();
    const bool native = c.is_own("compute_statistics_from_collocated_df_with_obs_entry") &&
                        c.is_own("compute_statistics_from_collocated_df") && native_pearson(c);
    std::optional<Samples> pooled;
    if (native) {
        try {
            pooled.emplace(read_samples(c, data, is_experiment));
        } catch (const ToPooledFrame &) {
            // The stations hold what only the pooled frame reads as it does: its answer.
        }
    }
    if (pooled) {
        Samples &smp = *pooled;
        if (smp.stations == 0) {
            c.warning("No valid station data found for regional statistics.");
            return c.g("pd").attr("DataFrame")();
        }
        const py::list experiments = experiment_names(smp.keys, is_experiment);
        py::object sdate = pooled_date(c, smp.lo, smp.lo_obj, true);
        py::object edate = pooled_date(c, smp.hi, smp.hi_obj, false);
        const py::dict metadata = regional_metadata(c, sdate, edate);
        c.end_banner(debug);
        return regional_tables(c, smp, experiments, metadata, variable, tavg, debug);
    }

    py::object df = pooled_frame(c, data, is_experiment, false);
    if (!df) {
        c.warning("No valid station data found for regional statistics.");
        return c.g("pd").attr("DataFrame")();
    }
    df = sorted_by_time(c, df);
    const py::list experiments = experiment_names(experiment_keys(df, is_experiment),
                                                  is_experiment);
    c.at();
    py::object sdate = frame_date(df, "min"), edate = frame_date(df, "max");
    const py::dict metadata = regional_metadata(c, sdate, edate);
    c.end_banner(debug);
    return c.g("compute_statistics_from_collocated_df_with_obs_entry")(
        "df"_a = df, "station_metadata"_a = metadata, "variable"_a = variable,
        "experiments"_a = experiments, "tavg"_a = tavg, "debug"_a = debug_arg);
}

py::object compute_regional_statistics_from_collocated_dict(zeb::Call &c) {
    auto [data, variable, tavg, debug] = c.args<4>();
    c.start_banner(debug.truth());
    const ExperimentKeys is_experiment(zeb::str(variable));
    py::object df = pooled_frame(c, data, is_experiment, true);
    c.at();
    py::list subset;
    subset.append(py::str(is_experiment.obs));
    df = sorted_by_time(c, df.attr("dropna")("subset"_a = subset));
    const py::list experiments = experiment_names(experiment_keys(df, is_experiment),
                                                  is_experiment);
    c.at();
    py::object sdate = frame_date(df, "min"), edate = frame_date(df, "max");
    const py::dict metadata = regional_metadata(c, sdate, edate);
    py::object table = c.g("compute_statistics_from_collocated_df")(
        "df"_a = df, "station_metadata"_a = metadata, "variable"_a = variable,
        "experiments"_a = experiments, "tavg"_a = tavg, "debug"_a = debug);
    c.end_banner(debug.truth());
    return table;
}

}  // namespace zeb::statistics
