// trendcharts/obs_minus_model.cpp: bias time series of a collocated table, observation minus
// model: plot_station_timeseries_bias1 and bias2, variants for callers outside the module (the
// dispatcher draws bias3). Each draws the regional mean bias of the experiments with a band,
// then per-station bias figures.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "trendcharts.hpp"

namespace trendcharts {
namespace {

using namespace pybind11::literals;

// What both variants read first: the region and period of their titles, the time axis rule,
// and the stations in site id order with the prefix of their value keys ("<variable>_") and
// the observation key ("<variable>_obs"); then the experiment keys each variant finds, and the
// names of the figures.
struct ObsMinusModel {
    ObsMinusModel(const zeb::Call &call, const PlotArgs &args);  // reads the settings

    const zeb::Call &c;
    const PlotArgs &a;
    py::object region_label, force_full_year;
    std::string date_range;  // "[<start_date> to <end_date>] (<tavg>)"
    py::list station_ids;
    std::vector<py::object> stations;
    std::string variable_text;
    py::str prefix, obs_key;
    std::vector<py::object> keys;
    std::string base;
    py::str y_label;
};

ObsMinusModel::ObsMinusModel(const zeb::Call &call, const PlotArgs &args) : c(call), a(args) {
    c.at();
    py::object get = a.config.attr("get");
    py::object region = get("plot_region", "Region");
    py::object start_date = get("start_date"), end_date = get("end_date");
    region_label = c.g("get_readable_region_name")(region);
    date_range = zeb::cat("[", start_date, " to ", end_date, "] (", a.tavg, ")");
    force_full_year = get("force_full_year");
    set_whitegrid_theme(c);
    station_ids = sorted_station_ids(c, a.data);
    stations = stations_of(a.data, station_ids);
    variable_text = zeb::format(a.variable);
    prefix = zeb::text(variable_text + "_");
    obs_key = zeb::text(variable_text + "_obs");
}

// The file name base, and the y label: "<prefix>Bias [<unit>]".
void name_figures(ObsMinusModel &s, const std::string &label_prefix) {
    s.base = zeb::format(s.a.plot_file_base);
    s.y_label = zeb::text(zeb::cat(label_prefix, "Bias [", s.a.unit, "]"));
}

// ---------------------------------------------------------------------------------------------
// First variant: a band of the mean absolute deviation

// A key counts at a station when it is there with a value that is true (a non-empty list).
bool present(const zeb::Call &c, const py::object &station, const py::object &key) {
    c.at();
    return station.contains(key) && zeb::truth(station[key]);
}

// A station's bias of one experiment on the times where both have a value.
py::object station_bias(const zeb::Call &c, const py::object &obs, const py::object &values,
                        const py::object &times) {
    return (obs - value_series(c, values, times)).attr("dropna")();
}

// The band half-width of a bias series: the mean absolute deviation from its own mean.
py::object mean_absolute_deviation(const zeb::Call &c, const py::object &series) {
    py::object np = c.g("np");
    c.at();
    py::object deviation = series - series.attr("mean")();
    return np.attr("sqrt")(deviation * deviation).attr("mean")();
}

// Per experiment key: the mean over the stations of their biases of at least two times, and
// its band half-width; null where no station has one.
std::pair<std::vector<py::object>, std::vector<py::object>> deviation_means(
    const ObsMinusModel &s) {
    const zeb::Call &c = s.c;
    std::vector<py::list> bias_series(s.keys.size());
    for (const py::object &station : s.stations) {
        if (!present(c, station, s.obs_key)) continue;
        py::object times = station_times(c, station);
        py::object obs = value_series(c, station[s.obs_key], times);
        for (size_t j = 0; j < s.keys.size(); ++j) {
            if (!present(c, station, s.keys[j])) continue;
            py::object bias = station_bias(c, obs, station[s.keys[j]], times);
            if (py::len(bias) >= 2) bias_series[j].append(bias);
        }
    }
    py::object pd = c.g("pd");
    std::vector<py::object> bias_mean(s.keys.size()), half_width(s.keys.size());
    for (size_t j = 0; j < s.keys.size(); ++j) {
        if (py::len(bias_series[j]) == 0) continue;
        c.at();
        bias_mean[j] = pd.attr("concat")(bias_series[j], "axis"_a = 1, "sort"_a = true)
                           .attr("mean")("axis"_a = 1);
        half_width[j] = mean_absolute_deviation(c, bias_mean[j]);
    }
    return {std::move(bias_mean), std::move(half_width)};
}

// Title, zero line (in the figure's style), labels, time axis, grids and legend.
void decorate_deviation(const ObsMinusModel &s, const py::object &ax, const std::string &head,
                        const py::dict &zero, const py::object &times, const py::dict &legend) {
    const zeb::Call &c = s.c;
    c.at();
    ax.attr("set_title")(
        zeb::text(head + ": " + s.variable_text + " Bias [obs - model]" + kEmDash + s.date_range),
        "fontsize"_a = 12);
    ax.attr("axhline")(0, **zero);
    ax.attr("set_xlabel")("Time");
    ax.attr("set_ylabel")(s.y_label);
    if (!times.is_none()) c.g("apply_time_axis_format")(ax, times, s.force_full_year);
    draw_bias_grids(c, ax);
    c.at();
    ax.attr("legend")(**legend);
}

// The regional figure, also without any experiment: each mean bias with its band.
void draw_deviation_regional(const ObsMinusModel &s, const std::vector<py::object> &bias_mean,
                             const std::vector<py::object> &half_width) {
    const zeb::Call &c = s.c;
    std::unique_ptr<zeb::PlotFigure> figure = figure_of_width(c, 12);
    const py::object &ax = figure->axes;
    py::object last = py::none();
    for (size_t j = 0; j < s.keys.size(); ++j) {
        if (!bias_mean[j]) continue;
        c.at();
        py::object series = bias_mean[j].attr("sort_index")();
        draw_banded_line(c, ax, s.keys[j], series, half_width[j], s.keys[j]);
        last = series.attr("index");
    }
    decorate_deviation(s, ax, zeb::format(s.region_label),
                       py::dict("color"_a = "black", "linewidth"_a = 1.0, "linestyle"_a = "--",
                                "alpha"_a = 0.7),
                       last,
                       py::dict("loc"_a = "upper right", "fontsize"_a = 9, "frameon"_a = false,
                                "ncol"_a = 2));
    save_and_close(c, *figure, s.a.save_plot_formats, s.base + "_regional_bias");
}

// Station i's figure, when it has observations and a bias of at least two times.
void draw_deviation_station(const ObsMinusModel &s, size_t i) {
    const zeb::Call &c = s.c;
    const py::object &station = s.stations[i];
    const py::object site_id = s.station_ids[i];
    if (!present(c, station, s.obs_key)) return;
    py::object times = station_times(c, station);
    py::object obs = value_series(c, station[s.obs_key], times);
    std::unique_ptr<zeb::PlotFigure> figure = figure_of_width(c, 12);
    const py::object &ax = figure->axes;
    bool drawn = false;
    for (const py::object &key : s.keys) {
        if (!present(c, station, key)) continue;
        py::object bias = station_bias(c, obs, station[key], times);
        if (py::len(bias) < 2) continue;
        draw_banded_line(c, ax, key, bias, mean_absolute_deviation(c, bias), key);
        drawn = true;
    }
    if (!drawn) {
        figure->fig.close();
        return;
    }
    py::object site_name = station_name(c, station, site_id);
    decorate_deviation(
        s, ax, zeb::cat(site_name, " (", site_id, ")"),
        py::dict("color"_a = "black", "linewidth"_a = 1.0, "linestyle"_a = "--"), times,
        py::dict("loc"_a = "upper right", "fontsize"_a = 9, "frameon"_a = false));
    save_and_close(c, *figure, s.a.save_plot_formats,
                   s.base + "_" + file_component(site_id) + "_bias");
}

// ---------------------------------------------------------------------------------------------
// Second variant: the experiments of the first station

// A station's kept experiment biases (at least two both-valid times each).
struct StationBias {
    py::object site_id, site_name;
    std::vector<py::object> bias;  // per key; null where not kept
};

// The stations with at least one kept bias.
std::vector<StationBias> spread_station_biases(const ObsMinusModel &s) {
    const zeb::Call &c = s.c;
    std::vector<StationBias> bias_data;
    for (size_t i = 0; i < s.stations.size(); ++i) {
        const py::object &station = s.stations[i];
        const py::object site_id = s.station_ids[i];
        py::object times = station_times(c, station);
        c.at();
        py::object obs = value_series(c, station.attr("get")(s.obs_key, py::list()), times);
        StationBias entry{site_id, station_name(c, station, site_id),
                          std::vector<py::object>(s.keys.size())};
        bool kept = false;
        for (size_t j = 0; j < s.keys.size(); ++j) {
            c.at();
            py::object model =
                value_series(c, station.attr("get")(s.keys[j], py::list()), times);
            const Difference bias = difference(c, obs, model);
            py::object masked = bias.masked();
            c.at();
            if (masked.attr("count")().cast<Py_ssize_t>() >= 2) {
                entry.bias[j] = masked;
                kept = true;
            } else if (s.a.debug) {
                c.debug(station_tag(site_id), "Skipping bias for ", s.keys[j],
                        ": insufficient overlap (", bias.n_both, " valid points).");
            }
        }
        if (kept)
            bias_data.push_back(std::move(entry));
        else if (s.a.debug)
            c.debug(station_tag(site_id), "No valid bias entries \u2192 excluded from plotting.");
    }
    c.at();
    if (s.a.debug)
        c.debug("Total stations with bias: ", bias_data.size(), " / ", py::len(s.a.data));
    return bias_data;
}

// Per experiment key: the regional mean bias and the spread of the station biases around it;
// null where no station kept one. `time` is the last mean's times, None without any.
struct SpreadMeans {
    std::vector<py::object> mean, spread;
    py::object time = py::none();
    bool any = false;
};

SpreadMeans spread_means(const ObsMinusModel &s, const std::vector<StationBias> &bias_data) {
    const zeb::Call &c = s.c;
    py::object pd = c.g("pd"), np = c.g("np");
    SpreadMeans r{std::vector<py::object>(s.keys.size()), std::vector<py::object>(s.keys.size())};
    for (size_t j = 0; j < s.keys.size(); ++j) {
        py::list collected;
        for (const StationBias &entry : bias_data)
            if (entry.bias[j]) collected.append(entry.bias[j].attr("rename")(entry.site_id));
        if (py::len(collected) == 0) continue;
        c.at();
        py::object df_bias =
            pd.attr("concat")(collected, "axis"_a = 1, "sort"_a = true).attr("sort_index")();
        r.mean[j] = df_bias.attr("mean")("axis"_a = 1);
        py::object squares = df_bias.attr("subtract")(r.mean[j], "axis"_a = 0).attr("pow")(2);
        r.spread[j] = np.attr("sqrt")(squares.attr("mean")("axis"_a = 1));
        r.time = r.mean[j].attr("index");
        r.any = true;
    }
    return r;
}

// Zero line, title, labels, time axis, grid and legend of either figure.
void decorate_spread(const ObsMinusModel &s, const py::object &ax, const std::string &title,
                     const py::object &times) {
    const zeb::Call &c = s.c;
    c.at();
    ax.attr("axhline")(0, "linestyle"_a = "--", "color"_a = "black", "linewidth"_a = 0.8);
    ax.attr("set_title")(zeb::text(title), "fontsize"_a = 12);
    ax.attr("set_xlabel")("Time");
    ax.attr("set_ylabel")(s.y_label);
    c.g("apply_time_axis_format")(ax, times, s.force_full_year);
    c.at();
    ax.attr("grid")(true, "which"_a = "both", "linestyle"_a = "--", "alpha"_a = 0.3);
    ax.attr("legend")("loc"_a = "upper right", "fontsize"_a = 9, "frameon"_a = false);
}

// A bias line labelled "<key> (bias)" in the key's line style; the style, for its colour.
py::object draw_bias_line(const zeb::Call &c, const py::object &ax, const py::object &key,
                          const py::object &bias) {
    py::object style = line_style(c, key);
    call_with_style(c, ax.attr("plot"), py::make_tuple(bias.attr("index"), bias.attr("values")),
                    py::dict("label"_a = zeb::text(zeb::cat(key, " (bias)"))), style);
    return style;
}

// The regional figure: each mean bias with a band of the spread of the station biases.
void draw_spread_regional(const ObsMinusModel &s, const SpreadMeans &r) {
    const zeb::Call &c = s.c;
    std::unique_ptr<zeb::PlotFigure> figure = figure_of_width(c, 12);
    const py::object &ax = figure->axes;
    for (size_t j = 0; j < s.keys.size(); ++j) {
        if (!r.mean[j]) continue;
        const py::object &mean = r.mean[j];
        py::object style = draw_bias_line(c, ax, s.keys[j], mean);
        c.at();
        ax.attr("fill_between")(mean.attr("index"), mean - r.spread[j], mean + r.spread[j],
                                "color"_a = band_colour(style), "alpha"_a = 0.2,
                                "label"_a = zeb::text(zeb::cat(s.keys[j], " \u00b1RMSE")));
    }
    decorate_spread(s, ax,
                    zeb::cat(s.region_label, ": ", s.variable_text, " Bias [obs - model]",
                             kEmDash, s.date_range),
                    r.time);
    save_and_close(c, *figure, s.a.save_plot_formats, s.base + "_regional_bias");
}

// A station's figure: its kept biases of at least two times, as lines.
void draw_spread_station(const ObsMinusModel &s, const StationBias &entry) {
    const zeb::Call &c = s.c;
    std::unique_ptr<zeb::PlotFigure> figure = figure_of_width(c, 12);
    const py::object &ax = figure->axes;
    for (size_t j = 0; j < s.keys.size(); ++j)
        if (entry.bias[j] && py::len(entry.bias[j]) >= 2)
            draw_bias_line(c, ax, s.keys[j], entry.bias[j]);
    c.at();
    py::object times = station_times(c, s.a.data[entry.site_id]);
    decorate_spread(s, ax,
                    zeb::cat(entry.site_name, " (", entry.site_id, "): ", s.variable_text,
                             " Bias", kEmDash, s.date_range),
                    times);
    save_and_close(c, *figure, s.a.save_plot_formats,
                   s.base + "_" + file_component(entry.site_id) + "_bias");
}

}  // namespace

py::object plot_station_timeseries_bias1(zeb::Call &c) {
    const PlotArgs a = plot_args(c);
    c.start_banner(a.debug);
    ObsMinusModel s(c, a);
    s.keys = zeb::snapshot(experiment_keys(s.stations, s.prefix, s.obs_key));
    const auto [bias_mean, half_width] = deviation_means(s);
    name_figures(s, s.variable_text + " ");
    draw_deviation_regional(s, bias_mean, half_width);
    for (size_t i = 0; i < s.stations.size(); ++i) draw_deviation_station(s, i);
    c.end_banner(a.debug, 1);
    return py::none();
}

py::object plot_station_timeseries_bias2(zeb::Call &c) {
    const PlotArgs a = plot_args(c);
    c.start_banner(a.debug);
    ObsMinusModel s(c, a);
    // Only the first station (smallest site id) says which experiments there are.
    if (!s.stations.empty())
        s.keys = zeb::snapshot(experiment_keys({s.stations[0]}, s.prefix, s.obs_key));
    const std::vector<StationBias> bias_data = spread_station_biases(s);
    const SpreadMeans regional = spread_means(s, bias_data);
    name_figures(s, "");
    if (regional.any) draw_spread_regional(s, regional);
    for (const StationBias &entry : bias_data) draw_spread_station(s, entry);
    c.end_banner(a.debug, 1);
    return py::none();
}

}  // namespace trendcharts
