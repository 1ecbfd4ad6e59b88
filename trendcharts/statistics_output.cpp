// trendcharts/statistics_output.cpp: the statistics table written beside a collocated data
// table: regional statistics with their bar charts, or per-station statistics.
#include <limits>
#include <string>
#include <vector>

#include "trendcharts.hpp"
#include "writes.hpp"

namespace trendcharts {
namespace {

using namespace pybind11::literals;

// "<base>_stats.csv" beside the data table. Only a data-file extension is taken off the base:
// a base such as "run_stations_PM2.5_..._daily" has none, and cutting at its last "." would
// make every period and time average of a dotted variable write one file.
std::string statistics_base(const zeb::Call &c, const py::object &data_file_base) {
    py::object path = c.g("os").attr("path");
    c.at();
    std::vector<py::object> parts = zeb::unpack(path.attr("splitext")(data_file_base), 2);
    const std::string extension = zeb::str(parts[1].attr("lower")());
    if (extension == ".csv" || extension == ".nc" || extension == ".nc4" ||
        extension == ".netcdf")
        return zeb::str(parts[0]);
    return zeb::str(data_file_base);
}

}  // namespace

py::object extend_process_time_series_with_stats(zeb::Call &c) {
    using A = zeb::Arg;
    auto [data_file_base, variable, tavg, debug, use_collocation, save_plot_formats, data] =
        c.args<A, A, A, zeb::Flag, A, A, A>();
    c.start_banner(debug);
    if (!use_collocation.truth()) return py::none();

    py::object stats_df = c.g("compute_regional_statistics")(
        "data"_a = data, "variable"_a = variable, "tavg"_a = tavg, "debug"_a = debug);
    c.at();
    if (zeb::truth(stats_df.attr("empty"))) {
        c.warning("No statistics were computed.");
        return py::none();
    }
    const std::string base = statistics_base(c, data_file_base);
    const std::string stats_csv = base + "_stats.csv";
    zeb::csv_beside(c, stats_df, stats_csv);
    c.info("Saved station statistics to: ", stats_csv);
    // The charts' name is cut at its last "." by the chart writer: the format list after it
    // goes, "<base>_stats_plot" stays.
    c.g("plot_statistics")("stats_file"_a = zeb::text(stats_csv),
                           "output_file"_a = zeb::text(base + "_stats_plot." +
                                                       zeb::str(save_plot_formats)),
                           "save_plot_formats"_a = save_plot_formats, "debug"_a = debug);
    c.end_banner(debug);
    return py::none();
}

py::object extend_process_time_series_with_stats2(zeb::Call &c) {
    using A = zeb::Arg;
    auto [data_file_base, variable, tavg, debug, use_collocation, data] =
        c.args<A, A, A, zeb::Flag, A, A>();
    c.start_banner(debug);
    if (!use_collocation.truth()) return py::none();

    py::object pd = c.g("pd");
    const std::string variable_text = zeb::format(variable);
    const py::str prefix = zeb::text(variable_text + "_");
    const py::str obs_key = zeb::text(variable_text + "_obs");
    const py::float_ nan(std::numeric_limits<double>::quiet_NaN());
    py::list tables;
    for (const auto &[site_id, station] : zeb::items(data)) {
        c.at();
        py::object times = pd.attr("to_datetime")(station[py::str("time")]);
        py::object frame = pd.attr("DataFrame")(py::dict("time"_a = times));
        py::list experiments;
        for (const py::object &key : zeb::snapshot(station)) {
            c.at();
            if (zeb::truth(key.attr("startswith")(prefix)) && !key.equal(obs_key))
                experiments.append(key.attr("replace")(prefix, ""));
        }
        // A column the station lacks is all missing.
        auto column = [&](const py::object &key) -> py::object {
            c.at();
            if (station.contains(key)) return station[key];
            py::list missing;
            for (Py_ssize_t i = 0, n = py::len(times); i < n; ++i) missing.append(nan);
            return missing;
        };
        frame[obs_key] = column(obs_key);
        for (const py::object &experiment : zeb::snapshot(experiments)) {
            const py::str key = zeb::text(zeb::cat(variable_text, "_", experiment));
            frame[key] = column(key);
        }
        // A station without times has no period and nothing to give.
        if (py::len(frame) == 0) continue;
        c.at();
        py::object first = times.attr("min")(), last = times.attr("max")();
        py::dict metadata;
        metadata["SID"] = site_id;
        metadata["NAME"] = station_name(c, station, site_id);
        metadata["LAT"] = station.attr("get")("lat", nan);
        metadata["LON"] = station.attr("get")("lon", nan);
        metadata["ELE"] = station.attr("get")("elevation_m", nan);
        metadata["SDATE"] = first.attr("strftime")("%Y-%m-%d");
        metadata["EDATE"] = last.attr("strftime")("%Y-%m-%d");
        tables.append(c.g("compute_statistics_from_collocated_df")(
            "df"_a = frame, "station_metadata"_a = metadata, "variable"_a = variable,
            "experiments"_a = experiments, "tavg"_a = tavg, "debug"_a = debug));
    }
    if (py::len(tables) > 0) {
        py::object table = pd.attr("concat")(tables);
        const std::string stats_csv = statistics_base(c, data_file_base) + "_stats.csv";
        zeb::csv_beside(c, table, stats_csv);
        c.info("Saved station statistics to: ", stats_csv);
    }
    c.end_banner(debug);
    return py::none();
}

}  // namespace trendcharts
