// common/arrays.cpp: conversions between Python data and numeric kernels (see arrays.hpp).
#include "arrays.hpp"

#include <datetime.h>  // field access of datetime objects

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace zeb {

using namespace pybind11::literals;

namespace {

template <class T>
View<T> flat_view(py::object arr, const char *not_flat) {
    py::buffer_info bi = py::buffer(arr).request();
    if (bi.ndim != 1) raise(PyExc_ValueError, not_flat);
    const auto *p = static_cast<const T *>(bi.ptr);
    return {std::move(arr), {p, static_cast<size_t>(bi.size)}};
}

// The items of a long list live all over the heap, and reading them one after the other waits
// on memory for each: the item some places ahead is asked for while this one is read. A stale
// address is harmless (a prefetch never faults). Always inlined: as a call of its own, the
// compiler finds it free of effects and drops it.
constexpr Py_ssize_t kPrefetchAhead = 16;
[[gnu::always_inline]] inline void prefetch_item(PyObject *list, Py_ssize_t i) {
    if (i + kPrefetchAhead < PyList_GET_SIZE(list))
        __builtin_prefetch(PyList_GET_ITEM(list, i + kPrefetchAhead));
}

// Calls read(j, stream) for the items j of a list (its item array and length, which must not
// change meanwhile: `read` runs no Python code) until one returns false; true when all did.
// The list is cut into kStreams stretches read side by side, item i of each in turn, so that
// memory serves several stretches at once; the few items left over come last, as stream 0.
constexpr Py_ssize_t kStreams = 4;
template <class Read>
bool read_side_by_side(PyObject *const *items, Py_ssize_t n, Read read) {
    const Py_ssize_t stretch = n / kStreams;
    for (Py_ssize_t i = 0; i < stretch; ++i) {
        if (i + kPrefetchAhead < stretch)
            for (Py_ssize_t k = 0; k < kStreams; ++k)
                __builtin_prefetch(items[k * stretch + i + kPrefetchAhead]);
        for (Py_ssize_t k = 0; k < kStreams; ++k)
            if (!read(k * stretch + i, k)) return false;
    }
    for (Py_ssize_t j = kStreams * stretch; j < n; ++j)
        if (!read(j, 0)) return false;
    return true;
}

PyObject *const *list_items(PyObject *list) {
    return reinterpret_cast<PyListObject *>(list)->ob_item;
}

}  // namespace

Doubles as_doubles(py::handle np, py::handle obj, const char *not_flat) {
    return flat_view<double>(np.attr("ascontiguousarray")(obj, "dtype"_a = "float64"), not_flat);
}

Flags as_flags(py::handle np, py::handle obj, const char *not_flat) {
    return flat_view<uint8_t>(np.attr("ascontiguousarray")(obj, "dtype"_a = "bool"), not_flat);
}

py::object to_array(py::handle np, std::span<const double> v) {
    py::object arr = np.attr("empty")(v.size(), "dtype"_a = "float64");
    py::buffer_info bi = py::buffer(arr).request(true);
    std::copy(v.begin(), v.end(), static_cast<double *>(bi.ptr));
    return arr;
}

bool is_list(py::handle obj) { return PyList_CheckExact(obj.ptr()); }

bool read_plain_doubles(PyObject *list, PyObject *na, std::vector<double> &out) {
    constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
    const Py_ssize_t n = PyList_GET_SIZE(list);
    out.resize(static_cast<size_t>(n));  // room of the same length is kept as it is
    double *dst = out.data();
    return read_side_by_side(list_items(list), n, [&](Py_ssize_t j, Py_ssize_t) {
        PyObject *o = PyList_GET_ITEM(list, j);
        if (PyFloat_Check(o))
            dst[j] = PyFloat_AS_DOUBLE(o);
        else if (o == Py_None || o == na)
            dst[j] = kNaN;
        else
            return false;
        return true;
    });
}

void read_list_doubles(py::handle list, py::handle na, std::vector<double> &out) {
    constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
    PyObject *l = list.ptr();
    if (!PyList_CheckExact(l)) raise(PyExc_TypeError, "read_list_doubles() reads a list");
    // Floats, None and `na` are read without running Python code, so the list stays as it is
    // while they are written straight into place.
    if (read_plain_doubles(l, na.ptr(), out)) return;
    // Another item: its conversion may run Python code, which may change the list. The items
    // are read from a copy taken now, which holds them and keeps its length.
    const py::object copy = py::reinterpret_steal<py::object>(
        PyList_GetSlice(l, 0, PyList_GET_SIZE(l)));
    if (!copy) throw py::error_already_set();
    PyObject *items = copy.ptr();
    const Py_ssize_t n = PyList_GET_SIZE(items);
    out.resize(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *o = PyList_GET_ITEM(items, i);
        double &v = out[static_cast<size_t>(i)];
        if (PyFloat_Check(o)) {
            v = PyFloat_AS_DOUBLE(o);
        } else if (o == Py_None || o == na.ptr()) {
            v = kNaN;
        } else {
            const py::object number = py::reinterpret_steal<py::object>(PyNumber_Float(o));
            if (!number) throw py::error_already_set();
            v = PyFloat_AS_DOUBLE(number.ptr());
        }
    }
}

bool parse_iso(std::string_view s, int64_t &out) {
    auto digits = [&s](size_t at, size_t len, unsigned &v) {
        if (at + len > s.size()) return false;
        v = 0;
        for (size_t i = at; i < at + len; ++i) {
            const char ch = s[i];
            if (ch < '0' || ch > '9') return false;
            v = v * 10 + static_cast<unsigned>(ch - '0');
        }
        return true;
    };
    unsigned y, mo, d, h = 0, mi = 0, sec = 0, us = 0;
    if (!digits(0, 4, y) || s.size() < 10 || s[4] != '-' || !digits(5, 2, mo) || s[7] != '-' ||
        !digits(8, 2, d))
        return false;
    if (y < 1 || mo < 1 || mo > 12 || d < 1 || d > days_in_month(y, mo)) return false;
    size_t at = 10;
    if (s.size() > at) {
        if ((s[at] != ' ' && s[at] != 'T') || !digits(at + 1, 2, h) || s.size() < at + 6 ||
            s[at + 3] != ':' || !digits(at + 4, 2, mi))
            return false;
        at += 6;
        if (s.size() > at) {
            if (s[at] != ':' || !digits(at + 1, 2, sec)) return false;
            at += 3;
            if (s.size() > at) {
                if (s[at] != '.') return false;
                const size_t frac = s.size() - at - 1;
                if (frac < 1 || frac > 9) return false;
                unsigned f;
                if (!digits(at + 1, frac, f)) return false;
                // Microseconds are kept; finer digits cannot move a date.
                for (size_t i = frac; i < 6; ++i) f *= 10;
                for (size_t i = 6; i < frac; ++i) f /= 10;
                us = f;
            }
        }
        if (h > 23 || mi > 59 || sec > 59) return false;
    }
    out = to_micros(y, mo, d, h, mi, sec, us);
    return true;
}

namespace {

// The layout check and reading of iso_list_micros, for texts given by `text_of`.
template <class TextOf>
bool read_iso_texts(PyObject *list, std::vector<int64_t> &out, TextOf text_of) {
    const Py_ssize_t n = PyList_GET_SIZE(list);
    out.resize(static_cast<size_t>(n));
    size_t len = 0;
    char sep = 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
        prefetch_item(list, i);
        PyObject *item = PyList_GET_ITEM(list, i);
        if (!PyUnicode_CheckExact(item)) return false;
        std::string_view text;
        if (!text_of(item, text)) return false;
        if (i == 0) {
            len = text.size();
            sep = len > 10 ? text[10] : 0;
        } else if (text.size() != len || (len > 10 && text[10] != sep)) {
            return false;
        }
        if (!parse_iso(text, out[static_cast<size_t>(i)])) return false;
    }
    return true;
}

}  // namespace

bool read_plain_iso(PyObject *list, std::vector<int64_t> &out) {
    // The text of a compact ASCII str is its own memory; any other would need its UTF-8 form
    // made, which changes the object.
    return read_iso_texts(list, out, [](PyObject *item, std::string_view &text) {
        if (!PyUnicode_IS_COMPACT_ASCII(item)) return false;
        text = std::string_view(static_cast<const char *>(PyUnicode_DATA(item)),
                                static_cast<size_t>(PyUnicode_GET_LENGTH(item)));
        return true;
    });
}

bool iso_list_micros(py::handle list, std::vector<int64_t> &out) {
    PyObject *l = list.ptr();
    if (!PyList_CheckExact(l)) {
        out.clear();
        return false;
    }
    // Nothing below runs Python code: the items stay put while they are read.
    return read_iso_texts(l, out, [](PyObject *item, std::string_view &text) {
        Py_ssize_t size = 0;
        const char *p = PyUnicode_AsUTF8AndSize(item, &size);
        if (!p) throw py::error_already_set();
        text = std::string_view(p, static_cast<size_t>(size));
        return true;
    });
}

bool is_datetime_type(py::handle type) {
    const py::object datetime = py::module_::import("datetime").attr("datetime");
    return PyType_Check(type.ptr()) &&
           PyType_IsSubtype(reinterpret_cast<PyTypeObject *>(type.ptr()),
                            reinterpret_cast<PyTypeObject *>(datetime.ptr()));
}

bool datetime_list_micros(py::handle list, py::handle type_a, py::handle type_b,
                          std::vector<int64_t> &out) {
    // The fields are read from the objects' memory: only datetime types qualify.
    PyObject *l = list.ptr();
    if (!is_datetime_type(type_a) || !is_datetime_type(type_b) || !PyList_CheckExact(l)) {
        out.clear();
        return false;
    }
    if (read_plain_datetimes(l, type_a.ptr(), type_b.ptr(), out)) return true;
    out.clear();
    return false;
}

bool read_plain_datetimes(PyObject *list, PyObject *type_a, PyObject *type_b,
                          std::vector<int64_t> &out) {
    const Py_ssize_t n = PyList_GET_SIZE(list);
    out.resize(static_cast<size_t>(n));  // room of the same length is kept as it is
    int64_t *dst = out.data();
    // Neighbouring stamps mostly fall on the same day, whose number each stream keeps.
    struct Day {
        int y = -1, m = -1, d = -1;
        int64_t number = 0;
    };
    std::array<Day, kStreams> days;
    return read_side_by_side(list_items(list), n, [&](Py_ssize_t j, Py_ssize_t k) {
        PyObject *o = PyList_GET_ITEM(list, j);
        PyObject *type = reinterpret_cast<PyObject *>(Py_TYPE(o));
        if ((type != type_a && type != type_b) || PyDateTime_DATE_GET_TZINFO(o) != Py_None)
            return false;
        const int y = PyDateTime_GET_YEAR(o), m = PyDateTime_GET_MONTH(o),
                  d = PyDateTime_GET_DAY(o);
        Day &day = days[static_cast<size_t>(k)];
        if (y != day.y || m != day.m || d != day.d) {
            day = {y, m, d,
                   days_from_civil(y, static_cast<unsigned>(m), static_cast<unsigned>(d))};
        }
        dst[j] = day_micros(day.number, PyDateTime_DATE_GET_HOUR(o),
                            PyDateTime_DATE_GET_MINUTE(o), PyDateTime_DATE_GET_SECOND(o),
                            PyDateTime_DATE_GET_MICROSECOND(o));
        return true;
    });
}

py::object utc_wall_times(const py::object &pd, const py::object &times, bool coerce) {
    py::object utc = coerce ? pd.attr("to_datetime")(times, "utc"_a = true, "errors"_a = "coerce")
                            : pd.attr("to_datetime")(times, "utc"_a = true);
    py::object fields = py::isinstance(utc, pd.attr("Series")) ? utc.attr("dt") : utc;
    return fields.attr("tz_localize")(py::none());
}

}  // namespace zeb
