// stations/raw.cpp: one station's raw series out of one dataset, as extract_station_timeseries
// reads it: the dataset's time axis, period window and layout first (model grid with or without
// levels, station records, rows with their own coordinates), then the station's times and
// values, then its time_series record.
//
// Beyond the plain cases: a level dimension without values is taken at the position
// model_level; a regional grid across the date line (or the zero meridian) is selected in the
// convention where its longitudes run in order; station records whose values run over (time,
// site) give each site's series; rows lie as far from a station as plain degrees say, their
// longitudes apart the shorter way round. A grid variable without the time axis among its
// dimensions, and longitudes in order in neither convention, stop with a line that says so.
#include "extraction.hpp"

#include "longitudes.hpp"
#include "times.hpp"

#include <optional>
#include <string>

namespace zeb::stations {
namespace {

using namespace pybind11::literals;

// Times as the extraction compares them, each on its nearest millisecond: the dataset's own
// reading of its times (zeb::times), through the module's decode_obs_time.
py::object decoded_times(const Call &c, const Source &s, const py::object &raw) {
    zeb::times::FileTimes t;
    t.units = s.units;
    t.calendar = s.calendar;
    return zeb::times::decode(c, t, raw, {s.start, s.end}, c.g("decode_obs_time"));
}

// The dataset's times, read as the observation loader reads them when it picks the files,
// and the window of the period: from the start date to the last second of the end date.
void read_times(const Call &c, Source &s, py::handle start_date, py::handle end_date) {
    const zeb::times::FileTimes t =
        zeb::times::read_file_times(c, s.ds, s.time_field, c.g("get_time_units"));
    s.units = t.units;
    s.calendar = t.calendar;
    const zeb::times::Window w = zeb::times::period_window(c, start_date, end_date);
    s.start = w.start;
    s.end = w.end;
    py::object pd = c.g("pd");
    c.at();
    s.times = pd.attr("to_datetime")(zeb::times::decode(c, t, t.raw, w, c.g("decode_obs_time")));
    s.window = zeb::times::in_window(c, s.times, w);
    if (!truth(c.g("np").attr("any")(s.window)))
        raise(PyExc_ValueError, "Expected time range not found in dataset.");
}

// The names of dimensions as a text: 'a' or 'a', 'b'.
std::string dimension_names(const std::vector<py::object> &dims) {
    std::string text;
    for (size_t i = 0; i < dims.size(); ++i)
        text += (i ? ", '" : "'") + zeb::format(dims[i]) + "'";
    return text;
}

// A grid's level: the selected level's value, or its position where the level dimension has no
// values to select by (a position is what model_level is).
void find_level(const Call &c, Source &s, py::handle model_level) {
    c.at();
    if (s.var.attr("xindexes").contains(s.level_dim)) {
        s.level_value = c.builtin("float")(s.ds[s.level_dim].attr("values")[model_level]);
        return;
    }
    s.level_value = py::none();
    py::object positions = c.g("np").attr("arange")(s.var.attr("sizes")[s.level_dim]);
    c.at();
    s.level_position = py::int_(positions[model_level]);
}

// What a grid needs beyond its layout: the time axis among the variable's dimensions, its
// longitudes in an order the nearest selection takes, and the dimensions a station's selection
// keeps beside time.
void check_grid(const Call &c, Source &s) {
    c.at();
    py::object var_dims = s.var.attr("dims");
    for (const py::object &dim : snapshot(s.ds[s.time_field].attr("dims")))
        if (!var_dims.contains(dim))
            raise(PyExc_ValueError, cat("Variable '", s.var_field, "' lacks the time dimension '",
                                        dim, "'"));
    s.var = in_longitude_order(c, s.var);

    // The selection keeps every dimension but lat, lon and the level; those beside the time
    // axis leave more values than times when they hold more than one step.
    c.at();
    py::object time_dims = s.ds[s.time_field].attr("dims");
    py::object sizes = s.var.attr("sizes");
    std::vector<py::object> beside;
    size_t steps = 1;
    for (const py::object &dim : snapshot(s.var.attr("dims"))) {
        if (is_text(dim, "lat") || is_text(dim, "lon") || time_dims.contains(dim)) continue;
        if (s.layout == Layout::LevelGrid && dim.equal(s.level_dim)) continue;
        c.at();
        const size_t n = sizes[dim].cast<size_t>();
        steps *= n;
        if (n != 1) beside.push_back(dim);
    }
    s.kept = py::none();
    if (steps != 1)
        s.kept = zeb::text((beside.size() == 1 ? "the dimension " : "the dimensions ") +
                           dimension_names(beside));
}

// Station records: values per record, or values over (time, site), one series per site with
// the site ids along the site dimension. An id given once for the file (a file of one station)
// is every record's, or every site's. Any other shape of values is no layout the extraction
// reads.
void find_records(const Call &c, Source &s) {
    c.at();
    py::object ids = s.ds[py::str("site_id")];
    py::tuple var_dims = s.var.attr("dims");
    s.values = s.var.attr("values");
    if (py::len(var_dims) < 2) {
        s.site_ids = per_record(c, ids.attr("values"), s.values.attr("shape"));
        return;
    }
    py::tuple time_dims = s.ds[s.time_field].attr("dims");
    py::tuple site_dims = ids.attr("dims");
    py::object site_dim;  // the ids' own dimension, or the values' other one for an id given once
    if (py::len(var_dims) == 2 && py::len(time_dims) == 1 && var_dims.contains(time_dims[0])) {
        if (py::len(site_dims) == 1)
            site_dim = site_dims[0];
        else if (py::len(site_dims) == 0)
            site_dim = var_dims[var_dims[0].equal(time_dims[0]) ? 1 : 0];
    }
    if (site_dim && !site_dim.equal(time_dims[0]) && var_dims.contains(site_dim)) {
        c.at();
        s.values = s.var.attr("transpose")(site_dim, time_dims[0]).attr("values");
        py::object sites = s.values.attr("shape")[py::int_(0)];
        s.site_ids = per_record(c, ids.attr("values"), py::make_tuple(sites));
        s.by_site = true;
        return;
    }
    s.layout = Layout::Unsupported;
}

// How the dataset holds the variable: a grid (with the selected level's value, where it has
// levels), station records, or rows with their own coordinates.
void find_layout(const Call &c, Source &s, py::handle model_level) {
    const py::object &ds = s.ds;
    c.at();
    s.var = ds[s.var_field];
    py::object dims = s.var.attr("dims");
    if (dims.contains("lat") && dims.contains("lon")) {
        s.layout = Layout::PlainGrid;
        for (const char *level : {"plev", "mlev", "ml"}) {
            if (!dims.contains(level)) continue;
            s.layout = Layout::LevelGrid;
            s.level_dim = py::str(level);
            find_level(c, s, model_level);
            break;
        }
        check_grid(c, s);
        return;
    }
    c.at();
    py::object ds_dims = ds.attr("dims");
    if (ds_dims.contains("record") || ds_dims.contains("site")) {
        s.layout = Layout::Records;
        find_records(c, s);
        return;
    }
    c.at();
    py::object ds_coords = ds.attr("coords");
    if (ds_coords.contains(s.lat_field) && ds_coords.contains(s.lon_field)) {
        s.layout = Layout::Rows;
        py::list pair;
        pair.append(s.time_field);
        pair.append(s.var_field);
        s.frame = ds[pair].attr("to_dataframe")().attr("reset_index")();
        // The rows' times as the window and the series take them, decoded as the time axis.
        c.at();
        py::object row_times = s.frame[s.time_field].attr("to_numpy")();
        py::object decoded = decoded_times(c, s, row_times);
        if (!decoded.is(row_times)) s.frame[s.time_field] = decoded;
        py::object columns = s.frame.attr("columns");
        s.rows_fields_missing =
            !columns.contains(s.lat_field) || !columns.contains(s.lon_field);
    }
}

}  // namespace

Source prepare(const Call &c, py::handle ds, py::handle time_field, py::handle var_field,
               py::handle lat_field, py::handle lon_field, py::handle model_level,
               py::handle start_date, py::handle end_date) {
    Source s;
    s.ds = py::reinterpret_borrow<py::object>(ds);
    s.time_field = py::reinterpret_borrow<py::object>(time_field);
    s.var_field = py::reinterpret_borrow<py::object>(var_field);
    s.lat_field = py::reinterpret_borrow<py::object>(lat_field);
    s.lon_field = py::reinterpret_borrow<py::object>(lon_field);
    read_times(c, s, start_date, end_date);
    s.method = c.g("get_interpolation_method")();
    find_layout(c, s, model_level);
    return s;
}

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
            py::object grid = s.var;
            py::dict where;
            where["lat"] = lat;
            where["lon"] = label;
            if (s.layout == Layout::LevelGrid) {
                if (s.level_value.is_none()) {
                    py::dict at;
                    at[s.level_dim] = s.level_position;
                    c.at();
                    grid = grid.attr("isel")(at);
                } else {
                    where[s.level_dim] = s.level_value;
                }
            }
            where["method"] = s.method;
            c.at();
            py::object picked = grid.attr("sel")(**where);
            c.at();
            py::object times = decoded_times(c, s, picked[s.time_field].attr("values"));
            if (!s.kept.is_none()) {
                warn_kept(c, s);
                return std::nullopt;
            }
            return Raw{times, picked.attr("values")};
        }
        case Layout::Records: {
            c.at();
            py::object position = py::module_::import("operator").attr("index")(idx);
            py::object own_id = s.site_ids[position];
            if (s.by_site) {
                // The station's sites, each with its times in the period.
                py::object np = c.g("np");
                c.at();
                py::object sites = compare("eq", s.site_ids, own_id);
                py::object block = s.values[sites][py::make_tuple(py::slice(), s.window)];
                py::object times = np.attr("asarray")(s.times[s.window]);
                c.at();
                return Raw{np.attr("tile")(times, block.attr("shape")[py::int_(0)]), block};
            }
            py::object rows = compare("eq", s.site_ids, own_id) & s.window;
            if (!truth(c.g("np").attr("any")(rows))) return std::nullopt;
            c.at();
            return Raw{s.times[rows], s.values[rows]};
        }
        case Layout::Rows: {
            if (s.rows_fields_missing)
                exit_status_1(c, cat("[FATAL] Missing lat/lon fields '", s.lat_field, "', '",
                                     s.lon_field, "' in dataset."));
            py::object pow = py::module_::import("operator").attr("pow");
            py::object np = c.g("np");
            c.at();
            py::object frame_lat = s.frame[s.lat_field], frame_lon = s.frame[s.lon_field];
            // Plain degrees, the longitudes apart the shorter way round (across the seam of
            // their convention where that is shorter).
            py::object distance = np.attr("sqrt")(
                pow(frame_lat - py::reinterpret_borrow<py::object>(lat), 2) +
                pow(lon::separation(np, frame_lon, lon), 2));
            c.at();
            py::object near = distance[rows_window(c, s)];
            near = near[compare("le", near, station_radius)];
            near = near.attr("sort_values")("kind"_a = "stable");
            if (truth(near.attr("empty"))) {
                c.warning("[NO MATCH] No records within radius for station ", site_id);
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
    exit_status_1(c, cat("[FATAL] Cannot extract data for station ", site_id,
                         " \u2014 unsupported coordinate structure."));
}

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
    if (is_number_kind(values.attr("dtype").attr("kind").cast<std::string>())) {
        ts["value"] = values.attr("astype")("float64").attr("tolist")();
    } else {
        py::list floats;
        py::object to_float = c.builtin("float");
        for (const py::object &v : snapshot(values)) floats.append(to_float(v));
        ts["value"] = floats;
    }
    return ts;
}

const py::object &rows_window(const Call &c, Source &s, Loc loc) {
    if (!s.rows_window) {
        c.at(loc);
        py::object t = s.frame[s.time_field];
        s.rows_window = zeb::times::in_window(c, t, {s.start, s.end}, loc);
    }
    return s.rows_window;
}

py::object source_name(const Call &c, const py::object &ds, Loc loc) {
    c.at(loc);
    return ds.attr("encoding").attr("get")("source", "unknown");
}

void warn_kept(const Call &c, const Source &s) {
    c.warning("Values of '", s.var_field, "' in dataset ", source_name(c, s.ds),
              " left out: a station's selection keeps ", s.kept,
              " beside time; levels are taken along 'plev', 'mlev' or 'ml' only");
}

[[noreturn]] void failed_extraction(const Call &c, py::error_already_set &e, py::handle site_id,
                                    py::handle idx) {
    exit_status_1(c, cat("Failed to extract time series for station ", site_id, " (idx=", idx,
                         "): ", e.value()));
}

}  // namespace zeb::stations
