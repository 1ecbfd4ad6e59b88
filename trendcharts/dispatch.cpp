// trendcharts/dispatch.cpp: reading a station table back, regrouping it per station (the
// station-wise dictionaries) and handing it to the plotters.
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "readback.hpp"
#include "trendcharts.hpp"

namespace trendcharts {
namespace {

using namespace pybind11::literals;

// The rows of a station table grouped per station in one pass: stations in order of first
// appearance, each station's rows in ascending time order, rows with equal times in table
// order (a stable sort), missing times last.
struct StationRows {
    // Every distinct site id in order of first appearance, with its group number; a missing id
    // (NaN, None) selects no rows and has the group -1.
    std::vector<std::pair<py::object, Py_ssize_t>> ids;
    py::object times;               // the "time" column
    py::object order;               // numpy array of row positions, group after group
    std::vector<Py_ssize_t> starts;  // group k holds order[starts[k]:starts[k + 1]]
    size_t groups() const { return starts.size() - 1; }
};

bool has_column(const py::object &df, const char *name) {
    return df.attr("columns").contains(name);
}

// The times as numbers that sort like them (datetime64 as int64), or None when they are of
// another kind or some are missing.
py::object plain_sort_values(const zeb::Call &c, const py::object &times) {
    py::object np = c.g("np");
    c.at();
    py::object dtype = times.attr("dtype");
    if (!py::isinstance(dtype, np.attr("dtype")) || zeb::truth(times.attr("hasnans")))
        return py::none();
    const std::string kind = dtype.attr("kind").cast<std::string>();
    if (kind == "M" || kind == "m") return times.attr("to_numpy")().attr("view")("i8");
    if (kind == "i" || kind == "u" || kind == "f") return times.attr("to_numpy")();
    return py::none();
}

// True when the rows already stand station after station (in order of first appearance) and
// in time order within each station, as the station runs write their tables.
bool already_in_order(const zeb::Call &c, const py::object &codes, const py::object &times) {
    py::object np = c.g("np");
    const Py_ssize_t n = py::len(codes);
    if (n < 2) return true;
    py::object values = plain_sort_values(c, times);
    if (values.is_none()) return false;
    c.at();
    const py::slice head(py::none(), py::int_(-1), py::none()), tail(py::int_(1), py::none(),
                                                                     py::none());
    py::object next_code = codes[tail], code = codes[head];
    if (zeb::truth(np.attr("less")(codes[py::int_(0)], 0)) ||
        !zeb::truth(np.attr("all")(np.attr("greater_equal")(next_code, code))))
        return false;
    py::object in_time = np.attr("greater_equal")(values[tail], values[head]);
    py::object new_station = np.attr("not_equal")(next_code, code);
    return zeb::truth(np.attr("all")(np.attr("logical_or")(in_time, new_station)));
}

StationRows group_rows(const zeb::Call &c, const py::object &df) {
    StationRows rows;
    py::object np = c.g("np"), pd = c.g("pd");
    c.at();
    py::object site_ids = df[py::str("site_id")];
    rows.times = df[py::str("time")];
    c.at();
    std::vector<py::object> by_id = zeb::unpack(pd.attr("factorize")(site_ids), 2);
    const py::object &codes = by_id[0], &uniques = by_id[1];
    const Py_ssize_t n_rows = py::len(codes);
    c.at();
    const Py_ssize_t n_missing =
        np.attr("count_nonzero")(np.attr("less")(codes, 0)).cast<Py_ssize_t>();

    if (already_in_order(c, codes, rows.times)) {
        rows.order = np.attr("arange")(n_rows);
    } else {
        // One stable sort on (station, time rank); a missing time ranks after every time, and
        // the rows of missing ids (group -1) sort first and are dropped.
        std::vector<py::object> by_time =
            zeb::unpack(pd.attr("factorize")(rows.times, "sort"_a = true), 2);
        c.at();
        const py::object &rank = by_time[0];
        const Py_ssize_t n_times = py::len(by_time[1]);
        np.attr("putmask")(rank, np.attr("less")(rank, 0), n_times);
        py::object key = np.attr("multiply")(codes, n_times + 1, "dtype"_a = "int64");
        key.attr("__iadd__")(rank);
        py::object order = np.attr("argsort")(key, "kind"_a = "stable");
        rows.order = order[py::slice(py::int_(n_missing), py::none(), py::none())];
    }
    c.at();
    py::object present = n_missing == 0 ? codes : codes[np.attr("greater_equal")(codes, 0)];
    py::object counts = np.attr("bincount")(present, "minlength"_a = py::len(uniques));
    rows.starts.push_back(0);
    for (py::handle end : np.attr("cumsum")(counts).attr("tolist")())
        rows.starts.push_back(end.cast<Py_ssize_t>());

    py::list ids = uniques.attr("tolist")();
    if (n_missing == 0) {
        for (size_t k = 0; k < rows.groups(); ++k)
            rows.ids.emplace_back(ids[k], static_cast<Py_ssize_t>(k));
        return rows;
    }
    // Missing ids keep their place among the others, for the order of the log lines.
    c.at();
    py::list all = pd.attr("unique")(site_ids).attr("tolist")();
    py::list missing = pd.attr("isna")(pd.attr("Series")(all, "dtype"_a = "object"))
                           .attr("tolist")();
    Py_ssize_t next = 0;
    for (size_t i = 0; i < py::len(all); ++i) {
        if (zeb::truth(missing[i]))
            rows.ids.emplace_back(all[i], -1);
        else
            rows.ids.emplace_back(ids[next], next), ++next;
    }
    return rows;
}

// The row positions of group k.
py::object group_positions(const StationRows &rows, Py_ssize_t k) {
    return rows.order[py::slice(py::int_(rows.starts[k]), py::int_(rows.starts[k + 1]),
                                py::none())];
}

// One value per station from its first sorted row, as `tolist()` gives them.
py::list first_values(const zeb::Call &c, const py::object &column, const StationRows &rows) {
    c.at();
    py::list firsts;
    for (size_t k = 0; k < rows.groups(); ++k) firsts.append(rows.starts[k]);
    py::object positions = rows.order.attr("take")(firsts);
    return column.attr("take")(positions).attr("tolist")();
}

// A column's values in group order as `tolist()` gives them.
py::list sorted_list(const zeb::Call &c, const py::object &column, const StationRows &rows) {
    c.at();
    return column.attr("take")(rows.order).attr("tolist")();
}

// The times in group order, as `tolist()` gives them. Every row of a time shares that time's
// one (immutable) object, which spares building one object per row; a table with missing times
// takes the plain route.
py::list sorted_times(const zeb::Call &c, const StationRows &rows) {
    py::object np = c.g("np"), pd = c.g("pd");
    c.at();
    if (zeb::truth(rows.times.attr("hasnans"))) return sorted_list(c, rows.times, rows);
    std::vector<py::object> by_time = zeb::unpack(pd.attr("factorize")(rows.times), 2);
    c.at();
    py::object objects = by_time[1].attr("astype")("object").attr("to_numpy")();
    return objects.attr("take")(by_time[0].attr("take")(rows.order)).attr("tolist")();
}

// Per group, how many of the column's values are present.
py::list present_counts(const zeb::Call &c, const py::object &column, const StationRows &rows) {
    if (rows.groups() == 0) return py::list();
    py::object np = c.g("np");
    c.at();
    py::object present = column.attr("notna")().attr("to_numpy")().attr("take")(rows.order);
    py::list heads;
    for (size_t k = 0; k < rows.groups(); ++k) heads.append(rows.starts[k]);
    return np.attr("add").attr("reduceat")(present.attr("astype")(np.attr("int64")), heads)
        .attr("tolist")();
}

py::list slice_of(const py::list &values, const StationRows &rows, Py_ssize_t k) {
    return values[py::slice(py::int_(rows.starts[k]), py::int_(rows.starts[k + 1]), py::none())];
}

void no_rows_warning(const zeb::Call &c, const py::object &site_id) {
    c.warning(station_tag(site_id), "No data rows found.");
}

// collocated_station_map: per station its first row's name, place and count, its times and
// one list per column whose name begins with the variable's text. Those columns hold numbers:
// a cell of text in one (an "n/a" in the table `file`) is read as missing, with a warning.
py::dict collocated_station_map(const zeb::Call &c, const py::object &table,
                                const py::object &variable, bool debug,
                                const std::string &file) {
    const py::str prefix = py::str(variable);
    c.at();
    std::vector<py::object> value_columns;
    for (const py::object &column : zeb::snapshot(table.attr("columns")))
        if (py::isinstance<py::str>(column) && zeb::truth(column.attr("startswith")(prefix)))
            value_columns.push_back(column);
    const py::object df = zeb::numbers_or_missing(c, table, value_columns, file);
    const StationRows rows = group_rows(c, df);

    // The fixed fields are optional here: an absent column gives "" for the name, else NaN.
    auto firsts_of = [&](const char *name) -> std::optional<py::list> {
        if (!has_column(df, name)) return std::nullopt;
        return first_values(c, df[py::str(name)], rows);
    };
    const std::optional<py::list> names = firsts_of("site_name");
    const std::optional<py::list> lats = firsts_of("lat");
    const std::optional<py::list> lons = firsts_of("lon");
    const std::optional<py::list> elevations = firsts_of("elevation_m");
    const std::optional<py::list> counts = firsts_of("n_valid");
    const py::list times = sorted_times(c, rows);
    std::vector<py::list> values, present;
    for (const py::object &column : value_columns) {
        py::object series = df[column];
        values.push_back(sorted_list(c, series, rows));
        present.push_back(present_counts(c, series, rows));
    }

    const py::str empty("");
    const py::float_ nan(std::numeric_limits<double>::quiet_NaN());
    auto pick = [&](const std::optional<py::list> &firsts, Py_ssize_t k,
                    const py::object &fallback) -> py::object {
        return firsts ? py::object((*firsts)[k]) : fallback;
    };
    py::dict result;
    for (const auto &[site_id, k] : rows.ids) {
        if (k < 0) {
            no_rows_warning(c, site_id);
            continue;
        }
        py::dict station;
        station["site_id"] = site_id;
        station["site_name"] = pick(names, k, empty);
        station["lat"] = pick(lats, k, nan);
        station["lon"] = pick(lons, k, nan);
        station["elevation_m"] = pick(elevations, k, nan);
        station["time"] = slice_of(times, rows, k);
        station["n_valid"] = pick(counts, k, nan);
        for (size_t j = 0; j < value_columns.size(); ++j) {
            const py::object &column = value_columns[j];
            station[column] = slice_of(values[j], rows, k);
            const Py_ssize_t n = rows.starts[k + 1] - rows.starts[k];
            if (debug) c.debug(station_tag(site_id), "Loaded ", column, ": ", n, " values");
            if (present[j][k].cast<Py_ssize_t>() == 0)
                c.warning(station_tag(site_id), "Column ", column, " contains only NaNs.");
        }
        result[site_id] = station;
    }
    return result;
}

// station_series_map: per station its first row's name and place, and its rows' "time",
// value (and "min"/"max") columns as Series that keep the table's row labels.
py::dict station_series_map(const zeb::Call &c, const py::object &df,
                            const py::object &variable) {
    const StationRows rows = group_rows(c, df);
    c.at();
    const py::list names = first_values(c, df[py::str("site_name")], rows);
    const py::list lats = first_values(c, df[py::str("lat")], rows);
    const py::list lons = first_values(c, df[py::str("lon")], rows);
    const py::list elevations = first_values(c, df[py::str("elevation_m")], rows);
    c.at();
    py::object times = df[py::str("time")];
    py::object values = df[variable];
    const bool with_range = has_column(df, "min") && has_column(df, "max");
    py::object mins, maxs;
    if (with_range) {
        mins = df[py::str("min")];
        maxs = df[py::str("max")];
    }

    py::dict result;
    for (const auto &[site_id, k] : rows.ids) {
        if (k < 0) {
            no_rows_warning(c, site_id);
            continue;
        }
        c.at();
        py::object positions = group_positions(rows, k);
        py::dict station;
        station["site_id"] = site_id;
        station["site_name"] = names[k];
        station["lat"] = lats[k];
        station["lon"] = lons[k];
        station["elevation_m"] = elevations[k];
        station["time"] = times.attr("take")(positions);
        station["value"] = values.attr("take")(positions);
        if (with_range) {
            station["min"] = mins.attr("take")(positions);
            station["max"] = maxs.attr("take")(positions);
        }
        result[site_id] = station;
    }
    return result;
}

void variable_not_found(const zeb::Call &c, const py::object &variable, const py::object &df) {
    c.warning("Variable '", variable, "' not found in observations.");
    c.warning("df_obs: ", zeb::str(df));
}

}  // namespace

py::object process_time_series_plot_from_file(zeb::Call &c) {
    using A = zeb::Arg;
    auto [data_file_base, data_format, model_files_dict, plot_file_base, save_plot_formats,
          config, plot_title, variable, tavg, debug, use_collocation] =
        c.args<A, A, A, A, A, A, A, A, A, zeb::Flag, A>();
    c.start_banner(debug);

    const std::optional<zeb::StationTable> table =
        zeb::read_station_table(c, data_file_base, data_format, debug);
    if (!table) return py::none();
    const py::object &df_obs = table->frame, &units = table->units;

    c.at();
    py::object plain_unit = units.attr("get")(variable, "");
    py::object unit = units.attr("get")(zeb::text(zeb::cat(variable, "_obs")), plain_unit);
    if (debug) {
        c.debug("Using variable '", variable, "' '", unit, "'");
        c.debug("df_obs: ", zeb::str(df_obs));
    }
    c.at();
    if (!has_column(df_obs, "site_id"))
        zeb::raise(PyExc_ValueError, "Expected 'site_id' column not found in df_obs.");

    const bool collocated = use_collocation.truth();
    py::dict data;
    if (collocated) {
        // The value columns are those named after the variable: without one, nothing to plot.
        if (!variable.truth()) {
            variable_not_found(c, variable, df_obs);
            return py::none();
        }
        data = collocated_station_map(c, df_obs, variable, debug,
                                      zeb::cat(data_file_base, ".", data_format));
    } else {
        c.at();
        if (!df_obs.attr("columns").contains(variable)) {
            variable_not_found(c, variable, df_obs);
            return py::none();
        }
        data = station_series_map(c, df_obs, variable);
    }

    c.info("Generating grouped/subplot time series for variable: ", variable);
    c.at();
    py::object config_copy = config.attr("copy")();

    if (collocated) {
        for (const char *plotter :
             {"plot_station_timeseries_collocation", "plot_station_timeseries_bias3"})
            c.g(plotter)("config"_a = config_copy, "data"_a = data,
                         "data_file_base"_a = plot_file_base, "data_format"_a = data_format,
                         "model_files_dict"_a = "", "plot_file_base"_a = plot_file_base,
                         "save_plot_formats"_a = save_plot_formats, "plot_title"_a = plot_title,
                         "variable"_a = variable, "unit"_a = unit, "tavg"_a = tavg,
                         "debug"_a = debug);
        c.g("extend_process_time_series_with_stats")(
            "data_file_base"_a = data_file_base, "variable"_a = variable, "tavg"_a = tavg,
            "debug"_a = debug, "use_collocation"_a = use_collocation,
            "save_plot_formats"_a = save_plot_formats, "data"_a = data);
    } else {
        c.g("plot_station_timeseries_grouped_or_subplots")(
            "config"_a = config_copy, "data"_a = data, "data_file_base"_a = plot_file_base,
            "data_format"_a = data_format, "model_files_dict"_a = "",
            "plot_file_base"_a = plot_file_base, "save_plot_formats"_a = save_plot_formats,
            "plot_title"_a = plot_title, "variable"_a = variable, "unit"_a = unit,
            "debug"_a = debug);
    }
    c.end_banner(debug);
    return py::none();
}

}  // namespace trendcharts
