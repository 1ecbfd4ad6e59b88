// input/matched.cpp: writing and reading of matched observation/model tables (CSV or NetCDF).
#include "frame.hpp"

#include <string>

namespace {

using zeb::Param;

// Closes an opened dataset when the scope ends, also on an error; close() on the normal path
// lets a failing close reach the caller.
class Opened {
   public:
    explicit Opened(py::object ds) : ds_(std::move(ds)) {}
    ~Opened() {
        if (!ds_) return;
        try {
            ds_.attr("close")();
        } catch (py::error_already_set &e) {
            e.discard_as_unraisable("closing a matched data file");
        }
    }
    Opened(const Opened &) = delete;
    Opened &operator=(const Opened &) = delete;

    const py::object &get() const { return ds_; }
    void close() {
        py::object ds = std::move(ds_);
        ds.attr("close")();
    }

   private:
    py::object ds_;
};

bool ends_with(py::handle path, const char *suffix) {
    return path.attr("endswith")(suffix).cast<bool>();
}

py::object save_matched_data(zeb::Call &c) {
    const bool debug = c.truth(3);
    c.start_banner(debug);
    c.at(__LINE__);
    if (!c.truth(0)) {
        c.at(__LINE__);
        c.print("[WARN] No matched data to save.");
        return py::none();
    }
    c.at(__LINE__);
    py::object df = c.g("pd").attr("DataFrame")(c.arg(0));
    c.at(__LINE__);
    const std::string base = zeb::format(c.arg(1));
    c.at(__LINE__);
    const bool csv = c.obj(2).equal(py::str("csv"));
    std::string file;
    if (csv) {
        file = base + ".csv";
        c.at(__LINE__);
        df.attr("to_csv")(zeb::text(file), py::arg("index") = false);
    } else {
        file = base + ".nc";
        c.at(__LINE__);
        py::list keys;
        keys.append(py::str("station_id"));
        keys.append(py::str("time"));
        py::object indexed = df.attr("set_index")(keys);
        c.at(__LINE__);
        indexed.attr("to_xarray")().attr("to_netcdf")(zeb::text(file));
    }
    if (debug) {
        c.at(__LINE__);
        c.debug("Saved matched data to " + file);
    }
    c.end_banner(debug);
    return py::none();
}

py::object load_matched_data(zeb::Call &c) {
    const bool debug = c.truth(1);
    py::object file_path = c.obj(0);
    c.start_banner(debug);
    c.at(__LINE__);
    if (!c.g("os").attr("path").attr("isfile")(file_path).cast<bool>()) {
        c.at(__LINE__);
        c.print("[ERROR] Matched data file not found: " + zeb::format(file_path));
        return py::none();
    }
    py::object df;
    c.at(__LINE__);
    if (ends_with(file_path, ".csv")) {
        c.at(__LINE__);
        df = c.g("pd").attr("read_csv")(file_path);
    } else if (c.at(__LINE__), ends_with(file_path, ".nc")) {
        // Loaded whole and closed here: the frame must not lean on an open file.
        c.at(__LINE__);
        Opened ds(c.g("xr").attr("open_dataset")(file_path));
        c.at(__LINE__);
        ds.get().attr("load")();
        c.at(__LINE__);
        df = ds.get().attr("to_dataframe")().attr("reset_index")();
        c.at(__LINE__);
        ds.close();
    } else {
        c.at(__LINE__);
        c.print("[ERROR] Unsupported file format: " + zeb::format(file_path));
        return py::none();
    }
    if (debug) {
        c.at(__LINE__);
        c.debug("Loaded matched data: " + zeb::format(file_path));
    }
    c.end_banner(debug);
    c.at(__LINE__);
    return df.attr("copy")();
}

void body(zeb::Body &b) {
    b.import("os", __LINE__);
    b.import("re", __LINE__);
    b.import("csv", __LINE__);
    b.import("sys", __LINE__);
    b.import("glob", __LINE__);
    b.import("time", __LINE__);
    b.import("cftime", __LINE__);
    b.import("logging", __LINE__);
    b.import_as("numpy", "np", __LINE__);
    b.import_as("pandas", "pd", __LINE__);
    b.import_as("xarray", "xr", __LINE__);
    b.from_import("zeb.py.io", {"read_data", "save_data"}, __LINE__);
    b.def("save_matched_data",
          {"matched_list", "output_base", Param("save_data_format", py::str("csv")),
           Param("debug", py::bool_(false))},
          "save_matched_data(matched_list, output_base, save_data_format='csv', debug=False)\n"
          "\n"
          "Save matched model-station data to CSV or NetCDF.\n"
          "\n"
          "Args:\n"
          "    matched_list: List of dicts (output from interpolation)\n"
          "    output_base: Base path without extension\n"
          "    save_data_format: 'csv' or 'netcdf'\n"
          "    debug: Print debug info",
          save_matched_data, __LINE__);
    b.def("load_matched_data", {"file_path", Param("debug", py::bool_(false))},
          "load_matched_data(file_path, debug=False)\n"
          "\n"
          "Load previously saved matched data.\n"
          "\n"
          "Args:\n"
          "    file_path: Full path to CSV or NetCDF file\n"
          "    debug: Print debug info\n"
          "\n"
          "Returns:\n"
          "    pandas.DataFrame with matched data",
          load_matched_data, __LINE__);
}

}  // namespace

ZEB_MODULE(matched, body, "print")
