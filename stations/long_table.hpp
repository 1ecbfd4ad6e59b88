// stations/long_table.hpp: a frame built a column at a time from blocks of rows, the builder of
// the station tables (tables.cpp). Each column takes the type that a frame built from one
// dictionary per row would give it; where that type is plain to see (floats, counts) the column
// is made in it straight away, without a column of objects in between.
#pragma once

#include "parts.hpp"

#include <vector>

namespace zeb::stations {

// One column of one block: a whole array of the block's length (of objects, or of float64
// values read from a list of floats), one value repeated, or the presence flags of a block's
// float values as the counts 0 and 1 of its rows.
struct Cell {
    enum class Kind { Objects, Floats, Repeated, Present };
    size_t column;
    py::object data;
    Kind kind;
};

class LongTable {
   public:
    using Kind = Cell::Kind;

    explicit LongTable(const Call &c) : c_(c) {}

    // The cells of the block being built, in the order of a row's keys; a name given twice
    // keeps its first place and its last value, as in a dictionary.
    void add(py::handle name, py::object data, Kind kind) {
        pending_.push_back({py::reinterpret_borrow<py::object>(name), std::move(data), kind});
    }
    // A whole array of objects, or one value repeated.
    void add(py::handle name, py::object data, bool repeated) {
        add(name, std::move(data), repeated ? Kind::Repeated : Kind::Objects);
    }

    // Ends the block with n rows; a block without rows adds nothing, not even its columns.
    void commit(size_t n);

    // The frame with every column, a row's missing cells NaN; column types inferred from the
    // values as the frame constructor infers them for rows given as dictionaries. The blocks
    // go into it: the table is empty afterwards. A column is built at a time, each block's
    // cell of it let go once it is in, so that the blocks and the columns built from them are
    // seldom held twice.
    py::object take_frame();

    struct Block {
        size_t start, n;
        std::vector<Cell> cells;
    };

   private:
    struct Pending {
        py::object name, data;
        Kind kind;
    };
    enum class Plain { Float, Int, None };

    size_t column_of(const py::object &name);
    Plain plain_type(size_t j) const;
    py::object column(size_t j);
    py::object float_column(size_t j);
    py::object int_column(size_t j);
    py::object object_column(size_t j);

    const Call &c_;
    py::dict index_;
    std::vector<py::object> names_;
    std::vector<Pending> pending_;
    std::vector<Block> blocks_;
    size_t rows_ = 0;
};

}  // namespace zeb::stations
