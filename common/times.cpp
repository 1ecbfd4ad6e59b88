// common/times.cpp: one reading of a dataset's times against a period (times.hpp).
#include "times.hpp"

#include "arrays.hpp"
#include "columns.hpp"

#include <cmath>
#include <optional>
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
    py::object calendar = variable.attr("attrs").attr("get")("calendar");
    if (!truth(calendar, loc)) calendar = variable.attr("encoding").attr("get")("calendar");
    if (!py::isinstance<py::str>(calendar)) return py::none();
    return calendar;
}

bool any_in_window(const Call &c, const py::object &decoded, const Window &w, Loc loc) {
    py::object times = c.g("pd", loc).attr("to_datetime")(decoded);
    return truth(c.g("np", loc).attr("any")(in_window(c, times, w, loc)), loc);
}

// The window in the file's numbers, as window_in_numbers gives it (see there).
struct Placed {
    double lowest, below_start, above_start, below_end, above_end, highest;
};

std::optional<Placed> placed_window(const Call &c, const FileTimes &t, const Window &w,
                                    Loc loc) {
    c.at(loc);
    py::object placed =
        calendar_rules().attr("window_in_numbers")(t.units, t.calendar, w.start, w.end);
    if (placed.is_none()) return std::nullopt;
    const std::vector<py::object> n = unpack(placed, 6, loc);
    return Placed{n[0].cast<double>(), n[1].cast<double>(), n[2].cast<double>(),
                  n[3].cast<double>(), n[4].cast<double>(), n[5].cast<double>()};
}

}  // namespace

Window period_window(const Call &c, py::handle start_date, py::handle end_date, Loc loc) {
    py::object pd = c.g("pd", loc);
    c.at(loc);
    py::object to_datetime = pd.attr("to_datetime");
    Window w;
    w.start = to_datetime(start_date);
    w.end = to_datetime(end_date) + pd.attr("Timedelta")("days"_a = 1) -
            pd.attr("Timedelta")("seconds"_a = 1);
    return w;
}

py::object time_field(const Call &c, const py::object &coords, Loc loc) {
    c.at(loc);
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
    if (holds_datetime64(c, raw, loc)) return calendar_rules().attr("on_milliseconds")(raw);
    if (t.calendar.is_none()) return decode_obs_time(raw, t.units);
    return decode_obs_time(raw, t.units, t.calendar, "period"_a = py::make_tuple(w.start, w.end));
}

py::object in_window(const Call &c, const py::object &times, const Window &w, Loc loc) {
    c.at(loc);
    return compare("ge", times, w.start, loc) & compare("le", times, w.end, loc);
}

bool holds_time_in(const Call &c, const FileTimes &t, const Window &w,
                   const py::object &decode_obs_time, Loc loc) {
    py::object np = c.g("np", loc);
    c.at(loc);
    py::object raw = np.attr("ravel")(t.raw);
    auto all_decoded = [&] {
        return any_in_window(c, decode(c, t, raw, w, decode_obs_time, loc), w, loc);
    };
    const std::string kind = zeb::str(raw.attr("dtype").attr("kind"), loc);
    if (kind != "i" && kind != "u" && kind != "f") return all_decoded();
    const std::optional<Placed> p = placed_window(c, t, w, loc);
    if (!p) return all_decoded();

    const Doubles values = as_doubles(np, raw);
    std::vector<int64_t> near;
    bool unsafe = false;
    for (size_t i = 0; i < values.v.size(); ++i) {
        const double v = values.v[i];
        if (std::isnan(v)) continue;  // missing: no time
        if (!(v >= p->lowest && v <= p->highest)) {
            unsafe = true;
        } else if (v > p->above_start && v < p->below_end) {
            return true;
        } else if ((v >= p->below_start && v <= p->above_start) ||
                   (v >= p->below_end && v <= p->above_end)) {
            near.push_back(static_cast<int64_t>(i));
        }
    }
    if (unsafe) return all_decoded();
    if (near.empty()) return false;
    c.at(loc);
    py::object some = raw[int64_array(np, near, "int64")];
    return any_in_window(c, decode(c, t, some, w, decode_obs_time, loc), w, loc);
}

bool holds_datetime64(const Call &c, const py::object &values, Loc loc) {
    c.at(loc);
    return zeb::str(values.attr("dtype").attr("kind"), loc) == "M";
}

bool decoding_error(py::error_already_set &e) {
    return e.matches(PyExc_ValueError) || e.matches(PyExc_TypeError) ||
           e.matches(PyExc_LookupError) || e.matches(PyExc_ArithmeticError);
}

}  // namespace zeb::times
