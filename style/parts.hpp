// style/parts.hpp: what the sources of the style module share. The module functions are
// defined in style.cpp (value columns, map axes, markers, regions; it runs the module body),
// colours.cpp (colour scales and ranges) and variables.cpp (variable mapping, unit conversion);
// the fixed tables they look up are in tables.hpp.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "frame.hpp"
#include "tables.hpp"

namespace zeb::conventions {

namespace tables = zeb::style;
using zeb::text;

// ---------------------------------------------------------------------------------------------
// Module functions defined outside style.cpp, in body order

py::object calculate_color_norm(Call &c);
py::object calculate_color_norm1(Call &c);
py::object get_cmap_and_norm(Call &c);
py::object get_variable_colorbar_limits(Call &c);
py::object get_variable_colorbar_limits2(Call &c);
py::object get_variable_mapping(Call &c);
py::object resolve_variable(Call &c);
py::object resolve_variable_tuv3k(Call &c);
py::object convert_units(Call &c);

// ---------------------------------------------------------------------------------------------
// Shared by the sources

// The UTF-8 text of a str; false for anything else (and for text that has no UTF-8 form), which
// then matches no table key, as a dictionary lookup would find none.
bool utf8_of(py::handle obj, std::string &out);

// A key lookup in one of the tables, failing for an unhashable key as a dictionary would.
template <class Row>
const Row *find_row(std::span<const Row> rows, py::handle key, std::string_view Row::*field) {
    py::hash(key);
    std::string name;
    if (!utf8_of(key, name)) return nullptr;
    for (const Row &r : rows)
        if (r.*field == name) return &r;
    return nullptr;
}

}  // namespace zeb::conventions
