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

// What every figure of one call shares.
struct Regional {
    py::object time, mean, min, max;
    std::optional<py::tuple> y_limits;  // only with fix_y_axis and finite values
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
    if (zeb::truth(name) && zeb::truth(notna(name))) line += ": " + zeb::format(name);
    line += " [lon: " + zeb::format(get("lon", "")) + ", lat: " + zeb::format(get("lat", ""));
    py::object elevation = get("elevation_m", "");
    if (zeb::truth(elevation) && zeb::truth(notna(elevation)))
        line += ", elevation: " + zeb::format(elevation) + " m";
    return line + "]";
}

}  // namespace

py::object plot_station_timeseries_grouped_or_subplots(zeb::Call &c) {
    auto [config, data, data_file_base, data_format, model_files_dict, plot_file_base,
          save_plot_formats, plot_title, variable, unit, debug] = c.args<11>();
    const bool dbg = debug.truth();
    c.start_banner(dbg);

    c.at();
    py::object get = config.attr("get");
    py::object plot_mode = get("plot_mode", "grouped");
    py::object group_size = get("station_plot_group_size", 15);
    const bool fix_y_axis = zeb::truth(get("fix_y_axis"));
    const bool show_stations = zeb::truth(get("show_stations"));
    const bool show_min_max = zeb::truth(get("show_min_max"));
    py::object force_full_year = get("force_full_year");
    set_whitegrid_theme(c);

    const py::list station_ids = sorted_station_ids(c, data);
    const Py_ssize_t n_stations = py::len(station_ids);
    py::object n_groups = c.g("ceil")(py::int_(n_stations) / group_size);
    py::object palette =
        c.g("sns").attr("color_palette")("colorblind", "n_colors"_a = group_size);
    c.at();
    const Py_ssize_t n_colours = py::len(palette);
    // A table with columns but no rows leaves nothing to average or draw.
    if (n_stations == 0) {
        c.warning("No station series to plot.");
        return py::none();
    }
    auto colour = [&](Py_ssize_t j) -> py::object {
        if (n_colours == 0) zeb::raise(PyExc_ZeroDivisionError, "integer modulo by zero");
        return palette[py::int_(j % n_colours)];
    };

    // Station series side by side on the union of their times.
    py::list series;
    for (const py::object &site_id : zeb::snapshot(station_ids)) {
        c.at();
        py::object station = data[site_id];
        py::object times = c.g("pd").attr("to_datetime")(station[py::str("time")]);
        c.at();
        py::object values = station[py::str("value")].attr("values");
        series.append(merged_station_series(c, values, times, site_id));
    }
    Regional regional;
    py::object regional_df =
        c.g("pd").attr("concat")(series, "axis"_a = 1, "sort"_a = true).attr("sort_index")();
    c.at();
    regional.mean = regional_df.attr("mean")("axis"_a = 1);
    regional.min = regional_df.attr("min")("axis"_a = 1);
    regional.max = regional_df.attr("max")("axis"_a = 1);
    regional.time = regional.mean.attr("index");

    const std::string mima = show_min_max ? "_minmax" : "";
    std::string yfix;
    if (fix_y_axis) {
        yfix = "_yfixed";
        regional.y_limits = fixed_y_limits(c, regional.min, regional.max);
    }
    const std::string tags = mima + yfix;
    const std::string base = zeb::format(plot_file_base);
    const bool small_groups = group_size <= py::int_(5);
    const py::str y_label = zeb::text(zeb::format(variable) + " [" + zeb::format(unit) + "]");
    const py::str title_text = zeb::text(zeb::format(plot_title));

    auto band = [&](const py::object &ax) {
        c.at();
        ax.attr("fill_between")(regional.time, regional.min, regional.max, "color"_a = "gray",
                                "alpha"_a = 0.2, "label"_a = "Station range");
    };
    auto mean_line = [&](const py::object &ax) {
        c.at();
        ax.attr("plot")(regional.time, regional.mean, "label"_a = "Observations (mean)",
                        "color"_a = "black", "marker"_a = "o", "markersize"_a = 4,
                        "linewidth"_a = 1.6, "linestyle"_a = "-", "zorder"_a = 3);
    };
    auto station_line = [&](const py::object &ax, const py::object &times,
                            const py::object &values, const py::object &site_id, Py_ssize_t j) {
        c.at();
        ax.attr("plot")(times, values, "label"_a = site_id, "color"_a = colour(j),
                        "alpha"_a = 0.7, "linewidth"_a = 0.8);
    };
    auto time_axis_and_limits = [&](const py::object &ax) {
        c.g("apply_time_axis_format")(ax, regional.time, force_full_year);
        c.at();
        if (regional.y_limits) ax.attr("set_ylim")(*regional.y_limits);
    };
    auto save = [&](zeb::PlotFigure &figure, const std::string &stem) {
        save_and_close(c, figure, save_plot_formats, base + stem + tags);
    };

    // The regional figure, always.
    {
        std::unique_ptr<zeb::PlotFigure> figure = figure_of_width(c, 12);
        const py::object &ax = figure->axes;
        if (show_min_max) band(ax);
        mean_line(ax);
        c.at();
        ax.attr("set_xlabel")("Time", "fontsize"_a = 10);
        ax.attr("set_ylabel")(y_label, "fontsize"_a = 10);
        ax.attr("set_title")(title_text, "fontsize"_a = 12, "pad"_a = 10);
        time_axis_and_limits(ax);
        draw_grids(c, ax);
        c.at();
        ax.attr("legend")("loc"_a = "upper right", "fontsize"_a = 9, "frameon"_a = false,
                          "ncol"_a = 2);
        save(*figure, "_regional_mean");
    }

    if (!show_stations) {
        c.end_banner(dbg);
        return py::none();
    }
    c.at();
    if (py::int_(n_stations) > group_size) {
        c.info("Too many stations (" + std::to_string(n_stations) + "), using '" +
               zeb::format(plot_mode) + "' mode instead of single-plot.");
    } else {
        try {
            std::unique_ptr<zeb::PlotFigure> figure = figure_of_width(c, 12);
            const py::object &ax = figure->axes;
            if (show_min_max) band(ax);
            if (fix_y_axis) mean_line(ax);
            Py_ssize_t j = 0;
            for (const py::object &site_id : zeb::snapshot(station_ids)) {
                c.at();
                py::object station = data[site_id];
                station_line(ax, station[py::str("time")], station[py::str("value")], site_id,
                             j++);
            }
            c.at();
            if (small_groups) figure->fig.get().attr("suptitle")(plot_title, "fontsize"_a = 14);
            ax.attr("set_title")(title_text, "fontsize"_a = 12, "pad"_a = 10);
            ax.attr("set_xlabel")("Time");
            ax.attr("set_ylabel")(y_label);
            time_axis_and_limits(ax);
            c.at();
            ax.attr("legend")("loc"_a = "upper right", "fontsize"_a = 9, "frameon"_a = false,
                              "ncol"_a = 2);
            save(*figure, "_all");
            return py::none();
        } catch (py::error_already_set &e) {
            if (!zeb::is_exception(e)) throw;
            // The failed figure is closed by now: the fallback starts with none open.
            c.warning("Single-panel time series plot failed: " + zeb::format(e.value()) +
                      ". Falling back to '" + zeb::format(plot_mode) + "' mode.");
        }
    }

    c.at();
    if (plot_mode.equal(py::str("grouped"))) {
        c.at();
        n_groups = c.g("ceil")(py::int_(n_stations) / group_size);
        const Py_ssize_t groups = n_groups.cast<Py_ssize_t>();
        for (Py_ssize_t k = 1; k <= groups; ++k) {
            c.at();
            py::object start = py::int_(k - 1) * group_size, stop = py::int_(k) * group_size;
            py::list subset = station_ids[py::slice(start, stop, py::none())];
            std::unique_ptr<zeb::PlotFigure> figure = figure_of_width(c, 12);
            const py::object &ax = figure->axes;
            std::string subtitles;
            Py_ssize_t j = 0;
            for (const py::object &site_id : zeb::snapshot(subset)) {
                c.at();
                py::object station = data[site_id];
                py::object times = c.g("pd").attr("to_datetime")(station[py::str("time")]);
                station_line(ax, times, station[py::str("value")], site_id, j++);
                if (small_groups)
                    subtitles += (subtitles.empty() ? "" : "\n") +
                                 subtitle_line(c, site_id, station);
            }
            c.at();
            if (small_groups) {
                figure->fig.get().attr("suptitle")(plot_title, "fontsize"_a = 14);
                ax.attr("set_title")(zeb::text(subtitles), "fontsize"_a = 10);
            } else {
                ax.attr("set_title")(zeb::text(zeb::format(plot_title) + " (Group " +
                                               std::to_string(k) + ")"),
                                     "fontsize"_a = 14);
            }
            if (show_min_max) band(ax);
            if (fix_y_axis) mean_line(ax);
            c.at();
            ax.attr("set_xlabel")("Time", "fontsize"_a = 10);
            ax.attr("set_ylabel")(y_label, "fontsize"_a = 10);
            time_axis_and_limits(ax);
            draw_grids(c, ax);
            c.at();
            ax.attr("legend")("loc"_a = "upper right", "fontsize"_a = 8, "frameon"_a = false,
                              "ncol"_a = 2);
            save(*figure, "_group_" + std::to_string(k) + "of" + zeb::format(n_groups) + "gs" +
                              zeb::format(group_size));
        }
    } else if (plot_mode.equal(py::str("subplots"))) {
        const Py_ssize_t n_rows = (n_stations + 1) / 2;
        std::unique_ptr<zeb::PlotFigure> figure = zeb::subplots(
            c, py::dict("nrows"_a = n_rows, "ncols"_a = 2,
                        "figsize"_a = py::make_tuple(14, static_cast<double>(n_rows) * 2.5),
                        "constrained_layout"_a = true));
        c.at();
        py::object axs = figure->axes.attr("flatten")();
        Py_ssize_t i = 0;
        for (const py::object &site_id : zeb::snapshot(station_ids)) {
            c.at();
            py::object ax = axs[py::int_(i)];
            py::object station = data[site_id];
            py::object times = c.g("pd").attr("to_datetime")(station[py::str("time")]);
            station_line(ax, times, station[py::str("value")], site_id, i++);
            if (show_min_max) band(ax);
            if (fix_y_axis) mean_line(ax);
            c.at();
            if (small_groups)
                ax.attr("set_title")(zeb::text(subtitle_line(c, site_id, station)),
                                     "fontsize"_a = 10);
            else
                ax.attr("set_title")(title_text, "fontsize"_a = 14);
            c.at();
            ax.attr("set_xlabel")("Time");
            ax.attr("set_ylabel")(y_label);
            time_axis_and_limits(ax);
            draw_grids(c, ax);
            c.at();
            ax.attr("legend")("loc"_a = "upper right", "fontsize"_a = 7, "frameon"_a = false);
        }
        c.at();
        if (small_groups) figure->fig.get().attr("suptitle")(plot_title, "fontsize"_a = 14);
        save(*figure, "_subplots");
    } else {
        const std::string message = "Unsupported plot_mode: " + zeb::format(plot_mode);
        c.error(message);
        zeb::raise(PyExc_ValueError, message);
    }
    c.end_banner(dbg);
    return py::none();
}

}  // namespace trendcharts
