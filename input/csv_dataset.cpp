// input/csv_dataset.cpp: one network CSV file as the loader's dataset: the fast reader's
// columns where it takes the file (read with the global lock released), pandas otherwise, then
// the coordinates, time units and metadata of the network's variable mapping.
#include "arrays.hpp"
#include "columns.hpp"
#include "csv_fast.hpp"
#include "ingest.hpp"

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zeb::ingest {

namespace {

namespace fast = zeb::csv_fast;

// True while pd.<name> is pandas' own function: a caller who puts another reader in its place
// (a wrapper, a spy) has it called.
bool pandas_own(const py::object &pd, const char *name) {
    py::object module = py::getattr(pd.attr(name), "__module__", py::none());
    if (!py::isinstance<py::str>(module)) return false;
    const std::string text = module.cast<std::string>();
    return text == "pandas" || text.starts_with("pandas.");
}

// A file read and its table parsed, with the global lock released. The table's names and texts
// are views into `bytes`; no table where the fast reader declines the file.
struct FastRead {
    std::vector<char> bytes;
    bool read = false;
    std::unique_ptr<fast::Table> table;
};

FastRead read_fast_table(const std::string &file, const std::string &column,
                         fast::TimeLayout layout, fast::Period period) {
    FastRead r;
    py::gil_scoped_release unlocked;
    try {
        r.read = zeb::read_file(file, r.bytes);
        if (r.read)
            r.table = fast::read_table({r.bytes.data(), r.bytes.size()}, column, layout, period);
    } catch (const std::exception &) {
        r.table.reset();  // out of memory, say: pandas gets its turn and reports for itself
    }
    return r;
}

// The table's columns as arrays (float64, or objects for texts); nothing where a text column
// cannot be made.
std::optional<std::vector<py::object>> column_arrays(const py::object &np,
                                                     const fast::Table &table) {
    py::object missing = np.attr("nan");
    std::vector<py::object> arrays;
    arrays.reserve(table.columns.size());
    for (const fast::Column &col : table.columns) {
        if (!col.text) {
            arrays.push_back(zeb::to_array(np, col.values));
            continue;
        }
        std::optional<py::object> texts = zeb::object_array(np, col.texts, missing);
        if (!texts) return std::nullopt;
        arrays.push_back(std::move(*texts));
    }
    return arrays;
}

// The plain layouts of the networks with a time format, parsed with the global lock released:
// what read_csv, to_datetime, the period cut, set_index and Dataset.from_dataframe give, and
// the same log lines. No result (and nothing logged) for a file it does not take; the caller
// then reads it through pandas, from `content` when this has read the file already (the
// file's bytes as read here: a pipe cannot be read twice, and a file being written may not
// give the same bytes again). A None result is a file with no row in the period.
std::optional<py::object> read_csv_fast(zeb::Call &w, const Captured &cap, const py::object &pd,
                                        const py::object &path, const std::string &name,
                                        const py::object &time_col,
                                        const py::object &time_format, py::object &content) {
    if (!py::isinstance<py::str>(path) || !py::isinstance<py::str>(time_col) ||
        !py::isinstance<py::str>(time_format))
        return std::nullopt;
    const std::optional<fast::TimeLayout> layout =
        fast::time_layout(time_format.cast<std::string>());
    if (!layout) return std::nullopt;
    w.at();
    if (!pandas_own(pd, "read_csv") || !pandas_own(pd, "to_datetime")) return std::nullopt;
    const std::optional<fast::Period> period = period_micros(cap, pd);
    if (!period) return std::nullopt;

    const std::string file = w.g("os").attr("fsencode")(path).cast<std::string>();
    const FastRead fast_read =
        read_fast_table(file, time_col.cast<std::string>(), *layout, *period);
    auto decline = [&]() -> std::optional<py::object> {
        if (fast_read.read) content = py::bytes(fast_read.bytes.data(), fast_read.bytes.size());
        return std::nullopt;
    };
    if (!fast_read.table) return decline();
    const fast::Table &table = *fast_read.table;
    py::object np = w.g("np");
    const std::optional<std::vector<py::object>> arrays = column_arrays(np, table);
    if (!arrays) return decline();

    if (cap.debug) {
        py::list names;
        for (std::string_view n : table.names) names.append(zeb::text(n));
        w.debug(name, ": Loaded ", table.rows, " rows");
        w.debug(name, ": Columns = ", names);
        w.debug(name, ": ", time_col, " non-null = ", table.times_parsed);
    }
    if (period->cut && table.times.empty()) {
        if (cap.debug) w.debug("Skipping ", name, ": no data in selected date range.");
        return py::none();
    }

    w.at();
    py::dict data_vars;
    for (size_t i = 0; i < arrays->size(); ++i)
        data_vars[zeb::text(table.columns[i].name)] = py::make_tuple(time_col, (*arrays)[i]);
    py::dict coords;
    coords[time_col] = zeb::int64_array(np, table.times, "datetime64[us]");
    return w.g("xr").attr("Dataset")(data_vars, py::arg("coords") = coords);
}

// Rows whose time is written but not in the network's time format: to_datetime makes their
// times missing, and the period cut then leaves them out. Said once per file, at the default
// level, with the first such text. (The fast reader takes no file with such a time: every file
// that has one is read here.)
void report_unread_times(zeb::Call &w, const Captured &cap, const py::object &path,
                         const py::object &time_col, const py::object &time_format,
                         const py::object &texts, const py::object &times) {
    w.at();
    py::object unread = times.attr("isna")() & texts.attr("notna")();
    const auto count = unread.attr("sum")().cast<long long>();
    if (count == 0) return;
    w.at();
    py::object first = texts[unread].attr("iloc")[py::int_(0)];
    const bool cut = zeb::truth(cap.start_date) && zeb::truth(cap.end_date);
    w.warning(path, ": ", count, " of ", py::len(texts),
              cut ? " rows left out: their " : " rows kept without a time: their ", time_col,
              " is not written in the ", cap.obs_type, " time format ", zeb::repr(time_format),
              " (first: ", zeb::repr(py::str(first)), ")");
}

// The file through pandas: read_csv (of `content` where the fast reader has read the file),
// to_datetime with errors coerced, the period cut, set_index and Dataset.from_dataframe. None
// for a file with no row in the period.
py::object read_csv_pandas(zeb::Call &w, const Captured &cap, const py::object &pd,
                           const py::object &path, const std::string &name,
                           const py::object &time_col, const py::object &time_format,
                           const py::object &content) {
    w.at();
    py::object df = content ? pd.attr("read_csv")(
                                  py::module_::import("io").attr("BytesIO")(content))
                            : pd.attr("read_csv")(path);
    w.at();
    py::object column = df[time_col];
    py::object times = zeb::truth(time_format)
                           ? pd.attr("to_datetime")(column, py::arg("errors") = "coerce",
                                                    py::arg("format") = time_format)
                           : pd.attr("to_datetime")(column, py::arg("errors") = "coerce");
    df[time_col] = times;

    if (cap.debug) {
        w.debug(name, ": Loaded ", py::len(df), " rows");
        w.debug(name, ": Columns = ", w.g("list")(df.attr("columns")));
        w.debug(name, ": ", time_col, " non-null = ", df[time_col].attr("notna")().attr("sum")());
    }
    if (zeb::truth(time_format))
        report_unread_times(w, cap, path, time_col, time_format, column, times);

    if (zeb::truth(cap.start_date) && zeb::truth(cap.end_date)) {
        w.at();
        py::object t = df[time_col];
        py::object in_period =
            zeb::compare("le", cap.start_date, t) & zeb::compare("le", t, cap.end_date);
        df = df[in_period];
        if (zeb::truth(df.attr("empty"))) {
            if (cap.debug) w.debug("Skipping ", name, ": no data in selected date range.");
            return py::none();
        }
    }

    w.at();
    py::object indexed = df.attr("set_index")(time_col);
    return w.g("xr").attr("Dataset").attr("from_dataframe")(indexed);
}

}  // namespace

py::object read_csv_dataset(zeb::Call &w, const Captured &cap, const py::object &path,
                            const std::string &name) {
    // A path that names no regular file is refused before it is read: a character device (a
    // link to /dev/zero) would be read until memory runs out. A FIFO is read, once: a table may
    // be fed through one.
    w.at();
    py::object refused = py::module_::import("zeb.py._regular")
                             .attr("not_a_regular_file")(path, py::arg("pipes") = true);
    if (!refused.is_none()) zeb::raise(PyExc_OSError, zeb::str(refused));
    py::dict mapping = w.g("get_variable_mapping")(py::arg("data_type") = cap.obs_type);
    w.at();
    py::object coords = mapping.attr("get")("coords", py::dict());
    py::object time_col = coords.attr("get")("time", "DATEON");
    py::object lat_col = coords.attr("get")("lat", "LATITUDE");
    py::object lon_col = coords.attr("get")("lon", "LONGITUDE");
    py::object time_format = mapping.attr("get")("time_format");

    py::object pd = w.g("pd");
    py::object content;  // the file's bytes, when the fast reader has read them
    std::optional<py::object> ds =
        read_csv_fast(w, cap, pd, path, name, time_col, time_format, content);
    if (!ds) ds = read_csv_pandas(w, cap, pd, path, name, time_col, time_format, content);
    if (ds->is_none()) return py::none();
    w.at();
    if (ds->contains(lat_col) && ds->contains(lon_col))
        ds = ds->attr("set_coords")(py::list(py::make_tuple(lat_col, lon_col)));

    w.at();
    py::object time_units = mapping.attr("get")("time_units");
    py::object calendar = mapping.attr("get")("calendar");
    if (zeb::truth(time_units)) {
        py::object attrs = (*ds)[time_col].attr("attrs");
        attrs["units"] = time_units;
        if (zeb::truth(calendar)) attrs["calendar"] = calendar;
    }
    py::dict units;
    units[time_col] = time_units;
    py::dict metadata;
    metadata["units"] = units;
    metadata["coords"] = coords;
    metadata["variables"] = py::dict();
    ds->attr("attrs")["metadata"] = metadata;
    // Named by its file, as a NetCDF file's dataset is: the lines that the station extraction
    // writes about a dataset say which file they mean.
    py::object os_path = w.g("os").attr("path");
    w.at();
    ds->attr("encoding")["source"] = os_path.attr("abspath")(os_path.attr("expanduser")(path));
    return *ds;
}

}  // namespace zeb::ingest
