// style/style.cpp: the conventions every other module shares: variable names and units per
// data source, unit conversion, regions, colour scales, marker styles and cartopy map set-up.
// The fixed tables are in tables.hpp; this file looks them up and builds interpreter objects.
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "frame.hpp"
#include "tables.hpp"

namespace {

using zeb::Param;
namespace tables = zeb::style;

// ---------------------------------------------------------------------------------------------
// Helpers

py::str text(std::string_view s) { return zeb::text(s); }

// The UTF-8 text of a str; false for anything else (and for text that has no UTF-8 form), which
// then matches no table key, as a dictionary lookup would find none.
bool utf8_of(py::handle obj, std::string &out) {
    if (!py::isinstance<py::str>(obj)) return false;
    try {
        out = obj.cast<std::string>();
        return true;
    } catch (py::cast_error &) {
        return false;
    } catch (py::error_already_set &) {
        return false;
    }
}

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

[[noreturn]] void value_error(zeb::Call &c, const std::string &msg) {
    py::set_error(c.builtin("ValueError"), msg.c_str());
    throw py::error_already_set();
}

// The built-in max(a, b) and min(a, b): the second wins only when strictly beyond the first.
py::object larger(const py::object &a, const py::object &b) { return b > a ? b : a; }
py::object smaller(const py::object &a, const py::object &b) { return b < a ? b : a; }

py::object pair(const tables::ColourRange &r) { return py::make_tuple(r.vmin, r.vmax); }

// ---------------------------------------------------------------------------------------------
// Value columns, maps, markers

py::object load_variable_columns(zeb::Call &c) {
    py::handle var_base = c.arg(1);
    py::list var_cols, exp_ids;
    py::object obs_col = py::none();
    const py::str prefix = py::str("{}_").format(var_base);
    c.at(__LINE__);
    for (py::handle h : c.arg(0).attr("columns")) {
        py::object col = py::reinterpret_borrow<py::object>(h);
        c.at(__LINE__);
        if (col.equal(var_base)) {
            var_cols.append(col);
            continue;
        }
        c.at(__LINE__);
        if (!py::bool_(col.attr("startswith")(prefix))) continue;
        py::object suffix = col[py::slice(py::int_(py::len(prefix)), py::none(), py::none())];
        if (suffix.equal(py::str("obs")))
            obs_col = col;
        else
            exp_ids.append(suffix);
        var_cols.append(col);
    }
    return py::make_tuple(var_cols, obs_col, exp_ids);
}

void add_gridlines(zeb::Call &c, const py::object &ax, bool label_styles) {
    using namespace pybind11::literals;
    c.at(__LINE__);
    py::object gl = ax.attr("gridlines")("draw_labels"_a = true, "linewidth"_a = 0.5,
                                         "color"_a = "gray", "alpha"_a = 0.5,
                                         "linestyle"_a = "--");
    gl.attr("top_labels") = false;
    gl.attr("right_labels") = false;
    if (label_styles) {
        gl.attr("xlabel_style") = py::dict("size"_a = 10);
        gl.attr("ylabel_style") = py::dict("size"_a = 10);
    }
}

py::object setup_cartopy_map(zeb::Call &c) {
    using namespace pybind11::literals;
    c.at(__LINE__);
    c.g("set_zeb_plot_style")();
    c.at(__LINE__);
    const std::vector<py::object> b = zeb::unpack(c.arg(0), 4);
    const py::object &min_lat = b[0], &max_lat = b[1], &min_lon = b[2], &max_lon = b[3];
    py::handle region = c.arg(1);
    py::object ccrs = c.g("ccrs");
    py::object projection, extent, figsize;
    c.at(__LINE__);
    if (region.equal(py::str("Europe")) || region.equal(py::str("EU")) ||
        (max_lat > py::int_(70) && min_lat >= py::int_(20))) {
        // Northern maps look right only polar-stereographic; the frame is fixed over Europe.
        projection = ccrs.attr("NorthPolarStereo")("central_longitude"_a = 15.0);
        extent = py::list(py::make_tuple(-30, 45, 20, 85));
        figsize = py::make_tuple(9, 9);
    } else {
        if (region.equal(py::str("Asia")))
            projection = ccrs.attr("AlbersEqualArea")("central_longitude"_a = 120,
                                                      "central_latitude"_a = 25);
        else if (region.equal(py::str("US")))
            projection = ccrs.attr("AlbersEqualArea")("central_longitude"_a = -95,
                                                      "central_latitude"_a = 37);
        else
            projection = ccrs.attr("PlateCarree")();
        extent = py::list(py::make_tuple(min_lon, max_lon, min_lat, max_lat));
        figsize = py::make_tuple(10, 7);
    }
    py::object plt = c.g("plt");
    c.at(__LINE__);
    py::object fig = plt.attr("figure")("figsize"_a = figsize);
    py::object ax = plt.attr("axes")("projection"_a = projection);
    c.at(__LINE__);
    ax.attr("set_extent")(extent, "crs"_a = c.g("ccrs").attr("PlateCarree")());

    py::object cf = c.g("cfeature");
    c.at(__LINE__);
    ax.attr("add_feature")(cf.attr("LAND"), "facecolor"_a = "lightgray");
    ax.attr("add_feature")(cf.attr("OCEAN"), "facecolor"_a = "lightblue");
    ax.attr("add_feature")(cf.attr("COASTLINE"), "linewidth"_a = 0.4);
    ax.attr("add_feature")(cf.attr("BORDERS"), "linewidth"_a = 0.5, "linestyle"_a = ":");
    ax.attr("add_feature")(cf.attr("RIVERS"), "edgecolor"_a = "blue", "linewidth"_a = 0.4);
    ax.attr("add_feature")(cf.attr("LAKES"), "facecolor"_a = "lightblue",
                           "edgecolor"_a = "black", "linewidth"_a = 0.3);
    add_gridlines(c, ax, true);
    return py::make_tuple(fig, ax);
}

py::object setup_cartopy_map1(zeb::Call &c) {
    using namespace pybind11::literals;
    c.at(__LINE__);
    c.g("set_zeb_plot_style")();
    py::object plt = c.g("plt");
    c.at(__LINE__);
    py::object fig = plt.attr("figure")("figsize"_a = py::make_tuple(10, 7));
    py::object ax = plt.attr("axes")("projection"_a = c.g("ccrs").attr("PlateCarree")());
    c.at(__LINE__);
    const std::vector<py::object> b = zeb::unpack(c.arg(0), 4);
    c.at(__LINE__);
    ax.attr("set_extent")(py::list(py::make_tuple(b[2], b[3], b[0], b[1])));

    py::object cf = c.g("cfeature");
    c.at(__LINE__);
    ax.attr("add_feature")(cf.attr("LAND"), "facecolor"_a = "lightgray");
    ax.attr("add_feature")(cf.attr("OCEAN"), "facecolor"_a = "lightblue");
    ax.attr("add_feature")(cf.attr("COASTLINE"));
    ax.attr("add_feature")(cf.attr("BORDERS"), "linestyle"_a = ":");
    ax.attr("add_feature")(cf.attr("RIVERS"), "edgecolor"_a = "blue");
    ax.attr("add_feature")(cf.attr("LAKES"), "facecolor"_a = "lightblue");
    add_gridlines(c, ax, false);
    return py::make_tuple(fig, ax);
}

py::object get_marker_style(zeb::Call &c) {
    py::handle label = c.arg(0);
    if (label.equal(py::str("obs"))) return py::make_tuple("o", 150);
    if (label.equal(py::str("base"))) return py::make_tuple("X", 25);
    py::list markers, sizes;
    for (std::string_view m : tables::kMarkerCycle) markers.append(text(m));
    for (int s : tables::kSizeCycle) sizes.append(s);
    // Index arithmetic and list indexing stay the interpreter's, so odd indices fail as a list
    // lookup would (a float index, an index below -10).
    c.at(__LINE__);
    py::object marker =
        markers[py::module_::import("operator").attr("mod")(c.arg(1), py::len(markers))];
    c.at(__LINE__);
    py::object size = sizes[c.g("min")(c.arg(1), py::len(sizes) - 1)];
    return py::make_tuple(marker, size);
}

// ---------------------------------------------------------------------------------------------
// Colour normalisation

bool is_mass_mixing_ratio(py::handle unit) {
    py::object clean = unit.attr("strip")().attr("lower")();
    return clean.equal(py::str("kg/kg")) || clean.equal(py::str("kgkg"));
}

// get_variable_colorbar_limits(var_base, unit) as the module currently binds it.
std::pair<py::object, py::object> default_limits(zeb::Call &c, py::handle var_base,
                                                 py::handle unit) {
    std::vector<py::object> v =
        zeb::unpack(c.g("get_variable_colorbar_limits")(var_base, unit), 2);
    return {v[0], v[1]};
}

// A tiny positive span is widened so that the scale still shows a gradient.
void widen_tiny_span(py::object &vmin_data, py::object &vmax_data) {
    if ((vmax_data - vmin_data) < py::float_(0.001) && vmin_data > py::float_(1e-06)) {
        vmin_data = vmin_data * py::float_(0.8);
        vmax_data = vmax_data * py::float_(1.2);
    }
}

// Holds the limits within half the default minimum and one and a half times the default
// maximum. Where that band lies wholly beside the data the clipped limits would cross
// (CO in ug/m3 at 200-300 against a default of 0-50 gives 200 and 75), and such a norm cannot
// be drawn, so the data's own limits are used instead.
std::pair<py::object, py::object> clip_limits(const py::object &vmin_data,
                                              const py::object &vmax_data,
                                              const py::object &default_vmin,
                                              const py::object &default_vmax) {
    py::object vmin = larger(vmin_data, py::float_(0.5) * default_vmin);
    py::object vmax = smaller(vmax_data, py::float_(1.5) * default_vmax);
    if (vmin > vmax) return {vmin_data, vmax_data};
    return {vmin, vmax};
}

py::object limited_norm(zeb::Call &c, const char *kind, const py::object &vmin,
                        const py::object &vmax) {
    using namespace pybind11::literals;
    return c.g("mcolors").attr(kind)("vmin"_a = vmin, "vmax"_a = vmax);
}

py::object calculate_color_norm(zeb::Call &c) {
    py::handle values = c.arg(0), var_base = c.arg(1), unit = c.arg(2);
    py::object np = c.g("np");
    c.at(__LINE__);
    py::object vmin_data = np.attr("nanmin")(values);
    py::object vmax_data = np.attr("nanmax")(values);
    c.at(__LINE__);
    const bool log_unit = is_mass_mixing_ratio(unit);

    if (log_unit && vmin_data > py::int_(0) && vmax_data > py::int_(0)) {
        // Whole decades around the data.
        c.at(__LINE__);
        py::object log_min = np.attr("floor")(np.attr("log10")(vmin_data));
        py::object log_max = np.attr("ceil")(np.attr("log10")(vmax_data));
        py::object pow = c.g("pow");
        py::object vmin = pow(10, log_min), vmax = pow(10, log_max);
        py::object norm;
        c.at(__LINE__);
        try {
            norm = limited_norm(c, "LogNorm", vmin, vmax);
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_ValueError)) throw;
            norm = limited_norm(c, "Normalize", vmin, vmax);
        }
        c.at(__LINE__);
        if (c.truth(3))
            c.debug(py::str("[LOG] {}: vmin=1e{:.0f}, vmax=1e{:.0f}")
                        .format(unit, log_min, log_max)
                        .cast<std::string>());
        return norm;
    }

    c.at(__LINE__);
    auto [default_vmin, default_vmax] = default_limits(c, var_base, unit);
    c.at(__LINE__);
    widen_tiny_span(vmin_data, vmax_data);
    auto [vmin, vmax] = clip_limits(vmin_data, vmax_data, default_vmin, default_vmax);
    py::object norm;
    c.at(__LINE__);
    try {
        norm = limited_norm(c, "Normalize", vmin, vmax);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ValueError)) throw;
        norm = c.g("mcolors").attr("Normalize")();
    }
    c.at(__LINE__);
    if (c.truth(3))
        c.debug(py::str("[LIN] {}: vmin={:.3g}, vmax={:.3g}")
                    .format(unit, vmin, vmax)
                    .cast<std::string>());
    return norm;
}

py::object calculate_color_norm1(zeb::Call &c) {
    py::handle values = c.arg(0), var_base = c.arg(1), unit = c.arg(2);
    py::object np = c.g("np");
    c.at(__LINE__);
    py::object vmin_data = np.attr("nanmin")(values);
    py::object vmax_data = np.attr("nanmax")(values);
    c.at(__LINE__);
    auto [default_vmin, default_vmax] = default_limits(c, var_base, unit);
    const py::int_ zero(0);
    const py::float_ three_decades(1000.0);
    c.at(__LINE__);
    const bool is_very_small =
        vmin_data > zero && vmax_data > zero && (vmax_data / vmin_data) > three_decades;
    c.at(__LINE__);
    const bool unit_hint_log = is_mass_mixing_ratio(unit);
    c.at(__LINE__);
    widen_tiny_span(vmin_data, vmax_data);
    auto [vmin, vmax] = clip_limits(vmin_data, vmax_data, default_vmin, default_vmax);
    const bool use_log = vmin > zero && vmax > zero &&
                         ((vmax / vmin) > three_decades || unit_hint_log || is_very_small);
    py::object norm;
    c.at(__LINE__);
    try {
        norm = use_log ? limited_norm(c, "LogNorm", larger(vmin, py::float_(1e-12)), vmax)
                       : limited_norm(c, "Normalize", vmin, vmax);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ValueError)) throw;
        norm = limited_norm(c, "Normalize", vmin, vmax);
    }
    c.at(__LINE__);
    if (c.truth(3))
        c.debug(py::str("Color scale: vmin={:.3g}, vmax={:.3g}, scale={}")
                    .format(vmin, vmax, use_log ? "log" : "linear")
                    .cast<std::string>());
    return norm;
}

// ---------------------------------------------------------------------------------------------
// Regions

py::object region_metadata() {
    py::dict table;
    for (const tables::RegionRow &r : tables::kRegions) {
        py::dict entry;
        entry["name"] = text(r.name);
        entry["bounds"] = py::make_tuple(r.min_lat, r.max_lat, r.min_lon, r.max_lon);
        table[text(r.code)] = entry;
    }
    return table;
}

// REGION_METADATA's entry for the upper-cased code, or an empty dictionary.
py::object region_entry(zeb::Call &c, py::handle region_code) {
    c.at(__LINE__);
    py::object code = region_code.attr("upper")();
    c.at(__LINE__);
    return c.g("REGION_METADATA").attr("get")(code, py::dict());
}

py::object get_readable_region_name(zeb::Call &c) {
    return region_entry(c, c.arg(0)).attr("get")("name", c.arg(0));
}

py::object get_region_bounds(zeb::Call &c) {
    py::object entry = region_entry(c, c.arg(0));
    c.at(__LINE__);
    py::object fallback = c.g("REGION_METADATA")[py::str("Globe")][py::str("bounds")];
    return entry.attr("get")("bounds", fallback);
}

py::object get_observation_type(zeb::Call &c) {
    c.at(__LINE__);
    py::object path = c.arg(0).attr("lower")();
    c.at(__LINE__);
    for (std::string_view network : tables::kObservationNetworks)
        if (path.contains(text(network))) return text(network);
    return py::str("unknown");
}

// ---------------------------------------------------------------------------------------------
// Colour ranges

py::object get_cmap_and_norm(zeb::Call &c) {
    using namespace pybind11::literals;
    c.at(__LINE__);
    py::object cmap = c.g("plt").attr("cm").attr("viridis");
    c.at(__LINE__);
    py::object lowered = c.arg(0).attr("lower")();
    py::object vmin = py::none(), vmax = py::none();
    std::string name;
    if (utf8_of(lowered, name)) {
        for (const tables::ColourRange &r : tables::kCmapRanges) {
            if (r.variable != name) continue;
            vmin = py::int_(r.vmin);
            vmax = py::int_(r.vmax);
            if ((name == "pm2.5" || name == "pm25") && c.arg(1).equal(py::str("China")))
                vmax = py::int_(tables::kChinaPm25Max);
            break;
        }
    }
    c.at(__LINE__);
    py::object norm = c.g("mcolors").attr("Normalize")("vmin"_a = vmin, "vmax"_a = vmax);
    return py::make_tuple(cmap, norm);
}

py::object get_interpolation_method(zeb::Call &) { return py::str("nearest"); }

py::object get_variable_colorbar_limits(zeb::Call &c) {
    py::handle variable = c.arg(0), unit = c.arg(1);
    auto from_table = [&](std::span<const tables::ColourRange> rows,
                          const tables::ColourRange &fallback) {
        const tables::ColourRange *r = find_row(rows, variable, &tables::ColourRange::variable);
        return pair(r ? *r : fallback);
    };
    c.at(__LINE__);
    for (std::string_view u : tables::kMassConcUnits)
        if (unit.equal(text(u)))
            return from_table(tables::kMassConcRanges, tables::kMassConcFallback);
    if (unit.equal(py::str("ppb"))) return from_table(tables::kPpbRanges, tables::kPpbFallback);
    for (const tables::ColourRange &r : tables::kFixedUnitRanges)
        if (unit.equal(text(r.variable))) return pair(r);
    return pair(tables::kOtherFallback);
}

py::object get_variable_colorbar_limits2(zeb::Call &c) {
    c.at(__LINE__);
    const tables::ColourRange *r = find_row<tables::ColourRange>(
        tables::kPlainRanges, c.arg(0), &tables::ColourRange::variable);
    if (r) return pair(*r);
    return py::make_tuple(py::none(), py::none());
}

// ---------------------------------------------------------------------------------------------
// Variable mapping

py::dict coords_dict(std::span<const tables::CoordRow> rows) {
    py::dict d;
    for (const tables::CoordRow &r : rows) d[text(r.role)] = text(r.name);
    return d;
}

const tables::DataTypeEntry *find_data_type(py::handle data_type) {
    return find_row<tables::DataTypeEntry>(tables::kCatalogue, data_type,
                                           &tables::DataTypeEntry::key);
}

bool is_internal(const std::string &name) {
    for (std::string_view v : tables::kInternalVars)
        if (v == name) return true;
    return false;
}

py::object or_unknown(py::handle v) {
    return v.is_none() ? py::object(py::str("unknown")) : py::reinterpret_borrow<py::object>(v);
}

// Works only on the constant tables and on objects it creates, so worker threads may call it
// concurrently; every call returns new objects (except the caller's own default_coords).
py::object get_variable_mapping(zeb::Call &c) {
    py::object data_type = c.obj(0), variable = c.obj(2);
    py::object unit = or_unknown(c.arg(3)), levels = or_unknown(c.arg(4));
    py::object default_coords =
        c.arg(5).is_none() ? py::object(coords_dict(tables::kDefaultCoords)) : c.obj(5);

    c.at(__LINE__);
    const tables::DataTypeEntry *entry = find_data_type(data_type);
    std::span<const tables::VarRow> var_mapping;
    py::object coords = default_coords;
    py::object levels_mapping = py::str("unknown");
    if (entry) {
        var_mapping = entry->variables;
        if (!entry->coords.empty()) coords = coords_dict(entry->coords);
        if (entry->levels == tables::Levels::Argument) levels_mapping = levels;
    } else {
        c.at(__LINE__);
        c.warning("No mapping found for data_type '" + zeb::format(data_type) +
                  "' \u2014 check for typos or load ordering.");
    }

    py::object mapped_name = py::none();
    if (!variable.is_none()) {
        c.at(__LINE__);
        py::hash(variable);
        std::string name;
        const bool is_text = utf8_of(variable, name);
        const tables::VarRow *row =
            is_text ? find_row(var_mapping, variable, &tables::VarRow::name) : nullptr;
        if (is_text && is_internal(name)) {
            mapped_name = variable;
        } else if (row) {
            mapped_name = text(row->source);
            unit = text(row->unit);
            levels = levels_mapping;
        } else {
            mapped_name = variable;
            if (!var_mapping.empty()) {
                py::list keys;
                for (const tables::VarRow &r : var_mapping) keys.append(text(r.name));
                c.at(__LINE__);
                py::list suggestions = c.g("difflib").attr("get_close_matches")(
                    variable, keys, py::arg("n") = 1);
                const std::string head = "Variable '" + zeb::format(variable) +
                                         "' not found for '" + zeb::format(data_type) + "'.";
                c.at(__LINE__);
                if (!suggestions.empty()) {
                    c.warning(head + " Did you mean '" + zeb::format(suggestions[0]) + "'?");
                } else {
                    c.warning(head + " Using as-is.");
                    c.warning("mapped_name '" + zeb::format(variable) + "'");
                }
            }
        }
    }

    py::dict result;
    result["mapped_name"] = mapped_name;
    result["unit"] = unit;
    result["levels"] = levels;
    result["coords"] = coords;
    if (variable.is_none() && entry && entry->time) {
        result["time_format"] = text(entry->time->time_format);
        result["time_units"] = text(entry->time->time_units);
        result["calendar"] = text(entry->time->calendar);
    }
    return result;
}

py::object resolve_variable(zeb::Call &c) {
    using namespace pybind11::literals;
    py::handle data_type = c.arg(0), region = c.arg(1), variable = c.arg(2);
    c.at(__LINE__);
    for (const char *model : {"mod", "mod_tavg", "mod_tuv3k"}) {
        if (!data_type.equal(py::str(model))) continue;
        py::dict record;
        record["mapped_name"] = variable;
        record["unit"] = c.arg(3);
        record["levels"] = c.arg(4);
        record["coords"] = py::dict("lat"_a = "lat", "lon"_a = "lon", "lev"_a = "lev");
        return record;
    }
    try {
        c.at(__LINE__);
        return c.g("get_variable_mapping")("data_type"_a = data_type, "variable"_a = variable,
                                           "region"_a = region);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        c.at(__LINE__);
        const std::string msg = "[resolve_variable] Cannot resolve variable '" +
                                zeb::format(variable) + "' for data_type '" +
                                zeb::format(data_type) + "': " + zeb::format(e.value());
        // A plain raise inside the handler: the caught error becomes the context, not a cause.
        py::raise_from(e, c.builtin("ValueError").ptr(), msg.c_str());
        py::error_already_set raised;
        raised.value().attr("__cause__") = py::none();
        raised.value().attr("__suppress_context__") = false;
        throw raised;
    }
}

py::object resolve_variable_tuv3k(zeb::Call &c) {
    using namespace pybind11::literals;
    py::handle data_type = c.arg(0), variable = c.arg(1);
    c.at(__LINE__);
    py::object mapping = c.g("get_variable_mapping")(
        "data_type"_a = data_type, "variable"_a = variable, "region"_a = c.arg(2));
    c.at(__LINE__);
    py::object mapped_name = mapping.attr("get")("mapped_name");
    py::object unit = mapping.attr("get")("unit");
    c.at(__LINE__);
    if (!py::bool_(mapped_name))
        value_error(c, "Cannot resolve variable '" + zeb::format(variable) +
                           "' for data_type '" + zeb::format(data_type) + "'");
    return py::make_tuple(mapped_name, unit);
}

// ---------------------------------------------------------------------------------------------
// Unit conversion

py::object normalise_unit(py::handle unit) {
    return unit.attr("replace")("\u00b5", "u").attr("replace")("\u03bc", "u");
}

// The molar mass of an upper-cased variable; the table's keys are compared upper-cased too.
const tables::MolarMass *molar_mass(py::handle variable) {
    std::string name;
    if (!utf8_of(variable, name)) return nullptr;
    for (const tables::MolarMass &m : tables::kMolarMasses) {
        if (m.key.size() != name.size()) continue;
        bool same = true;
        for (size_t i = 0; same && i < name.size(); ++i)
            same = name[i] == (m.key[i] >= 'a' && m.key[i] <= 'z' ? m.key[i] - 'a' + 'A'
                                                                   : m.key[i]);
        if (same) return &m;
    }
    return nullptr;
}

// The values stay on the left of every operation, so arrays, series, data arrays and
// scalars all keep their own type.
py::object convert_units(zeb::Call &c) {
    py::object data_var = c.obj(0);
    c.at(__LINE__);
    py::object unit_from = normalise_unit(c.arg(1));
    c.at(__LINE__);
    py::object unit_to = normalise_unit(c.arg(2));
    c.at(__LINE__);
    if (c.arg(3).is_none())
        value_error(c, "Variable name is required for conversion involving molecular mass.");
    c.at(__LINE__);
    py::object variable = c.arg(3).attr("upper")();
    const std::string from = zeb::format(unit_from), to = zeb::format(unit_to);
    c.at(__LINE__);
    c.info("Unit conversion: " + from + " \u2192 " + to + " for variable '" +
           zeb::format(variable) + "'");

    c.at(__LINE__);
    if (unit_from.equal(unit_to) || unit_from.equal(py::str(""))) return data_var;

    for (const tables::Conversion &conv : tables::kConversions) {
        if (!unit_from.equal(text(conv.from)) || !unit_to.equal(text(conv.to))) continue;
        c.at(__LINE__);
        switch (conv.rule) {
            case tables::Rule::TimesMolarRatio: {
                const tables::MolarMass *mm = molar_mass(variable);
                if (!mm)
                    value_error(c, "No molar mass defined for variable '" +
                                       zeb::format(variable) + "' \u2014 cannot convert from " +
                                       std::string(conv.no_molar_mass));
                return data_var * py::float_(mm->grams / conv.a);
            }
            case tables::Rule::TimesTwice:
                return (data_var * py::float_(conv.a)) * py::float_(conv.b);
            case tables::Rule::Times: return data_var * py::float_(conv.a);
            case tables::Rule::DividedBy: return data_var / py::float_(conv.a);
        }
    }
    c.at(__LINE__);
    value_error(c, "Unsupported unit conversion: " + from + " -> " + to);
}

// ---------------------------------------------------------------------------------------------
// Module body

void body(zeb::Body &b) {
    b.import("logging", __LINE__);
    b.import("difflib", __LINE__);
    b.import_as("numpy", "np", __LINE__);
    b.import_as("cartopy.crs", "ccrs", __LINE__);
    b.import_as("cartopy.feature", "cfeature", __LINE__);
    b.import_as("matplotlib.colors", "mcolors", __LINE__);
    b.import_as("matplotlib.colors", "colors", __LINE__);
    b.import_as("matplotlib.ticker", "ticker", __LINE__);
    b.import_as("matplotlib.dates", "mdates", __LINE__);
    b.import_as("matplotlib.pyplot", "plt", __LINE__);
    b.from_import("zeb.py.chartdefaults", {"set_zeb_plot_style"}, __LINE__);

    b.def("load_variable_columns", {"df", "var_base"}, "load_variable_columns(df, var_base)",
          load_variable_columns, __LINE__);
    b.def("setup_cartopy_map", {"region_bounds", Param("region", py::none())},
          "setup_cartopy_map(region_bounds, region=None)", setup_cartopy_map, __LINE__);
    b.def("setup_cartopy_map1", {"region_bounds"}, "setup_cartopy_map1(region_bounds)",
          setup_cartopy_map1, __LINE__);
    b.def("get_marker_style", {"label", "index"}, "get_marker_style(label, index)",
          get_marker_style, __LINE__);
    b.def("calculate_color_norm",
          {"var_values", "var_base", "unit", Param("debug", py::bool_(false))},
          "calculate_color_norm(var_values, var_base, unit, debug=False)", calculate_color_norm,
          __LINE__);
    b.def("calculate_color_norm1",
          {"var_values", "var_base", "unit", Param("debug", py::bool_(false))},
          "calculate_color_norm1(var_values, var_base, unit, debug=False)",
          calculate_color_norm1, __LINE__);

    b.constant("REGION_METADATA", region_metadata(), __LINE__);

    b.def("get_readable_region_name", {"region_code"}, "get_readable_region_name(region_code)",
          get_readable_region_name, __LINE__);
    b.def("get_region_bounds", {"region_code"}, "get_region_bounds(region_code)",
          get_region_bounds, __LINE__);
    b.def("get_observation_type", {"obs_path"}, "get_observation_type(obs_path)",
          get_observation_type, __LINE__);
    b.def("get_cmap_and_norm", {"var_name", Param("region", py::none())},
          "get_cmap_and_norm(var_name, region=None)", get_cmap_and_norm, __LINE__);
    b.def("get_interpolation_method", {},
          "get_interpolation_method()\n\n"
          "Define default interpolation method.\n"
          "Options: 'nearest', 'bilinear'",
          get_interpolation_method, __LINE__);
    b.def("get_variable_colorbar_limits", {"variable", Param("unit", py::none())},
          "get_variable_colorbar_limits(variable, unit=None)\n\n"
          "Dynamically determine sensible colorbar limits depending on variable and unit.\n\n"
          "Args:\n"
          "    variable (str): The variable short name (e.g., PM2.5, NO2, etc.).\n"
          "    unit (str): The unit of the variable, defaults to 'ug/m3'.\n\n"
          "Returns:\n"
          "    tuple: (vmin, vmax)",
          get_variable_colorbar_limits, __LINE__);
    b.def("get_variable_colorbar_limits2", {"variable"}, "get_variable_colorbar_limits2(variable)",
          get_variable_colorbar_limits2, __LINE__);
    b.def("get_variable_mapping",
          {"data_type", Param("region", py::none()), Param("variable", py::none()),
           Param("unit", py::none()), Param("levels", py::none()),
           Param("default_coords", py::none())},
          "get_variable_mapping(data_type, region=None, variable=None, unit=None, levels=None, "
          "default_coords=None)\n\n"
          "Returns a standardized mapping dict for a given data_type, variable, and region.\n"
          "Includes optional unit, vertical level info, and coordinate fields.",
          get_variable_mapping, __LINE__);
    b.def("resolve_variable",
          {"data_type", Param("region", py::none()), Param("variable", py::none()),
           Param("unit", py::none()), Param("levels", py::none())},
          "resolve_variable(data_type, region=None, variable=None, unit=None, levels=None)\n\n"
          "Resolve variable name and unit for 'mod_tuv3k' or other special formats.\n"
          "For mod/mod_tavg/mod_tuv3k data types, no mapping needed \u2014 returns default "
          "structure.\n"
          "For other types, uses get_variable_mapping and adapts return format.",
          resolve_variable, __LINE__);
    b.def("resolve_variable_tuv3k", {"data_type", "variable", Param("region", py::none())},
          "resolve_variable_tuv3k(data_type, variable, region=None)\n\n"
          "Resolve a variable name for a given data_type to its NetCDF/internal representation "
          "and unit.\n\n"
          "Returns:\n"
          "    mapped_name (str): the NetCDF variable name\n"
          "    unit (str): variable unit (if available)",
          resolve_variable_tuv3k, __LINE__);
    b.def("convert_units", {"data_var", "unit_from", "unit_to", "variable"},
          "convert_units(data_var, unit_from, unit_to, variable)", convert_units, __LINE__);
}

}  // namespace

ZEB_MODULE(style, body, "ValueError")
