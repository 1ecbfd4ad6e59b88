// stations/runs.cpp: the station runs a driver starts: the run of one variable (stations, their
// hourly series and means, the coordinate table and location map, and per time average the
// time-series table, value map and time-series figures) and the map run without a variable.
#include "parts.hpp"

#include <string>
#include <vector>

namespace zeb::stations {
namespace {

using namespace pybind11::literals;

// The three switches, read by subscript in this order (a missing one is a KeyError).
struct Switches {
    // Only these two switches are kept; show_station_timeseries_obs gets no field, and each field
    // is the Python truth value of its configuration entry.
    bool load, show_map;
};
// Looks up all three keys in a fixed order before anything is read, so a configuration missing any
// of them raises KeyError and no station data is read.
Switches read_switches(const Call &c, py::handle config, Loc loc = Loc::current()) {
    c.at(loc);
    const py::object load = config[py::str("load_station_timeseries_obs")];
    // Looked up only: a run without it is refused like one without the other two.
    [[maybe_unused]] const py::object shown = config[py::str("show_station_timeseries_obs")];
    const py::object show_map = config[py::str("show_station_map")];
    return {truth(load), truth(show_map)};
}

}  // namespace

// Formats any value with a strftime method as eight digits, so a date of 5 January 2023 gives
// "20230105"; a value without strftime raises AttributeError.
std::string day_text(const Call &c, py::handle value, Loc loc) {
    c.at(loc);
    return zeb::format(value.attr("strftime")("%Y%m%d"));
}

// Returns the pair (title, attributes), where the title reads "<region>: <var> Measurements -
// [<sdate> to <edate>] (<tavg>)" and the attributes come from get_global_attributes with that
// title as subtitle.
py::object get_plot_title_and_attrs(Call &c) {
    auto [config, readable_region, data_type, sdate, edate, var, tavg] = c.args<7>();
    const py::str plot_title(zeb::text(cat(readable_region, ": ", var, " Measurements - [", sdate,
                                           " to ", edate, "] (", tavg, ")")));
    py::object attributes = c.g("get_global_attributes")(config, "subtitle"_a = plot_title);
    return py::make_tuple(plot_title, attributes);
}

// Runs once per time average. It tags the records with their variable, may save them as a table,
// then draws the value map and possibly the time-series figures from that saved table.
py::object save_and_plot_station_data(Call &c) {
    auto [station_timeseries, output_base, save_data_format, region, data_type, tavg, suffix2,
          region_bounds, save_plot_formats, readable_region, sdate, edate, var, debug, config,
          exp, use_collocation] = c.args<Arg, Arg, Arg, Arg, Arg, Arg, Arg, Arg, Arg, Arg, Arg,
                                          Arg, Arg, Flag, Arg, Arg, Arg>();
    c.start_banner(debug);
    // The experiment, when present, goes in front of the average: exp "run1" with tavg "daily"
    // gives "run1 daily", and no experiment gives just "daily".
    const std::string mode = exp.is_none() ? zeb::format(tavg) : cat(exp, " ", tavg);
    py::object pair = c.g("get_plot_title_and_attrs")(config, readable_region, data_type, sdate,
                                                      edate, var, zeb::text(mode));
    // Only the attributes are kept. The title built here never reaches the plots, which get an
    // empty title instead.
    py::object global_attributes = unpack(pair, 2)[1];

    // The records learn their variable once, at the first time average.
    const py::str key("variable");
    const bool var_is_text = py::isinstance<py::str>(var);
    // Only records without a "variable" key are tagged, and only when var is a str. Later averages
    // over the same records therefore find the key and leave it as it is.
    for (const py::object &record : snapshot(station_timeseries))
        if (!contains(record, key) && var_is_text) record[key] = var;

    // Saving is skipped when tavg is "mean" and data_type is "mod_tavg" together, or when
    // use_collocation is true. For example, tavg "daily" with data_type "obs" and no collocation
    // is saved.
    const bool mean = is_text(tavg, "mean"), period_means = is_text(data_type, "mod_tavg");
    if (!(mean && period_means) && !truth(use_collocation))
        c.g("save_station_time_series")(
            station_timeseries, output_base, save_data_format, "debug"_a = debug,
            "suffix"_a = suffix2, "time_average"_a = tavg,
            "global_attributes"_a = global_attributes, "data_type"_a = data_type,
            "variable"_a = var, "use_collocation"_a = use_collocation);

    // The plots read the table where it was written.
    const py::str base(zeb::text(table_base(output_base, suffix2)));
    const py::str no_title("");
    // The value map is drawn on every call, even when the save above was skipped. It reads from
    // base and also writes its figure under base.
    c.g("station_value_map_plot_from_file")(
        base, save_data_format, region, data_type, tavg, region_bounds, base, save_plot_formats,
        no_title, sdate, edate, "variable"_a = var, "exp"_a = exp, "debug"_a = debug);
    // The figures need tavg not "mean" and data_type not "mod_tavg"; either one alone is enough to
    // skip them, whereas the save needed both together.
    if (!mean && !period_means)
        c.g("process_time_series_plot_from_file")(
            base, save_data_format, "model_files_dict"_a = "", "plot_file_base"_a = base,
            "save_plot_formats"_a = save_plot_formats, "config"_a = config,
            "plot_title"_a = no_title, "variable"_a = var, "tavg"_a = tavg, "debug"_a = debug,
            "use_collocation"_a = use_collocation);
    c.end_banner(debug);
    return py::none();
}

// Returns the pair (station time series, station means) on every path. The lists stay empty when
// loading is off.
py::object process_station_variable(Call &c) {
    auto [show_station_timeseries, var, config, datasets, output_base, save_data_format, region,
          data_type, region_bounds, readable_region, suffix, save_plot_formats, start_date,
          end_date, time_averages, debug, exp] = c.args<Arg, Arg, Arg, Arg, Arg, Arg, Arg, Arg,
                                                        Arg, Arg, Arg, Arg, Arg, Arg, Arg, Flag,
                                                        Arg>();
    c.start_banner(debug);
    if (debug) c.debug("Processing variable ", var, " ...");
    // The switches are read before the dates and before any reading, so a configuration missing a
    // switch stops the run early.
    const Switches on = read_switches(c, config);
    // Both dates become YYYYMMDD text for the titles and for suffix1. suffix1 joins suffix,
    // "_stations_", the variable's name part and "sdate-edate".
    const std::string sdate = day_text(c, start_date), edate = day_text(c, end_date);
    // The variable is one part of a file name, whatever it holds.
    const std::string suffix1 =
        cat(suffix, "_stations_", name_part(var), "_", sdate, "-", edate);

    // Without reading there are no stations: every average then writes nothing.
    py::object station_timeseries = py::list(), station_means = py::list();
    // read_station_data must return two items: the per-station series first and the station means
    // second.
    if (on.load) {
        py::object pair = c.g("read_station_data")(
            "config"_a = config, "datasets"_a = datasets, "start_date"_a = start_date,
            "end_date"_a = end_date, "region_bounds"_a = region_bounds, "data_type"_a = data_type,
            "debug"_a = debug, "variable"_a = var, "exp"_a = exp);
        const std::vector<py::object> parts = unpack(pair, 2);
        station_timeseries = parts[0];
        station_means = parts[1];
    }
    // This gate is the caller's argument, not the configuration switch. When it is false, the run
    // returns right after the warning, with no coordinates saved and no plots.
    if (!truth(show_station_timeseries)) {
        c.warning("No station time series to be shown for ", data_type, " (", exp,
                  "). Switch on if needed!");
        return py::make_tuple(station_timeseries, station_means);
    }

    // The experiment name, when not None, replaces data_type in the location-map title.
    const std::string who = exp.is_none() ? zeb::format(data_type) : zeb::format(exp);
    const py::str plot_title(zeb::text(cat("Station Locations (", who, "): ", var, " - ",
                                           readable_region, " [", sdate, " to ", edate, "]")));
    py::object global_attributes = c.g("get_global_attributes")(config, "subtitle"_a = plot_title);

    // The coordinates are written from station_means, but only when the time-series list is
    // non-empty.
    if (on.load && truth(station_timeseries))
        c.g("save_station_coordinates")(station_means, output_base, save_data_format,
                                        "debug"_a = debug, "suffix"_a = suffix,
                                        "global_attributes"_a = global_attributes, "exp"_a = exp);
    const py::str sdate_text(zeb::text(sdate)), edate_text(zeb::text(edate));
    // show_map gates both the location map and every per-average output. When it is off, no time
    // average is processed and only a warning is given.
    if (on.show_map) {
        // The map reads the coordinate table where it was written.
        const py::str base(zeb::text(table_base(output_base, suffix)));
        c.g("station_location_map_plot_from_file")(
            base, save_data_format, region, data_type, region_bounds, base, save_plot_formats,
            plot_title, "start_date"_a = sdate_text, "end_date"_a = edate_text,
            "variable"_a = var, "debug"_a = debug, "exp"_a = exp);
        for (const py::object &tavg : snapshot(time_averages)) {
            // Each average gets its own suffix, for example suffix1 + "_daily", so each one writes
            // and reads its own table.
            const py::str suffix2(zeb::text(suffix1 + "_" + name_part(tavg)));
            // The same station_timeseries list goes to every average, so the variable tag added on
            // the first pass is still there for the later ones.
            c.g("save_and_plot_station_data")(
                station_timeseries, output_base, save_data_format, region, data_type, tavg,
                suffix2, region_bounds, save_plot_formats, readable_region, sdate_text,
                edate_text, var, debug, config, "exp"_a = exp);
        }
    } else {
        c.warning("No station time series available after reading/extraction for ", data_type,
                  " and ", var, ".");
    }
    c.end_banner(debug);
    return py::make_tuple(station_timeseries, station_means);
}

// Reads stations without a variable, saves their coordinates and draws the location map. It always
// ends with the "no variable" warning and returns an empty dict.
py::object handle_station_map_without_variable(Call &c) {
    auto [config, datasets, start_date, end_date, region_bounds, readable_region, output_base,
          save_data_format, suffix, region, data_type, save_plot_formats, debug] =
        c.args<Arg, Arg, Arg, Arg, Arg, Arg, Arg, Arg, Arg, Arg, Arg, Arg, Flag>();
    c.start_banner(debug);
    const Switches on = read_switches(c, config);
    const std::string sdate = day_text(c, start_date), edate = day_text(c, end_date);

    py::object station_data = py::list();
    if (on.load) {
        // With variable None, read_station_data skips extracting values and returns the coordinate
        // list as its first item, which is the only item kept here.
        py::object pair = c.g("read_station_data")(
            "config"_a = config, "datasets"_a = datasets, "start_date"_a = start_date,
            "end_date"_a = end_date, "region_bounds"_a = region_bounds, "data_type"_a = data_type,
            "debug"_a = debug, "variable"_a = py::none());
        station_data = unpack(pair, 2)[0];
    }

    // This title names only data_type, since there is neither a variable nor an experiment.
    const py::str plot_title(zeb::text(cat("Station Locations (", data_type, ") - ",
                                           readable_region, " [", sdate, " to ", edate, "]")));
    py::object global_attributes = c.g("get_global_attributes")(config, "subtitle"_a = plot_title);
    if (on.load && truth(station_data))
        c.g("save_station_coordinates")(station_data, output_base, save_data_format,
                                        "debug"_a = debug, "suffix"_a = suffix,
                                        "global_attributes"_a = global_attributes);

    // The map reads the coordinate table where it was written.
    const py::str base(zeb::text(table_base(output_base, suffix)));
    // Unlike the variable run, base is computed even when show_map is off; when the map is drawn,
    // it only reads the table saved above.
    if (on.show_map)
        c.g("station_location_map_plot_from_file")(
            base, save_data_format, region, data_type, region_bounds, base, save_plot_formats,
            plot_title, "start_date"_a = zeb::text(sdate), "end_date"_a = zeb::text(edate),
            "variable"_a = py::none(), "debug"_a = debug, "exp"_a = py::none());
    else
        c.warning("No stations available after reading/extraction for ", data_type, ".");
    // This warning is given on every call, after the map or after the warning about missing
    // stations.
    c.warning("No variable(s) selected. Skipping further analysis ...");
    c.end_banner(debug);
    return py::dict();
}

}  // namespace zeb::stations
