// stations/parts.hpp: the station module's function implementations, by source file, and the
// few helpers they share. The module body (stations.cpp) binds them.
#pragma once

#include "frame.hpp"

#include <cmath>
#include <optional>
#include <string>
#include <string_view>

namespace zeb::stations {

// sources.cpp: where a run's stations come from (a station file, the datasets themselves).
py::object read_station_data(Call &c);
py::object has_stations_in_region(Call &c);
py::object get_station_coords_from_obs(Call &c);

// lists.cpp: station list files.
py::object read_stations_from_csv(Call &c);
py::object read_stations_from_txt(Call &c);

// extract.cpp: station series out of datasets (see extraction.hpp for its other sources).
py::object extract_station_timeseries(Call &c);
py::object extract_station_values(Call &c);

// runs.cpp: the station run of one variable and the map run without a variable.
py::object get_plot_title_and_attrs(Call &c);
py::object save_and_plot_station_data(Call &c);
py::object process_station_variable(Call &c);
py::object handle_station_map_without_variable(Call &c);

// tables.cpp: the station coordinate and time-series tables.
py::object save_station_coordinates(Call &c);
py::object save_station_time_series(Call &c);

// collocate.cpp: the collocation run of station tables and the pairing of series in memory.
py::object collocate_datasets(Call &c);
py::object collocate_station_data(Call &c);

// merge.cpp: observation and model station tables merged into one.
py::object merge_obs_mod(Call &c);
// merge_series.cpp: observation and model station series merged in memory.
py::object merge_obs_model_experiments(Call &c);

// The base path of a station table: "<output_base>_<suffix>", or the output base alone when
// the suffix is empty. The runs hand the same base to the plots that read the table back.
std::string table_base(py::handle output_base, py::handle suffix, Loc loc = Loc::current());

// `value.strftime("%Y%m%d")`: the day of a date as the runs write it in names and titles.
std::string day_text(const Call &c, py::handle value, Loc loc = Loc::current());

// The hourly index of a period's station series: every full hour from start_date to end_date,
// both included; an end that is a calendar date (midnight) ends at 23:00 of that day.
py::object hourly_index(const Call &c, py::handle start_date, py::handle end_date,
                        Loc loc = Loc::current());

// The times of one station series as one DatetimeIndex, as pandas' `to_datetime` reads them;
// where pandas holds them in no one zone (times with and without a zone, or of different
// zones), each time with a zone is taken as its UTC time and the index holds naive UTC times.
// pandas' own error where it reads no date-time passes on.
py::object series_times(const Call &c, const py::object &times, Loc loc = Loc::current());

// True for a DatetimeIndex of times with a zone. Where such times meet times without one (two
// series, a series and the period's hourly index), both are taken as naive UTC times
// (utc_wall_times): a time with a zone is its UTC time, one without is a UTC time already.
inline bool zoned_times(const py::object &index) { return !index.attr("tz").is_none(); }

// A value placed inside a file name: one component, whatever it holds.
inline std::string name_part(py::handle value, Loc loc = Loc::current()) {
    return file_name_component(zeb::format(value, loc));
}

// `np.fromiter(items, dtype=object, count=n)`: the first n items as they are, never unpacked
// into a second dimension the way np.array would unpack items that are sequences.
inline py::object object_array(const py::object &np, py::handle items, size_t n) {
    return np.attr("fromiter")(items, py::arg("dtype") = "object", py::arg("count") = n);
}

// An object array of n rows, each holding the one NaN: `np.empty(n, dtype=object)` filled,
// not `np.full`, which in numpy 2.0 gives every row a float of its own (24 bytes a row).
inline py::object nan_objects(const py::object &np, size_t n) {
    py::object column = np.attr("empty")(n, py::arg("dtype") = "object");
    column.attr("fill")(py::float_(NAN));
    return column;
}

// `np.asarray(values)` where that is a one-dimensional array of numbers (bool, integer or
// float); nothing for anything else, also where the conversion fails with an ordinary error.
std::optional<py::object> number_array(const Call &c, const py::object &values,
                                       Loc loc = Loc::current());

// The values of a variable of a dataset's station records, shaped as the records are
// (`shape`): a variable of no dimension holds one value for the whole file (a file of one
// station), which every record takes. A variable with dimensions keeps its values.
inline py::object per_record(const Call &c, const py::object &values, py::handle shape,
                             Loc loc = Loc::current()) {
    c.at(loc);
    if (values.attr("ndim").cast<int>() != 0) return values;
    return c.g("np", loc).attr("broadcast_to")(values, shape);
}

// The five keys of a station record, in their order.
struct RecordKeys {
    py::str lat{"lat"}, lon{"lon"}, site_id{"site_id"}, site_name{"site_name"},
        elevation{"elevation"};
};

inline py::dict station_record(const RecordKeys &k, py::handle lat, py::handle lon,
                               py::handle site_id, py::handle site_name, py::handle elevation) {
    py::dict d;
    d[k.lat] = lat;
    d[k.lon] = lon;
    d[k.site_id] = site_id;
    d[k.site_name] = site_name;
    d[k.elevation] = elevation;
    return d;
}

// A run that cannot go on: the error line, then SystemExit(1). Raised, never exit(): the
// caller's handlers flush and its finally blocks run.
[[noreturn]] inline void exit_status_1(const Call &c, const std::string &line,
                                       Loc loc = Loc::current()) {
    c.error({line, loc});
    py::set_error(py::handle(PyExc_SystemExit), py::int_(1));
    throw py::error_already_set();
}

// Exact text comparison, as `value == "text"` is for a str (False for any other type).
inline bool is_text(py::handle value, const char *text) {
    return py::isinstance<py::str>(value) && value.equal(py::str(text));
}

// A numpy dtype kind of numbers: bool, integer (signed or not) or float.
inline bool is_number_kind(std::string_view kind) {
    return kind == "b" || kind == "i" || kind == "u" || kind == "f";
}

// Model data hold grids, not stations.
inline bool is_model_type(py::handle data_type) {
    return is_text(data_type, "mod") || is_text(data_type, "mod_tavg") ||
           is_text(data_type, "mod_tuv3k");
}

}  // namespace zeb::stations
