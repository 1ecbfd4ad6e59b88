// runtime/announce.cpp: the start-up banner and the input-availability log lines.
#include "frame.hpp"

namespace {

// Sixty-five '=' characters, drawn above and below the three banner lines.
const std::string kRule(65, '=');

py::object log_zeb_banner(zeb::Call &c) {
    c.info(kRule);
    c.info("ZEB Version       : ", c.g("ZEB_VERSION"));
    c.info("ZEB Release Date  : ", c.g("ZEB_RELEASE_DATE"));
    c.info("ZEB Mode          : ", c.g("ZEB_DISTRIBUTION"));
    c.info(kRule);
    return py::none();
}

// flag names the configuration key that decides the case, and path the key printed when it is set;
// available is a prefix for that path, while absent is a whole line.
struct InputPair {
    const char *flag, *path, *available, *absent;
};

// The inputs a run may be given, in the order they are reported.
const InputPair kInputs[] = {
    {"use_mod", "mod_path", "✅ Model input path available: ",
     "ℹ️  No model input path ('mod_path') provided. Model processing will be skipped."},
    {"use_obs", "obs_path", "✅ Observation input path available: ",
     "ℹ️  No observation input path ('obs_path') provided. Observation processing will be "
     "skipped."},
    {"use_station_file", "station_file", "✅ Station file available: ",
     "ℹ️  No station file provided. Region-based station selection will be used if needed."},
};

py::object log_input_availability(zeb::Call &c) {
    auto [config] = c.args<1>();
    // Each input gives exactly one line, in table order.
    for (const InputPair &p : kInputs) {
        c.at();
        // Read with get, so a configuration without the flag key takes the absent line.
        py::object flag = config.attr("get")(p.flag);
        if (zeb::truth(flag)) {
            c.at();
            // Read by subscript, so a set flag whose path key is missing raises instead of
            // logging.
            py::object path = config[py::str(p.path)];
            c.info(p.available, path);
        } else {
            c.info(p.absent);
        }
    }
    return py::none();
}

void body(zeb::Body &b) {
    b.doc("Start-up log lines for a driver: the version banner (log_zeb_banner) and which of "
          "the model, observation and station-file inputs a run configuration provides "
          "(log_input_availability), all through the root logger at info level.");
    b.import("logging");
    // The banner's three values are read from these names, bound when this module loads.
    b.from_import("zeb.py.version", {"ZEB_VERSION", "ZEB_RELEASE_DATE", "ZEB_DISTRIBUTION"});
    b.def("log_zeb_banner", {}, log_zeb_banner);
    b.def("log_input_availability", {"config"}, log_input_availability);
}

}  // namespace

ZEB_MODULE(announce, body)
