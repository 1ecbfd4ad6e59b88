// common/pairs.hpp: matched observation/model tables checked and paired, shared by the
// matched-data modules (processing's pairs, plotting's bias and scatter plots).
#pragma once

#include <vector>

#include "frame.hpp"

namespace zeb {

// Checks a matched table, as read from `file`, before anything is made of it (`file` only
// names the table in the messages):
// - It has every column of `needed`. Otherwise ValueError "Matched data file <file> has no
//   column 'PM2.5' (its columns: [...])", naming every missing column: a missing key would
//   otherwise fail the pairing with a bare KeyError, and a missing value column would pair
//   into a table without model values, or fail the plot under the other side's name.
// - Its value column `value` (one of `needed`) holds numbers. A column read as text, where a
//   cell holds something that is no number ("n/d"), is read as numbers: such cells become
//   missing, with one warning "Matched data file <file>: N cells of column 'PM2.5' are not
//   numbers (first: 'n/d'); read as missing" (`numbers_or_missing`, readback.hpp). A text
//   column would draw as categories and fail the bias's subtraction. The frame's column is
//   replaced in place.
void check_matched_table(const Call &c, const py::object &df, py::handle file,
                         const std::vector<py::object> &needed, py::handle value,
                         Loc loc = Loc::current());

// The pairs of a matched observation table and a matched model table: pandas' inner merge on
// "station_id" and "time" with the suffixes "_obs" and "_mod", the keys read first where the
// two tables hold them in different forms:
// - Times pair by the instant they name whatever the form of each side (texts as a CSV table
//   holds them, date-times as a NetCDF table does), whenever every text of both tables reads
//   as an ISO date or date-time (the matched-data writer writes midnights as "2024-01-01" in a
//   table of midnights only, and as "2024-01-01 00:00:00" in any other); where a time with a
//   zone meets one without, it is taken as its UTC time. Tables whose times do not all read so
//   pair by their texts, and tables with times of another type by their values, as the merge
//   does.
// - Station ids pair by the id rule (readback.hpp), whatever form each side holds them in:
//   as the same number ("123" meets 123 and 123.0; "12345678901234567" does not meet
//   12345678901234568, nor uint64 2**63 int64 2**63 - 1) or the same text ("000123" meets
//   only "000123").
// The pairs keep the observation table's keys, and its columns and row order are those of the
// merge on the keys as they are.
py::object pair_matched(const Call &c, const py::object &df_obs, const py::object &df_mod,
                        Loc loc = Loc::current());

}  // namespace zeb
