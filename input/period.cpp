// input/period.cpp: the period of load_observations, each bound read as the file selection, the
// row cut and the key of undated files use it, and the bounds that cannot be a period refused
// before any file is read; which dated files the period takes, and which NetCDF files hold a
// time of it.
#include "arrays.hpp"
#include "columns.hpp"
#include "ingest.hpp"

#include <cctype>
#include <cmath>
#include <set>
#include <span>
#include <string>
#include <string_view>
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
//   time of day (a date, a date-only text, a datetime64 in days or coarser) is its midnight as
//   the start and takes in its whole day, up to its last microsecond, as the end, as the
//   station run reads its period;
// - a cftime date is taken by its date fields, as model dates are everywhere in the package.
// What names no date (NaT, an empty text), what pandas cannot read or hold and a cftime date
// the standard calendar lacks are refused naming the bound; anything else, a number above all
// (which pandas would take as nanoseconds since 1970), cannot be a date. All of this happens
// before any file is read, where it would otherwise drop every dated file without a word.
py::object period_bound(zeb::Call &c, const char *name, const py::object &bound, bool end) {
    if (bound.is_none()) return bound;
    const std::string argument = std::string("Argument '") + name + "'";
    py::object pd = c.g("pd"), np = c.g("np");
    const py::module_ datetime = py::module_::import("datetime");
    auto refuse = [&](const std::string &why) -> py::object {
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
        if (bound.attr("utcoffset")().is_none()) return bound;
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
    if (end && whole_day)
        ts = ts + pd.attr("Timedelta")(py::arg("days") = 1) -
             pd.attr("Timedelta")(py::arg("microseconds") = 1);
    return ts;
}

// ---------------------------------------------------------------------------------------------
// A NetCDF file's times against the period

// Time units in the plain form most files write: "<unit> since YYYY-MM-DD[ HH:MM[:SS[.f]]]",
// the unit one of days down to nanoseconds (singular or plural, any case) and the reference in
// the years that pandas' decoding takes (1678 to 2261), where pandas and cftime read it alike.
// One unit's length and the reference, in microseconds.
struct PlainUnits {
    double unit;
    int64_t reference;
};

std::optional<PlainUnits> plain_units(std::string_view units) {
    const size_t at = units.find(" since ");
    if (at == std::string_view::npos || units.find(" since ", at + 1) != std::string_view::npos)
        return std::nullopt;
    auto trimmed = [](std::string_view s) {
        auto blank = [](char ch) { return std::isspace(static_cast<unsigned char>(ch)) != 0; };
        while (!s.empty() && blank(s.front())) s.remove_prefix(1);
        while (!s.empty() && blank(s.back())) s.remove_suffix(1);
        return s;
    };
    std::string unit;
    for (char ch : trimmed(units.substr(0, at)))
        unit += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (unit.empty() || unit.back() != 's') unit += 's';
    static constexpr std::pair<std::string_view, double> kUnits[] = {
        {"days", 86'400e6},   {"hours", 3'600e6},    {"minutes", 60e6},    {"seconds", 1e6},
        {"milliseconds", 1e3}, {"microseconds", 1.0}, {"nanoseconds", 1e-3}};
    PlainUnits plain{0.0, 0};
    for (const auto &[name, length] : kUnits)
        if (unit == name) plain.unit = length;
    if (plain.unit == 0.0 || !zeb::parse_iso(trimmed(units.substr(at + 7)), plain.reference))
        return std::nullopt;
    if (plain.reference < zeb::to_micros(1678, 1, 1, 0, 0, 0, 0) ||
        plain.reference >= zeb::to_micros(2262, 1, 1, 0, 0, 0, 0))
        return std::nullopt;
    return plain;
}

// Where times lie against the period: one more than `kMargin` inside it, or else one within
// `kMargin` of a bound (where the decoding's own rounding, to the millisecond for numbers with
// a fraction, decides; `near` gives their places), or none. Missing values (NaN) are no time.
// Nothing where a value is infinite or lies beyond the times the decoding holds
// (datetime64[ns]): the decoding judges.
enum class Meeting { Inside, NearABound, Outside };

constexpr double kMargin = 1000.0;  // microseconds
constexpr double kDecodable = 9.2e15;  // microseconds either side of 1970 in datetime64[ns]

std::optional<Meeting> meeting(std::span<const double> values, PlainUnits u,
                               const csv_fast::Period &period, std::vector<int64_t> &near) {
    const auto start = static_cast<double>(period.start), end = static_cast<double>(period.end);
    const auto reference = static_cast<double>(u.reference);
    near.clear();
    bool inside = false;
    for (size_t i = 0; i < values.size(); ++i) {
        const double v = values[i];
        if (std::isnan(v)) continue;
        const double t = reference + v * u.unit;
        if (!(std::fabs(t) < kDecodable)) return std::nullopt;
        if (t < start - kMargin || t > end + kMargin) continue;
        if (t > start + kMargin && t < end - kMargin) inside = true;
        else near.push_back(static_cast<int64_t>(i));
    }
    if (inside) return Meeting::Inside;
    return near.empty() ? Meeting::Outside : Meeting::NearABound;
}

// Whether the times `raw` (numbers as the file writes them) hold a time of the period, decoded
// as the station extraction decodes them: by the units and calendar that the file writes.
bool decoded_times_meet(zeb::Call &w, const Captured &cap, const py::object &ds,
                        const py::object &time_var, const py::object &raw) {
    py::object utils = py::module_::import("zeb.py.utils");
    py::object rules = py::module_::import("zeb.py._calendars");
    py::object pd = w.g("pd");
    w.at();
    py::object units = utils.attr("get_time_units")(ds, "time");
    if (!zeb::truth(units)) zeb::raise(PyExc_ValueError, "no time units");
    py::object calendar = time_var.attr("attrs").attr("get")("calendar");
    if (!py::isinstance<py::str>(calendar)) calendar = py::none();
    units = rules.attr("units_for_decoding")(units, calendar);
    calendar = rules.attr("decoding_calendar")(calendar);
    py::object start = pd.attr("to_datetime")(cap.start_date);
    py::object end = pd.attr("to_datetime")(cap.end_date);
    py::object decode = utils.attr("decode_obs_time");
    py::object decoded = calendar.is_none()
                             ? decode(raw, units)
                             : decode(raw, units, calendar,
                                      py::arg("period") = py::make_tuple(start, end));
    py::object times = pd.attr("to_datetime")(decoded);
    py::object within = zeb::compare("ge", times, start) & zeb::compare("le", times, end);
    return zeb::truth(w.g("np").attr("any")(within));
}

}  // namespace

// The period's bounds as period_bound reads them; an end before the start is refused, naming
// both, as no file could be in such a period.
std::pair<py::object, py::object> period_bounds(zeb::Call &c, const py::object &start_arg,
                                                const py::object &end_arg) {
    py::object start = period_bound(c, "start_date", start_arg, false);
    py::object end = period_bound(c, "end_date", end_arg, true);
    if (!start.is_none() && !end.is_none() && zeb::truth(zeb::compare("lt", end, start)))
        zeb::raise(PyExc_ValueError, "Argument 'end_date' (" + zeb::format(end_arg) +
                                         ") lies before 'start_date' (" +
                                         zeb::format(start_arg) + ")");
    return {start, end};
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

// The times are read in place, so that a file read whole reads them once. Most files write
// numbers in plain units of the standard calendar: their times are placed against the period
// here, and only those within a millisecond of a bound, where the decoding's rounding decides,
// if no other lies inside, are decoded. Any other file's times are decoded whole.
std::optional<bool> holds_time_of_period(zeb::Call &w, const Captured &cap,
                                         const py::object &ds) {
    if (!(zeb::truth(cap.start_date) && zeb::truth(cap.end_date))) return std::nullopt;
    try {
        w.at();
        py::object variables = ds.attr("variables");
        if (!variables.contains("time")) return std::nullopt;
        py::object time_var = variables["time"];
        py::object raw = time_var.attr("load")().attr("values").attr("ravel")();
        py::object pd = w.g("pd"), np = w.g("np");
        const std::optional<csv_fast::Period> period = period_micros(cap, pd);
        py::object units = time_var.attr("attrs").attr("get")("units");
        py::object calendar = time_var.attr("attrs").attr("get")("calendar");
        std::optional<PlainUnits> plain;
        const std::string kind = zeb::str(raw.attr("dtype").attr("kind"));
        const bool numbers = kind == "i" || kind == "u" || kind == "f";
        const bool standard =
            calendar.is_none() ||
            (py::isinstance<py::str>(calendar) &&
             zeb::truth(py::module_::import("zeb.py._calendars")
                            .attr("is_standard_calendar")(calendar)));
        if (period && numbers && standard && py::isinstance<py::str>(units))
            plain = plain_units(units.cast<std::string>());
        if (!plain) return decoded_times_meet(w, cap, ds, time_var, raw);
        const zeb::Doubles values = zeb::as_doubles(np, raw);
        std::vector<int64_t> near;
        const std::optional<Meeting> met = meeting(values.v, *plain, *period, near);
        if (!met) return decoded_times_meet(w, cap, ds, time_var, raw);
        if (*met != Meeting::NearABound) return *met == Meeting::Inside;
        // Those times alone, of the file's own type: the decoding rounds only numbers with a
        // fraction.
        w.at();
        py::object places = zeb::int64_array(np, near, "int64");
        return decoded_times_meet(w, cap, ds, time_var, raw[places]);
    } catch (py::error_already_set &e) {
        if (!zeb::is_exception(e)) throw;
        return std::nullopt;
    }
}

}  // namespace zeb::ingest
