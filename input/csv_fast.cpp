// input/csv_fast.cpp: the networks' CSV tables read without the interpreter (see csv_fast.hpp).
#include "csv_fast.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <unordered_set>

namespace zeb::csv_fast {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Exact powers of ten: a number of at most 15 digits scaled by one of these is rounded once,
// so it comes out as the nearest double, which is what pandas' reader gives for it.
constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                             1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                             1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
constexpr int kMaxDigits = 15;
constexpr int kMaxScale = 22;

constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}
constexpr char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

bool equals_lower(std::string_view s, std::string_view lower_word) {
    if (s.size() != lower_word.size()) return false;
    for (size_t i = 0; i < s.size(); ++i)
        if (lower(s[i]) != lower_word[i]) return false;
    return true;
}

enum class Field { Missing, Integer, Number, Text, Unsure };

// A plain decimal: [+-]digits[.digits][(e|E)[+-]digits], at least one digit, nothing else.
Field plain_number(std::string_view f, double &v) {
    size_t i = 0;
    const size_t n = f.size();
    bool negative = false;
    if (f[0] == '+' || f[0] == '-') {
        negative = f[0] == '-';
        ++i;
    }
    uint64_t mantissa = 0;
    int digits = 0, decimals = 0;
    bool point = false, exponent = false;
    for (; i < n && is_digit(f[i]); ++i) {
        if (++digits > kMaxDigits) return Field::Unsure;
        mantissa = mantissa * 10 + static_cast<uint64_t>(f[i] - '0');
    }
    if (i < n && f[i] == '.') {
        point = true;
        for (++i; i < n && is_digit(f[i]); ++i) {
            if (++digits > kMaxDigits) return Field::Unsure;
            mantissa = mantissa * 10 + static_cast<uint64_t>(f[i] - '0');
            ++decimals;
        }
    }
    if (digits == 0) return Field::Unsure;
    int scale = -decimals;
    if (i < n && (f[i] == 'e' || f[i] == 'E')) {
        exponent = true;
        ++i;
        bool down = false;
        if (i < n && (f[i] == '+' || f[i] == '-')) {
            down = f[i] == '-';
            ++i;
        }
        int e = 0, e_digits = 0;
        for (; i < n && is_digit(f[i]); ++i) {
            if (++e_digits > 3) return Field::Unsure;
            e = e * 10 + (f[i] - '0');
        }
        if (e_digits == 0) return Field::Unsure;
        scale += down ? -e : e;
    }
    if (i != n || scale > kMaxScale || scale < -kMaxScale) return Field::Unsure;
    const bool integer = !point && !exponent;
    // pandas may read a piece of an integer column as int64, where "-0" is a plain 0.
    if (integer && negative && mantissa == 0) return Field::Unsure;
    double x = static_cast<double>(mantissa);
    if (negative) x = -x;
    if (scale > 0) x *= kPow10[scale];
    else if (scale < 0) x /= kPow10[-scale];
    v = x;
    return integer ? Field::Integer : Field::Number;
}

// pandas' default missing-value tokens besides the empty field.
constexpr std::string_view kMissingTokens[] = {
    "#N/A", "#N/A N/A", "#NA", "-1.#IND", "-1.#QNAN", "-NaN", "-nan", "1.#IND", "1.#QNAN",
    "<NA>", "N/A",      "NA",  "NULL",    "NaN",      "None", "n/a",  "nan",    "null"};

// A field as pandas' reader types it; Unsure wherever this reader cannot be certain.
Field classify(std::string_view f, double &v) {
    if (f.empty()) return Field::Missing;
    const Field number = plain_number(f, v);
    if (number != Field::Unsure) return number;
    for (std::string_view token : kMissingTokens)
        if (f == token) return Field::Unsure;
    size_t a = 0, b = f.size();
    while (a < b && is_blank(f[a])) ++a;
    while (b > a && is_blank(f[b - 1])) --b;
    std::string_view s = f.substr(a, b - a);
    if (s.empty() || equals_lower(s, "true") || equals_lower(s, "false")) return Field::Unsure;
    std::string_view unsigned_s = (s[0] == '+' || s[0] == '-') ? s.substr(1) : s;
    if (equals_lower(unsigned_s, "inf") || equals_lower(unsigned_s, "infinity") ||
        equals_lower(unsigned_s, "nan"))
        return Field::Unsure;
    // Only characters of numbers: pandas might read it as one where this reader does not.
    if (s.find_first_not_of("0123456789+-.eE") == std::string_view::npos) return Field::Unsure;
    return Field::Text;
}

// Reads `len` digits at `at`.
bool digits(std::string_view s, size_t at, size_t len, unsigned &v) {
    v = 0;
    for (size_t i = at; i < at + len; ++i) {
        if (!is_digit(s[i])) return false;
        v = v * 10 + static_cast<unsigned>(s[i] - '0');
    }
    return true;
}

bool parse_time(std::string_view s, TimeLayout layout, int64_t &out) {
    unsigned y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
    switch (layout) {
        case TimeLayout::MonthDayYearTime:  // MM/DD/YYYY HH:MM:SS
            if (s.size() != 19 || s[2] != '/' || s[5] != '/' || s[10] != ' ' || s[13] != ':' ||
                s[16] != ':' || !digits(s, 0, 2, mo) || !digits(s, 3, 2, d) ||
                !digits(s, 6, 4, y) || !digits(s, 11, 2, h) || !digits(s, 14, 2, mi) ||
                !digits(s, 17, 2, sec))
                return false;
            break;
        case TimeLayout::YearMonthDayHour:  // YYYY-MM-DD HH:MM
            if (s.size() != 16 || s[4] != '-' || s[7] != '-' || s[10] != ' ' || s[13] != ':' ||
                !digits(s, 0, 4, y) || !digits(s, 5, 2, mo) || !digits(s, 8, 2, d) ||
                !digits(s, 11, 2, h) || !digits(s, 14, 2, mi))
                return false;
            break;
        case TimeLayout::YearMonthDay:  // YYYY-MM-DD
            if (s.size() != 10 || s[4] != '-' || s[7] != '-' || !digits(s, 0, 4, y) ||
                !digits(s, 5, 2, mo) || !digits(s, 8, 2, d))
                return false;
            break;
    }
    if (y < 1000 || mo < 1 || mo > 12 || d < 1 || d > days_in_month(y, mo) || h > 23 ||
        mi > 59 || sec > 59)
        return false;
    out = to_micros(y, mo, d, h, mi, sec, 0);
    return true;
}

// How many rows pandas' reader converts at a time (its low-memory reading of a table of
// `width` columns); each piece gets its own column types.
size_t piece_rows(size_t width) {
    const size_t heuristic = (size_t{1} << 20) / width;
    size_t rows = 1;
    while (rows * 2 < heuristic) rows *= 2;
    return rows;
}

struct Scan {
    bool text = false, number = false, missing = false, non_integer = false;
    std::vector<double> values;  // every row; NaN where not a number
    // Every row once a text has been seen; the rows before it were all missing (a number
    // there would refuse the table anyway).
    std::vector<std::string_view> fields;
};

// Content this reader can take at all: no quote, no NUL byte, no carriage return but before a
// line feed, UTF-8 throughout.
bool plain_content(std::string_view all) {
    if (all.find('"') != std::string_view::npos || all.find('\0') != std::string_view::npos)
        return false;
    for (size_t cr = all.find('\r'); cr != std::string_view::npos; cr = all.find('\r', cr + 1))
        if (cr + 1 == all.size() || all[cr + 1] != '\n') return false;
    return valid_utf8(all);
}

// Where the data rows begin, and the time column's place among the names.
struct Header {
    size_t data_start, time_index;
};

// The header, the first line that is not blank, split into `table.names`; nothing for one this
// reader does not take (fewer than two names, an empty or repeated name, no time column).
std::optional<Header> read_header(std::string_view all, std::string_view time_col, Table &table) {
    size_t pos = all.starts_with("\xEF\xBB\xBF") ? 3 : 0;
    std::string_view line;
    do {
        if (pos >= all.size()) return std::nullopt;
        size_t nl = all.find('\n', pos);
        if (nl == std::string_view::npos) nl = all.size();
        line = all.substr(pos, nl - pos);
        if (line.ends_with('\r')) line.remove_suffix(1);
        pos = nl == all.size() ? nl : nl + 1;
    } while (line.empty());
    for (size_t start = 0;;) {
        const size_t comma = line.find(',', start);
        table.names.push_back(line.substr(start, comma - start));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    const size_t width = table.names.size();
    if (width < 2) return std::nullopt;
    size_t time_index = width;
    std::unordered_set<std::string_view> seen;
    for (size_t j = 0; j < width; ++j) {
        const std::string_view name = table.names[j];
        if (name.empty() || !seen.insert(name).second) return std::nullopt;
        if (name == time_col) time_index = j;
    }
    if (time_index == width) return std::nullopt;
    return Header{pos, time_index};
}

// The data rows scanned in one pass: per column what its fields are, and the times. The
// vectors are sized for every line being a row.
class Scanned {
   public:
    Scanned(size_t columns, size_t time_column, TimeLayout layout, size_t lines)
        : width(columns), time_index(time_column), scans(columns), layout_(layout),
          lines_(lines) {
        for (size_t j = 0; j < width; ++j)
            if (j != time_index) scans[j].values.reserve(lines);
        times.reserve(lines);
    }

    // The lines from `pos` on; false where a row or field is refused.
    bool scan(std::string_view all, size_t pos) {
        const char *const end = all.data() + all.size();
        for (const char *p = all.data() + pos; p < end;) {
            const auto *line_end =
                static_cast<const char *>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
            if (!line_end) line_end = end;
            const char *stop = line_end > p && line_end[-1] == '\r' ? line_end - 1 : line_end;
            if (stop == p)
                blank_lines = true;
            else if (!row(p, stop))
                return false;
            p = line_end == end ? end : line_end + 1;
        }
        return true;
    }

    const size_t width, time_index;
    std::vector<Scan> scans;
    std::vector<int64_t> times;
    bool blank_lines = false;

   private:
    // One row's fields, as many as the header has names.
    bool row(const char *p, const char *stop) {
        size_t j = 0;
        for (const char *field = p, *q = p;; ++q) {
            if (q != stop && *q != ',') continue;
            const std::string_view f(field, static_cast<size_t>(q - field));
            if (j == width || !take(j, f)) return false;
            ++j;
            if (q == stop) break;
            field = q + 1;
        }
        return j == width;
    }

    // One field of column j; false where this reader cannot be sure of it.
    bool take(size_t j, std::string_view f) {
        if (j == time_index) {
            int64_t t = kNaT;
            if (!f.empty() && !parse_time(f, layout_, t)) return false;
            times.push_back(t);
            return true;
        }
        Scan &col = scans[j];
        double v = kNaN;
        switch (classify(f, v)) {
            case Field::Missing: col.missing = true; break;
            case Field::Integer: col.number = true; break;
            case Field::Number: col.number = col.non_integer = true; break;
            case Field::Text:
                if (!col.text) {
                    col.fields.reserve(lines_);
                    col.fields.assign(col.values.size(), std::string_view());
                }
                col.text = true;
                break;
            case Field::Unsure: return false;
        }
        col.values.push_back(v);
        if (col.text) col.fields.push_back(f);
        return true;
    }

    TimeLayout layout_;
    size_t lines_;
};

// Column types as pandas settles them: float64 or text, never both, never int64. Every piece of
// a text column (the time column is one to pandas) must hold a text.
bool types_certain(const Scanned &s) {
    const size_t rows = s.times.size();
    for (const Scan &col : s.scans) {
        if (col.text && col.number) return false;
        if (col.number && !col.missing && !col.non_integer) return false;  // int64
    }
    const size_t piece = piece_rows(s.width);
    if (rows <= piece) return true;
    if (s.blank_lines) return false;  // where the pieces begin is then less certain
    for (size_t j = 0; j < s.width; ++j) {
        const Scan &col = s.scans[j];
        if (j != s.time_index && !col.text) continue;
        for (size_t first = 0; first < rows; first += piece) {
            const size_t last = std::min(rows, first + piece);
            bool any = false;
            for (size_t r = first; r < last && !any; ++r)
                any = j == s.time_index ? s.times[r] != kNaT : !col.fields[r].empty();
            if (!any) return false;
        }
    }
    return true;
}

// The period cut, then the kept rows of each column into the table; false where no row has a
// time. Each scan's memory goes back once its rows are copied out.
bool keep_rows(Scanned &s, Period period, Table &table) {
    const size_t rows = s.times.size();
    std::vector<size_t> kept;
    kept.reserve(rows);
    for (size_t r = 0; r < rows; ++r) {
        const int64_t t = s.times[r];
        table.times_parsed += t != kNaT;
        if (!period.cut || (t != kNaT && period.start <= t && t <= period.end)) kept.push_back(r);
    }
    if (table.times_parsed == 0) return false;
    table.rows = rows;
    table.times.reserve(kept.size());
    for (size_t r : kept) table.times.push_back(s.times[r]);
    for (size_t j = 0; j < s.width; ++j) {
        if (j == s.time_index) continue;
        Scan &scan = s.scans[j];
        Column &col = table.columns.emplace_back();
        col.name = table.names[j];
        col.text = scan.text;
        if (col.text) {
            col.texts.reserve(kept.size());
            for (size_t r : kept) {
                if (scan.fields[r].empty()) col.texts.add_missing();
                else col.texts.add(scan.fields[r]);
            }
        } else {
            col.values.reserve(kept.size());
            for (size_t r : kept) col.values.push_back(scan.values[r]);
        }
        scan = Scan();
    }
    return true;
}

}  // namespace

std::optional<TimeLayout> time_layout(std::string_view format) {
    if (format == "%m/%d/%Y %H:%M:%S") return TimeLayout::MonthDayYearTime;
    if (format == "%Y-%m-%d %H:%M") return TimeLayout::YearMonthDayHour;
    if (format == "%Y-%m-%d") return TimeLayout::YearMonthDay;
    return std::nullopt;
}

std::unique_ptr<Table> read_table(std::string_view all, std::string_view time_col,
                                  TimeLayout layout, Period period) {
    if (!plain_content(all)) return nullptr;
    auto table = std::make_unique<Table>();
    const std::optional<Header> header = read_header(all, time_col, *table);
    if (!header) return nullptr;
    const size_t lines =
        static_cast<size_t>(std::count(all.begin() + header->data_start, all.end(), '\n')) + 1;
    Scanned scanned(table->names.size(), header->time_index, layout, lines);
    if (!scanned.scan(all, header->data_start) || scanned.times.empty()) return nullptr;
    if (!types_certain(scanned) || !keep_rows(scanned, period, *table)) return nullptr;
    return table;
}

}  // namespace zeb::csv_fast
