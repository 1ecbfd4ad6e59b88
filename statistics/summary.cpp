// statistics/summary.cpp: the one-row summary file of a run's statistics.
#include "parts.hpp"
#include "writes.hpp"

namespace zeb::statistics {

namespace {

const char *const kSummaryKeys[] = {"R", "R_squared", "RMSE", "MB", "Bias", "STD_dev"};

// The summary's file: ".csv" becomes "_stats.csv" in the file's own name (after the last path
// separator); the directories are kept as given.
std::string summary_name(const std::string &path) {
    const size_t cut = zeb::file_name_start(path);
    std::string name = path.substr(cut);
    const std::string from = ".csv", to = "_stats.csv";
    for (size_t at = name.find(from); at != std::string::npos;
         at = name.find(from, at + to.size()))
        name.replace(at, from.size(), to);
    return path.substr(0, cut) + name;
}

}  // namespace

py::object save_stats(zeb::Call &c) {
    auto [stats, output_csv] = c.args<2>();
    py::dict values;
    py::list names;
    for (const char *key : kSummaryKeys) {
        c.at();
        values[key] = stats[py::str(key)];
        names.append(key);
    }
    py::dict outer;
    outer["dateTime"] = values;
    // The column order is set here, whatever order the frame library gives the keys.
    py::object frame = c.g("pd").attr("DataFrame")(outer).attr("T")[names];
    const std::string file =
        summary_name(c.g("os").attr("fsdecode")(output_csv).cast<std::string>());
    zeb::csv_beside(c, frame, file, /*index=*/true);
    c.print("Statistics saved to " + file);
    return py::none();
}

}  // namespace zeb::statistics
