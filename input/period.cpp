// input/period.cpp: the period of load_observations, each bound read as the file selection, the
// row cut and the key of undated files use it, and the bounds that cannot be a period refused
// before any file is read; which dated files the period takes, and which NetCDF files hold a
// time of the station extraction's window.
#include "arrays.hpp"
#include "ingest.hpp"
#include "times.hpp"

#include <set>
#include <string>
#include <vector>

namespace zeb::ingest {

namespace {

// Whether a text names a day (or a coarser span) rather than a time of day: "2024-02-28" does,
// "2024-02-28 00:00" does not. pandas' Period reads the span a text names; a text it cannot
// read that way is taken as a time of day.
bool date_only_text(zeb::Call &c, const py::object &pd, const py::object &text) {
    try {
        c.at();
        const std::string span = zeb::str(pd.attr("Period")(text).attr("freqstr"));
        for (const char *finer : {"h", "min", "s", "ms", "us", "ns"})
            if (span == finer) return false;
        return true;
    } catch (py::error_already_set &e) {
        if (!zeb::is_exception(e)) throw;
    }
    return false;
}

// A bound of the period as the file selection, the row cut and the key of undated files use
// it, so that every kind of bound loads what the equal datetime bound loads:
// - None and a naive datetime (a Timestamp is one) are used as given;
// - a datetime with a time zone, and a text with one, are taken as their UTC time: the files'
//   times carry no zone;
// - a date, a date text and a numpy datetime64 are read as pandas reads them; one without a
//   time of day (a date, a date-only text, a datetime64 in days or coarser) is its midnight,
//   and as the end takes in its whole day (period_bounds), as the station run reads its period;
// - a cftime date is taken by its date fields, as model dates are everywhere in the package.
// What names no date (NaT, an empty text), what pandas cannot read or hold and a cftime date
// the standard calendar lacks are refused naming the bound; anything else, a number above all
// (which pandas would take as nanoseconds since 1970), cannot be a date. All of this happens
// before any file is read, where it would otherwise drop every dated file without a word.
struct Bound {
    py::object instant;      // the bound's own time: a date's midnight
    bool whole_day = false;  // a bound without a time of day
};

Bound period_bound(zeb::Call &c, const char *name, const py::object &bound) {
    if (bound.is_none()) return {bound};
    const std::string argument = std::string("Argument '") + name + "'";
    py::object pd = c.g("pd"), np = c.g("np");
    const py::module_ datetime = py::module_::import("datetime");
    auto refuse = [&](const std::string &why) -> Bound {
        zeb::raise(PyExc_ValueError, argument + " " + why);
    };
    // pandas' reading, its own words named by the bound where it fails.
    auto read = [&](const py::object &value) -> py::object {
        try {
            c.at();
            return pd.attr("to_datetime")(value);
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_OverflowError)) throw;
            zeb::raise_in_handler(e, PyExc_ValueError, argument + ": " + zeb::str(e.value()));
        }
    };
    py::object ts;
    bool whole_day = false;
    c.at();
    if (py::isinstance(bound, datetime.attr("datetime"))) {
        if (zeb::truth(pd.attr("isna")(bound))) return refuse("names no date: NaT");
        if (bound.attr("utcoffset")().is_none()) return {bound};
        ts = pd.attr("Timestamp")(bound);
    } else if (py::isinstance(bound, datetime.attr("date"))) {
        ts = read(bound);
        whole_day = true;
    } else if (py::isinstance<py::str>(bound)) {
        ts = read(bound);
        if (zeb::truth(pd.attr("isna")(ts))) return refuse("names no date: " + zeb::repr(bound));
        whole_day = ts.attr("tz").is_none() && date_only_text(c, pd, bound);
    } else if (py::isinstance(bound, np.attr("datetime64"))) {
        if (zeb::truth(np.attr("isnat")(bound)))
            return refuse("names no date: " + zeb::repr(bound));
        c.at();
        py::object dtype = bound.attr("dtype");
        const std::string unit = zeb::str(np.attr("datetime_data")(dtype)[py::int_(0)]);
        const std::set<std::string> held = {"Y", "M", "W", "D", "h", "m", "s", "ms", "us", "ns"};
        if (!held.contains(unit))
            return refuse("is a datetime64 in '" + unit +
                          "', a unit pandas cannot hold: " + zeb::repr(bound));
        ts = read(bound);
        whole_day = unit == "Y" || unit == "M" || unit == "W" || unit == "D";
    } else if (py::isinstance(bound, c.g("cftime").attr("datetime"))) {
        py::object dates = np.attr("empty")(1, py::arg("dtype") = "object");
        dates[py::int_(0)] = bound;
        py::object rules = py::module_::import("zeb.py._calendars");
        try {
            c.at();
            ts = pd.attr("Timestamp")(rules.attr("standard_datetimes")(dates)[py::int_(0)]);
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_ValueError)) throw;
            zeb::raise_in_handler(e, PyExc_ValueError, argument + ": " + zeb::str(e.value()));
        }
    } else {
        zeb::raise(PyExc_TypeError,
                   zeb::incorrect_type(name, "datetime, date, date text or datetime64", bound));
    }
    c.at();
    if (!ts.attr("tz").is_none())
        ts = ts.attr("tz_convert")("UTC").attr("tz_localize")(py::none());
    return {ts, whole_day};
}

}  // namespace

// The period's bounds as period_bound reads them, an end without a time of day taking in its
// whole day, up to its last microsecond; an end before the start is refused, naming both, as
// no file could be in such a period. The station extraction's window is read from the bounds'
// own times, as the extraction reads its dates; none where a bound is none or the window
// cannot be held (an end in the last day that pandas holds).
Period period_bounds(zeb::Call &c, const py::object &start_arg, const py::object &end_arg) {
    const Bound start = period_bound(c, "start_date", start_arg);
    const Bound end = period_bound(c, "end_date", end_arg);
    Period p{start.instant, end.instant, py::none()};
    if (end.whole_day) {
        py::object timedelta = c.g("pd").attr("Timedelta");
        c.at();
        p.end = p.end + timedelta(py::arg("days") = 1) - timedelta(py::arg("microseconds") = 1);
    }
    if (!p.start.is_none() && !p.end.is_none() && zeb::truth(zeb::compare("lt", p.end, p.start)))
        zeb::raise(PyExc_ValueError, "Argument 'end_date' (" + zeb::format(end_arg) +
                                         ") lies before 'start_date' (" +
                                         zeb::format(start_arg) + ")");
    if (p.start.is_none() || p.end.is_none()) return p;
    try {
        const zeb::times::Window w = zeb::times::period_window(c, start.instant, end.instant);
        p.window = py::make_tuple(w.start, w.end);
    } catch (py::error_already_set &e) {
        if (!zeb::times::decoding_error(e)) throw;
    }
    return p;
}

// Whether a dated file belongs to the period: its name stands for a span of time (the hour,
// day or month its stamp is written to), and the file is taken when that span meets the
// period, so that a period starting inside a file's day still reads the file (its rows are cut
// to the period later). The bounds are compared as the plain test `start <= date <= end`
// compares them, start first, so that bounds it cannot compare fail as they do there; the
// span is asked only of a file dated before the start, and only where the span's start is the
// file's date (a caller may rebind the date parser).
bool file_in_period(zeb::Call &c, const py::object &name, const py::object &file_date,
                    py::handle start_date, py::handle end_date) {
    if (!zeb::truth(zeb::compare("le", start_date, file_date))) {
        py::object span = c.g("date_span_from_filename")(name);
        if (span.is_none()) return false;
        const std::vector<py::object> ends = zeb::unpack(span, 2);
        if (!zeb::truth(zeb::compare("eq", ends[0], file_date)) ||
            !zeb::truth(zeb::compare("lt", start_date, ends[1])))
            return false;
    }
    return zeb::truth(zeb::compare("le", file_date, end_date));
}

std::optional<csv_fast::Period> period_micros(const Captured &cap, const py::object &pd) {
    if (!(zeb::truth(cap.start_date) && zeb::truth(cap.end_date))) return csv_fast::Period{};
    py::object datetime = py::module_::import("datetime").attr("datetime");
    py::object timestamp = pd.attr("Timestamp");
    py::list ends;
    ends.append(cap.start_date);
    ends.append(cap.end_date);
    std::vector<int64_t> bounds;
    if (!zeb::datetime_list_micros(ends, datetime, timestamp, bounds)) return std::nullopt;
    for (const py::object &bound : {cap.start_date, cap.end_date})
        if (py::type::of(bound).is(timestamp) && zeb::truth(bound.attr("nanosecond")))
            return std::nullopt;
    return csv_fast::Period{true, bounds[0], bounds[1]};
}

// The test of the station extraction's own reading (zeb::times), with the package's
// decoding: the extraction stops at a dataset without a time of its window. Times that cannot
// be decoded leave the file to the extraction, which says why.
std::optional<bool> holds_time_of_period(zeb::Call &w, const Captured &cap,
                                         const py::object &ds) {
    if (cap.window.is_none() || cap.time_field.is_none()) return std::nullopt;
    py::object utils = py::module_::import("zeb.py.utils");
    try {
        const std::vector<py::object> ends = zeb::unpack(cap.window, 2);
        const zeb::times::FileTimes t =
            zeb::times::read_file_times(w, ds, cap.time_field, utils.attr("get_time_units"));
        return zeb::times::holds_time_in(w, t, {ends[0], ends[1]},
                                         utils.attr("decode_obs_time"));
    } catch (py::error_already_set &e) {
        if (!zeb::times::decoding_error(e)) throw;
        return std::nullopt;
    }
}

}  // namespace zeb::ingest
