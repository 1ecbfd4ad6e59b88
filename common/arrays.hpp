// common/arrays.hpp: conversions between Python data and numeric kernels.
//
// Kernels take spans and vectors of plain numbers; these functions fill them from numpy arrays,
// lists and time stamps at the module edge, so that no Python call happens per element inside
// a kernel. The interpreter's C API stays behind this header: callers hold py::handles only.
// Where a fast reading does not apply (other types, other layouts), a reader says so and the
// caller hands the whole input to the general route (numpy, pandas), so results stay the same.
#pragma once

#include "frame.hpp"

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace zeb {

// A flat view of an array's values together with the array that holds them (keep both).
template <class T>
struct View {
    py::object array;
    std::span<const T> v;
};
using Doubles = View<double>;
using Flags = View<uint8_t>;

// `np.ascontiguousarray(obj, dtype="float64")`: numpy's own conversion (a view where obj
// already is one). ValueError with `not_flat` unless the result is one-dimensional.
Doubles as_doubles(py::handle np, py::handle obj,
                   const char *not_flat = "expected a one-dimensional array");

// `np.ascontiguousarray(obj, dtype=bool)` as flags of 0 and 1; ValueError with `not_flat`
// unless the result is one-dimensional.
Flags as_flags(py::handle np, py::handle obj,
               const char *not_flat = "expected a one-dimensional array");

// A new float64 array holding a copy of v.
py::object to_array(py::handle np, std::span<const double> v);

// True for a list itself (not a subclass): the lists the readers below read item by item.
bool is_list(py::handle obj);

// The items of a list (is_list) as numbers in `out` (which a caller reading list after list of
// one length keeps: its room is written over): floats as they are, None and `na` as NaN,
// anything else as `float(item)` converts it (numeric texts included), which is how numpy
// converts an object array to floats. That conversion may run Python code, which may change
// the list: the items are then read from a copy of the list taken as the reading begins, so
// the reading has the list's length at that moment and ends. A failed conversion raises its
// error; `out` then holds a partial reading.
void read_list_doubles(py::handle list, py::handle na, std::vector<double> &out);

// ---------------------------------------------------------------------------------------------
// Time stamps, as microseconds since 1970-01-01 00:00 (naive, proleptic Gregorian)

// Days since 1970-01-01 of a proleptic Gregorian date.
constexpr int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

constexpr bool leap_year(unsigned y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

constexpr unsigned days_in_month(unsigned y, unsigned m) {
    constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && leap_year(y) ? 29 : kDays[m - 1];
}

// NaT as numpy stores a datetime64 value.
inline constexpr int64_t kNaT = INT64_MIN;

constexpr int64_t day_micros(int64_t days, unsigned h, unsigned mi, unsigned s, unsigned us) {
    return ((days * 24 + h) * 60 + mi) * 60'000'000 + static_cast<int64_t>(s) * 1'000'000 + us;
}

constexpr int64_t to_micros(unsigned y, unsigned mo, unsigned d, unsigned h, unsigned mi,
                            unsigned s, unsigned us) {
    return day_micros(days_from_civil(y, mo, d), h, mi, s, us);
}

// Reads "YYYY-MM-DD", optionally followed by " " or "T" and "HH:MM", ":SS" and a fraction of
// one to nine digits (kept to the microsecond). Everything else (offsets, other orders, fields
// out of range) is refused, so that the caller hands the text to the general parser.
bool parse_iso(std::string_view text, int64_t &micros);

// The stamps of a list (is_list) of texts, each read by parse_iso, all of the first text's
// layout (length and date/time separator), as pandas requires of a list it infers one format
// for. False for anything else: another object, an item that is not a str itself, has another
// layout or is refused; `out` then holds a partial reading, which the caller drops.
bool iso_list_micros(py::handle list, std::vector<int64_t> &out);

// True for datetime.datetime and the types derived from it (pandas.Timestamp): the types whose
// objects the date-time readers read from memory.
bool is_datetime_type(py::handle type);

// The stamps of a list (is_list) of naive date-times whose type is exactly `type_a` or
// `type_b` (datetime.datetime, pandas.Timestamp; finer than microseconds is dropped). False for
// another object, at the first item of another type or with a time zone, and for types that
// are not date-time types (is_datetime_type).
bool datetime_list_micros(py::handle list, py::handle type_a, py::handle type_b,
                          std::vector<int64_t> &out);

// Times as naive UTC date-times, the form the package's own times take: a time with a zone is
// its UTC time, and a time without one is taken as a UTC time already (pandas'
// `to_datetime(times, utc=True)`, the zone then dropped). Used where times with and without a
// zone, or of different zones, must meet. A Series stays a Series; anything else (a list, an
// index) becomes a DatetimeIndex. pandas' error where it reads no date-time passes on; with
// `coerce`, an entry that reads as no date-time is NaT instead (errors="coerce").
py::object utc_wall_times(const py::object &pd, const py::object &times, bool coerce = false);

// ---------------------------------------------------------------------------------------------
// Plain readers: the fast paths of the readers above for an exact list (PyList_CheckExact),
// which run no Python code, raise nothing and change no object or reference count. Threads
// other than the one holding the GIL may run them while that one waits for them and so nothing
// can change the lists (run_holding_gil). False where the list needs more; `out` then holds a
// partial reading.

// Floats, None and `na` only.
bool read_plain_doubles(PyObject *list, PyObject *na, std::vector<double> &out);
// As iso_list_micros, for texts that are compact ASCII strs.
bool read_plain_iso(PyObject *list, std::vector<int64_t> &out);
// As datetime_list_micros, for types the caller has checked are date-time types.
bool read_plain_datetimes(PyObject *list, PyObject *type_a, PyObject *type_b,
                          std::vector<int64_t> &out);

}  // namespace zeb
