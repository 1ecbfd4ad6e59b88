// trendcharts/bias.cpp: bias time series of a collocated table: the regional mean bias of each
// experiment with a band of its spread, and per-station bias figures. plot_station_timeseries_
// bias3 (model - obs) is the one the dispatcher draws; bias1 and bias2 (obs - model) are
// variants for callers outside the module.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "trendcharts.hpp"

namespace trendcharts {
namespace {

using namespace pybind11::literals;

const char *const kEmDash = " \u2014 ";

// True when the station has `key` with a value list of at least one entry.
bool has_values(const py::object &station, const py::object &key) {
    return station.contains(key) && py::len(station[key]) > 0;
}

// `minuend - subtrahend` of two series on the same times: `full` is missing wherever either
// value is; `masked()` keeps only the times where both have a value (`n_both` of them).
struct Difference {
    py::object full, both;
    Py_ssize_t n_both;
    py::object masked() const { return full[both]; }
};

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

// The band colour: the line style's "color", else grey.
py::object band_colour(const py::object &style) { return style.attr("get")("color", "gray"); }

// `series` as a line in the key's line style labelled `label`, with a band of plus and minus
// `half` around it in the line's colour, labelled "<label> \u00b1RMSE".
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
                            "label"_a = zeb::text(zeb::format(label) + " \u00b1RMSE"));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Model minus observation, with the spread of the station biases

py::object plot_station_timeseries_bias3(zeb::Call &c) {
    auto [config, data, data_file_base, data_format, model_files_dict, plot_file_base,
          save_plot_formats, plot_title, variable, unit, tavg, debug] = c.args<12>();
    const bool dbg = debug.truth();
    c.start_banner(dbg);

    c.at();
    py::object get = config.attr("get");
    py::object region = get("plot_region", "Region");
    py::object start_date = get("start_date"), end_date = get("end_date");
    const bool show_stations = zeb::truth(get("show_stations"));
    py::object experiments = get("experiments"), exp_labels = get("exp_labels");
    const bool debug_extended = zeb::truth(get("debug_extended"));
    py::object force_full_year = get("force_full_year");
    py::object region_label = c.g("get_readable_region_name")(region);
    c.at();
    const std::string date_range = zeb::format(start_date) + " to " + zeb::format(end_date) +
                                   " (" + zeb::format(tavg) + ")";
    const py::dict exp_label_map = zeb::truth(experiments) && zeb::truth(exp_labels)
                                       ? experiment_label_map(c, experiments, exp_labels, false)
                                       : py::dict();
    set_whitegrid_theme(c);

    const py::list station_ids = sorted_station_ids(c, data);
    const std::vector<py::object> stations = stations_of(data, station_ids);
    const std::string variable_text = zeb::format(variable);
    const py::str prefix = zeb::text(variable_text + "_");
    const py::str obs_key = zeb::text(variable_text + "_obs");
    const py::list exp_keys = experiment_keys(c, stations, prefix, obs_key);
    const std::vector<py::object> keys = zeb::snapshot(exp_keys);
    std::vector<py::list> bias_series(keys.size());
    std::vector<py::object> times_of(stations.size());  // each station's times, converted once
    Py_ssize_t valid_station_count = 0;
    py::object pd = c.g("pd"), np = c.g("np");

    bool made_dump_dir = false;
    auto dump = [&](const py::object &table, const std::string &name) {
        if (!made_dump_dir) {
            c.g("os").attr("makedirs")("output", "exist_ok"_a = true);
            made_dump_dir = true;
        }
        c.at();
        table.attr("to_csv")(zeb::text("output/" + name + ".csv"), "index"_a = false);
    };
    auto component = [](const py::object &value) {
        return zeb::file_name_component(zeb::format(value));
    };
    // The legend label of a key: the label of its experiment (the text after the last
    // "<variable>_"), else the key itself.
    auto label_of = [&](const py::object &key) -> py::object {
        c.at();
        py::object name = key.attr("split")(prefix)[py::int_(-1)];
        return exp_label_map.attr("get")(name, key);
    };

    // Regional pass: each station's bias per experiment.
    for (size_t s = 0; s < stations.size(); ++s) {
        const py::object &station = stations[s];
        const py::object site_id = station_ids[s];
        c.at();
        if (!has_values(station, obs_key)) continue;
        const std::string name = component(station_name(c, station, site_id));
        py::object times = times_of[s] = station_times(c, station);
        py::object obs = value_series(c, station[obs_key], times);
        if (debug_extended) dump(dump_table(c, obs, obs_key), "debug_obs_" + name);
        ++valid_station_count;
        for (size_t j = 0; j < keys.size(); ++j) {
            const py::object &key = keys[j];
            c.at();
            if (!has_values(station, key)) continue;
            py::object model = value_series(c, station[key], times);
            if (debug_extended)
                dump(dump_table(c, model, key), "debug_mod_" + component(key) + "_" + name);
            const Difference bias = difference(c, model, obs);
            if (debug_extended)
                dump(dump_table(c, bias.masked(), py::str("bias")),
                     "debug_bias_" + component(key) + "_" + name);
            c.at();
            if (bias.full.attr("count")().cast<Py_ssize_t>() >= 2)
                // The regional frame drops the times without any bias, so a station may bring
                // its full series (the same times for every station: no index union to
                // build); repeated times must go masked, as only the masked ones may align.
                bias_series[j].append(zeb::truth(times.attr("is_unique")) ? bias.full
                                                                          : bias.masked());
            else if (dbg)
                c.debug(station_tag(site_id) + "Skipping bias for " + zeb::format(key) +
                        ": insufficient overlap (" + std::to_string(bias.n_both) +
                        " valid points).");
        }
    }

    // Regional mean bias and the spread of the station biases around it, per time.
    std::vector<py::object> bias_mean(keys.size()), bias_rmse(keys.size()), matrix(keys.size());
    for (size_t j = 0; j < keys.size(); ++j) {
        if (py::len(bias_series[j]) == 0) continue;
        py::object df_bias = without_empty_rows(
            c, pd.attr("concat")(bias_series[j], "axis"_a = 1, "sort"_a = true));
        c.at();
        py::object df_mean = df_bias.attr("mean")("axis"_a = 1);
        py::object squares = df_bias.attr("sub")(df_mean, "axis"_a = 0).attr("pow")(2);
        bias_mean[j] = df_mean;
        bias_rmse[j] = np.attr("sqrt")(squares.attr("mean")("axis"_a = 1));
        if (debug_extended) matrix[j] = df_bias;
    }

    const std::string base = zeb::format(plot_file_base);
    const py::str y_label = zeb::text(variable_text + " Bias [" + zeb::format(unit) + "]");
    auto decorate = [&](const py::object &ax, const std::string &head, double zero_alpha,
                        const py::object &times) {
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
    };

    // The regional figure, also without any experiment.
    {
        std::unique_ptr<zeb::PlotFigure> figure = figure_of_width(c, 10);
        const py::object &ax = figure->axes;
        py::object time_index = py::none();
        for (size_t j = 0; j < keys.size(); ++j) {
            if (!bias_mean[j]) continue;
            const py::object &key = keys[j];
            py::object exp_label = label_of(key);
            c.at();
            py::object series = bias_mean[j].attr("sort_index")();
            py::object band = bias_rmse[j]
                                  .attr("reindex")(series.attr("index"))
                                  .attr("interpolate")("method"_a = "linear");
            if (zeb::truth(band.attr("isna")().attr("any")()))
                band = band.attr("bfill")().attr("ffill")();
            c.at();
            if (zeb::truth(band.attr("empty")) || zeb::truth(band.attr("isna")().attr("all")())) {
                c.warning("RMSE band for " + zeb::format(exp_label) +
                          " is all NaN \u2014 skipping shading.");
                continue;
            }
            if (dbg) {
                const std::string tag = "[" + zeb::format(key) + "] ";
                c.at();
                py::object missing = band.attr("isna")().attr("sum")();
                c.print(tag + "Bias mean shape: " + zeb::format(bias_mean[j].attr("shape")));
                c.print(tag + "RMSE shape: " + zeb::format(bias_rmse[j].attr("shape")));
                c.print(tag + "RMSE band NaNs: " + zeb::format(missing) + " / " +
                        std::to_string(py::len(band)));
                c.at();
                py::object lowest = band.attr("min")(), highest = band.attr("max")();
                c.print(tag + "RMSE band min/max: " + zeb::format(lowest) + " / " +
                        zeb::format(highest));
            }
            if (debug_extended) {
                dump(bias_mean[j], "debug_bias_mean_" + component(key));
                dump(matrix[j], "debug_bias_matrix_" + component(key));
            }
            c.at();
            time_index = series.attr("index");
            draw_banded_line(c, ax, key, series, band.attr("values"), exp_label);
        }
        decorate(ax, zeb::format(region_label), 0.7, time_index);
        save_and_close(c, *figure, save_plot_formats, base + "_regional_bias");
    }

    if (show_stations) {
        valid_station_count = 0;  // from here on: stations whose figure is saved
        for (size_t s = 0; s < stations.size(); ++s) {
            const py::object &station = stations[s];
            const py::object site_id = station_ids[s];
            c.at();
            if (!has_values(station, obs_key)) continue;
            py::object site_name = station_name(c, station, site_id);
            py::object times = times_of[s];
            py::object obs = value_series(c, station[obs_key], times);
            std::unique_ptr<zeb::PlotFigure> figure = figure_of_width(c, 10);
            const py::object &ax = figure->axes;
            py::object last_times;
            for (const py::object &key : keys) {
                c.at();
                if (!has_values(station, key)) continue;
                py::object model = value_series(c, station[key], times);
                py::object bias = difference(c, model, obs).masked();
                c.at();
                if (bias.attr("count")().cast<Py_ssize_t>() < 2) {
                    if (dbg)
                        c.debug(station_tag(site_id) + "Skipping bias for " + zeb::format(key) +
                                ": not enough overlap.");
                    continue;
                }
                py::object exp_label = label_of(key);
                c.at();
                py::object deviation = bias - bias.attr("mean")();
                py::object rmse = np.attr("sqrt")((deviation * deviation).attr("mean")());
                draw_banded_line(c, ax, key, bias, rmse, exp_label);
                last_times = bias.attr("index");
            }
            if (!last_times) {
                if (dbg)
                    c.debug(station_tag(site_id) +
                            "No valid bias entries \u2192 excluded from plotting.");
                c.at();
                figure->fig.close();
                continue;
            }
            ++valid_station_count;
            decorate(ax, zeb::format(region_label) + " (" + zeb::format(site_name) + ")", 0.9,
                     last_times);
            save_and_close(c, *figure, save_plot_formats,
                           base + "_" + component(site_name) + "_bias");
        }
    }
    if (dbg)
        c.debug("Total stations with bias: " + std::to_string(valid_station_count) + " / " +
                std::to_string(py::len(station_ids)));
    c.end_banner(dbg);
    return py::none();
}

// ---------------------------------------------------------------------------------------------
// Observation minus model, first variant: a band of the mean absolute deviation

namespace {

// The band half-width of a bias series: the mean absolute deviation from its own mean.
py::object mean_absolute_deviation(const zeb::Call &c, const py::object &series) {
    py::object np = c.g("np");
    c.at();
    py::object deviation = series - series.attr("mean")();
    return np.attr("sqrt")(deviation * deviation).attr("mean")();
}

// What both observation-minus-model variants read first: the region and period of their
// titles, the time axis rule, and the stations in site id order with the prefix of their value
// keys ("<variable>_") and the observation key ("<variable>_obs").
struct ObsMinusModel {
    py::object region_label, force_full_year;
    std::string date_range;  // "[<start_date> to <end_date>] (<tavg>)"
    py::list station_ids;
    std::vector<py::object> stations;
    std::string variable_text;
    py::str prefix, obs_key;
};

ObsMinusModel obs_minus_model(const zeb::Call &c, const py::object &config,
                              const py::object &data, const py::object &variable,
                              const py::object &tavg) {
    ObsMinusModel s;
    c.at();
    py::object get = config.attr("get");
    py::object region = get("plot_region", "Region");
    py::object start_date = get("start_date"), end_date = get("end_date");
    s.region_label = c.g("get_readable_region_name")(region);
    c.at();
    s.date_range = "[" + zeb::format(start_date) + " to " + zeb::format(end_date) + "] (" +
                   zeb::format(tavg) + ")";
    s.force_full_year = get("force_full_year");
    set_whitegrid_theme(c);
    s.station_ids = sorted_station_ids(c, data);
    s.stations = stations_of(data, s.station_ids);
    s.variable_text = zeb::format(variable);
    s.prefix = zeb::text(s.variable_text + "_");
    s.obs_key = zeb::text(s.variable_text + "_obs");
    return s;
}

}  // namespace

py::object plot_station_timeseries_bias1(zeb::Call &c) {
    auto [config, data, data_file_base, data_format, model_files_dict, plot_file_base,
          save_plot_formats, plot_title, variable, unit, tavg, debug] = c.args<12>();
    const bool dbg = debug.truth();
    c.start_banner(dbg);

    const auto [region_label, force_full_year, date_range, station_ids, stations, variable_text,
                prefix, obs_key] = obs_minus_model(c, config, data, variable, tavg);
    const std::vector<py::object> keys =
        zeb::snapshot(experiment_keys(c, stations, prefix, obs_key));
    // A key counts at a station when it is there with a value that is true (a non-empty list).
    auto present = [&](const py::object &station, const py::object &key) {
        c.at();
        return station.contains(key) && zeb::truth(station[key]);
    };
    auto station_bias = [&](const py::object &obs, const py::object &values,
                            const py::object &times) {
        c.at();
        return (obs - value_series(c, values, times)).attr("dropna")();
    };

    std::vector<py::list> bias_series(keys.size());
    for (const py::object &station : stations) {
        if (!present(station, obs_key)) continue;
        py::object times = station_times(c, station);
        py::object obs = value_series(c, station[obs_key], times);
        for (size_t j = 0; j < keys.size(); ++j) {
            if (!present(station, keys[j])) continue;
            py::object bias = station_bias(obs, station[keys[j]], times);
            if (py::len(bias) >= 2) bias_series[j].append(bias);
        }
    }
    py::object pd = c.g("pd");
    std::vector<py::object> bias_mean(keys.size()), half_width(keys.size());
    for (size_t j = 0; j < keys.size(); ++j) {
        if (py::len(bias_series[j]) == 0) continue;
        c.at();
        bias_mean[j] = pd.attr("concat")(bias_series[j], "axis"_a = 1, "sort"_a = true)
                           .attr("mean")("axis"_a = 1);
        half_width[j] = mean_absolute_deviation(c, bias_mean[j]);
    }

    const std::string base = zeb::format(plot_file_base);
    const py::str y_label = zeb::text(variable_text + " Bias [" + zeb::format(unit) + "]");
    auto decorate = [&](const py::object &ax, const std::string &head, const py::dict &zero,
                        const py::object &times, const py::dict &legend) {
        c.at();
        ax.attr("set_title")(
            zeb::text(head + ": " + variable_text + " Bias [obs - model]" + kEmDash + date_range),
            "fontsize"_a = 12);
        ax.attr("axhline")(0, **zero);
        ax.attr("set_xlabel")("Time");
        ax.attr("set_ylabel")(y_label);
        if (!times.is_none()) c.g("apply_time_axis_format")(ax, times, force_full_year);
        draw_bias_grids(c, ax);
        c.at();
        ax.attr("legend")(**legend);
    };

    {
        std::unique_ptr<zeb::PlotFigure> figure = figure_of_width(c, 12);
        const py::object &ax = figure->axes;
        py::object last = py::none();
        for (size_t j = 0; j < keys.size(); ++j) {
            if (!bias_mean[j]) continue;
            c.at();
            py::object series = bias_mean[j].attr("sort_index")();
            draw_banded_line(c, ax, keys[j], series, half_width[j], keys[j]);
            last = series.attr("index");
        }
        decorate(ax, zeb::format(region_label),
                 py::dict("color"_a = "black", "linewidth"_a = 1.0, "linestyle"_a = "--",
                          "alpha"_a = 0.7),
                 last,
                 py::dict("loc"_a = "upper right", "fontsize"_a = 9, "frameon"_a = false,
                          "ncol"_a = 2));
        save_and_close(c, *figure, save_plot_formats, base + "_regional_bias");
    }

    for (size_t s = 0; s < stations.size(); ++s) {
        const py::object &station = stations[s];
        const py::object site_id = station_ids[s];
        if (!present(station, obs_key)) continue;
        py::object times = station_times(c, station);
        py::object obs = value_series(c, station[obs_key], times);
        std::unique_ptr<zeb::PlotFigure> figure = figure_of_width(c, 12);
        const py::object &ax = figure->axes;
        bool drawn = false;
        for (const py::object &key : keys) {
            if (!present(station, key)) continue;
            py::object bias = station_bias(obs, station[key], times);
            if (py::len(bias) < 2) continue;
            draw_banded_line(c, ax, key, bias, mean_absolute_deviation(c, bias), key);
            drawn = true;
        }
        c.at();
        if (!drawn) {
            figure->fig.close();
            continue;
        }
        py::object site_name = station_name(c, station, site_id);
        decorate(ax, zeb::format(site_name) + " (" + zeb::format(site_id) + ")",
                 py::dict("color"_a = "black", "linewidth"_a = 1.0, "linestyle"_a = "--"),
                 times, py::dict("loc"_a = "upper right", "fontsize"_a = 9, "frameon"_a = false));
        save_and_close(c, *figure, save_plot_formats,
                       base + "_" + zeb::file_name_component(zeb::format(site_id)) + "_bias");
    }
    c.end_banner(dbg, 1);
    return py::none();
}

// ---------------------------------------------------------------------------------------------
// Observation minus model, second variant: the experiments of the first station

py::object plot_station_timeseries_bias2(zeb::Call &c) {
    auto [config, data, data_file_base, data_format, model_files_dict, plot_file_base,
          save_plot_formats, plot_title, variable, unit, tavg, debug] = c.args<12>();
    const bool dbg = debug.truth();
    c.start_banner(dbg);

    const auto [region_label, force_full_year, date_range, station_ids, stations, variable_text,
                prefix, obs_key] = obs_minus_model(c, config, data, variable, tavg);
    // Only the first station (smallest site id) says which experiments there are.
    const std::vector<py::object> keys =
        stations.empty() ? std::vector<py::object>()
                         : zeb::snapshot(experiment_keys(c, {stations[0]}, prefix, obs_key));

    // Per station: its kept experiments' biases (at least two both-valid times each).
    struct StationBias {
        py::object site_id, site_name;
        std::vector<py::object> bias;  // per key; null where not kept
    };
    std::vector<StationBias> bias_data;
    for (size_t s = 0; s < stations.size(); ++s) {
        const py::object &station = stations[s];
        const py::object site_id = station_ids[s];
        py::object times = station_times(c, station);
        c.at();
        py::object obs = value_series(c, station.attr("get")(obs_key, py::list()), times);
        StationBias entry{site_id, station_name(c, station, site_id),
                          std::vector<py::object>(keys.size())};
        bool kept = false;
        for (size_t j = 0; j < keys.size(); ++j) {
            c.at();
            py::object model = value_series(c, station.attr("get")(keys[j], py::list()), times);
            const Difference bias = difference(c, obs, model);
            py::object masked = bias.masked();
            c.at();
            if (masked.attr("count")().cast<Py_ssize_t>() >= 2) {
                entry.bias[j] = masked;
                kept = true;
            } else if (dbg) {
                c.debug(station_tag(site_id) + "Skipping bias for " + zeb::format(keys[j]) +
                        ": insufficient overlap (" + std::to_string(bias.n_both) +
                        " valid points).");
            }
        }
        if (kept)
            bias_data.push_back(std::move(entry));
        else if (dbg)
            c.debug(station_tag(site_id) + "No valid bias entries \u2192 excluded from plotting.");
    }
    c.at();
    if (dbg)
        c.debug("Total stations with bias: " + std::to_string(bias_data.size()) + " / " +
                std::to_string(py::len(data)));

    py::object pd = c.g("pd"), np = c.g("np");
    std::vector<py::object> mean_bias(keys.size()), spread(keys.size());
    py::object all_time = py::none();
    bool any_regional = false;
    for (size_t j = 0; j < keys.size(); ++j) {
        py::list collected;
        for (const StationBias &entry : bias_data)
            if (entry.bias[j]) collected.append(entry.bias[j].attr("rename")(entry.site_id));
        if (py::len(collected) == 0) continue;
        c.at();
        py::object df_bias =
            pd.attr("concat")(collected, "axis"_a = 1, "sort"_a = true).attr("sort_index")();
        mean_bias[j] = df_bias.attr("mean")("axis"_a = 1);
        py::object squares =
            df_bias.attr("subtract")(mean_bias[j], "axis"_a = 0).attr("pow")(2);
        spread[j] = np.attr("sqrt")(squares.attr("mean")("axis"_a = 1));
        all_time = mean_bias[j].attr("index");
        any_regional = true;
    }

    const std::string base = zeb::format(plot_file_base);
    const py::str y_label = zeb::text("Bias [" + zeb::format(unit) + "]");
    auto decorate = [&](const py::object &ax, const std::string &title, const py::object &times) {
        c.at();
        ax.attr("axhline")(0, "linestyle"_a = "--", "color"_a = "black", "linewidth"_a = 0.8);
        ax.attr("set_title")(zeb::text(title), "fontsize"_a = 12);
        ax.attr("set_xlabel")("Time");
        ax.attr("set_ylabel")(y_label);
        c.g("apply_time_axis_format")(ax, times, force_full_year);
        c.at();
        ax.attr("grid")(true, "which"_a = "both", "linestyle"_a = "--", "alpha"_a = 0.3);
        ax.attr("legend")("loc"_a = "upper right", "fontsize"_a = 9, "frameon"_a = false);
    };
    auto label_of = [&](const py::object &key) {
        return zeb::text(zeb::format(key) + " (bias)");
    };

    if (any_regional) {
        std::unique_ptr<zeb::PlotFigure> figure = figure_of_width(c, 12);
        const py::object &ax = figure->axes;
        for (size_t j = 0; j < keys.size(); ++j) {
            if (!mean_bias[j]) continue;
            py::object style = line_style(c, keys[j]);
            const py::object &mean = mean_bias[j];
            call_with_style(c, ax.attr("plot"),
                            py::make_tuple(mean.attr("index"), mean.attr("values")),
                            py::dict("label"_a = label_of(keys[j])), style);
            c.at();
            ax.attr("fill_between")(mean.attr("index"), mean - spread[j], mean + spread[j],
                                    "color"_a = band_colour(style), "alpha"_a = 0.2,
                                    "label"_a = zeb::text(zeb::format(keys[j]) + " \u00b1RMSE"));
        }
        decorate(ax,
                 zeb::format(region_label) + ": " + variable_text + " Bias [obs - model]" +
                     kEmDash + date_range,
                 all_time);
        save_and_close(c, *figure, save_plot_formats, base + "_regional_bias");
    }

    for (const StationBias &entry : bias_data) {
        std::unique_ptr<zeb::PlotFigure> figure = figure_of_width(c, 12);
        const py::object &ax = figure->axes;
        for (size_t j = 0; j < keys.size(); ++j) {
            if (!entry.bias[j] || py::len(entry.bias[j]) < 2) continue;
            py::object style = line_style(c, keys[j]);
            call_with_style(c, ax.attr("plot"),
                            py::make_tuple(entry.bias[j].attr("index"),
                                           entry.bias[j].attr("values")),
                            py::dict("label"_a = label_of(keys[j])), style);
        }
        c.at();
        py::object times = station_times(c, data[entry.site_id]);
        decorate(ax,
                 zeb::format(entry.site_name) + " (" + zeb::format(entry.site_id) + "): " +
                     variable_text + " Bias" + kEmDash + date_range,
                 times);
        save_and_close(c, *figure, save_plot_formats,
                       base + "_" + zeb::file_name_component(zeb::format(entry.site_id)) +
                           "_bias");
    }
    c.end_banner(dbg, 1);
    return py::none();
}

}  // namespace trendcharts
