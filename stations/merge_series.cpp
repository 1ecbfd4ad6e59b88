// stations/merge_series.cpp: observation and model station series already in memory, merged
// into one row per station and time and handed back as per-station series, means and frames
// (merge_obs_model_experiments).
//
// The merge takes the series pair by pair in input order (observations first, then each
// experiment in order) but works on whole arrays: every (time, value) pair gets its place in
// one long sequence, the pairs of one station are ordered by time, and equal times share a
// row. A row's station fields come from the pair that made it, and each value column keeps the
// last value written to it, as if the rows were dictionaries filled in that order.
#include "parts.hpp"

#include "arrays.hpp"
#include "columns.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace zeb::stations {
namespace {

using namespace pybind11::literals;

// Beyond this many time-ordered runs in one station's pairs, a full sort beats merging runs.
constexpr size_t kMergedRuns = 16;

// Times as pandas orders them: a missing time after every other.
bool time_before(int64_t a, int64_t b) {
    if (a == kNaT || b == kNaT) return a != kNaT && b == kNaT;
    return a < b;
}

using Int64s = View<int64_t>;

Int64s as_int64s(const py::object &np, py::handle obj) {
    Int64s out;
    out.array = np.attr("ascontiguousarray")(obj, "dtype"_a = "int64");
    py::buffer_info bi = py::buffer(out.array).request();
    out.v = {static_cast<const int64_t *>(bi.ptr), static_cast<size_t>(bi.size)};
    return out;
}

// One entry that brings pairs: where its pairs lie in the long sequence.
struct Entry {
    size_t offset, n;
};

// One source of values: the observations or one experiment.
struct Pass {
    py::object label;  // its value column
    size_t first = 0, end = 0;  // its pairs
    py::list values;   // per entry with pairs: its values as an array
};

// The times of an entry's pairs as one DatetimeIndex: one conversion of the whole list, and
// element by element only where that fails (times of no one zone then as naive UTC times,
// series_times). A list holding the very same time objects as the
// last one converted is not converted again (the series of a run share one time axis).
class TimeLists {
   public:
    explicit TimeLists(const Call &c) : c_(c), pd_(c.g("pd")) {}

    py::object of(const py::object &times, size_t n) {
        py::object part = times;
        if (n != py::len(times)) {
            c_.at();
            part = times[py::slice(0, static_cast<py::ssize_t>(n), 1)];
        }
        if (is_list(part) && same_as_last(part)) return last_;
        py::object index;
        try {
            c_.at();
            index = pd_.attr("DatetimeIndex")(pd_.attr("to_datetime")(part));
        } catch (py::error_already_set &e) {
            if (!is_exception(e)) throw;
            py::list each;
            for (const py::object &time : snapshot(part)) {
                c_.at();
                each.append(pd_.attr("to_datetime")(time));
            }
            index = series_times(c_, each);
        }
        items_.clear();
        if (is_list(part))
            for (py::handle item : py::reinterpret_borrow<py::list>(part))
                items_.push_back(py::reinterpret_borrow<py::object>(item));
        last_ = index;
        return index;
    }

   private:
    bool same_as_last(const py::object &part) const {
        if (!last_) return false;
        const py::list list = py::reinterpret_borrow<py::list>(part);
        if (list.size() != items_.size()) return false;
        size_t i = 0;
        for (py::handle item : list)
            if (!item.is(items_[i++])) return false;
        return true;
    }

    const Call &c_;
    py::object pd_;
    std::vector<py::object> items_;
    py::object last_;
};

// Observation values unchanged: as float64 where they are floats, else the objects themselves.
py::object observation_values(const Call &c, const py::object &values, size_t n) {
    py::object np = c.g("np");
    try {
        c.at();
        py::object array = np.attr("asarray")(values);
        if (array.attr("ndim").cast<int>() == 1 &&
            array.attr("dtype").attr("kind").cast<std::string>() == "f")
            return array[py::slice(0, static_cast<py::ssize_t>(n), 1)].attr("astype")("float64");
    } catch (py::error_already_set &e) {
        if (!is_exception(e)) throw;
    }
    c.at();
    return object_array(np, values, n);
}

// Model values from kg/kg to ug/m3 at an air density of 1.225 kg/m3: times 1.225, then times
// 1e9. Whole arrays of numbers at once; otherwise value by value, a value that cannot be
// multiplied giving NaN.
py::object model_values(const Call &c, const py::object &values, size_t n) {
    py::object np = c.g("np");
    const py::float_ density(1.225), scale(1e9);
    if (const std::optional<py::object> array = number_array(c, values)) {
        py::object part = (*array)[py::slice(0, static_cast<py::ssize_t>(n), 1)];
        return ((part * density) * scale).attr("astype")("float64");
    }
    py::list converted;
    size_t k = 0;
    for (const py::object &value : snapshot(values)) {
        if (k++ == n) break;
        py::object result;
        try {
            c.at();
            result = (value * density) * scale;
        } catch (py::error_already_set &e) {
            if (!is_exception(e)) throw;
            result = py::float_(NAN);
        }
        converted.append(result);
    }
    c.at();
    return object_array(np, converted, n);
}

// The rows of the merged table in their final order (site id, then time): per row the pair
// that made it, per pair its row, and where each station's rows begin.
struct Rows {
    std::vector<int64_t> maker;
    std::vector<int64_t> of_pair;
    std::vector<size_t> station_start;  // one per station, then the end
};

// `entry_rank[e]` is the place of entry e's site id in sorted order.
Rows order_rows(std::span<const int64_t> t, const std::vector<Entry> &entries,
                const std::vector<int64_t> &entry_rank, size_t ranks, size_t pairs) {
    std::vector<std::vector<size_t>> members(ranks);
    for (size_t e = 0; e < entries.size(); ++e)
        members[static_cast<size_t>(entry_rank[e])].push_back(e);
    Rows rows;
    rows.of_pair.assign(pairs, -1);
    auto before = [&](int64_t a, int64_t b) { return time_before(t[a], t[b]); };
    std::vector<int64_t> bucket;
    std::vector<size_t> runs;
    for (const std::vector<size_t> &station : members) {
        if (station.empty()) continue;
        // The station's pairs in input order, then stably by time: of equal times the first
        // in input order comes first and makes the row.
        bucket.clear();
        for (size_t e : station)
            for (size_t p = entries[e].offset; p < entries[e].offset + entries[e].n; ++p)
                bucket.push_back(static_cast<int64_t>(p));
        runs.assign(1, 0);
        for (size_t i = 1; i < bucket.size(); ++i)
            if (before(bucket[i], bucket[i - 1])) runs.push_back(i);
        if (runs.size() > kMergedRuns) {
            std::stable_sort(bucket.begin(), bucket.end(), before);
        } else {
            for (size_t r = 1; r < runs.size(); ++r) {
                auto end = r + 1 < runs.size() ? bucket.begin() + runs[r + 1] : bucket.end();
                std::inplace_merge(bucket.begin(), bucket.begin() + runs[r], end, before);
            }
        }
        rows.station_start.push_back(rows.maker.size());
        for (size_t i = 0; i < bucket.size(); ++i) {
            if (i == 0 || t[bucket[i]] != t[bucket[i - 1]]) rows.maker.push_back(bucket[i]);
            rows.of_pair[bucket[i]] = static_cast<int64_t>(rows.maker.size()) - 1;
        }
    }
    rows.station_start.push_back(rows.maker.size());
    return rows;
}

// One value column: the passes that write it, and per row the position of its last value
// among their values (-1: none).
struct Column {
    py::object name;
    std::vector<size_t> passes;
    std::vector<int64_t> source;
    // Where the column first occurs among the rows' keys: the row made first, then the key
    // written first to it.
    std::pair<int64_t, int64_t> first_key{std::numeric_limits<int64_t>::max(),
                                          std::numeric_limits<int64_t>::max()};
};

void fill_column(Column &column, const std::vector<Pass> &passes, const Rows &rows) {
    column.source.assign(rows.maker.size(), -1);
    int64_t local = 0;
    for (size_t q : column.passes) {
        const Pass &pass = passes[q];
        for (size_t p = pass.first; p < pass.end; ++p) {
            const int64_t r = rows.of_pair[p];
            column.source[static_cast<size_t>(r)] = local + static_cast<int64_t>(p - pass.first);
            const std::pair<int64_t, int64_t> key{rows.maker[static_cast<size_t>(r)],
                                                  static_cast<int64_t>(p)};
            column.first_key = std::min(column.first_key, key);
        }
        local += static_cast<int64_t>(pass.end - pass.first);
    }
}

// A field of the entries that made rows, one value per row, typed as a frame built from the
// rows would type it.
py::object field_column(const Call &c, const std::vector<py::object> &values,
                        const std::vector<size_t> &makers, const py::object &row_maker) {
    py::object np = c.g("np"), pd = c.g("pd");
    py::list taken;
    for (size_t e : makers) taken.append(values[e]);
    c.at();
    py::object typed = pd.attr("Series")(object_array(np, taken, makers.size())).attr(
        "infer_objects")();
    return typed.attr("array").attr("take")(row_maker);
}

// Every pair of the inputs in input order: per source its value arrays, per entry its place
// and station fields, per entry its times.
struct Inputs {
    std::vector<Pass> passes;
    std::vector<Entry> entries;
    std::vector<py::object> site_ids, site_names, lats, lons, elevations;
    py::list time_parts;
    size_t pairs = 0;
};


// The merged rows as one frame sorted by site id and time, where each station's rows begin, and
// each row's time.
struct Table {
    py::object frame;
    std::vector<size_t> station_start;
    std::vector<int64_t> row_time;
};

// All times on one axis: one DatetimeIndex and its int64 values.
struct AllTimes {
    py::object index;
    Int64s t;
};

// Series whose times carry different zones, or a zone beside none, meet as naive UTC times: a
// time with a zone is taken as its UTC time, as the collocation of series takes it.
AllTimes all_times(const Call &c, const py::object &np, const py::list &time_parts) {
    AllTimes all;
    c.at();
    all.index = time_parts[py::int_(0)].attr("append")(
        time_parts[py::slice(1, static_cast<py::ssize_t>(py::len(time_parts)), 1)]);
    if (all.index.attr("dtype").attr("kind").cast<std::string>() != "M")
        all.index = utc_wall_times(c.g("pd"), all.index);
    all.t = as_int64s(np, all.index.attr("asi8"));
    return all;
}

// Per entry the place of its site id among the sorted site ids (stations in the order of their
// sorted ids); `ranks` is the number of distinct ids.
std::vector<int64_t> entry_ranks(const Call &c, const py::object &np, const py::object &pd,
                                 const std::vector<py::object> &site_ids, size_t &ranks) {
    c.at();
    py::list id_list;
    for (const py::object &id : site_ids) id_list.append(id);
    py::object ids = object_array(np, id_list, site_ids.size());
    const std::vector<py::object> factorized =
        unpack(pd.attr("factorize")(ids, "use_na_sentinel"_a = false), 2);
    const Int64s codes = as_int64s(np, factorized[0]);
    c.at();
    const Int64s sorted_codes = as_int64s(
        np, pd.attr("Series")(factorized[1], "dtype"_a = "object")
                .attr("sort_values")("kind"_a = "stable")
                .attr("index"));
    std::vector<int64_t> rank_of_code(sorted_codes.v.size());
    for (size_t k = 0; k < sorted_codes.v.size(); ++k)
        rank_of_code[static_cast<size_t>(sorted_codes.v[k])] = static_cast<int64_t>(k);
    std::vector<int64_t> entry_rank(site_ids.size());
    for (size_t e = 0; e < site_ids.size(); ++e)
        entry_rank[e] = rank_of_code[static_cast<size_t>(codes.v[e])];
    ranks = rank_of_code.size();
    return entry_rank;
}

// Value columns, by name: a name given by two sources is one column. In the order of their
// first key among the rows.
std::vector<Column> value_columns(const std::vector<Pass> &passes, const Rows &rows) {
    std::vector<Column> columns;
    py::dict column_of;
    for (size_t q = 0; q < passes.size(); ++q) {
        if (passes[q].end == passes[q].first) continue;
        py::object found = column_of.attr("get")(passes[q].label);
        size_t k;
        if (found.is_none()) {
            k = columns.size();
            column_of[passes[q].label] = py::int_(k);
            columns.push_back(Column{passes[q].label, {}, {}});
        } else {
            k = found.cast<size_t>();
        }
        columns[k].passes.push_back(q);
    }
    for (Column &column : columns) fill_column(column, passes, rows);
    std::stable_sort(columns.begin(), columns.end(), [](const Column &a, const Column &b) {
        return a.first_key < b.first_key;
    });
    return columns;
}

// Per row the slot of the entry that made it among `makers`: the entries that made rows, in
// the order of their first row.
std::vector<int64_t> row_makers(const std::vector<Entry> &entries, const Rows &rows,
                                std::vector<size_t> &makers) {
    std::vector<size_t> offsets(entries.size());
    for (size_t e = 0; e < entries.size(); ++e) offsets[e] = entries[e].offset;
    std::vector<int64_t> maker_slot(entries.size(), -1), row_maker(rows.maker.size());
    for (size_t r = 0; r < rows.maker.size(); ++r) {
        const size_t p = static_cast<size_t>(rows.maker[r]);
        const size_t e = static_cast<size_t>(
            std::upper_bound(offsets.begin(), offsets.end(), p) - offsets.begin() - 1);
        if (maker_slot[e] < 0) {
            maker_slot[e] = static_cast<int64_t>(makers.size());
            makers.push_back(e);
        }
        row_maker[r] = maker_slot[e];
    }
    return row_maker;
}

// The merged frame: each row's station fields from the entry that made it, its time, "mean" as
// its average type, and per value column the last value written to the row (NaN where none).
py::object merged_frame(const Call &c, const py::object &np, const py::object &pd,
                        const Inputs &inputs, const AllTimes &times, const Rows &rows) {
    const size_t n_rows = rows.maker.size();
    const py::float_ nan(NAN);
    const std::vector<Column> columns = value_columns(inputs.passes, rows);
    std::vector<size_t> makers;
    const py::object row_maker = int64_array(np, row_makers(inputs.entries, rows, makers), "int64");

    py::dict data;
    data["site_id"] = field_column(c, inputs.site_ids, makers, row_maker);
    data["site_name"] = field_column(c, inputs.site_names, makers, row_maker);
    data["lat"] = field_column(c, inputs.lats, makers, row_maker);
    data["lon"] = field_column(c, inputs.lons, makers, row_maker);
    data["elevation_m"] = field_column(c, inputs.elevations, makers, row_maker);
    c.at();
    data["time"] = times.index.attr("take")(int64_array(np, rows.maker, "int64"));
    data["average_type"] =
        field_column(c, {py::str("mean")}, {0}, np.attr("zeros")(n_rows, "dtype"_a = "int64"));
    for (const Column &column : columns) {
        py::list arrays;
        for (size_t q : column.passes)
            for (py::handle array : inputs.passes[q].values) arrays.append(array);
        c.at();
        py::object values = np.attr("concatenate")(arrays);
        py::object source = int64_array(np, column.source, "int64");
        py::object written = compare("ge", source, py::int_(0));
        py::object dtype = values.attr("dtype");
        const bool objects = dtype.attr("kind").cast<std::string>() == "O";
        py::object filled = objects ? nan_objects(np, n_rows)
                                    : np.attr("full")(n_rows, nan, "dtype"_a = dtype);
        filled[written] = values[source[written]];
        if (objects) filled = pd.attr("Series")(filled).attr("infer_objects")();
        data[column.name] = filled;
    }
    c.at();
    return pd.attr("DataFrame")(data);
}

// Takes the inputs over: what only the merge needs is gone before the stations are built.
Table merged_table(const Call &c, Inputs inputs) {
    py::object np = c.g("np"), pd = c.g("pd");
    const AllTimes times = all_times(c, np, inputs.time_parts);
    size_t ranks = 0;
    const std::vector<int64_t> entry_rank = entry_ranks(c, np, pd, inputs.site_ids, ranks);
    const Rows rows = order_rows(times.t.v, inputs.entries, entry_rank, ranks, inputs.pairs);
    Table table;
    table.frame = merged_frame(c, np, pd, inputs, times, rows);
    table.station_start = rows.station_start;
    table.row_time.resize(rows.maker.size());
    for (size_t r = 0; r < rows.maker.size(); ++r)
        table.row_time[r] = times.t.v[static_cast<size_t>(rows.maker[r])];
    return table;
}

// Every entry in input order, the observations first and then each experiment: its station
// fields and, for those with pairs, their place, times and values (model values converted).
Inputs read_inputs(const Call &c, py::handle variable, const std::string &variable_text,
                   py::handle observations, py::handle by_experiment) {
    const py::float_ nan(NAN);
    Inputs in;
    std::vector<std::pair<py::object, std::vector<py::object>>> sources;
    sources.emplace_back(zeb::text(variable_text + "_obs"), snapshot(observations));
    for (auto &[exp, series] : items(by_experiment))
        sources.emplace_back(zeb::text(cat(variable_text, "_", exp)), snapshot(series));

    TimeLists time_lists(c);
    const py::str site_id_key("site_id"), time_key("time");
    for (size_t s = 0; s < sources.size(); ++s) {
        Pass pass;
        pass.label = sources[s].first;
        pass.first = in.pairs;
        for (const py::object &entry : sources[s].second) {
            c.at();
            py::object site_id = entry[site_id_key];
            py::object get = entry.attr("get");
            py::object site_name = get("site_name", "");
            py::object lat = get("lat", nan), lon = get("lon", nan);
            py::object elevation = get("elevation", nan);
            py::object times = entry[time_key];
            py::object values = entry[variable];
            const size_t n = std::min(py::len(times), py::len(values));
            if (n == 0) continue;
            in.time_parts.append(time_lists.of(times, n));
            pass.values.append(s == 0 ? observation_values(c, values, n)
                                      : model_values(c, values, n));
            in.entries.push_back({in.pairs, n});
            in.site_ids.push_back(site_id);
            in.site_names.push_back(site_name);
            in.lats.push_back(lat);
            in.lons.push_back(lon);
            in.elevations.push_back(elevation);
            in.pairs += n;
        }
        pass.end = in.pairs;
        in.passes.push_back(std::move(pass));
    }
    return in;
}

// What the merge hands back per station.
struct Outputs {
    py::list series, means, frames;
};

// Per station of the merged table: its rows as a frame indexed by time, its series (each
// column as a list) and its means.
Outputs station_outputs(const Call &c, const py::object &np, const Table &table,
                        const std::string &variable_text) {
    Outputs out;
    const py::object &df_all = table.frame;
    const py::str time_key("time");
    const py::float_ nan(NAN);
    std::vector<py::object> value_keys;
    for (const py::object &name : snapshot(df_all.attr("columns")))
        if (!name.equal(time_key) && zeb::str(name).starts_with(variable_text))
            value_keys.push_back(name);
    const py::str fields[] = {py::str("site_id"), py::str("site_name"), py::str("lat"),
                              py::str("lon"), py::str("elevation_m")};
    const py::str field_names[] = {fields[0], fields[1], fields[2], fields[3],
                                   py::str("elevation")};
    const std::vector<int64_t> &row_time = table.row_time;
    py::object last_times;  // the last station's time list, shared when the next has the same
    size_t last_start = 0, last_end = 0;
    py::object list = c.builtin("list"), to_float = c.builtin("float");
    py::object iloc = df_all.attr("iloc");
    for (size_t s = 0; s + 1 < table.station_start.size(); ++s) {
        const size_t a = table.station_start[s], b = table.station_start[s + 1];
        c.at();
        // A copy on write: each frame is the station's own, without copying the rows now.
        py::object frame = iloc[py::slice(static_cast<py::ssize_t>(a),
                                          static_cast<py::ssize_t>(b), 1)]
                               .attr("set_index")(time_key);
        py::dict series, means;
        for (size_t f = 0; f < 5; ++f) {
            c.at();
            py::object value = frame[fields[f]].attr("iat")[py::int_(0)];
            series[field_names[f]] = value;
            means[field_names[f]] = value;
        }
        py::object index = frame.attr("index");
        const bool same_times =
            last_times && b - a == last_end - last_start &&
            std::equal(row_time.begin() + a, row_time.begin() + b, row_time.begin() + last_start);
        c.at();
        if (!same_times) {
            last_times = index.attr("tolist")();
            last_start = a;
            last_end = b;
        }
        series[time_key] = list(last_times);
        means[time_key] = index.attr("mean")();
        for (const py::object &key : value_keys) {
            c.at();
            py::object column = frame[key];
            series[key] = column.attr("tolist")();
            py::object values = column.attr("to_numpy")();
            means[key] = truth(np.attr("isnan")(values).attr("all")())
                             ? py::object(nan)
                             : to_float(np.attr("nanmean")(values));
        }
        out.series.append(series);
        out.means.append(means);
        out.frames.append(frame);
    }
    return out;
}

}  // namespace

py::object merge_obs_model_experiments(Call &c) {
    auto [station_timeseries_obs, station_timeseries_mod_by_exp, start_date, end_date, variable,
          debug] = c.args<Arg, Arg, Arg, Arg, Arg, Flag>();
    c.start_banner(debug);
    py::object np = c.g("np");
    const std::string variable_text = zeb::str(variable);
    const size_t experiment_count = py::len(station_timeseries_mod_by_exp);
    Inputs in = read_inputs(c, variable, variable_text, station_timeseries_obs,
                            station_timeseries_mod_by_exp);
    Outputs out;
    if (in.pairs > 0) out = station_outputs(c, np, merged_table(c, std::move(in)), variable_text);
    if (debug)
        c.debug("Merged ", py::len(out.series), " stations across ", experiment_count,
                " experiments.");
    c.end_banner(debug);
    return py::make_tuple(out.series, out.means, out.frames);
}

std::optional<py::object> number_array(const Call &c, const py::object &values, Loc loc) {
    try {
        py::object array = c.g("np", loc).attr("asarray")(values);
        const std::string kind = array.attr("dtype").attr("kind").cast<std::string>();
        if (array.attr("ndim").cast<int>() == 1 && is_number_kind(kind)) return array;
    } catch (py::error_already_set &e) {
        if (!is_exception(e)) throw;
    }
    return std::nullopt;
}

}  // namespace zeb::stations
