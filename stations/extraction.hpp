// stations/extraction.hpp: what the sources of the station extraction share (extract.cpp says
// what the extraction does and holds its module functions): one dataset read for one station's
// raw series (raw.cpp), stations on a grid (grid.cpp) and the hourly run over a station list
// (hourly.cpp).
#pragma once

#include "arrays.hpp"
#include "nearby.hpp"
#include "parts.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zeb::stations {

// ---------------------------------------------------------------------------------------------
// raw.cpp: one dataset as extract_station_timeseries reads it

enum class Layout { LevelGrid, PlainGrid, Records, Rows, Unsupported };

// The dataset before any station comes in.
struct Source {
    py::object ds, time_field, var_field, lat_field, lon_field;
    py::object units;                    // the time field's units, as decoding takes them
    py::object calendar = py::none();    // its calendar, None for the default one
    py::object times;   // DatetimeIndex, one time per raw time value, on its millisecond
    py::object window;  // per time: start <= time <= end
    py::object start, end, method;
    Layout layout = Layout::Unsupported;
    py::object var;  // the value variable (a grid's longitudes in an order it can be selected by)
    py::object level_dim, level_value;  // LevelGrid; level_value None where the level
    py::object level_position;          // dimension has no values: then its position
    py::object kept;  // grids: the dimensions a station's selection keeps beside time, when
                      // they leave its values without a time each; else None
    py::object site_ids, values;  // Records: values per record, or sites x times
    bool by_site = false;         // Records: values over (time, site), one series per site
    py::object frame;                   // Rows: time and value with their index levels
    bool rows_fields_missing = false;
    py::object rows_window;  // Rows: the frame's rows in the period, made on first use
};

// Everything of the extraction that does not depend on the station, in the order the
// extraction does it, so that a failure here is the failure a station would meet first.
Source prepare(const Call &c, py::handle ds, py::handle time_field, py::handle var_field,
               py::handle lat_field, py::handle lon_field, py::handle model_level,
               py::handle start_date, py::handle end_date);

struct Raw {
    py::object times, values;
};

// Rows: per row of the frame, whether its time lies in the period; made on first use.
const py::object &rows_window(const Call &c, Source &s, Loc loc = Loc::current());

// The station's raw times and values, or nothing when the dataset holds none for it. The two
// stops of an unusable structure happen here.
std::optional<Raw> select(const Call &c, Source &s, py::handle idx, py::handle lat,
                          py::handle lon, py::handle site_id, py::handle station_radius);

// The one line of a grid whose selection keeps a further dimension beside time: its values
// cannot be paired with times and are left out.
void warn_kept(const Call &c, const Source &s);

// The time_series record of the raw series; None when it cannot pair times with values or
// holds no value at all.
py::object build(const Call &c, const Raw &raw, py::handle site_id, py::handle lat,
                 py::handle lon, py::handle variable);

// The file a dataset was read from, as the extraction's lines name it ("unknown" for a dataset
// made in memory).
py::object source_name(const Call &c, const py::object &ds, Loc loc = Loc::current());

// The stop of a station whose extraction failed with an ordinary error.
[[noreturn]] void failed_extraction(const Call &c, py::error_already_set &e, py::handle site_id,
                                    py::handle idx);

// ---------------------------------------------------------------------------------------------
// grid.cpp: stations on a grid, inside its cells or not

// One axis of a grid, as far as the nodes tell.
struct Axis {
    bool known = false;                 // numbers to go by; else nothing is decided on this axis
    double lo = 0, hi = 0;              // the outermost nodes
    double reach_lo = 0, reach_hi = 0;  // how far beyond them their cells reach
    bool to_360 = false;                // longitudes: the 0..360 convention
    bool round = false;                 // longitudes: all the way round, no edge
};

struct GridAxes {
    Axis lat, lon;
};

// Where a station is looked up on the grid: the longitude to select with, or nothing when the
// station lies outside the grid's cells.
std::optional<double> grid_longitude(const GridAxes &g, double lat, double lon);

// The nodes of the value variable's "lat" and "lon" coordinates; nothing for a variable that is
// no grid. An axis whose nodes are not plain numbers stays unknown.
std::optional<GridAxes> grid_axes(const Call &c, const py::object &var, double single_reach);

// The grid variable with its longitudes in an order the nearest selection takes: as given
// where they run one way, else relabelled in the other convention where they run one way there
// (a regional grid across the date line in -180..180, or across the zero meridian in 0..360).
// Where they run one way in neither, no nearest grid point can be found: a ValueError naming
// the longitude coordinate.
py::object in_longitude_order(const Call &c, const py::object &var);

// A number as the extraction's float parameters take it; nothing where there is none.
std::optional<double> as_number(const Call &c, py::handle value);

// The one warning line of a call: how many stations lie outside a grid, and which.
void warn_outside(const Call &c, const std::vector<std::string> &site_ids);

// ---------------------------------------------------------------------------------------------
// positions.cpp: a dataset's positions indexed once for every station (nearby.hpp)

// The positions of a dataset's own station coordinates: one-dimensional float64 arrays of one
// length, not empty; nothing where the index does not take them.
std::optional<nearby::Positions> index_positions(const Call &c, const py::object &lat,
                                                 const py::object &lon);

// The rows of a coordinate-row dataset (Layout::Rows) for the hourly axis: the positions of
// the rows in the period, and per row its place on the hourly axis and its value.
struct RowIndex {
    nearby::Positions positions;
    std::vector<int64_t> hour;  // -1: off the hourly axis
    Doubles values;
    std::vector<uint32_t> seen;  // the hours a station has taken (nearby::update_hours)
    uint32_t stamp = 0;
    std::vector<int64_t> near;  // the rows of the station at hand
};

// Nothing where the rows are not plain numbers at naive date-times with float64 coordinates
// that the index takes: the station's own selection reads those.
std::optional<RowIndex> index_rows(const Call &c, Source &s, const py::object &hourly);

// A station's row of hourly values updated by the rows within `radius` of it, nearest first,
// as its own selection of the rows would; false where none lies within the radius.
bool rows_into(RowIndex &rows, double lat, double lon, double radius, float *row);

// The station records of a dataset (Layout::Records) for the hourly axis: the records of each
// station id in the order a station's own selection takes them (site by site and each site's
// times in order, or record by record), those in the period only, with their places on the
// hourly axis and their values.
struct SiteIndex {
    std::vector<int64_t> id_of;  // per entry of the site ids: the number of its id
    std::vector<int64_t> start;  // the records of id k: [start[k], start[k + 1])
    std::vector<int64_t> hour;   // per record: its hour, -1 off the hourly axis
    std::vector<double> values;
    std::vector<uint32_t> seen;  // the hours a station has taken (nearby::update_hours)
    uint32_t stamp = 0;
};

// Nothing where the ids are not texts, bytes or whole numbers, the times not naive date-times,
// or the values not numbers: the station's own selection reads those.
std::optional<SiteIndex> index_sites(const Call &c, const Source &s, const py::object &hourly);

// A station's row of hourly values updated by the records of the id at place `idx` of the
// site ids, as its own selection would; false where the ids have no such place (that selection
// then meets it).
bool sites_into(SiteIndex &sites, int64_t idx, float *row);

// ---------------------------------------------------------------------------------------------
// hourly.cpp: the hourly extraction of a station list

struct StationPlace {
    py::object lat, lon;   // as the record gives them
    bool numeric = false;  // both an int or a float: the grid gather may take them
    double lat_value = 0, lon_value = 0;
};

// The names a data type's datasets give the value variable and the coordinates.
struct DatasetNames {
    py::object mapped, time, lat, lon;
    py::object unit;  // the unit the station tables give the variable (None where none)
};

struct DatasetState;  // what the run keeps of one dataset

// One grid dataset gathered for all stations: per station of the gather, its hourly values
// (NaN where the dataset has none), row after row.
struct Gathered {
    std::vector<int64_t> row_of;  // station index -> row, or -1 when not gathered
    std::vector<float> values;    // rows x hours
};

// gather.cpp: the grid values of dataset `s` at every numeric station of `places`, hour by hour
// of `hourly`, with one nearest lookup per coordinate; nothing where the grid is not the plain
// case (it then goes station by station).
std::optional<Gathered> gather_grid(const Call &c, const Source &s,
                                    const std::optional<GridAxes> &grid,
                                    const std::vector<StationPlace> &places,
                                    const py::object &hourly, size_t hours);

// gather.cpp: the hours of a raw series: for each hour of `hourly`, the position of its value
// among `times` (first of repeated times), or -1.
std::vector<int64_t> hour_positions(const Call &c, const py::object &hourly,
                                    const py::object &times);

// Fills each station's row of hourly values from every dataset, reading each dataset once.
class HourlyRun {
   public:
    // `fast`: extract_station_timeseries is still the module's own, so that its work may be
    // done here; otherwise every station goes through it.
    HourlyRun(const Call &c, std::vector<py::object> datasets, const py::object &hourly,
              const DatasetNames &names, py::handle variable, py::handle data_type,
              py::handle station_radius, py::handle model_level, py::handle debug_arg,
              bool debug, py::handle start_date, py::handle end_date, bool fast);
    ~HourlyRun();
    HourlyRun(const HourlyRun &) = delete;
    HourlyRun &operator=(const HourlyRun &) = delete;

    void set_stations(std::vector<StationPlace> places) {
        places_ = std::move(places);
        far_named_.assign(places_.size(), false);
    }

    // The station's row of hourly values after every dataset has been asked.
    void fill(size_t station, const py::object &site_id, const std::string &site_text,
              float *row);

    // The stations that lay outside a grid, named once for the call.
    void warn_outside_stations() const { warn_outside(c_, outside_); }

   private:
    void ask(size_t station, size_t j, const py::object &site_id, float *row,
             const py::object &series);
    bool has_variable(size_t j);
    bool station_dimension(size_t j);
    bool usable(size_t j);
    void check_unit(size_t j);
    void warn_off_axis(const Source &s);
    const std::optional<GridAxes> &grid_of(size_t j);
    void read_positions(size_t j);
    bool nearest(size_t j, const StationPlace &place, py::object &idx,
                 std::optional<double> &away);
    py::object call_extraction(const py::object &ds, const py::object &idx,
                               const StationPlace &place, const py::object &site_id);
    void merge_through_pandas(const py::object &series, const py::object &ts);
    void merge_series(float *row, const py::object &times, const py::object &values);
    void extract_into(size_t station, size_t j, const py::object &idx, const py::object &site_id,
                      float *row);
    void prepare_once(size_t j);
    void from_gather(size_t station, size_t j, const py::object &idx, const py::object &site_id,
                     float *row);
    bool from_rows(size_t j, const StationPlace &place, const py::object &site_id, float *row);
    bool from_sites(size_t j, const py::object &idx, float *row);
    void from_source(Source &s, const StationPlace &place, const py::object &idx,
                     const py::object &site_id, float *row);

    const Call &c_;
    std::vector<py::object> datasets_;
    py::object hourly_;
    DatasetNames names_;
    py::object variable_, station_radius_, model_level_, debug_arg_, start_date_, end_date_;
    bool model_, debug_, fast_;
    size_t hours_ = 0;
    double radius_ = 0;
    std::vector<DatasetState> state_;
    std::vector<StationPlace> places_;
    bool outside_now_ = false;          // the station being filled lay outside a grid
    std::vector<std::string> outside_;  // the site ids of such stations, in station order
    std::string site_text_;             // the site id of the station being filled
    std::vector<bool> far_named_;       // per station: named as far from a model's records
    bool unit_named_ = false;           // a dataset's unit is named (once a call)
};

// units.cpp: whether a unit attribute names the unit a table gives: the same factors with the
// same powers in any spelling ("ug/m3", "ug m-3", "ug m^-3", "µg/m³"; "kg/kg", "kg kg-1"; "ppb",
// "PPB", "ppbv"), "1" for a ratio of like units, and otherwise the same text.
bool same_unit(std::string given, std::string table);

}  // namespace zeb::stations
