// statistics/samples.cpp: the pooled samples of the regional statistics read straight from the
// station lists: their time stamps, the lists read ahead on a few threads, and the series grown
// on a helper thread.
#include "samples.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <optional>
#include <unordered_map>
#include <utility>

namespace zeb::statistics {

namespace {

// ---------------------------------------------------------------------------------------------
// Station time stamps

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

// ---------------------------------------------------------------------------------------------
// Station values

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

// The error pandas gives for a column of another length.
void check_length(size_t got, size_t expected, bool first_column) {
    if (got == expected) return;
    if (first_column) zeb::raise(PyExc_ValueError, "All arrays must be of the same length");
    zeb::raise(PyExc_ValueError, zeb::cat("Length of values (", got,
                                          ") does not match length of index (", expected, ")"));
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

// ---------------------------------------------------------------------------------------------
// Pooling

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

// What the loop over the stations looks up in each, and the column of the series that each
// experiment key met so far has (its key is in Samples::keys at that place).
struct StationNames {
    const ExperimentKeys &is_experiment;
    py::str obs;
    py::object na;
    std::unordered_map<std::string, size_t> column_of;
};

// A station's time stamps, from what was read ahead where that is the station's own list;
// `a` (the station as read ahead) becomes null once the list is read here instead.
StationTimes times_of_station(const zeb::Call &c, const py::object &station, AheadStation *&a,
                              std::vector<int64_t> &stamps) {
    c.at();
    py::object times = station[py::str("time")];
    if (a && a->time_read && times.is(a->time)) return times_of_stamps(a->stamps);
    a = nullptr;
    return station_times(c, times, stamps);
}

// A station's observations and experiment values, `n` of each, into `b`, as its times are.
void values_of_station(const zeb::Call &c, const py::object &station, size_t n,
                       StationNames &names, std::vector<py::str> &keys, AheadStation *&a,
                       StationBlock &b) {
    c.at();
    py::object obs = station[names.obs];
    if (a && a->obs_read && obs.is(a->obs)) {
        take_values(obs, n, true, a->obs_values, b.obs);
    } else {
        read_values(c, obs, n, true, names.na, b.obs);
        a = nullptr;
    }
    b.used = 0;
    for (const py::object &key : zeb::snapshot(station)) {
        if (!names.is_experiment(key)) continue;
        auto [it, added] = names.column_of.try_emplace(key.cast<std::string>(), keys.size());
        if (added) keys.push_back(py::reinterpret_borrow<py::str>(key));
        if (b.used == b.values.size()) {
            b.values.emplace_back();
            b.columns.emplace_back();
        }
        c.at();
        py::object values = station[key];
        const size_t u = b.used;
        if (a && u < a->exp.size() && a->exp_read[u] && values.is(a->exp[u])) {
            take_values(values, n, false, a->exp_values[u], b.values[u]);
        } else {
            read_values(c, values, n, false, names.na, b.values[u]);
            a = nullptr;
        }
        b.columns[b.used++] = it->second;
    }
}

// The first and last stamp of all stations so far, with this station's.
void widen_time_range(Samples &smp, const StationTimes &st) {
    if (st.lo != kNoTime && (smp.lo == kNoTime || st.lo < smp.lo)) smp.lo = st.lo;
    if (st.hi != kNoTime && (smp.hi == kNoTime || st.hi > smp.hi)) smp.hi = st.hi;
    keep_earlier(smp.lo_obj, st.lo_obj, true);
    keep_earlier(smp.hi_obj, st.hi_obj, false);
}

void pool_stations(zeb::Call &c, py::handle data, const ExperimentKeys &is_experiment,
                   Samples &smp) {
    StationNames names{is_experiment, py::str(is_experiment.obs), c.g("pd").attr("NA"), {}};
    std::vector<int64_t> stamps;
    std::optional<py::object> zone_of_first;  // of the first station with observations
    // The series grow on a helper thread while this one takes the next stations: their hundreds
    // of megabytes cost page faults when first written.
    std::vector<size_t> kept;
    std::optional<zeb::Handoff<StationBlock>> collector;
    const std::vector<py::object> stations = zeb::snapshot(data.attr("values")());
    ReadAhead ahead(stations, is_experiment, names.obs, names.na, c.g("pd").attr("Timestamp"),
                    py::module_::import("datetime").attr("datetime"));
    for (size_t s = 0; s < stations.size(); ++s) {
        const py::object &station = stations[s];
        // Once a list is read here the way that may run Python code, the lists read ahead may
        // be stale: the rest of the station, and the run, are read afresh.
        AheadStation *a = ahead.at(s);
        StationTimes st = times_of_station(c, station, a, stamps);
        if (!zeb::contains(station, names.obs)) {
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
        values_of_station(c, station, st.n, names, smp.keys, a, b);
        b.ok.swap(st.ok);
        if (!a) ahead.drop();
        collector->submit();
        c.at();
        widen_time_range(smp, st);
        ++smp.stations;
        smp.rows += st.n;
    }
    if (collector) collector->finish();
}

}  // namespace

void keep_earlier(py::object &held, const py::object &candidate, bool earlier) {
    if (!candidate) return;
    if (!held || (earlier ? candidate < held : held < candidate)) held = candidate;
}

std::string values_and_size(size_t n) {
    char size[32];
    std::snprintf(size, sizeof size, "%.1f MiB",
                  static_cast<double>(n) * sizeof(double) / double(1 << 20));
    return std::to_string(n) + " values (" + size + ")";
}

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
                   zeb::cat("Out of memory reading a station's lists for the regional statistics, "
                            "after ", smp.stations, " stations with observations"));
    }
    return smp;
}

}  // namespace zeb::statistics
