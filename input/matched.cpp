// input/matched.cpp: writing and reading of matched observation/model tables (CSV or NetCDF).
#include "frame.hpp"
#include "imports.hpp"

#include <string>

namespace {

using zeb::Param;

bool ends_with(py::handle path, const char *suffix) {
    return path.attr("endswith")(suffix).cast<bool>();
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
        c.at();
        df.attr("to_csv")(zeb::text(file), py::arg("index") = false);
    } else {
        file = base + ".nc";
        c.at();
        py::list keys;
        keys.append(py::str("station_id"));
        keys.append(py::str("time"));
        py::object indexed = df.attr("set_index")(keys);
        c.at();
        indexed.attr("to_xarray")().attr("to_netcdf")(zeb::text(file));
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
        df = c.g("pd").attr("read_csv")(file_path);
    } else if (ends_with(file_path, ".nc")) {
        // Read whole and closed: the frame must not lean on an open file. Times as the package
        // takes them, as the table reader does: dates of a model calendar ("noleap", "360_day",
        // ...) as the standard date-times of their fields, a missing one as NaT, so that a model
        // table pairs with its observations on "time"; a date the standard calendar lacks (30
        // February) raises.
        py::object ds = zeb::read_netcdf(file_path, true);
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
          "NetCDF grid \"<base>.nc\"; load_matched_data reads either file back into a fresh "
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

ZEB_MODULE(matched, body, "print")
