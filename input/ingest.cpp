// input/ingest.cpp: concurrent loading of one network's dated observation files into datasets.
#include "frame.hpp"
#include "imports.hpp"
#include "ingest.hpp"
#include "longitudes.hpp"
#include "times.hpp"

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

using zeb::ingest::Captured;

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

Captured captured(const zeb::Call &w) {
    auto [start_date, end_date, obs_type, region_bounds, debug, nc_lock, window, time_field] =
        w.captures<8>();
    return {start_date,         end_date, obs_type, region_bounds, zeb::truth(debug),
            nc_lock,            window,   time_field};
}

// Reads every value of a station file opened from its image. A variable that cannot be read (a
// compression filter that this machine's HDF5 lacks, text that is not in its declared encoding,
// a corrupt chunk) is left out, with one line for the file that names each such variable and
// why: the file still serves the variables it has. Its times (its variable "time", and the
// network's time field, which the station extraction reads) and its stations' places cannot be
// done without: where one of those fails, the file fails.
py::object read_each_variable(zeb::Call &w, const Captured &cap, const py::object &ds,
                              const py::object &path) {
    py::list left_out;
    std::string why;
    py::object variables = ds.attr("variables");
    for (const py::object &var : zeb::snapshot(variables)) {
        try {
            w.at();
            variables[var].attr("load")();
        } catch (py::error_already_set &e) {
            if (!zeb::is_exception(e)) throw;
            const std::string var_name = zeb::format(var);
            if (var_name == "time" || var_name == "latitude" || var_name == "longitude" ||
                var.equal(cap.time_field))
                throw;
            left_out.append(var);
            why += zeb::cat(why.empty() ? "" : "; ", zeb::repr(var), " (", e.value(), ")");
        }
    }
    if (py::len(left_out) == 0) return ds;
    w.warning("Variables of ", path, " left out, as they cannot be read: ", why);
    w.at();
    return ds.attr("drop_vars")(left_out);
}

// Opens the file; `opened` keeps the dataset while it is open so that the caller can close it
// on any failure. Not a zeb::Closing: that close must take the NetCDF lock and must not reach
// the unraisable hook.
//
// A file of the HDF5-based formats (NETCDF4) is opened from an image of its bytes, never through
// a handle of its own (zeb::open_netcdf), read whole and closed before its dataset leaves the
// worker: no handle of the package's outlives the load, and none is opened beside one that the
// caller holds. A classic-format file, which HDF5 never reads, is returned open, its values read
// when used.
//
// Inside the region: within the latitude band and the longitude band, which crosses the date
// line where its west bound lies east of its east bound; a station file in 0..360 against
// bounds in -180..180 (or the other way round) finds its stations in the bounds' convention.
// The coordinates are read in place, so that a file read whole reads them once, and a file
// outside the region is closed without reading its values. So is a file whose times hold none
// of the station extraction's window, tested first, as a table with no row in it is left out:
// the extraction stops at a dataset without a time of its window.
py::object read_netcdf_dataset(zeb::Call &w, const Captured &cap, const py::object &path,
                               const std::string &name, py::object &opened) {
    // The header check is Python work: beside the lock holder it would hold the global lock
    // that the holder waits for, so it waits its turn with the rest.
    const zeb::ScopeGuard held = hold(cap.nc_lock);
    // Refused here: a classic file cut short, as the library refuses a NETCDF4 one, and a path
    // that names no regular file, before it is opened.
    const zeb::NetcdfFile file = zeb::netcdf_file(path);
    if (file.refused) zeb::raise(PyExc_OSError, *file.refused);
    opened = zeb::open_netcdf(path, file.classic, py::dict(py::arg("decode_times") = false));
    auto closed = [&]() {
        py::object ds = std::move(opened);
        opened = py::object();
        ds.attr("close")();
        return ds;
    };
    auto handed_on = [&]() {
        if (file.classic) return opened;
        py::object ds = read_each_variable(w, cap, opened, path);
        closed();
        return ds;
    };
    const std::optional<bool> in_period = zeb::ingest::holds_time_of_period(w, cap, opened);
    if (in_period && !*in_period) {
        closed();
        if (cap.debug) w.debug("Skipping ", name, ": no data in selected date range.");
        return py::none();
    }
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
        closed();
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
            ds = zeb::ingest::read_csv_dataset(w, cap, path, name);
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

// The date filter: a file whose name stands for a span of time that meets the period, or one
// whose name gives no date (it is then taken whatever its time). The date parser is a global a
// caller may rebind, and the list came from outside: walk an owned copy, so that a parser that
// changes the list cannot pull items from under the loop.
Selected files_in_period(zeb::Call &c, const py::list &files, const py::object &os_path,
                         py::handle start_date, py::handle end_date, bool debug) {
    Selected selected;
    for (const py::object &path : zeb::snapshot(files)) {
        try {
            py::object name = os_path.attr("basename")(path);
            py::object file_date =
                c.g("extract_date_from_filename")(name, py::arg("debug") = false);
            if (file_date.is_none()) {
                if (debug)
                    c.warning("Could not extract date from ", path,
                              ", including all by default.");
            } else if (!zeb::ingest::file_in_period(c, name, file_date, start_date, end_date)) {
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

// The variable from which the station extraction reads the times of the network's datasets,
// asked of the variable mapping once for the NetCDF files of a call (none where there are no
// such files). A mapping that fails as a reading fails (not for want of memory, nor by an
// interrupt) leaves the files to the extraction, which stops there.
py::object netcdf_time_field(zeb::Call &c, const py::object &os_path, const Selected &selected,
                             const py::object &obs_type) {
    bool netcdf = false;
    for (const py::object &path : selected.paths)
        netcdf = netcdf || route_of(os_path, path) == Route::NetCdf;
    if (!netcdf) return py::none();
    try {
        c.at();
        py::object record = c.g("get_variable_mapping")(py::arg("data_type") = obs_type);
        return zeb::times::time_field(c, record.attr("get")("coords", py::dict()));
    } catch (py::error_already_set &e) {
        if (!zeb::times::decoding_error(e)) throw;
    }
    return py::none();
}

py::object load_observations(zeb::Call &c) {
    auto [obs_base_dir, start_arg, end_arg, obs_type, region_bounds, debug, max_workers] =
        c.args<zeb::Arg, zeb::Arg, zeb::Arg, zeb::Arg, zeb::Arg, zeb::Flag, zeb::Arg>();
    const zeb::ingest::Period period = zeb::ingest::period_bounds(c, start_arg, end_arg);
    const py::object &start_date = period.start, &end_date = period.end;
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
    py::object time_field = period.window.is_none()
                                ? py::none()
                                : netcdf_time_field(c, os_path, selected, obs_type);
    py::object worker = c.inner("load_single_dataset", {"file_date_f_tuple"}, load_single_dataset,
                                py::make_tuple(start_date, end_date, obs_type, region_bounds,
                                               py::bool_(static_cast<bool>(debug)), nc_lock,
                                               period.window, time_field),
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
          "one directory below \"<obs_base_dir>/<obs_type in lower case>\" whose file name "
          "stands for a span of time (the hour, day or month of its date stamp) that meets the "
          "period (undated files always), CSV through the network's variable "
          "mapping and NetCDF with an optional station-region test, leaves out those whose "
          "times hold none of the period, on a thread pool with a "
          "progress bar, and gives a dict of xarray Datasets keyed by file date (the start date "
          "for undated files; of files sharing a key, the later in path order wins).");
    zeb::data_imports(b);
    b.imports({"concurrent.futures", "multiprocessing", "warnings"});
    b.from_import("tqdm", {"tqdm", "trange"});
    b.from_import("datetime", {"datetime"});
    b.from_import("collections", {"defaultdict"});
    b.from_import("typing", {"Optional", "List", "Dict", "Any", "Tuple"});
    b.from_import("concurrent.futures", {"ThreadPoolExecutor", "as_completed"});
    b.from_import("zeb.py.utils", {"extract_date_from_filename", "summarize_observation_dataset",
                                   "date_span_from_filename"});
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
          "A file whose times hold none of the period is left out: a CSV table left without a\n"
          "row once cut to the period, a NetCDF file none of whose times (in the network's time\n"
          "field) lies in the station extraction's window, which runs to a day less a second\n"
          "after the end (one whose times cannot be decoded is returned whole).\n"
          "\n"
          "NetCDF files of the HDF5-based formats are read whole, from an image of their bytes,\n"
          "and closed; a variable of theirs that cannot be read is left out, with a warning\n"
          "(a file whose time, latitude or longitude cannot be read fails). Classic-format\n"
          "files are returned open, their values read when used.\n"
          "\n"
          "Returns:\n"
          "    dict of datasets {file_date: xr.Dataset}");
}

}  // namespace

ZEB_MODULE(ingest, body)
