// trendcharts/station_bias.cpp: per-station bias figures (obs - model) of a collocated table,
// each experiment's bias with a band of its RMSE at the station.
#include <memory>
#include <string>
#include <vector>

#include "trendcharts.hpp"

namespace trendcharts {
namespace {

using namespace pybind11::literals;

// get_line_style(key): the one line style of every bias line; the colour comes from the
// axes' colour cycle. The key is ignored.
py::object bias_line_style(zeb::Call &c) {
    auto [key] = c.args<1>();
    (void)key;
    return py::dict("linestyle"_a = "-", "linewidth"_a = 1.5, "color"_a = py::none());
}

// compute_bias_and_rmse(obs_series, mod_series): the observation-minus-model bias at the times
// both series have and both values are present, with the RMSE over those times repeated at
// each of them; (None, None) below two such times.
py::object compute_bias_and_rmse(zeb::Call &c) {
    auto [obs_series, mod_series] = c.args<2>();
    py::object pd = c.g("pd"), np = c.g("np");
    c.at();
    py::object both = pd.attr("concat")(py::make_tuple(obs_series, mod_series), "axis"_a = 1,
                                        "join"_a = "inner")
                          .attr("dropna")();
    c.at();
    if (py::len(both) < 2) return py::make_tuple(py::none(), py::none());
    py::object columns = both.attr("iloc");
    py::object bias =
        columns[py::make_tuple(py::slice(), 0)] - columns[py::make_tuple(py::slice(), 1)];
    py::object rmse = np.attr("sqrt")((bias * bias).attr("mean")());
    py::object rmse_series = pd.attr("Series")(rmse, "index"_a = bias.attr("index"));
    return py::make_tuple(bias.attr("astype")("float64"), rmse_series.attr("astype")("float64"));
}

}  // namespace

py::object plot_station_bias_collocation(zeb::Call &c) {
    auto [config, data, data_file_base, data_format, model_files_dict, plot_file_base,
          save_plot_formats, plot_title, variable, unit, tavg, debug] = c.args<12>();
    const bool dbg = debug.truth();
    c.start_banner(dbg);

    c.at();
    py::object get = config.attr("get");
    py::object start_date = get("start_date"), end_date = get("end_date");
    py::object force_full_year = get("force_full_year");
    const std::string period = "[" + zeb::format(start_date) + " to " + zeb::format(end_date) +
                               "] (" + zeb::format(tavg) + ")";
    py::object get_line_style = c.inner("get_line_style", {"key"}, bias_line_style);
    py::object bias_and_rmse =
        c.inner("compute_bias_and_rmse", {"obs_series", "mod_series"}, compute_bias_and_rmse);

    const std::string variable_text = zeb::format(variable);
    const py::str prefix = zeb::text(variable_text + "_");
    const py::str obs_key = zeb::text(variable_text + "_obs");
    const py::list station_ids = sorted_station_ids(c, data);
    const py::list keys = experiment_keys(c, stations_of(data, station_ids), prefix, obs_key);
    if (py::len(keys) == 0) {
        c.warning("No experiments found to compute bias.");
        return py::none();
    }
    std::vector<std::pair<py::object, py::object>> experiments;  // (key, experiment id)
    for (const py::object &key : zeb::snapshot(keys))
        experiments.emplace_back(key, key.attr("replace")(prefix, ""));

    py::object pd = c.g("pd");
    const std::string base = zeb::format(plot_file_base);
    const py::str y_label = zeb::text(variable_text + " Bias [" + zeb::format(unit) + "]");
    for (const py::object &site_id : zeb::snapshot(station_ids)) {
        c.at();
        py::object station = data[site_id];
        py::object time_index = station_times(c, station);
        auto series_of = [&](const py::object &key) {
            c.at();
            return pd.attr("Series")(station.attr("get")(key, py::list()), "index"_a = time_index)
                .attr("astype")("float64");
        };
        py::object obs_series = series_of(obs_key);
        std::unique_ptr<zeb::PlotFigure> figure = figure_of_width(c, 12);
        const py::object &ax = figure->axes;
        py::object last_index;
        for (const auto &[key, exp_id] : experiments) {
            py::object mod_series = series_of(key);
            std::vector<py::object> pair = zeb::unpack(bias_and_rmse(obs_series, mod_series), 2);
            c.at();
            if (pair[0].is_none() || pair[1].is_none()) continue;
            const py::object &bias = pair[0], &rmse = pair[1];
            py::object style = get_line_style(key);
            call_with_style(c, ax.attr("plot"),
                            py::make_tuple(bias.attr("index"), bias.attr("values")),
                            py::dict("label"_a = zeb::text(zeb::format(exp_id) + " bias")),
                            style);
            c.at();
            ax.attr("fill_between")(bias.attr("index"), bias - rmse, bias + rmse,
                                    "alpha"_a = 0.2);
            last_index = bias.attr("index");
        }
        c.at();
        if (!last_index) {
            figure->fig.close();
            continue;
        }
        ax.attr("axhline")(0, "color"_a = "gray", "linestyle"_a = ":", "linewidth"_a = 1);
        py::object site_name = station_name(c, station, site_id);
        c.at();
        ax.attr("set_title")(zeb::text(zeb::format(site_name) + " (" + zeb::format(site_id) +
                                       "): " + variable_text + " Bias [obs - model] \u2014 " +
                                       period),
                             "fontsize"_a = 12);
        ax.attr("set_ylabel")(y_label);
        ax.attr("set_xlabel")("Time");
        c.g("apply_time_axis_format")(ax, last_index, force_full_year);
        c.at();
        ax.attr("grid")(true, "linestyle"_a = "--", "alpha"_a = 0.5);
        ax.attr("set_axisbelow")(true);
        ax.attr("legend")("loc"_a = "upper right", "frameon"_a = false);
        save_and_close(c, *figure, save_plot_formats,
                       base + "_" + zeb::file_name_component(zeb::format(site_id)) + "_bias");
    }
    c.end_banner(dbg, 1);
    return py::bool_(true);
}

}  // namespace trendcharts
