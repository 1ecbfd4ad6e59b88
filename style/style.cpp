// style/style.cpp: the conventions every other module shares: variable names and units per
// data source, unit conversion, regions, colour scales, marker styles and cartopy map set-up.
// The fixed tables are in tables.hpp; the module looks them up and builds interpreter objects.
// This source holds the value columns, map axes, markers and regions and runs the module body;
// colours.cpp and variables.cpp hold the rest (parts.hpp).
#include <string>
#include <utility>
#include <vector>

#include "parts.hpp"

#include "map_frame.hpp"

namespace zeb::conventions {

// A non-str fails at once. A str that has no UTF-8 form, such as one holding lone surrogates, also
// gives false, through whichever of the two exceptions the cast raises. On false, out is not
// assigned, so callers must not read it then.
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

}  // namespace zeb::conventions

namespace {

using namespace zeb::conventions;
using zeb::Param;

// ---------------------------------------------------------------------------------------------
// Value columns, maps, markers

py::object load_variable_columns(zeb::Call &c) {
    // The columns are taken in frame order. A name equal to var_base is kept as a value column
    // with no suffix; a name starting "<var_base>_" is kept too, with the suffix "obs" marking the
    // observation column (a later one replaces an earlier) and any other suffix recorded as an
    // experiment id. For var_base "NO2" and columns time, NO2, NO2_obs, NO2_base, this gives
    // ([NO2, NO2_obs, NO2_base], "NO2_obs", ["base"]).
    auto [df, var_base] = c.args<2>();
    py::list var_cols, exp_ids;
    py::object obs_col = py::none();
    const py::str prefix = py::str("{}_").format(var_base);
    c.at();
    // The iterator owns each column name while the body runs Python code.
    for (py::handle h : df.attr("columns")) {
        py::object col = py::reinterpret_borrow<py::object>(h);
        c.at();
        // The exact match is tested before the prefix, so var_base itself is never treated as a
        // suffixed column.
        if (col.equal(var_base)) {
            var_cols.append(col);
            continue;
        }
        c.at();
        if (!py::bool_(col.attr("startswith")(prefix))) continue;
        // The suffix starts after the prefix's length: for "NO2_base" and prefix "NO2_", that is
        // index 4, which gives "base".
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
    // Each feature gets only the style fields it fills in. In the detailed form the detailed edge
    // colour is written after the plain one and so replaces it, and a line width is added only
    // when it is positive.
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
    // Labels are switched off on the top and right, so only the bottom and left edges carry them.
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

// The bounds arrive as (min_lat, max_lat, min_lon, max_lon), the order REGION_METADATA stores them
// in. Europe, EU or any band with max_lat above 70 and min_lat at 20 or more gets the fixed polar
// frame. For example, (30, 75, -10, 40) with no region counts as northern.
py::object setup_cartopy_map(zeb::Call &c) {
    using namespace pybind11::literals;
    auto [region_bounds, region] = c.args<2>();
    // The plot style is set before the figure exists, so the new figure takes it.
    c.g("set_zeb_plot_style")();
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
        // Asia and US get equal-area projections with fixed centres; any other region, including
        // None, gets the plain map.
        if (region.equal(py::str("Asia")))
            projection = ccrs.attr("AlbersEqualArea")("central_longitude"_a = 120,
                                                      "central_latitude"_a = 25);
        else if (region.equal(py::str("US")))
            projection = ccrs.attr("AlbersEqualArea")("central_longitude"_a = -95,
                                                      "central_latitude"_a = 37);
        else
            projection = ccrs.attr("PlateCarree")();
        // The extent is reordered to longitudes first, the order set_extent takes.
        extent = py::list(py::make_tuple(min_lon, max_lon, min_lat, max_lat));
        figsize = py::make_tuple(10, 7);
    }
    auto [fig, ax] = map_axes(c, figsize, projection);
    // The extent is read in plate carree degrees whatever the projection, so the fixed polar frame
    // and the given bounds are both plain longitudes and latitudes.
    ax.attr("set_extent")(extent, "crs"_a = c.g("ccrs").attr("PlateCarree")());
    return dress_map(c, fig, ax, true);
}

// The station maps' plate carree map of the region (map_frame.hpp): a band across the date line
// in one piece, centred on it; any other on the plain map, bounds within -180..180 the extent as
// given, others in the spelling the plain map shows (the whole circle the globe). The figure
// exists before the bounds are read, as it always has: bounds that cannot be read leave it open.
py::object setup_cartopy_map1(zeb::Call &c) {
    using namespace pybind11::literals;
    auto [region_bounds] = c.args<1>();
    c.g("set_zeb_plot_style")();
    py::object plt = c.g("plt");
    c.at();
    py::object fig = plt.attr("figure")("figsize"_a = py::make_tuple(10, 7));
    const zeb::map::RegionMap map = zeb::map::region_map(c, zeb::unpack(region_bounds, 4));
    c.at();
    py::object ax = plt.attr("axes")("projection"_a = map.projection);
    map.set_extent(ax, true);
    // The plain form leaves out the detailed line widths, lake outline colour and label sizes.
    return dress_map(c, fig, ax, false);
}

// obs and base have fixed styles. Any other label cycles through the markers by index modulo their
// count, while the size stops at the last entry once the index passes the end of the size table.
// The two lists are rebuilt on every call.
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
// Regions

py::object region_metadata() {
    // Each code maps to its name and its bounds (min_lat, max_lat, min_lon, max_lon). A code that
    // appears twice keeps the later row. This runs once, when the body binds REGION_METADATA.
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
    // REGION_METADATA is read as the module binds it at call time, so changes made to that
    // dictionary are seen here. The code is upper-cased before the lookup.
    c.at();
    py::object code = region_code.attr("upper")();
    return c.g("REGION_METADATA").attr("get")(code, py::dict());
}

py::object get_readable_region_name(zeb::Call &c) {
    auto [region_code] = c.args<1>();
    // A missing name falls back to the code as the caller gave it, not the upper-cased form.
    return region_entry(c, region_code).attr("get")("name", region_code);
}

py::object get_region_bounds(zeb::Call &c) {
    auto [region_code] = c.args<1>();
    py::object entry = region_entry(c, region_code);
    // The Globe fallback is looked up before the get, so a Globe entry must exist even when the
    // code itself is found.
    py::object fallback = c.g("REGION_METADATA")[py::str("Globe")][py::str("bounds")];
    return entry.attr("get")("bounds", fallback);
}

py::object get_observation_type(zeb::Call &c) {
    auto [obs_path] = c.args<1>();
    c.at();
    py::object path = obs_path.attr("lower")();
    c.at();
    // The first network in table order that occurs anywhere in the lower-cased path wins. Because
    // this is a substring test, the table order decides the result when one name contains another.
    for (std::string_view network : tables::kObservationNetworks)
        if (path.contains(text(network))) return text(network);
    return py::str("unknown");
}

// It takes no arguments and always answers "nearest".
py::object get_interpolation_method(zeb::Call &) { return py::str("nearest"); }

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
    // colors and mcolors both name matplotlib.colors; the colour scales look the module up as
    // mcolors.
    b.imports_as({{"numpy", "np"}, {"cartopy.crs", "ccrs"}, {"cartopy.feature", "cfeature"},
                  {"matplotlib.colors", "mcolors"}, {"matplotlib.colors", "colors"},
                  {"matplotlib.ticker", "ticker"}, {"matplotlib.dates", "mdates"},
                  {"matplotlib.pyplot", "plt"}});
    // Both map set-ups call set_zeb_plot_style by this name at call time.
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

    // The table is built once here. The region functions look REGION_METADATA up at each call, so
    // they use whatever dictionary is bound under that name.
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

// The module is registered under the name style with body above as what sets it up.
ZEB_MODULE(style, body)

