// statistics/statistics.cpp: comparison statistics of collocated observation and model series
// (per experiment, with an observation row, pooled over a region), Pearson correlation helpers,
// the statistics bar charts and the one-row summary file.
//
// The numbers come from the kernel in kernel.hpp; the functions here read frames, station lists
// and arrays at the edge and build the result tables.
#include "frame.hpp"
#include "kernel.hpp"

#include <datetime.h>  // field access of datetime objects

#include <string>
#include <unordered_map>
#include <vector>

namespace {

namespace ks = zeb::stats;
using namespace pybind11::literals;

// ---------------------------------------------------------------------------------------------
// Small edges

// `key in container`
bool contains(py::handle container, py::handle key) {
    const int r = PySequence_Contains(container.ptr(), key.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// True when R may come from the kernel: `compute_pearson_r` and the `pearsonr` it calls are the
// originals, whose result the kernel reproduces.
bool native_pearson(const zeb::Call &c) {
    return c.is_own("compute_pearson_r") &&
           c.g("pearsonr").is(py::module_::import("scipy.stats").attr("pearsonr"));
}

// The warnings that the correlation of the scientific library gives for degenerate input.
void pearson_warnings(const ks::PairStats &s) {
    if (!s.constant && !s.near_constant) return;
    py::object stats = py::module_::import("scipy.stats");
    py::object warn = py::module_::import("warnings").attr("warn");
    if (s.constant)
        warn(stats.attr("ConstantInputWarning")(
                 "An input array is constant; the correlation coefficient is not defined."),
             "stacklevel"_a = 2);
    else
        warn(stats.attr("NearConstantInputWarning")(
                 "An input array is nearly constant; the computed correlation coefficient may "
                 "be inaccurate."),
             "stacklevel"_a = 2);
}

// A float64 numpy view or copy of obj (numpy's own conversion), with its values as a span.
struct Doubles {
    py::object array;
    std::span<const double> v;
};

Doubles as_doubles(const zeb::Call &c, py::handle obj) {
    py::object arr = c.g("np").attr("ascontiguousarray")(obj, "dtype"_a = "float64");
    py::buffer_info bi = py::buffer(arr).request();
    if (bi.ndim != 1) zeb::raise(PyExc_ValueError, "Per-column arrays must each be 1-dimensional");
    return {arr, {static_cast<const double *>(bi.ptr), static_cast<size_t>(bi.size)}};
}

// A frame column as float64 with missing values (None, NaN, NA) as NaN.
Doubles column_doubles(const zeb::Call &c, py::handle frame, py::handle name) {
    py::object col = frame[name];
    return as_doubles(c, col.attr("to_numpy")("dtype"_a = "float64",
                                               "na_value"_a = c.g("np").attr("nan")));
}

// Presence flags of a frame's "time" column.
struct Flags {
    py::object array;
    std::span<const uint8_t> v;
};

Flags time_present(py::handle frame) {
    py::object arr = frame[py::str("time")].attr("notna")().attr("to_numpy")();
    py::buffer_info bi = py::buffer(arr).request();
    if (bi.ndim != 1 || bi.itemsize != 1)
        zeb::raise(PyExc_ValueError, "time presence is not a flat boolean array");
    return {arr, {static_cast<const uint8_t *>(bi.ptr), static_cast<size_t>(bi.size)}};
}

py::object to_array(const zeb::Call &c, std::span<const double> v) {
    py::object arr = c.g("np").attr("empty")(v.size(), "dtype"_a = "float64");
    py::buffer_info bi = py::buffer(arr).request(true);
    std::copy(v.begin(), v.end(), static_cast<double *>(bi.ptr));
    return arr;
}

bool has_column(py::handle frame, const py::object &name) {
    return zeb::truth(frame.attr("columns").attr("__contains__")(name));
}

// ---------------------------------------------------------------------------------------------
// Statistics records

// The station_metadata values copied into every row (None where a key is absent).
struct Meta {
    py::object sid, name, lat, lon, ele, sdate, edate;
};

Meta read_meta(py::handle metadata) {
    auto get = [&metadata](const char *key) { return metadata.attr("get")(key); };
    return {get("SID"), get("NAME"), get("LAT"), get("LON"), get("ELE"), get("SDATE"),
            get("EDATE")};
}

void add_meta(py::dict &rec, const Meta &m, py::handle variable, py::handle tavg) {
    rec["SID"] = m.sid;
    rec["NAME"] = m.name;
    rec["LAT"] = m.lat;
    rec["LON"] = m.lon;
    rec["ELE"] = m.ele;
    rec["Variable"] = variable;
    rec["SDATE"] = m.sdate;
    rec["EDATE"] = m.edate;
    rec["plAVG"] = tavg;
}

// An experiment row with fewer than three pairs: its count, no statistics.
py::dict short_record(py::handle exp, size_t n, const Meta &m, py::handle variable,
                      py::handle tavg) {
    py::dict rec;
    rec["Experiment"] = exp;
    rec["Count"] = py::int_(n);
    for (const char *k : {"R", "R2", "RMSE", "MB", "Bias", "STD_dev", "Mean", "Min", "Max",
                          "Average", "Median"})
        rec[k] = py::float_(ks::kNaN);
    add_meta(rec, m, variable, tavg);
    return rec;
}

py::dict full_record(py::handle exp, const ks::PairStats &s, py::object r, py::object r2,
                     const Meta &m, py::handle variable, py::handle tavg) {
    py::dict rec;
    rec["Experiment"] = exp;
    rec["R"] = r;
    rec["R2"] = r2;
    rec["RMSE"] = py::float_(s.rmse);
    rec["MB"] = py::float_(s.mb);
    rec["Bias"] = py::float_(-s.mb);
    rec["STD_dev"] = py::float_(s.std_dev);
    rec["Mean"] = py::float_(s.mean);
    rec["Min"] = py::float_(s.min);
    rec["Max"] = py::float_(s.max);
    rec["Average"] = py::float_(s.mean);
    rec["Median"] = py::float_(s.median);
    rec["Count"] = py::int_(s.n);
    add_meta(rec, m, variable, tavg);
    return rec;
}

py::dict obs_record(const ks::SeriesStats &s, const Meta &m, py::handle variable,
                    py::handle tavg) {
    py::dict rec;
    rec["Experiment"] = "obs";
    for (const char *k : {"R", "R2", "RMSE", "MB", "Bias"}) rec[k] = py::float_(ks::kNaN);
    rec["STD_dev"] = py::float_(s.std_dev);
    rec["Mean"] = py::float_(s.mean);
    rec["Min"] = py::float_(s.min);
    rec["Max"] = py::float_(s.max);
    rec["Average"] = py::float_(s.mean);
    rec["Median"] = py::float_(s.median);
    rec["Count"] = py::int_(s.n);
    add_meta(rec, m, variable, tavg);
    return rec;
}

// The row of one experiment from its gathered pairs. R comes from the kernel when the
// correlation functions are the originals, else from the module's `compute_pearson_r` given
// the pairs as arrays.
py::dict experiment_record(zeb::Call &c, py::handle exp, std::vector<double> &xs,
                           std::vector<double> &ys, bool native, const Meta &m,
                           py::handle variable, py::handle tavg) {
    const size_t n = xs.size();
    if (n <= 2) return short_record(exp, n, m, variable, tavg);
    py::object r, r2;
    if (!native) {
        r = c.g("compute_pearson_r")(to_array(c, xs), to_array(c, ys));
        r2 = zeb::truth(c.g("np").attr("isnan")(r)) ? py::object(py::float_(ks::kNaN)) : r * r;
    }
    const ks::PairStats s = ks::pair_stats(xs, ys);
    if (native) {
        pearson_warnings(s);
        r = py::float_(s.r);
        r2 = py::float_(std::isnan(s.r) ? ks::kNaN : s.r * s.r);
    }
    return full_record(exp, s, r, r2, m, variable, tavg);
}

py::object frame_of(const zeb::Call &c, const std::vector<py::dict> &records) {
    py::list rows;
    for (const py::dict &r : records) rows.append(r);
    return c.g("pd").attr("DataFrame")(rows);
}

// The observation row in front of the per-experiment table, aligned by column name.
py::object with_obs_row(const zeb::Call &c, const py::dict &obs, py::object table) {
    py::object pd = c.g("pd");
    py::list first;
    first.append(obs);
    return pd.attr("concat")(py::make_tuple(pd.attr("DataFrame")(first), table),
                             "ignore_index"_a = true);
}

// ---------------------------------------------------------------------------------------------
// compute_statistics_from_collocated_df, compute_statistics_from_collocated_df_with_obs_entry

py::object compute_statistics_from_collocated_df(zeb::Call &c) {
    py::object df = c.obj(0);
    py::handle metadata = c.arg(1), variable = c.arg(2), experiments = c.arg(3), tavg = c.arg(4);
    const bool debug = c.truth(5);
    c.start_banner(debug);
    const std::string var = zeb::str(variable);
    py::object pd = c.g("pd");
    c.at(__LINE__);
    df[py::str("time")] = pd.attr("to_datetime")(df[py::str("time")]);

    // The pairs are taken in time order where R is handed to a replaced correlation function;
    // the kernel's numbers do not depend on the order.
    c.at(__LINE__);
    const bool native = native_pearson(c);
    py::object src = native ? df
                            : df.attr("sort_values")("time").attr("reset_index")("drop"_a = true);
    const py::str obs_col(var + "_obs");
    c.at(__LINE__);
    if (!has_column(src, obs_col))
        zeb::raise(PyExc_ValueError,
                   "Observation column '" + var + "_obs' not found in DataFrame.");

    const Meta meta = read_meta(metadata);
    Flags time_ok;
    Doubles obs;
    std::vector<double> xs, ys;
    std::vector<py::dict> records;
    // The list is walked as it stands at each step, like a loop over it.
    for (size_t i = 0; i < py::len(experiments); ++i) {
        py::object exp = experiments[py::int_(i)];
        c.at(__LINE__);
        const std::string col = var + "_" + zeb::format(exp);
        const py::str col_name(col);
        if (!has_column(src, col_name)) {
            c.warning(col + " not found in DataFrame. Skipping.");
            continue;
        }
        if (!obs.array) {
            c.at(__LINE__);
            time_ok = time_present(src);
            obs = column_doubles(c, src, obs_col);
        }
        c.at(__LINE__);
        const Doubles mod = column_doubles(c, src, col_name);
        const size_t n = ks::gather_pairs(obs.v, mod.v, time_ok.v, xs, ys);
        if (debug) c.debug(zeb::format(exp) + ": After dropna: " + std::to_string(n) + " rows");
        c.at(__LINE__);
        records.push_back(experiment_record(c, exp, xs, ys, native, meta, variable, tavg));
    }
    c.end_banner(debug);
    c.at(__LINE__);
    return frame_of(c, records);
}

py::object compute_statistics_from_collocated_df_with_obs_entry(zeb::Call &c) {
    py::object df = c.obj(0);
    py::handle metadata = c.arg(1), variable = c.arg(2), tavg = c.arg(4);
    const bool debug = c.truth(5);
    c.start_banner(debug);
    c.at(__LINE__);
    py::object table = c.g("compute_statistics_from_collocated_df")(
        "df"_a = df, "station_metadata"_a = metadata, "variable"_a = variable,
        "experiments"_a = c.arg(3), "tavg"_a = tavg, "debug"_a = c.arg(5));

    c.at(__LINE__);
    const py::str obs_col(zeb::str(variable) + "_obs");
    const Flags time_ok = time_present(df);
    const Doubles obs = column_doubles(c, df, obs_col);
    std::vector<double> xs;
    const ks::SeriesStats s = ks::series_stats(obs.v, time_ok.v, xs);
    py::object result = table;
    if (s.n >= 1) {
        c.at(__LINE__);
        result = with_obs_row(c, obs_record(s, read_meta(metadata), variable, tavg), table);
    }
    c.end_banner(debug);
    return result;
}

// ---------------------------------------------------------------------------------------------
// Regional pooling

// The station's time stamps: presence per sample, and the first and last present stamp.
// Lists of ISO texts of one layout or of naive datetimes are read here; anything else goes to
// pandas, whose conversion these readings agree with.
struct StationTimes {
    size_t n = 0;
    std::vector<uint8_t> ok;
    int64_t lo = ks::kNoTime, hi = ks::kNoTime;  // read here, microseconds
    py::object lo_obj, hi_obj;                   // from pandas
};

void add_stamp(StationTimes &st, int64_t us) {
    if (st.lo == ks::kNoTime || us < st.lo) st.lo = us;
    if (st.hi == ks::kNoTime || us > st.hi) st.hi = us;
}

bool read_iso_texts(const py::list &times, StationTimes &st) {
    size_t len = 0;
    char sep = 0;
    bool first = true;
    for (py::handle item : times) {
        if (!PyUnicode_CheckExact(item.ptr())) return false;
        Py_ssize_t size = 0;
        const char *s = PyUnicode_AsUTF8AndSize(item.ptr(), &size);
        if (!s) throw py::error_already_set();
        const std::string_view text(s, static_cast<size_t>(size));
        // One layout per station, as the parser that infers it from the first text requires.
        if (first) {
            len = text.size();
            sep = len > 10 ? text[10] : 0;
            first = false;
        } else if (text.size() != len || (len > 10 && text[10] != sep)) {
            return false;
        }
        int64_t us;
        if (!ks::parse_iso(text, us)) return false;
        add_stamp(st, us);
    }
    st.ok.assign(times.size(), 1);
    return true;
}

bool read_datetimes(const py::list &times, py::handle timestamp_type, py::handle datetime_type,
                    StationTimes &st) {
    for (py::handle item : times) {
        PyObject *o = item.ptr();
        if (!(Py_TYPE(o) == reinterpret_cast<PyTypeObject *>(timestamp_type.ptr()) ||
              Py_TYPE(o) == reinterpret_cast<PyTypeObject *>(datetime_type.ptr())) ||
            PyDateTime_DATE_GET_TZINFO(o) != Py_None)
            return false;
        add_stamp(st, ks::micros(PyDateTime_GET_YEAR(o), PyDateTime_GET_MONTH(o),
                                 PyDateTime_GET_DAY(o), PyDateTime_DATE_GET_HOUR(o),
                                 PyDateTime_DATE_GET_MINUTE(o), PyDateTime_DATE_GET_SECOND(o),
                                 PyDateTime_DATE_GET_MICROSECOND(o)));
    }
    st.ok.assign(times.size(), 1);
    return true;
}

StationTimes station_times(const zeb::Call &c, py::handle times) {
    StationTimes st;
    py::object pd = c.g("pd");
    if (PyList_CheckExact(times.ptr())) {
        const py::list list = py::reinterpret_borrow<py::list>(times);
        st.n = list.size();
        if (st.n == 0) return st;
        py::handle first = list[0];
        if (PyUnicode_CheckExact(first.ptr())) {
            if (read_iso_texts(list, st)) return st;
        } else if (read_datetimes(list, pd.attr("Timestamp"),
                                  py::module_::import("datetime").attr("datetime"), st)) {
            return st;
        }
        st = StationTimes{};  // a partial reading is dropped; pandas reads the whole list
    }
    py::object converted = pd.attr("to_datetime")(times);
    st.n = py::len(converted);
    py::object present = c.g("np").attr("ascontiguousarray")(
        pd.attr("notna")(converted), "dtype"_a = "uint8");
    py::buffer_info bi = py::buffer(present).request();
    const auto *p = static_cast<const uint8_t *>(bi.ptr);
    st.ok.assign(p, p + bi.size);
    if (std::find(st.ok.begin(), st.ok.end(), 1) != st.ok.end()) {
        st.lo_obj = converted.attr("min")();
        st.hi_obj = converted.attr("max")();
    }
    return st;
}

// The pooled samples of the stations that carry observations: time presence, observations and
// one column per experiment key in the order first met (NaN where a station lacks the key).
struct Pool {
    size_t stations = 0;
    std::vector<uint8_t> ok;
    std::vector<double> obs;
    std::vector<py::str> keys;
    std::vector<std::vector<double>> exp;
    int64_t lo = ks::kNoTime, hi = ks::kNoTime;
    py::object lo_obj, hi_obj;
};

// Appends the numbers of seq (a list read item by item, or anything numpy converts) to out.
void append_values(const zeb::Call &c, py::handle seq, size_t expected, bool first_column,
                   py::handle na, std::vector<double> &out) {
    auto mismatch = [&](size_t got) {
        if (first_column) zeb::raise(PyExc_ValueError, "All arrays must be of the same length");
        zeb::raise(PyExc_ValueError, "Length of values (" + std::to_string(got) +
                                         ") does not match length of index (" +
                                         std::to_string(expected) + ")");
    };
    if (PyList_CheckExact(seq.ptr())) {
        const py::list list = py::reinterpret_borrow<py::list>(seq);
        if (list.size() != expected) mismatch(list.size());
        // The size is read again at each step: a number's own conversion may run code.
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list.ptr()); ++i) {
            PyObject *o = PyList_GET_ITEM(list.ptr(), i);
            if (PyFloat_Check(o)) {
                out.push_back(PyFloat_AS_DOUBLE(o));
            } else if (o == Py_None || o == na.ptr()) {
                out.push_back(ks::kNaN);
            } else {
                const double v = PyFloat_AsDouble(o);
                if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
                out.push_back(v);
            }
        }
        if (list.size() != expected) mismatch(list.size());
        return;
    }
    const Doubles d = as_doubles(c, seq);
    if (d.v.size() != expected) mismatch(d.v.size());
    out.insert(out.end(), d.v.begin(), d.v.end());
}

// Room for the samples of every station as long as the first; reallocating the pooled
// columns while they grow would cost as much as reading them.
void reserve(Pool &pool, size_t rows) {
    pool.ok.reserve(rows);
    pool.obs.reserve(rows);
}

void keep_earlier(py::object &held, const py::object &candidate, bool earlier) {
    if (!candidate) return;
    if (!held || (earlier ? candidate < held : held < candidate)) held = candidate;
}

Pool pool_stations(zeb::Call &c, py::handle data, const std::string &var) {
    Pool pool;
    const std::string prefix = var + "_";
    const std::string obs_key = var + "_obs";
    const py::str obs_name(obs_key);
    py::object na = c.g("pd").attr("NA");
    std::unordered_map<std::string, size_t> column_of;
    for (py::handle station : py::list(data.attr("values")())) {
        c.at(__LINE__);
        StationTimes st = station_times(c, station[py::str("time")]);
        c.at(__LINE__);
        if (!contains(station, obs_name)) continue;
        const size_t before = pool.ok.size();
        if (pool.stations == 0) reserve(pool, st.n * py::len(data));
        c.at(__LINE__);
        append_values(c, station[obs_name], st.n, true, na, pool.obs);
        for (py::handle key : station) {
            if (!PyUnicode_Check(key.ptr())) continue;
            const std::string k = py::reinterpret_borrow<py::str>(key);
            if (k.size() < prefix.size() || k.compare(0, prefix.size(), prefix) != 0 ||
                k == obs_key)
                continue;
            auto [it, added] = column_of.try_emplace(k, pool.keys.size());
            if (added) {
                pool.keys.push_back(py::reinterpret_borrow<py::str>(key));
                pool.exp.emplace_back().reserve(pool.obs.capacity());
                pool.exp.back().assign(before, ks::kNaN);
            }
            std::vector<double> &col = pool.exp[it->second];
            c.at(__LINE__);
            append_values(c, station[key], st.n, false, na, col);
        }
        pool.ok.insert(pool.ok.end(), st.ok.begin(), st.ok.end());
        for (std::vector<double> &col : pool.exp) col.resize(pool.ok.size(), ks::kNaN);
        if (st.lo != ks::kNoTime && (pool.lo == ks::kNoTime || st.lo < pool.lo)) pool.lo = st.lo;
        if (st.hi != ks::kNoTime && (pool.hi == ks::kNoTime || st.hi > pool.hi)) pool.hi = st.hi;
        c.at(__LINE__);
        keep_earlier(pool.lo_obj, st.lo_obj, true);
        keep_earlier(pool.hi_obj, st.hi_obj, false);
        ++pool.stations;
    }
    return pool;
}

// "%Y-%m-%d" of the earliest or latest pooled stamp; NaT's own error where there is none.
py::object pooled_date(const zeb::Call &c, int64_t us, py::object from_pandas, bool earliest) {
    py::object pd = c.g("pd");
    py::object stamp = from_pandas;
    if (us != ks::kNoTime) {
        py::object mine = pd.attr("Timestamp")(us, "unit"_a = "us");
        keep_earlier(stamp, mine, earliest);
    }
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
py::list experiment_names(const std::vector<py::str> &keys, const std::string &prefix) {
    py::list names;
    for (const py::str &k : keys) names.append(k.attr("removeprefix")(prefix));
    return names;
}

// The pooled station frames as pandas builds them (for the replaced-callee path and the
// dictionary variant): one frame per station with observations, concatenated.
py::object pooled_frame(zeb::Call &c, py::handle data, const std::string &var, bool keyed) {
    py::object pd = c.g("pd");
    const std::string prefix = var + "_";
    const py::str obs_name(var + "_obs");
    py::list frames;
    py::dict by_site;
    for (auto item : py::reinterpret_borrow<py::dict>(data)) {
        py::handle station = item.second;
        c.at(__LINE__);
        py::object times = pd.attr("to_datetime")(station[py::str("time")]);
        if (!contains(station, obs_name)) continue;
        py::dict columns;
        columns["time"] = times;
        columns[obs_name] = station[obs_name];
        c.at(__LINE__);
        py::object frame = pd.attr("DataFrame")(columns);
        for (py::handle key : station) {
            if (!PyUnicode_Check(key.ptr())) continue;
            const std::string k = py::reinterpret_borrow<py::str>(key);
            if (k.compare(0, prefix.size(), prefix) != 0 || k == var + "_obs") continue;
            c.at(__LINE__);
            frame[key] = station[key];
        }
        if (keyed)
            by_site[item.first] = frame;
        else
            frames.append(frame);
    }
    if (keyed) frames = py::list(by_site.attr("values")());
    if (!keyed && frames.empty()) return py::object();
    c.at(__LINE__);
    return pd.attr("concat")(frames, "axis"_a = 0, "ignore_index"_a = true);
}

std::vector<py::str> experiment_keys(py::handle frame, const std::string &var) {
    std::vector<py::str> keys;
    const std::string prefix = var + "_";
    for (py::handle col : frame.attr("columns")) {
        if (!PyUnicode_Check(col.ptr())) continue;
        const std::string k = py::reinterpret_borrow<py::str>(col);
        if (k.compare(0, prefix.size(), prefix) == 0 && k != var + "_obs")
            keys.push_back(py::reinterpret_borrow<py::str>(col));
    }
    return keys;
}

py::object sorted_by_time(const zeb::Call &c, py::object frame) {
    frame[py::str("time")] = c.g("pd").attr("to_datetime")(frame[py::str("time")]);
    return frame.attr("sort_values")("time");
}

py::object frame_date(py::handle frame, const char *which) {
    return frame[py::str("time")].attr(which)().attr("strftime")("%Y-%m-%d");
}

// The tables of the two builders for the pooled samples, worked out here without building the
// pooled frame: the same rows, banners and debug lines as calling them.
py::object regional_tables(zeb::Call &c, Pool &pool, const py::list &experiments,
                           const py::dict &metadata, py::handle variable, py::handle tavg,
                           bool debug) {
    const std::string kWithObs = "compute_statistics_from_collocated_df_with_obs_entry";
    const std::string kTable = "compute_statistics_from_collocated_df";
    c.start_banner(debug, kWithObs);
    c.start_banner(debug, kTable);
    const Meta meta = read_meta(metadata);
    std::vector<double> xs, ys;
    xs.reserve(pool.ok.size());
    ys.reserve(pool.ok.size());
    std::vector<py::dict> records;
    for (size_t j = 0; j < pool.exp.size(); ++j) {
        py::handle exp = experiments[j];
        const size_t n = ks::gather_pairs(pool.obs, pool.exp[j], pool.ok, xs, ys);
        if (debug) c.debug(zeb::format(exp) + ": After dropna: " + std::to_string(n) + " rows");
        c.at(__LINE__);
        records.push_back(experiment_record(c, exp, xs, ys, true, meta, variable, tavg));
        std::vector<double>().swap(pool.exp[j]);  // done with it
    }
    c.end_banner(debug, kTable);
    c.at(__LINE__);
    py::object table = frame_of(c, records);
    const ks::SeriesStats s = ks::series_stats(pool.obs, pool.ok, xs);
    if (s.n >= 1) table = with_obs_row(c, obs_record(s, meta, variable, tavg), table);
    c.end_banner(debug, kWithObs);
    return table;
}

py::object compute_regional_statistics(zeb::Call &c) {
    py::handle data = c.arg(0), variable = c.arg(1), tavg = c.arg(2);
    const bool debug = c.truth(3);
    c.start_banner(debug);
    const std::string var = zeb::str(variable);
    const std::string prefix = var + "_";
    // The builders' work is done in place unless a caller has replaced one of them.
    c.at(__LINE__);
    const bool native = c.is_own("compute_statistics_from_collocated_df_with_obs_entry") &&
                        c.is_own("compute_statistics_from_collocated_df") &&
                        native_pearson(c);
    if (native) {
        Pool pool = pool_stations(c, data, var);
        if (pool.stations == 0) {
            c.warning("No valid station data found for regional statistics.");
            return c.g("pd").attr("DataFrame")();
        }
        const py::list experiments = experiment_names(pool.keys, prefix);
        c.at(__LINE__);
        py::object sdate = pooled_date(c, pool.lo, pool.lo_obj, true);
        py::object edate = pooled_date(c, pool.hi, pool.hi_obj, false);
        const py::dict metadata = regional_metadata(c, sdate, edate);
        c.end_banner(debug);
        return regional_tables(c, pool, experiments, metadata, variable, tavg, debug);
    }

    py::object df = pooled_frame(c, data, var, false);
    if (!df) {
        c.warning("No valid station data found for regional statistics.");
        return c.g("pd").attr("DataFrame")();
    }
    c.at(__LINE__);
    df = sorted_by_time(c, df);
    const py::list experiments = experiment_names(experiment_keys(df, var), prefix);
    c.at(__LINE__);
    const py::dict metadata =
        regional_metadata(c, frame_date(df, "min"), frame_date(df, "max"));
    c.end_banner(debug);
    c.at(__LINE__);
    return c.g("compute_statistics_from_collocated_df_with_obs_entry")(
        "df"_a = df, "station_metadata"_a = metadata, "variable"_a = variable,
        "experiments"_a = experiments, "tavg"_a = tavg, "debug"_a = c.arg(3));
}

py::object compute_regional_statistics_from_collocated_dict(zeb::Call &c) {
    py::handle data = c.arg(0), variable = c.arg(1), tavg = c.arg(2);
    const bool debug = c.truth(3);
    c.start_banner(debug);
    const std::string var = zeb::str(variable);
    py::object df = pooled_frame(c, data, var, true);
    c.at(__LINE__);
    py::list subset;
    subset.append(py::str(var + "_obs"));
    df = sorted_by_time(c, df.attr("dropna")("subset"_a = subset));
    const py::list experiments = experiment_names(experiment_keys(df, var), var + "_");
    c.at(__LINE__);
    const py::dict metadata =
        regional_metadata(c, frame_date(df, "min"), frame_date(df, "max"));
    c.at(__LINE__);
    py::object table = c.g("compute_statistics_from_collocated_df")(
        "df"_a = df, "station_metadata"_a = metadata, "variable"_a = variable,
        "experiments"_a = experiments, "tavg"_a = tavg, "debug"_a = c.arg(3));
    c.end_banner(debug);
    return table;
}

// ---------------------------------------------------------------------------------------------
// plot_statistics

struct MetricGroup {
    const char *name, *file_part;
    const char *columns[6];  // in bar order, closed by nullptr
    bool counts;             // sample counts written at the foot of each bar group
};

const MetricGroup kGroups[] = {
    {"Correlation Metrics", "Correlation_Metrics", {"R", "R2", nullptr}, false},
    {"Error Metrics", "Error_Metrics", {"RMSE", "MB", "Bias", "STD_dev", nullptr}, false},
    {"Descriptive Statistics", "Descriptive_Statistics",
     {"Average", "Median", "Mean", "Min", "Max", nullptr}, true},
};

const char *const kRequiredColumns[] = {"Experiment", "R",   "R2",  "RMSE",    "MB",
                                        "Bias",       "STD_dev", "Mean", "Min", "Max",
                                        "Average",    "Median",  "Count"};

void count_labels(zeb::Call &c, py::handle df, py::handle plt) {
    c.at(__LINE__);
    py::object counts =
        df.attr("set_index")("Experiment")[py::str("Count")].attr("to_dict")();
    size_t i = 0;
    for (py::handle exp : df[py::str("Experiment")]) {
        c.at(__LINE__);
        py::object count = counts.attr("get")(exp, 0);
        const std::string label = zeb::str(py::int_(count));
        plt.attr("text")(i, plt.attr("ylim")()[py::int_(0)], label, "ha"_a = "center",
                         "fontsize"_a = 10, "color"_a = "black", "rotation"_a = 0);
        ++i;
    }
}

void draw_group(zeb::Call &c, py::handle df, const MetricGroup &g, const std::string &root,
                py::handle formats, py::handle plt) {
    py::list columns;
    for (const char *const *col = g.columns; *col; ++col) columns.append(*col);
    c.at(__LINE__);
    df.attr("plot")("kind"_a = "bar", "x"_a = "Experiment", "y"_a = columns,
                    "figsize"_a = py::make_tuple(12, 6), "rot"_a = 45, "legend"_a = true);
    c.at(__LINE__);
    plt.attr("title")(std::string(g.name) + " across Model Experiments");
    plt.attr("ylabel")("Value");
    plt.attr("xlabel")("Model Experiment");
    plt.attr("grid")("axis"_a = "y", "linestyle"_a = "--", "alpha"_a = 0.7);
    if (g.counts) count_labels(c, df, plt);
    for (py::handle fmt : formats) {
        const std::string word = zeb::format(fmt);
        if (zeb::has_path_separator(word)) {  // it would lead out of the output folder
            c.warning("Plot format '" + word +
                      "' contains a path separator. Skipping this format...");
            continue;
        }
        const std::string file = root + "_" + g.file_part + "." + word;
        c.at(__LINE__);
        plt.attr("savefig")(file, "dpi"_a = 300, "bbox_inches"_a = "tight");
        c.info("Saved: " + file);
    }
}

py::object plot_statistics(zeb::Call &c) {
    py::handle stats_file = c.arg(0), output_file = c.arg(1), formats = c.arg(2);
    const bool debug = c.truth(3);
    c.start_banner(debug);
    py::object os = c.g("os");
    c.at(__LINE__);
    if (!zeb::truth(os.attr("path").attr("exists")(stats_file))) {
        c.warning("File " + zeb::format(stats_file) + " not found. Skipping statistics plot...");
        return py::none();
    }
    c.at(__LINE__);
    py::object df = c.g("pd").attr("read_csv")(stats_file);
    py::list missing;
    for (const char *col : kRequiredColumns)
        if (!has_column(df, py::str(col))) missing.append(col);
    if (!missing.empty()) {
        c.warning("Missing columns in stats file: " + zeb::repr(missing) +
                  ". Skipping statistics plot...");
        return py::none();
    }
    c.at(__LINE__);
    const std::string root =
        zeb::format(os.attr("path").attr("splitext")(output_file)[py::int_(0)]);
    py::object plt = c.g("plt");
    for (const MetricGroup &g : kGroups) {
        // Every figure opened for the group is closed again, also when drawing or saving fails.
        py::set before(plt.attr("get_fignums")());
        try {
            draw_group(c, df, g, root, formats, plt);
        } catch (...) {
            for (py::handle num : plt.attr("get_fignums")())
                if (!before.contains(num)) plt.attr("close")(num);
            throw;
        }
        for (py::handle num : plt.attr("get_fignums")())
            if (!before.contains(num)) plt.attr("close")(num);
    }
    c.end_banner(debug);
    return py::none();
}

// ---------------------------------------------------------------------------------------------
// Pearson correlation helpers

py::object compute_pearson_r(zeb::Call &c) {
    py::handle obs = c.arg(0), mod = c.arg(1);
    c.at(__LINE__);
    if (py::len(obs) > 1 && py::len(mod) > 1) {
        c.at(__LINE__);
        return c.g("pearsonr")(obs, mod)[py::int_(0)];
    }
    return c.g("np").attr("nan");
}

py::object compute_pearson_r_with_shift(zeb::Call &c) {
    py::object obs_series = c.obj(0), shift = c.obj(2);
    py::object pd = c.g("pd");
    py::object shifted = obs_series;
    c.at(__LINE__);
    if (shift.not_equal(py::int_(0))) {
        shifted = obs_series.attr("copy")();
        c.at(__LINE__);
        py::object index = shifted.attr("index");
        shifted.attr("index") = index + pd.attr("DateOffset")("months"_a = shift);
    }
    c.at(__LINE__);
    py::object merged = pd.attr("merge")(shifted, c.arg(1), "left_index"_a = true,
                                         "right_index"_a = true, "how"_a = "inner");
    if (py::len(merged) > 1) {
        c.at(__LINE__);
        py::object iloc = merged.attr("iloc");
        return c.g("compute_pearson_r")(iloc[py::make_tuple(py::slice(), 0)],
                                        iloc[py::make_tuple(py::slice(), 1)]);
    }
    return c.g("np").attr("nan");
}

// The observations and model values where neither is missing, as numpy arrays.
std::pair<py::object, py::object> valid_pairs(const zeb::Call &c) {
    py::object np = c.g("np");
    py::object obs = np.attr("array")(c.arg(0));
    py::object mod = np.attr("array")(c.arg(1));
    py::object mask = ~np.attr("isnan")(mod) & ~np.attr("isnan")(obs);
    return {obs[mask], mod[mask]};
}

// The terms of the manual coefficient: means, numerator and the product of the two root sums.
struct Terms {
    py::object obs_mean, mod_mean, numerator, denominator;
};

Terms pearson_terms(const zeb::Call &c, const py::object &obs, const py::object &mod) {
    py::object np = c.g("np");
    Terms t;
    t.obs_mean = np.attr("mean")(obs);
    t.mod_mean = np.attr("mean")(mod);
    py::object dx = obs - t.obs_mean, dy = mod - t.mod_mean;
    t.numerator = np.attr("sum")(dx * dy);
    t.denominator = np.attr("sqrt")(np.attr("sum")(dx * dx)) *
                    np.attr("sqrt")(np.attr("sum")(dy * dy));
    return t;
}

py::object compute_pearson_r_with_shift2(zeb::Call &c) {
    py::object shift = c.obj(2);
    c.at(__LINE__);
    auto [obs, mod] = valid_pairs(c);
    py::object nan = c.g("np").attr("nan");
    if (py::len(obs) < 3) return nan;
    c.at(__LINE__);
    const py::int_ zero(0);
    if (shift > zero) {
        obs = obs[py::slice(py::none(), -shift, py::none())];
        mod = mod[py::slice(shift, py::none(), py::none())];
    } else if (shift < zero) {
        obs = obs[py::slice(-shift, py::none(), py::none())];
        mod = mod[py::slice(py::none(), shift, py::none())];
    }
    // The lag may leave too few pairs for a coefficient.
    if (py::len(obs) < 3) return nan;
    c.at(__LINE__);
    const Terms t = pearson_terms(c, obs, mod);
    if (t.denominator.equal(zero)) return nan;
    return t.numerator / t.denominator;
}

py::object compute_pearson_r2(zeb::Call &c) {
    c.at(__LINE__);
    auto [obs, mod] = valid_pairs(c);
    py::object np = c.g("np");
    if (py::len(obs) < 3) return np.attr("nan");
    c.at(__LINE__);
    const Terms t = pearson_terms(c, obs, mod);
    if (t.denominator.equal(py::int_(0))) return np.attr("nan");
    py::object r = t.numerator / t.denominator;
    py::object flipped =
        np.attr("sum")((obs - t.obs_mean) * (-mod - t.mod_mean)) / t.denominator;
    c.at(__LINE__);
    c.print("Mean(obs)=" + zeb::format(t.obs_mean) + ", Mean(mod)=" + zeb::format(t.mod_mean));
    c.print("Numerator=" + zeb::format(t.numerator) +
            ", Denominator=" + zeb::format(t.denominator));
    c.print("Pearson R=" + zeb::format(r));
    c.print("Flipped Pearson R=" + zeb::format(flipped));
    return r;
}

// ---------------------------------------------------------------------------------------------
// save_stats

const char *const kSummaryKeys[] = {"R", "R_squared", "RMSE", "MB", "Bias", "STD_dev"};

// The summary's file: ".csv" becomes "_stats.csv" in the file's own name; the directories
// are kept as given.
std::string summary_name(const zeb::Call &c, const std::string &path) {
    py::object os_path = c.g("os").attr("path");
    size_t cut = 0;
    for (const char *attr : {"sep", "altsep"}) {
        py::object sep = os_path.attr(attr);
        if (sep.is_none()) continue;
        const size_t at = path.rfind(sep.cast<std::string>());
        if (at != std::string::npos) cut = std::max(cut, at + 1);
    }
    std::string name = path.substr(cut);
    const std::string from = ".csv", to = "_stats.csv";
    for (size_t at = name.find(from); at != std::string::npos;
         at = name.find(from, at + to.size()))
        name.replace(at, from.size(), to);
    return path.substr(0, cut) + name;
}

py::object save_stats(zeb::Call &c) {
    py::handle stats = c.arg(0);
    py::dict values;
    py::list names;
    for (const char *key : kSummaryKeys) {
        c.at(__LINE__);
        values[key] = stats[py::str(key)];
        names.append(key);
    }
    c.at(__LINE__);
    py::dict outer;
    outer["dateTime"] = values;
    // The column order is set here, whatever order the frame library gives the keys.
    py::object frame = c.g("pd").attr("DataFrame")(outer).attr("T")[names];
    c.at(__LINE__);
    const std::string file =
        summary_name(c, c.g("os").attr("fsdecode")(c.arg(1)).cast<std::string>());
    c.at(__LINE__);
    frame.attr("to_csv")(file);
    c.print("Statistics saved to " + file);
    return py::none();
}

// ---------------------------------------------------------------------------------------------
// Module body

using zeb::Param;
using zeb::Type;

void body(zeb::Body &b) {
    b.import("os", __LINE__);
    b.import("re", __LINE__);
    b.import("csv", __LINE__);
    b.import("sys", __LINE__);
    b.import("glob", __LINE__);
    b.import("time", __LINE__);
    b.import("cftime", __LINE__);
    b.import("logging", __LINE__);
    b.import_as("numpy", "np", __LINE__);
    b.import_as("pandas", "pd", __LINE__);
    b.import_as("xarray", "xr", __LINE__);
    b.import_as("matplotlib.pyplot", "plt", __LINE__);
    b.from_import("scipy.stats", {"pearsonr"}, __LINE__);

    b.def("plot_statistics", {"stats_file", "output_file", "save_plot_formats", "debug"},
          "plot_statistics(stats_file, output_file, save_plot_formats, debug)\n"
          "\n"
          "Plots grouped model statistics from the computed statistics file.\n"
          "\n"
          "Parameters:\n"
          "    stats_file (str): Path to the CSV file containing computed statistics.\n"
          "    output_file (str): Base path of the output file (without suffix), to append "
          "_<group>.ext.\n"
          "    save_plot_formats (str): File extension for the plots (e.g., 'png').",
          plot_statistics, __LINE__);
    b.def("compute_regional_statistics",
          {Param("data", Type::Dict), Param("variable", Type::Str), Param("tavg", Type::Str),
           Param("debug", py::bool_(false))},
          "compute_regional_statistics(dict data: dict, str variable: str, str tavg: str, "
          "debug: bool = False) -> pd.DataFrame\n"
          "\n"
          "Computes regional (merged across all stations) statistics while preserving the "
          "output format\n"
          "of compute_statistics_from_collocated_df.\n"
          "\n"
          "Args:\n"
          "    data (dict): site_id → station data dictionary.\n"
          "    variable (str): Variable name (e.g., 'HNO3').\n"
          "    tavg (str): Averaging string (e.g., 'weekly').\n"
          "    debug (bool): Enable logging.\n"
          "\n"
          "Returns:\n"
          "    pd.DataFrame: DataFrame with one row per experiment (regional stats).",
          compute_regional_statistics, __LINE__);
    b.def("compute_regional_statistics_from_collocated_dict",
          {Param("data", Type::Dict), Param("variable", Type::Str), Param("tavg", Type::Str),
           Param("debug", py::bool_(false))},
          "compute_regional_statistics_from_collocated_dict(dict data: dict, str variable: "
          "str, str tavg: str, debug: bool = False) -> pd.DataFrame\n"
          "\n"
          "Compute regional statistics from collocated site-wise data dictionary.\n"
          "Each experiment is aggregated across all stations.\n"
          "\n"
          "Args:\n"
          "    data (dict): site_id → station data (with obs and model time series).\n"
          "    variable (str): Variable name prefix.\n"
          "    tavg (str): Averaging descriptor (e.g. 'weekly').\n"
          "    debug (bool): Enable debug logging.\n"
          "\n"
          "Returns:\n"
          "    pd.DataFrame: One row per experiment with regional statistics.",
          compute_regional_statistics_from_collocated_dict, __LINE__);
    b.def("compute_statistics_from_collocated_df",
          {"df", Param("station_metadata", Type::Dict), Param("variable", Type::Str),
           Param("experiments", Type::List), Param("tavg", Type::Str),
           Param("debug", py::bool_(false))},
          "compute_statistics_from_collocated_df(df: pd.DataFrame, dict station_metadata: "
          "dict, str variable: str, list experiments: list, str tavg: str, debug: bool = "
          "False) -> pd.DataFrame\n"
          "\n"
          "Compute statistics from collocated observation-model DataFrame (already merged and "
          "saved).\n"
          "\n"
          "Args:\n"
          "    df (pd.DataFrame): DataFrame containing at least 'time', 'variable_obs', and "
          "'variable_<exp>' columns.\n"
          "    station_metadata (dict): Metadata for the station, including SID, NAME, LAT, "
          "LON, ELE, SDATE, EDATE.\n"
          "    variable (str): Variable name (e.g., \"NH4_CONC\").\n"
          "    experiments (list): List of experiment names corresponding to columns.\n"
          "    tavg (str): Averaging period used (e.g., 'hourly', 'daily').\n"
          "    debug (bool): Enable verbose logging.\n"
          "\n"
          "Returns:\n"
          "    pd.DataFrame: DataFrame with computed statistics per experiment.",
          compute_statistics_from_collocated_df, __LINE__);
    b.def("compute_statistics_from_collocated_df_with_obs_entry",
          {"df", Param("station_metadata", Type::Dict), Param("variable", Type::Str),
           Param("experiments", Type::List), Param("tavg", Type::Str),
           Param("debug", py::bool_(false))},
          "compute_statistics_from_collocated_df_with_obs_entry(df: pd.DataFrame, dict "
          "station_metadata: dict, str variable: str, list experiments: list, str tavg: str, "
          "debug: bool = False) -> pd.DataFrame\n"
          "\n"
          "Extension of compute_statistics_from_collocated_df that includes a separate row for "
          "observations (obs).\n"
          "Observation stats include univariate metrics only.\n"
          "\n"
          "Returns:\n"
          "    pd.DataFrame: Statistics including a row for 'obs' and one per model experiment.",
          compute_statistics_from_collocated_df_with_obs_entry, __LINE__);
    b.def("compute_pearson_r", {"obs", "mod"}, "compute_pearson_r(obs, mod)", compute_pearson_r,
          __LINE__);
    b.def("compute_pearson_r_with_shift",
          {"obs_series", "mod_series", Param("shift", py::int_(0))},
          "compute_pearson_r_with_shift(obs_series, mod_series, shift=0)\n"
          "\n"
          "Shift obs time series and recompute Pearson R.",
          compute_pearson_r_with_shift, __LINE__);
    b.def("compute_pearson_r_with_shift2", {"obs_vals", "mod_vals", Param("shift", py::int_(0))},
          "compute_pearson_r_with_shift2(obs_vals, mod_vals, shift=0)\n"
          "\n"
          "Computes Pearson correlation coefficient manually with an optional time shift.\n"
          "\n"
          "Parameters:\n"
          "    obs_vals (array): Observed values.\n"
          "    mod_vals (array): Modeled values.\n"
          "    shift (int): Number of time steps to shift (positive shifts forward, negative "
          "shifts backward).\n"
          "\n"
          "Returns:\n"
          "    float: Pearson correlation coefficient",
          compute_pearson_r_with_shift2, __LINE__);
    b.def("compute_pearson_r2", {"obs_vals", "mod_vals"},
          "compute_pearson_r2(obs_vals, mod_vals)\n"
          "\n"
          "Computes Pearson correlation coefficient manually.",
          compute_pearson_r2, __LINE__);
    b.def("save_stats", {"stats", "output_csv"},
          "save_stats(stats, output_csv)\n"
          "\n"
          "Saves statistics of model values and observations for selected stations to a CSV "
          "file.",
          save_stats, __LINE__);
}

}  // namespace

ZEB_MODULE(statistics, body, "print")
