// trendcharts/trendcharts.hpp: what the sources of the time-series plots module share.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "figures.hpp"
#include "frame.hpp"

namespace trendcharts {

// The module functions, one source each (the module body is in trendcharts.cpp).
py::object process_time_series_plot_from_file(zeb::Call &c);           // dispatch.cpp
py::object plot_station_timeseries_grouped_or_subplots(zeb::Call &c);  // grouped.cpp
py::object plot_station_timeseries_collocation(zeb::Call &c);          // collocation.cpp
py::object plot_station_timeseries_bias3(zeb::Call &c);                // bias.cpp
py::object plot_station_bias_collocation(zeb::Call &c);                // station_bias.cpp
py::object plot_station_timeseries_bias1(zeb::Call &c);                // obs_minus_model.cpp
py::object plot_station_timeseries_bias2(zeb::Call &c);                // obs_minus_model.cpp
py::object extend_process_time_series_with_stats(zeb::Call &c);        // statistics_output.cpp
py::object extend_process_time_series_with_stats2(zeb::Call &c);       // statistics_output.cpp

// The arguments of the collocated plotters, which share one parameter list (config, data,
// data_file_base, data_format, model_files_dict, plot_file_base, save_plot_formats, plot_title,
// variable, unit, tavg, debug); the four that none of them reads are left out.
struct PlotArgs {
    zeb::Arg config, data, plot_file_base, save_plot_formats, variable, unit, tavg;
    zeb::Flag debug;
};
PlotArgs plot_args(const zeb::Call &c, zeb::Loc loc = zeb::Loc::current());

// The dash between a title's subject and its period.
inline constexpr const char *kEmDash = " \u2014 ";

// The major and minor grid lines every time-series axes shows, behind the data.
void draw_grids(const zeb::Call &c, const py::object &ax, zeb::Loc loc = zeb::Loc::current());

// `pd.Series(values, index=times, name=name)` of a station's value list. A list of plain
// numbers takes the short route through one numpy conversion, which gives the dtype pandas
// would infer for it (int64 or float64); any other list goes to pandas as it is.
py::object value_series(const zeb::Call &c, const py::object &values, const py::object &times,
                        const py::object &name = py::none(), zeb::Loc loc = zeb::Loc::current());

// One station's values on its times (a pandas Series named `name`), in ascending time order;
// the values at a repeated time are replaced by their mean, and rows without a time dropped.
py::object merged_station_series(const zeb::Call &c, const py::object &values,
                                 const py::object &times, const py::object &name,
                                 zeb::Loc loc = zeb::Loc::current());

// The grid lines of the bias plots: the same lines in the theme's colour.
void draw_bias_grids(const zeb::Call &c, const py::object &ax, zeb::Loc loc = zeb::Loc::current());

// A station's times: pandas `to_datetime` of its "time" list (an empty list when it has none).
py::object station_times(const zeb::Call &c, const py::object &station,
                         zeb::Loc loc = zeb::Loc::current());

// The name a station shows in titles and file names: its "site_name", or the site id when the
// name is missing, None, NaN or empty.
py::object station_name(const zeb::Call &c, const py::object &station, const py::object &site_id,
                        zeb::Loc loc = zeb::Loc::current());

// A value placed in a file name as one component: its text, with "/", "\" and NUL as "_".
std::string file_component(const py::object &value, zeb::Loc loc = zeb::Loc::current());

// "[<site id>] ", the head of a station's log lines.
std::string station_tag(const py::object &site_id);

// A number with one decimal, as "{:.1f}" writes it.
std::string one_decimal(const py::object &number);

// Experiment name to legend label: config "experiments" and "exp_labels" split at "," and
// stripped, paired by position (as many pairs as the shorter list has). `drop_empty` leaves out
// empty pieces before the pairing.
py::dict experiment_label_map(const zeb::Call &c, const py::object &experiments,
                              const py::object &labels, bool drop_empty,
                              zeb::Loc loc = zeb::Loc::current());

// `method(*args, **kwargs, **style)`: the line style's entries join the explicit keywords as
// Python's `**` does, so that a name given both ways, a style that is no mapping or a key that
// is no text raise the interpreter's TypeError.
py::object call_with_style(const zeb::Call &c, const py::object &method, const py::tuple &args,
                           const py::dict &kwargs, const py::object &style,
                           zeb::Loc loc = zeb::Loc::current());

// get_line_style(key) of zeb.py.utils with its "linewidth" set to 1.5.
py::object line_style(const zeb::Call &c, const py::object &key,
                      zeb::Loc loc = zeb::Loc::current());

// The fixed y range of a figure series: from the lowest of `lowest` to the highest of
// `highest` (missing values skipped), widened by 5 % of the span on each side. Without finite
// limits there is none, after a warning.
std::optional<py::tuple> fixed_y_limits(const zeb::Call &c, const py::object &lowest,
                                        const py::object &highest,
                                        zeb::Loc loc = zeb::Loc::current());

// The x and y tick labels of the collocated plots: size 12, 6 points from the axis.
void collocated_ticks(const zeb::Call &c, const py::object &ax,
                      zeb::Loc loc = zeb::Loc::current());

// seaborn's "whitegrid" theme, which every plotter but the station bias plot sets first.
void set_whitegrid_theme(const zeb::Call &c, zeb::Loc loc = zeb::Loc::current());

// The site ids of a station-wise dictionary, sorted.
py::list sorted_station_ids(const zeb::Call &c, const py::object &data,
                            zeb::Loc loc = zeb::Loc::current());

// The stations of `station_ids`, in that order.
std::vector<py::object> stations_of(const py::object &data, const py::list &station_ids);

// Every key of the given stations that begins with `prefix` ("<variable>_") and is not the
// observation key, once each, sorted.
py::list experiment_keys(const std::vector<py::object> &stations, const py::str &prefix,
                         const py::str &obs_key, zeb::Loc loc = zeb::Loc::current());

// `minuend - subtrahend` of two series on the same times: `full` is missing wherever either
// value is; `masked()` keeps only the times where both have a value (`n_both` of them).
struct Difference {
    py::object full, both;
    Py_ssize_t n_both;
    py::object masked() const { return full[both]; }
};
Difference difference(const zeb::Call &c, const py::object &minuend,
                      const py::object &subtrahend);  // bias.cpp

// The band colour of a bias line: the line style's "color", else grey.
py::object band_colour(const py::object &style);  // bias.cpp

// `series` as a line in the key's line style labelled `label`, with a band of plus and minus
// `half` around it in the line's colour, labelled "<label> \u00b1RMSE".
void draw_banded_line(const zeb::Call &c, const py::object &ax, const py::object &key,
                      const py::object &series, const py::object &half,
                      const py::object &label);  // bias.cpp

// `plt.subplots(figsize=(width, 6), constrained_layout=True)`.
std::unique_ptr<zeb::PlotFigure> figure_of_width(const zeb::Call &c, int width,
                                                 zeb::Loc loc = zeb::Loc::current());

// Saves the figure as "<stem>.<format>" once per format, then closes it.
void save_and_close(const zeb::Call &c, zeb::PlotFigure &figure, const py::object &formats,
                    const std::string &stem, zeb::Loc loc = zeb::Loc::current());

}  // namespace trendcharts
