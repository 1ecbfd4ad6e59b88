// stations/tables.cpp: the station tables of a run: the coordinate table (one numbered row per
// station) and the long station time-series table (one row per station, value key and time
// step or averaging period), both written through the package's table writer.
//
// The time-series table is built column by column: each station and value key gives one block
// of rows whose columns are whole arrays (the station's fields repeated, its times formatted
// once and shared by every station with the same time axis, its hourly floats as float64), and
// the blocks are laid into one column per name, a column at a time (long_table.cpp). Each
// column takes the type that a frame built from one dictionary per row would give it, so the
// table is the same as that plain construction.
#include "long_table.hpp"

#include "arrays.hpp"

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zeb::stations {
namespace {

using namespace pybind11::literals;

constexpr const char *kTimeFormat = "%Y-%m-%d %H:%M:%S";

// ---------------------------------------------------------------------------------------------
// Time axes

// An entry's time list as timestamps, and its texts once a block asks for them. The hourly
// series of a run share one time axis: a list holding the very same time objects as the last
// one converted is not converted again (time objects do not change, so the same objects in the
// same order are the same times, whatever ran in between).
struct TimeAxis {
    std::vector<py::object> items;  // what the axis was made from, compared by identity
    bool from_list = false;
    py::object converted;  // pd.to_datetime(times)
    py::object texts;      // object array of "%Y-%m-%d %H:%M:%S" texts; null until asked for
    int64_t first_missing = -1;
    size_t length = 0;
};

class TimeAxes {
   public:
    explicit TimeAxes(const Call &c) : c_(c) {}

    TimeAxis &of(const py::object &times) {
        if (matches(times)) return axis_;
        TimeAxis fresh;
        fresh.converted = c_.g("pd").attr("to_datetime")(times);
        if (py::isinstance<py::list>(times)) {
            fresh.from_list = true;
            const py::list list = py::reinterpret_borrow<py::list>(times);
            fresh.items.reserve(list.size());
            for (py::handle item : list)
                fresh.items.push_back(py::reinterpret_borrow<py::object>(item));
        }
        axis_ = std::move(fresh);
        return axis_;
    }

    // The axis's texts, made on first use. A time that is no time has no text: asking for the
    // text of a missing time is the error that formatting it one by one gives.
    void format(TimeAxis &axis) const {
        if (axis.texts) return;
        py::object pd = c_.g("pd");
        c_.at();
        py::object index = axis.converted;
        if (!py::isinstance(index, pd.attr("DatetimeIndex")))
            index = pd.attr("DatetimeIndex")(c_.builtin("list")(index));
        c_.at();
        const Flags missing = as_flags(c_.g("np"), index.attr("isna")());
        axis.length = missing.v.size();
        axis.first_missing = -1;
        for (size_t i = 0; i < missing.v.size(); ++i)
            if (missing.v[i]) {
                axis.first_missing = static_cast<int64_t>(i);
                break;
            }
        axis.texts = c_.g("np").attr("asarray")(index.attr("strftime")(kTimeFormat),
                                                "dtype"_a = "object");
    }

   private:
    bool matches(const py::object &times) const {
        if (!axis_.converted || !axis_.from_list || !py::isinstance<py::list>(times)) return false;
        const py::list list = py::reinterpret_borrow<py::list>(times);
        if (list.size() != axis_.items.size()) return false;
        size_t i = 0;
        for (py::handle item : list)
            if (!item.is(axis_.items[i++])) return false;
        return true;
    }

    const Call &c_;
    TimeAxis axis_;
};

// ---------------------------------------------------------------------------------------------
// The rows of one station

// What every row of one entry carries besides its value.
struct Station {
    py::object entry, times, site_id, site_name, lat, lon, elevation;
    // The station's id as messages show it (formatted only when a message is logged).
    std::string text() const { return zeb::format(site_id); }
};

struct Names {
    py::str time{"time"}, site_id{"site_id"}, site_name{"site_name"},
        elevation_m{"elevation_m"}, average_type{"average_type"}, n_valid{"n_valid"},
        value{"value"};
    py::object lat, lon, time_key;
};

// The station's fields of a block, in their place in a row (the time column comes first).
void station_cells(LongTable &t, const Names &k, const Station &s) {
    t.add(k.site_id, s.site_id, true);
    t.add(k.site_name, s.site_name, true);
    t.add(k.lat, s.lat, true);
    t.add(k.lon, s.lon, true);
    t.add(k.elevation_m, s.elevation, true);
}

class SeriesRows {
   public:
    SeriesRows(const Call &c, const py::object &time_average, const py::object &data_type,
               py::handle debug_arg, bool debug)
        : c_(c),
          axes_(c),
          table_(c),
          time_average_(time_average),
          data_type_(data_type),
          debug_arg_(py::reinterpret_borrow<py::object>(debug_arg)),
          debug_(debug),
          per_step_(is_text(time_average, "raw") || is_text(time_average, "mean")),
          np_(c.g("np")),
          pd_(c.g("pd")) {}

    // Every value key of one station, in the entry's order.
    void station(const Names &k, const Station &s,
                 const std::vector<std::pair<py::object, py::object>> &values) {
        for (const auto &[key, value] : values) {
            if (py::isinstance<py::list>(value)) {
                if (per_step_)
                    per_step(k, s, key, value);
                else
                    averaged(k, s, key, value);
            } else {
                single(k, s, key, value);
            }
        }
    }

    LongTable &table() { return table_; }

   private:
    // One row per (time, value) pair, up to the shorter of the two lists. Nothing is caught:
    // a time list that does not convert, or a missing time among the pairs, ends the call.
    void per_step(const Names &k, const Station &s, const py::object &key,
                  const py::object &value) {
        TimeAxis &axis = axes_.of(s.times);
        axes_.format(axis);
        const size_t n = std::min(axis.length, static_cast<size_t>(py::len(value)));
        if (axis.first_missing >= 0 && static_cast<size_t>(axis.first_missing) < n)
            raise(PyExc_ValueError, "NaTType does not support strftime");
        if (n == 0) return;
        c_.at();
        // Floats, the values of an hourly series, are kept as float64 with their presence
        // flags; anything else as the objects it is.
        py::object values = float_values(value, n);
        const bool floats = static_cast<bool>(values);
        if (!floats) values = object_array(np_, value, n);
        py::object present = floats ? py::object(~np_.attr("isnan")(values))
                                    : np_.attr("where")(pd_.attr("isna")(values), 0, 1);
        const py::slice first(0, static_cast<py::ssize_t>(n), 1);
        table_.add(k.time, axis.texts[first], false);
        station_cells(table_, k, s);
        table_.add(key, values, floats ? LongTable::Kind::Floats : LongTable::Kind::Objects);
        table_.add(k.average_type, time_average_, true);
        table_.add(k.n_valid, present,
                   floats ? LongTable::Kind::Present : LongTable::Kind::Objects);
        table_.commit(n);
    }

    // The first n items of a list (itself, not a subtype) of floats (themselves) as a float64
    // array; null for anything else.
    py::object float_values(const py::object &value, size_t n) const {
        PyObject *list = value.ptr();
        if (!PyList_CheckExact(list)) return py::object();
        c_.at();
        py::object array = np_.attr("empty")(n, "dtype"_a = "float64");
        auto *out = static_cast<double *>(py::buffer(array).request(true).ptr);
        // No Python code runs from here on: the list stays as it is while it is read.
        if (static_cast<size_t>(PyList_GET_SIZE(list)) < n) return py::object();
        for (size_t i = 0; i < n; ++i) {
            PyObject *item = PyList_GET_ITEM(list, static_cast<Py_ssize_t>(i));
            if (!PyFloat_CheckExact(item)) return py::object();
            out[i] = PyFloat_AS_DOUBLE(item);
        }
        return array;
    }

    // Averaging periods of one value list through compute_time_average; every failure is the
    // key's own, and the rows made before it stay.
    void averaged(const Names &k, const Station &s, const py::object &key,
                  const py::object &value) {
        auto where = [&] { return cat(s.text(), ", var=", key); };
        py::list times, values, counts;
        try {
            c_.at();
            if (py::len(value) < 2 ||
                truth(np_.attr("all")(np_.attr("isnan")(value)))) {
                if (debug_)
                    c_.debug("Station ", where(), " has insufficient or NaN data for averaging.");
                return;
            }
            py::object converted = axes_.of(s.times).converted;
            py::dict series;
            series[k.time] = converted;
            series[k.value] = value;
            py::object result = c_.g("compute_time_average")(
                series, "averaging"_a = time_average_, "data_type"_a = data_type_,
                "debug"_a = debug_arg_);
            if (result.is_none()) return;
            if (py::isinstance<py::list>(result) && all_dicts(result)) {
                for (const py::object &element : snapshot(result)) {
                    c_.at();
                    py::object text = element[k.time].attr("strftime")(kTimeFormat);
                    py::object v = element[k.value];
                    py::object count;
                    if (element.contains(k.n_valid))
                        count = element[k.n_valid];
                    else
                        count = py::int_(truth(pd_.attr("isna")(v)) ? 0 : 1);
                    times.append(text);
                    values.append(v);
                    counts.append(count);
                }
            } else if (py::isinstance<py::float_>(result) || py::isinstance<py::int_>(result) ||
                       py::isinstance(result, np_.attr("number"))) {
                c_.at();
                py::object mean = converted.attr("mean")();
                py::object text = mean.attr("strftime")(kTimeFormat);
                py::object count = np_.attr("count_nonzero")(~np_.attr("isnan")(value));
                times.append(text);
                values.append(result);
                counts.append(count);
            } else if (debug_) {
                c_.warning("Unexpected format returned by compute_time_average for ", where());
            }
        } catch (py::error_already_set &e) {
            if (!is_exception(e)) throw;
            commit_rows(k, s, key, times, values, counts);
            c_.warning("Failed averaging for station ", where(), ": ", e.value());
            return;
        }
        commit_rows(k, s, key, times, values, counts);
    }

    bool all_dicts(const py::object &result) const {
        for (py::handle element : py::reinterpret_borrow<py::list>(result))
            if (!py::isinstance<py::dict>(element)) return false;
        return true;
    }

    void commit_rows(const Names &k, const Station &s, const py::object &key,
                     const py::list &times, const py::list &values, const py::list &counts) {
        const size_t n = times.size();
        if (n == 0) return;
        c_.at();
        table_.add(k.time, object_array(np_, times, n), false);
        station_cells(table_, k, s);
        table_.add(key, object_array(np_, values, n), false);
        table_.add(k.average_type, time_average_, true);
        table_.add(k.n_valid, object_array(np_, counts, n), false);
        table_.commit(n);
    }

    // One row for a single value, at the entry's first time where it has one, labelled
    // "mean" whatever the time average.
    void single(const Names &k, const Station &s, const py::object &key, const py::object &value) {
        py::object time = py::none();
        try {
            c_.at();
            py::object raw = s.entry[k.time_key];
            py::object to_datetime = pd_.attr("to_datetime");
            const bool sequence =
                py::isinstance<py::list>(raw) || py::isinstance(raw, pd_.attr("Index"));
            if (sequence && py::len(raw) > 0)
                time = to_datetime(raw[py::int_(0)]);
            else if (py::isinstance(raw, pd_.attr("Timestamp")) || py::isinstance<py::str>(raw))
                time = to_datetime(raw);
        } catch (py::error_already_set &e) {
            if (!is_exception(e)) throw;
            time = py::none();
            if (debug_)
                c_.warning("Could not parse time for station ", s.text(), ": ", e.value());
        }
        c_.at();
        py::object text = truth(pd_.attr("notnull")(time))
                              ? py::object(time.attr("strftime")(kTimeFormat))
                              : py::object(py::str(""));
        table_.add(k.time, text, true);
        station_cells(table_, k, s);
        table_.add(key, value, true);
        table_.add(k.average_type, py::str("mean"), true);
        table_.add(k.n_valid, py::int_(1), true);
        table_.commit(1);
    }

    const Call &c_;
    TimeAxes axes_;
    LongTable table_;
    py::object time_average_, data_type_, debug_arg_;
    bool debug_, per_step_;
    py::object np_, pd_;
};

// Value keys of one entry: every key but the station's own fields, whose value is a list or a
// scalar by numpy's rule.
std::vector<std::pair<py::object, py::object>> value_keys(const Call &c, const py::object &entry,
                                                          const py::tuple &not_values) {
    std::vector<std::pair<py::object, py::object>> found;
    py::object isscalar = c.g("np").attr("isscalar");
    for (auto &[key, value] : items(entry)) {
        if (contains(not_values, key)) continue;
        c.at();
        if (py::isinstance<py::list>(value) || truth(isscalar(value)))
            found.emplace_back(key, value);
    }
    return found;
}

// The directory of a table's base path, made when the base names one.
void make_directory_of(const Call &c, const std::string &base, Loc loc = Loc::current()) {
    py::object os = c.g("os", loc);
    c.at(loc);
    py::object directory = os.attr("path").attr("dirname")(zeb::text(base));
    if (truth(directory, loc)) os.attr("makedirs")(directory, "exist_ok"_a = true);
}

// The long table of the station entries: per entry its station fields and its value keys'
// rows. `met` gathers every value key of the entries, in order, also those that gave no row.
py::object series_table(const Call &c, const Names &k, py::handle station_data,
                        const py::object &time_average, const py::object &data_type,
                        py::handle debug_arg, bool debug, py::list &met) {
    const py::tuple not_values = py::make_tuple(k.time, k.site_id, k.site_name, "elevation",
                                                k.lat, k.lon, "variable");
    SeriesRows rows(c, time_average, data_type, debug_arg, debug);
    for (const py::object &entry : snapshot(station_data)) {
        Station s;
        s.entry = entry;
        c.at();
        py::object get = entry.attr("get");
        s.times = get(k.time_key, py::list());
        s.site_id = get(k.site_id);
        s.site_name = get(k.site_name);
        s.lat = get(k.lat);
        s.lon = get(k.lon);
        s.elevation = get("elevation");
        const auto values = value_keys(c, entry, not_values);
        if (values.empty()) {
            if (debug) c.warning("No value keys found for station ", s.text(), ". Skipping.");
            continue;
        }
        for (const auto &[key, value] : values)
            if (!contains(met, key)) met.append(key);
        rows.station(k, s, values);
    }
    return rows.table().take_frame();
}

// The fixed columns of the time-series table, in their order.
py::tuple fixed_columns() {
    static constexpr const char *kFixed[] = {"time", "site_id",      "site_name",
                                             "lat",  "lon",          "elevation_m",
                                             "average_type", "n_valid"};
    py::tuple fixed(8);
    for (size_t i = 0; i < 8; ++i) fixed[i] = py::str(kFixed[i]);
    return fixed;
}

// The variable's key when its lists gave no row (a period without two values to average, say)
// keeps its column, empty, and so do the fixed columns of a table without rows: the table then
// says that the period holds nothing instead of losing the variable.
py::object keep_lost_columns(const Call &c, py::object df, const py::tuple &fixed,
                             const py::str &leading, const py::list &met) {
    if (!contains(met, leading)) return df;
    c.at();
    py::object columns = df.attr("columns");
    py::list lost;
    for (py::handle name : fixed)
        if (!contains(columns, name)) lost.append(name);
    if (!contains(columns, leading)) lost.append(leading);
    if (lost.size() > 0) df = df.attr("reindex")("columns"_a = c.builtin("list")(columns) + lost);
    return df;
}

// The unit of each value column, looked up by the part of its name before the first "_"; a unit
// that cannot be resolved is empty.
py::dict value_units(const Call &c, const std::vector<py::object> &value_columns,
                     py::handle data_type, bool debug) {
    py::dict units;
    py::object mapping = c.g("get_variable_mapping");
    for (const py::object &column : value_columns) {
        const std::string name = zeb::str(column);
        const py::str base_name(zeb::text(name.substr(0, name.find('_'))));
        py::object unit;
        try {
            c.at();
            unit = mapping("data_type"_a = data_type, "variable"_a = base_name)
                       .attr("get")("unit", "");
        } catch (py::error_already_set &e) {
            if (!is_exception(e)) throw;
            unit = py::str("");
            if (debug) c.warning("Could not resolve unit for '", zeb::str(base_name), "'");
        }
        units[column] = unit;
    }
    return units;
}

// The written order: the fixed columns up to elevation_m, the variable's key, the other value
// columns by name, then average_type and n_valid.
py::list column_order(const Call &c, const py::tuple &fixed, const py::str &leading,
                      const std::vector<py::object> &value_columns) {
    py::list others;
    for (const py::object &column : value_columns)
        if (!column.equal(leading)) others.append(column);
    py::list order;
    for (size_t i = 0; i < 6; ++i) order.append(fixed[i]);
    order.append(leading);
    for (py::handle column : c.builtin("sorted")(others)) order.append(column);
    order.append(fixed[6]);
    order.append(fixed[7]);
    return order;
}

}  // namespace

std::string table_base(py::handle output_base, py::handle suffix, Loc loc) {
    if (!truth(suffix, loc)) return zeb::format(output_base, loc);
    return cat({output_base, loc}, "_", suffix);
}

py::object save_station_coordinates(Call &c) {
    auto [station_data, output_base_name, save_format, debug, suffix, coords_mapping,
          variable_units, global_attributes, exp] =
        c.args<Arg, Arg, Arg, Flag, Arg, Arg, Arg, Arg, Arg>();
    c.start_banner(debug);
    if (!truth(station_data)) {
        c.warning("No station data to save.");
        return py::none();
    }
    c.at();
    py::object role = coords_mapping.attr("get");
    py::object lat_name = role("lat", "lat"), lon_name = role("lon", "lon");

    // One row per record, in order; only the five fields are read, a missing one is empty.
    const py::str site_id("site_id"), site_name("site_name"), elevation("elevation");
    std::vector<py::list> fields(5);
    for (const py::object &record : snapshot(station_data)) {
        c.at();
        py::object get = record.attr("get");
        fields[0].append(get(site_id));
        fields[1].append(get(site_name));
        fields[2].append(get(lat_name));
        fields[3].append(get(lon_name));
        fields[4].append(get(elevation));
    }
    const size_t n = fields[0].size();
    py::object np = c.g("np");
    LongTable table(c);
    const py::object names[5] = {site_id, site_name, lat_name, lon_name, py::str("elevation_m")};
    for (size_t j = 0; j < 5; ++j) table.add(names[j], object_array(np, fields[j], n), false);
    table.commit(n);
    py::object df = table.take_frame();
    c.at();
    df.attr("insert")(0, "station_number", np.attr("arange")(1, n + 1));

    const std::string base = table_base(output_base_name, suffix);
    make_directory_of(c, base);
    try {
        c.g("save_data")(df, zeb::text(base), save_format, "debug"_a = debug,
                         "variable_units"_a = variable_units,
                         "global_attributes"_a = global_attributes);
    } catch (py::error_already_set &e) {
        if (!is_exception(e)) throw;
        c.error("Failed to save station coordinates to ", base, ": ", e.value());
    }
    c.end_banner(debug);
    return py::none();
}

py::object save_station_time_series(Call &c) {
    auto [station_data, output_base_name, save_format, debug, suffix, time_average,
          coords_mapping, variable_units, global_attributes, data_type, col_type, variable,
          use_collocation] =
        c.args<Arg, Arg, Arg, Flag, Arg, Arg, Arg, Arg, Arg, Arg, Arg, Arg, Arg>();
    c.start_banner(debug);
    if (debug) c.debug("Processing data_type: ", data_type, " ...");
    if (!truth(station_data)) {
        c.warning("No station time series data to save.");
        return py::none();
    }
    Names k;
    c.at();
    py::object role = coords_mapping.attr("get");
    k.lat = role("lat", "lat");
    k.lon = role("lon", "lon");
    k.time_key = role("time", "time");
    if (debug) c.debug("Applying time averaging = ", time_average);
    py::list met;
    py::object df =
        series_table(c, k, station_data, time_average, data_type, debug, debug, met);

    const std::string base = table_base(output_base_name, suffix);
    make_directory_of(c, base);
    try {
        const py::tuple fixed = fixed_columns();
        const std::string variable_text = zeb::format(variable);
        const py::str leading(zeb::text(variable_text + (truth(use_collocation) ? "_obs" : "")));
        df = keep_lost_columns(c, df, fixed, leading, met);
        std::vector<py::object> value_columns;
        for (const py::object &column : snapshot(df.attr("columns")))
            if (!contains(fixed, column)) value_columns.push_back(column);
        const py::dict units = value_units(c, value_columns, data_type, debug);
        const py::list order = column_order(c, fixed, leading, value_columns);
        c.at();
        py::object ordered = df[order];
        c.g("save_data")(ordered, zeb::text(base), save_format, "debug"_a = debug,
                         "variable_units"_a = units, "global_attributes"_a = global_attributes);
    } catch (py::error_already_set &e) {
        if (!is_exception(e)) throw;
        c.error("Failed to save station time series to ", base, ": ", e.value());
    }
    c.end_banner(debug);
    return py::none();
}

}  // namespace zeb::stations
