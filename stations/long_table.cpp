// stations/long_table.cpp: a frame built a column at a time from blocks of rows (see
// long_table.hpp).
#include "long_table.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>

namespace zeb::stations {
namespace {

using namespace pybind11::literals;
using Block = LongTable::Block;

bool fits_int64(PyObject *v) {
    if (!PyLong_CheckExact(v)) return false;
    int overflow = 0;
    PyLong_AsLongLongAndOverflow(v, &overflow);
    return overflow == 0;  // an exact int converts without raising
}

const Cell *cell_of(const Block &block, size_t j) {
    for (const Cell &cell : block.cells)
        if (cell.column == j) return &cell;
    return nullptr;
}
Cell *cell_of(Block &block, size_t j) {
    return const_cast<Cell *>(cell_of(std::as_const(block), j));
}

template <class T>
T *writable(const py::object &array) {
    return static_cast<T *>(py::buffer(array).request(true).ptr);
}
template <class T>
void copy_values(const py::object &array, T *out, size_t n) {
    const py::buffer_info values = py::buffer(array).request();
    std::copy_n(static_cast<const T *>(values.ptr), n, out);
}

}  // namespace

void LongTable::commit(size_t n) {
    std::vector<Pending> cells = std::move(pending_);
    pending_.clear();
    if (n == 0) return;
    Block block{rows_, n, {}};
    for (Pending &p : cells) {
        const size_t column = column_of(p.name);
        bool replaced = false;
        for (Cell &cell : block.cells)
            if (cell.column == column) {
                cell.data = std::move(p.data);
                cell.kind = p.kind;
                replaced = true;
            }
        if (!replaced) block.cells.push_back({column, std::move(p.data), p.kind});
    }
    blocks_.push_back(std::move(block));
    rows_ += n;
}

py::object LongTable::take_frame() {
    py::object pd = c_.g("pd");
    c_.at();
    if (names_.empty()) return pd.attr("DataFrame")();
    py::dict data;
    for (size_t j = 0; j < names_.size(); ++j) data[names_[j]] = column(j);
    blocks_.clear();
    rows_ = 0;
    c_.at();
    return pd.attr("DataFrame")(data, "copy"_a = false);
}

// Columns in the order their names first appear, names compared as dictionary keys are.
size_t LongTable::column_of(const py::object &name) {
    py::object found = index_.attr("get")(name);
    if (!found.is_none()) return found.cast<size_t>();
    index_[name] = py::int_(names_.size());
    names_.push_back(name);
    return names_.size() - 1;
}

// The type a column of rows given as dictionaries takes, where it is plain to see without
// asking pandas: float64 where every cell is float64 values or a repeated float (a missing
// cell is NaN, a float too), int64 where every row has a count (presence flags, or a
// repeated int of that range); none where the values must be looked at.
LongTable::Plain LongTable::plain_type(size_t j) const {
    bool floats = true, ints = true;
    size_t covered = 0;
    for (const Block &block : blocks_) {
        const Cell *cell = cell_of(block, j);
        if (!cell) continue;
        covered += block.n;
        PyObject *v = cell->data.ptr();
        floats = floats && (cell->kind == Kind::Floats ||
                            (cell->kind == Kind::Repeated && PyFloat_CheckExact(v)));
        ints = ints &&
               (cell->kind == Kind::Present || (cell->kind == Kind::Repeated && fits_int64(v)));
    }
    if (floats) return Plain::Float;
    if (ints && covered == rows_) return Plain::Int;
    return Plain::None;
}

// Column j, its cells let go as they are laid in.
py::object LongTable::column(size_t j) {
    switch (plain_type(j)) {
        case Plain::Float: return float_column(j);
        case Plain::Int: return int_column(j);
        case Plain::None: break;
    }
    return object_column(j);
}

py::object LongTable::float_column(size_t j) {
    py::object column = c_.g("np").attr("full")(rows_, NAN, "dtype"_a = "float64");
    double *out = writable<double>(column);
    for (Block &block : blocks_) {
        Cell *cell = cell_of(block, j);
        if (!cell) continue;
        if (cell->kind == Kind::Floats)
            copy_values<double>(cell->data, out + block.start, block.n);
        else
            std::fill_n(out + block.start, block.n, PyFloat_AS_DOUBLE(cell->data.ptr()));
        cell->data = py::object();
    }
    return column;
}

py::object LongTable::int_column(size_t j) {
    py::object column = c_.g("np").attr("empty")(rows_, "dtype"_a = "int64");
    int64_t *out = writable<int64_t>(column);
    for (Block &block : blocks_) {
        Cell *cell = cell_of(block, j);
        if (cell->kind == Kind::Present) {
            const py::buffer_info flags = py::buffer(cell->data).request();
            const auto *present = static_cast<const uint8_t *>(flags.ptr);
            for (size_t i = 0; i < block.n; ++i) out[block.start + i] = present[i];
        } else {
            std::fill_n(out + block.start, block.n, PyLong_AsLongLong(cell->data.ptr()));
        }
        cell->data = py::object();
    }
    return column;
}

// Anything else as the frame constructor takes it: objects, then their inferred type.
py::object LongTable::object_column(size_t j) {
    py::object column = nan_objects(c_.g("np"), rows_);
    for (Block &block : blocks_) {
        Cell *cell = cell_of(block, j);
        if (!cell) continue;
        const py::slice rows(static_cast<py::ssize_t>(block.start),
                             static_cast<py::ssize_t>(block.start + block.n), 1);
        c_.at();
        if (cell->kind == Kind::Repeated)
            column[rows].attr("fill")(cell->data);
        else if (cell->kind == Kind::Present)
            column[rows] = cell->data.attr("astype")("int64");
        else
            column[rows] = cell->data;
        cell->data = py::object();
    }
    return c_.g("pd").attr("Series")(column, "copy"_a = false).attr("infer_objects")();
}

}  // namespace zeb::stations
