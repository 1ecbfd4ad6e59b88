// style/variables.cpp: what each data source calls a variable (with its unit, levels,
// coordinates and time keys), and unit conversion between the sources' units.
#include <span>
#include <string>
#include <string_view>

#include "parts.hpp"

namespace zeb::conventions {

namespace {

// ---------------------------------------------------------------------------------------------
// Variable mapping

py::dict coords_dict(std::span<const tables::CoordRow> rows) {
    // Builds a role-to-name dict from the rows in their order, so a role that appears twice keeps
    // the name from its last row.
    py::dict d;
    for (const tables::CoordRow &r : rows) d[text(r.role)] = text(r.name);
    return d;
}

// Returns the catalogue row whose key matches data_type, or null when none does;
// get_variable_mapping treats null as an unknown data type.
const tables::DataTypeEntry *find_data_type(py::handle data_type) {
    return find_row<tables::DataTypeEntry>(tables::kCatalogue, data_type,
                                           &tables::DataTypeEntry::key);
}

// Exact, case-sensitive match against every name in kInternalVars.
bool is_internal(const std::string &name) {
    for (std::string_view v : tables::kInternalVars)
        if (v == name) return true;
    return false;
}

// The record every variable mapping returns, in its key order.
py::dict mapping_record(py::handle mapped_name, py::handle unit, py::handle levels,
                        py::handle coords) {
    py::dict record;
    record["mapped_name"] = mapped_name;
    record["unit"] = unit;
    record["levels"] = levels;
    record["coords"] = coords;
    return record;
}

// None becomes the string "unknown"; any other value, including an empty string, is returned as
// the same object.
py::object or_unknown(py::handle v) {
    return v.is_none() ? py::object(py::str("unknown")) : py::reinterpret_borrow<py::object>(v);
}

}  // namespace

// Works only on the constant tables and on objects it creates, so worker threads may call it
// concurrently; every call returns new objects (except the caller's own default_coords).
py::object get_variable_mapping(zeb::Call &c) {
    auto [data_type, region, variable, unit_arg, levels_arg, default_coords_arg] = c.args<6>();
    py::object unit = or_unknown(unit_arg), levels = or_unknown(levels_arg);
    py::object default_coords = default_coords_arg.is_none()
                                    ? py::object(coords_dict(tables::kDefaultCoords))
                                    : default_coords_arg.obj();

    c.at();
    const tables::DataTypeEntry *entry = find_data_type(data_type);
    std::span<const tables::VarRow> var_mapping;
    // Coordinates stay as the defaults unless the data type's entry lists coordinate rows of its
    // own.
    py::object coords = default_coords;
    // A matched variable gets the caller's levels only when its data type declares
    // Levels::Argument; otherwise it gets "unknown", even if the caller passed levels.
    py::object levels_mapping = py::str("unknown");
    if (entry) {
        var_mapping = entry->variables;
        if (!entry->coords.empty()) coords = coords_dict(entry->coords);
        if (entry->levels == tables::Levels::Argument) levels_mapping = levels;
    } else {
        // With no entry, var_mapping stays empty, so no variable can match and the not-found
        // warnings below are skipped.
        c.warning("No mapping found for data_type '", data_type,
                  "' \u2014 check for typos or load ordering.");
    }

    py::object mapped_name = py::none();
    if (!variable.is_none()) {
        c.at();
        // Raises before any lookup when variable cannot be hashed, such as a list.
        py::hash(variable);
        std::string name;
        // When variable is not text, row stays null and the variable is passed through as given.
        const bool is_text = utf8_of(variable, name);
        const tables::VarRow *row =
            is_text ? find_row(var_mapping, variable, &tables::VarRow::name) : nullptr;
        // Internal names are checked first and keep the caller's unit and levels, even when a
        // table row shares the name.
        if (is_text && is_internal(name)) {
            mapped_name = variable.obj();
        } else if (row) {
            mapped_name = text(row->source);
            unit = text(row->unit);
            levels = levels_mapping;
        } else {
            mapped_name = variable.obj();
            if (!var_mapping.empty()) {
                py::list keys;
                for (const tables::VarRow &r : var_mapping) keys.append(text(r.name));
                // get_close_matches with n=1 returns at most one key, using difflib's default
                // similarity cutoff.
                py::list suggestions = c.g("difflib").attr("get_close_matches")(
                    variable, keys, py::arg("n") = 1);
                const std::string head =
                    zeb::cat("Variable '", variable, "' not found for '", data_type, "'.");
                if (!suggestions.empty()) {
                    c.warning(head, " Did you mean '", suggestions[0], "'?");
                } else {
                    c.warning(head, " Using as-is.");
                    c.warning("mapped_name '", variable, "'");
                }
            }
        }
    }

    py::dict result = mapping_record(mapped_name, unit, levels, coords);
    // Time keys are added only when the whole data type is queried (variable is None) and its
    // entry carries time settings.
    if (variable.is_none() && entry && entry->time) {
        result["time_format"] = text(entry->time->time_format);
        result["time_units"] = text(entry->time->time_units);
        result["calendar"] = text(entry->time->calendar);
    }
    return result;
}

py::object resolve_variable(zeb::Call &c) {
    using namespace pybind11::literals;
    auto [data_type, region, variable, unit, levels] = c.args<5>();
    c.at();
    // These three model data types skip the tables: variable, unit and levels come back exactly as
    // given, with lat, lon and lev coordinates.
    for (const char *model : {"mod", "mod_tavg", "mod_tuv3k"}) {
        if (!data_type.equal(py::str(model))) continue;
        return mapping_record(variable, unit, levels,
                              py::dict("lat"_a = "lat", "lon"_a = "lon", "lev"_a = "lev"));
    }
    // Looks the function up through c.g, so whatever the module currently binds to that name is
    // called; unit and levels are left to its defaults.
    try {
        return c.g("get_variable_mapping")("data_type"_a = data_type, "variable"_a = variable,
                                           "region"_a = region);
    } catch (py::error_already_set &e) {
        // Errors that zeb::is_exception rejects propagate unchanged; the rest become a ValueError
        // naming the variable, the data type and the original message.
        if (!zeb::is_exception(e)) throw;
        zeb::raise_in_handler(e, PyExc_ValueError,
                              zeb::cat("[resolve_variable] Cannot resolve variable '", variable,
                                       "' for data_type '", data_type, "': ", e.value()));
    }
}

py::object resolve_variable_tuv3k(zeb::Call &c) {
    using namespace pybind11::literals;
    auto [data_type, variable, region] = c.args<3>();
    py::object mapping = c.g("get_variable_mapping")(
        "data_type"_a = data_type, "variable"_a = variable, "region"_a = region);
    c.at();
    // Missing keys read as None through get, and a None or empty mapped_name raises below.
    py::object mapped_name = mapping.attr("get")("mapped_name");
    py::object unit = mapping.attr("get")("unit");
    if (!zeb::truth(mapped_name))
        zeb::raise(PyExc_ValueError,
                   zeb::cat("Cannot resolve variable '", variable, "' for data_type '", data_type,
                            "'"));
    return py::make_tuple(mapped_name, unit);
}

// ---------------------------------------------------------------------------------------------
// Unit conversion

namespace {

py::object normalise_unit(py::handle unit) {
    // Both the micro sign and the Greek letter mu become "u", so a unit written with either one
    // matches the same table row.
    return unit.attr("replace")("\u00b5", "u").attr("replace")("\u03bc", "u");
}

// The molar mass of an upper-cased variable; the table's keys are compared upper-cased too.
const tables::MolarMass *molar_mass(py::handle variable) {
    std::string name;
    if (!utf8_of(variable, name)) return nullptr;
    for (const tables::MolarMass &m : tables::kMolarMasses) {
        // Keys are upper-cased one ASCII letter at a time and compared byte for byte, so name must
        // already be upper case; convert_units upper-cases it.
        if (m.key.size() != name.size()) continue;
        bool same = true;
        for (size_t i = 0; same && i < name.size(); ++i)
            same = name[i] == (m.key[i] >= 'a' && m.key[i] <= 'z' ? m.key[i] - 'a' + 'A'
                                                                   : m.key[i]);
        if (same) return &m;
    }
    return nullptr;
}

}  // namespace

// The values stay on the left of every operation, so arrays, series, data arrays and
// scalars all keep their own type.
py::object convert_units(zeb::Call &c) {
    auto [data_var, unit_from_arg, unit_to_arg, variable_arg] = c.args<4>();
    c.at();
    py::object unit_from = normalise_unit(unit_from_arg);
    c.at();
    py::object unit_to = normalise_unit(unit_to_arg);
    // The variable is required for every call, even for equal units or conversions that need no
    // molar mass, because this check runs first.
    if (variable_arg.is_none())
        zeb::raise(PyExc_ValueError,
                   "Variable name is required for conversion involving molecular mass.");
    c.at();
    py::object variable = variable_arg.attr("upper")();
    const std::string from = zeb::format(unit_from), to = zeb::format(unit_to);
    c.info("Unit conversion: ", from, " \u2192 ", to, " for variable '", variable, "'");

    c.at();
    // With equal units or an empty source unit, the input object itself is returned unchanged.
    if (unit_from.equal(unit_to) || unit_from.equal(py::str(""))) return data_var.obj();

    // Rows are scanned in table order, and the first row matching both units decides the rule.
    for (const tables::Conversion &conv : tables::kConversions) {
        if (!unit_from.equal(text(conv.from)) || !unit_to.equal(text(conv.to))) continue;
        c.at();
        switch (conv.rule) {
            case tables::Rule::TimesMolarRatio: {
                const tables::MolarMass *mm = molar_mass(variable);
                if (!mm)
                    zeb::raise(PyExc_ValueError,
                               zeb::cat("No molar mass defined for variable '", variable,
                                        "' \u2014 cannot convert from ", conv.no_molar_mass));
                // The factor is grams divided by a; for grams 48.0 and a 24.0 the values are
                // multiplied by 2.0.
                return data_var * py::float_(mm->grams / conv.a);
            }
            case tables::Rule::TimesTwice:
                // Two separate multiplications, first by a and then by b, each keeping the values
                // on the left.
                return (data_var * py::float_(conv.a)) * py::float_(conv.b);
            case tables::Rule::Times: return data_var * py::float_(conv.a);
            case tables::Rule::DividedBy: return data_var / py::float_(conv.a);
        }
    }
    // Reached only when no table row pairs these two units.
    zeb::raise(PyExc_ValueError, "Unsupported unit conversion: " + from + " -> " + to);
}

}  // namespace zeb::conventions
