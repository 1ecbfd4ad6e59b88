// common/times.hpp: one reading of a dataset's times against a period, shared by the station
// extraction, which decodes every time of a dataset and stops where none lies in its period,
// and the observation loader, which leaves out beforehand exactly the files on which the
// extraction would stop. Both read the same variable (the data type's time field), with the
// same units and calendar, against the same window, decoded by the package's decoding
// (zeb.py.utils.decode_obs_time); only the loader's question is answered without decoding every
// time.
#pragma once

#include "frame.hpp"

namespace zeb::times {

// A bound of a period as the instant it names, so that a bound means the same time to the
// observation loader, to the station extraction's window and to its hourly index, and every
// kind of bound the time that the equal naive datetime names:
// - None and a naive datetime (a Timestamp is one) are used as given;
// - a datetime with a time zone, and a text with one, are taken as their UTC time: the files'
//   times carry no zone;
// - a date, a date text and a numpy datetime64 are read as pandas reads them; one without a
//   time of day (a date, a date-only text, a datetime64 in days or coarser) is its midnight,
//   and `whole_day` says so (the loader's end then takes in that day);
// - a cftime date is taken by its date fields, as model dates are everywhere in the package.
// What names no date (NaT, an empty text), what pandas cannot read or hold and a cftime date
// the standard calendar lacks raise ValueError naming the bound ("Argument '<name>' ...");
// anything else, a number above all (which pandas would take as nanoseconds since 1970),
// raises TypeError.
struct Bound {
    py::object instant;  // the bound's own time, naive: a date's midnight
    bool whole_day = false;
};
Bound period_bound(const Call &c, const char *name, py::handle bound, Loc loc = Loc::current());

// The period as the extraction holds times against it, both ends included: from the start to
// the end plus a day less a second, so that an end date takes in its whole day, to 23:59:59.
// Each bound (named start_date and end_date) as period_bound reads it.
struct Window {
    py::object start, end;  // pandas Timestamps
};
Window period_window(const Call &c, py::handle start_date, py::handle end_date,
                     Loc loc = Loc::current());

// The variable that holds a data type's times: the "time" role of the coordinate mapping that
// its variable mapping gives ("DATEON" for castnet, "startDate" for AMoN), "time" where the
// mapping names none.
py::object time_field(const Call &c, const py::object &coords, Loc loc = Loc::current());

// A dataset's times as they are decoded: the variable's values as the dataset holds them, and
// its units and calendar as the decoding takes them.
struct FileTimes {
    py::object raw;
    py::object units;  // the reference written out in full where the calendar rules do so
                       // (units_for_decoding); as given for values that are datetime64 already
    py::object calendar;  // None for the one CF assumes without a name
};

// Reads the time variable `time_field` of `ds`, its units through `get_time_units` (the
// caller's: the extraction calls its module's global) and its calendar: the variable's
// attribute, or its encoding's where xarray decoded the file; a calendar that is empty or no
// text names none, as a file without one. ValueError "Time field '<name>' not found in
// dataset." and "Missing 'units' attribute on time field '<name>', and no fallback in
// metadata.".
FileTimes read_file_times(const Call &c, const py::object &ds, const py::object &time_field,
                          const py::object &get_time_units, Loc loc = Loc::current());

// The times of `raw` (a file's time values, or some of them) as the extraction compares them,
// through `decode_obs_time` (the caller's), each on its nearest millisecond. The calendar goes
// along only where it is not the default one, and with it the window, within which alone a
// model date needs a standard label.
py::object decode(const Call &c, const FileTimes &t, const py::object &raw, const Window &w,
                  const py::object &decode_obs_time, Loc loc = Loc::current());

// Per time of `times` (decoded): whether it lies in the window.
py::object in_window(const Call &c, const py::object &times, const Window &w,
                     Loc loc = Loc::current());

// Whether a time of the file lies in the window, as decoding all of them and holding them
// against it would find: numbers are held against the window placed in the file's own numbers
// (zeb.py._calendars.window_in_numbers), and only those within rounding distance of a bound
// are decoded. All of them are decoded where the window cannot be so placed, where the values
// are no numbers, or where, none lying within the window, a number lies where decoding may fail
// (beyond the years 1678 to 2261, or infinite): the decoding's error is then raised.
bool holds_time_in(const Call &c, const FileTimes &t, const Window &w,
                   const py::object &decode_obs_time, Loc loc = Loc::current());

// Whether an array's values are numpy date-times (datetime64), as decoded times are.
bool holds_datetime64(const Call &c, const py::object &values, Loc loc = Loc::current());

// Whether an error is one that reading units and decoding times raise for times they cannot
// decode (ValueError, TypeError, LookupError, ArithmeticError and their kin), rather than a
// failure of the machine (MemoryError, RecursionError) or an interrupt.
bool decoding_error(py::error_already_set &e);

}  // namespace zeb::times
