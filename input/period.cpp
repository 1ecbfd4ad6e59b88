// input/period.cpp: the period of load_observations, each bound read as the file selection, the
// row cut and the key of undated files use it, and the bounds that cannot be a period refused
// before any file is read; which dated files the period takes, and which NetCDF files hold a
// time of the station extraction's window.
#include "arrays.hpp"
#include "ingest.hpp"
#include "times.hpp"

#include <string>
#include <vector>

namespace zeb::ingest {

// The period's bounds, each read as the package reads a bound (zeb::times::period_bound, as
// the station run reads it too) before any file is read, where a bound that names no time
// would otherwise drop every dated file without a word. An end without a time of day takes in
// its whole day, up to its last microsecond; an end before the start is refused, naming both,
// as no file could be in such a period. The station extraction's window is read from the
// bounds' own times, as the extraction reads its dates; none where a bound is none or the
// window cannot be held (an end in the last day that pandas holds).
Period period_bounds(zeb::Call &c, const py::object &start_arg, const py::object &end_arg) {
    const zeb::times::Bound start = zeb::times::period_bound(c, "start_date", start_arg);
    const zeb::times::Bound end = zeb::times::period_bound(c, "end_date", end_arg);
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
