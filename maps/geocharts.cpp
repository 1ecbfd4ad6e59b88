// maps/geocharts.cpp: station maps of a station table: where the stations are (location map)
// and what they measured or modelled (value map).
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "figures.hpp"
#include "frame.hpp"
#include "map_frame.hpp"
#include "readback.hpp"

namespace {

using zeb::Arg;
using zeb::Flag;
using zeb::Param;
using namespace pybind11::literals;

// ---------------------------------------------------------------------------------------------
// Helpers

// The map figure and axes of setup_cartopy_map1 for `region_bounds`, the figure held by a guard
// that closes it on every path (a set-up that fails after making its figure included).
std::unique_ptr<zeb::PlotFigure> open_map(zeb::Call &c, zeb::Arg region_bounds,
                                          zeb::Loc loc = zeb::Loc::current()) {
    return zeb::open_figure(
        c,
        [&](const py::object &) {
            return c.g("setup_cartopy_map1", loc)("region_bounds"_a = region_bounds);
        },
        "closing a map figure", loc);
}

// Saves the current pyplot figure once per requested format, as "<plot_file_base><suffix>.<fmt>"
// with a tight box, and logs "Saved: <file>" after each. Every file is written at 300 dpi, or
// with `dpi_for_png_only` only the PNG files (the others at the default resolution).
void save_current_figure(const zeb::Call &c, zeb::Arg formats, zeb::Arg plot_file_base,
                         const char *suffix, bool dpi_for_png_only,
                         zeb::Loc loc = zeb::Loc::current()) {
    c.at(loc);
    for (py::handle h : py::iter(formats)) {
        py::object fmt = py::reinterpret_borrow<py::object>(h);
        const std::string output_file = zeb::cat({plot_file_base, loc}, suffix, ".", fmt);
        py::object dpi = py::int_(300);
        if (dpi_for_png_only && !fmt.attr("lower")().equal(py::str("png"))) dpi = py::none();
        c.g("plt", loc).attr("savefig")(zeb::text(output_file), "dpi"_a = dpi,
                                        "bbox_inches"_a = "tight");
        c.info({"Saved: " + output_file, loc});
    }
}

// ---------------------------------------------------------------------------------------------
// Station location map

// The distinct station places of the table (site_id, lat, lon), or nothing (after the
// warning) where the table has no coordinates. The same place listed twice (a merged table
// repeats each station per time) is one dot.
py::object station_places(zeb::Call &c, const py::object &df_obs, bool debug) {
    c.at();
    if (zeb::truth(df_obs.attr("empty")) || !df_obs.attr("columns").contains("lat") ||
        !df_obs.attr("columns").contains("lon")) {
        c.warning("No valid station coordinates found in data.");
        return py::object();
    }
    const py::list coords = py::list(py::make_tuple("lat", "lon"));
    c.at();
    py::object df_clean = df_obs.attr("dropna")("subset"_a = coords);
    c.at();
    if (zeb::truth(df_clean.attr("empty"))) {
        c.warning("All station entries missing lat/lon.");
        return py::object();
    }
    c.at();
    py::object df_unique = df_clean.attr("drop_duplicates")("subset"_a = coords)
                               .attr("reset_index")("drop"_a = true);
    c.at();
    if (debug) {
        const size_t n_clean = py::len(df_clean), n_unique = py::len(df_unique);
        if (n_clean != n_unique)
            c.debug("Reduced from ", n_clean, " to ", n_unique, " stations after deduplication");
    }
    c.at();
    return df_unique[py::list(py::make_tuple("site_id", "lat", "lon"))].attr("copy")();
}

// The chosen stations' numbers beside their dots, moved apart where they overlap. A label is
// the station's 1-based position among the distinct places.
void label_stations(zeb::Call &c, const py::object &ax, const py::object &station_df) {
    py::object stations_to_label = c.g("select_label_stations_by_density")(
        "station_df"_a = station_df, "density"_a = 0.4, "min_labels"_a = 1,
        "max_labels"_a = 100);
    py::list texts;
    c.at();
    for (const py::object &pair : zeb::snapshot(stations_to_label.attr("iterrows")())) {
        std::vector<py::object> idx_row = zeb::unpack(pair, 2);
        const py::object &idx = idx_row[0], &row = idx_row[1];
        py::dict bbox("boxstyle"_a = "round,pad=0.2", "fc"_a = "white", "alpha"_a = 0.6,
                      "lw"_a = 0);
        c.at();
        // Beside its own dot: where the map shows the station's longitude.
        const zeb::map::Placed at = zeb::map::place(
            c, ax, row[py::str("lon")],
            py::dict("fontsize"_a = 7, "color"_a = "black", "weight"_a = "bold",
                     "bbox"_a = bbox, "zorder"_a = 10));
        c.at();
        texts.append(ax.attr("text")(at.x, row[py::str("lat")], py::str(idx + py::int_(1)),
                                     **at.keywords));
    }
    c.g("adjust_text")(texts, "ax"_a = ax, "expand_text"_a = py::make_tuple(1.05, 1.2),
                       "expand_points"_a = py::make_tuple(1.05, 1.2),
                       "arrowprops"_a = py::none());
}

py::object station_location_map_plot_from_file(zeb::Call &c) {
    auto [data_file_base, data_format, region, obs_type, region_bounds, plot_file_base,
          save_plot_formats, plot_title, start_date, end_date, variable, debug, exp] =
        c.args<Arg, Arg, Arg, Arg, Arg, Arg, Arg, Arg, Arg, Arg, Arg, Flag, Arg>();
    c.start_banner(debug);

    const std::optional<zeb::StationTable> table =
        zeb::read_station_table(c, data_file_base, data_format, debug);
    if (!table) return py::none();
    py::object station_df = station_places(c, table->frame, debug);
    if (!station_df) return py::none();
    py::object lats = station_df[py::str("lat")].attr("values");
    py::object lons = station_df[py::str("lon")].attr("values");

    std::unique_ptr<zeb::PlotFigure> map = open_map(c, region_bounds);
    const py::object &ax = map->axes;
    const zeb::map::Placed dots = zeb::map::place(
        c, ax, lons,
        py::dict("color"_a = "red", "marker"_a = "o", "s"_a = 70, "edgecolor"_a = "black",
                 "linewidth"_a = 0.6, "label"_a = "Stations", "alpha"_a = 0.8));
    c.at();
    ax.attr("scatter")(dots.x, lats, **dots.keywords);
    label_stations(c, ax, station_df);

    py::object title = plot_title.obj();
    if (!zeb::truth(plot_title)) {
        py::object region_label = c.g("get_readable_region_name")(region);
        title = zeb::text(zeb::cat("Station Locations - ", region_label, " (", exp, ") [",
                                   start_date, " to ", end_date, "]"));
    }
    c.at();
    ax.attr("set_title")(title, "fontsize"_a = 12);
    ax.attr("legend")("loc"_a = "upper left", "fontsize"_a = 9);

    save_current_figure(c, save_plot_formats, plot_file_base, "", false);
    map->fig.close();
    c.end_banner(debug);
    return py::none();
}

// ---------------------------------------------------------------------------------------------
// Station value map

// The series a value column shows: the observations, or the experiment named by the column's
// suffix (or by `exp` for a single-source table).
py::object series_label(const py::object &var, const py::object &obs_col, zeb::Arg variable,
                        zeb::Arg exp) {
    if (var.equal(obs_col)) return py::str("obs");
    if (var.equal(variable)) return exp.is_none() ? py::object(py::str("obs")) : exp.obj();
    const py::str prefix = py::str("{}_").format(variable);
    return var[py::slice(py::int_(py::len(prefix)), py::none(), py::none())];
}

// The labels other than "obs" and "base", in ascending order.
py::list experiment_keys(const py::list &keys) {
    py::list out;
    for (const py::object &key : zeb::snapshot(keys))
        if (!key.equal(py::str("obs")) && !key.equal(py::str("base"))) out.append(key);
    out.attr("sort")();
    return out;
}

py::object default_value_title(zeb::Call &c, const py::dict &plotted, zeb::Arg region,
                               zeb::Arg obs_type, zeb::Arg time_avg, zeb::Arg start_date,
                               zeb::Arg end_date, zeb::Arg variable, zeb::Arg exp) {
    py::object region_label = c.g("get_readable_region_name")(region);
    const std::string head = zeb::cat(region_label, ": ");
    const std::string tail =
        zeb::cat(" \u2014 [", start_date, " to ", end_date, "] (", time_avg, ")");
    py::list keys(plotted);
    const bool has_obs = plotted.contains("obs");
    if (py::len(keys) == 1 && has_obs)
        return zeb::text(zeb::cat(head, "Observation (", obs_type, ")", tail));
    if (!has_obs && py::len(keys) == 1)
        return zeb::text(
            zeb::cat(head, variable, " (", exp.is_none() ? obs_type : exp, ")", tail));
    py::object exp_list = py::str(", ").attr("join")(experiment_keys(keys));
    return zeb::text(zeb::cat(head, variable, " [obs vs ", exp_list, "]", tail));
}

// The value columns of the base variable and the observation column among them, or nothing
// (after its log line) where there is nothing to draw.
struct ValueColumns {
    py::object var_cols, obs_col;
};

std::optional<ValueColumns> value_columns(zeb::Call &c, const py::object &df_obs,
                                          zeb::Arg variable) {
    c.at();
    if (zeb::truth(df_obs.attr("empty"))) {
        c.warning("No data found in file.");
        return std::nullopt;
    }
    if (!zeb::truth(variable)) {
        c.error("No base variable provided.");
        return std::nullopt;
    }
    py::object columns = c.g("load_variable_columns")(df_obs, variable);
    c.at();
    ValueColumns cols{columns[py::int_(0)], columns[py::int_(1)]};
    if (!zeb::truth(cols.var_cols)) {
        c.warning("No matching variable columns found for base '", variable, "'.");
        return std::nullopt;
    }
    return cols;
}

// The marker layers drawn: each series' label with its column index and marker, the last
// layer (for the colour bar) and the unit of the last column drawn.
struct Layers {
    py::dict plotted;
    py::object scatter = py::none();
    py::object unit = py::str("");
};

// One marker layer per value column with valid values, all on the first drawn column's norm
// and the colour map `cmap`.
Layers draw_layers(zeb::Call &c, const py::object &ax, const zeb::StationTable &table,
                   const ValueColumns &cols, const py::object &cmap, zeb::Arg variable,
                   zeb::Arg exp, zeb::Arg debug) {
    const py::object &df_obs = table.frame;
    Layers layers;
    py::object norm = py::none();
    size_t i = 0;
    for (const py::object &var : zeb::snapshot(cols.var_cols)) {
        const py::int_ index(i++);
        c.at();
        if (!df_obs.attr("columns").contains(var)) {
            c.warning("Column '", var, "' not found in data.");
            continue;
        }
        c.at();
        py::object df_clean = df_obs.attr("dropna")(
            "subset"_a = py::list(py::make_tuple(py::str("lat"), py::str("lon"), var)));
        c.at();
        if (zeb::truth(df_clean.attr("empty"))) {
            c.warning("No valid data in '", var, "' after dropping NaNs.");
            continue;
        }
        c.at();
        py::object lats = df_clean[py::str("lat")].attr("values");
        py::object lons = df_clean[py::str("lon")].attr("values");
        py::object var_values = df_clean[var].attr("values");
        layers.unit = table.units.attr("get")(var, "");
        py::object label = series_label(var, cols.obs_col, variable, exp);
        std::vector<py::object> style = zeb::unpack(c.g("get_marker_style")(label, index), 2);
        const py::object &marker = style[0], &size = style[1];
        if (norm.is_none())
            norm = c.g("calculate_color_norm")(var_values, variable, layers.unit,
                                               "debug"_a = debug);
        const zeb::map::Placed at = zeb::map::place(
            c, ax, lons,
            py::dict("c"_a = var_values, "cmap"_a = cmap, "s"_a = size, "marker"_a = marker,
                     "edgecolors"_a = "black", "linewidths"_a = 0.8, "norm"_a = norm,
                     "alpha"_a = 1.0));
        c.at();
        layers.scatter = ax.attr("scatter")(at.x, lats, **at.keywords);
        layers.plotted[label] = py::make_tuple(index, marker);
    }
    return layers;
}

// The legend shows each series' marker in the tab10 colour of its column: observations
// first, then the experiments in order, then the base run.
py::list legend_handles(zeb::Call &c, const py::dict &plotted, const py::object &color_map) {
    c.at();
    py::list sorted_keys;
    if (plotted.contains("obs")) sorted_keys.append("obs");
    for (const py::object &key : zeb::snapshot(experiment_keys(py::list(plotted))))
        sorted_keys.append(key);
    if (plotted.contains("base")) sorted_keys.append("base");
    c.at();
    py::object line2d = py::module_::import("matplotlib.lines").attr("Line2D");
    py::list handles;
    for (const py::object &key : zeb::snapshot(sorted_keys)) {
        c.at();
        std::vector<py::object> entry = zeb::unpack(plotted[key], 2);
        py::object label = key.equal(py::str("obs")) ? py::object(py::str("Obs")) : key;
        handles.append(line2d(py::list(py::make_tuple(0)), py::list(py::make_tuple(0)),
                              "marker"_a = entry[1], "linestyle"_a = "", "label"_a = label,
                              "markerfacecolor"_a = color_map(entry[0]),
                              "markeredgecolor"_a = "k", "markersize"_a = 7));
    }
    return handles;
}

// The colour bar of the last layer, beside the map, labelled "<variable> [<unit>]".
void add_colorbar(zeb::Call &c, const py::object &ax, const Layers &layers, zeb::Arg variable) {
    py::object divider = c.g("make_axes_locatable")(ax);
    c.at();
    py::object cax = divider.attr("append_axes")("right", "size"_a = "3%", "pad"_a = 0.1,
                                                 "axes_class"_a = c.g("plt").attr("Axes"));
    py::object cbar = c.g("plt").attr("colorbar")(layers.scatter, "cax"_a = cax,
                                                  "orientation"_a = "vertical",
                                                  "extend"_a = "both", "spacing"_a = "uniform");
    cbar.attr("set_label")(zeb::text(zeb::cat(variable, " [", layers.unit, "]")),
                           "fontsize"_a = 10);
    cbar.attr("ax").attr("tick_params")("labelsize"_a = 8);
    cbar.attr("outline").attr("set_linewidth")(0.5);
}

py::object station_value_map_plot_from_file(zeb::Call &c) {
    auto [data_file_base, data_format, region, obs_type, time_avg, region_bounds,
          plot_file_base, save_plot_formats, plot_title, start_date, end_date, variable, exp,
          debug] = c.args<Arg, Arg, Arg, Arg, Arg, Arg, Arg, Arg, Arg, Arg, Arg, Arg, Arg, Flag>();
    c.start_banner(debug);

    const std::optional<zeb::StationTable> table =
        zeb::read_station_table(c, data_file_base, data_format, debug);
    if (!table) return py::none();
    const std::optional<ValueColumns> cols = value_columns(c, table->frame, variable);
    if (!cols) return py::none();

    std::unique_ptr<zeb::PlotFigure> map = open_map(c, region_bounds);
    const py::object &ax = map->axes;
    py::object plt = c.g("plt");
    c.at();
    // The pinned matplotlib has no cm.get_cmap; pyplot's gives the same resampled colours.
    py::object color_map = plt.attr("get_cmap")("tab10", py::len(cols->var_cols));
    // A private copy of turbo; the pinned matplotlib deprecates setting the extremes in place.
    py::object cmap = plt.attr("get_cmap")("turbo").attr("with_extremes")(
        "under"_a = "grey", "bad"_a = "white", "over"_a = "darkred");
    const Layers layers = draw_layers(c, ax, *table, *cols, cmap, variable, exp, debug);
    if (layers.plotted.empty()) {
        c.warning("No valid variables plotted. Skipping plot.");
        map->fig.close();
        return py::none();
    }

    py::object title = plot_title.obj();
    if (!zeb::truth(plot_title))
        title = default_value_title(c, layers.plotted, region, obs_type, time_avg, start_date,
                                    end_date, variable, exp);
    py::list handles = legend_handles(c, layers.plotted, color_map);
    add_colorbar(c, ax, layers, variable);
    c.at();
    ax.attr("set_title")(title, "fontsize"_a = 12);
    ax.attr("legend")("handles"_a = handles, "loc"_a = "upper left", "fontsize"_a = 8);

    save_current_figure(c, save_plot_formats, plot_file_base, "_val", true);
    map->fig.close();
    c.end_banner(debug);
    return py::none();
}

// ---------------------------------------------------------------------------------------------
// Module body

void body(zeb::Body &b) {
    b.doc("Station maps of a station table that zeb.py.io reads back: "
          "station_location_map_plot_from_file draws where the stations are, as numbered red "
          "dots; station_value_map_plot_from_file draws the values of the observation and "
          "experiment columns as marker layers on one colour scale. Both save one image per "
          "requested format and close their figure.");
    zeb::plot_imports(b);
    b.from_import("datetime", {"datetime"});
    b.from_import("adjustText", {"adjust_text"});
    b.from_import("mpl_toolkits.axes_grid1", {"make_axes_locatable"});
    b.from_import("zeb.py.io", {"read_data", "save_data"});
    b.from_import("zeb.py.utils", {"select_label_stations_by_density"});
    b.from_import("zeb.py.chartdefaults", {"set_zeb_plot_style"});
    b.from_import("zeb.py.style",
                  {"get_readable_region_name", "get_variable_colorbar_limits",
                   "get_variable_mapping", "load_variable_columns", "calculate_color_norm",
                   "setup_cartopy_map", "setup_cartopy_map1", "get_marker_style",
                   "convert_units"});

    b.def("station_location_map_plot_from_file",
          {"data_file_base", "data_format", "region", "obs_type", "region_bounds",
           "plot_file_base", "save_plot_formats", "plot_title",
           Param("start_date", py::none()), Param("end_date", py::none()),
           Param("variable", py::none()), Param("debug", py::bool_(false)),
           Param("exp", py::none())},
          station_location_map_plot_from_file);
    b.def("station_value_map_plot_from_file",
          {"data_file_base", "data_format", "region", "obs_type", "time_avg", "region_bounds",
           "plot_file_base", "save_plot_formats", "plot_title", "start_date", "end_date",
           Param("variable", py::none()), Param("exp", py::none()),
           Param("debug", py::bool_(false))},
          station_value_map_plot_from_file);
    b.constant("__test__", py::dict());
}

}  // namespace

ZEB_MODULE(geocharts, body)
