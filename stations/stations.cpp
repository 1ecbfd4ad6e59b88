// stations/stations.cpp: the station module's body: its imports and its functions, in order,
// grouped by the source that implements them (see parts.hpp): runs.cpp, sources.cpp, extract.cpp
// (with raw.cpp, grid.cpp and hourly.cpp), tables.cpp (with long_table.cpp), collocate.cpp,
// merge.cpp and merge_series.cpp.
#include "parts.hpp"
#include "imports.hpp"

namespace {

using zeb::Param;
using zeb::Type;
namespace st = zeb::stations;

// How a station is looked up on a grid, in the words of the two extraction functions' docs.
constexpr const char *kGridRule =
    "Stations on a grid (a value variable with 'lat' and 'lon' dimensions): a grid's "
    "cells reach, per axis, half a grid spacing beyond its outermost nodes (the spacing "
    "between the two outermost nodes at that end); a latitude row whose pole lies within "
    "one grid spacing reaches the pole, and an axis of a single node reaches "
    "station_radius; longitudes that go all the way round have no edge. A station inside "
    "the cells as given takes the nearest grid point exactly as sel(lat=..., lon=..., "
    "method='nearest') finds it. Otherwise its longitude is put into the grid's "
    "convention (0..360 when a grid longitude exceeds 180, else -180..180), and a station "
    "between the last and the first node of a grid that goes all the way round takes the "
    "nearer of the two. A station outside the cells gets no values from the grid, and "
    "each call names such stations in one warning line.";

// The station runs a driver starts (runs.cpp).
void define_runs(zeb::Body &b) {
    // Each b.def binds a module function to its implementation. The name list gives the positional
    // order callers use. A bare string is a required argument, and Param(name, default) gives a
    // default. All seven arguments of this one are required.
    b.def("get_plot_title_and_attrs",
          {"config", "readable_region", "data_type", "sdate", "edate", "var", "tavg"},
          st::get_plot_title_and_attrs,
          "The title of a station time-series table, '<readable_region>: <var> Measurements - "
          "[<sdate> to <edate>] (<tavg>)', and the file attributes that carry it as subtitle.\n"
          "\n"
          "Returns:\n"
          "    (plot_title, global_attributes)");
    // Only exp and use_collocation have defaults (None). They sit after the fifteen required
    // names, and callers pass those fifteen by position in this order, so inserting a name earlier
    // in the list shifts every later argument.
    b.def("save_and_plot_station_data",
          {"station_timeseries", "output_base", "save_data_format", "region", "data_type",
           "tavg", "suffix2", "region_bounds", "save_plot_formats", "readable_region", "sdate",
           "edate", "var", "debug", "config", Param("exp", py::none()),
           Param("use_collocation", py::none())},
          st::save_and_plot_station_data,
          "One time average of a station run: the station time-series table at "
          "'<output_base>_<suffix2>' (not for 'mean' of 'mod_tavg', nor in collocation mode), "
          "its station value map and, unless the average is 'mean' or the data 'mod_tavg', its "
          "time-series figures. Station records without a 'variable' get var.");
    // There are sixteen required names and exp defaulting to None. The returned pair has the same
    // names as read_station_data's result, and the stations and means come only when
    // config['load_station_timeseries_obs'] is set.
    b.def("process_station_variable",
          {"show_station_timeseries", "var", "config", "datasets", "output_base",
           "save_data_format", "region", "data_type", "region_bounds", "readable_region",
           "suffix", "save_plot_formats", "start_date", "end_date", "time_averages", "debug",
           Param("exp", py::none())},
          st::process_station_variable,
          "The station run of one variable: the stations and their hourly series and means "
          "(when config['load_station_timeseries_obs']), then, when show_station_timeseries, "
          "the station coordinate table and, when config['show_station_map'], the station "
          "location map and per time average the time-series table, value map and time-series "
          "figures.\n"
          "\n"
          "Returns:\n"
          "    (station_timeseries, station_means)");
    // debug defaults to py::bool_(false), a Python False. collocate_datasets, by contrast,
    // defaults its debug to None.
    b.def("handle_station_map_without_variable",
          {"config", "datasets", "start_date", "end_date", "region_bounds", "readable_region",
           "output_base", "save_data_format", "suffix", "region", "data_type",
           "save_plot_formats", Param("debug", py::bool_(false))},
          st::handle_station_map_without_variable,
          "Generate and save station coordinate maps when no variables are selected.");

}

// Where a run's stations come from (sources.cpp).
void define_sources(zeb::Body &b) {
    // variable defaults to the text 'PM2.5', so a call that omits it still extracts hourly series.
    // The coordinate-only form (station_coords, []) comes from passing no variable explicitly, or
    // from data_type 'mod_tavg'.
    b.def("read_station_data",
          {"config", "datasets", "start_date", "end_date", "region_bounds", "data_type",
           Param("debug", py::bool_(false)), Param("variable", py::str("PM2.5")),
           Param("exp", py::none())},
          st::read_station_data,
          "Read station metadata from a CSV or TXT station file named in config, or fall back "
          "to the stations of the datasets inside the region, and extract their hourly series "
          "when a variable is given.\n"
          "\n"
          "Returns:\n"
          "    (station_timeseries, station_means), or (station_coords, []) without a variable "
          "or for 'mod_tavg'");
    // Both arguments are required. Bounds with min_lon greater than max_lon still describe a band
    // running east across the date line, and get_station_coords_from_obs applies this same test.
    // Changing the rule here therefore changes which stations both of them keep.
    b.def("has_stations_in_region", {"dataset", "region_bounds"}, st::has_stations_in_region,
          "True when any latitude/longitude point of the dataset lies inside region_bounds "
          "(min_lat, max_lat, min_lon, max_lon), bounds included: the region test of "
          "get_station_coords_from_obs. The band runs east from min_lon to max_lon and holds "
          "every longitude whose meridian lies on it, in either convention (120 to -120, "
          "across the date line, and 120 to 240 both hold 150 and 200, not 300); bounds within "
          "-180..180 from west to east compare the longitudes as stored (350 is not in -20 to "
          "10). The observation loader (load_observations) tests its files otherwise: a "
          "station in either convention is inside whatever the bounds.");
    // Only the file path is required. The delimiter is found from the content, so what must match
    // are the five column headers, spelled exactly as listed.
    b.def("read_stations_from_csv", {"station_file", Param("debug", py::bool_(false))},
          st::read_stations_from_csv,
          "Read station metadata from a CSV file with the columns 'Site ID', 'Site Name', "
          "'Latitude', 'Longitude' and 'Altitude (m)' (delimiter detected from the content).");
    // network and suffix fill the array names, so network 'N' and suffix 's' look for
    // lat_<prefix>N_s and lon_<prefix>N_s. All four leading arguments are required, and only debug
    // has a default.
    b.def("read_stations_from_txt",
          {"station_file", "network", "suffix", "data_type", Param("debug", py::bool_(false))},
          st::read_stations_from_txt,
          "Read station coordinates from a TXT file holding the arrays "
          "lat_<prefix><network>_<suffix> = [...] and lon_<prefix><network>_<suffix> = [...] "
          "(prefix 'wet_' or 'con_' by station type; arrays may run over several lines).");
    // The Type tags match the annotations written in the signed_doc signature. That signature
    // repeats the defaults (unit=None, debug=False) as text, so changing a default here means
    // editing the text too. Grid ids count up from G0000, so the fourth grid point inside the
    // region gets G0003.
    b.def("get_station_coords_from_obs",
          {Param("datasets", Type::List), Param("data_type", Type::Str),
           Param("region_bounds", Type::Tuple), Param("region_name", Type::Str), "variable",
           Param("unit", py::none(), Type::Str), Param("debug", py::bool_(false))},
          st::get_station_coords_from_obs,
          zeb::signed_doc(
              "get_station_coords_from_obs(datasets: List[xr.Dataset], data_type: str, "
              "region_bounds: Tuple[float, float, float, float], region_name: str, "
              "variable: Optional[str], unit: Optional[str] = None, debug: bool = False) -> "
              "List[Dict[str, Any]]\n"
              "\n"
              "Station records (lat, lon, site_id, site_name, elevation) of the distinct "
              "station positions inside the region, or of every grid point inside it for model "
              "data (ids G0000, G0001, ...), inside as has_stations_in_region finds it. "
              "Grid longitudes are given on -180..180 (a grid on 0..360 is wrapped, and so are "
              "bounds beyond 180; bounds 360 degrees apart take every longitude); extracting "
              "the records from the same grid gives each grid point its own values."));
}

// Station series out of datasets (extract.cpp).
void define_extraction(zeb::Body &b) {
    // idx and site_id carry no Type tag, matching Optional[int] and Any in the signature.
    // kGridRule is wrapped in std::string because the signature text and "\n" form one literal.
    // Two char pointers cannot be added, so the std::string is what makes the + a concatenation.
    b.def("extract_station_timeseries",
          {"ds", "idx", Param("time_field", Type::Str), Param("var_field", Type::Str),
           Param("lat", Type::Float), Param("lon", Type::Float), Param("lat_field", Type::Str),
           Param("lon_field", Type::Str), "site_id", Param("variable", Type::Str),
           "station_radius", "start_date", "end_date",
           Param("model_level", py::int_(0), Type::Int), Param("debug", py::bool_(false))},
          st::extract_station_timeseries,
          zeb::signed_doc(
              "extract_station_timeseries(ds: xr.Dataset, idx: Optional[int], time_field: str, "
              "var_field: str, lat: float, lon: float, lat_field: str, lon_field: str, "
              "site_id: Any, variable: str, station_radius: float, start_date: Any, "
              "end_date: Any, model_level: int = 0, debug: bool = False) -> "
              "Optional[Dict[str, List[Any]]]\n"
              "\n"
              "One station's raw series of one variable from one dataset (model grid with or "
              "without levels, station records, or rows with their own coordinates), or None "
              "when the dataset holds nothing usable for the station.\n"
              "\n" + std::string(kGridRule)));
    // zeb::optional gives variable the Optional[str] the signature shows. The radius default is
    // 0.05 degrees here, against 0.1 for collocate_station_data. With start and end on the same
    // calendar date, both at midnight, the hourly index holds 24 steps, 00:00 to 23:00.
    b.def("extract_station_values",
          {Param("datasets", Type::List), Param("station_coords", Type::List),
           zeb::optional(Param("variable", Type::Str)), "start_date", "end_date",
           Param("data_type", Type::Str), Param("station_radius", py::float_(0.05), Type::Float),
           Param("model_level", py::int_(0), Type::Int), Param("debug", py::bool_(false))},
          st::extract_station_values,
          zeb::signed_doc(
              "extract_station_values(datasets: List[xr.Dataset], station_coords: "
              "List[Dict[str, Any]], variable: Optional[str], start_date: Any, end_date: Any, "
              "data_type: str, station_radius: float = 0.05, model_level: int = 0, "
              "debug: bool = False) -> Tuple[List[Dict[str, Any]], List[Dict[str, Any]]]\n"
              "\n"
              "Gap-free hourly series (float32, NaN where no dataset has a value) and period "
              "means per station, later datasets overriding earlier ones hour by hour. The "
              "hourly index runs from start_date to end_date; an end_date that is a calendar "
              "date (midnight) takes in its whole day, up to 23:00. Each bound is read as "
              "load_observations reads it: one with a time zone as its UTC time.\n"
              "\n" + std::string(kGridRule)));

}

// The station tables (tables.cpp).
void define_tables(zeb::Body &b) {
    // These two dicts are the coords_mapping defaults, each mapping a role to its own name. The
    // tables look roles up with get(role, role), so a caller's mapping that leaves out a role also
    // falls back to that role's own name.
    py::dict lat_lon, time_lat_lon;
    // This gives {'lat': 'lat', 'lon': 'lon'} for the coordinate table, which has no time column.
    for (const char *role : {"lat", "lon"}) lat_lon[role] = role;
    // This gives {'time': 'time', 'lat': 'lat', 'lon': 'lon'}. The time role names the entry key
    // read as each station's time list.
    for (const char *role : {"time", "lat", "lon"}) time_lat_lon[role] = role;
    // An empty or otherwise falsy station_data only warns and returns None, with no file written.
    // A failed save is logged as an error rather than raised. For three records, station_number
    // holds 1, 2, 3 in the first column.
    b.def("save_station_coordinates",
          {"station_data", "output_base_name", Param("save_format", py::str("csv")),
           Param("debug", py::bool_(false)), Param("suffix", py::str("")),
           Param("coords_mapping", lat_lon), Param("variable_units", py::none()),
           Param("global_attributes", py::none()), Param("exp", py::none())},
          st::save_station_coordinates,
          "Write the station coordinate table '<output_base_name>_<suffix>.<save_format>' "
          "(without '_<suffix>' when suffix is empty): one row per station record, in order, "
          "with 'station_number' (1 to N), 'site_id', 'site_name', the latitude and longitude "
          "and 'elevation_m'.");
    // time_average 'raw' or 'mean' gives one row per time step, and any other text is averaged
    // through compute_time_average. A key whose value is not a list gives one row labelled 'mean'.
    // With variable 'PM2.5' and use_collocation set, the leading value column is 'PM2.5_obs', and
    // its unit is looked up under 'PM2.5', the name up to the first '_'.
    b.def("save_station_time_series",
          {"station_data", "output_base_name", Param("save_format", py::str("csv")),
           Param("debug", py::bool_(false)), Param("suffix", py::str("")),
           Param("time_average", py::str("raw")), Param("coords_mapping", time_lat_lon),
           Param("variable_units", py::none()), Param("global_attributes", py::none()),
           Param("data_type", py::none()), Param("col_type", py::bool_(false)),
           Param("variable", py::none()), Param("use_collocation", py::none())},
          st::save_station_time_series,
          "Write the long station time-series table '<output_base_name>_<suffix>."
          "<save_format>': one row per station, value key and time step ('raw', 'mean'), per "
          "averaging period (other averages, through compute_time_average) or per single "
          "value, with 'time', 'site_id', 'site_name', 'lat', 'lon', 'elevation_m', the value "
          "columns ('<variable>' or, in collocation mode, '<variable>_obs' first, the others "
          "by name), 'average_type' and 'n_valid'.");

}

// The collocation of observation and model station data (collocate.cpp, merge.cpp,
// merge_series.cpp).
void define_collocation(zeb::Body &b) {
    // All seven trailing arguments default to None, debug included, whereas most functions here
    // default debug to False. The observation and model tables it merges must already have been
    // written by station runs with the same output_base, region, variable, dates and time average.
    b.def("collocate_datasets",
          {"show_station_timeseries", "config", "data_type", "output_base", "suffix", "region",
           "readable_region", "region_bounds", "read_data_format", "save_data_format",
           "save_plot_formats", "start_date", "end_date", "obs_type", "mod_type",
           "time_averages", Param("use_tavg", py::none()), Param("station_suffix", py::none()),
           Param("model", py::none()), Param("var", py::none()),
           Param("experiments", py::none()), Param("debug", py::none()),
           Param("use_collocation", py::none())},
          st::collocate_datasets,
          "The collocation run of one variable: per time average, the observation table "
          "'<output_base>_<obs_type>_<region>_station_locations_stations_<var>_<sdate>-<edate>_"
          "<tavg>' and one model table per experiment "
          "'<output_base>_<exp>_<model>_<region><station_suffix>_stations_<var>_<sdate>-<edate>_"
          "<tavg>' (the model part '<model>_<tavg><station_suffix>' with use_tavg), both written "
          "by earlier station runs, merged into one collocated table in ug/m3 (merge_obs_mod), "
          "then its station location and value maps and, unless the average is 'mean' or the "
          "model type 'mod_tavg', its time-series figures (with use_collocation the collocation "
          "and bias time series and the statistics table with its bar charts).");
    // Observations are matched by site id, so station_radius (0.1 degrees by default) only bounds
    // how far the nearest model series may lie from the station. The result is a triple: the
    // paired hourly values, their means, and one frame per station with a model series.
    b.def("collocate_station_data",
          {Param("station_timeseries_obs", Type::List),
           Param("station_timeseries_mod", Type::List), Param("station_coords", Type::List),
           Param("start_date", Type::Str), Param("end_date", Type::Str),
           zeb::optional(Param("experiment", Type::Str)),
           zeb::optional(Param("variable", Type::Str)),
           Param("station_radius", py::float_(0.1), Type::Float),
           Param("debug", py::bool_(false))},
          st::collocate_station_data,
          zeb::signed_doc(
              "collocate_station_data(station_timeseries_obs: List[Dict[str, Any]], "
              "station_timeseries_mod: List[Dict[str, Any]], station_coords: "
              "List[Dict[str, Any]], start_date: str, end_date: str, experiment: Optional[str], "
              "variable: Optional[str], station_radius: float = 0.1, debug: bool = False) -> "
              "Tuple[List[Dict[str, Any]], List[Dict[str, Any]], List[pd.DataFrame]]\n"
              "\n"
              "Observation and model series paired per station on the hourly index from "
              "start_date to the last hour of end_date: the observations by site id, the model "
              "series nearest "
              "to the station within station_radius degrees. For each station with a model "
              "series: the paired hourly values, their two means and one frame (time, obs, "
              "experiment, site_id, lat, lon)."));
    // station_timeseries_mod_by_exp maps each experiment name to its list of station series, and
    // each name becomes a '<variable>_<exp>' column. The factor 1.225e9 is 1.225 times 1e9, so a
    // mixing ratio of 2e-8 kg/kg becomes 24.5 ug/m3.
    b.def("merge_obs_model_experiments",
          {Param("station_timeseries_obs", Type::List),
           Param("station_timeseries_mod_by_exp", Type::Dict), Param("start_date", Type::Str),
           Param("end_date", Type::Str), Param("variable", Type::Str),
           Param("debug", py::bool_(false))},
          st::merge_obs_model_experiments,
          zeb::signed_doc(
              "merge_obs_model_experiments(station_timeseries_obs: List[Dict[str, Any]], "
              "station_timeseries_mod_by_exp: Dict[str, List[Dict[str, Any]]], start_date: str, "
              "end_date: str, variable: str, debug: bool = False) -> "
              "Tuple[List[Dict[str, Any]], List[Dict[str, Any]], List[pd.DataFrame]]\n"
              "\n"
              "Observation series and each experiment's series merged into one row per station "
              "and time, '<variable>_obs' beside '<variable>_<exp>' (model values from kg/kg to "
              "ug/m3: times 1.225e9). Per station, by site id: its merged series, its means and "
              "its rows as a frame indexed by time."));
    // The observation table must come first in input_file_list, and every later file is read as a
    // model table. Besides the collocated table, it writes one CSV per converted input and one
    // stacked CSV, all named from output_file_base.
    b.def("merge_obs_mod",
          {"input_file_list", "output_file_base", "read_data_format", "save_data_format",
           "global_attributes", "variable", "obs_type", "mod_type", "experiments", "suffix",
           Param("debug", py::bool_(false))},
          st::merge_obs_mod,
          "Merge the observation station table (first in input_file_list) and one model "
          "station table per experiment into one collocated table "
          "'<output_file_base>.<save_data_format>': one row per station and time with "
          "'<variable>_obs' and '<variable>_<exp>' in ug/m3, each cell the first value of its "
          "source. Beside it, as CSV: '<output_file_base>_<column>.csv' for each converted input "
          "and '<output_file_base>_<variable>_collocated.csv' with all rows stacked. Adds "
          "'valid_station_count' to global_attributes.");
}

// The module is built in this order: docstring, imports, then the five groups of functions. The
// functions fetch module names only when called, as tables.cpp does with save_data,
// compute_time_average and get_variable_mapping through c.g, so every such name must be bound by
// an import here.
void body(zeb::Body &b) {
    // The module docstring names each function under its group. A function added to one of the
    // define_ groups belongs in this list too.
    b.doc("Station data of a run: the station runs a driver starts (process_station_variable, "
          "handle_station_map_without_variable, with save_and_plot_station_data and "
          "get_plot_title_and_attrs), the stations from a station file (CSV or TXT) or from "
          "the datasets themselves (read_station_data, read_stations_from_csv, "
          "read_stations_from_txt, get_station_coords_from_obs, has_stations_in_region), the "
          "hourly station series and period means extracted from observation and model "
          "datasets (extract_station_values, extract_station_timeseries), the station "
          "coordinate and time-series tables (save_station_coordinates, "
          "save_station_time_series), and the collocation of observation and model station "
          "data: the run over the tables of earlier station runs (collocate_datasets, "
          "merge_obs_mod) and the pairing and merging of series in memory "
          "(collocate_station_data, merge_obs_model_experiments).");
    // A later import of a name replaces an earlier one, as the zeb.py.utils defaultdict replaces
    // the collections one. The order of these calls therefore decides which object each name
    // finally holds.
    zeb::data_imports(b);
    b.from_import("pprint", {"pprint"});
    b.from_import("collections", {"defaultdict"});
    b.from_import("typing", {"Optional", "List", "Dict", "Any", "Tuple"});
    // get_variable_mapping is what save_station_time_series calls to give each value column its
    // unit. A lookup that raises leaves that unit empty.
    b.from_import("zeb.py.style", {"get_variable_mapping", "get_interpolation_method",
                                   "resolve_variable", "get_interpolation_method",
                                   "convert_units"});
    b.from_import("zeb.py.geocharts",
                  {"station_location_map_plot_from_file", "station_value_map_plot_from_file"});
    b.from_import("zeb.py.trendcharts", {"process_time_series_plot_from_file"});
    // save_data writes both station tables. Each writer catches its exception and logs it, so a
    // failed write returns None instead of ending the run.
    b.from_import("zeb.py.io", {"read_data", "save_data"});
    // This defaultdict replaces the one from collections above.
    b.from_import("zeb.py.utils", {"decode_obs_time", "defaultdict", "safe_decode",
                                   "compute_time_average", "get_global_attributes",
                                   "normalize_site_id", "get_time_units"});

    // Each group registers its functions on b. The order follows the module docstring.
    define_runs(b);
    define_sources(b);
    define_extraction(b);
    define_tables(b);
    define_collocation(b);
}

}  // namespace

// This registers the module as stations with body as its builder. The trailing names include list
// and sorted, which tables.cpp reaches through c.builtin.
ZEB_MODULE(stations, body, "list", "float", "round", "open", "next", "dict", "sorted")
