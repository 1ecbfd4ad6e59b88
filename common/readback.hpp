// common/readback.hpp: reading a station table back for plotting, shared by the plot modules.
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

// A column of ids that a CSV reader read as text (`dtype=str`), as its table means it. Where
// an id is written with a leading zero ("007", "060370002": site codes of some networks) the
// ids stay texts, so that they neither lose the zero nor meet another station's "7" in a join.
// Where every id reads as a number and none has a leading zero, the ids are the numbers that
// pandas' reader would have made of them (int64, uint64 above int64, or float64 beside missing
// ids or decimals), since station lists and callers hold plain numeric ids as numbers: but only
// where those numbers are the ids themselves, no two ids read as one. Integers that int64 or
// uint64 does not hold (beyond 64 bits, or both signs beyond int64), or that float64 does not
// hold beside a missing id or a decimal (12345678901234567 would be 12345678901234568), and
// decimals of more than 15 significant digits or near the ends of the doubles' range keep
// their texts, as every other column does.
py::object ids_as_written(const Call &c, const py::object &texts, Loc loc = Loc::current());

// A column of text ids as keys that meet another table's numeric ids (int64, uint64 or float64
// objects after `astype(object)`): an id written as an integer without a leading zero is that
// very integer (a Python int, whatever its size: "12345678901234567" never meets the station
// 12345678901234568); another id that reads as a number and has no leading zero is that number,
// where a float holds it apart from every other; every other id stays its text, so that "007"
// never meets the station 7. Missing ids stay missing.
py::object ids_meeting_numbers(const Call &c, const py::object &ids, Loc loc = Loc::current());

}  // namespace zeb
