// common/readback.hpp: reading tables back: station tables for the plot modules, and station ids
// by the one rule that every reader and join of the package reads them with.
#pragma once

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "frame.hpp"

namespace zeb {

// A station table as read back: the frame and its column-to-unit mapping.
struct StationTable {
    py::object frame;
    py::object units;
};

// Reads the table at `data_file_base` through the module's `read_data` global, as
// `read_data(data_file_base, data_format=..., debug=..., return_units=True)`.
//
// A tuple result must be exactly (frame, units); any other result is the frame, with an empty
// unit mapping. Nothing is returned (after one error line "Could not load station data for
// plotting: <reason>") when the read or the taking apart of its result raises an ordinary
// Exception (the reason is the exception's text), or when there is no frame: `read_data` gives
// None for a table that is not there, and plotting None would only fail later on an unrelated
// attribute (the reason is then "no table at <data_file_base>.<data_format>").
// Interrupts and exit requests pass through.
std::optional<StationTable> read_station_table(const Call &c, py::handle data_file_base,
                                               py::handle data_format, py::handle debug,
                                               Loc loc = Loc::current());

// The frame with the named columns as numbers, for a table read from `file` (the name its
// warnings give). A column of text or of mixed objects is converted as pandas' `to_numeric`
// with errors="coerce" converts it: a cell that holds something other than a number (a text
// such as "n/a") is read as missing, and one warning per column names the file, the column,
// how many cells and the first of them ("<file>: 1 cell of column 'O3_ctl' is not a number
// (first: 'n/a'); read as missing"). Columns of numbers, times or flags are left as they are, and the
// frame handed in is never changed: where a column is converted, the result is a shallow copy.
py::object numbers_or_missing(const Call &c, py::object frame,
                              const std::vector<py::object> &columns, std::string_view file,
                              Loc loc = Loc::current());

// The id rule: which station ids are one station, in every reader and join of the package. An
// id is missing (None, NaN), a number or a text:
// - An integer, its sign optional ("4560", "-7", "+12"), is that very integer, of any size.
// - A decimal ("2.5", "1e3", "0.30000000000000004", "1.2345678901234568e+16", the texts
//   that Python and pandas write for floats) is the float of which it is the shortest text;
//   "inf" and "infinity", in any case, are the infinity.
// - Blanks around a number are no part of it (" 12" is 12).
// - Every other id is its text: so is a number written with a leading zero ("007", "-012",
//   "00.5": site codes of some networks, which would meet another station's "7"), and a
//   decimal that is not the shortest text of its float ("0.30000000000000001" is the float
//   0.3, "1e-400" the float 0, "1e400" the infinity: as floats they would meet "0.3", "0" and
//   "inf").
// Ids held as numbers (int64, uint64, float64 columns) are the numbers they hold. Two ids are one
// station exactly when they are the same number or the same text: an id held as the integer 7,
// one held as the float 7.0 and ids written "7" and "7.0" are one; 9007199254740993 and the
// float 9007199254740992.0 are two, as are "007" and 7.

// A column of ids that a CSV reader read as text (`dtype=str`), as the id rule reads it: the
// numbers that pandas' reader would have made of them (int64, uint64 above int64, or float64
// beside a missing id or a float), since station lists and callers hold plain numeric ids as
// numbers, where every id is a number and one numpy dtype holds each one exactly; else the
// texts as they are. Integers beyond 64 bits, of both signs beyond int64, or beyond what a
// float64 holds beside a missing id or a float (12345678901234567 would be 12345678901234568)
// keep the column's texts, as does one text among the ids.
py::object ids_as_written(const Call &c, const py::object &texts, Loc loc = Loc::current());

// Whether the ids of several tables' columns meet by the id rule as they are, in a pandas
// merge or groupby: columns of one numeric dtype, or text columns in which every number is
// written as the one text of its value ("12", not "12.0", "+12" or " 12"); and wherever a
// column holds something else (flags, times), which the rule does not read and the merge meets
// as pandas does. Elsewhere they meet only as their `id_keys`.
bool ids_meet_as_they_are(const Call &c, const std::vector<py::object> &columns,
                          Loc loc = Loc::current());

// A column of ids as keys that meet by the id rule: a number as the Python number it is (an
// int of any size for an integer, written as text or held as one; a float for a float), a
// text as itself; a missing id stays missing.
py::object id_keys(const Call &c, const py::object &ids, Loc loc = Loc::current());

// True for a column pandas holds as text (its string dtype or objects); `types` is
// `pandas.api.types`.
bool holds_text(const py::object &types, const py::object &column);

}  // namespace zeb
