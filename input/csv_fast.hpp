// input/csv_fast.hpp: the observation networks' CSV tables read without the interpreter.
//
// The reader takes only the plain layout the networks deliver and gives what pandas'
// read_csv (default settings) and to_datetime (the network's time format, errors coerced)
// would give for it, value for value: every column that is not the time column is float64 or
// text, times are microseconds. Whatever it cannot be sure of, it refuses as a whole (no
// result), and the caller has pandas read the same bytes. Refused, among others: quotes, NUL
// bytes, a lone carriage return, text that is not UTF-8, an empty, unnamed or repeated
// column name, a row whose field count differs from the header's, no data rows; a field that
// is a missing-value token other than the empty field, a boolean, "inf" or "nan", a number
// with more than 15 digits or written with blanks, a column of integers without gaps (pandas
// makes it int64), a column of numbers and texts mixed; a time that is not written exactly as
// the format says, with two-digit fields and a four-digit year. A text column that pandas
// would read in several pieces with one piece all missing (it warns there) is refused too.
#pragma once

#include "columns.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace zeb::csv_fast {

// The time formats of the networks that deliver CSV tables.
enum class TimeLayout {
    MonthDayYearTime,  // "%m/%d/%Y %H:%M:%S"
    YearMonthDayHour,  // "%Y-%m-%d %H:%M"
    YearMonthDay,      // "%Y-%m-%d"
};
std::optional<TimeLayout> time_layout(std::string_view format);

// The inclusive period rows are cut to (microseconds); rows without a time drop out. Without
// a cut every row is kept.
struct Period {
    bool cut = false;
    int64_t start = 0, end = 0;
};

struct Column {
    std::string_view name;
    bool text = false;
    std::vector<double> values;  // the kept rows of a float64 column
    TextColumn texts;            // the kept rows of a text column
};

struct Table {
    std::vector<std::string_view> names;  // every column, in file order
    size_t rows = 0;                      // data rows read
    size_t times_parsed = 0;              // rows with a time
    std::vector<int64_t> times;           // the kept rows' times
    std::vector<Column> columns;          // every column but the time column, in file order
};

// Reads the table in `all` (the file's content), whose names and texts stay views into it:
// the content must outlive the table. No result: a layout this reader does not take (the
// content is then still the caller's, for the general reader). Needs no global lock.
std::unique_ptr<Table> read_table(std::string_view all, std::string_view time_col,
                                  TimeLayout layout, Period period);

}  // namespace zeb::csv_fast
