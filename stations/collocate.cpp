// stations/collocate.cpp: the collocation of observation and model station data: the run that,
// per time average, merges the station tables of earlier station runs into one collocated table
// and draws its maps, time series and statistics (collocate_datasets), and the pairing of
// station series already in memory on one hourly index (collocate_station_data).
#include "parts.hpp"

#include "arrays.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zeb::stations {
namespace {

using namespace pybind11::literals;

// The experiments of a collocation run: a list (or tuple) of names, at least one, each a text.
// Anything else would name tables that no station run wrote, or none at all.
std::vector<py::object> experiment_names(py::handle experiments) {
    std::vector<py::object> names;
    const bool sequence =
        py::isinstance<py::list>(experiments) || py::isinstance<py::tuple>(experiments);
    if (sequence) names = snapshot(experiments);
    bool usable = !names.empty();
    for (const py::object &name : names) usable = usable && py::isinstance<py::str>(name);
    if (!usable)
        raise(PyExc_ValueError, "experiments must be a non-empty list of experiment names");
    return names;
}

// ---------------------------------------------------------------------------------------------
// Hourly series in memory

// One hourly series: float32, NaN until a source gives a value.
struct Hourly {
    py::object array;
    float *v = nullptr;
    size_t n = 0;

    Hourly(const py::object &np, size_t hours) : n(hours) {
        array = np.attr("full")(hours, NAN, "dtype"_a = "float32");
        py::buffer_info bi = py::buffer(array).request(true);
        v = static_cast<float *>(bi.ptr);
    }
    bool any_value() const {
        for (size_t h = 0; h < n; ++h)
            if (!std::isnan(v[h])) return true;
        return false;
    }
};

// A source's values as numbers: the whole array where it converts to one, else value by value,
// a text, None or anything that is no number giving NaN.
std::vector<double> source_numbers(const Call &c, const py::object &values) {
    if (const std::optional<py::object> array = number_array(c, values)) {
        const Doubles d = as_doubles(c.g("np"), *array);
        return {d.v.begin(), d.v.end()};
    }
    std::vector<double> out;
    py::object to_float = c.builtin("float");
    for (const py::object &value : snapshot(values)) {
        double number = NAN;
        if (!value.is_none() && !py::isinstance<py::str>(value) &&
            !py::isinstance<py::bytes>(value)) {
            try {
                c.at();
                number = to_float(value).cast<double>();
            } catch (py::error_already_set &e) {
                if (!is_exception(e)) throw;
            }
        }
        out.push_back(number);
    }
    return out;
}

// The period's hourly index, and the same hours as naive UTC times for the sources whose times
// carry a zone where the index has none, or the other way round (made when one first does).
struct HourlyIndex {
    py::object index, utc;

    // A source's times and the hours to look them up in, of one kind: both as they are where
    // both carry a zone or neither does, else both as naive UTC times. The times handed in are
    // left as they are.
    std::pair<py::object, py::object> meeting(const Call &c, const py::object &times) {
        if (zoned_times(times) == zoned_times(index)) return {times, index};
        py::object pd = c.g("pd");
        c.at();
        py::object times_utc = utc_wall_times(pd, times);
        if (!utc) utc = utc_wall_times(pd, index);
        return {std::move(times_utc), utc};
    }
};

// Merges one source record ("time", "values") into an hourly series: each hour of the index
// takes the source's value at that time where it is a number (the first of repeated times);
// times off the index are ignored. A time with a zone is taken as its UTC time where the
// index has none, as the merge of series in memory takes it.
void merge_source(const Call &c, Hourly &series, const py::object &record, HourlyIndex &hourly) {
    py::object np = c.g("np");
    c.at();
    py::object values = record[py::str("values")];
    const auto [index, lookup] = hourly.meeting(c, series_times(c, record[py::str("time")]));
    const size_t n_values = py::len(values), n_times = py::len(index);
    if (n_values != n_times)
        raise(PyExc_ValueError, cat("Length of values (", n_values,
                                    ") does not match length of index (", n_times, ")"));
    if (n_times == 0) return;
    c.at();
    py::object first = ~index.attr("duplicated")("keep"_a = "first");
    py::object kept = np.attr("flatnonzero")(first);
    py::object found = index[first].attr("get_indexer")(lookup);
    py::object positions = np.attr("where")(compare("ge", found, py::int_(0)),
                                            kept.attr("take")(found, "mode"_a = "clip"),
                                            py::int_(-1));
    const std::vector<double> numbers = source_numbers(c, values);
    py::buffer_info bi =
        py::buffer(np.attr("ascontiguousarray")(positions, "dtype"_a = "int64")).request();
    const int64_t *from = static_cast<const int64_t *>(bi.ptr);
    for (size_t h = 0; h < series.n; ++h) {
        if (from[h] < 0) continue;
        const float v = static_cast<float>(numbers[static_cast<size_t>(from[h])]);
        if (!std::isnan(v)) series.v[h] = v;
    }
}

// The model positions of the records, read once, as the arrays the distances are taken over.
struct Positions {
    py::object lat, lon;
};

Positions model_positions(const Call &c, const std::vector<py::object> &records) {
    py::list lats, lons;
    for (const py::object &record : records) {
        c.at();
        lats.append(record[py::str("lat")]);
        lons.append(record[py::str("lon")]);
    }
    py::object np = c.g("np");
    c.at();
    return {np.attr("asarray")(lats), np.attr("asarray")(lons)};
}

// The nearest model record within the radius, or -1: the first of equally near ones, and one
// exactly at the radius counts. Plain degrees: no wrap-around, no scaling by latitude.
int64_t nearest_record(const Call &c, const Positions &at, const py::object &lat,
                       const py::object &lon, double radius) {
    py::object np = c.g("np");
    c.at();
    py::object square = np.attr("square");
    py::object distance =
        np.attr("sqrt")(square(at.lat - lat) + square(at.lon - lon));
    const Doubles d = as_doubles(np, distance);
    int64_t best = -1;
    double best_distance = std::numeric_limits<double>::infinity();
    for (size_t k = 0; k < d.v.size(); ++k)
        if (d.v[k] < best_distance && d.v[k] <= radius) {
            best = static_cast<int64_t>(k);
            best_distance = d.v[k];
        }
    return best;
}

// The NaN-ignoring mean of a series as a float, NaN when it holds no value.
py::object series_mean(const Call &c, const Hourly &series) {
    if (!series.any_value()) return py::float_(NAN);
    return c.builtin("float")(c.g("np").attr("nanmean")(series.array));
}

// ---------------------------------------------------------------------------------------------
// The collocation run over station tables

// What every time average of one collocation run shares: the call's arguments and the parts of
// the table names made from them.
struct Collocation {
    py::handle config, data_type, region, readable_region, region_bounds, read_data_format,
        save_data_format, save_plot_formats, obs_type, mod_type, use_tavg, station_suffix, model,
        var, experiments, debug, use_collocation;
    std::vector<py::object> names;  // the experiments
    std::string base, extension, region_part, station_part, period;
    py::str sdate_text, edate_text, location_title;
    bool period_means = false;
};

// The collocated table's station location and value maps and, unless the average is "mean" or
// the model data period means, its time-series figures.
void draw_collocated(const Call &c, const Collocation &r, const py::object &tavg,
                     const py::str &com_basename) {
    const py::str no_title("");
    c.g("station_location_map_plot_from_file")(
        "data_file_base"_a = com_basename, "data_format"_a = r.save_data_format,
        "region"_a = r.region, "obs_type"_a = r.data_type, "region_bounds"_a = r.region_bounds,
        "plot_file_base"_a = com_basename, "save_plot_formats"_a = r.save_plot_formats,
        "plot_title"_a = r.location_title, "start_date"_a = r.sdate_text,
        "end_date"_a = r.edate_text, "variable"_a = r.var, "debug"_a = r.debug, "exp"_a = "com");
    c.g("station_value_map_plot_from_file")(
        "data_file_base"_a = com_basename, "data_format"_a = r.save_data_format,
        "region"_a = r.region, "obs_type"_a = r.data_type, "time_avg"_a = tavg,
        "region_bounds"_a = r.region_bounds, "plot_file_base"_a = com_basename,
        "save_plot_formats"_a = r.save_plot_formats, "plot_title"_a = no_title,
        "start_date"_a = r.sdate_text, "end_date"_a = r.edate_text, "variable"_a = r.var,
        "exp"_a = "com", "debug"_a = r.debug);
    if (!is_text(tavg, "mean") && !r.period_means)
        c.g("process_time_series_plot_from_file")(
            "data_file_base"_a = com_basename, "data_format"_a = r.save_data_format,
            "model_files_dict"_a = "", "plot_file_base"_a = com_basename,
            "save_plot_formats"_a = r.save_plot_formats, "config"_a = r.config,
            "plot_title"_a = no_title, "variable"_a = r.var, "tavg"_a = tavg,
            "debug"_a = r.debug, "use_collocation"_a = r.use_collocation);
}

// One time average: the observation table and each experiment's model table, named as the
// station runs wrote them, merged into one collocated table (merge_obs_mod), then drawn.
void collocate_average(const Call &c, const Collocation &r, const py::object &tavg) {
    const std::string tavg_part = name_part(tavg);
    py::list inputs;
    inputs.append(zeb::text(r.base + "_" + name_part(r.obs_type) + "_" + r.region_part +
                            "_station_locations" + r.period + tavg_part + r.extension));
    const std::string label = truth(r.use_tavg)
                                  ? name_part(r.model) + "_" + tavg_part + r.station_part
                                  : name_part(r.model);
    const std::string model_suffix2 =
        label + "_" + r.region_part + r.station_part + r.period + tavg_part;
    std::string mode, mode_label = "mod";
    for (const py::object &exp : r.names) {
        inputs.append(zeb::text(r.base + "_" + name_part(exp) + "_" + model_suffix2 + r.extension));
        mode = cat(exp, " ", tavg);
        mode_label.append("_").append(name_part(exp));
    }
    mode_label.append("_").append(tavg_part);
    const py::str com_basename(zeb::text(r.base + "_" + model_suffix2 + "_" +
                                         name_part(r.data_type) + "_" + mode_label));
    c.debug("[COLLOCATE] \u2192 mode: ", mode_label);

    py::object pair = c.g("get_plot_title_and_attrs")(r.config, r.readable_region, r.data_type,
                                                      r.sdate_text, r.edate_text, r.var,
                                                      zeb::text(mode));
    py::object title = unpack(pair, 2)[0];
    py::object global_attributes = c.g("get_global_attributes")(r.config, "subtitle"_a = title);
    c.g("merge_obs_mod")("input_file_list"_a = inputs, "output_file_base"_a = com_basename,
                         "read_data_format"_a = r.read_data_format,
                         "save_data_format"_a = r.save_data_format,
                         "global_attributes"_a = global_attributes, "variable"_a = r.var,
                         "obs_type"_a = r.obs_type, "mod_type"_a = r.mod_type,
                         "experiments"_a = r.experiments, "suffix"_a = zeb::text(model_suffix2),
                         "debug"_a = r.debug);
    draw_collocated(c, r, tavg, com_basename);
}

}  // namespace

py::object series_times(const Call &c, const py::object &times, Loc loc) {
    py::object pd = c.g("pd", loc);
    c.at(loc);
    try {
        return pd.attr("DatetimeIndex")(pd.attr("to_datetime")(times));
    } catch (py::error_already_set &e) {
        if (!is_exception(e)) throw;
        try {
            return pd.attr("DatetimeIndex")(utc_wall_times(pd, times));
        } catch (py::error_already_set &again) {
            if (!is_exception(again)) throw;
        }
        throw;  // no date-times at all: pandas' first words
    }
}

// ---------------------------------------------------------------------------------------------
// Module functions

py::object collocate_datasets(Call &c) {
    auto [show_station_timeseries, config, data_type, output_base, suffix, region,
          readable_region, region_bounds, read_data_format, save_data_format, save_plot_formats,
          start_date, end_date, obs_type, mod_type, time_averages, use_tavg, station_suffix,
          model, var, experiments, debug, use_collocation] =
        c.args<Arg, Arg, Arg, Arg, Arg, Arg, Arg, Arg, Arg, Arg, Arg, Arg, Arg, Arg, Arg, Arg,
               Arg, Arg, Arg, Arg, Arg, Flag, Arg>();
    c.start_banner(debug);
    if (debug)
        c.debug("Collocate datasets: ", data_type, " for variable ", var, " and experiment ",
                experiments, " ...");
    const std::string sdate = day_text(c, start_date), edate = day_text(c, end_date);
    Collocation r{config,         data_type,        region,           readable_region,
                  region_bounds,  read_data_format, save_data_format, save_plot_formats,
                  obs_type,       mod_type,         use_tavg,         station_suffix,
                  model,          var,              experiments,      debug,
                  use_collocation};
    r.names = experiment_names(experiments);

    // The tables of the station runs, found by name: each value inside a name is one part of
    // it, as the station runs wrote them; the output base is taken as given.
    r.base = zeb::format(output_base);
    r.extension = cat(".", save_data_format);
    r.region_part = name_part(region);
    r.station_part = name_part(station_suffix);
    r.period = "_stations_" + name_part(var) + "_" + sdate + "-" + edate + "_";
    r.sdate_text = zeb::text(sdate);
    r.edate_text = zeb::text(edate);
    r.location_title = zeb::text(cat("Station Locations (collocated): ", var, " - ",
                                     readable_region, " [", sdate, " to ", edate, "]"));
    r.period_means = is_text(mod_type, "mod_tavg");
    for (const py::object &tavg : snapshot(time_averages)) collocate_average(c, r, tavg);
    c.end_banner(debug);
    return py::none();
}

py::object collocate_station_data(Call &c) {
    auto [station_timeseries_obs, station_timeseries_mod, station_coords, start_date, end_date,
          experiment, variable, station_radius, debug] =
        c.args<Arg, Arg, Arg, Arg, Arg, Arg, Arg, Arg, Flag>();
    c.start_banner(debug);
    const double radius = station_radius.dbl();
    HourlyIndex hourly{hourly_index(c, start_date, end_date), py::object()};
    py::object pd = c.g("pd"), np = c.g("np");
    const size_t hours = py::len(hourly.index);

    // A later record of the same station replaces an earlier one.
    py::dict observations;
    for (const py::object &record : snapshot(station_timeseries_obs)) {
        c.at();
        observations[record[py::str("site_id")]] = record;
    }
    const std::vector<py::object> models = snapshot(station_timeseries_mod);
    std::optional<Positions> positions;  // read when the first station asks

    const std::string variable_text = zeb::format(variable);
    const py::str obs_key(zeb::text(variable_text + "_obs")),
        mod_key(zeb::text(variable_text + "_mod"));
    py::list paired, means, frames;
    py::object time_list;  // the hourly times, made once and shared by every entry
    py::object copy = c.builtin("dict"), list = c.builtin("list");
    for (const py::object &record : snapshot(station_coords)) {
        c.at();
        py::object site_id = record.attr("get")("site_id", "unknown");
        if (py::isinstance<py::bytes>(site_id)) site_id = site_id.attr("decode")();
        py::object lat = record[py::str("lat")];
        py::object lon = record[py::str("lon")];

        Hourly obs(np, hours), mod(np, hours);
        c.at();
        py::object found = observations.attr("get")(site_id);
        if (truth(found)) merge_source(c, obs, found, hourly);

        if (!positions) positions = model_positions(c, models);
        const int64_t best =
            models.empty() ? -1 : nearest_record(c, *positions, lat, lon, radius);
        if (best < 0) {
            if (debug) c.warning("No model grid match within radius for station ", site_id);
            continue;
        }
        merge_source(c, mod, models[static_cast<size_t>(best)], hourly);

        c.at();
        if (!time_list) time_list = list(hourly.index);
        py::object entry = copy(record);
        entry[py::str("site_id")] = site_id;
        entry[py::str("time")] = list(time_list);
        entry[py::str("obs_values")] = obs.array.attr("tolist")();
        entry[py::str("mod_values")] = mod.array.attr("tolist")();
        paired.append(entry);

        c.at();
        py::object mean = copy(record);
        mean[py::str("site_id")] = site_id;
        mean[py::str("time")] = hourly.index[py::int_(hours / 2)];
        mean[obs_key] = series_mean(c, obs);
        mean[mod_key] = series_mean(c, mod);
        means.append(mean);

        py::dict columns;
        columns["time"] = hourly.index;
        columns["obs"] = obs.array;
        columns["experiment"] = mod.array;
        columns["site_id"] = site_id;
        columns["lat"] = lat;
        columns["lon"] = lon;
        c.at();
        frames.append(pd.attr("DataFrame")(columns));
    }
    if (debug) c.debug("Collocated ", py::len(paired), " stations.");
    c.end_banner(debug);
    return py::make_tuple(paired, means, frames);
}

}  // namespace zeb::stations
