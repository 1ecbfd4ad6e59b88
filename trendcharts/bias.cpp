// trendcharts/bias.cpp: bias time series of a collocated table, model minus observation
// (plot_station_timeseries_bias3, the one the dispatcher draws): the regional mean bias of each
// experiment with a band of its spread, and per-station bias figures; and the pieces the bias
// plots share. The observation-minus-model variants are in obs_minus_model.cpp.
#include <memory>
#include <string>
#include <vector>

#include "trendcharts.hpp"
#include "writes.hpp"

namespace trendcharts {

using namespace pybind11::literals;

Difference difference(const zeb::Call &c, const py::object &minuend,
                      const py::object &subtrahend) {
    py::object np = c.g("np");
    c.at();
    py::object float64 = np.attr("float64");
    if (py::object(minuend.attr("dtype")).equal(float64) &&
        py::object(subtrahend.attr("dtype")).equal(float64) &&
        zeb::truth(minuend.attr("index").attr("equals")(subtrahend.attr("index")))) {
        // Plain numbers on the same times: the same difference, without pandas' checks.
        py::object a = minuend.attr("to_numpy")(), b = subtrahend.attr("to_numpy")();
        py::object both = np.attr("logical_and")(~np.attr("isnan")(a), ~np.attr("isnan")(b));
        py::object full = c.g("pd").attr("Series")(a - b, "index"_a = minuend.attr("index"));
        return {full, both, np.attr("count_nonzero")(both).cast<Py_ssize_t>()};
    }
    py::object both = np.attr("logical_and")(minuend.attr("notna")().attr("to_numpy")(),
                                             subtrahend.attr("notna")().attr("to_numpy")());
    return {minuend - subtrahend, both, np.attr("count_nonzero")(both).cast<Py_ssize_t>()};
}

py::object band_colour(const py::object &style) { return style.attr("get")("color", "gray"); }

void draw_banded_line(const zeb::Call &c, const py::object &ax, const py::object &key,
                      const py::object &series, const py::object &half,
                      const py::object &label) {
    py::object style = line_style(c, key);
    call_with_style(c, ax.attr("plot"),
                    py::make_tuple(series.attr("index"), series.attr("values")),
                    py::dict("label"_a = label), style);
    c.at();
    py::object values = series.attr("values");
    ax.attr("fill_between")(series.attr("index"), values - half, values + half,
                            "color"_a = band_colour(style), "alpha"_a = 0.2,
                            "label"_a = zeb::text(zeb::cat(label, " \u00b1RMSE")));
}

namespace {

// True when the station has `key` with a value list of at least one entry.
bool has_values(const py::object &station, const py::object &key) {
    return station.contains(key) && py::len(station[key]) > 0;
}

// The frame without its rows that hold no value (`dropna(how="all")`), by one pass over the
// numbers where they are all floats.
py::object without_empty_rows(const zeb::Call &c, const py::object &frame) {
    py::object np = c.g("np");
    c.at();
    py::object dtypes = frame.attr("dtypes");
    if (!zeb::truth(dtypes.attr("eq")(np.attr("float64")).attr("all")()))
        return frame.attr("dropna")("how"_a = "all");
    py::object empty = np.attr("isnan")(frame.attr("to_numpy")()).attr("all")("axis"_a = 1);
    if (!zeb::truth(empty.attr("any")())) return frame;
    return frame[~empty];
}

// A series as the two-column table of a debug dump: "time" and `name`.
py::object dump_table(const zeb::Call &c, const py::object &series, const py::object &name) {
    c.at();
    py::object table = series.attr("reset_index")();
    table.attr("columns") = py::make_tuple(py::str("time"), name);
    return table;
}

// One call's settings, its stations and experiment keys, and the names of its figures.
struct ModelMinusObs {
    ModelMinusObs(const zeb::Call &call, const PlotArgs &args);  // reads the settings

    const zeb::Call &c;
    const PlotArgs &a;
    py::object region_label, force_full_year;
    bool show_stations = false, debug_extended = false;
    std::string date_range;  // "<start_date> to <end_date> (<tavg>)"
    py::dict exp_label_map;
    py::list station_ids;
    std::vector<py::object> stations, times_of;  // each station's times, converted once
    // Per station whose times repeat: the flags of the first row of each time, which alone
    // count; with the number of rows left out and the first of them, for the warning.
    std::vector<py::object> firsts_of;
    Py_ssize_t repeated_rows = 0;
    std::string first_repeat;
    std::string variable_text;
    py::str prefix, obs_key;
    std::vector<py::object> keys;
    py::object pd, np;
    std::string base;
    py::str y_label;
    bool made_dump_dir = false;

    // config["debug_extended"]: the table as "output/<name>.csv".
    void dump(const py::object &table, const std::string &name) {
        if (!made_dump_dir) {
            c.g("os").attr("makedirs")("output", "exist_ok"_a = true);
            made_dump_dir = true;
        }
        zeb::csv_beside(c, table, "output/" + name + ".csv");
    }
    // Station i's values under `key` on its times, the first row of each repeated time only.
    py::object series_of(size_t i, const py::object &key) const {
        py::object series = value_series(c, stations[i][key], times_of[i]);
        if (!firsts_of[i]) return series;
        c.at();
        return series[firsts_of[i]];
    }
    // The station's times, converted once; where a time repeats, only the first row of each
    // time is kept, as the station series keep it (a table that holds a station and time twice
    // cannot say which to take, and the regional frame aligns the stations on their times).
    void read_times(size_t i) {
        py::object times = times_of[i] = station_times(c, stations[i]);
        c.at();
        if (zeb::truth(times.attr("is_unique"))) return;
        py::object repeated = times.attr("duplicated")("keep"_a = "first");
        firsts_of[i] = ~repeated;
        if (repeated_rows == 0)
            first_repeat = zeb::cat(py::object(station_ids[i]), " at ",
                                    py::object(times[repeated][py::int_(0)]));
        repeated_rows += np.attr("count_nonzero")(repeated).cast<Py_ssize_t>();
    }
    // The legend label of a key: the label of its experiment (the text after the last
    // "<variable>_"), else the key itself.
    py::object label_of(const py::object &key) const {
        c.at();
        py::object name = key.attr("split")(prefix)[py::int_(-1)];
        return exp_label_map.attr("get")(name, key);
    }
    // Title, zero line, labels, time axis, grids, legend and ticks of either figure.
    void decorate(const py::object &ax, const std::string &head, double zero_alpha,
                  const py::object &times) const {
        c.at();
        ax.attr("set_title")(
            zeb::text(head + ": " + variable_text + " Bias [model - obs]" + kEmDash + date_range),
            "fontsize"_a = 18, "pad"_a = 6, "alpha"_a = 0.8);
        ax.attr("axhline")(0, "color"_a = "black", "linewidth"_a = 1.0, "linestyle"_a = "--",
                           "alpha"_a = zero_alpha);
        ax.attr("set_xlabel")("Time", "fontsize"_a = 14);
        ax.attr("set_ylabel")(y_label, "fontsize"_a = 14);
        if (times.is_none())
            c.warning("No valid time series for regional bias plot \u2014 axis format skipped.");
        else
            c.g("apply_time_axis_format")(ax, times, force_full_year);
        draw_bias_grids(c, ax);
        c.at();
        ax.attr("legend")("loc"_a = "upper right", "fontsize"_a = 12, "frameon"_a = false,
                          "ncol"_a = 2);
        collocated_ticks(c, ax);
    }
};

// The settings from config, the legend labels, and the stations with their experiment keys.
ModelMinusObs::ModelMinusObs(const zeb::Call &call, const PlotArgs &args) : c(call), a(args) {
    c.at();
    py::object get = a.config.attr("get");
    py::object region = get("plot_region", "Region");
    py::object start_date = get("start_date"), end_date = get("end_date");
    show_stations = zeb::truth(get("show_stations"));
    py::object experiments = get("experiments"), exp_labels = get("exp_labels");
    debug_extended = zeb::truth(get("debug_extended"));
    force_full_year = get("force_full_year");
    region_label = c.g("get_readable_region_name")(region);
    date_range = zeb::cat(start_date, " to ", end_date, " (", a.tavg, ")");
    if (zeb::truth(experiments) && zeb::truth(exp_labels))
        exp_label_map = experiment_label_map(c, experiments, exp_labels, false);
    set_whitegrid_theme(c);

    station_ids = sorted_station_ids(c, a.data);
    stations = stations_of(a.data, station_ids);
    times_of.resize(stations.size());
    firsts_of.resize(stations.size());
    variable_text = zeb::format(a.variable);
    prefix = zeb::text(variable_text + "_");
    obs_key = zeb::text(variable_text + "_obs");
    keys = zeb::snapshot(experiment_keys(stations, prefix, obs_key));
    pd = c.g("pd");
    np = c.g("np");
}

// Per experiment key, the stations' bias series of at least two times where both have a value;
// `with_obs` counts the stations with observations.
std::vector<py::list> station_biases(ModelMinusObs &s, Py_ssize_t &with_obs) {
    const zeb::Call &c = s.c;
    std::vector<py::list> bias_series(s.keys.size());
    for (size_t i = 0; i < s.stations.size(); ++i) {
        const py::object &station = s.stations[i];
        const py::object site_id = s.station_ids[i];
        c.at();
        if (!has_values(station, s.obs_key)) continue;
        const std::string name = file_component(station_name(c, station, site_id));
        s.read_times(i);
        py::object obs = s.series_of(i, s.obs_key);
        if (s.debug_extended) s.dump(dump_table(c, obs, s.obs_key), "debug_obs_" + name);
        ++with_obs;
        for (size_t j = 0; j < s.keys.size(); ++j) {
            const py::object &key = s.keys[j];
            c.at();
            if (!has_values(station, key)) continue;
            py::object model = s.series_of(i, key);
            if (s.debug_extended)
                s.dump(dump_table(c, model, key), "debug_mod_" + file_component(key) + "_" + name);
            const Difference bias = difference(c, model, obs);
            if (s.debug_extended)
                s.dump(dump_table(c, bias.masked(), py::str("bias")),
                       "debug_bias_" + file_component(key) + "_" + name);
            c.at();
            if (bias.full.attr("count")().cast<Py_ssize_t>() >= 2)
                // The regional frame drops the times without any bias, so a station may bring
                // its full series (the same times for every station: no index union to
                // build); its times are unique, repeated ones having been left out.
                bias_series[j].append(bias.full);
            else if (s.a.debug)
                c.debug(station_tag(site_id), "Skipping bias for ", key,
                        ": insufficient overlap (", bias.n_both, " valid points).");
        }
    }
    return bias_series;
}

// Per experiment key: the regional mean bias and the spread of the station biases around it
// (their root mean square deviation) at each time, and with debug_extended their matrix.
struct RegionalBias {
    std::vector<py::object> mean, rmse, matrix;
};

RegionalBias regional_bias(const ModelMinusObs &s, const std::vector<py::list> &bias_series) {
    const zeb::Call &c = s.c;
    const size_t n = s.keys.size();
    RegionalBias r{std::vector<py::object>(n), std::vector<py::object>(n),
                   std::vector<py::object>(n)};
    for (size_t j = 0; j < n; ++j) {
        if (py::len(bias_series[j]) == 0) continue;
        py::object df_bias = without_empty_rows(
            c, s.pd.attr("concat")(bias_series[j], "axis"_a = 1, "sort"_a = true));
        c.at();
        py::object df_mean = df_bias.attr("mean")("axis"_a = 1);
        py::object squares = df_bias.attr("sub")(df_mean, "axis"_a = 0).attr("pow")(2);
        r.mean[j] = df_mean;
        r.rmse[j] = s.np.attr("sqrt")(squares.attr("mean")("axis"_a = 1));
        if (s.debug_extended) r.matrix[j] = df_bias;
    }
    return r;
}

// The spread band of key j on the mean's times, gaps filled from their neighbours; none after
// a warning when it holds no value.
py::object spread_band(const ModelMinusObs &s, const RegionalBias &r, size_t j,
                       const py::object &series, const py::object &exp_label) {
    const zeb::Call &c = s.c;
    c.at();
    py::object band = r.rmse[j]
                          .attr("reindex")(series.attr("index"))
                          .attr("interpolate")("method"_a = "linear");
    if (zeb::truth(band.attr("isna")().attr("any")()))
        band = band.attr("bfill")().attr("ffill")();
    c.at();
    if (zeb::truth(band.attr("empty")) || zeb::truth(band.attr("isna")().attr("all")())) {
        c.warning("RMSE band for ", exp_label, " is all NaN \u2014 skipping shading.");
        return py::object();
    }
    if (!s.a.debug) return band;
    const std::string tag = zeb::cat("[", s.keys[j], "] ");
    c.at();
    py::object missing = band.attr("isna")().attr("sum")();
    c.print(tag, "Bias mean shape: ", r.mean[j].attr("shape"));
    c.print(tag, "RMSE shape: ", r.rmse[j].attr("shape"));
    c.print(tag, "RMSE band NaNs: ", missing, " / ", py::len(band));
    c.at();
    py::object lowest = band.attr("min")(), highest = band.attr("max")();
    c.print(tag, "RMSE band min/max: ", lowest, " / ", highest);
    return band;
}

// The regional figure, also without any experiment: each experiment's mean bias with its
// spread band.
void draw_regional(ModelMinusObs &s, const RegionalBias &r) {
    const zeb::Call &c = s.c;
    std::unique_ptr<zeb::PlotFigure> figure = figure_of_width(c, 10);
    const py::object &ax = figure->axes;
    py::object time_index = py::none();
    for (size_t j = 0; j < s.keys.size(); ++j) {
        if (!r.mean[j]) continue;
        const py::object &key = s.keys[j];
        py::object exp_label = s.label_of(key);
        c.at();
        py::object series = r.mean[j].attr("sort_index")();
        py::object band = spread_band(s, r, j, series, exp_label);
        if (!band) continue;
        if (s.debug_extended) {
            s.dump(r.mean[j], "debug_bias_mean_" + file_component(key));
            s.dump(r.matrix[j], "debug_bias_matrix_" + file_component(key));
        }
        c.at();
        time_index = series.attr("index");
        draw_banded_line(c, ax, key, series, band.attr("values"), exp_label);
    }
    s.decorate(ax, zeb::format(s.region_label), 0.7, time_index);
    save_and_close(c, *figure, s.a.save_plot_formats, s.base + "_regional_bias");
}

// Station i's figure: each experiment's bias of at least two times with a band of its RMSE;
// true when it is saved, false for a station without observations or without any such bias.
bool draw_station(const ModelMinusObs &s, size_t i) {
    const zeb::Call &c = s.c;
    const py::object &station = s.stations[i];
    const py::object site_id = s.station_ids[i];
    c.at();
    if (!has_values(station, s.obs_key)) return false;
    py::object site_name = station_name(c, station, site_id);
    py::object obs = s.series_of(i, s.obs_key);
    std::unique_ptr<zeb::PlotFigure> figure = figure_of_width(c, 10);
    const py::object &ax = figure->axes;
    py::object last_times;
    for (const py::object &key : s.keys) {
        c.at();
        if (!has_values(station, key)) continue;
        py::object model = s.series_of(i, key);
        py::object bias = difference(c, model, obs).masked();
        c.at();
        if (bias.attr("count")().cast<Py_ssize_t>() < 2) {
            if (s.a.debug)
                c.debug(station_tag(site_id), "Skipping bias for ", key, ": not enough overlap.");
            continue;
        }
        py::object exp_label = s.label_of(key);
        c.at();
        py::object deviation = bias - bias.attr("mean")();
        py::object rmse = s.np.attr("sqrt")((deviation * deviation).attr("mean")());
        draw_banded_line(c, ax, key, bias, rmse, exp_label);
        last_times = bias.attr("index");
    }
    if (!last_times) {
        if (s.a.debug)
            c.debug(station_tag(site_id), "No valid bias entries \u2192 excluded from plotting.");
        figure->fig.close();
        return false;
    }
    s.decorate(ax, zeb::cat(s.region_label, " (", site_name, ")"), 0.9, last_times);
    save_and_close(c, *figure, s.a.save_plot_formats,
                   s.base + "_" + file_component(site_name) + "_bias");
    return true;
}

}  // namespace

py::object plot_station_timeseries_bias3(zeb::Call &c) {
    const PlotArgs a = plot_args(c);
    c.start_banner(a.debug);
    ModelMinusObs s(c, a);
    Py_ssize_t valid_stations = 0;  // with observations; with show_stations, with a figure
    const std::vector<py::list> bias_series = station_biases(s, valid_stations);
    if (s.repeated_rows > 0)
        c.warning("Bias: ", s.repeated_rows, s.repeated_rows == 1 ? " row repeats" : " rows repeat",
                  " the station and time of an earlier row (such as ", s.first_repeat,
                  "); the first row of each station and time is kept.");
    const RegionalBias regional = regional_bias(s, bias_series);
    s.base = zeb::format(a.plot_file_base);
    s.y_label = zeb::text(zeb::cat(s.variable_text, " Bias [", a.unit, "]"));
    draw_regional(s, regional);
    if (s.show_stations) {
        valid_stations = 0;
        for (size_t i = 0; i < s.stations.size(); ++i)
            if (draw_station(s, i)) ++valid_stations;
    }
    if (a.debug)
        c.debug("Total stations with bias: ", valid_stations, " / ", py::len(s.station_ids));
    c.end_banner(a.debug);
    return py::none();
}

}  // namespace trendcharts
