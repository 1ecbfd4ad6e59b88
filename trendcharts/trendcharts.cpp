// trendcharts/trendcharts.cpp: the time-series plots module: its body, and the drawing helpers
// its plotters share.
#include <algorithm>
#include <cmath>
#include <optional>
#include <string>

#include "trendcharts.hpp"

namespace trendcharts {

using namespace pybind11::literals;

// Unpacks all twelve shared parameters of the collocated plotters by position; data_file_base,
// data_format, model_files_dict and plot_title are bound but not returned, which keeps the later
// names at their positions, and debug alone is read as a flag.
PlotArgs plot_args(const zeb::Call &c, zeb::Loc loc) {
    using A = zeb::Arg;
    // In the order of collocated_params() below.
    auto [config, data, data_file_base, data_format, model_files_dict, plot_file_base,
          save_plot_formats, plot_title, variable, unit, tavg, debug] =
        c.args<A, A, A, A, A, A, A, A, A, A, A, zeb::Flag>(loc);
    // The braces fill PlotArgs in its member order, so this list must follow the struct's
    // declaration: config, data, plot_file_base, save_plot_formats, variable, unit, tavg, debug.
    return {config, data, plot_file_base, save_plot_formats, variable, unit, tavg, debug};
}

// Major lines are solid and minor lines dotted, both grey and faint; matplotlib draws minor grid
// lines only where the axes has minor ticks, so an axis without them shows just the major ones.
void draw_grids(const zeb::Call &c, const py::object &ax, zeb::Loc loc) {
    c.at(loc);
    ax.attr("grid")(true, "which"_a = "major", "color"_a = "gray", "linestyle"_a = "-",
                    "linewidth"_a = 0.3, "alpha"_a = 0.4);
    ax.attr("grid")(true, "which"_a = "minor", "color"_a = "gray", "linestyle"_a = ":",
                    "linewidth"_a = 0.2, "alpha"_a = 0.3);
    // Puts the grid lines and ticks below the lines and bands plotted on the axes.
    ax.attr("set_axisbelow")(true);
}

// A Python list gets one numpy conversion; when that yields a 1-D float64 or int64 array, the
// Series wraps it with copy=False so the values are not copied a second time. Example: [1, 2.5]
// becomes a float64 array and takes the short route, while [1, None] becomes an object array and
// falls through to pandas.
py::object value_series(const zeb::Call &c, const py::object &values, const py::object &times,
                        const py::object &name, zeb::Loc loc) {
    py::object np = c.g("np", loc), pd = c.g("pd", loc);
    // Only Python lists try the numpy route; a tuple, an array or an existing Series goes straight
    // to pandas below.
    if (py::isinstance<py::list>(values)) {
        py::object array;
        // Only ValueError and TypeError from numpy are swallowed, leaving `array` empty, as for a
        // ragged list such as [[1], [2, 3]]; any other error propagates to the caller.
        try {
            array = np.attr("array")(values);
        } catch (py::error_already_set &e) {
            // Ragged or odd lists: pandas decides what they are.
            if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
        }
        // The `array &&` test fails when the conversion threw; a 2-D, bool, string or object array
        // also takes the pandas route below.
        if (array && array.attr("ndim").cast<int>() == 1 &&
            (array.attr("dtype").equal(np.attr("float64")) ||
             array.attr("dtype").equal(np.attr("int64"))))
            return pd.attr("Series")(array, "index"_a = times, "name"_a = name, "copy"_a = false);
    }
    // Given the raw values, pandas infers the dtype itself and raises if their count differs from
    // the number of times.
    return pd.attr("Series")(values, "index"_a = times, "name"_a = name);
}

// When the index is unique, ascending and free of NaT and the values are float64, the series is
// returned unchanged; otherwise the groupby below rebuilds it.
py::object merged_station_series(const zeb::Call &c, const py::object &values,
                                 const py::object &times, const py::object &name,
                                 zeb::Loc loc) {
    py::object series = value_series(c, values, times, name, loc);
    py::object index = series.attr("index");
    // Already one float per time in order: grouping would give the same series back.
    if (zeb::truth(index.attr("is_unique"), loc) &&
        zeb::truth(index.attr("is_monotonic_increasing"), loc) &&
        !zeb::truth(index.attr("hasnans"), loc) &&
        series.attr("dtype").equal(c.g("np", loc).attr("float64")))
        return series;
    // Grouping on the time level sorts the times, drops rows whose time is NaT and averages
    // repeated times into float64 means. Example: times [t2, t1, t1] with values [3, 1, 5] give t1
    // → 3.0 and t2 → 3.0.
    return series.attr("groupby")("level"_a = 0).attr("mean")();
}

void set_whitegrid_theme(const zeb::Call &c, zeb::Loc loc) {
    // seaborn's set_theme changes matplotlib's global rc settings, so the style holds for every
    // figure created afterwards in the process, not only for this plotter's.
    c.g("sns", loc).attr("set_theme")("style"_a = "whitegrid");
}

// The ids are sorted in place by Python's ordering, so ids of types that cannot be compared with
// each other, such as int and str together, raise TypeError.
py::list sorted_station_ids(const zeb::Call &c, const py::object &data, zeb::Loc loc) {
    c.at(loc);
    py::list ids(data.attr("keys")());
    ids.attr("sort")();
    return ids;
}

// Each id is looked up in `data`; for a dict, an id it lacks raises KeyError.
std::vector<py::object> stations_of(const py::object &data, const py::list &station_ids) {
    std::vector<py::object> stations;
    for (const py::object &site_id : zeb::snapshot(station_ids)) stations.push_back(data[site_id]);
    return stations;
}

// The set merges keys shared by several stations, and the sort makes the order independent of
// which station holds which key. Example: with prefix "NO2_" and obs key "NO2_obs", stations
// holding {time, NO2_obs, NO2_b} and {NO2_a, NO2_b} give ["NO2_a", "NO2_b"]; the prefix stays on,
// and callers strip it to get the experiment id.
py::list experiment_keys(const std::vector<py::object> &stations, const py::str &prefix,
                         const py::str &obs_key, zeb::Loc loc) {
    py::set keys;
    for (const py::object &station : stations)
        for (const py::object &key : zeb::snapshot(station, loc))
            if (zeb::truth(key.attr("startswith")(prefix), loc) && !key.equal(obs_key))
                keys.add(key);
    py::list sorted(keys);
    sorted.attr("sort")();
    return sorted;
}

// The width in inches is the caller's and the height is fixed at 6; constrained_layout has
// matplotlib shrink the axes to fit titles, labels and legends.
std::unique_ptr<zeb::PlotFigure> figure_of_width(const zeb::Call &c, int width, zeb::Loc loc) {
    return zeb::subplots(
        c, py::dict("figsize"_a = py::make_tuple(width, 6), "constrained_layout"_a = true), loc);
}

// Each file name joins the stem and one format, e.g. stem "out/run_123_bias" with formats ["png",
// "pdf"] writes out/run_123_bias.png and out/run_123_bias.pdf; the figure is closed only after
// every format is saved.
void save_and_close(const zeb::Call &c, zeb::PlotFigure &figure, const py::object &formats,
                    const std::string &stem, zeb::Loc loc) {
    zeb::save_each_format(
        c, figure.fig.get(), formats,
        [&](const py::object &fmt) { return zeb::cat({stem, loc}, ".", fmt); }, loc);
    figure.fig.close(loc);
}

// Unlike draw_grids, no colour or alpha is given, so both kinds of line take the theme's grid
// settings.
void draw_bias_grids(const zeb::Call &c, const py::object &ax, zeb::Loc loc) {
    c.at(loc);
    ax.attr("grid")(true, "which"_a = "major", "linestyle"_a = "-", "linewidth"_a = 0.3);
    ax.attr("grid")(true, "which"_a = "minor", "linestyle"_a = ":", "linewidth"_a = 0.2);
    ax.attr("set_axisbelow")(true);
}

py::object station_times(const zeb::Call &c, const py::object &station, zeb::Loc loc) {
    py::object pd = c.g("pd", loc);
    // The empty-list default gives an empty DatetimeIndex for a station without "time", so its
    // series come out empty rather than raising KeyError.
    return pd.attr("to_datetime")(station.attr("get")("time", py::list()));
}

// The checks run in order: None, then text, where empty text gives the id, then a scalar missing
// value such as NaN; anything else, even a value that is not text, is returned as it is.
py::object station_name(const zeb::Call &c, const py::object &station, const py::object &site_id,
                        zeb::Loc loc) {
    py::object pd = c.g("pd", loc);
    py::object name = station.attr("get")("site_name");
    if (name.is_none()) return site_id;
    if (py::isinstance<py::str>(name)) return py::len(name) == 0 ? site_id : name;
    // is_scalar guards isna: for a list-like name isna returns an array, whose truth value is
    // ambiguous and would raise.
    if (zeb::truth(pd.attr("api").attr("types").attr("is_scalar")(name)) &&
        zeb::truth(pd.attr("isna")(name)))
        return site_id;
    return name;
}

std::string file_component(const py::object &value, zeb::Loc loc) {
    return zeb::file_name_component(zeb::format(value, loc));
}

std::string station_tag(const py::object &site_id) { return zeb::cat("[", site_id, "] "); }

// Python's format spec rounds to one decimal: 3.14159 gives "3.1" and a NaN gives "nan".
std::string one_decimal(const py::object &number) {
    return py::str("{:.1f}").format(number).cast<std::string>();
}

// Empty pieces are dropped before the pairing, so drop_empty can shift labels. Example:
// experiments "a, b, c" and labels "A,,C" give {a: "A", b: "", c: "C"} without dropping and {a:
// "A", b: "C"} with it.
py::dict experiment_label_map(const zeb::Call &c, const py::object &experiments,
                              const py::object &labels, bool drop_empty, zeb::Loc loc) {
    auto pieces = [&](const py::object &text) {
        c.at(loc);
        py::list out;
        for (const py::object &piece : zeb::snapshot(text.attr("split")(","), loc)) {
            py::object stripped = piece.attr("strip")();
            if (!drop_empty || zeb::truth(stripped, loc)) out.append(stripped);
        }
        return out;
    };
    const py::list names = pieces(experiments), texts = pieces(labels);
    py::dict map;
    // Names beyond the length of the shorter list get no entry, so a lookup of them in the map
    // finds nothing.
    for (size_t i = 0; i < std::min(py::len(names), py::len(texts)); ++i) map[names[i]] = texts[i];
    return map;
}

namespace {

// How the interpreter names a callable in its argument errors: "<module>.<qualname>()".
std::string function_text(const py::object &fn) {
    // Objects without __qualname__ are named by their str; with module m and qualname "A.f" the
    // text is "m.A.f()", and builtins drop the module, giving e.g. "len()".
    if (!py::hasattr(fn, "__qualname__")) return zeb::str(fn);
    const std::string qualname = zeb::str(fn.attr("__qualname__"));
    py::object module = py::getattr(fn, "__module__", py::none());
    if (module.is_none() || module.equal(py::str("builtins"))) return qualname + "()";
    return zeb::str(module) + "." + qualname + "()";
}

}  // namespace

// Follows the checks of a Python call with `**style` in the same order: the mapping test first,
// then each key for being text and for clashing with an explicit keyword. Example: kwargs {label:
// "a bias"} with style {linestyle: "-", color: None} calls method(x, y, label="a bias",
// linestyle="-", color=None); a style that also has "label" raises "<method>() got multiple values
// for keyword argument 'label'".
py::object call_with_style(const zeb::Call &c, const py::object &method, const py::tuple &args,
                           const py::dict &kwargs, const py::object &style, zeb::Loc loc) {
    c.at(loc);
    auto fail = [&](const std::string &what) {
        zeb::raise(PyExc_TypeError, function_text(method) + " " + what, loc);
    };
    if (!py::hasattr(style, "keys"))
        fail("argument after ** must be a mapping, not " +
             zeb::str(py::type::of(style).attr("__name__")));
    // The copy leaves the caller's kwargs dict unchanged when the style entries are added.
    py::dict merged = kwargs.attr("copy")();
    // Keys come from style.keys() and values from style[key], so the style needs both, as ** does.
    for (const py::object &key : zeb::snapshot(style.attr("keys")(), loc)) {
        if (!py::isinstance<py::str>(key)) fail("keywords must be strings");
        if (merged.contains(key))
            fail("got multiple values for keyword argument '" + zeb::str(key) + "'");
        merged[key] = style[key];
    }
    return method(*args, **merged);
}

// The style returned by get_line_style is changed in place, so it must be a mutable mapping; any
// linewidth it held is overwritten.
py::object line_style(const zeb::Call &c, const py::object &key, zeb::Loc loc) {
    py::object style = c.g("get_line_style", loc)(key);
    style[py::str("linewidth")] = 1.5;
    return style;
}

// Example: `lowest` with minimum 2 and `highest` with maximum 12 give a span of 10, a margin of
// 0.5 and limits (1.5, 12.5). Equal minimum and maximum give equal limits; input that is all
// missing makes min and max NaN, and an infinite value makes a limit infinite or NaN, so both
// cases end in the warning with no limits.
std::optional<py::tuple> fixed_y_limits(const zeb::Call &c, const py::object &lowest,
                                        const py::object &highest, zeb::Loc loc) {
    c.at(loc);
    py::object y_min = lowest.attr("min")(), y_max = highest.attr("max")();
    py::object margin = py::float_(0.05) * (y_max - y_min);
    py::object low = y_min - margin, high = y_max + margin;
    // cast<double> requires both limits to convert to float; pandas' min and max of an empty
    // series give NaN, which takes the warning path.
    if (std::isfinite(low.cast<double>()) && std::isfinite(high.cast<double>()))
        return py::make_tuple(low, high);
    c.warning({"No finite station values to fix the y axis to; its limits are left automatic.",
               loc});
    return std::nullopt;
}

void collocated_ticks(const zeb::Call &c, const py::object &ax, zeb::Loc loc) {
    c.at(loc);
    ax.attr("tick_params")("axis"_a = "x", "labelsize"_a = 12, "pad"_a = 6);
    ax.attr("tick_params")("axis"_a = "y", "labelsize"_a = 12, "pad"_a = 6);
}

}  // namespace trendcharts

namespace {

using namespace trendcharts;
using zeb::Param;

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

// The summary ends with a blank line, so the detail paragraph that collocated_doc appends follows
// it as a paragraph of its own.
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
    // Each head ends with "\n" and one more is added here, which leaves a blank line before
    // "Args:"; with an empty summary, the head's first line becomes the docstring's first line.
    return zeb::Doc(std::string(summary) + head + "\n" + kCollocatedArgs);
}

// The parameter list the collocated plotters share.
std::vector<Param> collocated_params() {
    // The first eight have no default and must be passed; variable, unit and tavg default to None
    // and debug to False. plot_args unpacks the parameters in exactly this order.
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
    zeb::plot_imports(b);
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

    // Both statistics entries share kStatsDoc but not their parameters: the second has no
    // save_plot_formats, and none of their parameters has a default.
    b.def("extend_process_time_series_with_stats",
          {"data_file_base", "variable", "tavg", "debug", "use_collocation", "save_plot_formats",
           "data"},
          extend_process_time_series_with_stats, kStatsDoc);
    b.def("extend_process_time_series_with_stats2",
          {"data_file_base", "variable", "tavg", "debug", "use_collocation", "data"},
          extend_process_time_series_with_stats2, kStatsDoc);
    // This entry is registered without a docstring; its last four parameters default to None,
    // None, False and None.
    b.def("process_time_series_plot_from_file",
          {"data_file_base", "data_format", "model_files_dict", "plot_file_base",
           "save_plot_formats", "config", "plot_title", Param("variable", py::none()),
           Param("tavg", py::none()), Param("debug", py::bool_(false)),
           Param("use_collocation", py::none())},
          process_time_series_plot_from_file);
    // The grouped plotter has its own list, which has no tavg, and passes kGroupedDoc as its text
    // unchanged.
    b.def("plot_station_timeseries_grouped_or_subplots",
          {"config", "data", "data_file_base", "data_format", "model_files_dict",
           "plot_file_base", "save_plot_formats", "plot_title", Param("variable", py::none()),
           Param("unit", py::none()), Param("debug", py::bool_(false))},
          plot_station_timeseries_grouped_or_subplots, kGroupedDoc);
    // The five collocated plotters that follow share collocated_params(), the list that plot_args
    // unpacks.
    b.def("plot_station_timeseries_collocation", collocated_params(),
          plot_station_timeseries_collocation,
          collocated_doc("", kCollocationDoc));
    b.def("plot_station_bias_collocation", collocated_params(),
          plot_station_bias_collocation,
          collocated_doc("", kBiasCollocationDoc));
    b.def("plot_station_timeseries_bias1", collocated_params(),
          plot_station_timeseries_bias1,
          collocated_doc(kBiasSummary, kBias1Doc));
    b.def("plot_station_timeseries_bias2", collocated_params(),
          plot_station_timeseries_bias2,
          collocated_doc(kBiasSummary, kBias2Doc));
    b.def("plot_station_timeseries_bias3", collocated_params(),
          plot_station_timeseries_bias3,
          collocated_doc(kBiasSummary, kBias3Doc));
    // An empty __test__ dict gives doctest no extra tests to collect from the module.
    b.constant("__test__", py::dict());
}

}  // namespace

ZEB_MODULE(trendcharts, body, "print")
