// stations/hourly.cpp: the hourly extraction of a station list (extract_station_values): each
// station's row of hourly values, filled dataset by dataset, later datasets overriding earlier
// ones hour by hour. Each dataset is read once for all stations: its own station coordinates
// (their distinct positions indexed), its grid, its time axis, period window and layout, for a
// grid one gather of every station's values, for rows with their own coordinates the rows
// indexed by position and for station records the records indexed by id, are made on first use
// and kept for the call.
#include "extraction.hpp"

#include "arrays.hpp"
#include "longitudes.hpp"
#include "times.hpp"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zeb::stations {

// The dataset's own station positions, which the nearest station position is taken from. A
// record without a latitude or longitude (NaN) has no position, so positions are numbered
// apart from records: the positions are those of the other records, in record order, and
// `record` gives the record of a position, the number the extraction is asked with.
struct Nearest {
    // The coordinates: none, a list of positions (one given once for the file is a list of
    // one), or of another shape, which gives no nearest position.
    enum Kind { None, List, Other } kind = None;
    py::object lat, lon;                     // List: per position
    size_t left_out = 0;                     // records without a position
    std::vector<int64_t> records;            // List: per position its record, where records
                                             // are left out (else position p is record p)
    std::optional<nearby::Positions> index;  // List: the positions, where the index takes them

    int64_t record(int64_t position) const {
        return records.empty() ? position : records[static_cast<size_t>(position)];
    }
    // No record has a position: none is given (no coordinates, or not one per record), or
    // records there are and none of them has one.
    bool unplaced() const { return kind != List || (left_out > 0 && py::len(lat) == 0); }
};

struct DatasetState {
    bool variable_ready = false;
    bool has_variable = false;   // it holds the value variable
    bool dimension_ready = false;
    bool has_dimension = false;  // observations: the value variable has a station dimension
    py::object sizes;            // its dimension sizes
    bool nearest_ready = false;
    Nearest nearest;
    bool unplaced_named = false;  // a model's records without positions, named once
    bool slow = false;  // ask extract_station_timeseries station by station
    bool prepared = false;
    Source source;
    bool gathered = false;
    std::optional<Gathered> gather;
    bool grid_ready = false;
    std::optional<GridAxes> grid;  // the value variable's grid, when it is one
    bool checked = false;          // its once-only checks are made
    bool left_out = false;         // it can give no station values: said once
    bool rows_ready = false;
    std::optional<RowIndex> rows;  // Rows: the rows indexed for every station
    bool sites_ready = false;
    std::optional<SiteIndex> sites;  // Records: the records indexed by id for every station
};

namespace {

using namespace pybind11::literals;

// ---------------------------------------------------------------------------------------------
// Plain memory: hourly rows

// Series.update of an hourly row: every hour whose source value is not NaN (after the float32
// conversion) takes it. `from[h]` is the source position of hour h, or -1.
template <class Values>
void update_row(float *row, const std::vector<int64_t> &from, Values value) {
    for (size_t h = 0; h < from.size(); ++h) {
        if (from[h] < 0) continue;
        const float v = static_cast<float>(value(from[h]));
        if (!std::isnan(v)) row[h] = v;
    }
}

// Something a dataset gives every station, made at its first station: nothing where it cannot
// be made, and the stations go the general way, which meets the failure for itself.
template <class T, class Make>
std::optional<T> &made_once(bool &ready, std::optional<T> &slot, Make make) {
    if (!ready) {
        ready = true;
        try {
            slot = make();
        } catch (py::error_already_set &e) {
            if (!is_exception(e)) throw;
        }
    }
    return slot;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The run

HourlyRun::HourlyRun(const Call &c, std::vector<py::object> datasets, const py::object &hourly,
                     const DatasetNames &names, py::handle variable, py::handle data_type,
                     py::handle station_radius, py::handle model_level, py::handle debug_arg,
                     bool debug, py::handle start_date, py::handle end_date, bool fast)
    : c_(c),
      datasets_(std::move(datasets)),
      hourly_(hourly),
      names_(names),
      variable_(py::reinterpret_borrow<py::object>(variable)),
      station_radius_(py::reinterpret_borrow<py::object>(station_radius)),
      model_level_(py::reinterpret_borrow<py::object>(model_level)),
      debug_arg_(py::reinterpret_borrow<py::object>(debug_arg)),
      start_date_(py::reinterpret_borrow<py::object>(start_date)),
      end_date_(py::reinterpret_borrow<py::object>(end_date)),
      model_(is_model_type(data_type)),
      debug_(debug),
      fast_(fast),
      state_(datasets_.size()) {
    hours_ = py::len(hourly_);
    radius_ = station_radius_.cast<double>();
    // A zoned hourly index is aligned by pandas itself, station by station.
    if (!hourly_.attr("tz").is_none()) fast_ = false;
}

HourlyRun::~HourlyRun() = default;

void HourlyRun::fill(size_t station, const py::object &site_id, const std::string &site_text,
                     float *row) {
    py::object series;  // the rebound path merges through pandas, as the station loop did
    if (!fast_)
        series = c_.g("pd").attr("Series")(py::float_(NAN), "index"_a = hourly_,
                                           "dtype"_a = "float32");
    outside_now_ = false;
    site_text_ = site_text;
    for (size_t j = 0; j < datasets_.size(); ++j) {
        try {
            ask(station, j, site_id, row, series);
        } catch (py::error_already_set &e) {
            if (!is_exception(e)) throw;
            c_.warning("Could not process station ", site_text, " in dataset ",
                       source_name(c_, datasets_[j]), ": ", e.value());
        }
    }
    if (!fast_) {
        c_.at();
        py::object filled = series.attr("to_numpy")("dtype"_a = "float32");
        py::buffer_info bi = py::buffer(filled).request();
        std::memcpy(row, bi.ptr, hours_ * sizeof(float));
    }
    if (outside_now_) outside_.push_back(site_text);
}

// Whether dataset j holds the value variable; looked up once per dataset, said for every
// station.
bool HourlyRun::has_variable(size_t j) {
    DatasetState &st = state_[j];
    if (!st.variable_ready) {
        c_.at();
        st.has_variable = datasets_[j].attr("variables").contains(names_.mapped);
        st.variable_ready = true;
    }
    return st.has_variable;
}

// Whether an observation dataset's value variable has a dimension that stations can be found
// along; looked up once per dataset, said for every station it fails.
bool HourlyRun::station_dimension(size_t j) {
    DatasetState &st = state_[j];
    if (!st.dimension_ready) {
        c_.at();
        py::object sizes = datasets_[j][names_.mapped].attr("sizes");
        bool found = false;
        for (const char *dim : {"site", "record", "lat", "lon"})
            found = found || sizes.contains(dim);
        st.has_dimension = found || sizes.contains(names_.time);
        st.sizes = sizes;
        st.dimension_ready = true;
    }
    if (!st.has_dimension && debug_)
        c_.debug("No valid station dimension (None) for '", names_.mapped, "': ", st.sizes);
    return st.has_dimension;
}

void HourlyRun::ask(size_t station, size_t j, const py::object &site_id, float *row,
                    const py::object &series) {
    const py::object &ds = datasets_[j];
    const StationPlace &place = places_[station];
    if (!has_variable(j)) {
        if (debug_) c_.debug("Skipping dataset - variable '", names_.mapped, "' not found.");
        return;
    }
    if (!model_ && !station_dimension(j)) return;

    py::object idx = py::none();
    std::optional<double> away;
    const bool match = nearest(j, place, idx, away);
    if (!model_ && (!match || idx.is_none())) return;

    if (const std::optional<double> lat = place.numeric ? place.lat_value
                                                        : as_number(c_, place.lat)) {
        const std::optional<double> lon =
            place.numeric ? place.lon_value : as_number(c_, place.lon);
        const std::optional<GridAxes> &grid = grid_of(j);
        if (lon && grid && !grid_longitude(*grid, *lat, *lon)) {
            outside_now_ = true;
            return;
        }
    }

    if (!usable(j)) return;
    // A model's station records serve whatever the distance, but only from a position: where
    // none has one (the dataset named them once) they serve no station. A station far from all
    // of them is named once.
    DatasetState &st = state_[j];
    if (st.prepared && st.source.layout == Layout::Records && st.nearest.unplaced()) {
        // Records of NaN positions were named as their positions were read.
        if (st.nearest.kind != Nearest::List && !st.unplaced_named)
            c_.warning("Records of dataset ", source_name(c_, ds), " left out: ",
                       st.nearest.kind == Nearest::None
                           ? zeb::cat("it has no '", names_.lat, "' or '", names_.lon, "'")
                           : zeb::cat("its '", names_.lat, "' and '", names_.lon,
                                      "' give no position per record"));
        st.unplaced_named = true;
        return;
    }
    if (model_ && !match && away && st.prepared && st.source.layout == Layout::Records &&
        !far_named_[station]) {
        far_named_[station] = true;
        char apart[32];
        std::snprintf(apart, sizeof apart, "%.2f", *away);
        c_.warning("Station ", site_text_, ": the model station used lies ", apart,
                   " degrees away, beyond station_radius ", station_radius_,
                   "; its values are taken all the same");
    }

    if (!fast_) {
        py::object ts = call_extraction(ds, idx, place, site_id);
        if (truth(ts)) merge_through_pandas(series, ts);
        return;
    }
    extract_into(station, j, idx, site_id, row);
}

// Once per dataset, at its first station: the lines of a dataset whose values are taken as they
// are although the tables or the hourly series do not hold them so (a unit the tables do not
// name, times off the hourly axis), and whether it can give station values at all (a grid
// whose selection keeps a further dimension beside time gives none). A dataset that cannot be
// prepared is left to its stations' extraction, which meets the failure.
bool HourlyRun::usable(size_t j) {
    DatasetState &st = state_[j];
    if (st.checked) return !st.left_out;
    st.checked = true;
    check_unit(j);
    prepare_once(j);
    if (!st.prepared) return true;
    const Source &s = st.source;
    if ((s.layout == Layout::PlainGrid || s.layout == Layout::LevelGrid) && !s.kept.is_none()) {
        warn_kept(c_, s);
        st.left_out = true;
        return false;
    }
    warn_off_axis(s);
    return true;
}

// Times of the period that fall between the hours of the hourly axis (stamps at the half hour,
// day counts that miss their hour) give no hourly value: how many, and the first of them. A
// field of one step whose time is a scalar coordinate has one time, a Timestamp of its own.
void HourlyRun::warn_off_axis(const Source &s) {
    if (hours_ == 0 || !hourly_.attr("tz").is_none()) return;
    py::object np = c_.g("np");
    c_.at();
    py::object index = c_.g("pd").attr("DatetimeIndex");
    py::object all = s.times;
    if (!py::isinstance(all, index)) all = index(np.attr("atleast_1d")(all));
    py::object window = np.attr("atleast_1d")(s.window);
    py::object steps = np.attr("asarray")(all - hourly_[py::int_(0)]);
    py::object past = np.attr("remainder")(steps, np.attr("timedelta64")(1, "h"));
    py::object off = window & compare("ne", past, np.attr("timedelta64")(0, "h"));
    if (!truth(np.attr("any")(off))) return;
    c_.at();
    py::object times = all[off].attr("unique")();
    const size_t n = py::len(times);
    c_.warning("Values of '", s.var_field, "' in dataset ", source_name(c_, s.ds),
               " left out: ", n,
               n == 1 ? " time in the period lies" : " times in the period lie",
               " off the hourly axis (first: ", times.attr("min")(), ")");
}

// The grid of dataset j's value variable, read once; nothing for a dataset that holds no grid
// or whose grid cannot be read here (its extraction then meets that for itself).
const std::optional<GridAxes> &HourlyRun::grid_of(size_t j) {
    DatasetState &st = state_[j];
    return made_once(st.grid_ready, st.grid, [&] {
        c_.at();
        return grid_axes(c_, datasets_[j][names_.mapped], radius_);
    });
}

// The dataset's own station positions, read once. A record without a latitude or longitude
// (NaN) is never the nearest, and the dataset names once how many of its records are left out
// so.
void HourlyRun::read_positions(size_t j) {
    const py::object &ds = datasets_[j];
    Nearest n;
    c_.at();
    if (ds.contains(names_.lat) && ds.contains(names_.lon)) {
        py::object la = ds[names_.lat], lo = ds[names_.lon];
        c_.at();
        n.lat = la.attr("values");
        n.lon = lo.attr("values");
        const int la_dims = la.attr("ndim").cast<int>();
        const int lo_dims = lo.attr("ndim").cast<int>();
        if (la_dims <= 1 && lo_dims <= 1 && (la_dims == 0 || lo_dims == 0)) {
            // A coordinate given once for the file is every record's; a position given so (a
            // file of one station) is a list of one, the first record's being as near as any.
            const py::object records = la_dims == 1   ? n.lat.attr("shape")
                                       : lo_dims == 1 ? n.lon.attr("shape")
                                                      : py::object(py::make_tuple(1));
            n.lat = per_record(c_, n.lat, records);
            n.lon = per_record(c_, n.lon, records);
        }
        c_.at();
        n.kind = n.lat.attr("ndim").cast<int>() == 1 && n.lon.attr("ndim").cast<int>() == 1 &&
                         py::len(n.lat) == py::len(n.lon)
                     ? Nearest::List
                     : Nearest::Other;
    }
    size_t records = 0;
    if (n.kind == Nearest::List) {
        py::object np = c_.g("np");
        c_.at();
        const std::string la_kind = n.lat.attr("dtype").attr("kind").cast<std::string>();
        const std::string lo_kind = n.lon.attr("dtype").attr("kind").cast<std::string>();
        if (is_number_kind(la_kind) && is_number_kind(lo_kind)) {
            py::object missing = np.attr("isnan")(n.lat) | np.attr("isnan")(n.lon);
            records = py::len(n.lat);
            n.left_out = np.attr("count_nonzero")(missing).cast<size_t>();
            if (n.left_out > 0) {
                c_.at();
                py::object placed = ~missing;
                n.lat = n.lat[placed];
                n.lon = n.lon[placed];
                const Flags has_position = as_flags(np, placed);
                for (size_t r = 0; r < has_position.v.size(); ++r)
                    if (has_position.v[r]) n.records.push_back(static_cast<int64_t>(r));
            }
        }
        try {
            n.index = index_positions(c_, n.lat, n.lon);
        } catch (py::error_already_set &e) {  // the general way meets it per station
            if (!is_exception(e)) throw;
        }
    }
    DatasetState &st = state_[j];
    st.nearest = std::move(n);
    st.nearest_ready = true;
    const size_t without = st.nearest.left_out;
    if (without > 0)
        c_.warning("Records of dataset ", source_name(c_, ds), " left out: ", without, " of ",
                   records, without == 1 ? " has" : " have", " no '", names_.lat, "' or '",
                   names_.lon, "'");
}

// The record at the nearest position of the dataset's own coordinates; true for a match in the
// radius. Also tells how far away the nearest position lies.
bool HourlyRun::nearest(size_t j, const StationPlace &place, py::object &idx,
                        std::optional<double> &away) {
    if (!state_[j].nearest_ready) read_positions(j);
    const Nearest &n = state_[j].nearest;
    if (n.kind != Nearest::List || n.unplaced()) return false;
    if (n.index && place.numeric && nearby::plain_station(place.lat_value) &&
        nearby::plain_station(place.lon_value)) {
        const nearby::Positions::Nearest found =
            n.index->nearest(place.lat_value, place.lon_value);
        if (found.record < 0) return false;  // no position at all
        idx = py::int_(n.record(found.record));  // the index numbers the positions it holds
        away = found.distance;
        return found.distance <= radius_;
    }
    py::object np = c_.g("np");
    py::object pow = py::module_::import("operator").attr("pow");
    c_.at();
    // Plain degrees, the longitudes apart the shorter way round.
    py::object north = pow(n.lat - place.lat, 2);
    py::object distance = np.attr("sqrt")(north + pow(lon::separation(np, n.lon, place.lon), 2));
    py::object position = py::int_(np.attr("argmin")(distance));
    c_.at();
    py::object nearest_distance = distance[position];
    idx = py::int_(n.record(position.cast<int64_t>()));
    away = as_number(c_, nearest_distance);
    return truth(compare("le", nearest_distance, station_radius_));
}

py::object HourlyRun::call_extraction(const py::object &ds, const py::object &idx,
                                      const StationPlace &place, const py::object &site_id) {
    return c_.g("extract_station_timeseries")(
        ds, idx, names_.time, names_.mapped, place.lat, place.lon, names_.lat, names_.lon,
        site_id, variable_, station_radius_, start_date_, end_date_, model_level_,
        "debug"_a = debug_arg_);
}

void HourlyRun::merge_through_pandas(const py::object &series, const py::object &ts) {
    py::object pd = c_.g("pd");
    c_.at();
    py::object times = pd.attr("to_datetime")(ts[py::str("time")]);
    py::object s = pd.attr("Series")(ts[py::str("value")], "index"_a = times);
    s = s[~s.attr("index").attr("duplicated")("keep"_a = "first")];
    s = s.attr("astype")("float32");
    series.attr("update")(s);
}

// A station series the own extraction gave, merged without pandas Series.
void HourlyRun::merge_series(float *row, const py::object &times, const py::object &values) {
    if (py::len(times) == 0) return;
    const Doubles doubles = as_doubles(c_.g("np"), values);
    const std::vector<int64_t> from = hour_positions(c_, hourly_, times);
    const double *v = doubles.v.data();
    update_row(row, from, [v](int64_t k) { return v[k]; });
}

// The station's series of dataset j through the dataset prepared once: a grid's gather, or the
// station's own selection; station by station through extract_station_timeseries where the
// dataset or the station does not allow that.
void HourlyRun::extract_into(size_t station, size_t j, const py::object &idx,
                             const py::object &site_id, float *row) {
    DatasetState &st = state_[j];
    const StationPlace &place = places_[station];
    prepare_once(j);
    if (st.slow || !place.numeric) {
        py::object ts = call_extraction(datasets_[j], idx, place, site_id);
        if (truth(ts)) merge_series(row, ts[py::str("time")], ts[py::str("value")]);
        return;
    }
    if (st.source.layout == Layout::LevelGrid || st.source.layout == Layout::PlainGrid)
        from_gather(station, j, idx, site_id, row);
    else if (!from_rows(j, place, site_id, row) && !from_sites(j, idx, row))
        from_source(st.source, place, idx, site_id, row);
}

// A station's rows of a coordinate-row dataset through the dataset's rows indexed once, made on
// first use; false where the index does not take the dataset or the station (its own selection
// then reads them).
bool HourlyRun::from_rows(size_t j, const StationPlace &place, const py::object &site_id,
                          float *row) {
    DatasetState &st = state_[j];
    if (st.source.layout != Layout::Rows) return false;
    made_once(st.rows_ready, st.rows, [&] { return index_rows(c_, st.source, hourly_); });
    if (!st.rows || !nearby::plain_station(place.lat_value) ||
        !nearby::plain_station(place.lon_value))
        return false;
    if (!rows_into(*st.rows, place.lat_value, place.lon_value, radius_, row))
        c_.warning("[NO MATCH] No records within radius for station ", site_id);
    return true;
}

// A station's records of a station-record dataset through the dataset's ids and times indexed
// once, made on first use; false where the index does not take the dataset or the station (its
// own selection then reads them).
bool HourlyRun::from_sites(size_t j, const py::object &idx, float *row) {
    DatasetState &st = state_[j];
    if (st.source.layout != Layout::Records || !py::isinstance<py::int_>(idx)) return false;
    made_once(st.sites_ready, st.sites, [&] { return index_sites(c_, st.source, hourly_); });
    return st.sites && sites_into(*st.sites, idx.cast<int64_t>(), row);
}

// The dataset's station-independent part, once; a dataset whose names are not texts, or whose
// preparation fails, goes station by station (each station's own call meets the failure).
void HourlyRun::prepare_once(size_t j) {
    DatasetState &st = state_[j];
    if (st.slow || st.prepared) return;
    const bool named =
        py::isinstance<py::str>(names_.time) && py::isinstance<py::str>(names_.mapped) &&
        py::isinstance<py::str>(names_.lat) && py::isinstance<py::str>(names_.lon);
    st.slow = !named;
    if (!named) return;
    try {
        st.source = prepare(c_, datasets_[j], names_.time, names_.mapped, names_.lat,
                            names_.lon, model_level_, start_date_, end_date_);
        st.prepared = true;
    } catch (py::error_already_set &e) {
        if (!is_exception(e)) throw;
        st.slow = true;
    }
}

// A grid station's hours from the dataset's gather of all stations, made on first use.
void HourlyRun::from_gather(size_t station, size_t j, const py::object &idx,
                            const py::object &site_id, float *row) {
    DatasetState &st = state_[j];
    made_once(st.gathered, st.gather, [&] {
        return gather_grid(c_, st.source, grid_of(j), places_, hourly_, hours_);
    });
    if (!st.gather) {
        st.slow = true;
        extract_into(station, j, idx, site_id, row);
        return;
    }
    const int64_t r = st.gather->row_of[station];
    if (r < 0) return;
    const float *from = st.gather->values.data() + static_cast<size_t>(r) * hours_;
    for (size_t h = 0; h < hours_; ++h)
        if (!std::isnan(from[h])) row[h] = from[h];
}

// A station's raw series of records or rows, merged into its row. Plain numbers at decoded
// times go straight in; anything unusual takes the station's own record, conversions and all.
// Pairs that do not line up, and series without a value, leave the row as it is.
void HourlyRun::from_source(Source &s, const StationPlace &place, const py::object &idx,
                            const py::object &site_id, float *row) {
    py::float_ lat(place.lat_value), lon(place.lon_value);
    std::optional<Raw> raw;
    try {
        raw = select(c_, s, idx, lat, lon, site_id, station_radius_);
    } catch (py::error_already_set &e) {
        if (!is_exception(e)) throw;
        failed_extraction(c_, e, site_id, idx);
    }
    if (!raw) return;
    py::object np = c_.g("np");
    c_.at();
    py::object values = np.attr("asarray")(raw->values).attr("ravel")();
    py::object times = np.attr("asarray")(raw->times).attr("ravel")();
    const bool plain =
        is_number_kind(values.attr("dtype").attr("kind").cast<std::string>()) &&
        zeb::times::holds_datetime64(c_, times);
    if (!plain) {
        py::object ts;
        try {
            ts = build(c_, *raw, site_id, lat, lon, variable_);
        } catch (py::error_already_set &e) {
            if (!is_exception(e)) throw;
            failed_extraction(c_, e, site_id, idx);
        }
        if (truth(ts)) merge_series(row, ts[py::str("time")], ts[py::str("value")]);
        return;
    }
    if (py::len(values) != py::len(times)) return;
    merge_series(row, times, values);
}

}  // namespace zeb::stations
