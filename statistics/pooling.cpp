// statistics/pooling.cpp: regional statistics, the samples of every station with observations
// pooled into one table of per-experiment rows.
//
// While the row builders and the correlation function are the module's own, the pooled
// samples go straight from the station lists into the kernel, with the builders' rows,
// banners and debug lines; otherwise the pooled frame is built with pandas and handed to them.
#include "parallel.hpp"
#include "parts.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <unordered_map>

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

// The pages of a growing series' room, committed a stretch at a time ahead of its writing:
// faulted in one at a time as the series grow, they would cost about as much as the rest of
// the reading, while this commits them on several threads.
struct CommittedAhead {
    const double *base = nullptr;
    size_t upto = 0;  // values

    // Before v grows to `need` values.
    void ahead(std::vector<double> &v, size_t need) {
        constexpr size_t kStretch = size_t{1} << 22;
        if (v.data() != base) {  // another buffer, resident as far as it is written
            base = v.data();
            upto = v.size();
        }
        if (need <= upto) return;
        const size_t to = std::min(v.capacity(), std::max(need, upto + kStretch));
        if (to > upto) zeb::commit_pages(v.data() + upto, (to - upto) * sizeof(double));
        upto = to;
    }
};

// The pooled samples that the statistics use, from the stations that carry observations: the
// observations where the time and the observation are present, in station and sample order,
// and per experiment key (in the order first met) the model values at the same samples, NaN
// where there is none (also where a station lacks the key). Samples without a time or an
// observation take part in no statistic, so they are not kept.
struct ExpSeries {
    std::vector<double> values;
    CommittedAhead pages;
    size_t met_at = SIZE_MAX;  // the last station whose values it took
};

struct Series {
    size_t stations = 0;  // appended so far
    std::vector<double> obs;
    CommittedAhead obs_pages;
    std::vector<ExpSeries> exp;
};

struct Samples {
    size_t stations = 0;
    Series series;
    std::vector<py::str> keys;  // of the columns of series.exp
    int64_t lo = kNoTime, hi = kNoTime;
    py::object lo_obj, hi_obj;
};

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
// errors pandas gives for a column of another length.
void read_values(const zeb::Call &c, py::handle seq, size_t expected, bool first_column,
                 py::handle na, std::vector<double> &out) {
    auto check = [&](size_t got) { check_length(got, expected, first_column); };
    if (zeb::is_list(seq)) {
        check(py::len(seq));
        zeb::read_list_doubles(seq, na, out);
        check(py::len(seq));  // a number's own conversion may have changed the list
        return;
    }
    const zeb::Doubles d = zeb::as_doubles(c.g("np"), seq, kNotFlat);
    check(d.v.size());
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
// observation and experiment values are lists. While the calling thread holds the GIL and
// runs no Python code, nothing can change those lists, so other threads may read them; once
// the loop runs Python code (a list that needs the interpreter, another kind of station), what
// is read ahead may be stale and it calls drop().
class ReadAhead {
   public:
    // `timestamp` and `datetime` are the date-time types whose objects are read as stamps.
    ReadAhead(const std::vector<py::object> &stations, const ExperimentKeys &is_experiment,
              const py::str &obs_name, py::object na, py::object timestamp,
              py::object datetime)
        : stations_(stations), is_experiment_(is_experiment), obs_name_(obs_name),
          na_(std::move(na)), timestamp_(std::move(timestamp)), datetime_(std::move(datetime)) {
        // The stamps are read from the objects' memory: only date-time types qualify.
        auto *dt = reinterpret_cast<PyTypeObject *>(datetime_.ptr());
        for (const py::object &t : {timestamp_, datetime_})
            if (!PyType_Check(t.ptr()) ||
                !PyType_IsSubtype(reinterpret_cast<PyTypeObject *>(t.ptr()), dt))
                stamps_of_types_ = false;
    }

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
    bool stamps_of_types_ = true;
    std::vector<AheadStation> run_;
    size_t begin_ = 0, end_ = 0, stopped_at_ = SIZE_MAX;
};

// One station's series as read from its lists: time presence, observations, and the values of
// the first `used` entries of `values`, each for the column `columns[k]` of Series::exp.
struct StationBlock {
    size_t room = 0;  // how many samples the series may expect in all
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
    if (s.stations == 0) s.obs.reserve(b.room);
    s.obs_pages.ahead(s.obs, after);
    for (const size_t i : kept) s.obs.push_back(b.obs[i]);
    for (size_t k = 0; k < b.used; ++k) {
        const std::vector<double> &v = b.values[k];
        while (s.exp.size() <= b.columns[k]) {
            ExpSeries &e = s.exp.emplace_back();
            e.values.reserve(b.room);
            e.pages.ahead(e.values, after);
            e.values.assign(before, ks::kNaN);
        }
        ExpSeries &e = s.exp[b.columns[k]];
        // Keys that are equal texts but not equal keys: the first one's values count.
        if (e.met_at == s.stations) continue;
        e.met_at = s.stations;
        e.pages.ahead(e.values, after);
        e.values.resize(after);
        double *out = e.values.data() + before;
        for (const size_t i : kept) *out++ = v[i];
    }
    for (ExpSeries &e : s.exp) {
        e.pages.ahead(e.values, after);
        e.values.resize(after, ks::kNaN);
    }
    ++s.stations;
}

Samples read_samples(zeb::Call &c, py::handle data, const ExperimentKeys &is_experiment) {
    Samples smp;
    const py::str obs_name(is_experiment.obs);
    py::object na = c.g("pd").attr("NA");
    std::unordered_map<std::string, size_t> column_of;
    std::vector<int64_t> stamps;
    size_t room = 0;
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
        if (!collector) {
            // Room for the samples of every station as long as the first: growing the series
            // by reallocation would cost as much as reading them, and room never reached takes
            // no memory.
            room = st.n * py::len(data);
            if (!PyDict_CheckExact(data.ptr())) a = nullptr;  // its length may run code
            const bool threaded = zeb::thread_count(2, room, kThreadedFrom) > 1;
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
        b.room = room;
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
    zeb::run_without_gil(
        tasks, zeb::thread_count(tasks, series.obs.size() * tasks, kThreadedFrom),
        [&](size_t t) {
            if (t == n_exp) {
                // The experiment tasks read the observations meanwhile: where the median needs
                // them reordered, it reorders a copy.
                const std::vector<double> &x = series.obs;
                obs = ks::series_stats_of(ks::SeriesValues{x}, [&x] {
                    std::vector<double> copy(x);
                    return ks::median_inplace(copy);
                });
                return;
            }
            std::vector<double> &y = series.exp[t].values;
            pairs[t] = ks::pair_stats_of(ks::AlignedPairs{series.obs, y},
                                         [&y] { return ks::aligned_median_inplace(y); });
            std::vector<double>().swap(y);  // done with it
        });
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
    if (native) {
        Samples smp = read_samples(c, data, is_experiment);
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
