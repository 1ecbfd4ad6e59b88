// common/pairs.cpp: matched observation/model tables checked and paired.
#include "pairs.hpp"

#include "readback.hpp"

#include <optional>
#include <string>

namespace zeb {

namespace {

using namespace pybind11::literals;

// True for a column pandas holds as text (its string dtype or objects).
bool holds_text(const py::object &types, const py::object &column) {
    return truth(types.attr("is_object_dtype")(column)) ||
           truth(types.attr("is_string_dtype")(column));
}

// The instants a column of times written as text names; nothing where the column is no text
// or where a text that is there does not read as an ISO date or date-time.
std::optional<py::object> instants(const py::object &pd, const py::object &column) {
    if (!holds_text(pd.attr("api").attr("types"), column)) return std::nullopt;
    try {
        py::object times =
            pd.attr("to_datetime")(column, "format"_a = "ISO8601", "errors"_a = "coerce");
        py::object unread = times.attr("isna")() & column.attr("notna")();
        if (truth(unread.attr("any")())) return std::nullopt;
        return times;
    } catch (py::error_already_set &e) {
        if (!is_exception(e)) throw;
        return std::nullopt;  // time zones mixed with none, say: the texts decide, as before
    }
}

}  // namespace

void check_matched_table(const Call &c, const py::object &df, py::handle file,
                         const std::vector<py::object> &needed, py::handle value, Loc loc) {
    note(loc);
    py::object columns = df.attr("columns");
    py::list missing;
    for (const py::object &name : needed)
        if (!contains(columns, name, loc)) missing.append(name);
    if (py::len(missing) > 0) {
        std::string names;
        for (const py::object &name : snapshot(missing, loc))
            names += (names.empty() ? "" : ", ") + repr(name, loc);
        raise(PyExc_ValueError,
              cat({"Matched data file ", loc}, file, " has no column",
                  py::len(missing) > 1 ? "s " : " ", names, " (its columns: ",
                  repr(c.g("list", loc)(columns), loc), ")"),
              loc);
    }

    // The frame is the caller's, changed in place: its value column as numbers.
    const py::object read = numbers_or_missing(c, df, {py::reinterpret_borrow<py::object>(value)},
                                               cat("Matched data file ", file), loc);
    if (!read.is(df)) df[value] = read[value];
}

py::object pair_matched(const Call &c, const py::object &df_obs, const py::object &df_mod,
                        Loc loc) {
    note(loc);
    py::object pd = c.g("pd", loc);
    py::object merge = pd.attr("merge");
    const py::tuple suffixes = py::make_tuple("_obs", "_mod");
    const std::optional<py::object> obs_times = instants(pd, df_obs["time"]);
    const std::optional<py::object> mod_times =
        obs_times ? instants(pd, df_mod["time"]) : std::nullopt;
    if (!mod_times || !obs_times->attr("dtype").equal(mod_times->attr("dtype")))
        return merge(df_obs, df_mod, "on"_a = py::list(py::make_tuple("station_id", "time")),
                     "suffixes"_a = suffixes);

    // The instants as a key column of their own, under a name neither table uses; the model
    // side's texts go, so that the observation side's keep the name "time".
    std::string key = "_time_instant";
    while (contains(df_obs.attr("columns"), py::str(key), loc) ||
           contains(df_mod.attr("columns"), py::str(key), loc))
        key.insert(0, "_");
    const py::str key_name(key);
    py::dict obs_key, mod_key;
    obs_key[key_name] = *obs_times;
    mod_key[key_name] = *mod_times;
    py::object left = df_obs.attr("assign")(**obs_key);
    py::object right = df_mod.attr("drop")("columns"_a = "time").attr("assign")(**mod_key);
    py::object pairs = merge(left, right, "on"_a = py::list(py::make_tuple("station_id", key_name)),
                             "suffixes"_a = suffixes);
    return pairs.attr("drop")("columns"_a = key_name);
}

}  // namespace zeb
