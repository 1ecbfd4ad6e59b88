// common/times.cpp: one reading of a dataset's times against a period (times.hpp).
#include "times.hpp"

#include "arrays.hpp"
#include "columns.hpp"

#include <cmath>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace zeb::times {

namespace {

using namespace pybind11::literals;

// The package's rules for times and calendars.
py::object calendar_rules() { return py::module_::import("zeb.py._calendars"); }

// The time variable's calendar as the file writes it (its attribute, or the encoding where
// xarray decoded the file); None where it names none.
py::object file_calendar(const Call &c, const py::object &variable, Loc loc) {
    c.at(loc);
    // The calendar attribute comes first; where it is None or an empty text, the encoding's is
    // taken instead, where xarray moved it on decoding.
    py::object calendar = variable.attr("attrs").attr("get")("calendar");
    if (!truth(calendar, loc)) calendar = variable.attr("encoding").attr("get")("calendar");
    // A calendar that is not a text (None, or a number) counts as no calendar, as in a file
    // without one.
    if (!py::isinstance<py::str>(calendar)) return py::none();
    return calendar;
}

// Whether at least one decoded time lies in the window: the times go through pandas' to_datetime
// first, and in_window compares them with both ends included.
bool any_in_window(const Call &c, const py::object &decoded, const Window &w, Loc loc) {
    py::object times = c.g("pd", loc).attr("to_datetime")(decoded);
    return truth(c.g("np", loc).attr("any")(in_window(c, times, w, loc)), loc);
}

// The window in the file's numbers, as window_in_numbers gives it (see there).
struct Placed {
    // holds_time_in reads these in rising order: a number below lowest or above highest may fail
    // to decode; one strictly between above_start and below_end is surely in the window; one in
    // [below_start, above_start] or [below_end, above_end] is near a bound and must be decoded;
    // one in the remaining gaps is surely outside.
    double lowest, below_start, above_start, below_end, above_end, highest;
};

std::optional<Placed> placed_window(const Call &c, const FileTimes &t, const Window &w,
                                    Loc loc) {
    c.at(loc);
    py::object placed =
        calendar_rules().attr("window_in_numbers")(t.units, t.calendar, w.start, w.end);
    // None means the window cannot be placed in the file's numbers; holds_time_in then decodes
    // every time.
    if (placed.is_none()) return std::nullopt;
    const std::vector<py::object> n = unpack(placed, 6, loc);
    return Placed{n[0].cast<double>(), n[1].cast<double>(), n[2].cast<double>(),
                  n[3].cast<double>(), n[4].cast<double>(), n[5].cast<double>()};
}

// Whether a text names a day (or a coarser span) rather than a time of day: "2024-02-28" does,
// "2024-02-28 00:00" does not. pandas' Period reads the span a text names; a text it cannot
// read that way is taken as a time of day.
bool date_only_text(const Call &c, const py::object &pd, py::handle text, Loc loc) {
    try {
        c.at(loc);
        // Period's freqstr names the span of the text: "2024-02-28" gives a day and "2024-02" a
        // month, so both are dates; a text with a time of day gives one of the finer spans listed
        // below.
        const std::string span = zeb::str(pd.attr("Period")(text).attr("freqstr"), loc);
        for (const char *finer : {"h", "min", "s", "ms", "us", "ns"})
            if (span == finer) return false;
        return true;
    } catch (py::error_already_set &e) {
        // Only an error that is_exception accepts means the text cannot be read as a span; any
        // other error is raised again.
        if (!is_exception(e)) throw;
    }
    return false;
}

}  // namespace

Bound period_bound(const Call &c, const char *name, py::handle bound, Loc loc) {
    // A missing bound stays None, with whole_day false.
    if (bound.is_none()) return {py::none()};
    const std::string argument = std::string("Argument '") + name + "'";
    py::object pd = c.g("pd", loc), np = c.g("np", loc);
    c.at(loc);
    const py::module_ datetime = py::module_::import("datetime");
    // Declared to return a Bound so that each check can `return refuse(...)`; it raises ValueError
    // with the bound's argument name.
    auto refuse = [&](const std::string &why) -> Bound {
        raise(PyExc_ValueError, argument + " " + why, loc);
    };
    // pandas' reading, its own words named by the bound where it fails.
    auto read = [&](py::handle value) -> py::object {
        try {
            c.at(loc);
            return pd.attr("to_datetime")(value);
        } catch (py::error_already_set &e) {
            // Only pandas' ValueError and OverflowError become a ValueError that names the
            // argument; any other error passes through unchanged.
            if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_OverflowError)) throw;
            raise_in_handler(e, PyExc_ValueError, argument + ": " + zeb::str(e.value()), loc);
        }
    };
    py::object ts;
    bool whole_day = false;
    c.at(loc);
    // datetime is tested before date because every datetime is also a date; pandas' NaT passes
    // this test too, which is why it is refused here.
    if (py::isinstance(bound, datetime.attr("datetime"))) {
        if (truth(pd.attr("isna")(bound), loc)) return refuse("names no date: NaT");
        c.at(loc);
        // A naive datetime is returned as it was given, not through Timestamp, and its whole_day
        // stays false.
        if (bound.attr("utcoffset")().is_none())
            return {py::reinterpret_borrow<py::object>(bound)};
        // An aware datetime becomes a Timestamp so that it can be turned into UTC at the end.
        ts = pd.attr("Timestamp")(bound);
    } else if (py::isinstance(bound, datetime.attr("date"))) {
        ts = read(bound);
        whole_day = true;
    } else if (py::isinstance<py::str>(bound)) {
        ts = read(bound);
        // A text that pandas reads as NaT, an empty text among them, is refused.
        if (truth(pd.attr("isna")(ts), loc)) return refuse("names no date: " + repr(bound, loc));
        whole_day = ts.attr("tz").is_none() && date_only_text(c, pd, bound, loc);
    } else if (py::isinstance(bound, np.attr("datetime64"))) {
        if (truth(np.attr("isnat")(bound), loc))
            return refuse("names no date: " + repr(bound, loc));
        c.at(loc);
        py::object dtype = bound.attr("dtype");
        // datetime_data gives the unit and its count; only the unit is checked.
        const std::string unit = zeb::str(np.attr("datetime_data")(dtype)[py::int_(0)], loc);
        const std::set<std::string> held = {"Y", "M", "W", "D", "h", "m", "s", "ms", "us", "ns"};
        // A unit outside this set, such as picoseconds, is refused before pandas reads the value.
        if (!held.contains(unit))
            return refuse("is a datetime64 in '" + unit +
                          "', a unit pandas cannot hold: " + repr(bound, loc));
        ts = read(bound);
        // Units of a day or coarser name no time of day: a datetime64 in "D" is that day's
        // midnight and covers the whole day.
        whole_day = unit == "Y" || unit == "M" || unit == "W" || unit == "D";
    } else if (py::isinstance(bound, py::module_::import("cftime").attr("datetime"))) {
        // standard_datetimes takes an array, so the cftime date goes in as a one-element object
        // array and its first result is taken.
        py::object dates = np.attr("empty")(1, "dtype"_a = "object");
        dates[py::int_(0)] = bound;
        try {
            c.at(loc);
            ts = pd.attr("Timestamp")(
                calendar_rules().attr("standard_datetimes")(dates)[py::int_(0)]);
        } catch (py::error_already_set &e) {
            // A ValueError, such as one for a date the standard calendar lacks, is raised again
            // naming the argument.
            if (!e.matches(PyExc_ValueError)) throw;
            raise_in_handler(e, PyExc_ValueError, argument + ": " + zeb::str(e.value()), loc);
        }
    } else {
        raise(PyExc_TypeError,
              incorrect_type(name, "datetime, date, date text or datetime64", bound), loc);
    }
    c.at(loc);
    // A zoned time is moved to UTC and its zone dropped: 05:00 at +05:00 becomes naive 00:00.
    if (!ts.attr("tz").is_none())
        ts = ts.attr("tz_convert")("UTC").attr("tz_localize")(py::none());
    return {ts, whole_day};
}

Window period_window(const Call &c, py::handle start_date, py::handle end_date, Loc loc) {
    const Bound start = period_bound(c, "start_date", start_date, loc);
    const Bound end = period_bound(c, "end_date", end_date, loc);
    py::object pd = c.g("pd", loc);
    c.at(loc);
    py::object to_datetime = pd.attr("to_datetime");
    Window w;
    w.start = to_datetime(start.instant);
    // The end is pushed to the last second of its day: an end of 2024-02-28 gives 2024-02-28
    // 23:59:59, so the window holds that whole day.
    w.end = to_datetime(end.instant) + pd.attr("Timedelta")("days"_a = 1) -
            pd.attr("Timedelta")("seconds"_a = 1);
    return w;
}

py::object time_field(const Call &c, const py::object &coords, Loc loc) {
    c.at(loc);
    // Where the mapping names no "time" role, the variable is called "time".
    return coords.attr("get")("time", "time");
}

FileTimes read_file_times(const Call &c, const py::object &ds, const py::object &time_field,
                          const py::object &get_time_units, Loc loc) {
    const std::string name = zeb::format(time_field, loc);
    c.at(loc);
    py::object variables = ds.attr("variables");
    if (!variables.contains(time_field))
        raise(PyExc_ValueError, "Time field '" + name + "' not found in dataset.", loc);
    py::object units = get_time_units(ds, time_field);
    // Units that are None or empty are refused, whether the attribute is missing or the caller's
    // lookup found nothing.
    if (!truth(units, loc))
        raise(PyExc_ValueError, "Missing 'units' attribute on time field '" + name +
                                    "', and no fallback in metadata.", loc);
    py::object rules = calendar_rules();
    c.at(loc);
    py::object variable = variables[time_field];
    py::object calendar = file_calendar(c, variable, loc);
    FileTimes t;
    c.at(loc);
    t.raw = variable.attr("values");
    // Only numbers are decoded by their units: the times of a file that xarray decoded need no
    // reading of them, which costs a few tenths of a millisecond per dataset.
    t.units = holds_datetime64(c, t.raw, loc) ? units
                                              : rules.attr("units_for_decoding")(units, calendar);
    t.calendar = rules.attr("decoding_calendar")(calendar);
    return t;
}

py::object decode(const Call &c, const FileTimes &t, const py::object &raw, const Window &w,
                  const py::object &decode_obs_time, Loc loc) {
    c.at(loc);
    // Values already datetime64 are only brought to the nearest millisecond; decode_obs_time is
    // not called for them.
    if (holds_datetime64(c, raw, loc)) return calendar_rules().attr("on_milliseconds")(raw);
    // With no calendar, neither the calendar nor the window is passed to decode_obs_time.
    if (t.calendar.is_none()) return decode_obs_time(raw, t.units);
    return decode_obs_time(raw, t.units, t.calendar, "period"_a = py::make_tuple(w.start, w.end));
}

py::object in_window(const Call &c, const py::object &times, const Window &w, Loc loc) {
    c.at(loc);
    // Elementwise: both comparisons include their bound, and & joins them per time.
    return compare("ge", times, w.start, loc) & compare("le", times, w.end, loc);
}

bool holds_time_in(const Call &c, const FileTimes &t, const Window &w,
                   const py::object &decode_obs_time, Loc loc) {
    py::object np = c.g("np", loc);
    c.at(loc);
    // Flattened, so that the positions collected in `near` index the flat array.
    py::object raw = np.attr("ravel")(t.raw);
    auto all_decoded = [&] {
        return any_in_window(c, decode(c, t, raw, w, decode_obs_time, loc), w, loc);
    };
    const std::string kind = zeb::str(raw.attr("dtype").attr("kind"), loc);
    // Only integer, unsigned and float values are placed against the window; every other kind is
    // decoded in full.
    if (kind != "i" && kind != "u" && kind != "f") return all_decoded();
    const std::optional<Placed> p = placed_window(c, t, w, loc);
    if (!p) return all_decoded();

    const Doubles values = as_doubles(np, raw);
    std::vector<int64_t> near;
    bool unsafe = false;
    for (size_t i = 0; i < values.v.size(); ++i) {
        const double v = values.v[i];
        if (std::isnan(v)) continue;  // missing: no time
        // This test also fails for an infinity. A number beyond the placed range is not decided
        // here: it only matters when no number lies inside the window.
        if (!(v >= p->lowest && v <= p->highest)) {
            unsafe = true;
        } else if (v > p->above_start && v < p->below_end) {
            return true;
        } else if ((v >= p->below_start && v <= p->above_start) ||
                   (v >= p->below_end && v <= p->above_end)) {
            near.push_back(static_cast<int64_t>(i));
        }
    }
    // Decoding everything lets the decoding's own error be raised for the number that may not
    // decode.
    if (unsafe) return all_decoded();
    if (near.empty()) return false;
    c.at(loc);
    // Only the values near a bound are decoded, picked from the flat array by their positions.
    py::object some = raw[int64_array(np, near, "int64")];
    return any_in_window(c, decode(c, t, some, w, decode_obs_time, loc), w, loc);
}

bool holds_datetime64(const Call &c, const py::object &values, Loc loc) {
    c.at(loc);
    // NumPy kind "M" is datetime64.
    return zeb::str(values.attr("dtype").attr("kind"), loc) == "M";
}

bool decoding_error(py::error_already_set &e) {
    // matches also accepts subclasses, so KeyError (a LookupError), OverflowError and
    // ZeroDivisionError (ArithmeticErrors) and UnicodeDecodeError (a ValueError) all count here.
    return e.matches(PyExc_ValueError) || e.matches(PyExc_TypeError) ||
           e.matches(PyExc_LookupError) || e.matches(PyExc_ArithmeticError);
}

}  // namespace zeb::times
