// stations/hourly.cpp: the hourly extraction of a station list (extract_station_values): each
// station's row of hourly values, filled dataset by dataset, later datasets overriding earlier
// ones hour by hour. Each dataset is read once for all stations: its own station coordinates,
// its grid, its time axis, period window and layout, and for a grid one gather of every
// station's values, are made on first use and kept for the call.
#include "extraction.hpp"

#include "arrays.hpp"
#include "longitudes.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zeb::stations {

// One grid dataset gathered for all stations: per station of the gather, its hourly values
// (NaN where the dataset has none), row after row.
struct Gathered {
    std::vector<int64_t> row_of;  // station index -> row, or -1 when not gathered
    std::vector<float> values;    // rows x hours
};

// The dataset's own station coordinates, which the nearest station position is taken from.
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
    bool checked = false;          // its once-only checks are made
    bool left_out = false;         // it can give no station values: said once
};

namespace {

using namespace pybind11::literals;

// ---------------------------------------------------------------------------------------------
// Plain memory: hourly rows and the gather of grid values

bool is_float_format(const std::string &f) { return f == "f" || f == "d"; }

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

// The hours of a raw series: for each hour of `hourly`, the position of its value among
// `times` (first of repeated times), or -1.
std::vector<int64_t> hour_positions(const Call &c, const py::object &hourly,
                                    const py::object &times) {
    py::object pd = c.g("pd");
    py::object np = c.g("np");
    c.at();
    py::object index = pd.attr("to_datetime")(times);
    py::object first = ~index.attr("duplicated")("keep"_a = "first");
    py::object kept = np.attr("flatnonzero")(first);
    py::object found = index[first].attr("get_indexer")(hourly);
    c.at();
    py::object positions = np.attr("where")(compare("ge", found, py::int_(0)),
                                            kept.attr("take")(found, "mode"_a = "clip"),
                                            py::int_(-1));
    return as_int64(positions.attr("tolist")());
}

// ---------------------------------------------------------------------------------------------
// One gather of a grid's values for every station

// The value variable's time, lat, lon (and level) dimensions as places among its own, and its
// times as the source decoded them.
struct GridShape {
    py::object time_dim, times;
    std::vector<int> axis_of;
};

// The plain case the gather takes: the value variable spans exactly the time, lat, lon (and
// level) dimensions, with values that are numbers; its times are those the source decoded from
// the same axis (on their milliseconds, numbers and model dates turned into date-times).
std::optional<GridShape> plain_grid(const Call &c, const Source &s) {
    const py::object &var = s.var;
    c.at();
    py::object coords = var.attr("coords");
    if (!coords.contains(s.time_field)) return std::nullopt;
    py::object time_coord = coords[s.time_field];
    py::tuple time_dims = time_coord.attr("dims");
    if (py::len(time_dims) != 1) return std::nullopt;
    GridShape shape;
    shape.time_dim = time_dims[0];
    std::vector<py::object> axes = {shape.time_dim, py::str("lat"), py::str("lon")};
    if (s.layout == Layout::LevelGrid) axes.push_back(s.level_dim);
    py::tuple dims = var.attr("dims");
    if (py::len(dims) != axes.size()) return std::nullopt;
    shape.axis_of.assign(axes.size(), -1);
    for (size_t a = 0; a < axes.size(); ++a)
        for (size_t d = 0; d < dims.size(); ++d)
            if (axes[a].equal(dims[d])) shape.axis_of[a] = static_cast<int>(d);
    for (size_t a = 0; a < axes.size(); ++a) {
        if (shape.axis_of[a] < 0) return std::nullopt;
        for (size_t b = 0; b < a; ++b)
            if (shape.axis_of[b] == shape.axis_of[a]) return std::nullopt;
    }
    if (py::len(s.times) != py::len(time_coord)) return std::nullopt;
    shape.times = s.times;
    if (!is_number_kind(var.attr("dtype").attr("kind").cast<std::string>())) return std::nullopt;
    return shape;
}

// The rows of the gather: every numeric station inside the grid's cells, at the longitude the
// lookup takes. A station outside is never asked for.
void gather_rows(const std::vector<StationPlace> &places, const std::optional<GridAxes> &grid,
                 Gathered &g, std::vector<double> &lats, std::vector<double> &lons) {
    g.row_of.assign(places.size(), -1);
    for (size_t i = 0; i < places.size(); ++i) {
        if (!places[i].numeric) continue;
        double lon = places[i].lon_value;
        if (grid) {
            const std::optional<double> at = grid_longitude(*grid, places[i].lat_value, lon);
            if (!at) continue;
            lon = *at;
        }
        g.row_of[i] = static_cast<int64_t>(lats.size());
        lats.push_back(places[i].lat_value);
        lons.push_back(lon);
    }
}

// Per row the lat and lon positions the selection would pick, and the level's position.
struct GridPositions {
    std::vector<int64_t> iy, ix;
    int64_t il = 0;
};

// The positions through the variable's own indexes, one nearest lookup per coordinate.
GridPositions grid_positions(const Call &c, const py::object &np, const Source &s,
                             const std::vector<double> &lats, const std::vector<double> &lons) {
    py::object indexes = s.var.attr("xindexes");
    auto positions = [&](const py::object &dim, const py::object &labels) {
        py::dict query;
        query[dim] = labels;
        c.at();
        py::object found = indexes[dim].attr("sel")(query, "method"_a = s.method);
        return np.attr("asarray")(found.attr("dim_indexers")[dim]).attr("ravel")();
    };
    GridPositions p;
    p.iy = as_int64(positions(py::str("lat"), to_array(np, lats)).attr("tolist")());
    p.ix = as_int64(positions(py::str("lon"), to_array(np, lons)).attr("tolist")());
    if (s.layout == Layout::LevelGrid)
        p.il = as_int64(positions(s.level_dim, s.level_value).attr("tolist")())[0];
    return p;
}

// Values in memory, read where they lie; false for values that are not float32 or float64. A
// few hours at a time, stations in the order of their place in memory: the time slices are
// read front to back while they are in cache, and each station's values for those hours land
// side by side.
bool gather_in_memory(const Source &s, const GridShape &shape, const GridPositions &p,
                      const std::vector<int64_t> &from, Gathered &g) {
    py::object data = s.var.attr("values");
    py::buffer_info bi = py::buffer(data).request();
    if (!is_float_format(bi.format)) return false;
    const std::vector<int> &axis_of = shape.axis_of;
    const size_t rows = p.iy.size();
    std::vector<py::ssize_t> offset(rows);
    for (size_t k = 0; k < rows; ++k) {
        offset[k] = p.iy[k] * bi.strides[axis_of[1]] + p.ix[k] * bi.strides[axis_of[2]];
        if (s.layout == Layout::LevelGrid) offset[k] += p.il * bi.strides[axis_of[3]];
    }
    std::vector<size_t> order(rows);
    for (size_t k = 0; k < rows; ++k) order[k] = k;
    std::sort(order.begin(), order.end(),
              [&](size_t a, size_t b) { return offset[a] < offset[b]; });
    const char *base = static_cast<const char *>(bi.ptr);
    const py::ssize_t t_stride = bi.strides[axis_of[0]];
    if (bi.format == "f")
        gather_hours<float>(base, t_stride, offset, order, from, g.values.data());
    else
        gather_hours<double>(base, t_stride, offset, order, from, g.values.data());
    return true;
}

// Values not in memory, selected a few stations at a time: the backend reads only what the
// stations need.
void gather_selected(const Call &c, const py::object &np, const Source &s,
                     const GridShape &shape, const GridPositions &p,
                     const std::vector<int64_t> &from, Gathered &g) {
    constexpr size_t kChunk = 32;
    const size_t rows = p.iy.size(), hours = from.size();
    py::object xr = c.g("xr");
    for (size_t first = 0; first < rows; first += kChunk) {
        const size_t last = std::min(rows, first + kChunk);
        py::list lat_part, lon_part;
        for (size_t k = first; k < last; ++k) {
            lat_part.append(p.iy[k]);
            lon_part.append(p.ix[k]);
        }
        py::dict at;
        at["lat"] = xr.attr("DataArray")(lat_part, "dims"_a = "__station__");
        at["lon"] = xr.attr("DataArray")(lon_part, "dims"_a = "__station__");
        if (s.layout == Layout::LevelGrid) at[s.level_dim] = py::int_(p.il);
        c.at();
        py::object picked =
            s.var.attr("isel")(at).attr("transpose")("__station__", shape.time_dim);
        py::object block =
            np.attr("ascontiguousarray")(picked.attr("values"), "dtype"_a = "float64");
        py::buffer_info bi = py::buffer(block).request();
        const double *v = static_cast<const double *>(bi.ptr);
        const size_t times = static_cast<size_t>(bi.shape[1]);
        for (size_t k = first; k < last; ++k) {
            float *out = g.values.data() + k * hours;
            const double *in = v + (k - first) * times;
            for (size_t h = 0; h < hours; ++h)
                out[h] = from[h] >= 0 ? static_cast<float>(in[from[h]]) : NAN;
        }
    }
}

// The grid values at every numeric station, hour by hour, with one nearest lookup per
// coordinate; nothing where the grid is not the plain case (it then goes station by station).
std::optional<Gathered> gather_grid(const Call &c, const Source &s,
                                    const std::optional<GridAxes> &grid,
                                    const std::vector<StationPlace> &places,
                                    const py::object &hourly, size_t hours) {
    py::object np = c.g("np");
    const std::optional<GridShape> shape = plain_grid(c, s);
    if (!shape) return std::nullopt;
    Gathered g;
    std::vector<double> lats, lons;
    gather_rows(places, grid, g, lats, lons);
    const size_t rows = lats.size();
    g.values.resize(rows * hours);
    if (rows == 0) return g;
    const GridPositions p = grid_positions(c, np, s, lats, lons);
    if (p.iy.size() != rows || p.ix.size() != rows) return std::nullopt;
    const std::vector<int64_t> from = hour_positions(c, hourly, shape->times);

    bool in_memory = false;
    c.at();
    py::object variable = s.var.attr("variable");
    if (py::hasattr(variable, "_in_memory")) in_memory = truth(variable.attr("_in_memory"));
    if (!in_memory)
        gather_selected(c, np, s, *shape, p, from, g);
    else if (!gather_in_memory(s, *shape, p, from, g))
        return std::nullopt;
    return g;
}

// ---------------------------------------------------------------------------------------------
// Units as factors

// A unit's factors, each symbol with its power, sorted: "ug m-3", "ug/m3", "ug m^-3" and
// "m**-3 ug" alike. A "/" divides by the factor after it; "1" adds none. Nothing for a text that
// is no such product (brackets, any other number).
using Factors = std::vector<std::pair<std::string, int>>;

// Characters a unit may be written with, and the plain text they read as: the micro sign and
// the Greek mu as "u", as the unit conversion reads them; superscript signs and digits as a
// power ("m⁻³" is "m-3").
constexpr std::pair<std::string_view, std::string_view> kUnitCharacters[] = {
    {"\xC2\xB5", "u"},      {"\xCE\xBC", "u"},      {"\xE2\x81\xBB", "-"}, {"\xE2\x81\xBA", "+"},
    {"\xE2\x81\xB0", "0"}, {"\xC2\xB9", "1"},      {"\xC2\xB2", "2"},      {"\xC2\xB3", "3"},
    {"\xE2\x81\xB4", "4"}, {"\xE2\x81\xB5", "5"}, {"\xE2\x81\xB6", "6"}, {"\xE2\x81\xB7", "7"},
    {"\xE2\x81\xB8", "8"}, {"\xE2\x81\xB9", "9"},
};

// A symbol as the tables write it. Symbols keep their case ("mg" is not "Mg"), except the
// ratios of parts per million, billion and trillion, whose case means nothing (AirNow writes
// "PPB") and whose "v", by volume, is what they always are for gases; a microgram spelled out
// is "ug".
std::string table_symbol(std::string symbol) {
    std::string lower = symbol;
    for (char &ch : lower) ch = static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch);
    if (lower.size() == 4 && lower.back() == 'v') lower.pop_back();
    if (lower == "ppm" || lower == "ppb" || lower == "ppt") return lower;
    if (symbol == "microgram" || symbol == "micrograms") return "ug";
    return symbol;
}

std::optional<Factors> unit_factors(std::string text) {
    for (const auto &[written, read] : kUnitCharacters)
        for (size_t at; (at = text.find(written)) != std::string::npos;)
            text.replace(at, written.size(), read);
    auto letter = [](char ch) { return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z'); };
    auto digit = [](char ch) { return ch >= '0' && ch <= '9'; };
    Factors out;
    size_t i = 0;
    int sign = 1;
    const size_t n = text.size();
    while (i < n) {
        const char ch = text[i];
        if (ch == ' ' || ch == '.' || ch == '*') {
            ++i;
        } else if (ch == '/') {
            sign = -1;
            ++i;
        } else if (ch == '1' && (i + 1 == n || text[i + 1] == ' ' || text[i + 1] == '.' ||
                                 text[i + 1] == '*' || text[i + 1] == '/')) {
            sign = 1;
            ++i;
        } else if (letter(ch)) {
            const size_t from = i;
            while (i < n && letter(text[i])) ++i;
            std::string symbol = table_symbol(text.substr(from, i - from));
            if (text.compare(i, 2, "**") == 0) i += 2;
            else if (i < n && text[i] == '^') ++i;
            int power = 1, power_sign = 1;
            if (i < n && (text[i] == '-' || text[i] == '+')) power_sign = text[i++] == '-' ? -1 : 1;
            if (i < n && digit(text[i])) {
                power = 0;
                while (i < n && digit(text[i]) && power < 1000) power = power * 10 + (text[i++] - '0');
            } else if (power_sign < 0) {
                return std::nullopt;
            }
            out.emplace_back(std::move(symbol), sign * power_sign * power);
            sign = 1;
        } else {
            return std::nullopt;
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Factors whose powers add up to nothing symbol by symbol: a ratio of like units.
bool cancels(const Factors &f) {
    for (size_t i = 0; i < f.size();) {
        int sum = 0;
        size_t k = i;
        for (; k < f.size() && f[k].first == f[i].first; ++k) sum += f[k].second;
        if (sum != 0) return false;
        i = k;
    }
    return true;
}

}  // namespace

bool same_unit(std::string given, std::string table) {
    const std::optional<Factors> a = unit_factors(given), b = unit_factors(table);
    if (!a || !b) return given == table;
    if (*a == *b) return true;
    return (a->empty() && cancels(*b)) || (b->empty() && cancels(*a));
}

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

// Whether an observation dataset's value variable has a dimension that stations can be found
// along.
bool HourlyRun::station_dimension(const py::object &ds) {
    c_.at();
    py::object sizes = ds[names_.mapped].attr("sizes");
    bool found = false;
    for (const char *dim : {"site", "record", "lat", "lon"}) found = found || sizes.contains(dim);
    found = found || sizes.contains(names_.time);
    if (!found && debug_)
        c_.debug("No valid station dimension (None) for '", names_.mapped, "': ", sizes);
    return found;
}

void HourlyRun::ask(size_t station, size_t j, const py::object &site_id, float *row,
                    const py::object &series) {
    const py::object &ds = datasets_[j];
    const StationPlace &place = places_[station];
    c_.at();
    if (!ds.attr("variables").contains(names_.mapped)) {
        if (debug_) c_.debug("Skipping dataset - variable '", names_.mapped, "' not found.");
        return;
    }
    if (!model_ && !station_dimension(ds)) return;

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
    // A model's station records serve whatever the distance; a station far from all of them is
    // named once.
    const DatasetState &st = state_[j];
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

// The first dataset whose variable carries a unit other than the one the station tables give
// it is named, once a call: its values go into the tables as they are.
void HourlyRun::check_unit(size_t j) {
    if (unit_named_ || !py::isinstance<py::str>(names_.unit) || is_text(names_.unit, "") ||
        is_text(names_.unit, "unknown"))
        return;
    const py::object &ds = datasets_[j];
    c_.at();
    py::object unit = ds[names_.mapped].attr("attrs").attr("get")("units");
    if (!py::isinstance<py::str>(unit) || is_text(unit, "") ||
        same_unit(unit.cast<std::string>(), names_.unit.cast<std::string>()))
        return;
    unit_named_ = true;
    c_.warning("Values of '", names_.mapped, "' in dataset ", source_name(c_, ds), " are in '",
               unit, "' by its units attribute; the station tables take them as '", names_.unit,
               "', unconverted");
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
    if (!st.grid_ready) {
        st.grid_ready = true;
        try {
            c_.at();
            st.grid = grid_axes(c_, datasets_[j][names_.mapped], radius_);
        } catch (py::error_already_set &e) {
            if (!is_exception(e)) throw;
        }
    }
    return st.grid;
}

// The nearest position of the dataset's own coordinates; true for a match in the radius. A list
// of positions also tells how far away its nearest one lies.
bool HourlyRun::nearest(size_t j, const StationPlace &place, py::object &idx,
                        std::optional<double> &away) {
    DatasetState &st = state_[j];
    if (!st.nearest_ready) {
        const py::object &ds = datasets_[j];
        Nearest n;
        c_.at();
        if (ds.contains(names_.lat) && ds.contains(names_.lon)) {
            py::object la = ds[names_.lat], lo = ds[names_.lon];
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
    // Plain degrees, the longitudes apart the shorter way round.
    py::object north = pow(n.lat - place.lat, 2);
    py::object distance = np.attr("sqrt")(north + pow(lon::separation(np, n.lon, place.lon), 2));
    if (n.kind == Nearest::List) {
        py::object position = py::int_(np.attr("argmin")(distance));
        idx = position;
        c_.at();
        py::object nearest_distance = distance[position];
        away = as_number(c_, nearest_distance);
        return truth(compare("le", nearest_distance, station_radius_));
    }
    if (truth(compare("le", distance, station_radius_))) {
        idx = py::int_(0);
        return true;
    }
    return false;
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
    else
        from_source(st.source, place, idx, site_id, row);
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
    if (!st.gathered) {
        st.gathered = true;
        try {
            st.gather = gather_grid(c_, st.source, grid_of(j), places_, hourly_, hours_);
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
        truth(np.attr("issubdtype")(times.attr("dtype"), np.attr("datetime64")));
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
