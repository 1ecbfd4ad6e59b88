// trendcharts/trendcharts.cpp: the time-series plots module: its body, and the drawing helpers
// its plotters share.
#include <string>

#include "trendcharts.hpp"

namespace trendcharts {

using namespace pybind11::literals;

void draw_grids(const zeb::Call &c, const py::object &ax, zeb::Loc loc) {
    c.at(loc);
    ax.attr("grid")(true, "which"_a = "major", "color"_a = "gray", "linestyle"_a = "-",
                    "linewidth"_a = 0.3, "alpha"_a = 0.4);
    ax.attr("grid")(true, "which"_a = "minor", "color"_a = "gray", "linestyle"_a = ":",
                    "linewidth"_a = 0.2, "alpha"_a = 0.3);
    ax.attr("set_axisbelow")(true);
}

py::object merged_station_series(const zeb::Call &c, const py::object &values,
                                 const py::object &times, const py::object &name,
                                 zeb::Loc loc) {
    py::object series = c.g("pd", loc).attr("Series")(values, "index"_a = times, "name"_a = name);
    c.at(loc);
    py::object index = series.attr("index");
    // Already one float per time in order: grouping would give the same series back.
    if (zeb::truth(index.attr("is_unique")) && zeb::truth(index.attr("is_monotonic_increasing")) &&
        !zeb::truth(index.attr("hasnans")) &&
        series.attr("dtype").equal(c.g("np", loc).attr("float64")))
        return series;
    c.at(loc);
    return series.attr("groupby")("level"_a = 0).attr("mean")();
}

void set_whitegrid_theme(const zeb::Call &c, zeb::Loc loc) {
    c.g("sns", loc).attr("set_theme")("style"_a = "whitegrid");
}

}  // namespace trendcharts

namespace {

using trendcharts::process_time_series_plot_from_file;
using trendcharts::plot_station_timeseries_grouped_or_subplots;
using zeb::Param;

py::object not_built(zeb::Call &c) {
    zeb::raise(PyExc_NotImplementedError, c.name() + "() is not available yet");
}

// ---------------------------------------------------------------------------------------------
// Documentation texts (after the signature line, which the frame writes)

constexpr const char *kStatsDoc =
    "Helper function to compute and save statistics for collocated time series.\n"
    "Assumes `data_file_base` ends with `.csv` and `data` is in ZEB station-wise dictionary "
    "format.";

// The "Args:" lines the collocated plotters share.
constexpr const char *kCollocatedArgs =
    "Args:\n"
    "    config (dict): Run configuration; the keys read are named above.\n"
    "    data (dict): Station-wise dictionary of a collocated table: site id to the station's\n"
    "        \"time\" list and one value list per \"<variable>_obs\" and\n"
    "        \"<variable>_<experiment>\" key.\n"
    "    data_file_base (str): Not used here, for compatibility.\n"
    "    data_format (str): Not used here, for compatibility.\n"
    "    model_files_dict (dict): Not used here.\n"
    "    plot_file_base (str): Path of the image files without extension.\n"
    "    save_plot_formats (list): Image formats, one file per format and figure.\n"
    "    plot_title (str): Accepted for compatibility; the titles are built here.\n"
    "    variable (str): Variable name, the prefix of the value keys.\n"
    "    unit (str): Unit for the y-axis label.\n"
    "    tavg (str): Time-average label shown in the titles.\n"
    "    debug (bool): Log debug lines.";

constexpr const char *kGroupedDoc =
    "Plot time series for multiple stations, grouped into subplots to avoid overcrowding.\n"
    "\n"
    "Always draws the regional mean over all stations at each time, with the band between the\n"
    "lowest and highest station value when config[\"show_min_max\"] is set. With\n"
    "config[\"show_stations\"] the station series follow: in one panel when there are at most\n"
    "config[\"station_plot_group_size\"] stations, otherwise one figure per group of that size\n"
    "(config[\"plot_mode\"] \"grouped\") or one panel per station (\"subplots\").\n"
    "config[\"fix_y_axis\"] gives every axes the same y range; config[\"force_full_year\"]\n"
    "shows whole years on the time axis. Each figure is saved once per format and closed.\n"
    "\n"
    "Args:\n"
    "    config (dict): Run configuration; the keys read are named above.\n"
    "    data (dict): Station-wise dictionary: site id to the station's \"time\" and \"value\"\n"
    "        series.\n"
    "    data_file_base (str): Not used here, for compatibility.\n"
    "    data_format (str): Not used here, for compatibility.\n"
    "    model_files_dict (dict): Not used here.\n"
    "    plot_file_base (str): Path of the image files without extension.\n"
    "    save_plot_formats (list): Image formats, one file per format and figure.\n"
    "    plot_title (str): Title of the figures.\n"
    "    variable (str): Variable name for the y-axis label.\n"
    "    unit (str): Unit for the y-axis label.\n"
    "    debug (bool): Log the start and end lines.";

constexpr const char *kCollocationDoc =
    "Plot collocated time series for multiple stations, grouped into subplots to avoid "
    "overcrowding.\n"
    "\n"
    "Draws the regional mean of the observations with the range of the station values and\n"
    "one regional-mean line per experiment, then (config[\"show_stations\"], default on) one\n"
    "figure per station with its observation and experiment series. Legend labels come from\n"
    "config[\"experiments\"] and config[\"exp_labels\"]; config[\"log_y_axis\"] (or the unit)\n"
    "selects a logarithmic y axis, config[\"fix_y_axis\"] one y range for all figures and\n"
    "config[\"show_min_max\"] (default on) the band; config[\"plot_region\"],\n"
    "config[\"start_date\"] and config[\"end_date\"] make the titles.\n";

constexpr const char *kBiasCollocationDoc =
    "Plot collocated station-level bias time series (obs - model), with \u00b1RMSE bands.\n"
    "\n"
    "One figure per station: the observation-minus-model bias of each experiment where both\n"
    "are valid, with a band of plus and minus that experiment's RMSE at the station. Returns\n"
    "True, or None when no experiment is found. config[\"start_date\"],\n"
    "config[\"end_date\"] and config[\"force_full_year\"] give the period and the time axis.\n";

constexpr const char *kBiasSummary =
    "Plot bias time series (obs - model) for regional mean and per-station panels.\n"
    "Supports \u00b1RMSE shading, multiple experiments, and ZEB-compliant style.\n"
    "\n";

constexpr const char *kBias1Doc =
    "The regional figure shows each experiment's mean bias over the stations with a band of\n"
    "its mean absolute deviation; every station with observations gets a figure of its bias\n"
    "with a band of its own. config[\"plot_region\"], config[\"start_date\"] and\n"
    "config[\"end_date\"] make the titles; config[\"force_full_year\"] the time axis.\n";

constexpr const char *kBias2Doc =
    "The experiments are those of the first station (smallest site id). The regional figure\n"
    "shows each experiment's mean bias over the stations with a band of the spread of the\n"
    "station biases; each station gets a figure of its bias lines. config[\"plot_region\"],\n"
    "config[\"start_date\"] and config[\"end_date\"] make the titles;\n"
    "config[\"force_full_year\"] the time axis.\n";

constexpr const char *kBias3Doc =
    "Bias is model minus observation on the times where both are valid. The regional figure\n"
    "shows each experiment's mean bias over the stations with a band of the spread of the\n"
    "station biases; with config[\"show_stations\"] each station gets a figure of its own.\n"
    "Legend labels come from config[\"experiments\"] and config[\"exp_labels\"];\n"
    "config[\"plot_region\"], config[\"start_date\"] and config[\"end_date\"] make the titles;\n"
    "config[\"debug_extended\"] writes CSV dumps below \"output/\".\n";

// A collocated plotter's text: `head`, a blank line, the shared "Args:" lines.
zeb::Doc collocated_doc(const char *summary, const char *head) {
    return zeb::Doc(std::string(summary) + head + "\n" + kCollocatedArgs);
}

// The parameter list the collocated plotters share.
std::vector<Param> collocated_params() {
    return {"config",
            "data",
            "data_file_base",
            "data_format",
            "model_files_dict",
            "plot_file_base",
            "save_plot_formats",
            "plot_title",
            Param("variable", py::none()),
            Param("unit", py::none()),
            Param("tavg", py::none()),
            Param("debug", py::bool_(false))};
}

// ---------------------------------------------------------------------------------------------
// Module body

void body(zeb::Body &b) {
    b.doc("Time-series plots of station tables: process_time_series_plot_from_file reads a "
          "station table back through zeb.py.io, regroups it per station and draws the "
          "regional-mean and station time series of a plain table, or the collocation and bias "
          "time series and the regional statistics of a collocated observation/model table. "
          "Every figure is saved once per requested format and closed.");
    b.imports({"os", "re", "csv", "sys", "glob", "time", "cftime", "logging"});
    b.import_as("numpy", "np");
    b.import_as("pandas", "pd");
    b.import_as("xarray", "xr");
    b.import_as("seaborn", "sns");
    b.import_as("cartopy.crs", "ccrs");
    b.import_as("cartopy.feature", "cfeature");
    b.import_as("matplotlib.colors", "mcolors");
    b.import_as("matplotlib.colors", "colors");
    b.import_as("matplotlib.ticker", "ticker");
    b.import_as("matplotlib.dates", "mdates");
    b.import_as("matplotlib.pyplot", "plt");
    b.from_import("mpl_toolkits.axes_grid1", {"make_axes_locatable"});
    b.from_import("collections", {"defaultdict"});
    b.from_import("datetime", {"datetime"});
    b.from_import("math", {"ceil"});
    b.from_import("zeb.py.io", {"read_data", "save_data"});
    b.from_import("zeb.py.utils",
                  {"apply_time_axis_format", "extract_keys", "get_line_style", "is_log_unit"});
    b.from_import("zeb.py.statistics", {"compute_statistics_from_collocated_df",
                                        "compute_regional_statistics", "plot_statistics"});
    b.from_import("zeb.py.style", {"get_readable_region_name"});

    b.def("extend_process_time_series_with_stats",
          {"data_file_base", "variable", "tavg", "debug", "use_collocation", "save_plot_formats",
           "data"},
          not_built, kStatsDoc);
    b.def("extend_process_time_series_with_stats2",
          {"data_file_base", "variable", "tavg", "debug", "use_collocation", "data"}, not_built,
          kStatsDoc);
    b.def("process_time_series_plot_from_file",
          {"data_file_base", "data_format", "model_files_dict", "plot_file_base",
           "save_plot_formats", "config", "plot_title", Param("variable", py::none()),
           Param("tavg", py::none()), Param("debug", py::bool_(false)),
           Param("use_collocation", py::none())},
          process_time_series_plot_from_file);
    b.def("plot_station_timeseries_grouped_or_subplots",
          {"config", "data", "data_file_base", "data_format", "model_files_dict",
           "plot_file_base", "save_plot_formats", "plot_title", Param("variable", py::none()),
           Param("unit", py::none()), Param("debug", py::bool_(false))},
          plot_station_timeseries_grouped_or_subplots, kGroupedDoc);
    b.def("plot_station_timeseries_collocation", collocated_params(), not_built,
          collocated_doc("", kCollocationDoc));
    b.def("plot_station_bias_collocation", collocated_params(), not_built,
          collocated_doc("", kBiasCollocationDoc));
    b.def("plot_station_timeseries_bias1", collocated_params(), not_built,
          collocated_doc(kBiasSummary, kBias1Doc));
    b.def("plot_station_timeseries_bias2", collocated_params(), not_built,
          collocated_doc(kBiasSummary, kBias2Doc));
    b.def("plot_station_timeseries_bias3", collocated_params(), not_built,
          collocated_doc(kBiasSummary, kBias3Doc));
    b.constant("__test__", py::dict());
}

}  // namespace

ZEB_MODULE(trendcharts, body)
