// trendcharts/grouped.cpp: time series of a plain station table: the regional mean over all
// stations, then the station series in one panel, in groups or one panel per station.
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "trendcharts.hpp"

namespace trendcharts {
namespace {

using namespace pybind11::literals;

// One call's settings and what all its figures share.
struct Grouped {
    Grouped(const zeb::Call &call, py::object stations, py::object formats, py::object title)
        : c(call), data(std::move(stations)), save_plot_formats(std::move(formats)),
          plot_title(std::move(title)) {}

    const zeb::Call &c;
    py::object data, save_plot_formats, plot_title;
    py::object plot_mode, group_size, force_full_year;
    bool fix_y_axis = false, show_stations = false, show_min_max = false;
    py::list station_ids;
    Py_ssize_t n_stations = 0;
    py::object palette;
    Py_ssize_t n_colours = 0;
    // Over all stations at each time; the y range only with fix_y_axis and finite values.
    py::object time, mean, min, max;
    std::optional<py::tuple> y_limits;
    std::string base, tags;  // a figure's files: "<base><stem><tags>.<format>"
    bool small_groups = false;
    py::str y_label, title_text;

    py::object colour(Py_ssize_t j) const {
        if (n_colours == 0) zeb::raise(PyExc_ZeroDivisionError, "integer modulo by zero");
        return palette[py::int_(j % n_colours)];
    }
    void band(const py::object &ax) const {
        c.at();
        ax.attr("fill_between")(time, min, max, "color"_a = "gray", "alpha"_a = 0.2,
                                "label"_a = "Station range");
    }
    void mean_line(const py::object &ax) const {
        c.at();
        ax.attr("plot")(time, mean, "label"_a = "Observations (mean)", "color"_a = "black",
                        "marker"_a = "o", "markersize"_a = 4, "linewidth"_a = 1.6,
                        "linestyle"_a = "-", "zorder"_a = 3);
    }
    void station_line(const py::object &ax, const py::object &times, const py::object &values,
                      const py::object &site_id, Py_ssize_t j) const {
        c.at();
        ax.attr("plot")(times, values, "label"_a = site_id, "color"_a = colour(j),
                        "alpha"_a = 0.7, "linewidth"_a = 0.8);
    }
    void time_axis_and_limits(const py::object &ax) const {
        c.g("apply_time_axis_format")(ax, time, force_full_year);
        c.at();
        if (y_limits) ax.attr("set_ylim")(*y_limits);
    }
    void save(zeb::PlotFigure &figure, const std::string &stem) const {
        save_and_close(c, figure, save_plot_formats, base + stem + tags);
    }
};

// "<site id>: <name> [lon: <lon>, lat: <lat>, elevation: <elevation> m]"; a name or elevation
// that is empty, 0 or missing is left out.
std::string subtitle_line(const zeb::Call &c, const py::object &site_id,
                          const py::object &station) {
    py::object notna = c.g("pd").attr("notna");
    c.at();
    py::object get = station.attr("get");
    std::string line = zeb::format(site_id);
    py::object name = get("site_name", "");
    if (zeb::truth(name) && zeb::truth(notna(name))) line += zeb::cat(": ", name);
    line += zeb::cat(" [lon: ", get("lon", ""), ", lat: ", get("lat", ""));
    py::object elevation = get("elevation_m", "");
    if (zeb::truth(elevation) && zeb::truth(notna(elevation)))
        line += zeb::cat(", elevation: ", elevation, " m");
    return line + "]";
}

// The settings from config, the stations in site id order and their colours; false after a
// warning when there is no station.
bool read_settings(Grouped &g, const py::object &config) {
    const zeb::Call &c = g.c;
    c.at();
    py::object get = config.attr("get");
    g.plot_mode = get("plot_mode", "grouped");
    g.group_size = get("station_plot_group_size", 15);
    g.fix_y_axis = zeb::truth(get("fix_y_axis"));
    g.show_stations = zeb::truth(get("show_stations"));
    g.show_min_max = zeb::truth(get("show_min_max"));
    g.force_full_year = get("force_full_year");
    set_whitegrid_theme(c);

    g.station_ids = sorted_station_ids(c, g.data);
    g.n_stations = py::len(g.station_ids);
    // A group size that cannot divide the station count fails here, before any figure.
    c.g("ceil")(py::int_(g.n_stations) / g.group_size);
    g.palette = c.g("sns").attr("color_palette")("colorblind", "n_colors"_a = g.group_size);
    c.at();
    g.n_colours = py::len(g.palette);
    // A table with columns but no rows leaves nothing to average or draw.
    if (g.n_stations == 0) {
        c.warning("No station series to plot.");
        return false;
    }
    return true;
}

// The station series side by side on the union of their times: their mean, lowest and highest
// value at each time, and the y range fix_y_axis gives every axes.
void regional_series(Grouped &g) {
    const zeb::Call &c = g.c;
    py::list series;
    for (const py::object &site_id : zeb::snapshot(g.station_ids)) {
        c.at();
        py::object station = g.data[site_id];
        py::object times = c.g("pd").attr("to_datetime")(station[py::str("time")]);
        c.at();
        py::object values = station[py::str("value")].attr("values");
        series.append(merged_station_series(c, values, times, site_id));
    }
    py::object regional_df =
        c.g("pd").attr("concat")(series, "axis"_a = 1, "sort"_a = true).attr("sort_index")();
    c.at();
    g.mean = regional_df.attr("mean")("axis"_a = 1);
    g.min = regional_df.attr("min")("axis"_a = 1);
    g.max = regional_df.attr("max")("axis"_a = 1);
    g.time = g.mean.attr("index");
    if (g.fix_y_axis) g.y_limits = fixed_y_limits(c, g.min, g.max);
}

// The file name base and tags, the axis label and the title text.
void names_and_labels(Grouped &g, const py::object &plot_file_base, const py::object &variable,
                      const py::object &unit) {
    g.tags = std::string(g.show_min_max ? "_minmax" : "") + (g.fix_y_axis ? "_yfixed" : "");
    g.base = zeb::format(plot_file_base);
    g.small_groups = g.group_size <= py::int_(5);
    g.y_label = zeb::text(zeb::cat(variable, " [", unit, "]"));
    g.title_text = zeb::text(zeb::format(g.plot_title));
}

// The regional figure, always: the mean, with the band of the station range.
void draw_regional(const Grouped &g) {
    const zeb::Call &c = g.c;
    std::unique_ptr<zeb::PlotFigure> figure = figure_of_width(c, 12);
    const py::object &ax = figure->axes;
    if (g.show_min_max) g.band(ax);
    g.mean_line(ax);
    c.at();
    ax.attr("set_xlabel")("Time", "fontsize"_a = 10);
    ax.attr("set_ylabel")(g.y_label, "fontsize"_a = 10);
    ax.attr("set_title")(g.title_text, "fontsize"_a = 12, "pad"_a = 10);
    g.time_axis_and_limits(ax);
    draw_grids(c, ax);
    c.at();
    ax.attr("legend")("loc"_a = "upper right", "fontsize"_a = 9, "frameon"_a = false,
                      "ncol"_a = 2);
    g.save(*figure, "_regional_mean");
}

// Every station in one panel, when there are no more than one group's worth; true when it is
// saved. A failure (an ordinary Exception) leaves the plot mode's figures to do instead.
bool draw_one_panel(const Grouped &g) {
    const zeb::Call &c = g.c;
    c.at();
    if (py::int_(g.n_stations) > g.group_size) {
        c.info("Too many stations (", g.n_stations, "), using '", g.plot_mode,
               "' mode instead of single-plot.");
        return false;
    }
    try {
        std::unique_ptr<zeb::PlotFigure> figure = figure_of_width(c, 12);
        const py::object &ax = figure->axes;
        if (g.show_min_max) g.band(ax);
        if (g.fix_y_axis) g.mean_line(ax);
        Py_ssize_t j = 0;
        for (const py::object &site_id : zeb::snapshot(g.station_ids)) {
            c.at();
            py::object station = g.data[site_id];
            g.station_line(ax, station[py::str("time")], station[py::str("value")], site_id, j++);
        }
        c.at();
        if (g.small_groups) figure->fig.get().attr("suptitle")(g.plot_title, "fontsize"_a = 14);
        ax.attr("set_title")(g.title_text, "fontsize"_a = 12, "pad"_a = 10);
        ax.attr("set_xlabel")("Time");
        ax.attr("set_ylabel")(g.y_label);
        g.time_axis_and_limits(ax);
        c.at();
        ax.attr("legend")("loc"_a = "upper right", "fontsize"_a = 9, "frameon"_a = false,
                          "ncol"_a = 2);
        g.save(*figure, "_all");
        return true;
    } catch (py::error_already_set &e) {
        if (!zeb::is_exception(e)) throw;
        // The failed figure is closed by now: the fallback starts with none open.
        c.warning("Single-panel time series plot failed: ", e.value(), ". Falling back to '",
                  g.plot_mode, "' mode.");
        return false;
    }
}

// plot_mode "grouped": one figure per group of station_plot_group_size stations.
void draw_groups(const Grouped &g) {
    const zeb::Call &c = g.c;
    py::object n_groups = c.g("ceil")(py::int_(g.n_stations) / g.group_size);
    const Py_ssize_t groups = n_groups.cast<Py_ssize_t>();
    for (Py_ssize_t k = 1; k <= groups; ++k) {
        c.at();
        py::object start = py::int_(k - 1) * g.group_size, stop = py::int_(k) * g.group_size;
        py::list subset = g.station_ids[py::slice(start, stop, py::none())];
        std::unique_ptr<zeb::PlotFigure> figure = figure_of_width(c, 12);
        const py::object &ax = figure->axes;
        std::string subtitles;
        Py_ssize_t j = 0;
        for (const py::object &site_id : zeb::snapshot(subset)) {
            c.at();
            py::object station = g.data[site_id];
            py::object times = c.g("pd").attr("to_datetime")(station[py::str("time")]);
            g.station_line(ax, times, station[py::str("value")], site_id, j++);
            if (g.small_groups) {
                if (!subtitles.empty()) subtitles += "\n";
                subtitles += subtitle_line(c, site_id, station);
            }
        }
        c.at();
        if (g.small_groups) {
            figure->fig.get().attr("suptitle")(g.plot_title, "fontsize"_a = 14);
            ax.attr("set_title")(zeb::text(subtitles), "fontsize"_a = 10);
        } else {
            ax.attr("set_title")(zeb::text(zeb::cat(g.plot_title, " (Group ", k, ")")),
                                 "fontsize"_a = 14);
        }
        if (g.show_min_max) g.band(ax);
        if (g.fix_y_axis) g.mean_line(ax);
        c.at();
        ax.attr("set_xlabel")("Time", "fontsize"_a = 10);
        ax.attr("set_ylabel")(g.y_label, "fontsize"_a = 10);
        g.time_axis_and_limits(ax);
        draw_grids(c, ax);
        c.at();
        ax.attr("legend")("loc"_a = "upper right", "fontsize"_a = 8, "frameon"_a = false,
                          "ncol"_a = 2);
        g.save(*figure, zeb::cat("_group_", k, "of", n_groups, "gs", g.group_size));
    }
}

// plot_mode "subplots": one figure with a panel per station, two panels a row.
void draw_subplots(const Grouped &g) {
    const zeb::Call &c = g.c;
    const Py_ssize_t n_rows = (g.n_stations + 1) / 2;
    std::unique_ptr<zeb::PlotFigure> figure = zeb::subplots(
        c, py::dict("nrows"_a = n_rows, "ncols"_a = 2,
                    "figsize"_a = py::make_tuple(14, static_cast<double>(n_rows) * 2.5),
                    "constrained_layout"_a = true));
    c.at();
    py::object axs = figure->axes.attr("flatten")();
    Py_ssize_t i = 0;
    for (const py::object &site_id : zeb::snapshot(g.station_ids)) {
        c.at();
        py::object ax = axs[py::int_(i)];
        py::object station = g.data[site_id];
        py::object times = c.g("pd").attr("to_datetime")(station[py::str("time")]);
        g.station_line(ax, times, station[py::str("value")], site_id, i++);
        if (g.show_min_max) g.band(ax);
        if (g.fix_y_axis) g.mean_line(ax);
        c.at();
        if (g.small_groups)
            ax.attr("set_title")(zeb::text(subtitle_line(c, site_id, station)), "fontsize"_a = 10);
        else
            ax.attr("set_title")(g.title_text, "fontsize"_a = 14);
        c.at();
        ax.attr("set_xlabel")("Time");
        ax.attr("set_ylabel")(g.y_label);
        g.time_axis_and_limits(ax);
        draw_grids(c, ax);
        c.at();
        ax.attr("legend")("loc"_a = "upper right", "fontsize"_a = 7, "frameon"_a = false);
    }
    c.at();
    if (g.small_groups) figure->fig.get().attr("suptitle")(g.plot_title, "fontsize"_a = 14);
    g.save(*figure, "_subplots");
}

}  // namespace

py::object plot_station_timeseries_grouped_or_subplots(zeb::Call &c) {
    using A = zeb::Arg;
    auto [config, data, data_file_base, data_format, model_files_dict, plot_file_base,
          save_plot_formats, plot_title, variable, unit, debug] =
        c.args<A, A, A, A, A, A, A, A, A, A, zeb::Flag>();
    c.start_banner(debug);
    Grouped g(c, data, save_plot_formats, plot_title);
    if (!read_settings(g, config)) return py::none();
    regional_series(g);
    names_and_labels(g, plot_file_base, variable, unit);
    draw_regional(g);
    if (!g.show_stations) {
        c.end_banner(debug);
        return py::none();
    }
    if (draw_one_panel(g)) return py::none();
    c.at();
    if (g.plot_mode.equal(py::str("grouped"))) {
        draw_groups(g);
    } else if (g.plot_mode.equal(py::str("subplots"))) {
        draw_subplots(g);
    } else {
        const std::string message = zeb::cat("Unsupported plot_mode: ", g.plot_mode);
        c.error(message);
        zeb::raise(PyExc_ValueError, message);
    }
    c.end_banner(debug);
    return py::none();
}

}  // namespace trendcharts
