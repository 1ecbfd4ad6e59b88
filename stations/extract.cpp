// stations/extract.cpp: station series out of datasets: one station's raw series from one
// dataset (extract_station_timeseries) and the gap-free hourly series and period means of a
// station list (extract_station_values).
//
// The hourly extraction reads every dataset once, whatever the number of stations: the time
// axis, the period window, the dataset's frame or arrays, for grids one nearest-point gather
// for all stations, for records with their own coordinates their distinct positions (a
// station measures its distance only to those within reach in latitude), and for station
// records their ids and their times on the hourly axis are made on first use and kept for the
// call. Its results, log lines and stops are those of asking extract_station_timeseries
// station by station, which is what it does when a caller has rebound that function; but a
// station outside a grid's cells is not asked for, and the call names all such stations in one
// warning line.
//
// A record without a latitude or longitude (NaN) has no position: it is never the nearest one
// and never within station_radius, so that it costs neither its dataset nor its neighbours
// anything.
//
// What the extraction takes as it is, or leaves out, it says once, not hour by hour: a grid
// whose selection keeps a further dimension beside time (a level dimension it does not know)
// gives no values and is named once per dataset, no station asking it; so are the times of a
// dataset that fall between the hours of the hourly axis, and the records of a dataset that
// have no position; a station whose model station records all lie beyond station_radius takes
// the nearest one's values and is named once; and the first dataset whose variable carries a
// unit other than the one the station tables write beside its values is named once per call.
//
// Its sources: raw.cpp reads one dataset for one station (what extract_station_timeseries
// does), grid.cpp decides where a station lies on a grid (inside its cells or not), hourly.cpp
// fills the stations' hourly rows, positions.cpp and nearby.cpp index a dataset's positions and
// station records for all stations; this file holds the module functions.
#include "extraction.hpp"
#include "times.hpp"

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zeb::stations {
namespace {

using namespace pybind11::literals;

// The data type's names of the value variable and the coordinates, and the key of the site id
// in its records. A mapping that cannot be made ends the run.
struct RunNames {
    DatasetNames dataset;
    py::object site_key;
};

// The unit the mapping gives the variable, which the station tables write beside its values;
// None where the record offers none.
py::object table_unit(const Call &c, const py::object &record) {
    try {
        c.at();
        return record.attr("get")("unit");
    } catch (py::error_already_set &e) {
        if (!is_exception(e)) throw;
    }
    return py::none();
}

RunNames run_names(const Call &c, py::handle variable, py::handle data_type) {
    RunNames n;
    try {
        py::object mapping = c.g("get_variable_mapping");
        py::object record = mapping("data_type"_a = data_type, "variable"_a = variable);
        n.dataset.mapped = record[py::str("mapped_name")];
        n.dataset.unit = table_unit(c, record);
        py::object roles = mapping("data_type"_a = data_type).attr("get")("coords", py::dict());
        c.at();
        py::object role = roles.attr("get");
        n.dataset.time = zeb::times::time_field(c, roles);  // as the observation loader reads it
        n.dataset.lat = role("lat", "lat");
        n.dataset.lon = role("lon", "lon");
        n.site_key = role("site_id", "site_id");
    } catch (py::error_already_set &e) {
        if (!is_exception(e)) throw;
        exit_status_1(c, cat("Could not map variable '", variable, "' for data_type '", data_type,
                             "': ", e.value()));
    }
    return n;
}

// A coordinate the gather can take as it is: an int or a float converts exactly as the
// extraction's own float parameters do.
bool plain_number(py::handle v) {
    return py::isinstance<py::float_>(v) || py::isinstance<py::int_>(v);
}

// Every station's place up front, for the datasets that gather all stations at once. A record
// that cannot be read here fails later, when the station loop reaches it.
std::vector<StationPlace> station_places(const Call &c, const std::vector<py::object> &stations) {
    std::vector<StationPlace> places(stations.size());
    for (size_t k = 0; k < stations.size(); ++k) {
        StationPlace &p = places[k];
        try {
            c.at();
            p.lat = stations[k][py::str("lat")];
            p.lon = stations[k][py::str("lon")];
        } catch (py::error_already_set &e) {
            if (!is_exception(e)) throw;
            continue;
        }
        if (!plain_number(p.lat) || !plain_number(p.lon)) continue;
        try {
            p.lat_value = p.lat.cast<double>();
            p.lon_value = p.lon.cast<double>();
            p.numeric = true;
        } catch (py::error_already_set &e) {
            if (!is_exception(e)) throw;
        } catch (py::cast_error &) {
        }
    }
    return places;
}

// The stations kept (those with both coordinates), in order: their places in the station list,
// and per station its series entry and its mean entry, each a copy of its record.
struct Entries {
    std::vector<size_t> kept;
    py::list series, means;
};

// Station by station: the record's fields, the station's row of hourly values filled by the
// run, its two entries.
Entries station_entries(const Call &c, HourlyRun &run, const std::vector<py::object> &stations,
                        const py::object &hourly, const py::object &site_key, float *rows) {
    const size_t hours = py::len(hourly);
    Entries out;
    py::object middle;
    py::object copy = c.builtin("dict");
    for (size_t i = 0; i < stations.size(); ++i) {
        const py::object &record = stations[i];
        c.at();
        py::object site_id = record.attr("get")("site_id", "unknown");
        py::object lat = record[py::str("lat")];
        py::object lon = record[py::str("lon")];
        py::object site_text = site_id;
        if (py::isinstance<py::bytes>(site_id)) site_text = site_id.attr("decode")();
        if (lat.is_none() || lon.is_none()) continue;

        run.fill(i, site_id, zeb::format(site_text), rows + i * hours);

        c.at();
        py::object ts_entry = copy(record);
        ts_entry[site_key] = site_text;
        out.series.append(ts_entry);
        if (!middle) {
            c.at();
            middle = hourly[py::int_(hours / 2)];
        }
        py::object mean_entry = copy(record);
        mean_entry[site_key] = site_text;
        mean_entry[py::str("time")] = middle;
        out.means.append(mean_entry);
        out.kept.push_back(i);
    }
    return out;
}

// Pauses the cyclic collector while the result's many lists are made: each young-generation
// collection would walk every fresh list again. The collector is the process's, not this
// call's: Python code that runs meanwhile runs without it too, whether this call runs it (a
// finalizer of a value an entry lets go, the __eq__ of a key of the caller's record) or another
// thread, which the global lock lets in whenever Python code runs here. Its state comes back
// on every path.
ScopeGuard collector_paused() {
    py::object gc = py::module_::import("gc");
    if (!truth(gc.attr("isenabled")())) return {py::object(), py::object(), ""};
    return {gc.attr("disable"), gc.attr("enable"), "enabling the collector again"};
}

// The hourly lists and means of the stations kept, in their order: each series entry takes the
// times and its row's values, each mean entry its row's NaN-ignoring mean (NaN without a value).
void add_values(const Call &c, const py::object &np, const Entries &entries,
                const py::object &matrix, const float *rows, const py::object &hourly,
                py::handle variable, size_t stations) {
    const size_t hours = py::len(hourly);
    const std::vector<size_t> &kept = entries.kept;
    py::object time_list = c.builtin("list")(hourly);
    std::vector<bool> has_value(kept.size(), false);
    py::list with_values;
    for (size_t k = 0; k < kept.size(); ++k) {
        const float *row = rows + kept[k] * hours;
        for (size_t h = 0; h < hours; ++h)
            if (!std::isnan(row[h])) {
                has_value[k] = true;
                break;
            }
        if (has_value[k]) with_values.append(kept[k]);
    }
    std::vector<double> means;
    if (py::len(with_values) > 0) {
        c.at();
        py::object picked = py::len(with_values) == stations
                                ? matrix
                                : matrix.attr("take")(with_values, "axis"_a = 0);
        py::list found =
            np.attr("nanmean")(picked, "axis"_a = 1).attr("astype")("float64").attr("tolist")();
        for (py::handle m : found) means.push_back(m.cast<double>());
    }
    const ScopeGuard paused = collector_paused();
    size_t next_mean = 0;
    py::str time_key("time");
    py::object list = c.builtin("list");
    for (size_t k = 0; k < kept.size(); ++k) {
        c.at();
        py::object entry = entries.series[k];
        entry[time_key] = list(time_list);
        entry[variable] = matrix[py::int_(kept[k])].attr("tolist")();
        py::object mean_entry = entries.means[k];
        mean_entry[variable] = py::float_(has_value[k] ? means[next_mean++] : NAN);
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Module functions

py::object hourly_index(const Call &c, py::handle start_date, py::handle end_date, Loc loc) {
    // The bounds as the extraction window and the observation loader read them.
    py::object start = zeb::times::period_bound(c, "start_date", start_date, loc).instant;
    py::object end = zeb::times::period_bound(c, "end_date", end_date, loc).instant;
    py::object pd = c.g("pd", loc);
    c.at(loc);
    end = pd.attr("to_datetime")(end);
    // A calendar date (midnight, no time of day) stands for its whole day, as in the
    // extraction window: the index ends at its 23:00.
    if (py::hasattr(end, "normalize") && truth(compare("eq", end, end.attr("normalize")())))
        end = end + pd.attr("Timedelta")("hours"_a = 23);
    return pd.attr("date_range")("start"_a = start, "end"_a = end, "freq"_a = "1h");
}

py::object extract_station_timeseries(Call &c) {
    auto [ds, idx, time_field, var_field, lat, lon, lat_field, lon_field, site_id, variable,
          station_radius, start_date, end_date, model_level, debug] = c.args<15>();
    try {
        Source s = prepare(c, ds, time_field, var_field, lat_field, lon_field, model_level,
                           start_date, end_date);
        std::optional<Raw> raw = select(c, s, idx, lat, lon, site_id, station_radius);
        if (!raw) return py::none();
        return build(c, *raw, site_id, lat, lon, variable);
    } catch (py::error_already_set &e) {
        if (!is_exception(e)) throw;
        failed_extraction(c, e, site_id, idx);
    }
}

py::object extract_station_values(Call &c) {
    auto [datasets, station_coords, variable, start_date, end_date, data_type, station_radius,
          model_level, debug] = c.args<Arg, Arg, Arg, Arg, Arg, Arg, Arg, Arg, Flag>();
    c.start_banner(debug);
    if (variable.is_none() || is_text(variable, "") || is_text(variable, "None")) {
        if (debug) c.debug("No variable given - returning station coordinates only.");
        return py::make_tuple(station_coords, py::list());
    }
    py::object hourly = hourly_index(c, start_date, end_date);
    const RunNames names = run_names(c, variable, data_type);
    const std::vector<py::object> stations = snapshot(station_coords);
    HourlyRun run(c, snapshot(datasets), hourly, names.dataset, variable, data_type,
                  station_radius, model_level, debug, debug, start_date, end_date,
                  c.is_own("extract_station_timeseries"));

    // One float32 row of hourly values per station, NaN until a dataset gives a value.
    py::object np = c.g("np");
    c.at();
    py::object matrix = np.attr("full")(py::make_tuple(stations.size(), py::len(hourly)), NAN,
                                        "dtype"_a = "float32");
    py::buffer_info cells = py::buffer(matrix).request(true);
    float *rows = static_cast<float *>(cells.ptr);
    run.set_stations(station_places(c, stations));
    const Entries entries = station_entries(c, run, stations, hourly, names.site_key, rows);
    add_values(c, np, entries, matrix, rows, hourly, variable, stations.size());

    run.warn_outside_stations();
    if (debug) c.debug("Total stations processed: ", entries.kept.size());
    c.end_banner(debug);
    return py::make_tuple(entries.series, entries.means);
}

}  // namespace zeb::stations
