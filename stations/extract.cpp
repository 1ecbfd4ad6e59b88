// stations/extract.cpp: station series out of datasets: one station's raw series from one
// dataset (extract_station_timeseries) and the gap-free hourly series and period means of a
// station list (extract_station_values).
//
// The hourly extraction reads every dataset once, whatever the number of stations: the time
// axis, the period window, the dataset's frame or arrays and, for grids, one nearest-point
// gather for all stations are made on first use and kept for the call. Its results, log lines
// and stops are those of asking extract_station_timeseries station by station, which is what
// it does when a caller has rebound that function.
//
// Stations on a grid (a value variable with "lat" and "lon" dimensions). A grid's cells reach,
// per axis, half a grid spacing beyond its outermost nodes (the spacing between the two
// outermost nodes at that end); a latitude row whose pole lies within one grid spacing reaches
// the pole, and an axis of a single node reaches station_radius. Longitudes that go all the
// way round (the gap between the last node and the first one a turn further east is no wider
// than a grid spacing) have no edge. A station inside the cells as given takes the nearest grid
// point with the literal selection, sel(..., method="nearest"), value for value. Otherwise its
// longitude is put into the grid's convention (0..360 when a grid longitude exceeds 180, else
// -180..180), a turn further east or west where the outermost cells reach past that
// convention's ends; a station in the gap of a grid that goes all the way round takes the
// nearer of the two nodes beside it. A station outside the cells gets no values from the grid,
// and each call names such stations in one warning line.
#include "parts.hpp"

#include "arrays.hpp"
#include "longitudes.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace zeb::stations {
namespace {

using namespace pybind11::literals;

// ---------------------------------------------------------------------------------------------
// One dataset as extract_station_timeseries reads it, before any station comes in

enum class Layout { LevelGrid, PlainGrid, Records, Rows, Unsupported };

struct Source {
    py::object ds, time_field, var_field, lat_field, lon_field;
    py::object times;   // DatetimeIndex, one time per raw time value
    py::object window;  // per time: start <= time <= end
    py::object start, end, method;
    Layout layout = Layout::Unsupported;
    py::object var;                    // the value variable
    py::object level_dim, level_value;  // LevelGrid
    py::object site_ids, values;       // Records
    py::object frame;                  // Rows: time and value with their index levels
    bool rows_fields_missing = false;
    py::object rows_window;  // Rows: the frame's rows in the period, made on first use
};

// Everything of the extraction that does not depend on the station, in the order the
// extraction does it, so that a failure here is the failure a station would meet first.
Source prepare(const Call &c, py::handle ds, py::handle time_field, py::handle var_field,
               py::handle lat_field, py::handle lon_field, py::handle model_level,
               py::handle start_date, py::handle end_date) {
    Source s;
    s.ds = py::reinterpret_borrow<py::object>(ds);
    s.time_field = py::reinterpret_borrow<py::object>(time_field);
    s.var_field = py::reinterpret_borrow<py::object>(var_field);
    s.lat_field = py::reinterpret_borrow<py::object>(lat_field);
    s.lon_field = py::reinterpret_borrow<py::object>(lon_field);
    const std::string time_text = zeb::format(time_field);

    c.at();
    if (!ds.attr("variables").contains(time_field))
        raise(PyExc_ValueError, "Time field '" + time_text + "' not found in dataset.");
    py::object units = c.g("get_time_units")(ds, time_field);
    if (!truth(units))
        raise(PyExc_ValueError, "Missing 'units' attribute on time field '" + time_text +
                                    "', and no fallback in metadata.");
    py::object pd = c.g("pd");
    c.at();
    if (py::isinstance<py::str>(units) && units.contains("since")) {
        py::list parts = units.attr("split")(" since ");
        if (py::len(parts) == 2) {
            py::object reference =
                pd.attr("to_datetime")(parts[1]).attr("strftime")("%Y-%m-%d %H:%M:%S");
            units = py::str("{} since {}").format(parts[0], reference);
        }
    }
    py::object np = c.g("np");
    c.at();
    py::object raw = ds[time_field].attr("values");
    if (truth(np.attr("issubdtype")(raw.attr("dtype"), np.attr("datetime64"))))
        s.times = pd.attr("to_datetime")(raw);
    else
        s.times = pd.attr("to_datetime")(c.g("decode_obs_time")(raw, units));
    c.at();
    s.start = pd.attr("to_datetime")(start_date);
    s.end = pd.attr("to_datetime")(end_date) + pd.attr("Timedelta")("days"_a = 1) -
            pd.attr("Timedelta")("seconds"_a = 1);
    s.window = compare("ge", s.times, s.start) & compare("le", s.times, s.end);
    if (!truth(np.attr("any")(s.window)))
        raise(PyExc_ValueError, "Expected time range not found in dataset.");

    s.method = c.g("get_interpolation_method")();
    c.at();
    s.var = ds[var_field];
    py::object dims = s.var.attr("dims");
    if (dims.contains("lat") && dims.contains("lon")) {
        s.layout = Layout::PlainGrid;
        for (const char *level : {"plev", "mlev", "ml"}) {
            if (!dims.contains(level)) continue;
            s.layout = Layout::LevelGrid;
            s.level_dim = py::str(level);
            c.at();
            s.level_value =
                c.builtin("float")(ds[s.level_dim].attr("values")[model_level]);
            break;
        }
        return s;
    }
    c.at();
    py::object ds_dims = ds.attr("dims");
    if (ds_dims.contains("record") || ds_dims.contains("site")) {
        s.layout = Layout::Records;
        s.site_ids = ds[py::str("site_id")].attr("values");
        s.values = s.var.attr("values");
        return s;
    }
    c.at();
    py::object ds_coords = ds.attr("coords");
    if (ds_coords.contains(lat_field) && ds_coords.contains(lon_field)) {
        s.layout = Layout::Rows;
        py::list pair;
        pair.append(time_field);
        pair.append(var_field);
        s.frame = ds[pair].attr("to_dataframe")().attr("reset_index")();
        py::object columns = s.frame.attr("columns");
        s.rows_fields_missing = !columns.contains(lat_field) || !columns.contains(lon_field);
    }
    return s;
}

struct Raw {
    py::object times, values;
};

// ---------------------------------------------------------------------------------------------
// Stations on a grid: inside its cells or not (see the opening comment)

// One axis of a grid, as far as the nodes tell.
struct Axis {
    bool known = false;                 // numbers to go by; else nothing is decided on this axis
    double lo = 0, hi = 0;              // the outermost nodes
    double reach_lo = 0, reach_hi = 0;  // how far beyond them their cells reach
    bool to_360 = false;                // longitudes: the 0..360 convention
    bool round = false;                 // longitudes: all the way round, no edge
};

Axis make_axis(std::span<const double> values, double single_reach, bool latitude) {
    Axis a;
    std::vector<double> v(values.begin(), values.end());
    if (v.empty() || !std::all_of(v.begin(), v.end(), [](double x) { return std::isfinite(x); }))
        return a;
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
    const size_t n = v.size();
    a.known = true;
    a.lo = v.front();
    a.hi = v.back();
    if (n == 1) {
        a.reach_lo = a.reach_hi = std::isfinite(single_reach) ? std::max(single_reach, 0.0) : 0.0;
    } else {
        a.reach_lo = (v[1] - v[0]) / 2;
        a.reach_hi = (v[n - 1] - v[n - 2]) / 2;
    }
    if (latitude) {
        if (a.lo + 90 <= 2 * a.reach_lo) a.reach_lo = std::max(a.reach_lo, a.lo + 90);
        if (90 - a.hi <= 2 * a.reach_hi) a.reach_hi = std::max(a.reach_hi, 90 - a.hi);
    } else {
        a.to_360 = a.hi > 180;
        a.round = n > 1 && 360 - (a.hi - a.lo) <= 2 * std::max(a.reach_lo, a.reach_hi) + 1e-9;
    }
    return a;
}

bool within(const Axis &a, double x) {
    return x >= a.lo - a.reach_lo && x <= a.hi + a.reach_hi;
}

struct GridAxes {
    Axis lat, lon;
};

// Where a station is looked up on the grid: the longitude to select with, or nothing when the
// station lies outside the grid's cells.
std::optional<double> grid_longitude(const GridAxes &g, double lat, double lon) {
    if (g.lat.known && !within(g.lat, lat)) return std::nullopt;
    if (!g.lon.known) return lon;
    // Inside the cells as given, the station is looked up as given; else in the grid's
    // convention, where a cell at the edge of the convention reaches past it (west of 0,
    // east of 180).
    const double x = lon::in_convention(lon, g.lon.to_360);
    for (const double candidate : {lon, x, x + 360, x - 360})
        if (within(g.lon, candidate)) return candidate;
    if (!g.lon.round || !std::isfinite(x)) return std::nullopt;
    // In the seam: east of the last node and west of the first one a turn further on.
    const double past_last = std::fmod(x - g.lon.hi + 720, 360);
    const double before_first = std::fmod(g.lon.lo - x + 720, 360);
    return before_first < past_last ? g.lon.lo : g.lon.hi;
}

// The nodes of the value variable's "lat" and "lon" coordinates; nothing for a variable that is
// no grid. An axis whose nodes are not plain numbers stays unknown.
std::optional<GridAxes> grid_axes(const Call &c, const py::object &var, double single_reach) {
    c.at();
    py::object dims = var.attr("dims");
    if (!dims.contains("lat") || !dims.contains("lon")) return std::nullopt;
    py::object coords = var.attr("coords");
    auto axis = [&](const char *name, bool latitude) {
        if (!coords.contains(name)) return Axis{};
        c.at();
        const std::optional<py::object> nodes =
            number_array(c, coords[py::str(name)].attr("values"));
        if (!nodes) return Axis{};
        const Doubles d = as_doubles(c.g("np"), *nodes);
        return make_axis(d.v, single_reach, latitude);
    };
    return GridAxes{axis("lat", true), axis("lon", false)};
}

// A number as the extraction's float parameters take it; nothing where there is none.
std::optional<double> as_number(const Call &c, py::handle value) {
    try {
        c.at();
        return c.builtin("float")(value).cast<double>();
    } catch (py::error_already_set &e) {
        if (!is_exception(e)) throw;
    }
    return std::nullopt;
}

// The one warning line of a call: how many stations lie outside a grid, and which.
void warn_outside(const Call &c, const std::vector<std::string> &site_ids) {
    if (site_ids.empty()) return;
    constexpr size_t kNamed = 10;
    std::string line = "No values for stations outside the grid (" +
                       std::to_string(site_ids.size()) + "): ";
    for (size_t i = 0; i < site_ids.size() && i < kNamed; ++i)
        line += (i ? ", " : "") + site_ids[i];
    if (site_ids.size() > kNamed)
        line += " and " + std::to_string(site_ids.size() - kNamed) + " more";
    c.warning(line);
}

// The station's raw times and values, or nothing when the dataset holds none for it. The two
// stops of an unusable structure happen here.
std::optional<Raw> select(const Call &c, Source &s, py::handle idx, py::handle lat,
                          py::handle lon, py::handle site_id, py::handle station_radius) {
    switch (s.layout) {
        case Layout::LevelGrid:
        case Layout::PlainGrid: {
            py::object label = py::reinterpret_borrow<py::object>(lon);
            const std::optional<double> la = as_number(c, lat), lo = as_number(c, lon);
            const std::optional<double> reach = as_number(c, station_radius);
            const std::optional<GridAxes> axes = grid_axes(c, s.var, reach ? *reach : 0.0);
            if (axes && la && lo) {
                const std::optional<double> at = grid_longitude(*axes, *la, *lo);
                if (!at) {
                    warn_outside(c, {zeb::format(site_id)});
                    return std::nullopt;
                }
                if (*at != *lo) label = py::float_(*at);
            }
            py::dict where;
            where["lat"] = lat;
            where["lon"] = label;
            if (s.layout == Layout::LevelGrid) where[s.level_dim] = s.level_value;
            where["method"] = s.method;
            c.at();
            py::object picked = s.var.attr("sel")(**where);
            return Raw{picked[s.time_field].attr("values"), picked.attr("values")};
        }
        case Layout::Records: {
            c.at();
            py::object position = py::module_::import("operator").attr("index")(idx);
            py::object own_id = s.site_ids[position];
            py::object rows = compare("eq", s.site_ids, own_id) & s.window;
            if (!truth(c.g("np").attr("any")(rows))) return std::nullopt;
            c.at();
            return Raw{s.times[rows], s.values[rows]};
        }
        case Layout::Rows: {
            if (s.rows_fields_missing)
                exit_status_1(c, "[FATAL] Missing lat/lon fields '" + zeb::format(s.lat_field) +
                                     "', '" + zeb::format(s.lon_field) + "' in dataset.");
            py::object pow = py::module_::import("operator").attr("pow");
            c.at();
            py::object frame_lat = s.frame[s.lat_field], frame_lon = s.frame[s.lon_field];
            py::object distance = c.g("np").attr("sqrt")(
                pow(frame_lat - py::reinterpret_borrow<py::object>(lat), 2) +
                pow(frame_lon - py::reinterpret_borrow<py::object>(lon), 2));
            if (!s.rows_window) {
                c.at();
                py::object t = s.frame[s.time_field];
                s.rows_window = compare("ge", t, s.start) & compare("le", t, s.end);
            }
            c.at();
            py::object near = distance[s.rows_window];
            near = near[compare("le", near, station_radius)];
            near = near.attr("sort_values")("kind"_a = "stable");
            if (truth(near.attr("empty"))) {
                c.warning("[NO MATCH] No records within radius for station " +
                          zeb::format(site_id));
                return std::nullopt;
            }
            c.at();
            py::object rows = s.frame.attr("loc")[near.attr("index")];
            return Raw{c.g("pd").attr("to_datetime")(rows[s.time_field]),
                       rows[s.var_field].attr("values")};
        }
        case Layout::Unsupported:
            break;
    }
    exit_status_1(c, "[FATAL] Cannot extract data for station " + zeb::format(site_id) +
                         " \u2014 unsupported coordinate structure.");
}

// The time_series record of the raw series; None when it cannot pair times with values or
// holds no value at all.
py::object build(const Call &c, const Raw &raw, py::handle site_id, py::handle lat,
                 py::handle lon, py::handle variable) {
    py::object np = c.g("np");
    c.at();
    py::object values = np.attr("asarray")(raw.values).attr("ravel")();
    py::object times = np.attr("asarray")(raw.times).attr("ravel")();
    const size_t n = py::len(values);
    if (n != py::len(times)) return py::none();
    if (truth(np.attr("all")(np.attr("isnan")(values)))) return py::none();

    py::object list = c.builtin("list");
    py::object ts = c.g("defaultdict")(list);
    c.at();
    ts["time"] = list(times);
    ts["site_id"] = py::list(py::make_tuple(site_id)) * py::int_(n);
    ts["lat"] = py::list(py::make_tuple(lat)) * py::int_(n);
    ts["lon"] = py::list(py::make_tuple(lon)) * py::int_(n);
    ts["variable"] = py::list(py::make_tuple(variable)) * py::int_(n);
    const std::string kind = values.attr("dtype").attr("kind").cast<std::string>();
    if (kind == "b" || kind == "i" || kind == "u" || kind == "f") {
        ts["value"] = values.attr("astype")("float64").attr("tolist")();
    } else {
        py::list floats;
        py::object to_float = c.builtin("float");
        for (const py::object &v : snapshot(values)) floats.append(to_float(v));
        ts["value"] = floats;
    }
    return ts;
}

[[noreturn]] void failed_extraction(const Call &c, py::error_already_set &e, py::handle site_id,
                                    py::handle idx) {
    exit_status_1(c, "Failed to extract time series for station " + zeb::format(site_id) +
                         " (idx=" + zeb::format(idx) + "): " + zeb::format(e.value()));
}

// ---------------------------------------------------------------------------------------------
// Plain memory: hourly rows and the gather of grid values

bool is_float_format(const std::string &f) { return f == "f" || f == "d"; }

// Series.update of an hourly row: every hour whose source value is not NaN (after the float32
// conversion) takes it. `from[h]` is the source position of hour h, or -1.
template <class Source>
void update_row(float *row, const std::vector<int64_t> &from, Source value) {
    for (size_t h = 0; h < from.size(); ++h) {
        if (from[h] < 0) continue;
        const float v = static_cast<float>(value(from[h]));
        if (!std::isnan(v)) row[h] = v;
    }
}

// out[k * hours + h] = the value of station k at the time position from[h] (NaN where -1), from
// data laid out with t_stride bytes between times and offset[k] bytes to station k's point.
template <class T>
void gather_hours(const char *base, py::ssize_t t_stride, const std::vector<py::ssize_t> &offset,
                  const std::vector<size_t> &order, const std::vector<int64_t> &from,
                  float *out) {
    constexpr size_t kHours = 16;
    const size_t hours = from.size();
    for (size_t h0 = 0; h0 < hours; h0 += kHours) {
        const size_t h1 = std::min(hours, h0 + kHours);
        for (size_t k : order) {
            float *dst = out + k * hours;
            const char *at = base + offset[k];
            for (size_t h = h0; h < h1; ++h) {
                if (from[h] < 0) {
                    dst[h] = NAN;
                    continue;
                }
                T v;
                std::memcpy(&v, at + from[h] * t_stride, sizeof v);
                dst[h] = static_cast<float>(v);
            }
        }
    }
}

std::vector<int64_t> as_int64(const py::object &list) {
    std::vector<int64_t> out;
    out.reserve(py::len(list));
    for (py::handle v : list) out.push_back(v.cast<int64_t>());
    return out;
}

// ---------------------------------------------------------------------------------------------
// The hourly extraction of a station list

struct StationPlace {
    py::object lat, lon;  // as the record gives them
    bool numeric = false;  // both an int or a float: the grid gather may take them
    double lat_value = 0, lon_value = 0;
};

// One grid dataset gathered for all stations: per station of the gather, its hourly values
// (NaN where the dataset has none), row after row.
struct Gathered {
    std::vector<int64_t> row_of;  // station index -> row, or -1 when not gathered
    std::vector<float> values;    // rows x hours
};

struct Nearest {
    enum Kind { None, List, Single, Other } kind = None;
    py::object lat, lon;  // coordinate values (List, Single)
};

struct DatasetState {
    bool nearest_ready = false;
    Nearest nearest;
    bool slow = false;  // ask extract_station_timeseries station by station
    bool prepared = false;
    Source source;
    bool gathered = false;
    std::optional<Gathered> gather;
    bool grid_ready = false;
    std::optional<GridAxes> grid;  // the value variable's grid, when it is one
};

class HourlyRun {
   public:
    HourlyRun(const Call &c, std::vector<py::object> datasets, const py::object &hourly,
              py::object mapped_name, py::object time_name, py::object lat_name,
              py::object lon_name, py::handle variable, py::handle data_type,
              py::handle station_radius, py::handle model_level, py::handle debug_arg,
              py::handle start_date, py::handle end_date, bool fast)
        : c_(c),
          datasets_(std::move(datasets)),
          hourly_(hourly),
          mapped_name_(std::move(mapped_name)),
          time_name_(std::move(time_name)),
          lat_name_(std::move(lat_name)),
          lon_name_(std::move(lon_name)),
          variable_(py::reinterpret_borrow<py::object>(variable)),
          station_radius_(py::reinterpret_borrow<py::object>(station_radius)),
          model_level_(py::reinterpret_borrow<py::object>(model_level)),
          debug_arg_(py::reinterpret_borrow<py::object>(debug_arg)),
          start_date_(py::reinterpret_borrow<py::object>(start_date)),
          end_date_(py::reinterpret_borrow<py::object>(end_date)),
          model_(is_model_type(data_type)),
          debug_(truth(debug_arg)),
          fast_(fast),
          state_(datasets_.size()) {
        hours_ = py::len(hourly_);
        radius_ = station_radius_.cast<double>();
        // A zoned hourly index is aligned by pandas itself, station by station.
        if (!hourly_.attr("tz").is_none()) fast_ = false;
    }

    void set_stations(std::vector<StationPlace> places) { places_ = std::move(places); }

    // The station's row of hourly values after every dataset has been asked.
    void fill(size_t station, const py::object &site_id, const std::string &site_text,
              float *row) {
        py::object series;  // the rebound path merges through pandas, as the station loop did
        if (!fast_)
            series = c_.g("pd").attr("Series")(py::float_(NAN), "index"_a = hourly_,
                                               "dtype"_a = "float32");
        outside_now_ = false;
        for (size_t j = 0; j < datasets_.size(); ++j) {
            try {
                ask(station, j, site_id, row, series);
            } catch (py::error_already_set &e) {
                if (!is_exception(e)) throw;
                c_.at();
                py::object source =
                    datasets_[j].attr("encoding").attr("get")("source", "unknown");
                c_.warning("Could not process station " + site_text + " in dataset " +
                           zeb::format(source) + ": " + zeb::format(e.value()));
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

    // The stations that lay outside a grid, named once for the call.
    void warn_outside_stations() const { warn_outside(c_, outside_); }

   private:
    void ask(size_t station, size_t j, const py::object &site_id, float *row,
             const py::object &series) {
        const py::object &ds = datasets_[j];
        const StationPlace &place = places_[station];
        c_.at();
        if (!ds.attr("variables").contains(mapped_name_)) {
            if (debug_)
                c_.debug("Skipping dataset - variable '" + zeb::format(mapped_name_) +
                         "' not found.");
            return;
        }
        if (!model_) {
            c_.at();
            py::object sizes = ds[mapped_name_].attr("sizes");
            bool found = false;
            for (const char *dim : {"site", "record", "lat", "lon"})
                found = found || sizes.contains(dim);
            found = found || sizes.contains(time_name_);
            if (!found) {
                if (debug_)
                    c_.debug("No valid station dimension (None) for '" +
                             zeb::format(mapped_name_) + "': " + zeb::format(sizes));
                return;
            }
        }

        py::object idx = py::none();
        const bool match = nearest(j, place, idx);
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

        if (!fast_) {
            py::object ts = call_extraction(ds, idx, place, site_id);
            if (truth(ts)) merge_through_pandas(series, ts);
            return;
        }
        extract_into(station, j, idx, site_id, row);
    }

    // The grid of dataset j's value variable, read once; nothing for a dataset that holds no
    // grid or whose grid cannot be read here (its extraction then meets that for itself).
    const std::optional<GridAxes> &grid_of(size_t j) {
        DatasetState &st = state_[j];
        if (!st.grid_ready) {
            st.grid_ready = true;
            try {
                c_.at();
                st.grid = grid_axes(c_, datasets_[j][mapped_name_], radius_);
            } catch (py::error_already_set &e) {
                if (!is_exception(e)) throw;
            }
        }
        return st.grid;
    }

    // The nearest position of the dataset's own coordinates; true for a match in the radius.
    bool nearest(size_t j, const StationPlace &place, py::object &idx) {
        DatasetState &st = state_[j];
        if (!st.nearest_ready) {
            const py::object &ds = datasets_[j];
            Nearest n;
            c_.at();
            if (ds.contains(lat_name_) && ds.contains(lon_name_)) {
                py::object la = ds[lat_name_], lo = ds[lon_name_];
                c_.at();
                const int la_dims = la.attr("ndim").cast<int>();
                const int lo_dims = lo.attr("ndim").cast<int>();
                if (la_dims == 1 && lo_dims == 1 &&
                    py::len(la.attr("values")) == py::len(lo.attr("values")))
                    n.kind = Nearest::List;
                else if (la_dims == 0 && lo_dims == 0)
                    n.kind = Nearest::Single;
                else
                    n.kind = Nearest::Other;
                n.lat = la.attr("values");
                n.lon = lo.attr("values");
            }
            st.nearest = n;
            st.nearest_ready = true;
        }
        const Nearest &n = st.nearest;
        if (n.kind == Nearest::None || n.kind == Nearest::Other) return false;
        py::object np = c_.g("np");
        py::object pow = py::module_::import("operator").attr("pow");
        c_.at();
        py::object distance =
            np.attr("sqrt")(pow(n.lat - place.lat, 2) + pow(n.lon - place.lon, 2));
        if (n.kind == Nearest::List) {
            py::object position = py::int_(np.attr("argmin")(distance));
            idx = position;
            return truth(compare("le", distance[position], station_radius_));
        }
        if (truth(compare("le", distance, station_radius_))) {
            idx = py::int_(0);
            return true;
        }
        return false;
    }

    py::object call_extraction(const py::object &ds, const py::object &idx,
                               const StationPlace &place, const py::object &site_id) {
        return c_.g("extract_station_timeseries")(
            ds, idx, time_name_, mapped_name_, place.lat, place.lon, lat_name_, lon_name_,
            site_id, variable_, station_radius_, start_date_, end_date_, model_level_,
            "debug"_a = debug_arg_);
    }

    void merge_through_pandas(const py::object &series, const py::object &ts) {
        py::object pd = c_.g("pd");
        c_.at();
        py::object times = pd.attr("to_datetime")(ts[py::str("time")]);
        py::object s = pd.attr("Series")(ts[py::str("value")], "index"_a = times);
        s = s[~s.attr("index").attr("duplicated")("keep"_a = "first")];
        s = s.attr("astype")("float32");
        series.attr("update")(s);
    }

    // The hours of a raw series: for each hour, the position of its value among `times`
    // (first of repeated times), or -1.
    std::vector<int64_t> hour_positions(const py::object &times) {
        py::object pd = c_.g("pd");
        py::object np = c_.g("np");
        c_.at();
        py::object index = pd.attr("to_datetime")(times);
        py::object first = ~index.attr("duplicated")("keep"_a = "first");
        py::object kept = np.attr("flatnonzero")(first);
        py::object found = index[first].attr("get_indexer")(hourly_);
        c_.at();
        py::object positions = np.attr("where")(compare("ge", found, py::int_(0)),
                                                kept.attr("take")(found, "mode"_a = "clip"),
                                                py::int_(-1));
        return as_int64(positions.attr("tolist")());
    }

    // A station series the own extraction gave, merged without pandas Series.
    void merge_series(float *row, const py::object &times, const py::object &values) {
        if (py::len(times) == 0) return;
        py::object np = c_.g("np");
        c_.at();
        py::object doubles = np.attr("ascontiguousarray")(values, "dtype"_a = "float64");
        const std::vector<int64_t> from = hour_positions(times);
        py::buffer_info bi = py::buffer(doubles).request();
        const double *v = static_cast<const double *>(bi.ptr);
        update_row(row, from, [v](int64_t k) { return v[k]; });
    }

    void extract_into(size_t station, size_t j, const py::object &idx, const py::object &site_id,
                      float *row) {
        DatasetState &st = state_[j];
        const StationPlace &place = places_[station];
        if (!st.slow && !st.prepared) {
            const bool named = py::isinstance<py::str>(time_name_) &&
                               py::isinstance<py::str>(mapped_name_) &&
                               py::isinstance<py::str>(lat_name_) &&
                               py::isinstance<py::str>(lon_name_);
            st.slow = !named;
            if (named) {
                try {
                    st.source = prepare(c_, datasets_[j], time_name_, mapped_name_, lat_name_,
                                        lon_name_, model_level_, start_date_, end_date_);
                    st.prepared = true;
                } catch (py::error_already_set &e) {
                    if (!is_exception(e)) throw;
                    st.slow = true;  // the station's own call meets the same failure
                }
            }
        }
        if (st.slow || !place.numeric) {
            py::object ts = call_extraction(datasets_[j], idx, place, site_id);
            if (truth(ts)) merge_series(row, ts[py::str("time")], ts[py::str("value")]);
            return;
        }
        Source &s = st.source;
        if (s.layout == Layout::LevelGrid || s.layout == Layout::PlainGrid) {
            if (!st.gathered) {
                st.gathered = true;
                try {
                    st.gather = gather_grid(s, grid_of(j));
                } catch (py::error_already_set &e) {
                    if (!is_exception(e)) throw;
                }
            }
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
            return;
        }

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
        const std::string kind = values.attr("dtype").attr("kind").cast<std::string>();
        const bool plain = (kind == "b" || kind == "i" || kind == "u" || kind == "f") &&
                           truth(np.attr("issubdtype")(times.attr("dtype"),
                                                       np.attr("datetime64")));
        if (!plain) {
            // Anything unusual takes the station's own record, conversions and all.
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
        // Pairs that do not line up, and series without a value, leave the row as it is.
        if (py::len(values) != py::len(times)) return;
        merge_series(row, times, values);
    }

    // The grid values at every numeric station, hour by hour, with one nearest lookup per
    // coordinate. Only the plain case is taken: the value variable spans exactly the time, lat,
    // lon (and level) dimensions, with decoded times; anything else goes station by station.
    std::optional<Gathered> gather_grid(const Source &s, const std::optional<GridAxes> &grid) {
        py::object np = c_.g("np");
        py::object var = s.var;
        c_.at();
        py::object coords = var.attr("coords");
        if (!coords.contains(s.time_field)) return std::nullopt;
        py::object time_coord = coords[s.time_field];
        py::tuple time_dims = time_coord.attr("dims");
        if (py::len(time_dims) != 1) return std::nullopt;
        py::object time_dim = time_dims[0];
        std::vector<py::object> axes = {time_dim, py::str("lat"), py::str("lon")};
        if (s.layout == Layout::LevelGrid) axes.push_back(s.level_dim);
        py::tuple dims = var.attr("dims");
        if (py::len(dims) != axes.size()) return std::nullopt;
        std::vector<int> axis_of(axes.size(), -1);
        for (size_t a = 0; a < axes.size(); ++a)
            for (size_t d = 0; d < dims.size(); ++d)
                if (axes[a].equal(dims[d])) axis_of[a] = static_cast<int>(d);
        for (size_t a = 0; a < axes.size(); ++a) {
            if (axis_of[a] < 0) return std::nullopt;
            for (size_t b = 0; b < a; ++b)
                if (axis_of[b] == axis_of[a]) return std::nullopt;
        }
        py::object raw_times = time_coord.attr("values");
        if (!truth(np.attr("issubdtype")(raw_times.attr("dtype"), np.attr("datetime64"))))
            return std::nullopt;
        const std::string kind = var.attr("dtype").attr("kind").cast<std::string>();
        if (kind != "b" && kind != "i" && kind != "u" && kind != "f") return std::nullopt;

        Gathered g;
        g.row_of.assign(places_.size(), -1);
        std::vector<double> lats, lons;
        for (size_t i = 0; i < places_.size(); ++i) {
            if (!places_[i].numeric) continue;
            double lon = places_[i].lon_value;
            if (grid) {
                const std::optional<double> at = grid_longitude(*grid, places_[i].lat_value, lon);
                if (!at) continue;  // outside: never asked for
                lon = *at;
            }
            g.row_of[i] = static_cast<int64_t>(lats.size());
            lats.push_back(places_[i].lat_value);
            lons.push_back(lon);
        }
        const size_t rows = lats.size();
        g.values.resize(rows * hours_);
        if (rows == 0) return g;

        // The positions the selection would pick, through the variable's own indexes.
        py::object indexes = var.attr("xindexes");
        auto positions = [&](const py::object &dim, const py::object &labels) {
            py::dict query;
            query[dim] = labels;
            c_.at();
            py::object found = indexes[dim].attr("sel")(query, "method"_a = s.method);
            return np.attr("asarray")(found.attr("dim_indexers")[dim]).attr("ravel")();
        };
        py::list lat_list, lon_list;
        for (size_t k = 0; k < rows; ++k) {
            lat_list.append(lats[k]);
            lon_list.append(lons[k]);
        }
        py::object lat_labels = np.attr("array")(lat_list, "dtype"_a = "float64");
        py::object lon_labels = np.attr("array")(lon_list, "dtype"_a = "float64");
        const std::vector<int64_t> iy =
            as_int64(positions(py::str("lat"), lat_labels).attr("tolist")());
        const std::vector<int64_t> ix =
            as_int64(positions(py::str("lon"), lon_labels).attr("tolist")());
        int64_t il = 0;
        if (s.layout == Layout::LevelGrid)
            il = as_int64(positions(s.level_dim, s.level_value).attr("tolist")())[0];
        if (iy.size() != rows || ix.size() != rows) return std::nullopt;

        const std::vector<int64_t> from = hour_positions(raw_times);

        // Values in memory are read where they lie; others are selected (the backend reads
        // only what the stations need), a few stations at a time.
        bool in_memory = false;
        c_.at();
        py::object variable = var.attr("variable");
        if (py::hasattr(variable, "_in_memory")) in_memory = truth(variable.attr("_in_memory"));
        if (in_memory) {
            py::object data = var.attr("values");
            py::buffer_info bi = py::buffer(data).request();
            if (!is_float_format(bi.format)) return std::nullopt;
            const bool single = bi.format == "f";
            const char *base = static_cast<const char *>(bi.ptr);
            const py::ssize_t t_stride = bi.strides[axis_of[0]];
            std::vector<py::ssize_t> offset(rows);
            for (size_t k = 0; k < rows; ++k) {
                offset[k] = iy[k] * bi.strides[axis_of[1]] + ix[k] * bi.strides[axis_of[2]];
                if (s.layout == Layout::LevelGrid) offset[k] += il * bi.strides[axis_of[3]];
            }
            // A few hours at a time, stations in the order of their place in memory: the time
            // slices are read front to back while they are in cache, and each station's values
            // for those hours land side by side.
            std::vector<size_t> order(rows);
            for (size_t k = 0; k < rows; ++k) order[k] = k;
            std::sort(order.begin(), order.end(),
                      [&](size_t a, size_t b) { return offset[a] < offset[b]; });
            if (single)
                gather_hours<float>(base, t_stride, offset, order, from, g.values.data());
            else
                gather_hours<double>(base, t_stride, offset, order, from, g.values.data());
            return g;
        }

        constexpr size_t kChunk = 32;
        py::object xr = c_.g("xr");
        for (size_t first = 0; first < rows; first += kChunk) {
            const size_t last = std::min(rows, first + kChunk);
            py::list lat_part, lon_part;
            for (size_t k = first; k < last; ++k) {
                lat_part.append(iy[k]);
                lon_part.append(ix[k]);
            }
            py::dict at;
            at["lat"] = xr.attr("DataArray")(lat_part, "dims"_a = "__station__");
            at["lon"] = xr.attr("DataArray")(lon_part, "dims"_a = "__station__");
            if (s.layout == Layout::LevelGrid) at[s.level_dim] = py::int_(il);
            c_.at();
            py::object picked = var.attr("isel")(at).attr("transpose")("__station__", time_dim);
            py::object block = np.attr("ascontiguousarray")(picked.attr("values"),
                                                            "dtype"_a = "float64");
            py::buffer_info bi = py::buffer(block).request();
            const double *v = static_cast<const double *>(bi.ptr);
            const size_t times = static_cast<size_t>(bi.shape[1]);
            for (size_t k = first; k < last; ++k) {
                float *out = g.values.data() + k * hours_;
                const double *in = v + (k - first) * times;
                for (size_t h = 0; h < hours_; ++h)
                    out[h] = from[h] >= 0 ? static_cast<float>(in[from[h]]) : NAN;
            }
        }
        return g;
    }

    const Call &c_;
    std::vector<py::object> datasets_;
    py::object hourly_;
    py::object mapped_name_, time_name_, lat_name_, lon_name_;
    py::object variable_, station_radius_, model_level_, debug_arg_, start_date_, end_date_;
    bool model_, debug_, fast_;
    size_t hours_ = 0;
    double radius_ = 0;
    std::vector<DatasetState> state_;
    std::vector<StationPlace> places_;
    bool outside_now_ = false;          // the station being filled lay outside a grid
    std::vector<std::string> outside_;  // the site ids of such stations, in station order
};

// Pauses the cyclic collector while the result's many lists are made and no other code runs:
// each young-generation collection would walk every fresh list again. The collector's state
// comes back on every path.
class CollectorPause {
   public:
    CollectorPause() : gc_(py::module_::import("gc")), was_on_(truth(gc_.attr("isenabled")())) {
        if (was_on_) gc_.attr("disable")();
    }
    ~CollectorPause() {
        if (!was_on_) return;
        try {
            gc_.attr("enable")();
        } catch (py::error_already_set &e) {
            e.discard_as_unraisable("enabling the collector again");
        }
    }
    CollectorPause(const CollectorPause &) = delete;
    CollectorPause &operator=(const CollectorPause &) = delete;

   private:
    py::object gc_;
    bool was_on_;
};

// A coordinate the gather can take as it is: an int or a float converts exactly as the
// extraction's own float parameters do.
bool plain_number(py::handle v) {
    return py::isinstance<py::float_>(v) || py::isinstance<py::int_>(v);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Module functions

py::object hourly_index(const Call &c, py::handle start_date, py::handle end_date, Loc loc) {
    py::object pd = c.g("pd", loc);
    c.at(loc);
    py::object end = pd.attr("to_datetime")(end_date);
    // A calendar date (midnight, no time of day) stands for its whole day, as in the
    // extraction window: the index ends at its 23:00.
    if (py::hasattr(end, "normalize") && truth(compare("eq", end, end.attr("normalize")())))
        end = end + pd.attr("Timedelta")("hours"_a = 23);
    return pd.attr("date_range")("start"_a = start_date, "end"_a = end, "freq"_a = "1h");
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
          model_level, debug_arg] = c.args<9>();
    const bool debug = debug_arg.truth();
    c.start_banner(debug);
    if (variable.is_none() || is_text(variable, "") || is_text(variable, "None")) {
        if (debug) c.debug("No variable given - returning station coordinates only.");
        return py::make_tuple(station_coords, py::list());
    }

    py::object hourly = hourly_index(c, start_date, end_date);

    py::object mapped_name, time_name, lat_name, lon_name, site_key;
    try {
        py::object mapping = c.g("get_variable_mapping");
        mapped_name =
            mapping("data_type"_a = data_type, "variable"_a = variable)[py::str("mapped_name")];
        py::object roles = mapping("data_type"_a = data_type).attr("get")("coords", py::dict());
        c.at();
        py::object role = roles.attr("get");
        time_name = role("time", "time");
        lat_name = role("lat", "lat");
        lon_name = role("lon", "lon");
        site_key = role("site_id", "site_id");
    } catch (py::error_already_set &e) {
        if (!is_exception(e)) throw;
        exit_status_1(c, "Could not map variable '" + zeb::format(variable) + "' for data_type '" +
                             zeb::format(data_type) + "': " + zeb::format(e.value()));
    }

    const std::vector<py::object> stations = snapshot(station_coords);
    HourlyRun run(c, snapshot(datasets), hourly, mapped_name, time_name, lat_name, lon_name,
                  variable, data_type, station_radius, model_level, debug_arg, start_date,
                  end_date, c.is_own("extract_station_timeseries"));

    // One float32 row of hourly values per station, NaN until a dataset gives a value.
    const size_t hours = py::len(hourly);
    py::object np = c.g("np");
    c.at();
    py::object matrix = np.attr("full")(py::make_tuple(stations.size(), hours), NAN,
                                        "dtype"_a = "float32");
    py::buffer_info cells = py::buffer(matrix).request(true);
    float *rows = static_cast<float *>(cells.ptr);

    // Every station's place up front, for the datasets that gather all stations at once. A
    // record that cannot be read here fails below, when the loop reaches it.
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
    run.set_stations(places);

    std::vector<size_t> kept;
    py::list series_entries, mean_entries;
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

        const std::string site_display = zeb::format(site_text);
        run.fill(i, site_id, site_display, rows + i * hours);

        c.at();
        py::object ts_entry = copy(record);
        ts_entry[site_key] = site_text;
        series_entries.append(ts_entry);
        if (!middle) {
            c.at();
            middle = hourly[py::int_(hours / 2)];
        }
        py::object mean_entry = copy(record);
        mean_entry[site_key] = site_text;
        mean_entry[py::str("time")] = middle;
        mean_entries.append(mean_entry);
        kept.push_back(i);
    }

    // Hourly lists and means of the stations kept, in their order.
    c.at();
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
        py::object picked = py::len(with_values) == stations.size()
                                ? matrix
                                : matrix.attr("take")(with_values, "axis"_a = 0);
        py::list found =
            np.attr("nanmean")(picked, "axis"_a = 1).attr("astype")("float64").attr("tolist")();
        for (py::handle m : found) means.push_back(m.cast<double>());
    }
    {
        CollectorPause pause;
        size_t next_mean = 0;
        py::str time_key("time");
        py::object list = c.builtin("list");
        for (size_t k = 0; k < kept.size(); ++k) {
            c.at();
            py::object entry = series_entries[k];
            entry[time_key] = list(time_list);
            entry[variable] = matrix[py::int_(kept[k])].attr("tolist")();
            py::object mean_entry = mean_entries[k];
            mean_entry[variable] = py::float_(has_value[k] ? means[next_mean++] : NAN);
        }
    }

    run.warn_outside_stations();
    if (debug) c.debug("Total stations processed: " + std::to_string(kept.size()));
    c.end_banner(debug);
    return py::make_tuple(series_entries, mean_entries);
}

}  // namespace zeb::stations
