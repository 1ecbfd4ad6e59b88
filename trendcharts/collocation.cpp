// trendcharts/collocation.cpp: time series of a collocated table: the regional means of the
// observations and of each experiment, then one figure per station with its series.
#include <memory>
#include <optional>
#include <string>

#include "trendcharts.hpp"

namespace trendcharts {
namespace {

using namespace pybind11::literals;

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
    if (py::len(series) == 0) return c.g("pd").attr("DataFrame")();
    return c.g("pd").attr("concat")(series, "axis"_a = 1, "sort"_a = true).attr("sort_index")();
}

// One call's settings, its stations and value keys, and the regional series of its figures.
struct Collocation {
    Collocation(const zeb::Call &call, const PlotArgs &args);  // reads the settings

    const zeb::Call &c;
    const PlotArgs &a;
    bool fix_y_axis = false, show_stations = false, show_min_max = false;
    py::object log_y_axis, force_full_year, region_label;
    py::dict exp_label_map;
    std::string date_range;  // "<start_date> to <end_date> (<tavg>)"
    Py_ssize_t n_stations = 0;  // in data, valid or not
    // The valid stations in site id order, with their converted times.
    py::list station_ids;
    py::dict times_of;
    // The keys of the variable ("<variable>_..."): the observations first, if any.
    py::str prefix, obs_name;
    bool has_obs = false;
    py::list exp_keys, plot_keys;
    // Per key the mean over the stations; the times, lowest and highest values of the first.
    py::dict regional_mean;
    py::object regional_time, regional_min, regional_max;
    std::optional<py::tuple> y_limits;
    py::object use_log_y;
    bool log_y = false;
    std::string mima, yfix, base, variable_text;
    py::str y_label;

    // The legend label of a key: the label of its experiment, else the key itself.
    py::object label_of(const py::object &key) const {
        c.at();
        py::object name = key.attr("replace")(prefix, "");
        return exp_label_map.attr("get")(name, key);
    }
    // Title, labels, time axis, limits, scale, grids, legend and ticks of either figure.
    void decorate(const py::object &ax, const std::string &head, const py::object &times,
                  py::dict legend) const {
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
    }
};

// The settings from config, the legend labels and the titles' region and period.
Collocation::Collocation(const zeb::Call &call, const PlotArgs &args) : c(call), a(args) {
    c.at();
    py::object get = a.config.attr("get");
    fix_y_axis = zeb::truth(get("fix_y_axis"));
    show_stations = zeb::truth(get("show_stations", true));
    show_min_max = zeb::truth(get("show_min_max", true));
    log_y_axis = get("log_y_axis");
    force_full_year = get("force_full_year");
    py::object experiments = get("experiments", ""), exp_labels = get("exp_labels", "");
    py::object region = get("plot_region", "Region");
    py::object start_date = get("start_date"), end_date = get("end_date");
    // Read for the callers' sake; they do not change these figures.
    get("obs_dataset_type");
    get("plot_mode", "grouped");
    get("station_plot_group_size", 15);
    set_whitegrid_theme(c);

    exp_label_map = experiment_label_map(c, experiments, exp_labels, true);
    region_label = c.g("get_readable_region_name")(region);
    date_range = zeb::cat(start_date, " to ", end_date, " (", a.tavg, ")");
}

// The valid stations: times, and a value under the first key that begins with the variable.
// False after a warning when there is none.
bool find_stations(Collocation &s) {
    const zeb::Call &c = s.c;
    for (const auto &[site_id, station] : zeb::items(s.a.data)) {
        ++s.n_stations;
        py::object times = station_times(c, station);
        c.at();
        if (py::len(times) == 0) continue;
        for (const py::object &key : zeb::snapshot(station)) {
            c.at();
            if (!zeb::truth(key.attr("startswith")(s.a.variable))) continue;
            py::object values = value_series(c, station[key], py::none());
            if (zeb::truth(values.attr("notna")().attr("any")())) {
                s.station_ids.append(site_id);
                s.times_of[site_id] = times;
            }
            break;
        }
    }
    s.station_ids.attr("sort")();
    if (py::len(s.station_ids) > 0) return true;
    c.warning("No valid stations available for plotting.");
    return false;
}

// The value keys of the valid stations; false after a warning when there is none.
bool find_keys(Collocation &s) {
    const zeb::Call &c = s.c;
    s.prefix = zeb::text(zeb::cat(s.a.variable, "_"));
    py::set all_keys;
    for (const py::object &site_id : zeb::snapshot(s.station_ids))
        for (const py::object &key : zeb::snapshot(s.a.data[site_id]))
            if (zeb::truth(key.attr("startswith")(s.prefix))) all_keys.add(key);
    s.obs_name = zeb::text(zeb::cat(s.prefix, "obs"));
    s.has_obs = all_keys.contains(s.obs_name);
    for (const py::object &key : zeb::snapshot(all_keys))
        if (!(s.has_obs && key.equal(s.obs_name))) s.exp_keys.append(key);
    s.exp_keys.attr("sort")();
    if (s.has_obs) s.plot_keys.append(s.obs_name);
    for (const py::object &key : zeb::snapshot(s.exp_keys)) s.plot_keys.append(key);
    if (py::len(s.plot_keys) == 0) {
        c.warning("No value keys beginning with '", s.prefix, "' found; nothing to plot.");
        return false;
    }
    if (s.a.debug) {
        c.debug("Using ", py::len(s.station_ids), " valid stations out of ", s.n_stations);
        c.debug("Detected keys: ", zeb::str(s.plot_keys));
    }
    return true;
}

// The regional mean of each key over the stations (get_series_for_key's frames), the
// y axis of the figures and the names of their files.
void regional_series(Collocation &s) {
    const zeb::Call &c = s.c;
    py::list station_times_list;
    for (const py::object &site_id : zeb::snapshot(s.station_ids))
        station_times_list.append(s.times_of[site_id]);
    py::object series_for_key =
        c.inner("get_series_for_key", {"key"}, get_series_for_key,
                py::make_tuple(s.a.data.obj(), s.station_ids, station_times_list));
    py::object first_frame;
    for (const py::object &key : zeb::snapshot(s.plot_keys)) {
        py::object frame = series_for_key(key);
        if (!first_frame) first_frame = frame;
        c.at();
        s.regional_mean[key] = frame.attr("mean")("axis"_a = 1);
    }
    c.at();
    s.regional_time = first_frame.attr("index");
    s.regional_min = first_frame.attr("min")("axis"_a = 1);
    s.regional_max = first_frame.attr("max")("axis"_a = 1);

    s.yfix = s.fix_y_axis ? "_yfixed" : "";
    if (s.fix_y_axis) s.y_limits = fixed_y_limits(c, s.regional_min, s.regional_max);
    s.use_log_y =
        s.log_y_axis.is_none() ? c.g("is_log_unit")(s.a.unit) : py::object(s.log_y_axis);
    s.log_y = zeb::truth(s.use_log_y);
    s.mima = s.show_min_max ? "_minmax" : "";
    s.base = zeb::format(s.a.plot_file_base);
    s.variable_text = zeb::format(s.a.variable);
    s.y_label = zeb::text(zeb::cat(s.variable_text, " [", s.a.unit, "]"));
}

// The regional figure: the observations' mean with the station range, and each experiment's
// mean where it has at least two values.
void draw_regional(const Collocation &s) {
    const zeb::Call &c = s.c;
    std::unique_ptr<zeb::PlotFigure> figure = figure_of_width(c, 10);
    const py::object &ax = figure->axes;
    c.at();
    if (s.show_min_max)
        ax.attr("fill_between")(s.regional_time, s.regional_min, s.regional_max,
                                "color"_a = "gray", "alpha"_a = 0.2, "label"_a = "Station range");
    if (s.has_obs) {
        py::object obs_style = c.g("get_line_style")("obs");
        call_with_style(c, ax.attr("plot"),
                        py::make_tuple(s.regional_time, s.regional_mean[s.obs_name]),
                        py::dict("label"_a = "Observation (mean)", "marker"_a = "o",
                                 "markersize"_a = 4, "zorder"_a = 3),
                        obs_style);
    }
    const Py_ssize_t n_times = py::len(s.regional_time);
    for (const py::object &key : zeb::snapshot(s.exp_keys)) {
        c.at();
        py::object mean = s.regional_mean.attr("get")(key);
        if (mean.is_none() || zeb::truth(mean.attr("isna")().attr("all")())) {
            c.warning("Skipping experiment ", key, ": all values are NaN.");
            continue;
        }
        c.at();
        py::object series = mean.attr("reindex")(s.regional_time).attr("dropna")();
        const Py_ssize_t n_points = py::len(series);
        if (n_points < 2) {
            c.warning("Skipping experiment ", key, ": not enough data to plot (only ", n_points,
                      " points).");
            continue;
        }
        py::object style = line_style(c, key);
        call_with_style(c, ax.attr("plot"),
                        py::make_tuple(series.attr("index"), series.attr("values")),
                        py::dict("label"_a = s.label_of(key), "zorder"_a = 2), style);
        if (s.a.debug)
            c.debug("[", key, "] valid data: ",
                    one_decimal(py::float_(100.0 * static_cast<double>(n_points) /
                                           static_cast<double>(n_times))),
                    "%");
    }
    s.decorate(ax, zeb::format(s.region_label), s.regional_time,
               py::dict("loc"_a = "upper right", "fontsize"_a = 12, "frameon"_a = false,
                        "ncol"_a = 2));
    const std::string tags = std::string(s.log_y ? "_log" : "") + s.mima + s.yfix;
    save_and_close(c, *figure, s.a.save_plot_formats, s.base + "_regional_mean" + tags);
}

// One figure per station with its observations and experiments of at least two values each;
// a station without any gets none.
void draw_stations(const Collocation &s) {
    const zeb::Call &c = s.c;
    const std::string station_tags = zeb::cat("_log", s.use_log_y) + s.mima + s.yfix;
    for (const py::object &site_id : zeb::snapshot(s.station_ids)) {
        c.at();
        py::object station = s.a.data[site_id];
        py::object time_vector = s.times_of[site_id];
        std::unique_ptr<zeb::PlotFigure> figure = figure_of_width(c, 10);
        const py::object &ax = figure->axes;
        bool plotted_any = false;
        for (const py::object &key : zeb::snapshot(s.plot_keys)) {
            c.at();
            if (!station.contains(key)) continue;
            py::object values = value_series(c, station[key], time_vector).attr("dropna")();
            const Py_ssize_t n_points = py::len(values);
            if (n_points < 2) continue;
            const bool is_obs = s.has_obs && key.equal(s.obs_name);
            py::object style = line_style(c, is_obs ? py::object(py::str("obs")) : key);
            call_with_style(c, ax.attr("plot"),
                            py::make_tuple(values.attr("index"), values.attr("values")),
                            py::dict("label"_a = s.label_of(key)), style);
            plotted_any = true;
            if (s.a.debug)
                c.debug(station_tag(site_id), key, ": ",
                        one_decimal(py::float_(100.0 * static_cast<double>(n_points) /
                                               static_cast<double>(py::len(time_vector)))),
                        "% valid");
        }
        if (!plotted_any) {
            figure->fig.close();
            continue;
        }
        py::object site_name = station_name(c, station, site_id);
        s.decorate(ax, zeb::cat(s.region_label, " (", site_name, ")"), time_vector,
                   py::dict("loc"_a = "upper right", "fontsize"_a = 12, "frameon"_a = false));
        save_and_close(c, *figure, s.a.save_plot_formats,
                       s.base + "_" + file_component(site_name) +
                           station_tags);
    }
}

}  // namespace

py::object plot_station_timeseries_collocation(zeb::Call &c) {
    const PlotArgs a = plot_args(c);
    c.start_banner(a.debug);
    Collocation s(c, a);
    if (!find_stations(s) || !find_keys(s)) return py::none();
    regional_series(s);
    draw_regional(s);
    if (!s.show_stations) return py::none();
    draw_stations(s);
    c.end_banner(a.debug, 1);
    return py::none();
}

}  // namespace trendcharts
