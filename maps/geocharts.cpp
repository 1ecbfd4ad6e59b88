// maps/geocharts.cpp: station maps of a station table: where the stations are (location map)
// and what they measured or modelled (value map).
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "frame.hpp"
#include "imports.hpp"
#include "readback.hpp"

namespace {

using zeb::Param;
using namespace pybind11::literals;

// ---------------------------------------------------------------------------------------------
// Helpers

// The map figure and axes of setup_cartopy_map1 for `region_bounds`, the figure held by a guard
// that closes it on every path. A set-up that fails after it has made its figure cannot hand
// that figure back: every figure that appeared during the failed call is closed here, so that
// the error reaches the caller without a figure left open.
struct MapFigure {
    MapFigure(py::object figure, py::object closer, py::object axes)
        : fig(std::move(figure), std::move(closer), "closing a map figure"),
          ax(std::move(axes)) {}
    zeb::Closing fig;
    py::object ax;
};

std::unique_ptr<MapFigure> open_map(zeb::Call &c, zeb::Arg region_bounds,
                                    zeb::Loc loc = zeb::Loc::current()) {
    py::object plt = c.g("plt", loc);
    c.at(loc);
    py::object before = py::set(plt.attr("get_fignums")());
    try {
        py::object made = c.g("setup_cartopy_map1", loc)("region_bounds"_a = region_bounds);
        c.at(loc);
        std::vector<py::object> pair = zeb::unpack(made, 2);
        return std::make_unique<MapFigure>(pair[0], plt.attr("close"), pair[1]);
    } catch (py::error_already_set &) {
        for (const py::object &num : zeb::snapshot(plt.attr("get_fignums")()))
            if (!before.contains(num)) plt.attr("close")(num);
        throw;
    }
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
        const std::string output_file =
            zeb::format(plot_file_base) + suffix + "." + zeb::format(fmt);
        c.at(loc);
        py::object dpi = py::int_(300);
        if (dpi_for_png_only && !fmt.attr("lower")().equal(py::str("png"))) dpi = py::none();
        c.g("plt", loc).attr("savefig")(zeb::text(output_file), "dpi"_a = dpi,
                                        "bbox_inches"_a = "tight");
        c.info({"Saved: " + output_file, loc});
        c.at(loc);
    }
}

// ---------------------------------------------------------------------------------------------
// Station location map

py::object station_location_map_plot_from_file(zeb::Call &c) {
    auto [data_file_base, data_format, region, obs_type, region_bounds, plot_file_base,
          save_plot_formats, plot_title, start_date, end_date, variable, debug, exp] =
        c.args<13>();
    c.start_banner(debug.truth());

    const std::optional<zeb::StationTable> table =
        zeb::read_station_table(c, data_file_base, data_format, debug);
    if (!table) return py::none();
    const py::object &df_obs = table->frame;

    c.at();
    if (zeb::truth(df_obs.attr("empty")) || !df_obs.attr("columns").contains("lat") ||
        !df_obs.attr("columns").contains("lon")) {
        c.warning("No valid station coordinates found in data.");
        return py::none();
    }
    const py::list coords = py::list(py::make_tuple("lat", "lon"));
    c.at();
    py::object df_clean = df_obs.attr("dropna")("subset"_a = coords);
    c.at();
    if (zeb::truth(df_clean.attr("empty"))) {
        c.warning("All station entries missing lat/lon.");
        return py::none();
    }
    // The same place listed twice (a merged table repeats each station per time) is one dot.
    c.at();
    py::object df_unique = df_clean.attr("drop_duplicates")("subset"_a = coords)
                               .attr("reset_index")("drop"_a = true);
    c.at();
    if (debug.truth()) {
        const size_t n_clean = py::len(df_clean), n_unique = py::len(df_unique);
        if (n_clean != n_unique)
            c.debug("Reduced from " + std::to_string(n_clean) + " to " +
                    std::to_string(n_unique) + " stations after deduplication");
    }
    c.at();
    py::object station_df =
        df_unique[py::list(py::make_tuple("site_id", "lat", "lon"))].attr("copy")();
    py::object lats = station_df[py::str("lat")].attr("values");
    py::object lons = station_df[py::str("lon")].attr("values");

    std::unique_ptr<MapFigure> map = open_map(c, region_bounds);
    const py::object &ax = map->ax;

    py::object ccrs = c.g("ccrs");
    c.at();
    ax.attr("scatter")(lons, lats, "color"_a = "red", "marker"_a = "o", "s"_a = 70,
                       "edgecolor"_a = "black", "linewidth"_a = 0.6, "label"_a = "Stations",
                       "alpha"_a = 0.8, "transform"_a = ccrs.attr("PlateCarree")());

    py::object stations_to_label = c.g("select_label_stations_by_density")(
        "station_df"_a = station_df, "density"_a = 0.4, "min_labels"_a = 1,
        "max_labels"_a = 100);
    // A label is the station's 1-based position among the distinct places.
    py::list texts;
    c.at();
    for (const py::object &pair : zeb::snapshot(stations_to_label.attr("iterrows")())) {
        c.at();
        std::vector<py::object> idx_row = zeb::unpack(pair, 2);
        const py::object &idx = idx_row[0], &row = idx_row[1];
        py::dict bbox("boxstyle"_a = "round,pad=0.2", "fc"_a = "white", "alpha"_a = 0.6,
                      "lw"_a = 0);
        py::object transform = c.g("ccrs").attr("PlateCarree")();
        c.at();
        texts.append(ax.attr("text")(row[py::str("lon")], row[py::str("lat")],
                                     py::str(idx + py::int_(1)), "fontsize"_a = 7,
                                     "color"_a = "black", "weight"_a = "bold",
                                     "transform"_a = transform, "bbox"_a = bbox,
                                     "zorder"_a = 10));
    }
    c.g("adjust_text")(texts, "ax"_a = ax, "expand_text"_a = py::make_tuple(1.05, 1.2),
                       "expand_points"_a = py::make_tuple(1.05, 1.2),
                       "arrowprops"_a = py::none());

    py::object title = plot_title.obj();
    c.at();
    if (!plot_title.truth()) {
        py::object region_label = c.g("get_readable_region_name")(region);
        c.at();
        const std::string date_range =
            "[" + zeb::format(start_date) + " to " + zeb::format(end_date) + "]";
        title = zeb::text("Station Locations - " + zeb::format(region_label) + " (" +
                          zeb::format(exp) + ") " + date_range);
    }
    c.at();
    ax.attr("set_title")(title, "fontsize"_a = 12);
    ax.attr("legend")("loc"_a = "upper left", "fontsize"_a = 9);

    save_current_figure(c, save_plot_formats, plot_file_base, "", false);
    c.at();
    map->fig.close();
    c.end_banner(debug.truth());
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
    c.at();
    const std::string head = zeb::format(region_label) + ": ";
    const std::string date_range = "[" + zeb::format(start_date) + " to " +
                                   zeb::format(end_date) + "] (" + zeb::format(time_avg) + ")";
    const std::string dash = " \u2014 ";
    py::list keys(plotted);
    const bool has_obs = plotted.contains("obs");
    if (py::len(keys) == 1 && has_obs)
        return zeb::text(head + "Observation (" + zeb::format(obs_type) + ")" + dash +
                         date_range);
    if (!has_obs && py::len(keys) == 1)
        return zeb::text(head + zeb::format(variable) + " (" +
                         zeb::format(exp.is_none() ? obs_type : exp) + ")" + dash +
                         date_range);
    py::object exp_list = py::str(", ").attr("join")(experiment_keys(keys));
    return zeb::text(head + zeb::format(variable) + " [obs vs " + zeb::format(exp_list) + "]" +
                     dash + date_range);
}

py::object station_value_map_plot_from_file(zeb::Call &c) {
    auto [data_file_base, data_format, region, obs_type, time_avg, region_bounds,
          plot_file_base, save_plot_formats, plot_title, start_date, end_date, variable, exp,
          debug] = c.args<14>();
    c.start_banner(debug.truth());

    const std::optional<zeb::StationTable> table =
        zeb::read_station_table(c, data_file_base, data_format, debug);
    if (!table) return py::none();
    const py::object &df_obs = table->frame, &units = table->units;

    c.at();
    if (zeb::truth(df_obs.attr("empty"))) {
        c.warning("No data found in file.");
        return py::none();
    }
    c.at();
    if (!variable.truth()) {
        c.error("No base variable provided.");
        return py::none();
    }
    py::object columns = c.g("load_variable_columns")(df_obs, variable);
    c.at();
    py::object var_cols = columns[py::int_(0)];
    py::object obs_col = columns[py::int_(1)];
    if (!zeb::truth(var_cols)) {
        c.warning("No matching variable columns found for base '" + zeb::format(variable) +
                  "'.");
        return py::none();
    }

    std::unique_ptr<MapFigure> map = open_map(c, region_bounds);
    const py::object &ax = map->ax;

    py::object plt = c.g("plt");
    c.at();
    // The pinned matplotlib has no cm.get_cmap; pyplot's gives the same resampled colours.
    py::object color_map = plt.attr("get_cmap")("tab10", py::len(var_cols));
    // A private copy of turbo; the pinned matplotlib deprecates setting the extremes in place.
    py::object cmap = plt.attr("get_cmap")("turbo").attr("with_extremes")(
        "under"_a = "grey", "bad"_a = "white", "over"_a = "darkred");

    py::dict plotted;
    py::object norm = py::none(), scatter = py::none();
    py::object unit = py::str("");
    size_t i = 0;
    c.at();
    for (const py::object &var : zeb::snapshot(var_cols)) {
        const py::int_ index(i++);
        c.at();
        if (!df_obs.attr("columns").contains(var)) {
            c.warning("Column '" + zeb::format(var) + "' not found in data.");
            continue;
        }
        c.at();
        py::object df_clean = df_obs.attr("dropna")(
            "subset"_a = py::list(py::make_tuple(py::str("lat"), py::str("lon"), var)));
        c.at();
        if (zeb::truth(df_clean.attr("empty"))) {
            c.warning("No valid data in '" + zeb::format(var) + "' after dropping NaNs.");
            continue;
        }
        c.at();
        py::object lats = df_clean[py::str("lat")].attr("values");
        py::object lons = df_clean[py::str("lon")].attr("values");
        py::object var_values = df_clean[var].attr("values");
        unit = units.attr("get")(var, "");
        py::object label = series_label(var, obs_col, variable, exp);
        std::vector<py::object> style = zeb::unpack(c.g("get_marker_style")(label, index), 2);
        const py::object &marker = style[0], &size = style[1];
        if (norm.is_none())
            norm = c.g("calculate_color_norm")(var_values, variable, unit, "debug"_a = debug);
        c.at();
        scatter = ax.attr("scatter")(lons, lats, "c"_a = var_values, "cmap"_a = cmap,
                                     "s"_a = size, "marker"_a = marker,
                                     "edgecolors"_a = "black", "linewidths"_a = 0.8,
                                     "norm"_a = norm, "alpha"_a = 1.0);
        plotted[label] = py::make_tuple(index, marker);
    }
    if (plotted.empty()) {
        c.warning("No valid variables plotted. Skipping plot.");
        map->fig.close();
        return py::none();
    }

    py::object title = plot_title.obj();
    c.at();
    if (!plot_title.truth())
        title = default_value_title(c, plotted, region, obs_type, time_avg, start_date, end_date,
                                    variable, exp);

    // The legend shows each series' marker in the tab10 colour of its column: observations
    // first, then the experiments in order, then the base run.
    c.at();
    py::list sorted_keys;
    if (plotted.contains("obs")) sorted_keys.append("obs");
    for (const py::object &key : zeb::snapshot(experiment_keys(py::list(plotted))))
        sorted_keys.append(key);
    if (plotted.contains("base")) sorted_keys.append("base");
    c.at();
    py::object line2d = py::module_::import("matplotlib.lines").attr("Line2D");
    py::list legend_handles;
    for (const py::object &key : zeb::snapshot(sorted_keys)) {
        c.at();
        std::vector<py::object> entry = zeb::unpack(plotted[key], 2);
        py::object label = key.equal(py::str("obs")) ? py::object(py::str("Obs")) : key;
        legend_handles.append(line2d(py::list(py::make_tuple(0)), py::list(py::make_tuple(0)),
                                     "marker"_a = entry[1], "linestyle"_a = "", "label"_a = label,
                                     "markerfacecolor"_a = color_map(entry[0]),
                                     "markeredgecolor"_a = "k", "markersize"_a = 7));
    }

    py::object divider = c.g("make_axes_locatable")(ax);
    c.at();
    py::object cax = divider.attr("append_axes")("right", "size"_a = "3%", "pad"_a = 0.1,
                                                 "axes_class"_a = c.g("plt").attr("Axes"));
    py::object cbar = c.g("plt").attr("colorbar")(scatter, "cax"_a = cax,
                                                  "orientation"_a = "vertical",
                                                  "extend"_a = "both", "spacing"_a = "uniform");
    c.at();
    cbar.attr("set_label")(zeb::text(zeb::format(variable) + " [" + zeb::format(unit) + "]"),
                           "fontsize"_a = 10);
    cbar.attr("ax").attr("tick_params")("labelsize"_a = 8);
    cbar.attr("outline").attr("set_linewidth")(0.5);

    ax.attr("set_title")(title, "fontsize"_a = 12);
    ax.attr("legend")("handles"_a = legend_handles, "loc"_a = "upper left", "fontsize"_a = 8);

    save_current_figure(c, save_plot_formats, plot_file_base, "_val", true);
    c.at();
    map->fig.close();
    c.end_banner(debug.truth());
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
