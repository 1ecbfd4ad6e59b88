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

using zeb::text;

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

// The built-in max(a, b) and min(a, b): the second wins only when strictly beyond the first.
py::object larger(const py::object &a, const py::object &b) { return b > a ? b : a; }
py::object smaller(const py::object &a, const py::object &b) { return b < a ? b : a; }

py::object pair(const tables::ColourRange &r) { return py::make_tuple(r.vmin, r.vmax); }

// ---------------------------------------------------------------------------------------------
// Value columns, maps, markers

py::object load_variable_columns(zeb::Call &c) {
    auto [df, var_base] = c.args<2>();
    py::list var_cols, exp_ids;
    py::object obs_col = py::none();
    const py::str prefix = py::str("{}_").format(var_base);
    c.at();
    // The iterator owns each column name while the body runs Python code.
    for (py::handle h : df.attr("columns")) {
        py::object col = py::reinterpret_borrow<py::object>(h);
        c.at();
        if (col.equal(var_base)) {
            var_cols.append(col);
            continue;
        }
        c.at();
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

// A new figure of `figsize` with map axes in `projection`.
std::pair<py::object, py::object> map_axes(zeb::Call &c, const py::object &figsize,
                                           const py::object &projection) {
    using namespace pybind11::literals;
    py::object plt = c.g("plt");
    c.at();
    py::object fig = plt.attr("figure")("figsize"_a = figsize);
    py::object ax = plt.attr("axes")("projection"_a = projection);
    return {fig, ax};
}

// The feature layers of tables::kMapFeatures and the grid lines. The detailed form (the
// regional map) adds the line widths, the lakes' outline and the label sizes.
py::object dress_map(zeb::Call &c, const py::object &fig, const py::object &ax, bool detailed) {
    using namespace pybind11::literals;
    py::object cf = c.g("cfeature");
    c.at();
    for (const tables::MapFeature &f : tables::kMapFeatures) {
        py::dict style;
        if (!f.facecolor.empty()) style["facecolor"] = text(f.facecolor);
        if (!f.edgecolor.empty()) style["edgecolor"] = text(f.edgecolor);
        if (detailed && !f.detailed_edgecolor.empty())
            style["edgecolor"] = text(f.detailed_edgecolor);
        if (detailed && f.detailed_linewidth > 0) style["linewidth"] = f.detailed_linewidth;
        if (!f.linestyle.empty()) style["linestyle"] = text(f.linestyle);
        ax.attr("add_feature")(cf.attr(text(f.name)), **style);
    }
    c.at();
    py::object gl = ax.attr("gridlines")("draw_labels"_a = true, "linewidth"_a = 0.5,
                                         "color"_a = "gray", "alpha"_a = 0.5,
                                         "linestyle"_a = "--");
    gl.attr("top_labels") = false;
    gl.attr("right_labels") = false;
    if (detailed) {
        gl.attr("xlabel_style") = py::dict("size"_a = 10);
        gl.attr("ylabel_style") = py::dict("size"_a = 10);
    }
    return py::make_tuple(fig, ax);
}

py::object setup_cartopy_map(zeb::Call &c) {
    using namespace pybind11::literals;
    auto [region_bounds, region] = c.args<2>();
    c.g("set_zeb_plot_style")();
    c.at();
    const std::vector<py::object> b = zeb::unpack(region_bounds, 4);
    const py::object &min_lat = b[0], &max_lat = b[1], &min_lon = b[2], &max_lon = b[3];
    py::object ccrs = c.g("ccrs");
    py::object projection, extent, figsize;
    c.at();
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
    auto [fig, ax] = map_axes(c, figsize, projection);
    c.at();
    ax.attr("set_extent")(extent, "crs"_a = c.g("ccrs").attr("PlateCarree")());
    return dress_map(c, fig, ax, true);
}

py::object setup_cartopy_map1(zeb::Call &c) {
    auto [region_bounds] = c.args<1>();
    c.g("set_zeb_plot_style")();
    auto [fig, ax] = map_axes(c, py::make_tuple(10, 7), c.g("ccrs").attr("PlateCarree")());
    c.at();
    const std::vector<py::object> b = zeb::unpack(region_bounds, 4);
    c.at();
    ax.attr("set_extent")(py::list(py::make_tuple(b[2], b[3], b[0], b[1])));
    return dress_map(c, fig, ax, false);
}

py::object get_marker_style(zeb::Call &c) {
    auto [label, index] = c.args<2>();
    if (label.equal(py::str("obs"))) return py::make_tuple("o", 150);
    if (label.equal(py::str("base"))) return py::make_tuple("X", 25);
    py::list markers, sizes;
    for (std::string_view m : tables::kMarkerCycle) markers.append(text(m));
    for (int s : tables::kSizeCycle) sizes.append(s);
    // Index arithmetic and list indexing stay the interpreter's, so odd indices fail as a list
    // lookup would (a float index, an index below -10).
    c.at();
    py::object marker =
        markers[py::module_::import("operator").attr("mod")(index, py::len(markers))];
    py::object size = sizes[c.g("min")(index, py::len(sizes) - 1)];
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

// The limits shown for the data. A tiny positive span is first widened so that the scale
// still shows a gradient. Then the limits are held within half the default minimum and one
// and a half times the default maximum. Where that band lies wholly beside the data the
// clipped limits would cross (CO in ug/m3 at 200-300 against a default of 0-50 gives 200 and
// 75), and such a norm cannot be drawn, so the data's own limits are used instead.
std::pair<py::object, py::object> shown_limits(py::object vmin_data, py::object vmax_data,
                                               const py::object &default_vmin,
                                               const py::object &default_vmax) {
    if ((vmax_data - vmin_data) < py::float_(0.001) && vmin_data > py::float_(1e-06)) {
        vmin_data = vmin_data * py::float_(0.8);
        vmax_data = vmax_data * py::float_(1.2);
    }
    py::object vmin = larger(vmin_data, py::float_(0.5) * default_vmin);
    py::object vmax = smaller(vmax_data, py::float_(1.5) * default_vmax);
    if (vmin > vmax) return {vmin_data, vmax_data};
    return {vmin, vmax};
}

// A colour scale as one of the norm functions chose it: the norm `kind` over (vmin, vmax); a
// plain Normalize over (safe_vmin, safe_vmax) when that norm refuses its limits with a
// ValueError (null limits: Normalize() with none); and the debug line, line.format(*line_args).
struct Scale {
    const char *kind;
    py::object vmin, vmax;
    py::object safe_vmin, safe_vmax;
    const char *line;
    py::tuple line_args;
};
using ChooseScale = Scale (*)(zeb::Call &, const py::object &vmin_data,
                              const py::object &vmax_data, zeb::Arg var_base, zeb::Arg unit);

py::object limited_norm(zeb::Call &c, const char *kind, const py::object &vmin,
                        const py::object &vmax) {
    using namespace pybind11::literals;
    return c.g("mcolors").attr(kind)("vmin"_a = vmin, "vmax"_a = vmax);
}

// What both norm functions do around their own choice of scale: the data's limits first, then
// the norm with its fallback, then the debug line.
py::object color_norm(zeb::Call &c, ChooseScale choose) {
    auto [values, var_base, unit, debug] = c.args<4>();
    py::object np = c.g("np");
    c.at();
    py::object vmin_data = np.attr("nanmin")(values);
    py::object vmax_data = np.attr("nanmax")(values);
    const Scale s = choose(c, vmin_data, vmax_data, var_base, unit);
    py::object norm;
    try {
        norm = limited_norm(c, s.kind, s.vmin, s.vmax);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ValueError)) throw;
        norm = s.safe_vmin ? limited_norm(c, "Normalize", s.safe_vmin, s.safe_vmax)
                           : c.g("mcolors").attr("Normalize")();
    }
    c.at();
    if (debug.truth()) c.debug(zeb::str(py::str(s.line).attr("format")(*s.line_args)));
    return norm;
}

// Mass mixing ratios with positive data: whole decades around the data, on a log scale.
// Anything else: the shown limits of the data against the variable's defaults, linear.
Scale decades_or_linear(zeb::Call &c, const py::object &vmin_data, const py::object &vmax_data,
                        zeb::Arg var_base, zeb::Arg unit) {
    c.at();
    const bool log_unit = is_mass_mixing_ratio(unit);
    if (log_unit && vmin_data > py::int_(0) && vmax_data > py::int_(0)) {
        py::object np = c.g("np");
        c.at();
        py::object log_min = np.attr("floor")(np.attr("log10")(vmin_data));
        py::object log_max = np.attr("ceil")(np.attr("log10")(vmax_data));
        py::object pow = c.g("pow");
        py::object vmin = pow(10, log_min), vmax = pow(10, log_max);
        return {"LogNorm", vmin, vmax, vmin, vmax, "[LOG] {}: vmin=1e{:.0f}, vmax=1e{:.0f}",
                py::make_tuple(unit, log_min, log_max)};
    }
    auto [default_vmin, default_vmax] = default_limits(c, var_base, unit);
    c.at();
    auto [vmin, vmax] = shown_limits(vmin_data, vmax_data, default_vmin, default_vmax);
    return {"Normalize", vmin, vmax, py::object(), py::object(),
            "[LIN] {}: vmin={:.3g}, vmax={:.3g}", py::make_tuple(unit, vmin, vmax)};
}

// The shown limits of the data against the variable's defaults, on a log scale where they are
// positive and span more than three decades, the unit is a mass mixing ratio or the data
// themselves span more than three decades.
Scale shown_log_or_linear(zeb::Call &c, const py::object &vmin_data, const py::object &vmax_data,
                          zeb::Arg var_base, zeb::Arg unit) {
    auto [default_vmin, default_vmax] = default_limits(c, var_base, unit);
    const py::int_ zero(0);
    const py::float_ three_decades(1000.0);
    c.at();
    const bool is_very_small =
        vmin_data > zero && vmax_data > zero && (vmax_data / vmin_data) > three_decades;
    c.at();
    const bool unit_hint_log = is_mass_mixing_ratio(unit);
    c.at();
    auto [vmin, vmax] = shown_limits(vmin_data, vmax_data, default_vmin, default_vmax);
    const bool use_log = vmin > zero && vmax > zero &&
                         ((vmax / vmin) > three_decades || unit_hint_log || is_very_small);
    const char *line = "Color scale: vmin={:.3g}, vmax={:.3g}, scale={}";
    if (use_log)
        return {"LogNorm", larger(vmin, py::float_(1e-12)), vmax, vmin, vmax, line,
                py::make_tuple(vmin, vmax, "log")};
    return {"Normalize", vmin, vmax, vmin, vmax, line, py::make_tuple(vmin, vmax, "linear")};
}

py::object calculate_color_norm(zeb::Call &c) { return color_norm(c, decades_or_linear); }
py::object calculate_color_norm1(zeb::Call &c) { return color_norm(c, shown_log_or_linear); }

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
    c.at();
    py::object code = region_code.attr("upper")();
    return c.g("REGION_METADATA").attr("get")(code, py::dict());
}

py::object get_readable_region_name(zeb::Call &c) {
    auto [region_code] = c.args<1>();
    return region_entry(c, region_code).attr("get")("name", region_code);
}

py::object get_region_bounds(zeb::Call &c) {
    auto [region_code] = c.args<1>();
    py::object entry = region_entry(c, region_code);
    py::object fallback = c.g("REGION_METADATA")[py::str("Globe")][py::str("bounds")];
    return entry.attr("get")("bounds", fallback);
}

py::object get_observation_type(zeb::Call &c) {
    auto [obs_path] = c.args<1>();
    c.at();
    py::object path = obs_path.attr("lower")();
    c.at();
    for (std::string_view network : tables::kObservationNetworks)
        if (path.contains(text(network))) return text(network);
    return py::str("unknown");
}

// ---------------------------------------------------------------------------------------------
// Colour ranges

py::object get_cmap_and_norm(zeb::Call &c) {
    using namespace pybind11::literals;
    auto [var_name, region] = c.args<2>();
    py::object cmap = c.g("plt").attr("cm").attr("viridis");
    c.at();
    py::object lowered = var_name.attr("lower")();
    py::object vmin = py::none(), vmax = py::none();
    std::string name;
    if (utf8_of(lowered, name)) {
        for (const tables::ColourRange &r : tables::kCmapRanges) {
            if (r.variable != name) continue;
            vmin = py::int_(r.vmin);
            vmax = py::int_(r.vmax);
            if ((name == "pm2.5" || name == "pm25") && region.equal(py::str("China")))
                vmax = py::int_(tables::kChinaPm25Max);
            break;
        }
    }
    py::object norm = c.g("mcolors").attr("Normalize")("vmin"_a = vmin, "vmax"_a = vmax);
    return py::make_tuple(cmap, norm);
}

py::object get_interpolation_method(zeb::Call &) { return py::str("nearest"); }

py::object get_variable_colorbar_limits(zeb::Call &c) {
    auto [variable, unit] = c.args<2>();
    auto from_table = [&](std::span<const tables::ColourRange> rows,
                          const tables::ColourRange &fallback) {
        const tables::ColourRange *r = find_row(rows, variable, &tables::ColourRange::variable);
        return pair(r ? *r : fallback);
    };
    c.at();
    for (std::string_view u : tables::kMassConcUnits)
        if (unit.equal(text(u)))
            return from_table(tables::kMassConcRanges, tables::kMassConcFallback);
    if (unit.equal(py::str("ppb"))) return from_table(tables::kPpbRanges, tables::kPpbFallback);
    for (const tables::ColourRange &r : tables::kFixedUnitRanges)
        if (unit.equal(text(r.variable))) return pair(r);
    return pair(tables::kOtherFallback);
}

py::object get_variable_colorbar_limits2(zeb::Call &c) {
    auto [variable] = c.args<1>();
    c.at();
    const tables::ColourRange *r = find_row<tables::ColourRange>(
        tables::kPlainRanges, variable, &tables::ColourRange::variable);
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

py::object or_unknown(py::handle v) {
    return v.is_none() ? py::object(py::str("unknown")) : py::reinterpret_borrow<py::object>(v);
}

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
    py::object coords = default_coords;
    py::object levels_mapping = py::str("unknown");
    if (entry) {
        var_mapping = entry->variables;
        if (!entry->coords.empty()) coords = coords_dict(entry->coords);
        if (entry->levels == tables::Levels::Argument) levels_mapping = levels;
    } else {
        c.warning("No mapping found for data_type '" + zeb::format(data_type) +
                  "' \u2014 check for typos or load ordering.");
    }

    py::object mapped_name = py::none();
    if (!variable.is_none()) {
        c.at();
        py::hash(variable);
        std::string name;
        const bool is_text = utf8_of(variable, name);
        const tables::VarRow *row =
            is_text ? find_row(var_mapping, variable, &tables::VarRow::name) : nullptr;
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
                py::list suggestions = c.g("difflib").attr("get_close_matches")(
                    variable, keys, py::arg("n") = 1);
                const std::string head = "Variable '" + zeb::format(variable) +
                                         "' not found for '" + zeb::format(data_type) + "'.";
                c.at();
                if (!suggestions.empty()) {
                    c.warning(head + " Did you mean '" + zeb::format(suggestions[0]) + "'?");
                } else {
                    c.warning(head + " Using as-is.");
                    c.warning("mapped_name '" + zeb::format(variable) + "'");
                }
            }
        }
    }

    py::dict result = mapping_record(mapped_name, unit, levels, coords);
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
    for (const char *model : {"mod", "mod_tavg", "mod_tuv3k"}) {
        if (!data_type.equal(py::str(model))) continue;
        return mapping_record(variable, unit, levels,
                              py::dict("lat"_a = "lat", "lon"_a = "lon", "lev"_a = "lev"));
    }
    try {
        return c.g("get_variable_mapping")("data_type"_a = data_type, "variable"_a = variable,
                                           "region"_a = region);
    } catch (py::error_already_set &e) {
        if (!zeb::is_exception(e)) throw;
        c.at();
        zeb::raise_in_handler(e, PyExc_ValueError,
                              "[resolve_variable] Cannot resolve variable '" +
                                  zeb::format(variable) + "' for data_type '" +
                                  zeb::format(data_type) + "': " + zeb::format(e.value()));
    }
}

py::object resolve_variable_tuv3k(zeb::Call &c) {
    using namespace pybind11::literals;
    auto [data_type, variable, region] = c.args<3>();
    py::object mapping = c.g("get_variable_mapping")(
        "data_type"_a = data_type, "variable"_a = variable, "region"_a = region);
    c.at();
    py::object mapped_name = mapping.attr("get")("mapped_name");
    py::object unit = mapping.attr("get")("unit");
    c.at();
    if (!py::bool_(mapped_name))
        zeb::raise(PyExc_ValueError, "Cannot resolve variable '" + zeb::format(variable) +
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
    auto [data_var, unit_from_arg, unit_to_arg, variable_arg] = c.args<4>();
    c.at();
    py::object unit_from = normalise_unit(unit_from_arg);
    c.at();
    py::object unit_to = normalise_unit(unit_to_arg);
    c.at();
    if (variable_arg.is_none())
        zeb::raise(PyExc_ValueError,
                   "Variable name is required for conversion involving molecular mass.");
    c.at();
    py::object variable = variable_arg.attr("upper")();
    const std::string from = zeb::format(unit_from), to = zeb::format(unit_to);
    c.info("Unit conversion: " + from + " \u2192 " + to + " for variable '" +
           zeb::format(variable) + "'");

    c.at();
    if (unit_from.equal(unit_to) || unit_from.equal(py::str(""))) return data_var.obj();

    for (const tables::Conversion &conv : tables::kConversions) {
        if (!unit_from.equal(text(conv.from)) || !unit_to.equal(text(conv.to))) continue;
        c.at();
        switch (conv.rule) {
            case tables::Rule::TimesMolarRatio: {
                const tables::MolarMass *mm = molar_mass(variable);
                if (!mm)
                    zeb::raise(PyExc_ValueError, "No molar mass defined for variable '" +
                                                     zeb::format(variable) +
                                                     "' \u2014 cannot convert from " +
                                                     std::string(conv.no_molar_mass));
                return data_var * py::float_(mm->grams / conv.a);
            }
            case tables::Rule::TimesTwice:
                return (data_var * py::float_(conv.a)) * py::float_(conv.b);
            case tables::Rule::Times: return data_var * py::float_(conv.a);
            case tables::Rule::DividedBy: return data_var / py::float_(conv.a);
        }
    }
    c.at();
    zeb::raise(PyExc_ValueError, "Unsupported unit conversion: " + from + " -> " + to);
}

// ---------------------------------------------------------------------------------------------
// Module body

void body(zeb::Body &b) {
    b.doc("The conventions every other module shares: what each data source calls a "
          "variable, with its unit, levels, coordinates and time keys (get_variable_mapping, "
          "resolve_variable, resolve_variable_tuv3k); unit conversion between the sources' "
          "units (convert_units); named regions and their bounds (REGION_METADATA, "
          "get_region_bounds, get_readable_region_name); colour scales (calculate_color_norm, "
          "calculate_color_norm1, get_variable_colorbar_limits, get_variable_colorbar_limits2, "
          "get_cmap_and_norm); cartopy map axes with their features and grid lines "
          "(setup_cartopy_map, setup_cartopy_map1); and marker styles, the value columns of a "
          "table, the observation network of a path and the interpolation method.");
    b.imports({"logging", "difflib"});
    b.imports_as({{"numpy", "np"}, {"cartopy.crs", "ccrs"}, {"cartopy.feature", "cfeature"},
                  {"matplotlib.colors", "mcolors"}, {"matplotlib.colors", "colors"},
                  {"matplotlib.ticker", "ticker"}, {"matplotlib.dates", "mdates"},
                  {"matplotlib.pyplot", "plt"}});
    b.from_import("zeb.py.chartdefaults", {"set_zeb_plot_style"});

    b.def("load_variable_columns", {"df", "var_base"}, load_variable_columns);
    b.def("setup_cartopy_map", {"region_bounds", Param("region", py::none())},
          setup_cartopy_map);
    b.def("setup_cartopy_map1", {"region_bounds"}, setup_cartopy_map1);
    b.def("get_marker_style", {"label", "index"}, get_marker_style);
    b.def("calculate_color_norm",
          {"var_values", "var_base", "unit", Param("debug", py::bool_(false))},
          calculate_color_norm);
    b.def("calculate_color_norm1",
          {"var_values", "var_base", "unit", Param("debug", py::bool_(false))},
          calculate_color_norm1);

    b.constant("REGION_METADATA", region_metadata());

    b.def("get_readable_region_name", {"region_code"}, get_readable_region_name);
    b.def("get_region_bounds", {"region_code"}, get_region_bounds);
    b.def("get_observation_type", {"obs_path"}, get_observation_type);
    b.def("get_cmap_and_norm", {"var_name", Param("region", py::none())}, get_cmap_and_norm);
    b.def("get_interpolation_method", {}, get_interpolation_method,
          "Define default interpolation method.\n"
          "Options: 'nearest', 'bilinear'");
    b.def("get_variable_colorbar_limits", {"variable", Param("unit", py::none())},
          get_variable_colorbar_limits,
          "Dynamically determine sensible colorbar limits depending on variable and unit.\n\n"
          "Args:\n"
          "    variable (str): The variable short name (e.g., PM2.5, NO2, etc.).\n"
          "    unit (str): The unit of the variable, defaults to 'ug/m3'.\n\n"
          "Returns:\n"
          "    tuple: (vmin, vmax)");
    b.def("get_variable_colorbar_limits2", {"variable"}, get_variable_colorbar_limits2);
    b.def("get_variable_mapping",
          {"data_type", Param("region", py::none()), Param("variable", py::none()),
           Param("unit", py::none()), Param("levels", py::none()),
           Param("default_coords", py::none())},
          get_variable_mapping,
          "Returns a standardized mapping dict for a given data_type, variable, and region.\n"
          "Includes optional unit, vertical level info, and coordinate fields.");
    b.def("resolve_variable",
          {"data_type", Param("region", py::none()), Param("variable", py::none()),
           Param("unit", py::none()), Param("levels", py::none())},
          resolve_variable,
          "Resolve variable name and unit for 'mod_tuv3k' or other special formats.\n"
          "For mod/mod_tavg/mod_tuv3k data types, no mapping needed \u2014 returns default "
          "structure.\n"
          "For other types, uses get_variable_mapping and adapts return format.");
    b.def("resolve_variable_tuv3k", {"data_type", "variable", Param("region", py::none())},
          resolve_variable_tuv3k,
          "Resolve a variable name for a given data_type to its NetCDF/internal representation "
          "and unit.\n\n"
          "Returns:\n"
          "    mapped_name (str): the NetCDF variable name\n"
          "    unit (str): variable unit (if available)");
    b.def("convert_units", {"data_var", "unit_from", "unit_to", "variable"}, convert_units);
}

}  // namespace

ZEB_MODULE(style, body)
