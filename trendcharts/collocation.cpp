// trendcharts/collocation.cpp: time series of a collocated table: the regional means of the
// observations and of each experiment, then one figure per station with its series.
#include <memory>
#include <optional>
#include <string>

#include "trendcharts.hpp"

namespace trendcharts {
namespace {

using namespace pybind11::literals;

const char *const kEmDash = " \u2014 ";

// get_series_for_key(key): the station-by-time frame of one value key, one column per station
// (in the plot's station order) that has the key, one row per time of any of them, repeated
// times merged into their mean. Captures the station map, the station order and each
// station's converted times.
py::object get_series_for_key(zeb::Call &c) {
    auto [key] = c.args<1>();
    auto [data, station_ids, times] = c.captures<3>();
    py::list series;
    const std::vector<py::object> ids = zeb::snapshot(station_ids);
    const std::vector<py::object> converted = zeb::snapshot(times);
    for (size_t i = 0; i < ids.size(); ++i) {
        c.at();
        py::object station = data[ids[i]];
        if (station.contains(key))
            series.append(merged_station_series(c, station[key], converted[i], ids[i]));
    }
    py::object pd = c.g("pd");
    c.at();
    if (py::len(series) == 0) return pd.attr("DataFrame")();
    return pd.attr("concat")(series, "axis"_a = 1, "sort"_a = true).attr("sort_index")();
}

}  // namespace

py::object plot_station_timeseries_collocation(zeb::Call &c) {
    auto [config, data, data_file_base, data_format, model_files_dict, plot_file_base,
          save_plot_formats, plot_title, variable, unit, tavg, debug] = c.args<12>();
    const bool dbg = debug.truth();
    c.start_banner(dbg);

    c.at();
    py::object get = config.attr("get");
    const bool fix_y_axis = zeb::truth(get("fix_y_axis"));
    const bool show_stations = zeb::truth(get("show_stations", true));
    const bool show_min_max = zeb::truth(get("show_min_max", true));
    py::object log_y_axis = get("log_y_axis");
    py::object force_full_year = get("force_full_year");
    py::object experiments = get("experiments", ""), exp_labels = get("exp_labels", "");
    py::object region = get("plot_region", "Region");
    py::object start_date = get("start_date"), end_date = get("end_date");
    // Read for the callers' sake; they do not change these figures.
    get("obs_dataset_type");
    get("plot_mode", "grouped");
    get("station_plot_group_size", 15);
    set_whitegrid_theme(c);

    const py::dict exp_label_map = experiment_label_map(c, experiments, exp_labels, true);
    py::object region_label = c.g("get_readable_region_name")(region);
    c.at();
    const std::string date_range = zeb::format(start_date) + " to " + zeb::format(end_date) +
                                   " (" + zeb::format(tavg) + ")";

    // Valid stations: times, and a value under the first key that begins with the variable.
    py::object pd = c.g("pd");
    py::list station_ids;
    py::dict times_of;
    Py_ssize_t n_stations = 0;
    for (const auto &[site_id, station] : zeb::items(data)) {
        ++n_stations;
        py::object times = station_times(c, station);
        c.at();
        if (py::len(times) == 0) continue;
        for (const py::object &key : zeb::snapshot(station)) {
            c.at();
            if (!zeb::truth(key.attr("startswith")(variable))) continue;
            py::object values = value_series(c, station[key], py::none());
            if (zeb::truth(values.attr("notna")().attr("any")())) {
                station_ids.append(site_id);
                times_of[site_id] = times;
            }
            break;
        }
    }
    station_ids.attr("sort")();
    if (py::len(station_ids) == 0) {
        c.warning("No valid stations available for plotting.");
        return py::none();
    }

    c.at();
    const py::str prefix = zeb::text(zeb::format(variable) + "_");
    py::set all_keys;
    for (const py::object &site_id : zeb::snapshot(station_ids))
        for (const py::object &key : zeb::snapshot(data[site_id]))
            if (zeb::truth(key.attr("startswith")(prefix))) all_keys.add(key);
    const py::str obs_name = zeb::text(zeb::format(prefix) + "obs");
    const bool has_obs = all_keys.contains(obs_name);
    py::list exp_keys;
    for (const py::object &key : zeb::snapshot(all_keys))
        if (!(has_obs && key.equal(obs_name))) exp_keys.append(key);
    exp_keys.attr("sort")();
    py::list plot_keys;
    if (has_obs) plot_keys.append(obs_name);
    for (const py::object &key : zeb::snapshot(exp_keys)) plot_keys.append(key);
    if (py::len(plot_keys) == 0) {
        c.warning("No value keys beginning with '" + zeb::format(prefix) +
                  "' found; nothing to plot.");
        return py::none();
    }
    if (dbg) {
        c.debug("Using " + std::to_string(py::len(station_ids)) + " valid stations out of " +
                std::to_string(n_stations));
        c.debug("Detected keys: " + zeb::str(plot_keys));
    }

    py::list station_times_list;
    for (const py::object &site_id : zeb::snapshot(station_ids))
        station_times_list.append(times_of[site_id]);
    py::object series_for_key =
        c.inner("get_series_for_key", {"key"}, get_series_for_key,
                py::make_tuple(data.obj(), station_ids, station_times_list));
    py::dict regional_mean;
    py::object first_frame;
    for (const py::object &key : zeb::snapshot(plot_keys)) {
        py::object frame = series_for_key(key);
        c.at();
        if (!first_frame) first_frame = frame;
        regional_mean[key] = frame.attr("mean")("axis"_a = 1);
    }
    c.at();
    py::object regional_time = first_frame.attr("index");
    py::object regional_min = first_frame.attr("min")("axis"_a = 1);
    py::object regional_max = first_frame.attr("max")("axis"_a = 1);

    const std::string yfix = fix_y_axis ? "_yfixed" : "";
    std::optional<py::tuple> y_limits;
    if (fix_y_axis) y_limits = fixed_y_limits(c, regional_min, regional_max);
    py::object use_log_y =
        log_y_axis.is_none() ? c.g("is_log_unit")(unit) : py::object(log_y_axis);
    c.at();
    const bool log_y = zeb::truth(use_log_y);
    const std::string mima = show_min_max ? "_minmax" : "";
    const std::string base = zeb::format(plot_file_base);
    const std::string variable_text = zeb::format(variable);
    const py::str y_label = zeb::text(variable_text + " [" + zeb::format(unit) + "]");

    auto label_of = [&](const py::object &key) -> py::object {
        c.at();
        py::object name = key.attr("replace")(prefix, "");
        return exp_label_map.attr("get")(name, key);
    };
    // Title, labels, time axis, limits, scale, grids, legend and ticks of either figure.
    auto decorate = [&](const py::object &ax, const std::string &head, const py::object &times,
                        py::dict legend) {
        c.at();
        ax.attr("set_title")(zeb::text(head + ": " + variable_text + kEmDash + date_range),
                             "fontsize"_a = 18, "pad"_a = 6, "alpha"_a = 0.8);
        ax.attr("set_xlabel")("Time", "fontsize"_a = 14);
        ax.attr("set_ylabel")(y_label, "fontsize"_a = 14);
        c.g("apply_time_axis_format")(ax, times, force_full_year);
        c.at();
        if (y_limits) ax.attr("set_ylim")(*y_limits);
        if (log_y) ax.attr("set_yscale")("log");
        draw_grids(c, ax);
        c.at();
        ax.attr("legend")(**legend);
        collocated_ticks(c, ax);
    };

    // The regional figure.
    {
        std::unique_ptr<zeb::PlotFigure> figure = figure_of_width(c, 10);
        const py::object &ax = figure->axes;
        c.at();
        if (show_min_max)
            ax.attr("fill_between")(regional_time, regional_min, regional_max,
                                    "color"_a = "gray", "alpha"_a = 0.2,
                                    "label"_a = "Station range");
        if (has_obs) {
            py::object obs_style = c.g("get_line_style")("obs");
            call_with_style(c, ax.attr("plot"),
                            py::make_tuple(regional_time, regional_mean[obs_name]),
                            py::dict("label"_a = "Observation (mean)", "marker"_a = "o",
                                     "markersize"_a = 4, "zorder"_a = 3),
                            obs_style);
        }
        const Py_ssize_t n_times = py::len(regional_time);
        for (const py::object &key : zeb::snapshot(exp_keys)) {
            c.at();
            py::object mean = regional_mean.attr("get")(key);
            if (mean.is_none() || zeb::truth(mean.attr("isna")().attr("all")())) {
                c.warning("Skipping experiment " + zeb::format(key) + ": all values are NaN.");
                continue;
            }
            c.at();
            py::object series = mean.attr("reindex")(regional_time).attr("dropna")();
            const Py_ssize_t n_points = py::len(series);
            if (n_points < 2) {
                c.warning("Skipping experiment " + zeb::format(key) +
                          ": not enough data to plot (only " + std::to_string(n_points) +
                          " points).");
                continue;
            }
            py::object style = line_style(c, key);
            call_with_style(c, ax.attr("plot"),
                            py::make_tuple(series.attr("index"), series.attr("values")),
                            py::dict("label"_a = label_of(key), "zorder"_a = 2), style);
            if (dbg)
                c.debug("[" + zeb::format(key) + "] valid data: " +
                        one_decimal(py::float_(100.0 * static_cast<double>(n_points) /
                                               static_cast<double>(n_times))) +
                        "%");
        }
        decorate(ax, zeb::format(region_label), regional_time,
                 py::dict("loc"_a = "upper right", "fontsize"_a = 12, "frameon"_a = false,
                          "ncol"_a = 2));
        const std::string tags = std::string(log_y ? "_log" : "") + mima + yfix;
        save_and_close(c, *figure, save_plot_formats, base + "_regional_mean" + tags);
    }

    if (!show_stations) return py::none();

    const std::string station_tags = "_log" + zeb::format(use_log_y) + mima + yfix;
    for (const py::object &site_id : zeb::snapshot(station_ids)) {
        c.at();
        py::object station = data[site_id];
        py::object time_vector = times_of[site_id];
        std::unique_ptr<zeb::PlotFigure> figure = figure_of_width(c, 10);
        const py::object &ax = figure->axes;
        bool plotted_any = false;
        for (const py::object &key : zeb::snapshot(plot_keys)) {
            c.at();
            if (!station.contains(key)) continue;
            py::object values = value_series(c, station[key], time_vector).attr("dropna")();
            const Py_ssize_t n_points = py::len(values);
            if (n_points < 2) continue;
            const bool is_obs = has_obs && key.equal(obs_name);
            py::object style = line_style(c, is_obs ? py::object(py::str("obs")) : key);
            call_with_style(c, ax.attr("plot"),
                            py::make_tuple(values.attr("index"), values.attr("values")),
                            py::dict("label"_a = label_of(key)), style);
            plotted_any = true;
            if (dbg)
                c.debug(station_tag(site_id) + zeb::format(key) + ": " +
                        one_decimal(py::float_(100.0 * static_cast<double>(n_points) /
                                               static_cast<double>(py::len(time_vector)))) +
                        "% valid");
        }
        c.at();
        if (!plotted_any) {
            figure->fig.close();
            continue;
        }
        py::object site_name = station_name(c, station, site_id);
        decorate(ax, zeb::format(region_label) + " (" + zeb::format(site_name) + ")",
                 time_vector,
                 py::dict("loc"_a = "upper right", "fontsize"_a = 12, "frameon"_a = false));
        save_and_close(c, *figure, save_plot_formats,
                       base + "_" + zeb::file_name_component(zeb::format(site_name)) +
                           station_tags);
    }
    c.end_banner(dbg, 1);
    return py::none();
}

}  // namespace trendcharts
