// statistics/pooling.cpp: regional statistics, the samples of every station with observations
// pooled into one table of per-experiment rows (the pooled samples are read in samples.cpp).
//
// While the row builders and the correlation function are the module's own, the pooled
// samples go straight from the station lists into the kernel, with the builders' rows,
// banners and debug lines; otherwise the pooled frame is built with pandas and handed to them.
// The pooled frame also answers where the stations hold what the straight reading does not take
// as that frame does (values that do not convert to numbers, times of different zones), so
// that both ways give one answer: the same table, or the same error.
#include "samples.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <utility>

namespace zeb::statistics {

using namespace pybind11::literals;
using zeb::Arg;
using zeb::Flag;

namespace {

// "%Y-%m-%d" of the earliest or latest pooled stamp; NaT's own error where there is none.
py::object pooled_date(const zeb::Call &c, int64_t us, py::object from_pandas, bool earliest) {
    py::object pd = c.g("pd");
    py::object stamp = from_pandas;
    if (us != kNoTime) keep_earlier(stamp, pd.attr("Timestamp")(us, "unit"_a = "us"), earliest);
    if (!stamp) stamp = pd.attr("NaT");
    return stamp.attr("strftime")("%Y-%m-%d");
}

// The regional station_metadata, its keys in the order of the table.
py::dict regional_metadata(const zeb::Call &c, py::object sdate, py::object edate) {
    py::object nan = c.g("np").attr("nan");
    py::dict m;
    m["SID"] = "REGIONAL";
    m["NAME"] = "Regional Mean";
    m["LAT"] = nan;
    m["LON"] = nan;
    m["ELE"] = nan;
    m["SDATE"] = sdate;
    m["EDATE"] = edate;
    return m;
}

// The experiment name of a key "<variable>_<experiment>": the key less its leading
// "<variable>_", once, so that a name that itself begins with the variable survives.
py::list experiment_names(const std::vector<py::str> &keys, const ExperimentKeys &is_experiment) {
    py::list names;
    for (const py::str &k : keys) names.append(k.attr("removeprefix")(is_experiment.prefix));
    return names;
}

// The tables of the two builders for the pooled samples, worked out here without building the
// pooled frame: the same rows, banners and debug lines as calling them. Each experiment's
// numbers, and the observations', are one task on a few threads, away from the GIL.
py::object regional_tables(zeb::Call &c, Samples &smp, const py::list &experiments,
                           const py::dict &metadata, py::handle variable, py::handle tavg,
                           bool debug) {
    const std::string kWithObs = "compute_statistics_from_collocated_df_with_obs_entry";
    const std::string kTable = "compute_statistics_from_collocated_df";
    c.start_banner(debug, kWithObs);
    c.start_banner(debug, kTable);
    const Meta meta = read_meta(metadata, variable, tavg);
    Series &series = smp.series;
    const size_t n_exp = series.exp.size();
    std::vector<ks::PairStats> pairs(n_exp);
    ks::SeriesStats obs;
    const size_t tasks = n_exp + 1;
    try {
        zeb::run_without_gil(
            tasks, zeb::thread_count(tasks, series.obs.size() * tasks, kThreadedFrom),
            [&](size_t t) {
                const std::span<const double> x = series.obs.values();
                if (t == n_exp) {
                    // The experiment tasks read the observations meanwhile: where the median
                    // needs them reordered, it reorders a copy.
                    obs = ks::series_stats_of(ks::SeriesValues{x}, [x] {
                        std::vector<double> copy(x.begin(), x.end());
                        return ks::median_inplace(copy);
                    });
                    return;
                }
                PooledValues &y = series.exp[t].values;
                pairs[t] = ks::pair_stats_of(ks::AlignedPairs{x, y.values()}, [&y] {
                    return ks::aligned_median_inplace(y.values());
                });
                y.release();  // done with it
            });
    } catch (const std::bad_alloc &) {
        zeb::raise(PyExc_MemoryError, "Out of memory working out the regional statistics of " +
                                          values_and_size(series.obs.size()));
    }
    std::vector<py::dict> rows;
    for (size_t j = 0; j < n_exp; ++j) {
        const py::object exp = experiments[j];
        if (debug) c.debug(exp, ": After dropna: ", pairs[j].n, " rows");
        rows.push_back(kernel_row(exp, pairs[j], meta));
    }
    c.end_banner(debug, kTable);
    py::object table = table_of(c, rows);
    if (obs.n >= 1) table = with_obs_row(c, obs_row(obs, meta), table);
    c.end_banner(debug, kWithObs);
    return table;
}

// ---------------------------------------------------------------------------------------------
// The pooled frame, as pandas builds it (for the replaced-builder route and the dictionary
// variant): one frame per station with observations, concatenated; where there is none, null
// (or, keyed, the error of concatenating nothing).

py::object pooled_frame(zeb::Call &c, py::handle data, const ExperimentKeys &is_experiment,
                        bool keyed) {
    py::object pd = c.g("pd");
    const py::str obs_name(is_experiment.obs);
    py::list frames;
    py::dict by_site;
    size_t rows = 0;
    for (const auto &[site, station] : zeb::items(data)) {
        c.at();
        py::object times = pd.attr("to_datetime")(station[py::str("time")]);
        if (!zeb::contains(station, obs_name)) continue;
        py::dict columns;
        columns["time"] = times;
        columns[obs_name] = station[obs_name];
        c.at();
        py::object frame = pd.attr("DataFrame")(columns);
        rows += py::len(frame);
        for (const py::object &key : zeb::snapshot(station)) {
            if (!is_experiment(key)) continue;
            c.at();
            frame[key] = station[key];
        }
        if (keyed)
            by_site[site] = frame;
        else
            frames.append(frame);
    }
    if (keyed) frames = py::list(by_site.attr("values")());
    // Stations without times pool nothing, and give no period to name: as if there were none.
    if (rows == 0) frames = py::list();
    if (!keyed && frames.empty()) return py::object();
    c.at();
    return pd.attr("concat")(frames, "axis"_a = 0, "ignore_index"_a = true);
}

std::vector<py::str> experiment_keys(py::handle frame, const ExperimentKeys &is_experiment) {
    std::vector<py::str> keys;
    for (py::handle col : frame.attr("columns"))
        if (is_experiment(col)) keys.push_back(py::reinterpret_borrow<py::str>(col));
    return keys;
}

py::object sorted_by_time(const zeb::Call &c, py::object frame) {
    frame[py::str("time")] = c.g("pd").attr("to_datetime")(frame[py::str("time")]);
    return frame.attr("sort_values")("time");
}

py::object frame_date(py::handle frame, const char *which) {
    return frame[py::str("time")].attr(which)().attr("strftime")("%Y-%m-%d");
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// compute_regional_statistics, compute_regional_statistics_from_collocated_dict

py::object compute_regional_statistics(zeb::Call &c) {
    auto [data, variable, tavg, debug] = c.args<Arg, Arg, Arg, Flag>();
    c.start_banner(debug);
    const ExperimentKeys is_experiment(zeb::str(variable));
    // The builders' work is done in place unless a caller has replaced one of them.
    const bool native = c.is_own("compute_statistics_from_collocated_df_with_obs_entry") &&
                        c.is_own("compute_statistics_from_collocated_df") && native_pearson(c);
    std::optional<Samples> pooled;
    if (native) {
        try {
            pooled.emplace(read_samples(c, data, is_experiment));
        } catch (const ToPooledFrame &) {
            // The stations hold what only the pooled frame reads as it does: its answer.
        }
    }
    if (pooled) {
        Samples &smp = *pooled;
        // Stations without times pool nothing, and give no period to name: as if there were
        // none (as pooled_frame takes them).
        if (smp.stations == 0 || smp.rows == 0) {
            c.warning("No valid station data found for regional statistics.");
            return c.g("pd").attr("DataFrame")();
        }
        const py::list experiments = experiment_names(smp.keys, is_experiment);
        py::object sdate = pooled_date(c, smp.lo, smp.lo_obj, true);
        py::object edate = pooled_date(c, smp.hi, smp.hi_obj, false);
        const py::dict metadata = regional_metadata(c, sdate, edate);
        c.end_banner(debug);
        return regional_tables(c, smp, experiments, metadata, variable, tavg, debug);
    }

    py::object df = pooled_frame(c, data, is_experiment, false);
    if (!df) {
        c.warning("No valid station data found for regional statistics.");
        return c.g("pd").attr("DataFrame")();
    }
    df = sorted_by_time(c, df);
    const py::list experiments = experiment_names(experiment_keys(df, is_experiment),
                                                  is_experiment);
    c.at();
    py::object sdate = frame_date(df, "min"), edate = frame_date(df, "max");
    const py::dict metadata = regional_metadata(c, sdate, edate);
    c.end_banner(debug);
    return c.g("compute_statistics_from_collocated_df_with_obs_entry")(
        "df"_a = df, "station_metadata"_a = metadata, "variable"_a = variable,
        "experiments"_a = experiments, "tavg"_a = tavg, "debug"_a = debug);
}

py::object compute_regional_statistics_from_collocated_dict(zeb::Call &c) {
    auto [data, variable, tavg, debug] = c.args<Arg, Arg, Arg, Flag>();
    c.start_banner(debug);
    const ExperimentKeys is_experiment(zeb::str(variable));
    py::object df = pooled_frame(c, data, is_experiment, true);
    c.at();
    py::list subset;
    subset.append(py::str(is_experiment.obs));
    df = sorted_by_time(c, df.attr("dropna")("subset"_a = subset));
    const py::list experiments = experiment_names(experiment_keys(df, is_experiment),
                                                  is_experiment);
    c.at();
    py::object sdate = frame_date(df, "min"), edate = frame_date(df, "max");
    const py::dict metadata = regional_metadata(c, sdate, edate);
    py::object table = c.g("compute_statistics_from_collocated_df")(
        "df"_a = df, "station_metadata"_a = metadata, "variable"_a = variable,
        "experiments"_a = experiments, "tavg"_a = tavg, "debug"_a = debug);
    c.end_banner(debug);
    return table;
}

}  // namespace zeb::statistics

