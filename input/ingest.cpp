// input/ingest.cpp: concurrent loading of one network's dated observation files into datasets.
#include "arrays.hpp"
#include "columns.hpp"
#include "csv_fast.hpp"
#include "frame.hpp"
#include "imports.hpp"
#include "longitudes.hpp"

#include <exception>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fast = zeb::csv_fast;

// ---------------------------------------------------------------------------------------------
// The NetCDF lock

// Holds the lock for a scope. acquire() gives up the global lock while it waits, so a thread
// blocked here never stalls the others. A failing release goes to the unraisable hook: it never
// takes the place of the error that is leaving the scope.
zeb::ScopeGuard hold(const py::object &lock, zeb::Loc loc = zeb::Loc::current()) {
    return {lock.attr(ZEB_NAME("acquire")), lock.attr(ZEB_NAME("release")),
            "releasing the NetCDF lock", loc};
}

// ---------------------------------------------------------------------------------------------
// The worker: one observation file becomes (key, dataset) or nothing

// What every worker task of one load_observations call shares, read only. The worker function
// holds it as its captures tuple, in this order.
struct Captured {
    py::object start_date, end_date, obs_type, region_bounds;
    bool debug;
    py::object nc_lock;  // the NetCDF library is not safe to call from several threads
};

Captured captured(const zeb::Call &w) {
    auto [start_date, end_date, obs_type, region_bounds, debug, nc_lock] = w.captures<6>();
    return {start_date, end_date, obs_type, region_bounds, zeb::truth(debug), nc_lock};
}

// True while pd.<name> is pandas' own function: a caller who puts another reader in its place
// (a wrapper, a spy) has it called.
bool pandas_own(const py::object &pd, const char *name) {
    py::object module = py::getattr(pd.attr(name), "__module__", py::none());
    if (!py::isinstance<py::str>(module)) return false;
    const std::string text = module.cast<std::string>();
    return text == "pandas" || text.starts_with("pandas.");
}

// The period the fast reader cuts rows to; nothing where it cannot compare times as pandas
// does. Naive datetimes and whole-microsecond Timestamps compare with the parsed times to the
// microsecond; anything else (time zones, nanoseconds, other types) is left to pandas'
// comparison.
std::optional<fast::Period> fast_period(const Captured &cap, const py::object &pd) {
    if (!(zeb::truth(cap.start_date) && zeb::truth(cap.end_date))) return fast::Period{};
    py::object datetime = py::module_::import("datetime").attr("datetime");
    py::object timestamp = pd.attr("Timestamp");
    py::list ends;
    ends.append(cap.start_date);
    ends.append(cap.end_date);
    std::vector<int64_t> bounds;
    if (!zeb::datetime_list_micros(ends, datetime, timestamp, bounds)) return std::nullopt;
    for (const py::object &bound : {cap.start_date, cap.end_date})
        if (py::type::of(bound).is(timestamp) && zeb::truth(bound.attr("nanosecond")))
            return std::nullopt;
    return fast::Period{true, bounds[0], bounds[1]};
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
    const std::optional<fast::Period> period = fast_period(cap, pd);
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

py::object read_csv_dataset(zeb::Call &w, const Captured &cap, const py::object &path,
                            const std::string &name) {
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
    return *ds;
}

// Opens the file; `opened` keeps the dataset while it is open so that the caller can close it
// on any failure. Not a zeb::Closing: that close must take the NetCDF lock and must not reach
// the unraisable hook.
//
// A file of the HDF5-based formats (NETCDF4) is read whole and closed before its dataset leaves
// the worker: HDF5 crashes the process (or fails with "HDF error") when a file that holds text
// of variable length is opened through a second handle while a first is still open, and a
// caller who keeps the datasets of one load and loads the same files again would open exactly
// that second handle. A classic-format file, which HDF5 never reads, is returned open, its
// values read when used.
//
// Inside the region: within the latitude band and the longitude band, which crosses the date
// line where its west bound lies east of its east bound; a station file in 0..360 against
// bounds in -180..180 (or the other way round) finds its stations in the bounds' convention.
// The coordinates are read in place, so that a file read whole reads them once, and a file
// outside the region is closed without reading its values.
py::object read_netcdf_dataset(zeb::Call &w, const Captured &cap, const py::object &path,
                               const std::string &name, py::object &opened) {
    // The header check is Python work: beside the lock holder it would hold the global lock
    // that the holder waits for, so it waits its turn with the rest.
    const zeb::ScopeGuard held = hold(cap.nc_lock);
    // Refused here, as the library refuses a NETCDF4 file cut short.
    const zeb::NetcdfFile file = zeb::netcdf_file(path);
    if (file.cut_short) zeb::raise(PyExc_OSError, *file.cut_short);
    opened = w.g("xr").attr("open_dataset")(path, py::arg("decode_times") = false);
    auto handed_on = [&]() {
        if (file.classic) return opened;
        w.at();
        opened.attr("load")();
        py::object ds = std::move(opened);
        opened = py::object();
        ds.attr("close")();
        return ds;
    };
    if (cap.region_bounds.is_none()) return handed_on();
    w.at();
    py::object lat = opened["latitude"].attr("variable").attr("load")().attr("values");
    py::object lon = opened["longitude"].attr("variable").attr("load")().attr("values");
    const std::vector<py::object> b = zeb::unpack(cap.region_bounds, 4);
    py::object in_lat = zeb::compare("ge", lat, b[0]) & zeb::compare("le", lat, b[1]);
    py::object np = w.g("np");
    w.at();
    py::object inside = in_lat & zeb::lon::in_band_either_convention(np, lon, b[2], b[3]);
    if (!zeb::truth(np.attr("any")(inside))) {
        py::object ds = std::move(opened);
        opened = py::object();
        ds.attr("close")();
        if (cap.debug) w.debug("Skipping ", name, ": no stations in selected region.");
        return py::none();
    }
    return handed_on();
}

// How the worker reads a file, by its extension in any case.
enum class Route { Csv, NetCdf, Unsupported };

Route route_of(const py::object &os_path, const py::object &path) {
    const std::string ext =
        zeb::str(os_path.attr("splitext")(path)[py::int_(1)].attr("lower")());
    if (ext == ".csv") return Route::Csv;
    if (ext == ".nc" || ext == ".netcdf") return Route::NetCdf;
    return Route::Unsupported;
}

// The pool's task, an inner function of load_observations (see Captured for its captures).
py::object load_single_dataset(zeb::Call &w) {
    auto [file_date_f_tuple] = w.args<1>();
    const Captured cap = captured(w);
    std::vector<py::object> item = zeb::unpack(file_date_f_tuple, 2);
    const py::object &file_date = item[0], &path = item[1];
    py::object os_path = w.g("os").attr("path");
    w.at();
    const Route route = route_of(os_path, path);

    py::object opened;  // an open NetCDF dataset, closed again if this file fails
    try {
        py::object clock = w.g("time").attr("time");
        w.at();
        const double start_load = clock().cast<double>();
        const std::string path_text = zeb::format(path);
        w.info("✅ Observation file available ", path_text);
        w.at();
        const std::string name = zeb::format(os_path.attr("basename")(path));

        py::object ds;
        if (route == Route::Csv) {
            ds = read_csv_dataset(w, cap, path, name);
        } else if (route == Route::NetCdf) {
            ds = read_netcdf_dataset(w, cap, path, name, opened);
        } else {
            if (cap.debug) w.warning("Unsupported file format: ", path_text);
            return py::none();
        }
        if (ds.is_none()) return py::none();

        w.at();
        const double duration = clock().cast<double>() - start_load;
        if (cap.debug) w.debug("Loaded ", name, " ...");
        if (duration > 5)
            w.warning("Loading ", name, " took ",
                      zeb::str(py::float_(duration).attr("__format__")(".1f")), " seconds!");
        py::object key = zeb::truth(file_date) ? file_date : cap.start_date;
        return py::make_tuple(key, ds);
    } catch (py::error_already_set &e) {
        if (!zeb::is_exception(e)) throw;
        if (opened) {
            try {
                const zeb::ScopeGuard held = hold(cap.nc_lock);
                opened.attr("close")();
            } catch (py::error_already_set &close_error) {
                if (!zeb::is_exception(close_error)) throw;
            }
        }
        w.warning("Failed to load ", path, ": ", e.value());
        return py::none();
    }
}

// ---------------------------------------------------------------------------------------------
// load_observations

// The network directory must be one name below the base directory.
bool one_path_component(const py::object &name) {
    if (!py::isinstance<py::str>(name)) return true;  // os.path.join judges other types
    return zeb::is_one_path_component(name.cast<std::string>());
}

// Every file one directory below the network's, in path order.
py::list observation_files(zeb::Call &c, const py::object &os_path, const py::object &obs_dir,
                           bool debug) {
    py::object glob = c.g("glob");
    c.at();
    py::object pattern = os_path.attr("join")(glob.attr("escape")(obs_dir), "*", "*.*");
    py::list files = glob.attr("glob")(pattern);
    files.attr("sort")();
    if (debug) c.debug("Found ", py::len(files), " files under '", obs_dir, "/*/*.*'");
    return files;
}

// The files to load: (file date, path) and the path, in path order, so that an item's index is
// its rank in that order.
struct Selected {
    std::vector<py::object> items, paths;
};

// The date filter: a file whose name gives a date in the period, or none (it is then taken
// whatever its time). The date parser is a global a caller may rebind, and the list came from
// outside: walk an owned copy, so that a parser that changes the list cannot pull items from
// under the loop.
Selected files_in_period(zeb::Call &c, const py::list &files, const py::object &os_path,
                         py::handle start_date, py::handle end_date, bool debug) {
    Selected selected;
    for (const py::object &path : zeb::snapshot(files)) {
        try {
            py::object file_date = c.g("extract_date_from_filename")(
                os_path.attr("basename")(path), py::arg("debug") = false);
            if (file_date.is_none()) {
                if (debug)
                    c.warning("Could not extract date from ", path,
                              ", including all by default.");
            } else if (!(zeb::truth(zeb::compare("le", start_date, file_date)) &&
                         zeb::truth(zeb::compare("le", file_date, end_date)))) {
                continue;
            }
            selected.items.push_back(py::make_tuple(file_date, path));
            selected.paths.push_back(path);
        } catch (py::error_already_set &e) {
            if (!zeb::is_exception(e)) throw;
            if (debug) c.warning("Skipping file ", path, ": ", e.value());
        }
    }
    if (debug)
        c.debug(std::to_string(selected.items.size()), " files selected after date filtering.");
    return selected;
}

// Runs every file's task on the pool and keeps the datasets by key; gives each kept key's rank.
// Files that share a key: the one later in path order wins, whatever finished first. The bar
// hands out each future as it completes (no snapshot: that would wait for all of them); each
// is held as an owned reference for its step.
//
// The libraries a task calls import modules on first use (xarray its backends and array
// libraries, dask where it is installed, pandas its optional parts), and two threads importing
// one package at the same moment can be handed a partially initialised module: the file then
// fails with an ImportError that has nothing to do with it. So a task on a route that has not
// yet given a dataset runs alone: the tasks before it are done first, and the next is submitted
// once it is done. After the first dataset of a route, everything the route imports is in
// place, and its files load side by side. (A file that fails early may not have reached those
// imports, so a route stays unsettled until one of its files gives a dataset; files the worker
// does not read import nothing and never wait.)
py::dict collect_datasets(zeb::Call &c, const py::object &executor, const py::object &worker,
                          const Selected &selected, const py::object &nc_lock,
                          py::dict &datasets_by_date) {
    py::dict future_to_file, future_rank;
    py::object os_path = c.g("os").attr("path");
    py::object wait = c.g("concurrent").attr("futures").attr("wait");
    std::set<Route> settled = {Route::Unsupported};  // routes that have given a dataset
    for (size_t i = 0; i < selected.items.size(); ++i) {
        c.at();
        const Route route = route_of(os_path, selected.paths[i]);
        const bool alone = !settled.contains(route);
        if (alone && py::len(future_to_file) > 0) wait(future_to_file);
        c.at();
        py::object future = executor.attr("submit")(worker, selected.items[i]);
        future_to_file[future] = selected.items[i];
        future_rank[future] = py::int_(i);
        if (!alone) continue;
        c.at();
        wait(py::make_tuple(future));
        c.at();
        if (future.attr("exception")().is_none() && !future.attr("result")().is_none())
            settled.insert(route);
    }
    py::object bar = c.g("tqdm")(
        c.g("as_completed")(future_to_file), py::arg("total") = py::len(future_to_file),
        py::arg("desc") = "Loading observation datasets", py::arg("colour") = "green",
        py::arg("ncols") = 80, py::arg("smoothing") = 0.2, py::arg("unit") = "file",
        py::arg("bar_format") =
            "{l_bar}{bar}| {n_fmt}/{total_fmt} [{elapsed}<{remaining}, {rate_fmt}]",
        py::arg("file") = c.g("sys").attr("stdout"));

    py::dict key_rank;
    for (py::handle done : bar) {
        py::object future = py::reinterpret_borrow<py::object>(done);
        c.at();
        py::object result = future.attr("result")();
        if (result.is_none()) continue;
        std::vector<py::object> pair = zeb::unpack(result, 2);
        const py::object &key = pair[0], &ds = pair[1];
        const size_t rank = future_rank[future].cast<size_t>();
        c.at();
        if (key_rank.contains(key)) {
            const size_t held_rank = key_rank[key].cast<size_t>();
            const bool replace = rank > held_rank;
            const size_t dropped = replace ? held_rank : rank;
            const size_t kept = replace ? rank : held_rank;
            c.warning("Dropping dataset of ", selected.paths[dropped], ": same key ", key, " as ",
                      selected.paths[kept]);
            c.at();
            py::object loser = replace ? py::object(datasets_by_date[key]) : ds;
            {
                const zeb::ScopeGuard held = hold(nc_lock);
                loser.attr("close")();
            }
            if (!replace) continue;
        }
        datasets_by_date[key] = ds;
        key_rank[key] = py::int_(rank);
    }
    return key_rank;
}

// Debug look at the first dataset. Holds the NetCDF lock: this call's workers are done by now,
// but another call's may be opening files meanwhile (the lock is the module's, for every call).
void first_dataset_diagnostics(zeb::Call &c, const py::object &ds, const py::object &path,
                               const py::object &nc_lock) {
    const zeb::ScopeGuard held = hold(nc_lock);
    c.g("summarize_observation_dataset")(ds, path, py::arg("debug") = true);
    c.debug("First 5 time steps:");
    py::object first_five = c.g("slice")(0, 5);
    c.at();
    for (const py::object &var : zeb::snapshot(ds.attr("data_vars"))) {
        const std::string var_text = zeb::format(var);
        try {
            c.at();
            py::object values =
                ds[var].attr("isel")(py::arg("DATEON") = first_five).attr("values");
            c.debug(var_text, ": ", values);
        } catch (py::error_already_set &e) {
            if (!zeb::is_exception(e)) throw;
            c.debug(var_text, ": [Error displaying values] ", e.value());
        }
    }
    c.at();
    if (!ds.attr("coords").contains("time")) return;
    py::object diffs = ds["time"].attr("diff")(py::arg("dim") = "time").attr("values");
    if (py::len(diffs) == 0) return;
    py::object seconds = c.g("np").attr("mean")(diffs).attr("astype")("timedelta64[s]");
    py::object mean_dt = seconds.attr("astype")(c.g("int"));
    if (zeb::truth(zeb::compare("lt", mean_dt, py::int_(7200))))
        c.debug("Inferred time resolution: Hourly");
    else if (zeb::truth(zeb::compare("lt", mean_dt, py::int_(172800))))
        c.debug("Inferred time resolution: Daily");
    else
        c.debug("Inferred time resolution: Monthly or coarser");
}

// The first dataset is the first file in path order that was kept, not the first to finish:
// two runs over the same files then describe the same dataset, once the bar is done rather
// than in the middle of it.
void describe_first_dataset(zeb::Call &c, const py::dict &key_rank, const Selected &selected,
                            const py::dict &datasets_by_date, const py::object &nc_lock) {
    py::object first_key;
    size_t first_rank = selected.items.size();
    for (auto [key, rank] : key_rank) {
        const size_t r = rank.cast<size_t>();
        if (r < first_rank) {
            first_rank = r;
            first_key = py::reinterpret_borrow<py::object>(key);
        }
    }
    try {
        first_dataset_diagnostics(c, datasets_by_date[first_key], selected.paths[first_rank],
                                  nc_lock);
    } catch (py::error_already_set &e) {
        if (!zeb::is_exception(e)) throw;
        c.warning("Diagnostics of the first dataset failed for ", selected.paths[first_rank],
                  ": ", e.value());
    }
}

// Whether a text names a day (or a coarser span) rather than a time of day: "2024-02-28" does,
// "2024-02-28 00:00" does not. pandas' Period reads the span a text names; a text it cannot
// read that way is taken as a time of day.
bool date_only_text(zeb::Call &c, const py::object &pd, const py::object &text) {
    try {
        c.at();
        const std::string span = zeb::str(pd.attr("Period")(text).attr("freqstr"));
        for (const char *finer : {"h", "min", "s", "ms", "us", "ns"})
            if (span == finer) return false;
        return true;
    } catch (py::error_already_set &e) {
        if (!zeb::is_exception(e)) throw;
    }
    return false;
}

// A bound of the period as the file selection, the row cut and the key of undated files use
// it, so that every kind of bound loads what the equal datetime bound loads:
// - None and a naive datetime (a Timestamp is one) are used as given;
// - a datetime with a time zone, and a text with one, are taken as their UTC time: the files'
//   times carry no zone;
// - a date, a date text and a numpy datetime64 are read as pandas reads them; one without a
//   time of day (a date, a date-only text, a datetime64 in days or coarser) is its midnight as
//   the start and takes in its whole day, up to its last microsecond, as the end, as the
//   station run reads its period;
// - a cftime date is taken by its date fields, as model dates are everywhere in the package.
// What names no date (NaT, an empty text), what pandas cannot read or hold and a cftime date
// the standard calendar lacks are refused naming the bound; anything else, a number above all
// (which pandas would take as nanoseconds since 1970), cannot be a date. All of this happens
// before any file is read, where it would otherwise drop every dated file without a word.
py::object period_bound(zeb::Call &c, const char *name, const py::object &bound, bool end) {
    if (bound.is_none()) return bound;
    const std::string argument = std::string("Argument '") + name + "'";
    py::object pd = c.g("pd"), np = c.g("np");
    const py::module_ datetime = py::module_::import("datetime");
    auto refuse = [&](const std::string &why) -> py::object {
        zeb::raise(PyExc_ValueError, argument + " " + why);
    };
    // pandas' reading, its own words named by the bound where it fails.
    auto read = [&](const py::object &value) -> py::object {
        try {
            c.at();
            return pd.attr("to_datetime")(value);
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_OverflowError)) throw;
            zeb::raise_in_handler(e, PyExc_ValueError, argument + ": " + zeb::str(e.value()));
        }
    };
    py::object ts;
    bool whole_day = false;
    c.at();
    if (py::isinstance(bound, datetime.attr("datetime"))) {
        if (zeb::truth(pd.attr("isna")(bound))) return refuse("names no date: NaT");
        if (bound.attr("utcoffset")().is_none()) return bound;
        ts = pd.attr("Timestamp")(bound);
    } else if (py::isinstance(bound, datetime.attr("date"))) {
        ts = read(bound);
        whole_day = true;
    } else if (py::isinstance<py::str>(bound)) {
        ts = read(bound);
        if (zeb::truth(pd.attr("isna")(ts))) return refuse("names no date: " + zeb::repr(bound));
        whole_day = ts.attr("tz").is_none() && date_only_text(c, pd, bound);
    } else if (py::isinstance(bound, np.attr("datetime64"))) {
        if (zeb::truth(np.attr("isnat")(bound)))
            return refuse("names no date: " + zeb::repr(bound));
        c.at();
        py::object dtype = bound.attr("dtype");
        const std::string unit = zeb::str(np.attr("datetime_data")(dtype)[py::int_(0)]);
        const std::set<std::string> held = {"Y", "M", "W", "D", "h", "m", "s", "ms", "us", "ns"};
        if (!held.contains(unit))
            return refuse("is a datetime64 in '" + unit +
                          "', a unit pandas cannot hold: " + zeb::repr(bound));
        ts = read(bound);
        whole_day = unit == "Y" || unit == "M" || unit == "W" || unit == "D";
    } else if (py::isinstance(bound, c.g("cftime").attr("datetime"))) {
        py::object dates = np.attr("empty")(1, py::arg("dtype") = "object");
        dates[py::int_(0)] = bound;
        py::object rules = py::module_::import("zeb.py._calendars");
        try {
            c.at();
            ts = pd.attr("Timestamp")(rules.attr("standard_datetimes")(dates)[py::int_(0)]);
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_ValueError)) throw;
            zeb::raise_in_handler(e, PyExc_ValueError, argument + ": " + zeb::str(e.value()));
        }
    } else {
        zeb::raise(PyExc_TypeError,
                   zeb::incorrect_type(name, "datetime, date, date text or datetime64", bound));
    }
    c.at();
    if (!ts.attr("tz").is_none())
        ts = ts.attr("tz_convert")("UTC").attr("tz_localize")(py::none());
    if (end && whole_day)
        ts = ts + pd.attr("Timedelta")(py::arg("days") = 1) -
             pd.attr("Timedelta")(py::arg("microseconds") = 1);
    return ts;
}

// The period's bounds as period_bound reads them; an end before the start is refused, naming
// both, as no file could be in such a period.
std::pair<py::object, py::object> period_bounds(zeb::Call &c, const py::object &start_arg,
                                                const py::object &end_arg) {
    py::object start = period_bound(c, "start_date", start_arg, false);
    py::object end = period_bound(c, "end_date", end_arg, true);
    if (!start.is_none() && !end.is_none() && zeb::truth(zeb::compare("lt", end, start)))
        zeb::raise(PyExc_ValueError, "Argument 'end_date' (" + zeb::format(end_arg) +
                                         ") lies before 'start_date' (" +
                                         zeb::format(start_arg) + ")");
    return {start, end};
}

py::object load_observations(zeb::Call &c) {
    auto [obs_base_dir, start_arg, end_arg, obs_type, region_bounds, debug, max_workers] =
        c.args<zeb::Arg, zeb::Arg, zeb::Arg, zeb::Arg, zeb::Arg, zeb::Flag, zeb::Arg>();
    const auto [start_date, end_date] = period_bounds(c, start_arg, end_arg);
    c.start_banner(debug);

    py::dict datasets_by_date;
    py::object os_path = c.g("os").attr("path");
    c.at();
    py::object network = obs_type.attr("lower")();
    py::object obs_dir = os_path.attr("join")(obs_base_dir, network);
    c.at();
    if (!one_path_component(network) || !zeb::truth(os_path.attr("isdir")(obs_dir))) {
        c.error("Observation dataset type '", obs_type, "' not found in ", obs_base_dir, ".");
        return datasets_by_date;
    }
    const Selected selected =
        files_in_period(c, observation_files(c, os_path, obs_dir, debug), os_path, start_date,
                        end_date, debug);

    py::object nc_lock = c.g("NETCDF_LOCK");
    py::object worker = c.inner("load_single_dataset", {"file_date_f_tuple"}, load_single_dataset,
                                py::make_tuple(start_date, end_date, obs_type, region_bounds,
                                               py::bool_(static_cast<bool>(debug)), nc_lock),
                                nullptr);
    py::object pool = c.g("ThreadPoolExecutor")(py::arg("max_workers") = max_workers);
    // A with-block: leaving it, also on an error, waits for every submitted task.
    zeb::with(pool, [&](py::object executor) {
        const py::dict key_rank =
            collect_datasets(c, executor, worker, selected, nc_lock, datasets_by_date);
        if (debug && py::len(datasets_by_date) > 0)
            describe_first_dataset(c, key_rank, selected, datasets_by_date, nc_lock);
    });

    c.end_banner(debug);
    return datasets_by_date;
}

void body(zeb::Body &b) {
    b.doc("Loading of one observation network's dated files: load_observations reads the files "
          "one directory below \"<obs_base_dir>/<obs_type in lower case>\" whose file-name date "
          "lies in the period (undated files always), CSV through the network's variable "
          "mapping and NetCDF with an optional station-region test, on a thread pool with a "
          "progress bar, and gives a dict of xarray Datasets keyed by file date (the start date "
          "for undated files; of files sharing a key, the later in path order wins).");
    zeb::data_imports(b);
    b.imports({"concurrent.futures", "multiprocessing", "warnings"});
    b.from_import("tqdm", {"tqdm", "trange"});
    b.from_import("datetime", {"datetime"});
    b.from_import("collections", {"defaultdict"});
    b.from_import("typing", {"Optional", "List", "Dict", "Any", "Tuple"});
    b.from_import("concurrent.futures", {"ThreadPoolExecutor", "as_completed"});
    b.from_import("zeb.py.utils", {"extract_date_from_filename", "summarize_observation_dataset"});
    b.from_import("zeb.py.style", {"get_variable_mapping"});
    // One lock for every NetCDF open, region test and close of this module, whichever call or
    // thread makes it.
    b.at();
    b.constant("NETCDF_LOCK", py::module_::import("threading").attr("Lock")());
    b.def("load_observations",
          {"obs_base_dir", "start_date", "end_date", "obs_type",
           zeb::Param("region_bounds", py::none()), zeb::Param("debug", py::bool_(false)),
           zeb::Param("max_workers", py::int_(8))},
          load_observations,
          "Load datasets efficiently with date filtering, progress bar, optional region check, "
          "multithreading.\n"
          "\n"
          "Args:\n"
          "    obs_base_dir (str): Base path to obs/ (e.g., '$HOME/zeb/obs/')\n"
          "    to use tuv3k output, add:  '$HOME/zeb/obs/tuv3k'\n"
          "    start_date (datetime): Start date\n"
          "    end_date (datetime): End date\n"
          "    obs_type (str): Dataset type (e.g., 'ebas', 'airnow', 'castnet')\n"
          "    region_bounds (tuple): (min_lat, max_lat, min_lon, max_lon)\n"
          "    debug (bool): Debugging output\n"
          "    max_workers (int): Number of threads for concurrent loading\n"
          "\n"
          "Period bounds: each a datetime, a date, a date text, a numpy datetime64 or a cftime\n"
          "date (taken by its date fields), or None. A bound without a time of day (a date, a\n"
          "date text, a datetime64 in days) starts at its midnight and, as the end, takes in its\n"
          "whole day; a date-time is used as given, one with a time zone as its UTC time (the\n"
          "files' times carry no zone). NaT, an empty or unparsable text, a datetime64 finer than\n"
          "nanoseconds, a cftime date the standard calendar lacks and an end before the start\n"
          "are refused before any file is read, with an error naming the bound.\n"
          "\n"
          "NetCDF files of the HDF5-based formats are read whole and closed; classic-format\n"
          "files are returned open, their values read when used.\n"
          "\n"
          "Returns:\n"
          "    dict of datasets {file_date: xr.Dataset}");
}

}  // namespace

ZEB_MODULE(ingest, body)
