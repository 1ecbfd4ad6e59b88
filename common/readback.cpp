// common/readback.cpp: reading a station table back for plotting.
#include "readback.hpp"

#include <cmath>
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

// Per id, whether it is written with a leading zero ("007", " -012"): as a number it would be
// another id.
py::object leading_zero(const py::object &texts) {
    using namespace pybind11::literals;
    return texts.attr("str").attr("match")(R"(\s*[+-]?0\d)", "na"_a = false);
}

// Ids written as plain integers ("4560", "-7", "+12", "007"), read without running Python code:
// their values, which ids are missing (None or NaN), whether one has a leading zero, and where
// the reading stopped: at the first item that is anything else (-1 when it read them all).
struct IntegerIds {
    std::vector<int64_t> values;
    bool missing = false, leading_zero = false;
    Py_ssize_t stopped = -1;
};

IntegerIds read_integer_ids(const py::list &ids) {
    constexpr size_t kDigits = 18;  // and so within int64
    IntegerIds out;
    const Py_ssize_t n = PyList_GET_SIZE(ids.ptr());
    out.values.resize(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *o = PyList_GET_ITEM(ids.ptr(), i);
        if (o == Py_None || (PyFloat_Check(o) && std::isnan(PyFloat_AS_DOUBLE(o)))) {
            out.missing = true;
            continue;
        }
        if (!PyUnicode_Check(o) || !PyUnicode_IS_COMPACT_ASCII(o)) return out.stopped = i, out;
        const std::string_view text(static_cast<const char *>(PyUnicode_DATA(o)),
                                    static_cast<size_t>(PyUnicode_GET_LENGTH(o)));
        const size_t sign = !text.empty() && (text[0] == '+' || text[0] == '-');
        const std::string_view digits = text.substr(sign);
        if (digits.empty() || digits.size() > kDigits) return out.stopped = i, out;
        int64_t value = 0;
        for (const char ch : digits) {
            if (ch < '0' || ch > '9') return out.stopped = i, out;
            value = value * 10 + (ch - '0');
        }
        out.leading_zero = out.leading_zero || (digits.size() > 1 && digits[0] == '0');
        out.values[static_cast<size_t>(i)] = text[0] == '-' ? -value : value;
    }
    return out;
}

// The ids of `read` as the numbers pandas' `to_numeric` makes of them: int64, or float64 with
// NaN where an id is missing; the index and name of `texts`.
py::object integer_column(const Call &c, const py::object &texts, const IntegerIds &read,
                          const py::list &ids, Loc loc) {
    using namespace pybind11::literals;
    py::object np = c.g("np", loc);
    const size_t n = read.values.size();
    py::object array = np.attr("empty")(n, "dtype"_a = read.missing ? "float64" : "int64");
    py::buffer_info bi = py::buffer(array).request(true);
    if (read.missing) {
        auto *v = static_cast<double *>(bi.ptr);
        for (size_t i = 0; i < n; ++i) {
            PyObject *o = PyList_GET_ITEM(ids.ptr(), static_cast<Py_ssize_t>(i));
            v[i] = PyUnicode_Check(o) ? static_cast<double>(read.values[i]) : NAN;
        }
    } else {
        std::copy(read.values.begin(), read.values.end(), static_cast<int64_t *>(bi.ptr));
    }
    return c.g("pd", loc).attr("Series")(array, "index"_a = texts.attr("index"),
                                         "name"_a = texts.attr("name"));
}

}  // namespace

py::object ids_as_written(const Call &c, const py::object &texts, Loc loc) {
    using namespace pybind11::literals;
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
    if (read.stopped < 0 && !read.values.empty())
        return read.leading_zero ? texts : integer_column(c, texts, read, ids, loc);
    if (read.stopped >= 0 && not_a_number(read.stopped)) return texts;
    py::object numbers = pd.attr("to_numeric")(texts, "errors"_a = "coerce");
    if (truth((numbers.attr("isna")() & texts.attr("notna")()).attr("any")(), loc)) return texts;
    py::object zeros = leading_zero(texts);
    return truth(zeros.attr("any")(), loc) ? texts : numbers;
}

py::object ids_meeting_numbers(const Call &c, const py::object &ids, Loc loc) {
    using namespace pybind11::literals;
    c.at(loc);
    py::object texts = ids.attr("astype")("str");
    py::object numbers = c.g("pd", loc).attr("to_numeric")(texts, "errors"_a = "coerce");
    py::object as_number = numbers.attr("notna")() & ~leading_zero(texts);
    py::object objects = ids.attr("astype")("object");
    return objects.attr("where")(~as_number, numbers.attr("astype")("object"));
}

}  // namespace zeb
