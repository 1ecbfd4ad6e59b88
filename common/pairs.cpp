// common/pairs.cpp: matched observation/model tables checked and paired.
#include "pairs.hpp"

#include "arrays.hpp"
#include "readback.hpp"

#include <optional>
#include <string>

namespace zeb {

namespace {

using namespace pybind11::literals;

// The instants a time column names: its date-times as they are, or the times its texts name
// where every text there reads as an ISO date or date-time (texts whose UTC offsets differ as
// their instants in UTC); nothing for any other column.
std::optional<py::object> instants(const py::object &pd, const py::object &column) {
    py::object types = pd.attr("api").attr("types");
    if (truth(types.attr("is_datetime64_any_dtype")(column))) return column;
    if (!holds_text(types, column)) return std::nullopt;
    auto read = [&](bool utc) {
        return pd.attr("to_datetime")(column, "format"_a = "ISO8601", "errors"_a = "coerce",
                                      "utc"_a = utc);
    };
    py::object times;
    try {
        times = read(false);
    } catch (py::error_already_set &e) {
        if (!is_exception(e)) throw;
        try {
            times = read(true);  // offsets that differ
        } catch (py::error_already_set &again) {
            if (!is_exception(again)) throw;
            return std::nullopt;  // the texts decide
        }
    }
    py::object unread = times.attr("isna")() & column.attr("notna")();
    if (truth(unread.attr("any")())) return std::nullopt;
    return times;
}

bool zoned(const py::object &times) { return !times.attr("dt").attr("tz").is_none(); }

// A key of the pairing: the column both tables hold, or, where the two sides must be read
// before they meet, a column of each side's keys under a name neither table uses.
struct Key {
    py::object column;              // "station_id" or "time"
    std::optional<py::object> obs;  // the sides' keys where they are read
    std::optional<py::object> mod;
};

// The times of both sides as instants whenever each side reads as such, whatever its form
// (texts, date-times): a table written as CSV meets one written as NetCDF. Where a time with
// a zone meets one without, it is taken as its UTC time, as the package takes times
// everywhere. Otherwise the times are paired as they are, as the merge pairs them.
Key time_key(const py::object &pd, const py::object &obs, const py::object &mod) {
    Key key{py::str("time"), std::nullopt, std::nullopt};
    std::optional<py::object> obs_times = instants(pd, obs);
    std::optional<py::object> mod_times = obs_times ? instants(pd, mod) : std::nullopt;
    if (!mod_times) return key;
    if (zoned(*obs_times) != zoned(*mod_times)) {
        obs_times = utc_wall_times(pd, *obs_times);
        mod_times = utc_wall_times(pd, *mod_times);
    }
    if (obs_times->is(obs) && mod_times->is(mod) &&
        obs.attr("dtype").equal(mod.attr("dtype")))
        return key;  // date-times of one kind: the merge pairs them as they are
    key.obs = obs_times;
    key.mod = mod_times;
    return key;
}

// The station ids of both sides as the id rule reads them (readback.hpp): as they are where
// the merge meets them so (one numeric dtype, or texts that write each number one way), else
// as keys (a text id "123" meets 123, "000123" does not, nor does uint64 2**63 meet int64
// 2**63 - 1, which a merge of the two would meet as one float).
Key id_key(const Call &c, const py::object &obs, const py::object &mod, Loc loc) {
    Key key{py::str("station_id"), std::nullopt, std::nullopt};
    if (!ids_meet_as_they_are(c, {obs, mod}, loc)) {
        key.obs = id_keys(c, obs, loc);
        key.mod = id_keys(c, mod, loc);
    }
    return key;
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
    Key keys[] = {id_key(c, df_obs["station_id"], df_mod["station_id"], loc),
                  time_key(pd, df_obs["time"], df_mod["time"])};
    if (!keys[0].obs && !keys[1].obs)
        return merge(df_obs, df_mod, "on"_a = py::list(py::make_tuple("station_id", "time")),
                     "suffixes"_a = suffixes);

    // The read keys as columns of their own, under names neither table uses; the model side's
    // own columns go, so that the observation side's keep their names and values.
    py::list on, added;
    py::dict obs_keys, mod_keys;
    py::list dropped;
    for (const Key &key : keys) {
        if (!key.obs) {
            on.append(key.column);
            continue;
        }
        std::string name = "_" + zeb::str(key.column, loc) + "_key";
        while (contains(df_obs.attr("columns"), py::str(name), loc) ||
               contains(df_mod.attr("columns"), py::str(name), loc))
            name.insert(0, "_");
        const py::str key_name(name);
        obs_keys[key_name] = *key.obs;
        mod_keys[key_name] = *key.mod;
        dropped.append(key.column);
        on.append(key_name);
        added.append(key_name);
    }
    py::object left = df_obs.attr("assign")(**obs_keys);
    py::object right = df_mod.attr("drop")("columns"_a = dropped).attr("assign")(**mod_keys);
    py::object pairs = merge(left, right, "on"_a = on, "suffixes"_a = suffixes);
    return pairs.attr("drop")("columns"_a = added);
}

}  // namespace zeb
