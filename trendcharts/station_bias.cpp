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

// One call's settings, its stations and experiments, and the inner functions its figures use.
struct StationFigures {
    StationFigures(const zeb::Call &call, const PlotArgs &args) : c(call), a(args) {}

    const zeb::Call &c;
    const PlotArgs &a;
    py::object force_full_year;
    std::string period;  // "[<start_date> to <end_date>] (<tavg>)"
    py::object get_line_style, bias_and_rmse;
    std::string variable_text;
    py::str obs_key;
    py::list station_ids;
    std::vector<std::pair<py::object, py::object>> experiments;  // (key, experiment id)
    py::object pd;
    std::string base;
    py::str y_label;
};

// The settings, the inner functions, the stations and their experiments; false after a
// warning when there is no experiment.
bool read_settings(StationFigures &s) {
    const zeb::Call &c = s.c;
    c.at();
    py::object get = s.a.config.attr("get");
    py::object start_date = get("start_date"), end_date = get("end_date");
    s.force_full_year = get("force_full_year");
    s.period = zeb::cat("[", start_date, " to ", end_date, "] (", s.a.tavg, ")");
    s.get_line_style = c.inner("get_line_style", {"key"}, bias_line_style);
    s.bias_and_rmse =
        c.inner("compute_bias_and_rmse", {"obs_series", "mod_series"}, compute_bias_and_rmse);

    s.variable_text = zeb::format(s.a.variable);
    const py::str prefix = zeb::text(s.variable_text + "_");
    s.obs_key = zeb::text(s.variable_text + "_obs");
    s.station_ids = sorted_station_ids(c, s.a.data);
    const py::list keys =
        experiment_keys(stations_of(s.a.data, s.station_ids), prefix, s.obs_key);
    if (py::len(keys) == 0) {
        c.warning("No experiments found to compute bias.");
        return false;
    }
    for (const py::object &key : zeb::snapshot(keys))
        s.experiments.emplace_back(key, key.attr("replace")(prefix, ""));
    s.pd = c.g("pd");
    s.base = zeb::format(s.a.plot_file_base);
    s.y_label = zeb::text(zeb::cat(s.variable_text, " Bias [", s.a.unit, "]"));
    return true;
}

// A station's figure: each experiment's bias with its RMSE band, when it has any.
void draw_station(const StationFigures &s, const py::object &site_id) {
    const zeb::Call &c = s.c;
    c.at();
    py::object station = s.a.data[site_id];
    py::object time_index = station_times(c, station);
    auto series_of = [&](const py::object &key) {
        c.at();
        return s.pd.attr("Series")(station.attr("get")(key, py::list()), "index"_a = time_index)
            .attr("astype")("float64");
    };
    py::object obs_series = series_of(s.obs_key);
    std::unique_ptr<zeb::PlotFigure> figure = figure_of_width(c, 12);
    const py::object &ax = figure->axes;
    py::object last_index;
    for (const auto &[key, exp_id] : s.experiments) {
        py::object mod_series = series_of(key);
        std::vector<py::object> pair = zeb::unpack(s.bias_and_rmse(obs_series, mod_series), 2);
        if (pair[0].is_none() || pair[1].is_none()) continue;
        const py::object &bias = pair[0], &rmse = pair[1];
        c.at();
        py::object style = s.get_line_style(key);
        call_with_style(c, ax.attr("plot"), py::make_tuple(bias.attr("index"), bias.attr("values")),
                        py::dict("label"_a = zeb::text(zeb::cat(exp_id, " bias"))), style);
        c.at();
        ax.attr("fill_between")(bias.attr("index"), bias - rmse, bias + rmse, "alpha"_a = 0.2);
        last_index = bias.attr("index");
    }
    if (!last_index) {
        figure->fig.close();
        return;
    }
    c.at();
    ax.attr("axhline")(0, "color"_a = "gray", "linestyle"_a = ":", "linewidth"_a = 1);
    py::object site_name = station_name(c, station, site_id);
    ax.attr("set_title")(zeb::text(zeb::cat(site_name, " (", site_id, "): ", s.variable_text,
                                            " Bias [obs - model]", kEmDash, s.period)),
                         "fontsize"_a = 12);
    ax.attr("set_ylabel")(s.y_label);
    ax.attr("set_xlabel")("Time");
    c.g("apply_time_axis_format")(ax, last_index, s.force_full_year);
    c.at();
    ax.attr("grid")(true, "linestyle"_a = "--", "alpha"_a = 0.5);
    ax.attr("set_axisbelow")(true);
    ax.attr("legend")("loc"_a = "upper right", "frameon"_a = false);
    save_and_close(c, *figure, s.a.save_plot_formats,
                   s.base + "_" + file_component(site_id) + "_bias");
}

}  // namespace

py::object plot_station_bias_collocation(zeb::Call &c) {
    const PlotArgs a = plot_args(c);
    c.start_banner(a.debug);
    StationFigures s(c, a);
    if (!read_settings(s)) return py::none();
    for (const py::object &site_id : zeb::snapshot(s.station_ids)) draw_station(s, site_id);
    c.end_banner(a.debug, 1);
    return py::bool_(true);
}

}  // namespace trendcharts
