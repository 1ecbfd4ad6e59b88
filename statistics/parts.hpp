// statistics/parts.hpp: what the sources of the statistics module share. The module functions
// are defined in charts.cpp (bar charts), pooling.cpp (regional statistics, whose pooled
// samples samples.cpp reads), records.cpp (per-experiment and observation rows, Pearson
// helpers) and summary.cpp (summary file); statistics.cpp runs the module body.
#pragma once

#include "arrays.hpp"
#include "frame.hpp"
#include "imports.hpp"
#include "kernel.hpp"

#include <string>
#include <vector>

namespace zeb::statistics {

namespace ks = zeb::stats;

// ---------------------------------------------------------------------------------------------
// Module functions, in body order

py::object plot_statistics(Call &c);
py::object compute_regional_statistics(Call &c);
py::object compute_regional_statistics_from_collocated_dict(Call &c);
py::object compute_statistics_from_collocated_df(Call &c);
py::object compute_statistics_from_collocated_df_with_obs_entry(Call &c);
py::object compute_pearson_r(Call &c);
py::object compute_pearson_r_with_shift(Call &c);
py::object compute_pearson_r_with_shift2(Call &c);
py::object compute_pearson_r2(Call &c);
py::object save_stats(Call &c);

// ---------------------------------------------------------------------------------------------
// Shared by the sources

// pandas' error for a column of values that is not flat.
inline constexpr const char *kNotFlat = "Per-column arrays must each be 1-dimensional";

// `name in frame.columns`
bool has_column(py::handle frame, py::handle name);

// True when R may come from the kernel: `compute_pearson_r` and the `pearsonr` it calls are the
// originals, whose result the kernel reproduces.
bool native_pearson(const Call &c);

// The values every row carries besides its statistics: the station_metadata values (None
// where a key is absent), the variable and the averaging, in table order.
struct Meta {
    std::vector<py::object> values;
};
Meta read_meta(py::handle metadata, py::handle variable, py::handle tavg);

// The row of one experiment from its gathered pairs (ys is reordered). R comes from the kernel
// when `native`, else from the module's `compute_pearson_r` given the pairs as arrays.
py::dict experiment_row(Call &c, py::handle exp, std::vector<double> &xs,
                        std::vector<double> &ys, bool native, const Meta &m);
// The row of one experiment from the kernel's statistics of its pairs, R included: the short
// row for fewer than 3 pairs, else the full row after the correlation library's warnings for
// degenerate pairs.
py::dict kernel_row(py::handle exp, const ks::PairStats &s, const Meta &m);
// The observation row: univariate statistics only.
py::dict obs_row(const ks::SeriesStats &s, const Meta &m);

// The table of the rows, in order.
py::object table_of(const Call &c, const std::vector<py::dict> &rows);
// The observation row in front of a table, aligned by column name.
py::object with_obs_row(const Call &c, const py::dict &obs, py::object table);

}  // namespace zeb::statistics
