// common/readback.cpp: reading a station table back for plotting.
#include "readback.hpp"

#include <algorithm>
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

// Per id, whether it is written with a leading zero ("007", " -012"): as a number it would be
// another id.
py::object leading_zero(const py::object &texts) {
    return texts.attr("str").attr("match")(R"(\s*[+-]?0\d)", "na"_a = false);
}

// Whether a float64 holds the integer itself. Above 2**53 only some integers are doubles:
// 12345678901234567 would read as 12345678901234568, another station.
bool double_holds(uint64_t magnitude) {
    if (magnitude <= uint64_t{1} << 53) return true;
    const double d = static_cast<double>(magnitude);
    return d < 18446744073709551616.0 && static_cast<uint64_t>(d) == magnitude;
}

bool is_digit(char ch) { return ch >= '0' && ch <= '9'; }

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

// One id as its text is written, read without running Python code.
struct IdText {
    // Missing: None or NaN. Integer: plain digits with an optional sign ("4560", "-7", "+12",
    // "007"). Decimal: a fraction or an exponent ("12.5", "1e3"). Other: anything else, for
    // pandas to read.
    enum Kind { Missing, Integer, Decimal, Other } kind = Other;
    bool negative = false, leading_zero = false;
    bool wide = false;       // an integer that 64 bits do not hold
    uint64_t magnitude = 0;  // an integer's, where 64 bits hold it
    // As a float64: an integer is that very integer; a decimal is held apart from every other
    // decimal number (at most 15 significant digits, well inside the range of doubles).
    bool exact = true;
    std::string_view digits;  // an integer's digits, its sign left out
};

// The rest of an id that is no plain integer: a decimal number, or anything else.
void read_decimal(std::string_view text, std::string_view rest, IdText &id) {
    size_t i = 0, significant = 0, zeros = 0;  // zeros: trailing ones not yet counted
    bool point = false, seen_digit = false, nonzero = false;
    for (; i < rest.size() && (is_digit(rest[i]) || (rest[i] == '.' && !point)); ++i) {
        if (rest[i] == '.') {
            point = true;
            continue;
        }
        seen_digit = true;
        if (rest[i] == '0') {
            zeros += nonzero;
            continue;
        }
        significant += zeros + 1;
        zeros = 0;
        nonzero = true;
    }
    if (!seen_digit) return;
    if (i < rest.size() && (rest[i] == 'e' || rest[i] == 'E')) {
        size_t j = i + 1;
        if (j < rest.size() && (rest[j] == '+' || rest[j] == '-')) ++j;
        const size_t exponent = j;
        while (j < rest.size() && is_digit(rest[j])) ++j;
        if (j == exponent) return;
        i = j;
    }
    if (i != rest.size()) return;
    id.kind = IdText::Decimal;
    const double value = std::fabs(PyOS_string_to_double(std::string(text).c_str(), nullptr,
                                                         nullptr));  // whatever the locale
    if (PyErr_Occurred()) PyErr_Clear();  // never, for a text of this form
    id.exact = significant <= 15 && (value == 0.0 || (value > 1e-300 && value < 1e300));
}

IdText read_id(PyObject *o) {
    IdText id;
    std::string_view text;
    if (!ascii_text(o, text)) {
        if (missing_id(o)) id.kind = IdText::Missing;
        return id;
    }
    const std::string_view rest = text.substr(sign_length(text));
    if (!integer_digits(rest, id.magnitude, id.wide)) {
        id.magnitude = 0;
        id.wide = false;
        read_decimal(text, rest, id);
        return id;
    }
    id.kind = IdText::Integer;
    id.negative = text[0] == '-';
    id.digits = rest;
    id.leading_zero = rest.size() > 1 && rest[0] == '0';
    id.exact = !id.wide && double_holds(id.magnitude);
    return id;
}

// Ids written as plain integers, read without running Python code: each one's sign and
// magnitude, which ids are missing, whether one has a leading zero, what holds them all, and
// where the reading stopped: at the first item that is anything else (-1 when it read them all).
struct IntegerIds {
    std::vector<uint64_t> magnitude;
    std::vector<char> negative;
    bool missing = false, leading_zero = false;
    bool wide = false;            // one beyond 64 bits
    bool above_int64 = false;     // one above the largest int64
    bool below_int64 = false;     // one below the smallest int64
    bool any_negative = false;
    bool doubles = true;          // each one a float64 exactly
    Py_ssize_t stopped = -1;
};

IntegerIds read_integer_ids(const py::list &ids) {
    constexpr uint64_t kInt64Max = static_cast<uint64_t>(INT64_MAX);
    IntegerIds out;
    const Py_ssize_t n = PyList_GET_SIZE(ids.ptr());
    out.magnitude.resize(static_cast<size_t>(n));
    out.negative.resize(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        const IdText id = read_id(PyList_GET_ITEM(ids.ptr(), i));
        if (id.kind == IdText::Missing) {
            out.missing = true;
            continue;
        }
        if (id.kind != IdText::Integer) return out.stopped = i, out;
        out.leading_zero = out.leading_zero || id.leading_zero;
        out.wide = out.wide || id.wide;
        out.doubles = out.doubles && id.exact;
        const bool negative = id.negative && id.magnitude != 0;  // "-0" is 0
        out.any_negative = out.any_negative || negative;
        if (negative) out.below_int64 = out.below_int64 || id.magnitude > kInt64Max + 1;
        else out.above_int64 = out.above_int64 || id.magnitude > kInt64Max;
        out.magnitude[static_cast<size_t>(i)] = id.magnitude;
        out.negative[static_cast<size_t>(i)] = negative;
    }
    return out;
}

// The ids of `read` as numbers, where a numpy dtype holds every one exactly: int64, uint64
// where one lies above int64 and none is negative (as pandas' reader makes them), or float64
// with NaN where an id is missing. Nothing where none does: beyond 64 bits, both signs beyond
// int64, or an integer that a float64 is not beside a missing id.
std::optional<py::object> integer_column(const Call &c, const py::object &texts,
                                         const IntegerIds &read, const py::list &ids, Loc loc) {
    const char *dtype = nullptr;
    if (read.missing)
        dtype = read.doubles ? "float64" : nullptr;
    else if (!read.wide && !read.below_int64)
        dtype = !read.above_int64 ? "int64" : read.any_negative ? nullptr : "uint64";
    if (!dtype) return std::nullopt;
    py::object np = c.g("np", loc);
    const size_t n = read.magnitude.size();
    py::object array = np.attr("empty")(n, "dtype"_a = dtype);
    py::buffer_info bi = py::buffer(array).request(true);
    const uint64_t *m = read.magnitude.data();
    const char *minus = read.negative.data();
    if (read.missing) {
        auto *v = static_cast<double *>(bi.ptr);
        for (size_t i = 0; i < n; ++i) {
            PyObject *o = PyList_GET_ITEM(ids.ptr(), static_cast<Py_ssize_t>(i));
            const double d = static_cast<double>(m[i]);
            v[i] = PyUnicode_Check(o) ? (minus[i] ? -d : d) : NAN;
        }
    } else if (read.above_int64) {
        std::copy(m, m + n, static_cast<uint64_t *>(bi.ptr));
    } else {
        // Two's complement: -m for a magnitude up to 2**63.
        auto *v = static_cast<int64_t *>(bi.ptr);
        for (size_t i = 0; i < n; ++i) v[i] = static_cast<int64_t>(minus[i] ? 0 - m[i] : m[i]);
    }
    return c.g("pd", loc).attr("Series")(array, "index"_a = texts.attr("index"),
                                         "name"_a = texts.attr("name"));
}

// Whether every id that reads as a number reads as itself, held apart from every other
// (IdText::exact): where one does not, the column keeps its texts.
bool numbers_keep_ids_apart(const py::list &ids) {
    const Py_ssize_t n = PyList_GET_SIZE(ids.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        const IdText id = read_id(PyList_GET_ITEM(ids.ptr(), i));
        if ((id.kind == IdText::Integer || id.kind == IdText::Decimal) && !id.exact) return false;
    }
    return true;
}

// An integer id as the Python int it names, whatever its size.
py::object exact_integer(const IdText &id) {
    if (!id.wide) {
        PyObject *value = id.negative && id.magnitude != 0
                              ? (id.magnitude <= static_cast<uint64_t>(INT64_MAX)
                                     ? PyLong_FromLongLong(-static_cast<long long>(id.magnitude))
                                     : nullptr)
                              : PyLong_FromUnsignedLongLong(id.magnitude);
        if (value) return py::reinterpret_steal<py::object>(value);
        if (PyErr_Occurred()) throw py::error_already_set();
    }
    const std::string text = (id.negative ? "-" : "") + std::string(id.digits);
    PyObject *value = PyLong_FromString(text.c_str(), nullptr, 10);
    if (!value) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(value);
}

}  // namespace

py::object ids_as_written(const Call &c, const py::object &texts, Loc loc) {
    c.at(loc);
    py::object pd = c.g("pd", loc);
    // Plain integer ids, the ids of most networks, are read here, without pandas' reading of
    // every text as a number (several times the time the CSV reader took for the column). At
    // the first id of another form, one reading of that id alone tells whether the column can
    // be numbers at all: most text ids ("S0001") are settled there.
    auto not_a_number = [&](Py_ssize_t i) {
        py::object one = texts.attr("iloc")[py::slice(i, i + 1, 1)];
        return truth(pd.attr("to_numeric")(one, "errors"_a = "coerce").attr("isna")().attr(
                         "all")(),
                     loc);
    };
    const py::list head = texts.attr("iloc")[py::slice(0, 64, 1)].attr("tolist")();
    const IntegerIds first = read_integer_ids(head);
    if (first.stopped >= 0 && not_a_number(first.stopped)) return texts;
    const py::list ids = texts.attr("tolist")();
    const IntegerIds read = read_integer_ids(ids);
    if (read.stopped < 0 && !read.magnitude.empty()) {
        if (read.leading_zero) return texts;
        return integer_column(c, texts, read, ids, loc).value_or(texts);
    }
    if (read.stopped >= 0 && not_a_number(read.stopped)) return texts;
    if (!numbers_keep_ids_apart(ids)) return texts;
    py::object numbers = pd.attr("to_numeric")(texts, "errors"_a = "coerce");
    if (truth((numbers.attr("isna")() & texts.attr("notna")()).attr("any")(), loc)) return texts;
    py::object zeros = leading_zero(texts);
    return truth(zeros.attr("any")(), loc) ? texts : numbers;
}

py::object ids_meeting_numbers(const Call &c, const py::object &ids, Loc loc) {
    c.at(loc);
    py::object pd = c.g("pd", loc);
    const py::list texts = ids.attr("astype")("str").attr("tolist")();
    const py::list originals = ids.attr("astype")("object").attr("tolist")();
    const Py_ssize_t n = PyList_GET_SIZE(texts.ptr());
    // Integers as the very integers they name, read here; ids of other forms ("12.5", " 7")
    // as pandas reads them as numbers, read together afterwards, except decimals that a float
    // would take for other numbers.
    py::list keys(n);
    std::vector<Py_ssize_t> others;
    for (Py_ssize_t i = 0; i < n; ++i) {
        const IdText id = read_id(PyList_GET_ITEM(texts.ptr(), i));
        py::object key = originals[static_cast<size_t>(i)];
        if (id.kind == IdText::Integer && !id.leading_zero) key = exact_integer(id);
        else if ((id.kind == IdText::Decimal && id.exact) || id.kind == IdText::Other)
            others.push_back(i);
        keys[static_cast<size_t>(i)] = key;
    }
    if (!others.empty()) {
        py::list some;
        for (const Py_ssize_t i : others) some.append(texts[static_cast<size_t>(i)]);
        py::object strings = pd.attr("Series")(some, "dtype"_a = "object");
        py::object numbers = pd.attr("to_numeric")(strings, "errors"_a = "coerce");
        const py::list read = numbers.attr("astype")("object").attr("tolist")();
        const py::list as_number =
            (numbers.attr("notna")() & ~leading_zero(strings)).attr("tolist")();
        for (size_t k = 0; k < others.size(); ++k)
            if (as_number[k].cast<bool>())
                keys[static_cast<size_t>(others[k])] = read[k];
    }
    return pd.attr("Series")(keys, "index"_a = ids.attr("index"), "name"_a = ids.attr("name"),
                             "dtype"_a = "object");
}

}  // namespace zeb
