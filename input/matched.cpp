// input/matched.cpp: writing and reading of matched observation/model tables (CSV or NetCDF).
#include "frame.hpp"
#include "imports.hpp"
#include "readback.hpp"
#include "writes.hpp"

#include <string>

namespace {

using zeb::Param;

bool ends_with(py::handle path, const char *suffix) {
    return path.attr("endswith")(suffix).cast<bool>();
}

// The records that have a place in the station/time grid: those with a station id and a time.
// A record without either would take the code -1 in the grid and land on its last label, a
// cell never recorded; such records are left out, with one line saying how many.
py::object grid_records(zeb::Call &c, const py::object &df, const std::string &file) {
    c.at();
    py::object keyless = df["station_id"].attr("isna")() | df["time"].attr("isna")();
    const Py_ssize_t count = keyless.attr("sum")().cast<Py_ssize_t>();
    if (count == 0) return df;
    c.print("[WARN] ", count, count == 1 ? " record" : " records",
            " without a station id or a time left out of ", file,
            ": a station/time grid has no cell for ", count == 1 ? "it." : "them.");
    c.at();
    return df[~keyless];
}

py::object save_matched_data(zeb::Call &c) {
    auto [matched_list, output_base, save_data_format, debug] =
        c.args<zeb::Arg, zeb::Arg, zeb::Arg, zeb::Flag>();
    c.start_banner(debug);
    if (!zeb::truth(matched_list)) {
        c.print("[WARN] No matched data to save.");
        return py::none();
    }
    py::object df = c.g("pd").attr("DataFrame")(matched_list);
    const std::string base = zeb::format(output_base);
    c.at();
    const bool csv = save_data_format.obj().equal(py::str("csv"));
    std::string file;
    if (csv) {
        file = base + ".csv";
        zeb::csv_beside(c, df, file);
    } else {
        file = base + ".nc";
        c.at();
        py::list keys;
        keys.append(py::str("station_id"));
        keys.append(py::str("time"));
        py::object indexed = grid_records(c, df, file).attr("set_index")(keys);
        c.at();
        zeb::netcdf_beside(c, indexed.attr("to_xarray")(), file);
    }
    if (debug) c.debug("Saved matched data to ", file);
    c.end_banner(debug);
    return py::none();
}

py::object load_matched_data(zeb::Call &c) {
    auto [file_path, debug] = c.args<zeb::Arg, zeb::Flag>();
    c.start_banner(debug);
    if (!c.g("os").attr("path").attr("isfile")(file_path).cast<bool>()) {
        c.print("[ERROR] Matched data file not found: ", file_path);
        return py::none();
    }
    py::object df;
    c.at();
    if (ends_with(file_path, ".csv")) {
        // Ids as they were written: "060370002" keeps its zero (and so never meets the
        // station "60370002"), plain numeric ids read as the numbers they always were, where
        // those numbers keep them apart.
        const py::str station_id("station_id");
        py::dict as_text;
        as_text[station_id] = c.builtin("str");
        df = c.g("pd").attr("read_csv")(file_path, py::arg("dtype") = as_text);
        if (zeb::contains(df.attr("columns"), station_id))
            df[station_id] = zeb::ids_as_written(c, df[station_id]);
    } else if (ends_with(file_path, ".nc")) {
        // Read whole and closed: the frame must not lean on an open file. Times as the package
        // takes them, as the table reader does: dates of a model calendar ("noleap", "360_day",
        // ...) as the standard date-times of their fields, a missing one as NaT, so that a model
        // table pairs with its observations on "time"; a date the standard calendar lacks (30
        // February) raises.
        py::object ds = zeb::load_netcdf(file_path, true);
        c.at();
        df = ds.attr("to_dataframe")().attr("reset_index")();
    } else {
        c.print("[ERROR] Unsupported file format: ", file_path);
        return py::none();
    }
    if (debug) c.debug("Loaded matched data: ", file_path);
    c.end_banner(debug);
    c.at();
    return df.attr("copy")();
}

void body(zeb::Body &b) {
    b.doc("Matched observation/model tables on disk: save_matched_data writes a list of matched "
          "records (dicts) to \"<base>.csv\" or, for any other format word, to a station/time "
          "NetCDF grid \"<base>.nc\" (records without a station id or a time left out), into a "
          "file beside the table that replaces it only when whole; load_matched_data reads "
          "either file back into a fresh "
          "pandas DataFrame (NetCDF loaded whole and closed), printing an error line and giving "
          "None for a missing file or another extension.");
    zeb::data_imports(b);
    b.from_import("zeb.py.io", {"read_data", "save_data"});
    b.def("save_matched_data",
          {"matched_list", "output_base", Param("save_data_format", py::str("csv")),
           Param("debug", py::bool_(false))},
          save_matched_data,
          "Save matched model-station data to CSV or NetCDF.\n"
          "\n"
          "Args:\n"
          "    matched_list: List of dicts (output from interpolation)\n"
          "    output_base: Base path without extension\n"
          "    save_data_format: 'csv' or 'netcdf'\n"
          "    debug: Print debug info");
    b.def("load_matched_data", {"file_path", Param("debug", py::bool_(false))}, load_matched_data,
          "Load previously saved matched data.\n"
          "\n"
          "Args:\n"
          "    file_path: Full path to CSV or NetCDF file\n"
          "    debug: Print debug info\n"
          "\n"
          "Returns:\n"
          "    pandas.DataFrame with matched data");
}

}  // namespace

ZEB_MODULE(matched, body, "print", "str")
