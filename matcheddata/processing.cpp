// matcheddata/processing.cpp: model fields averaged around stations or over a region, and
// matched observation/model tables paired per experiment.
#include "frame.hpp"
#include "imports.hpp"
#include "longitudes.hpp"
#include "pairs.hpp"
#include "writes.hpp"

#include <optional>
#include <string>
#include <vector>

namespace {

using namespace pybind11::literals;
using zeb::Arg;
using zeb::Flag;
using zeb::Param;

// ---------------------------------------------------------------------------------------------
// Placeholders

py::object process_time_series(zeb::Call &c) {
    auto [debug] = c.args<Flag>();
    if (debug)
        c.debug("ToDO: ************************ process_time_series ************************");
    return py::none();
}

py::object process_map_plot(zeb::Call &c) {
    auto [debug] = c.args<Flag>();
    if (debug)
        c.debug("ToDO: ************************ process_map_plot ************************");
    return py::none();
}

// ---------------------------------------------------------------------------------------------
// Boxes on the model grid

// The names of the dataset's latitude and longitude: "latitude" and "longitude", or, where that
// pair is absent, "lat" and "lon" (the names the package's model mapping gives).
struct GridNames {
    const char *lat, *lon;
};

std::optional<GridNames> grid_names(zeb::Call &c, zeb::Arg ds) {
    c.at();
    if (ds.contains("latitude") && ds.contains("longitude"))
        return GridNames{"latitude", "longitude"};
    if (ds.contains("lat") && ds.contains("lon")) return GridNames{"lat", "lon"};
    return std::nullopt;
}

// The dataset's latitude and longitude, read once per call.
struct Grid {
    py::object lat, lon;                // the data arrays
    py::object lat_values, lon_values;  // their numpy values
    py::object lat_dim, lon_dim;        // the dimension of each, when both are 1-D
    bool one_d = false;
    bool zero_to_360 = false;  // some longitude exceeds 180
};

Grid read_grid(zeb::Call &c, const py::object &ds, GridNames names) {
    Grid g;
    c.at();
    g.lat = ds[names.lat];
    g.lon = ds[names.lon];
    g.lat_values = g.lat.attr("values");
    g.lon_values = g.lon.attr("values");
    g.one_d = g.lat.attr("ndim").cast<int>() == 1 && g.lon.attr("ndim").cast<int>() == 1;
    if (g.one_d) {
        g.lat_dim = g.lat.attr("dims")[py::int_(0)];
        g.lon_dim = g.lon.attr("dims")[py::int_(0)];
    }
    g.zero_to_360 = zeb::lon::zero_to_360(c.g("np"), g.lon_values);
    return g;
}

// What `var.where(cond, drop=True)` gives, cond being lat_mask AND lon_mask on the grid. On
// 1-D axes cond is the outer product of the two masks, so the labels that the cut keeps are
// the masks' own positions (none at all when either mask is empty) and cond holds everywhere
// inside them: the same outer isel followed by the same where on the kept box gives the same
// array, element for element and in the same memory layout (and so the same float32 sums),
// without building cond over the whole grid. 2-D coordinates, and fields that lack a grid
// dimension (where would broadcast them), keep the element-wise mask.
py::object select_box(zeb::Call &c, const py::object &var, const Grid &g,
                      const py::object &lat_mask, const py::object &lon_mask) {
    py::object np = c.g("np");
    c.at();
    bool outer = g.one_d;
    if (outer) {
        py::object dims = var.attr("dims");
        outer = dims.contains(g.lat_dim) && dims.contains(g.lon_dim);
    }
    if (!outer) {
        c.at();
        py::object cond =
            g.lat.attr("copy")("data"_a = lat_mask) & g.lon.attr("copy")("data"_a = lon_mask);
        return var.attr("where")(cond, "drop"_a = true);
    }
    py::dict cut;
    py::tuple cond_dims, cond_shape;
    py::object flatnonzero = np.attr("flatnonzero");
    c.at();
    if (g.lat_dim.equal(g.lon_dim)) {
        py::object idx = flatnonzero(lat_mask & lon_mask);
        cut[g.lat_dim] = idx;
        cond_dims = py::make_tuple(g.lat_dim);
        cond_shape = py::make_tuple(idx.attr("size"));
    } else {
        py::object lat_idx = flatnonzero(lat_mask);
        py::object lon_idx = flatnonzero(lon_mask);
        if (lat_idx.attr("size").cast<long long>() == 0) lon_idx = lat_idx;
        if (lon_idx.attr("size").cast<long long>() == 0) lat_idx = lon_idx;
        cut[g.lat_dim] = lat_idx;
        cut[g.lon_dim] = lon_idx;
        cond_dims = py::make_tuple(g.lat_dim, g.lon_dim);
        cond_shape = py::make_tuple(lat_idx.attr("size"), lon_idx.attr("size"));
    }
    py::object cond = c.g("xr").attr("DataArray")(np.attr("ones")(cond_shape, "dtype"_a = "bool"),
                                                   "dims"_a = cond_dims);
    c.at();
    return var.attr("isel")(cut).attr("where")(cond);
}

// One record: the value under the requested name, then position and station fields.
py::dict value_record(const py::object &date, const py::object &var_requested,
                      const py::object &value, const py::object &lat, const py::object &lon,
                      const py::object &site_id, const py::object &site_name,
                      const py::object &elevation) {
    py::dict r;
    r["time"] = date;
    r[var_requested] = value;
    r["lat"] = lat;
    r["lon"] = lon;
    r["site_id"] = site_id;
    r["site_name"] = site_name;
    r["elevation"] = elevation;
    return r;
}

// The mean of `data_var` in "ug/m3", as a plain number.
py::object converted_mean(zeb::Call &c, const py::object &data_var, const py::object &unit_from,
                          const py::object &var_requested) {
    py::object converted = c.g("convert_units")(data_var, unit_from, "ug/m3", var_requested);
    c.at();
    return py::float_(converted.attr("mean")());
}

// The variable's mean in a square box of half-width `station_radius` around each station with
// coordinates, one record per station with values in its box.
void station_means(zeb::Call &c, py::list &results, zeb::Arg ds, GridNames names, zeb::Arg date,
                   zeb::Arg station_coords, const py::object &mapped_name,
                   const py::object &unit_from, zeb::Arg var_requested, zeb::Arg station_radius) {
    const Grid g = read_grid(c, ds, names);
    for (const py::object &station : zeb::snapshot(station_coords)) {
        c.at();
        py::object slat = station.attr("get")("lat");
        py::object slon = station.attr("get")("lon");
        if (slat.is_none() || slon.is_none()) continue;
        c.at();
        slon = zeb::lon::in_convention(slon, g.zero_to_360);

        py::object np = c.g("np");
        c.at();
        py::object le = np.attr("less_equal"), absolute = np.attr("abs");
        py::object lat_mask = le(absolute(g.lat_values - slat), station_radius);
        // The box's longitudes one turn east and west too: a box across the seam of the
        // convention takes the nodes on both sides.
        const py::int_ turn(360);
        py::object lon_mask = le(absolute(g.lon_values - slon), station_radius) |
                              le(absolute(g.lon_values - (slon + turn)), station_radius) |
                              le(absolute(g.lon_values - (slon - turn)), station_radius);
        py::object var = ds.obj()[mapped_name];
        py::object data_var = select_box(c, var, g, lat_mask, lon_mask);
        c.at();
        if (data_var.attr("size").cast<long long>() == 0 ||
            data_var.attr("count")().cast<long long>() == 0)
            continue;

        py::object mean_val = converted_mean(c, data_var, unit_from, var_requested);
        c.at();
        results.append(value_record(date, var_requested, mean_val, slat, slon,
                                    station.attr("get")("site_id"),
                                    station.attr("get")("site_name"),
                                    station.attr("get")("elevation")));
    }
}

// The variable within the region's bounds (on a dataset with a grid), or the whole variable.
py::object region_values(zeb::Call &c, zeb::Arg ds, zeb::Arg region_bounds,
                         const py::object &mapped_name, std::optional<GridNames> names) {
    c.at();
    py::object data_var = ds.obj()[mapped_name];
    if (!names) return data_var;
    const Grid g = read_grid(c, ds, *names);
    c.at();
    py::object min_lat = region_bounds.obj()[py::int_(0)];
    py::object max_lat = region_bounds.obj()[py::int_(1)];
    py::object min_lon = region_bounds.obj()[py::int_(2)];
    py::object max_lon = region_bounds.obj()[py::int_(3)];
    py::object np = c.g("np");
    c.at();
    py::object ge = np.attr("greater_equal"), le = np.attr("less_equal");
    py::object lat_mask = ge(g.lat_values, min_lat) & le(g.lat_values, max_lat);
    // The bounds in the grid's own convention; a west bound east of the east bound then
    // crosses the date line (or, on a 0..360 grid, the zero meridian).
    c.at();
    const auto band = zeb::lon::band_in_convention(min_lon, max_lon, g.zero_to_360);
    c.at();
    py::object lon_mask = band ? zeb::lon::in_band(np, g.lon_values, band->first, band->second)
                               : np.attr("ones_like")(g.lon_values, "dtype"_a = "bool");
    return select_box(c, data_var, g, lat_mask, lon_mask);
}

py::object process_single_variable(zeb::Call &c) {
    auto [ds, date, station_coords, region_bounds, mapped_var_info, var_requested,
          station_radius, debug] = c.args<Arg, Arg, Arg, Arg, Arg, Arg, Arg, Flag>();
    c.start_banner(debug);
    py::list results;
    c.at();
    py::object mapped_name = mapped_var_info.obj()["mapped_name"];
    py::object unit_from = mapped_var_info.obj()["unit"];
    c.g("check_variable_exists")("ds"_a = ds, "mapped_name"_a = mapped_name,
                                 "var_requested"_a = var_requested, "debug"_a = debug);
    const std::optional<GridNames> names = grid_names(c, ds);
    py::object nan = c.g("np").attr("nan");
    const bool stations = zeb::truth(station_coords);
    if (!names) {
        // Neither stations nor a region can be found on such a field: its whole mean is all
        // there is, and that is said whatever `debug` is.
        c.at();
        c.warning("Dataset has no latitude/longitude or lat/lon (coordinates: ",
                  c.g("list")(ds.obj().attr("coords")), ") \u2014 using full dataset for ",
                  mapped_name);
    }

    if (stations && names) {
        station_means(c, results, ds, *names, date, station_coords, mapped_name, unit_from,
                      var_requested, station_radius);
    } else if (stations) {
        c.at();
        py::object mean_val =
            converted_mean(c, ds.obj()[mapped_name], unit_from, var_requested);
        results.append(value_record(date, var_requested, mean_val, nan, nan, py::none(),
                                    py::none(), py::none()));
    } else {
        py::object data_var = region_values(c, ds, region_bounds, mapped_name, names);
        py::object mean_val = converted_mean(c, data_var, unit_from, var_requested);
        c.at();
        results.append(value_record(date, var_requested, mean_val, nan, nan, py::none(),
                                    py::none(), py::none()));
    }
    c.end_banner(debug);
    return results;
}

// ---------------------------------------------------------------------------------------------
// Observation/model pairs

py::object process_obs_mod(zeb::Call &c) {
    auto [matched_obs_file, matched_model_files, region, var, time_avg, output_base,
          save_data_format, debug] = c.args<Arg, Arg, Arg, Arg, Arg, Arg, Arg, Flag>();
    c.start_banner(debug);
    py::object obs = c.g("load_matched_data")(matched_obs_file, "debug"_a = debug);
    if (obs.is_none()) {
        c.warning("No matched obs data for ", var, " ", region);
        return py::none();
    }
    c.at();
    py::object df_obs = obs.attr("copy")();
    const std::vector<py::object> needed = {py::str("station_id"), py::str("time"), var};
    zeb::check_matched_table(c, df_obs, matched_obs_file, needed, var);
    const std::string stem = zeb::cat(output_base, "_",
                                      zeb::file_name_component(zeb::format(region)), "_",
                                      zeb::file_name_component(zeb::format(var)), "_",
                                      zeb::file_name_component(zeb::format(time_avg)), "_obs_mod_");
    const std::string extension = zeb::cat(".", save_data_format);
    c.at();
    const bool csv = save_data_format.obj().equal(py::str("csv"));

    for (const auto &[exp, model_file] : zeb::items(matched_model_files)) {
        py::object mod = c.g("load_matched_data")(model_file, "debug"_a = debug);
        if (mod.is_none()) continue;
        c.at();
        py::object df_mod = mod.attr("copy")();
        zeb::check_matched_table(c, df_mod, model_file, needed, var);
        py::object df_merged = zeb::pair_matched(c, df_obs, df_mod);
        const std::string file =
            stem + zeb::file_name_component(zeb::format(exp)) + extension;
        if (csv) {
            zeb::csv_beside(c, df_merged, file);
        } else {
            c.at();
            zeb::netcdf_beside(c, df_merged.attr("set_index")("time").attr("to_xarray")(), file);
        }
        if (debug) c.debug("Saved scatter data: ", file);
    }
    c.end_banner(debug);
    return py::none();
}

// ---------------------------------------------------------------------------------------------
// Module body

void body(zeb::Body &b) {
    b.doc("Matched-data processing: process_single_variable reduces one model variable of a "
          "dataset to its mean in \"ug/m3\" in a square box around each station (or one mean "
          "over the region, or over the whole field when the dataset has neither "
          "latitude/longitude nor lat/lon), as records labelled with a date; process_obs_mod "
          "pairs the matched observation table with each experiment's matched model table on "
          "station and time and writes the pairs as CSV or NetCDF. process_time_series and "
          "process_map_plot are placeholders.");
    zeb::data_imports(b);
    b.from_import("zeb.py.io", {"read_data", "save_data"});
    b.from_import("zeb.py.style", {"convert_units"});
    b.from_import("zeb.py.matched", {"load_matched_data"});
    b.from_import("zeb.py.utils", {"check_variable_exists"});

    b.def("process_time_series", {Param("debug", py::bool_(false))}, process_time_series,
          "Placeholder for future time series processing.");
    b.def("process_map_plot", {Param("debug", py::bool_(false))}, process_map_plot,
          "Placeholder for future map plot processing.");
    b.def("process_single_variable",
          {"ds", "date", "station_coords", "region_bounds", "mapped_var_info", "var_requested",
           "station_radius", Param("debug", py::bool_(false))},
          process_single_variable,
          "Mean of one model variable in \"ug/m3\" around each station, or over the region.\n"
          "\n"
          "The grid is the dataset's latitude/longitude, or its lat/lon where those are "
          "absent; a dataset with neither pair gives one mean of the whole field, with a "
          "warning. Station longitudes and region bounds are taken into the grid's convention "
          "first (0..360 when a grid longitude exceeds 180, else -180..180; the record keeps the "
          "station's longitude in that convention). A box or region across the date line or "
          "the zero meridian takes the grid points on both sides; bounds 360 degrees apart "
          "take every longitude.\n"
          "\n"
          "Args:\n"
          "    ds: xarray Dataset holding the variable under mapped_var_info['mapped_name']\n"
          "    date: label stored as 'time' in every record\n"
          "    station_coords: list of station dicts (lat, lon, site_id, site_name, "
          "elevation), or empty/None for one regional mean\n"
          "    region_bounds: (min_lat, max_lat, min_lon, max_lon), used without stations\n"
          "    mapped_var_info: variable mapping with 'mapped_name' and 'unit'\n"
          "    var_requested: user-facing variable name, the key of the value\n"
          "    station_radius: half-width in degrees of the box around a station\n"
          "    debug: log the debug banners\n"
          "\n"
          "Returns:\n"
          "    list of dicts: time, <var_requested>, lat, lon, site_id, site_name, elevation");
    b.def("process_obs_mod",
          {"matched_obs_file", "matched_model_files", "region", "var", "time_avg", "output_base",
           Param("save_data_format", py::str("csv")), Param("debug", py::bool_(false))},
          process_obs_mod,
          "Pair matched observation and model data per experiment and save the pairs.\n"
          "\n"
          "Writes <output_base>_<region>_<var>_<time_avg>_obs_mod_<exp>.<save_data_format>: "
          "the inner join on station_id and time, columns of both sides suffixed _obs/_mod; "
          "'csv' writes CSV, any other word NetCDF.");
}

}  // namespace

ZEB_MODULE(processing, body)
