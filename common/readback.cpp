// common/readback.cpp: reading tables back: station tables for plotting, and station ids.
#include "readback.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zeb {

std::optional<StationTable> read_station_table(const Call &c, py::handle data_file_base,
                                               py::handle data_format, py::handle debug,
                                               Loc loc) {
    using namespace pybind11::literals;
    static constexpr const char *kFailed = "Could not load station data for plotting: ";
    StationTable table;
    try {
        py::object result = c.g("read_data", loc)(data_file_base, "data_format"_a = data_format,
                                                  "debug"_a = debug, "return_units"_a = true);
        if (py::isinstance<py::tuple>(result)) {
            std::vector<py::object> parts = unpack(result, 2, loc);
            table.frame = std::move(parts[0]);
            table.units = std::move(parts[1]);
        } else {
            table.frame = std::move(result);
            table.units = py::dict();
        }
    } catch (py::error_already_set &e) {
        if (!is_exception(e)) throw;
        c.error({kFailed, loc}, e.value());
        return std::nullopt;
    }
    if (table.frame.is_none()) {
        c.error({kFailed, loc}, "no table at ", data_file_base, ".", data_format);
        return std::nullopt;
    }
    return table;
}

py::object numbers_or_missing(const Call &c, py::object frame,
                              const std::vector<py::object> &columns, std::string_view file,
                              Loc loc) {
    using namespace pybind11::literals;
    py::object pd = c.g("pd", loc);
    bool copied = false;
    for (const py::object &column : columns) {
        c.at(loc);
        py::object values = frame[column];
        py::object dtype = values.attr("dtype");
        if (!dtype.equal(py::str("object")) && !py::isinstance(dtype, pd.attr("StringDtype")))
            continue;
        py::object numbers = pd.attr("to_numeric")(values, "errors"_a = "coerce");
        py::object lost = values.attr("notna")() & numbers.attr("isna")();
        const Py_ssize_t count = lost.attr("sum")().cast<Py_ssize_t>();
        if (!copied) {
            frame = frame.attr("copy")("deep"_a = false);
            copied = true;
        }
        frame[column] = numbers;
        if (count == 0) continue;
        const std::string example = zeb::repr(values[lost].attr("iloc")[py::int_(0)], loc);
        c.warning({file, loc}, ": ", count,
                  count == 1 ? " cell of column " : " cells of column ", zeb::repr(column, loc),
                  count == 1 ? " is not a number" : " are not numbers", " (first: ", example,
                  "); read as missing");
    }
    return frame;
}

namespace {

using namespace pybind11::literals;

constexpr uint64_t kInt64Max = static_cast<uint64_t>(INT64_MAX);
constexpr size_t kShortestDigits = 17;  // no float64 needs more to be written back

bool is_digit(char ch) { return ch >= '0' && ch <= '9'; }

// The blanks that may stand around a number, as pandas' reading of numbers takes them.
bool is_blank(char ch) {
    return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\v' || ch == '\f' || ch == '\r';
}

// Whether a float64 holds the integer itself. Above 2**53 only some integers are doubles:
// 12345678901234567 would read as 12345678901234568, another station.
bool double_holds(uint64_t magnitude) {
    if (magnitude <= uint64_t{1} << 53) return true;
    const double d = static_cast<double>(magnitude);
    return d < 18446744073709551616.0 && static_cast<uint64_t>(d) == magnitude;
}

// An id's text, where it is a str of ASCII characters (as a CSV reader gives it).
inline bool ascii_text(PyObject *o, std::string_view &text) {
    if (!PyUnicode_Check(o) || !PyUnicode_IS_COMPACT_ASCII(o)) return false;
    text = std::string_view(static_cast<const char *>(PyUnicode_DATA(o)),
                            static_cast<size_t>(PyUnicode_GET_LENGTH(o)));
    return true;
}

inline bool missing_id(PyObject *o) {
    return o == Py_None || (PyFloat_Check(o) && std::isnan(PyFloat_AS_DOUBLE(o)));
}

inline size_t sign_length(std::string_view text) {
    return !text.empty() && (text[0] == '+' || text[0] == '-');
}

bool equal_ignoring_case(std::string_view text, std::string_view lower) {
    if (text.size() != lower.size()) return false;
    for (size_t i = 0; i < text.size(); ++i)
        if ((text[i] | 0x20) != lower[i]) return false;
    return true;
}

// The digits of a plain integer ("4560", its sign taken off) as their magnitude, in one pass:
// false where they are none or hold anything but digits; `wide` where 64 bits do not hold it.
inline bool integer_digits(std::string_view digits, uint64_t &magnitude, bool &wide) {
    constexpr size_t kSafeDigits = 19;  // never beyond 64 bits
    magnitude = 0;
    wide = false;
    for (size_t i = 0; i < digits.size(); ++i) {
        if (!is_digit(digits[i])) return false;
        const uint64_t digit = static_cast<uint64_t>(digits[i] - '0');
        if (i < kSafeDigits)
            magnitude = magnitude * 10 + digit;
        else
            wide = wide || __builtin_mul_overflow(magnitude, 10, &magnitude) ||
                   __builtin_add_overflow(magnitude, digit, &magnitude);
    }
    return !digits.empty();
}

// One id as the id rule reads it (readback.hpp), without running Python code.
struct IdText {
    // Missing: None or NaN. Integer: an integer of any size, its sign optional. Float: a
    // decimal that is the shortest text of its float, or an infinity. Text: everything else,
    // numbers among them that would be taken for other ids (a leading zero; a decimal that a
    // shorter text writes, as "0.30000000000000001" and "1e-400" are written "0.3" and "0").
    enum Kind { Missing, Text, Integer, Float } kind = Text;
    bool negative = false;    // an integer's; "-0" is 0
    bool wide = false;        // an integer that 64 bits do not hold
    uint64_t magnitude = 0;   // an integer's, where 64 bits hold it
    bool in_double = false;   // a float, or an integer that a float64 holds
    // Written as the one text of its value ("12", "-7", not "+12", " 12", "-0" or "12.0"): two
    // such ids are one text exactly where they are one number.
    bool plain = true;
    double value = 0.0;       // a float's
    std::string_view digits;  // an integer's, its sign left out
};

// A decimal without its sign, "<digits>[.<digits>][e<exponent>]" (digits on at least one side
// of the point), or an infinity, as the float whose shortest text it is; anything else leaves
// `id` a text. The shortest text of a float has at most 17 significant digits, and its
// digits and their place are those that the float writes back (to_chars, as Python's repr).
void read_decimal(std::string_view body, IdText &id) {
    if (equal_ignoring_case(body, "inf") || equal_ignoring_case(body, "infinity")) {
        id.kind = IdText::Float;
        id.value = INFINITY;
        id.in_double = true;
        id.plain = false;
        return;
    }
    // The significant digits, and the place of the first: the value is 0.<digits> x 10**place.
    char significant[kShortestDigits];
    size_t count = 0, zeros = 0;  // zeros: after the last nonzero digit, not yet counted
    long place = 0;
    bool point = false, seen_digit = false, started = false;
    size_t i = 0;
    for (; i < body.size(); ++i) {
        const char ch = body[i];
        if (ch == '.' && !point) {
            point = true;
            continue;
        }
        if (!is_digit(ch)) break;
        seen_digit = true;
        if (!started && ch == '0') {
            place -= point;
            continue;
        }
        started = true;
        place += !point;
        if (ch == '0') {
            ++zeros;
            continue;
        }
        if (count + zeros >= kShortestDigits) return;  // more digits than a float writes
        for (; zeros > 0; --zeros) significant[count++] = '0';
        significant[count++] = ch;
    }
    if (!seen_digit) return;
    if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
        size_t j = i + 1;
        const bool minus = j < body.size() && body[j] == '-';
        if (j < body.size() && (body[j] == '+' || body[j] == '-')) ++j;
        const size_t from = j;
        long exponent = 0;  // held well beyond the doubles' range, never overflowing
        for (; j < body.size() && is_digit(body[j]); ++j)
            exponent = std::min(exponent * 10 + (body[j] - '0'), 100000L);
        if (j == from) return;
        place += minus ? -exponent : exponent;
        i = j;
    }
    if (i != body.size()) return;
    double value = 0.0;
    const char *end = body.data() + body.size();
    const auto read = std::from_chars(body.data(), end, value);
    if (read.ec != std::errc() || read.ptr != end) return;  // beyond the doubles' range
    if (count > 0) {
        if (value == 0.0 || std::isinf(value)) return;
        char shortest[32];
        const auto written = std::to_chars(shortest, shortest + sizeof shortest, value,
                                           std::chars_format::scientific);
        // "d.ddde+xx": the digits, then the exponent of the first.
        const std::string_view text(shortest, static_cast<size_t>(written.ptr - shortest));
        const size_t e = text.find('e');
        size_t n = 0;
        bool same = true;
        for (size_t k = 0; k < e; ++k) {
            if (text[k] == '.') continue;
            same = same && n < count && text[k] == significant[n];
            ++n;
        }
        const bool below = text[e + 1] == '-';
        long exponent = 0;
        for (size_t k = e + 2; k < text.size(); ++k) exponent = exponent * 10 + (text[k] - '0');
        if (!same || n != count || (below ? -exponent : exponent) + 1 != place) return;
    }
    id.kind = IdText::Float;
    id.value = value;
    id.in_double = true;
    id.plain = false;
}

IdText read_id(PyObject *o) {
    IdText id;
    std::string_view text;
    if (!ascii_text(o, text)) {
        if (missing_id(o)) id.kind = IdText::Missing;
        return id;
    }
    size_t from = 0, to = text.size();
    while (from < to && is_blank(text[from])) ++from;
    while (to > from && is_blank(text[to - 1])) --to;
    std::string_view body = text.substr(from, to - from);
    // Most text ids ("S0001") are settled by their first character.
    if (body.empty() || !(is_digit(body[0]) || body[0] == '+' || body[0] == '-' ||
                          body[0] == '.' || (body[0] | 0x20) == 'i'))
        return id;
    const bool bare = body.size() == text.size();
    const bool minus = !body.empty() && body[0] == '-', plus = !body.empty() && body[0] == '+';
    body.remove_prefix(sign_length(body));
    if (body.size() > 1 && body[0] == '0' && is_digit(body[1])) return id;  // "007": a text
    if (!integer_digits(body, id.magnitude, id.wide)) {
        id.magnitude = 0;
        id.wide = false;
        read_decimal(body, id);
        if (minus) id.value = -id.value;
        return id;
    }
    id.kind = IdText::Integer;
    id.negative = minus && (id.wide || id.magnitude != 0);
    id.digits = body;
    id.in_double = !id.wide && double_holds(id.magnitude);
    id.plain = bare && !plus && id.negative == minus;
    return id;
}

// What the ids of a column are, read in one pass without running Python code: per id its
// form and its number (an integer's magnitude, or a float's bits), and what holds them all;
// the reading stops at the first id that is a text.
struct ColumnIds {
    enum Form : char { Positive, Negative, Float, Missing };
    std::vector<uint64_t> number;
    std::vector<char> form;
    bool missing = false, floats = false;
    bool wide = false;          // an integer beyond 64 bits
    bool above_int64 = false;   // one above the largest int64
    bool below_int64 = false;   // one below the smallest int64
    bool any_negative = false;  // a negative integer
    bool doubles = true;        // every integer a float64 exactly
    Py_ssize_t text = -1;       // the first text, -1 for none
};

ColumnIds read_column(const py::list &ids) {
    ColumnIds out;
    const Py_ssize_t n = PyList_GET_SIZE(ids.ptr());
    out.number.resize(static_cast<size_t>(n));
    out.form.resize(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        const IdText id = read_id(PyList_GET_ITEM(ids.ptr(), i));
        const size_t k = static_cast<size_t>(i);
        switch (id.kind) {
            case IdText::Text:
                out.text = i;
                return out;
            case IdText::Missing:
                out.missing = true;
                out.form[k] = ColumnIds::Missing;
                continue;
            case IdText::Float:
                out.floats = true;
                out.form[k] = ColumnIds::Float;
                out.number[k] = std::bit_cast<uint64_t>(id.value);
                continue;
            case IdText::Integer:
                break;
        }
        out.wide = out.wide || id.wide;
        out.doubles = out.doubles && id.in_double;
        out.any_negative = out.any_negative || id.negative;
        if (id.negative) out.below_int64 = out.below_int64 || id.magnitude > kInt64Max + 1;
        else out.above_int64 = out.above_int64 || id.magnitude > kInt64Max;
        out.number[k] = id.magnitude;
        out.form[k] = id.negative ? ColumnIds::Negative : ColumnIds::Positive;
    }
    return out;
}

// The ids of `read`, every one a number or missing, as numbers where a numpy dtype holds each
// one exactly: int64, or uint64 where one lies above int64 and none is negative (as pandas'
// reader makes them); float64 where a float or a missing id is among them, NaN for a missing
// one. Nothing where none does: integers beyond 64 bits, of both signs beyond int64, or that
// a float64 would take for others beside a float or a missing id.
std::optional<py::object> number_column(const Call &c, const py::object &texts,
                                        const ColumnIds &read, Loc loc) {
    const char *dtype = nullptr;
    if (read.missing || read.floats)
        dtype = read.doubles && !read.wide ? "float64" : nullptr;
    else if (!read.wide && !read.below_int64)
        dtype = !read.above_int64 ? "int64" : read.any_negative ? nullptr : "uint64";
    if (!dtype) return std::nullopt;
    py::object np = c.g("np", loc);
    const size_t n = read.number.size();
    py::object array = np.attr("empty")(n, "dtype"_a = dtype);
    py::buffer_info bi = py::buffer(array).request(true);
    const uint64_t *m = read.number.data();
    const char *form = read.form.data();
    if (read.missing || read.floats) {
        auto *v = static_cast<double *>(bi.ptr);
        for (size_t i = 0; i < n; ++i) {
            const double d = static_cast<double>(m[i]);
            switch (form[i]) {
                case ColumnIds::Positive: v[i] = d; break;
                case ColumnIds::Negative: v[i] = -d; break;
                case ColumnIds::Float: v[i] = std::bit_cast<double>(m[i]); break;
                default: v[i] = NAN;
            }
        }
    } else if (read.above_int64) {
        std::copy(m, m + n, static_cast<uint64_t *>(bi.ptr));
    } else {
        // Two's complement: -m for a magnitude up to 2**63.
        auto *v = static_cast<int64_t *>(bi.ptr);
        for (size_t i = 0; i < n; ++i)
            v[i] = static_cast<int64_t>(form[i] == ColumnIds::Negative ? 0 - m[i] : m[i]);
    }
    return c.g("pd", loc).attr("Series")(array, "index"_a = texts.attr("index"),
                                         "name"_a = texts.attr("name"));
}

// A column's values as a list, through numpy (pandas' own list of a string column takes twice
// the time).
py::list items_of(const py::object &column) {
    return column.attr("to_numpy")().attr("tolist")();
}

// An integer id as the Python int it names, whatever its size.
py::object exact_integer(const IdText &id) {
    if (!id.wide && (!id.negative || id.magnitude <= kInt64Max)) {
        PyObject *value = id.negative ? PyLong_FromLongLong(-static_cast<long long>(id.magnitude))
                                      : PyLong_FromUnsignedLongLong(id.magnitude);
        if (!value) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(value);
    }
    // Through a decimal, which reads digits of any number: the interpreter's own reading of an
    // integer's text refuses more than some thousands of them.
    const std::string text = (id.negative ? "-" : "") + std::string(id.digits);
    py::object decimal = py::module_::import("decimal").attr("Decimal")(text);
    PyObject *value = PyNumber_Long(decimal.ptr());
    if (!value) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(value);
}

}  // namespace

bool holds_text(const py::object &types, const py::object &column) {
    return truth(types.attr("is_object_dtype")(column)) ||
           truth(types.attr("is_string_dtype")(column));
}

py::object ids_as_written(const Call &c, const py::object &texts, Loc loc) {
    c.at(loc);
    // Most columns of text ids ("S0001") are settled by their first ids, without reading the
    // whole column.
    const py::list head = texts.attr("iloc")[py::slice(0, 64, 1)].attr("tolist")();
    if (read_column(head).text >= 0) return texts;
    const py::list ids = items_of(texts);
    if (PyList_GET_SIZE(ids.ptr()) == 0)
        return c.g("pd", loc).attr("to_numeric")(texts, "errors"_a = "coerce");
    const ColumnIds read = read_column(ids);
    if (read.text >= 0) return texts;
    return number_column(c, texts, read, loc).value_or(texts);
}

py::object id_keys(const Call &c, const py::object &ids, Loc loc) {
    c.at(loc);
    const py::list items = ids.attr("astype")("object").attr("tolist")();
    const Py_ssize_t n = PyList_GET_SIZE(items.ptr());
    py::list keys(n);
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *item = PyList_GET_ITEM(items.ptr(), i);
        const IdText id = read_id(item);
        py::object key = id.kind == IdText::Integer ? exact_integer(id)
                         : id.kind == IdText::Float ? py::float_(id.value)
                                                    : py::reinterpret_borrow<py::object>(item);
        PyList_SET_ITEM(keys.ptr(), i, key.release().ptr());
    }
    return c.g("pd", loc).attr("Series")(keys, "index"_a = ids.attr("index"),
                                         "name"_a = ids.attr("name"), "dtype"_a = "object");
}

bool ids_meet_as_they_are(const Call &c, const std::vector<py::object> &columns, Loc loc) {
    c.at(loc);
    py::object types = c.g("pd", loc).attr("api").attr("types");
    std::optional<py::object> numbers;  // the one dtype of numeric columns
    bool texts = false;
    for (const py::object &column : columns) {
        if (holds_text(types, column)) {
            texts = true;
            continue;
        }
        if (!truth(types.attr("is_numeric_dtype")(column)) ||
            truth(types.attr("is_bool_dtype")(column)))
            return true;  // no ids of the rule's kinds: the merge's own meeting
        py::object dtype = column.attr("dtype");
        if (numbers && !numbers->equal(dtype)) return false;
        numbers = dtype;
    }
    if (numbers) return !texts;
    for (const py::object &column : columns) {
        const py::list ids = items_of(column);
        const Py_ssize_t n = PyList_GET_SIZE(ids.ptr());
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject *item = PyList_GET_ITEM(ids.ptr(), i);
            if (!PyUnicode_Check(item) && !missing_id(item)) return false;  // a number object
            const IdText id = read_id(item);
            if ((id.kind == IdText::Integer || id.kind == IdText::Float) && !id.plain)
                return false;
        }
    }
    return true;
}

}  // namespace zeb
