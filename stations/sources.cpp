// stations/sources.cpp: where a run's stations come from: a CSV or TXT station file named in
// the configuration (read in lists.cpp), or the stations (or model grid points) that the
// datasets hold in a region.
#include "parts.hpp"

#include "arrays.hpp"
#include "longitudes.hpp"

#include <cmath>
#include <cstdio>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

namespace zeb::stations {
namespace {

using namespace pybind11::literals;

// "<prefix><n>" with n zero-padded to `width` digits (more digits when n needs them).
py::str numbered(const char *prefix, size_t n, int width) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "%s%0*zu", prefix, width, n);
    return py::str(buf);
}

// ---------------------------------------------------------------------------------------------
// Stations from datasets

// The set of rounded positions already taken in one call. Python's set of (lat, lon) tuples
// compares by value: -0.0 is 0.0, and no NaN equals another.
struct PositionHash {
    size_t operator()(const std::pair<double, double> &p) const {
        const size_t a = std::hash<double>()(p.first), b = std::hash<double>()(p.second);
        return a ^ (b + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
    }
};
class PositionSet {
   public:
    // True when the key was new.
    bool insert(double lat, double lon) {
        return set_.insert({lat + 0.0, lon + 0.0}).second;  // + 0.0 turns -0.0 into 0.0
    }
    size_t size() const { return set_.size(); }

   private:
    std::unordered_set<std::pair<double, double>, PositionHash> set_;
};

// Every grid point of a model dataset inside the bounds, latitude by latitude; or, where
// latitude and longitude run along one dimension (the columns of an unstructured mesh, a
// model's station records), every position along it, each one place and not a grid. The keys
// round the values as read with numpy's rounding, which is what round() does on a numpy scalar.
void add_grid_points(const Call &c, const py::object &ds, const py::object &lat_field,
                     const py::object &lon_field, const std::vector<py::object> &b,
                     PositionSet &seen, const RecordKeys &k, py::list &out) {
    py::object np = c.g("np");
    c.at();
    py::object coords = ds.attr("coords");
    py::object lat_coord = coords[lat_field], lon_coord = coords[lon_field];
    py::object lat = lat_coord.attr("values");
    py::object lon = lon_coord.attr("values");
    c.at();
    if (lat.attr("ndim").cast<int>() != 1 || lon.attr("ndim").cast<int>() != 1)
        raise(PyExc_ValueError, cat("model coordinates '", lat_field, "' and '", lon_field,
                                    "' must be one-dimensional"));
    c.at();
    const bool positions = lat_coord.attr("dims").equal(lon_coord.attr("dims"));
    // A 0..360 grid's points are recorded from -180 on (180 as -180).
    if (lon::zero_to_360(np, lon)) lon = lon::wrapped(lon, py::int_(-180));

    const Flags lat_in = as_flags(np, compare("ge", lat, b[0]) & compare("le", lat, b[1]));
    c.at();
    const Flags lon_in = as_flags(np, lon::in_band(np, lon, b[2], b[3]));
    c.at();
    const Doubles lat_key = as_doubles(np, np.attr("round")(lat, 5));
    const Doubles lon_key = as_doubles(np, np.attr("round")(lon, 5));
    c.at();
    const py::list lat_value = lat.attr("astype")("float64").attr("tolist")();
    const py::list lon_value = lon.attr("astype")("float64").attr("tolist")();

    py::none none;
    if (positions) {
        for (size_t i = 0; i < lat_in.v.size(); ++i) {
            if (!lat_in.v[i] || !lon_in.v[i] || !seen.insert(lat_key.v[i], lon_key.v[i]))
                continue;
            out.append(station_record(k, lat_value[i], lon_value[i],
                                      numbered("G", seen.size() - 1, 4), none, none));
        }
        return;
    }
    std::vector<size_t> lon_rows;
    for (size_t j = 0; j < lon_in.v.size(); ++j)
        if (lon_in.v[j]) lon_rows.push_back(j);
    for (size_t i = 0; i < lat_in.v.size(); ++i) {
        if (!lat_in.v[i]) continue;
        for (size_t j : lon_rows) {
            if (!seen.insert(lat_key.v[i], lon_key.v[j])) continue;
            out.append(station_record(k, lat_value[i], lon_value[j],
                                      numbered("G", seen.size() - 1, 4), none, none));
        }
    }
}

// The variable of a dataset that holds one part of its station records: the part's own name
// ("site_id"), else the network's name for it among the mapping's coordinates ("SITE_ID" of a
// castnet file); nothing where the dataset holds neither.
py::object record_variable(const py::object &variables, const py::object &roles,
                           const char *part) {
    const py::str name(part);
    if (variables.contains(name)) return name;
    py::object network_name = roles.attr("get")(name);
    if (!network_name.is_none() && variables.contains(network_name)) return network_name;
    return py::object();
}

// One station record per distinct position of an observation dataset inside the bounds. A
// dataset without ids numbers its records by position, "S000" on; `unnamed` is how many
// records the datasets without ids before it held, where its numbers start, so that no two
// datasets of one call give the same number.
void add_station_records(const Call &c, const py::object &ds, const py::object &lat_field,
                         const py::object &lon_field, const py::object &roles,
                         const std::vector<py::object> &b, PositionSet &seen, size_t &unnamed,
                         const RecordKeys &k, py::list &out) {
    c.at();
    py::object variables = ds.attr("variables");
    if (!variables.contains(lat_field) || !variables.contains(lon_field)) return;
    c.at();
    const py::object id_field = record_variable(variables, roles, "site_id"),
                     name_field = record_variable(variables, roles, "site_name"),
                     elevation_field = record_variable(variables, roles, "elevation");
    const bool has_id = bool(id_field), has_name = bool(name_field),
               has_elevation = bool(elevation_field);

    py::object lat_var = ds[lat_field], lon_var = ds[lon_field];
    const size_t n = py::len(lat_var);
    c.at();
    py::object lat_values = lat_var.attr("values"), lon_values = lon_var.attr("values");

    // Each record's position as two floats, or empty handles when it does not read as numbers.
    std::vector<py::object> lats(n), lons(n);
    auto numeric_1d = [](const py::object &a) {
        return a.attr("ndim").cast<int>() == 1 &&
               is_number_kind(a.attr("dtype").attr("kind").cast<std::string>());
    };
    c.at();
    if (numeric_1d(lat_values) && numeric_1d(lon_values) && py::len(lon_values) == n) {
        const py::list la = lat_values.attr("astype")("float64").attr("tolist")();
        const py::list lo = lon_values.attr("astype")("float64").attr("tolist")();
        for (size_t i = 0; i < n; ++i) {
            lats[i] = la[i];
            lons[i] = lo[i];
        }
    } else {
        py::object to_float = c.builtin("float");
        for (size_t i = 0; i < n; ++i) {
            try {
                c.at();
                py::object la = to_float(lat_values[py::int_(i)]);
                py::object lo = to_float(lon_values[py::int_(i)]);
                lats[i] = std::move(la);
                lons[i] = std::move(lo);
            } catch (py::error_already_set &e) {
                if (!is_exception(e)) throw;
            }
        }
    }

    // One value per record of each station variable (a file of one station may give it once).
    const py::tuple records = py::make_tuple(n);
    py::object ids, names, elevations;
    if (has_id) ids = per_record(c, ds[id_field].attr("values"), records);
    if (has_name) names = per_record(c, ds[name_field].attr("values"), records);
    if (has_elevation) elevations = per_record(c, ds[elevation_field].attr("values"), records);
    const size_t first_number = unnamed;
    if (!has_id) unnamed += n;
    py::object round = c.builtin("round");
    py::object to_float = c.builtin("float");
    // The longitudes as stored, against the region's band as its map shows it.
    const lon::Band band(c.g("np"), b[2], b[3]);
    for (size_t i = 0; i < n; ++i) {
        if (!lats[i]) continue;
        const py::object &lat = lats[i], &lon = lons[i];
        c.at();
        if (!(b[0] <= lat && lat <= b[1] && truth(band.contains(lon)))) continue;
        const double lat_key = round(lat, 5).cast<double>();
        const double lon_key = round(lon, 5).cast<double>();
        if (!seen.insert(lat_key, lon_key)) continue;
        // The element as a zero-dimensional array, as the text helpers take it.
        py::tuple element = py::make_tuple(i, py::ellipsis());
        py::object site_id = has_id ? c.g("normalize_site_id")(ids[element])
                                    : py::object(numbered("S", first_number + i, 3));
        py::object site_name = has_name ? c.g("safe_decode")(names[element]) : py::none();
        c.at();
        py::object elevation = has_elevation ? to_float(elevations[py::int_(i)]) : py::none();
        out.append(station_record(k, lat, lon, site_id, site_name, elevation));
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Module functions

py::object read_station_data(Call &c) {
    auto [config, datasets, start_date, end_date, region_bounds, data_type, debug, variable, exp] =
        c.args<Arg, Arg, Arg, Arg, Arg, Arg, Flag, Arg, Arg>();
    c.start_banner(debug);
    py::object station_coords = py::list();

    c.at();
    py::object get = config.attr("get");
    py::object station_file = get("station_file", "");
    py::object network = get("station_network", "");
    py::object suffix = get("station_suffix", "");
    py::object plot_region = get("plot_region", "Globe");
    py::object station_radius = get("station_radius_deg", 0.5);
    py::object model_level = get("model_level", 0);
    c.at();
    py::object region_name = plot_region.attr("split")(",")[py::int_(0)];

    py::object os_path = c.g("os").attr("path");
    if (truth(station_file) && truth(os_path.attr("isfile")(station_file))) {
        py::object name = c.g("os").attr("fspath")(station_file);
        auto ends_with = [&](const char *ending) {
            return py::isinstance<py::str>(name) && truth(name.attr("endswith")(ending));
        };
        const std::string file_text = zeb::format(station_file);
        if (ends_with(".csv")) {
            if (debug) c.debug("Detected CSV station file: ", file_text);
            station_coords = c.g("read_stations_from_csv")(station_file, "debug"_a = debug);
        } else if (ends_with(".txt")) {
            bool usable = truth(network) && truth(suffix);
            py::object station_type = py::none();
            if (usable) {
                c.at();
                station_type = get("station_type");
                usable = truth(station_type);
            }
            if (!usable)
                exit_status_1(c, "TXT station files require network, suffix, and station_type.");
            if (debug) c.debug("Detected TXT station file: ", file_text);
            station_coords = c.g("read_stations_from_txt")(station_file, network, suffix,
                                                           station_type, "debug"_a = debug);
        } else {
            exit_status_1(c, "Unsupported station file format: " + file_text);
        }
    } else {
        if (debug) {
            c.debug("No valid station file found. Falling back to extract stations for the "
                    "selected region");
            c.debug("that are located within the region name provided: ", region_name, " ",
                    region_bounds, ".");
        }
        station_coords = c.g("get_station_coords_from_obs")(
            "datasets"_a = datasets, "data_type"_a = data_type, "region_bounds"_a = region_bounds,
            "region_name"_a = region_name, "variable"_a = variable, "debug"_a = debug);
    }

    if (truth(variable) && !is_text(variable, "None")) {
        if (is_text(data_type, "mod_tavg")) {
            if (debug) c.debug("Skipping time series extraction for ", data_type, ".");
            c.end_banner(debug);
            return py::make_tuple(station_coords, py::list());
        }
        py::object pair = c.g("extract_station_values")(
            "datasets"_a = datasets, "station_coords"_a = station_coords, "variable"_a = variable,
            "start_date"_a = start_date, "end_date"_a = end_date, "data_type"_a = data_type,
            "station_radius"_a = station_radius, "model_level"_a = model_level,
            "debug"_a = debug);
        const std::vector<py::object> parts = unpack(pair, 2);
        c.end_banner(debug);
        return py::make_tuple(parts[0], parts[1]);
    }
    c.end_banner(debug);
    return py::make_tuple(station_coords, py::list());
}

py::object has_stations_in_region(Call &c) {
    auto [dataset, region_bounds] = c.args<2>();
    c.start_banner(true);
    c.at();
    py::object lat = dataset[py::str("latitude")].attr("values");
    py::object lon = dataset[py::str("longitude")].attr("values");
    const std::vector<py::object> b = unpack(region_bounds, 4);
    py::object np = c.g("np");
    c.at();
    py::object mask =
        compare("ge", lat, b[0]) & compare("le", lat, b[1]) & lon::in_band(np, lon, b[2], b[3]);
    c.end_banner(true);
    return py::bool_(truth(np.attr("any")(mask)));
}

py::object get_station_coords_from_obs(Call &c) {
    auto [datasets, data_type, region_bounds, region_name, variable, unit, debug] =
        c.args<Arg, Arg, Arg, Arg, Arg, Arg, Flag>();
    c.start_banner(debug);
    const std::vector<py::object> b = unpack(region_bounds, 4);
    py::list coords;
    PositionSet seen;
    const bool model = is_model_type(data_type);

    py::object lat_field, lon_field, roles;
    try {
        py::object mapping;
        if (model) {
            c.debug("No need to map variable '", variable, "' for data_type '", data_type, "'");
            mapping = c.g("resolve_variable")("data_type"_a = data_type, "region"_a = region_name,
                                              "variable"_a = variable);
        } else {
            mapping = c.g("get_variable_mapping")("data_type"_a = data_type,
                                                  "region"_a = region_name,
                                                  "variable"_a = variable);
        }
        c.at();
        py::object var_field = mapping[py::str("mapped_name")];
        py::object get = mapping.attr("get");
        py::object mapped_unit = get("unit", "unknown");
        if (!mapped_unit.is_none() && !py::isinstance<py::str>(mapped_unit))
            raise(PyExc_TypeError, "unit must be a str or None, not " +
                                       zeb::str(py::type::of(mapped_unit).attr("__name__")));
        py::object levels = get("levels", "unknown");
        roles = get("coords", py::dict());
        lat_field = roles.attr("get")("lat", "latitude");
        lon_field = roles.attr("get")("lon", "longitude");
        c.debug("[Mapping] data_type=", data_type, ", variable=", variable,
                " -> var_field=", var_field, ", lat_field=", lat_field, ", lon_field=", lon_field,
                ", unit=", mapped_unit, ", levels=", levels);
    } catch (py::error_already_set &e) {
        if (!is_exception(e)) throw;
        c.error("[MappingError] Could not resolve variable or coordinates for variable='",
                variable, "', data_type='", data_type, "': ", e.value());
        return py::list();
    }

    const RecordKeys k;
    size_t unnamed = 0;
    for (const py::object &ds : snapshot(datasets)) {
        if (ds.is_none()) continue;
        if (!model) {
            add_station_records(c, ds, lat_field, lon_field, roles, b, seen, unnamed, k, coords);
            continue;
        }
        try {
            add_grid_points(c, ds, lat_field, lon_field, b, seen, k, coords);
        } catch (py::error_already_set &e) {
            if (!is_exception(e)) throw;
            c.warning("[ModelCoordExtract] Skipping model dataset due to: ", e.value());
        }
    }
    if (debug)
        c.debug("Extracted ", py::len(coords), " station coords for region ", region_name);
    c.end_banner(debug);
    return coords;
}

}  // namespace zeb::stations
