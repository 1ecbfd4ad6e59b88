// statistics/records.cpp: the per-experiment statistics rows of a collocated frame, the
// observation row in front of them, and the Pearson correlation helpers.
#include "parts.hpp"

#include <cmath>
#include <iterator>

namespace zeb::statistics {

using namespace pybind11::literals;
using zeb::Arg;
using zeb::Flag;

namespace {

// ---------------------------------------------------------------------------------------------
// Rows

// One statistics row before it becomes a dict; R and R2 may come from a replaced correlation
// function, so they stay Python objects (null: NaN).
struct Row {
    // Experiment label as passed in, kept as the caller's object.
    py::object experiment;
    size_t count = 0;
    bool count_first = false;  // a row with too few pairs for statistics has "Count" second
    // Null until set; as_dict writes NaN for a null R or R2, so short rows and obs rows show NaN
    // there.
    py::object r, r2;
    // Every number starts as NaN, so a row that never gets statistics (short or obs row) shows NaN
    // in the columns it does not fill.
    double rmse = ks::kNaN, mb = ks::kNaN, bias = ks::kNaN, std_dev = ks::kNaN, mean = ks::kNaN,
           min = ks::kNaN, max = ks::kNaN, median = ks::kNaN;
};

// The columns of every row, in table order: "Experiment", R, R2, these, "Count" (second in a
// short row), then the metadata columns.
struct NumberColumn {
    const char *name;
    double Row::*value;
};
// "Mean" and "Average" both read Row::mean, so the two columns always hold the same value.
const NumberColumn kNumberColumns[] = {
    {"RMSE", &Row::rmse},  {"MB", &Row::mb},   {"Bias", &Row::bias},
    {"STD_dev", &Row::std_dev}, {"Mean", &Row::mean}, {"Min", &Row::min},
    {"Max", &Row::max},    {"Average", &Row::mean}, {"Median", &Row::median},
};
// Same order as Meta::values built by read_meta; as_dict pairs the two by index.
const char *const kMetaColumns[] = {"SID",      "NAME",  "LAT",   "LON",  "ELE",
                                    "Variable", "SDATE", "EDATE", "plAVG"};

// Builds the row's dict key by key, so insertion order sets the column order: a short row reads
// Experiment, Count, R, R2, RMSE … Median, then the metadata; a full row puts Count after Median
// instead.
py::dict as_dict(const Row &row, const Meta &m) {
    const py::float_ nan(ks::kNaN);
    py::dict d;
    d["Experiment"] = row.experiment;
    if (row.count_first) d["Count"] = py::int_(row.count);
    d["R"] = row.r ? row.r : nan;
    d["R2"] = row.r2 ? row.r2 : nan;
    for (const NumberColumn &col : kNumberColumns) d[col.name] = py::float_(row.*col.value);
    if (!row.count_first) d["Count"] = py::int_(row.count);
    // Relies on m.values having exactly one entry per kMetaColumns entry, which read_meta gives.
    for (size_t i = 0; i < std::size(kMetaColumns); ++i) d[kMetaColumns[i]] = m.values[i];
    return d;
}

// The count and the univariate statistics of the model values (PairStats) or of the
// observations (SeriesStats).
template <class Stats>
void describe(Row &row, const Stats &s) {
    // Works for any stats type with n, std_dev, mean, min, max and median fields; R, R2 and the
    // error columns are left alone.
    row.count = s.n;
    row.std_dev = s.std_dev;
    row.mean = s.mean;
    row.min = s.min;
    row.max = s.max;
    row.median = s.median;
}

// The error and descriptive columns of a row with statistics.
void fill_pair_numbers(Row &row, const ks::PairStats &s) {
    describe(row, s);
    row.rmse = s.rmse;
    row.mb = s.mb;
    // Bias is the negated mean bias: MB 0.5 gives Bias -0.5.
    row.bias = -s.mb;
}

// The warnings that the correlation of the scientific library gives for degenerate input.
void pearson_warnings(const ks::PairStats &s) {
    // Nothing is imported or warned unless the kernel flagged the input; constant takes precedence
    // over near-constant, so at most one warning is given.
    if (!s.constant && !s.near_constant) return;
    py::object stats = py::module_::import("scipy.stats");
    py::object warn = py::module_::import("warnings").attr("warn");
    if (s.constant)
        warn(stats.attr("ConstantInputWarning")(
                 "An input array is constant; the correlation coefficient is not defined."),
             "stacklevel"_a = 2);
    else
        warn(stats.attr("NearConstantInputWarning")(
                 "An input array is nearly constant; the computed correlation coefficient may "
                 "be inaccurate."),
             "stacklevel"_a = 2);
}

// A frame column as float64 with missing values (None, NaN, NA) as NaN.
zeb::Doubles column_doubles(const zeb::Call &c, py::handle frame, py::handle name) {
    py::object col = frame[name];
    py::object np = c.g("np");
    // na_value turns None and pandas NA into NaN, so the kernel sees one kind of missing value.
    py::object values = col.attr("to_numpy")("dtype"_a = "float64", "na_value"_a = np.attr("nan"));
    return zeb::as_doubles(np, values, kNotFlat);
}

// Presence flags of a frame's "time" column.
zeb::Flags time_present(const zeb::Call &c, py::handle frame) {
    // One flag per row of the frame, true where the time is present.
    py::object present = frame[py::str("time")].attr("notna")().attr("to_numpy")();
    return zeb::as_flags(c.g("np"), present, "time presence is not a flat boolean array");
}

}  // namespace

bool has_column(py::handle frame, py::handle name) {
    // Membership test on the frame's column index, not on its values.
    return zeb::truth(frame.attr("columns").attr("__contains__")(name));
}

bool native_pearson(const zeb::Call &c) {
    // Native path only while the module's own compute_pearson_r is in place and the global
    // pearsonr is scipy.stats.pearsonr; a replacement of either sends R through Python.
    return c.is_own("compute_pearson_r") &&
           c.g("pearsonr").is(py::module_::import("scipy.stats").attr("pearsonr"));
}

// One value per kMetaColumns key: "Variable" and "plAVG" come from the arguments, the rest from
// metadata.get, which yields whatever get gives for absent keys.
Meta read_meta(py::handle metadata, py::handle variable, py::handle tavg) {
    Meta m;
    for (const char *key : kMetaColumns) {
        const std::string_view k(key);
        if (k == "Variable")
            m.values.push_back(py::reinterpret_borrow<py::object>(variable));
        else if (k == "plAVG")
            m.values.push_back(py::reinterpret_borrow<py::object>(tavg));
        else
            m.values.push_back(metadata.attr("get")(key));
    }
    return m;
}

py::dict experiment_row(zeb::Call &c, py::handle exp, std::vector<double> &xs,
                        std::vector<double> &ys, bool native, const Meta &m) {
    // Two or fewer pairs: a short row with only the count; nothing else is computed.
    if (xs.size() <= 2) return kernel_row(exp, ks::PairStats{.n = xs.size()}, m);
    // Native: R, R2 and every other number come from one kernel pass.
    if (native) return kernel_row(exp, ks::pair_stats(xs, ys), m);
    Row row;
    row.experiment = py::reinterpret_borrow<py::object>(exp);
    py::object np = c.g("np");
    // The replaced function gets numpy copies of the pairs; R2 is r*r in Python, so its type
    // follows whatever r is, and is NaN when r is NaN.
    row.r = c.g("compute_pearson_r")(zeb::to_array(np, xs), zeb::to_array(np, ys));
    row.r2 = zeb::truth(c.g("np").attr("isnan")(row.r)) ? py::object(py::float_(ks::kNaN))
                                                         : row.r * row.r;
    // The error and descriptive columns still come from the kernel, whatever produced R.
    fill_pair_numbers(row, ks::pair_stats(xs, ys));
    return as_dict(row, m);
}

// Row from kernel statistics; used directly by the native path and for short rows.
py::dict kernel_row(py::handle exp, const ks::PairStats &s, const Meta &m) {
    Row row;
    row.experiment = py::reinterpret_borrow<py::object>(exp);
    if (s.n <= 2) {
        row.count = s.n;
        row.count_first = true;
        return as_dict(row, m);
    }
    // Warns as scipy would for degenerate input, since scipy is not called on this path.
    pearson_warnings(s);
    row.r = py::float_(s.r);
    row.r2 = py::float_(std::isnan(s.r) ? ks::kNaN : s.r * s.r);
    fill_pair_numbers(row, s);
    return as_dict(row, m);
}

// Observation row: Experiment is "obs", only count and descriptive columns are filled, R, R2,
// RMSE, MB and Bias stay NaN, and Count sits after Median.
py::dict obs_row(const ks::SeriesStats &s, const Meta &m) {
    Row row;
    row.experiment = py::str("obs");
    describe(row, s);
    return as_dict(row, m);
}

py::object table_of(const zeb::Call &c, const std::vector<py::dict> &rows) {
    py::list list;
    for (const py::dict &r : rows) list.append(r);
    // An empty list of rows gives an empty DataFrame.
    return c.g("pd").attr("DataFrame")(list);
}

py::object with_obs_row(const zeb::Call &c, const py::dict &obs, py::object table) {
    py::object pd = c.g("pd");
    py::list first;
    first.append(obs);
    // The obs row is placed first and the index renumbered from 0.
    return pd.attr("concat")(py::make_tuple(pd.attr("DataFrame")(first), table),
                             "ignore_index"_a = true);
}

// ---------------------------------------------------------------------------------------------
// compute_statistics_from_collocated_df, compute_statistics_from_collocated_df_with_obs_entry

py::object compute_statistics_from_collocated_df(zeb::Call &c) {
    auto [df, metadata, variable, experiments, tavg, debug] =
        c.args<Arg, Arg, Arg, Arg, Arg, Flag>();
    c.start_banner(debug);
    const std::string var = zeb::str(variable);
    py::object pd = c.g("pd");
    c.at();
    // The caller's frame itself gets its time column converted in place.
    df[py::str("time")] = pd.attr("to_datetime")(df[py::str("time")]);

    // The pairs are taken in time order where R is handed to a replaced correlation function;
    // the kernel's numbers do not depend on the order.
    const bool native = native_pearson(c);
    c.at();
    // Native keeps row order; otherwise a time-sorted copy with a fresh 0..n-1 index is used.
    py::object src = native ? df.obj()
                            : df.attr("sort_values")("time").attr("reset_index")("drop"_a = true);
    const py::str obs_col(var + "_obs");
    c.at();
    // Checked before any experiment, so a missing observation column raises even when no
    // experiment column exists.
    if (!has_column(src, obs_col))
        zeb::raise(PyExc_ValueError,
                   "Observation column '" + var + "_obs' not found in DataFrame.");

    const Meta meta = read_meta(metadata, variable, tavg);
    zeb::Flags time_ok;
    zeb::Doubles obs;
    std::vector<double> xs, ys;
    std::vector<py::dict> rows;
    // The list is indexed afresh at each step, as a loop over it reads it.
    for (size_t i = 0; i < py::len(experiments); ++i) {
        py::object exp = experiments[py::int_(i)];
        const std::string col = zeb::cat(var, "_", exp);
        const py::str col_name(col);
        if (!has_column(src, col_name)) {
            c.warning(col, " not found in DataFrame. Skipping.");
            continue;
        }
        // Time flags and observations are read once, at the first experiment whose column exists,
        // and reused for all later ones.
        if (!obs.array) {
            c.at();
            time_ok = time_present(c, src);
            obs = column_doubles(c, src, obs_col);
        }
        c.at();
        const zeb::Doubles mod = column_doubles(c, src, col_name);
        // xs and ys are refilled for each experiment and reused; n is the number of pairs
        // gathered.
        const size_t n = ks::gather_pairs(obs.v, mod.v, time_ok.v, xs, ys);
        if (debug) c.debug(exp, ": After dropna: ", n, " rows");
        rows.push_back(experiment_row(c, exp, xs, ys, native, meta));
    }
    c.end_banner(debug);
    // Skipped experiments add no row; with none found the table is empty.
    return table_of(c, rows);
}

py::object compute_statistics_from_collocated_df_with_obs_entry(zeb::Call &c) {
    auto [df, metadata, variable, experiments, tavg, debug] =
        c.args<Arg, Arg, Arg, Arg, Arg, Flag>();
    c.start_banner(debug);
    // Called through the globals, so a replaced compute_statistics_from_collocated_df builds the
    // table.
    py::object table = c.g("compute_statistics_from_collocated_df")(
        "df"_a = df, "station_metadata"_a = metadata, "variable"_a = variable,
        "experiments"_a = experiments, "tavg"_a = tavg, "debug"_a = debug);

    const py::str obs_col(zeb::str(variable) + "_obs");
    const zeb::Flags time_ok = time_present(c, df);
    const zeb::Doubles obs = column_doubles(c, df, obs_col);
    std::vector<double> xs;
    const ks::SeriesStats s = ks::series_stats(obs.v, time_ok.v, xs);
    py::object result = table;
    // With no observation samples the table is returned without an obs row.
    if (s.n >= 1) {
        c.at();
        result = with_obs_row(c, obs_row(s, read_meta(metadata, variable, tavg)), table);
    }
    c.end_banner(debug);
    return result;
}

// ---------------------------------------------------------------------------------------------
// Pearson correlation helpers

py::object compute_pearson_r(zeb::Call &c) {
    auto [obs, mod] = c.args<2>();
    c.at();
    // Fewer than two values on either side gives NaN; otherwise element 0 of pearsonr's result,
    // the coefficient.
    if (py::len(obs) > 1 && py::len(mod) > 1) return c.g("pearsonr")(obs, mod)[py::int_(0)];
    return c.g("np").attr("nan");
}

py::object compute_pearson_r_with_shift(zeb::Call &c) {
    auto [obs_series, mod_series, shift] = c.args<3>();
    py::object pd = c.g("pd");
    py::object shifted = obs_series.obj();
    c.at();
    // A zero shift uses the series itself, no copy is made.
    if (shift.not_equal(py::int_(0))) {
        shifted = obs_series.attr("copy")();
        c.at();
        py::object index = shifted.attr("index");
        // Moves each observation's date by shift months, e.g. shift 1 pairs a January 15
        // observation with the model value of February 15.
        shifted.attr("index") = index + pd.attr("DateOffset")("months"_a = shift);
    }
    c.at();
    // Inner join on the index keeps only dates present in both series.
    py::object merged = pd.attr("merge")(shifted, mod_series, "left_index"_a = true,
                                         "right_index"_a = true, "how"_a = "inner");
    // Needs at least two joined rows; column 0 is the observations, column 1 the model.
    if (py::len(merged) > 1) {
        c.at();
        py::object iloc = merged.attr("iloc");
        return c.g("compute_pearson_r")(iloc[py::make_tuple(py::slice(), 0)],
                                        iloc[py::make_tuple(py::slice(), 1)]);
    }
    return c.g("np").attr("nan");
}

namespace {

// The observations and model values where neither is missing, as numpy arrays.
std::pair<py::object, py::object> valid_pairs(const zeb::Call &c, py::handle obs_vals,
                                              py::handle mod_vals) {
    py::object np = c.g("np");
    py::object obs = np.attr("array")(obs_vals);
    py::object mod = np.attr("array")(mod_vals);
    // Drops each position where either side is NaN; both inputs must have the same length.
    py::object mask = ~np.attr("isnan")(mod) & ~np.attr("isnan")(obs);
    return {obs[mask], mod[mask]};
}

// The terms of the manual coefficient: means, numerator and the product of the two root sums.
struct Terms {
    // Numpy scalars, kept as Python objects.
    py::object obs_mean, mod_mean, numerator, denominator;
};

Terms pearson_terms(const zeb::Call &c, const py::object &obs, const py::object &mod) {
    py::object np = c.g("np");
    Terms t;
    t.obs_mean = np.attr("mean")(obs);
    t.mod_mean = np.attr("mean")(mod);
    py::object dx = obs - t.obs_mean, dy = mod - t.mod_mean;
    t.numerator = np.attr("sum")(dx * dy);
    t.denominator = np.attr("sqrt")(np.attr("sum")(dx * dx)) *
                    np.attr("sqrt")(np.attr("sum")(dy * dy));
    return t;
}

}  // namespace

py::object compute_pearson_r_with_shift2(zeb::Call &c) {
    auto [obs_vals, mod_vals, shift_arg] = c.args<3>();
    auto [obs, mod] = valid_pairs(c, obs_vals, mod_vals);
    py::object nan = c.g("np").attr("nan");
    // Fewer than three valid pairs gives NaN before any shift.
    if (py::len(obs) < 3) return nan;
    c.at();
    const py::object shift = shift_arg.obj();
    const py::int_ zero(0);
    // Positive shift pairs obs[i] with mod[i+shift]: five pairs with shift 2 give obs[0:3] against
    // mod[2:5]; a negative shift pairs obs[i-shift] with mod[i].
    if (shift > zero) {
        obs = obs[py::slice(py::none(), -shift, py::none())];
        mod = mod[py::slice(shift, py::none(), py::none())];
    } else if (shift < zero) {
        obs = obs[py::slice(-shift, py::none(), py::none())];
        mod = mod[py::slice(py::none(), shift, py::none())];
    }
    // The lag may leave too few pairs for a coefficient.
    if (py::len(obs) < 3) return nan;
    const Terms t = pearson_terms(c, obs, mod);
    c.at();
    // A zero denominator means one side is constant, so the coefficient is undefined.
    if (t.denominator.equal(zero)) return nan;
    return t.numerator / t.denominator;
}

py::object compute_pearson_r2(zeb::Call &c) {
    auto [obs_vals, mod_vals] = c.args<2>();
    auto [obs, mod] = valid_pairs(c, obs_vals, mod_vals);
    py::object np = c.g("np");
    if (py::len(obs) < 3) return np.attr("nan");
    const Terms t = pearson_terms(c, obs, mod);
    c.at();
    if (t.denominator.equal(py::int_(0))) return np.attr("nan");
    py::object r = t.numerator / t.denominator;
    // Printed only for comparison; the returned value is r.
    py::object flipped =
        np.attr("sum")((obs - t.obs_mean) * (-mod - t.mod_mean)) / t.denominator;
    c.print("Mean(obs)=", t.obs_mean, ", Mean(mod)=", t.mod_mean);
    c.print("Numerator=", t.numerator, ", Denominator=", t.denominator);
    c.print("Pearson R=", r);
    c.print("Flipped Pearson R=", flipped);
    return r;
}

}  // namespace zeb::statistics
