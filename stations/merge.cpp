// stations/merge.cpp: the station tables of earlier station runs (the observation table first,
// then one model table per experiment) read back, their values converted to "ug/m3" and merged
// into one collocated table with one row per station and time (merge_obs_mod).
#include "parts.hpp"

#include "arrays.hpp"
#include "readback.hpp"
#include "writes.hpp"

#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace zeb::stations {
namespace {

using namespace pybind11::literals;

constexpr const char *kUnit = "ug/m3";

// A side file for inspection: plain CSV whatever the table format, no index column, missing
// values as empty fields.
void dump_csv(const Call &c, const py::object &table, const std::string &file,
              Loc loc = Loc::current()) {
    zeb::csv_beside(c, table, file, false, loc);
}

py::object rename_column(const Call &c, const py::object &table, py::handle from,
                         const py::object &to, Loc loc = Loc::current()) {
    c.at(loc);
    py::dict names;
    names[from] = to;
    return table.attr("rename")("columns"_a = names);
}

// The unit that the variable mapping gives a data type, the empty text when it gives none.
py::object source_unit(const Call &c, py::handle data_type, py::handle variable,
                       Loc loc = Loc::current()) {
    py::object mapping = c.g("get_variable_mapping", loc)("data_type"_a = data_type,
                                                          "variable"_a = variable);
    c.at(loc);
    return mapping.attr("get")("unit", "");
}

// The experiment id of the model input at `position` (1 for the first): its entry in
// `experiments`, or "exp<position - 1>" where there is none.
py::object experiment_id(const Call &c, py::handle experiments, size_t position) {
    try {
        c.at();
        const py::int_ k(position - 1);
        if (truth(compare("lt", k, py::int_(py::len(experiments))))) return experiments[k];
    } catch (py::error_already_set &e) {
        if (!is_exception(e)) throw;
    }
    return py::str("exp" + std::to_string(position - 1));
}

// What every input of one merge is read and converted with. The side files are named from the
// output base and the value column: its parts stay inside the output folder.
struct MergeRun {
    py::handle read_data_format, save_data_format, variable, obs_type, mod_type, experiments;
    py::handle debug_arg;
    bool debug;
    std::string base, variable_text;
};

// One input file's table as read_data gives it (the extension of the save format taken off a
// path that has it), without an n_valid column; nothing for a file that is empty or unreadable.
std::optional<py::object> read_input(const Call &c, const MergeRun &m, const py::object &file_path,
                                     size_t idx, size_t count) {
    if (m.debug) c.debug("Reading file ", idx + 1, "/", count, ": ", file_path);
    const char *extension = is_text(m.save_data_format, "csv")  ? ".csv"
                            : is_text(m.save_data_format, "nc") ? ".nc"
                                                                : nullptr;
    if (!extension) {
        c.error("read_data_format [", m.read_data_format, "] unknown!");
        raise(PyExc_ValueError, cat("Unsupported save_data_format: ", m.save_data_format));
    }
    py::object input_base = file_path;
    c.at();
    if (py::isinstance<py::str>(file_path) && truth(file_path.attr("endswith")(extension)))
        input_base =
            file_path[py::slice(0, -static_cast<py::ssize_t>(std::strlen(extension)), 1)];
    py::object result = c.g("read_data")(input_base, "data_format"_a = m.read_data_format,
                                         "return_units"_a = true, "debug"_a = m.debug_arg);
    c.at();
    py::object table = py::isinstance<py::tuple>(result) ? unpack(result, 2)[0] : result;
    if (table.is_none() || truth(table.attr("empty"))) {
        c.warning(file_path, " is empty or unreadable.");
        return std::nullopt;
    }
    const py::str n_valid("n_valid");
    c.at();
    return contains(table.attr("columns"), n_valid) ? table.attr("drop")("columns"_a = n_valid)
                                                    : table.attr("copy")();
}

// The observations' value column as "<variable>_obs" in ug/m3. A unit that cannot be looked up
// or converted ends the merge.
py::object convert_observations(const Call &c, const MergeRun &m, py::object table,
                                bool has_value, const py::object &file_path,
                                py::dict &variable_units) {
    const py::str unit(kUnit);
    const py::str var_label(zeb::text(m.variable_text + "_obs"));
    py::object unit_from = source_unit(c, m.obs_type, m.variable);
    variable_units[var_label] = unit_from;
    if (has_value) {
        table = rename_column(c, table, m.variable, var_label);
        py::object converted =
            c.g("convert_units")(table[var_label], unit_from, unit, m.variable);
        c.at();
        table[var_label] = converted;
        variable_units[var_label] = unit;
        dump_csv(c, table, m.base + "_" + name_part(var_label) + ".csv");
    } else {
        c.warning("Expected column '", m.variable_text, "' not found in file: ", file_path);
    }
    variable_units[var_label] = unit;
    return table;
}

// An experiment's value column as "<variable>_<experiment>" in ug/m3. The input is merged
// whatever becomes of its conversion; its unit is unknown until the lookup answers. Its side
// table is written only once the conversion has succeeded, and outside the conversion's guard:
// a write that fails (a full disk, a folder in the way) ends the merge, as the observations'
// does, instead of passing for a failed conversion.
py::object convert_experiment(const Call &c, const MergeRun &m, py::object table,
                              bool has_value, size_t idx, py::dict &variable_units) {
    const py::str unit(kUnit);
    py::object exp_id = experiment_id(c, m.experiments, idx);
    const py::str var_label(zeb::text(cat(m.variable_text, "_", exp_id)));
    if (has_value) table = rename_column(c, table, m.variable, var_label);
    variable_units[var_label] = py::str("");
    py::object unit_from;
    try {
        unit_from = source_unit(c, m.mod_type, m.variable);
        variable_units[var_label] = unit_from;
        c.at();
        py::object values = table[var_label];
        py::object converted = c.g("convert_units")(values, unit_from, unit, m.variable);
        c.at();
        table[var_label] = converted;
        variable_units[var_label] = unit;
    } catch (py::error_already_set &e) {
        if (!is_exception(e)) throw;
        c.warning("[", zeb::str(var_label), "] unit conversion failed: ", e.value());
        return table;
    }
    dump_csv(c, table, m.base + "_" + name_part(var_label) + ".csv");
    if (m.debug) c.debug("[", exp_id, "] Converted from ", unit_from, " to ug/m3");
    return table;
}

// The stacked inputs' times as date-times, an entry that reads as none missing. Tables whose
// times carry different zones, or a zone beside none, stack into times that no one zone holds,
// and pandas' reading would make one group of them missing: there each time with a zone is
// taken as its UTC time and the times are naive UTC times, as the merge of series in memory
// takes them. Times of one kind (naive, or of one zone) stay as they are.
py::object stacked_times(const Call &c, const py::object &pd, const py::object &times) {
    c.at();
    if (truth(pd.attr("api").attr("types").attr("is_datetime64_any_dtype")(times))) return times;
    std::optional<py::object> read;
    try {
        c.at();
        read = pd.attr("to_datetime")(times, "errors"_a = "coerce");
        if (!truth((read->attr("isna")() & times.attr("notna")()).attr("any")())) return *read;
    } catch (py::error_already_set &e) {
        if (!is_exception(e)) throw;  // zones pandas will not read together
    }
    c.at();
    py::object utc = utc_wall_times(pd, times, true);
    if (read && !truth((read->attr("isna")() & utc.attr("notna")()).attr("any")())) return *read;
    return utc;
}

// The inputs' site ids meet by the id rule (readback.hpp). Where the tables hold them in forms
// that a stacking and a groupby would meet otherwise (int64 7 and the text "7" as two
// stations, uint64 2**63 and int64 2**63 - 1 as one float), each table's ids are stacked as the
// objects they are, to be grouped by their keys: true then.
bool stack_as_objects(const Call &c, py::list &frames, const py::str &site_id) {
    std::vector<py::object> ids;
    for (const py::object &frame : snapshot(frames))
        if (contains(frame.attr("columns"), site_id)) ids.push_back(frame[site_id]);
    if (zeb::ids_meet_as_they_are(c, ids)) return false;
    py::dict objects;
    objects[site_id] = py::str("object");
    py::list as_objects;
    for (const py::object &frame : snapshot(frames)) {
        c.at();
        as_objects.append(contains(frame.attr("columns"), site_id)
                              ? frame.attr("astype")(objects)
                              : frame);
    }
    frames = as_objects;
    return true;
}

// A column name that no column of `frame` bears.
py::str unused_name(const py::object &frame, std::string name) {
    while (contains(frame.attr("columns"), py::str(name))) name = "_" + name;
    return py::str(name);
}

// The rows grouped by id keys as the plain grouping gives them: "site_id" first, each
// station's id as its first row writes it (a column of numbers where one dtype holds them
// all, as a CSV reader reads ids, else their texts), "time", then the other columns.
py::object keyed_rows(const Call &c, const py::object &rows, const py::str &key,
                      const py::str &site_id, const py::str &time) {
    c.at();
    py::object ids = zeb::ids_as_written(c, rows[site_id].attr("astype")("str"));
    py::list order;
    order.append(site_id);
    order.append(time);
    for (const py::object &column : snapshot(rows.attr("columns")))
        if (!column.equal(key) && !column.equal(site_id) && !column.equal(time))
            order.append(column);
    py::dict first;
    first[site_id] = ids;
    c.at();
    return rows.attr("assign")(**first)[order];
}

// The inputs stacked, rows without a time or site id dropped (also written as the collocated
// side file) and the stations with a value counted into the attributes; then one row per
// station and time, each column's first value in input order, written through save_data.
void write_merged(const Call &c, const MergeRun &m, py::list all_frames,
                  py::handle output_file_base, py::handle global_attributes,
                  const py::dict &variable_units) {
    py::object pd = c.g("pd");
    const py::str time("time"), site_id("site_id");
    const bool keyed = stack_as_objects(c, all_frames, site_id);
    c.at();
    py::object merged = pd.attr("concat")(all_frames, "ignore_index"_a = true);
    c.at();
    merged[time] = stacked_times(c, pd, merged[time]);
    c.at();
    merged = merged.attr("dropna")("subset"_a = py::make_tuple(time, site_id));
    dump_csv(c, merged, m.base + "_" + name_part(m.variable) + "_collocated.csv");

    // Stations with at least one value in any of the variable's columns.
    py::list value_columns;
    for (const py::object &column : snapshot(merged.attr("columns")))
        if (zeb::str(column).starts_with(m.variable_text)) value_columns.append(column);
    const py::str station = keyed ? unused_name(merged, "_site_id_key") : site_id;
    if (keyed) merged[station] = zeb::id_keys(c, merged[site_id]);
    py::object valid = py::int_(0);
    if (py::len(value_columns) > 0) {
        c.at();
        py::object present = merged[value_columns].attr("notna")().attr("any")("axis"_a = 1);
        valid = merged.attr("loc")[py::make_tuple(present, station)].attr("nunique")();
    }
    c.info("valid stations after collocation: ", valid);
    if (py::isinstance<py::dict>(global_attributes))
        global_attributes[py::str("valid_station_count")] = zeb::text(cat(valid, " Sites"));

    c.at();
    py::list keys;
    keys.append(station);
    keys.append(time);
    py::object merged_df =
        merged.attr("groupby")(keys, "sort"_a = true).attr("first")().attr("reset_index")();
    if (keyed) merged_df = keyed_rows(c, merged_df, station, site_id, time);
    c.g("save_data")("df"_a = merged_df, "output_file_base"_a = output_file_base,
                     "save_data_format"_a = m.save_data_format, "debug"_a = m.debug_arg,
                     "variable_units"_a = variable_units,
                     "global_attributes"_a = global_attributes);
}

}  // namespace

py::object merge_obs_mod(Call &c) {
    auto [input_file_list, output_file_base, read_data_format, save_data_format,
          global_attributes, variable, obs_type, mod_type, experiments, suffix, debug] =
        c.args<Arg, Arg, Arg, Arg, Arg, Arg, Arg, Arg, Arg, Arg, Flag>();
    c.start_banner(debug);
    if (debug) {
        c.debug("Files to merge: ", input_file_list);
        c.debug("Experiments: ", experiments);
        c.debug("Suffix: ", suffix);
    }
    if (!truth(input_file_list))
        raise(PyExc_ValueError, "At least one input file (obs) is required");

    const MergeRun m{read_data_format, save_data_format, variable, obs_type, mod_type, experiments,
                     debug, debug, zeb::format(output_file_base), zeb::format(variable)};
    py::list all_frames;
    py::dict variable_units;
    const std::vector<py::object> files = snapshot(input_file_list);
    for (size_t idx = 0; idx < files.size(); ++idx) {
        const std::optional<py::object> table = read_input(c, m, files[idx], idx, files.size());
        if (!table) continue;
        const bool has_value = contains(table->attr("columns"), variable);
        all_frames.append(
            idx == 0 ? convert_observations(c, m, *table, has_value, files[idx], variable_units)
                     : convert_experiment(c, m, *table, has_value, idx, variable_units));
    }
    if (py::len(all_frames) == 0) raise(PyExc_ValueError, "No valid input frames to merge.");
    write_merged(c, m, all_frames, output_file_base, global_attributes, variable_units);
    c.end_banner(debug);
    return py::none();
}

}  // namespace zeb::stations
