// trendcharts/trendcharts.hpp: what the sources of the time-series plots module share.
#pragma once

#include <string>

#include "figures.hpp"
#include "frame.hpp"

namespace trendcharts {

// The module functions, one source each (the module body is in trendcharts.cpp).
py::object process_time_series_plot_from_file(zeb::Call &c);
py::object plot_station_timeseries_grouped_or_subplots(zeb::Call &c);

// The major and minor grid lines every time-series axes shows, behind the data.
void draw_grids(const zeb::Call &c, const py::object &ax, zeb::Loc loc = zeb::Loc::current());

// One station's values on its times (a pandas Series named `name`), in ascending time order;
// the values at a repeated time are replaced by their mean, and rows without a time dropped.
py::object merged_station_series(const zeb::Call &c, const py::object &values,
                                 const py::object &times, const py::object &name,
                                 zeb::Loc loc = zeb::Loc::current());

// seaborn's "whitegrid" theme, which every plotter but the station bias plot sets first.
void set_whitegrid_theme(const zeb::Call &c, zeb::Loc loc = zeb::Loc::current());

}  // namespace trendcharts
