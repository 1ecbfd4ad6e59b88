// statistics/charts.cpp: the bar charts of a statistics file, one per metric group and format.
#include "parts.hpp"

namespace zeb::statistics {

using namespace pybind11::literals;
using zeb::Arg;
using zeb::Flag;

namespace {

// Describes one chart: its title, the suffix of its file names, the columns drawn as bars (read up
// to the nullptr), and whether sample counts go under the bars.
struct MetricGroup {
    const char *name, *file_part;
    const char *columns[6];  // in bar order, closed by nullptr
    bool counts;             // sample counts written at the foot of each bar group
};

const MetricGroup kGroups[] = {
    {"Correlation Metrics", "Correlation_Metrics", {"R", "R2", nullptr}, false},
    {"Error Metrics", "Error_Metrics", {"RMSE", "MB", "Bias", "STD_dev", nullptr}, false},
    {"Descriptive Statistics", "Descriptive_Statistics",
     {"Average", "Median", "Mean", "Min", "Max", nullptr}, true},
};

// Every column a group draws, plus "Count", which count_labels reads; if any one is missing, no
// chart is drawn at all.
const char *const kRequiredColumns[] = {"Experiment", "R",       "R2",   "RMSE", "MB",
                                        "Bias",       "STD_dev", "Mean", "Min",  "Max",
                                        "Average",    "Median",  "Count"};

// Writes each experiment's count at the bottom of the current y range, at x = i, the position
// pandas gives the i-th row's bars.
void count_labels(zeb::Call &c, py::handle df, py::handle plt) {
    c.at();
    // Maps each experiment to its count; where an experiment name repeats, to_dict keeps the last
    // row, so the repeated bars show the same number.
    py::object counts = df.attr("set_index")("Experiment")[py::str("Count")].attr("to_dict")();
    size_t i = 0;
    for (py::handle exp : df[py::str("Experiment")]) {
        c.at();
        py::object count = counts.attr("get")(exp, 0);
        // Counts are shown as whole numbers: a count of 12.0 is labelled "12".
        const std::string label = zeb::str(py::int_(count));
        plt.attr("text")(i, plt.attr("ylim")()[py::int_(0)], label, "ha"_a = "center",
                         "fontsize"_a = 10, "color"_a = "black", "rotation"_a = 0);
        ++i;
    }
}

void draw_group(zeb::Call &c, py::handle df, const MetricGroup &g, const std::string &root,
                py::handle formats, py::handle plt) {
    py::list columns;
    for (const char *const *col = g.columns; *col; ++col) columns.append(*col);
    c.at();
    df.attr("plot")("kind"_a = "bar", "x"_a = "Experiment", "y"_a = columns,
                    "figsize"_a = py::make_tuple(12, 6), "rot"_a = 45, "legend"_a = true);
    c.at();
    plt.attr("title")(std::string(g.name) + " across Model Experiments");
    plt.attr("ylabel")("Value");
    plt.attr("xlabel")("Model Experiment");
    plt.attr("grid")("axis"_a = "y", "linestyle"_a = "--", "alpha"_a = 0.7);
    if (g.counts) count_labels(c, df, plt);
    for (py::handle fmt : formats) {
        const std::string word = zeb::format(fmt);
        if (zeb::has_path_separator(word)) {  // it would lead out of the output folder
            c.warning("Plot format '", word,
                      "' contains a path separator. Skipping this format...");
            continue;
        }
        // For example, root "plots/summary", this group's file part "Error_Metrics" and format
        // "png" give "plots/summary_Error_Metrics.png".
        const std::string file = root + "_" + g.file_part + "." + word;
        c.at();
        plt.attr("savefig")(file, "dpi"_a = 300, "bbox_inches"_a = "tight");
        c.info("Saved: " + file);
    }
}

}  // namespace

py::object plot_statistics(zeb::Call &c) {
    auto [stats_file, output_file, formats, debug] = c.args<Arg, Arg, Arg, Flag>();
    c.start_banner(debug);
    py::object os = c.g("os");
    c.at();
    // A missing file, like missing columns below, only warns and returns None.
    if (!zeb::truth(os.attr("path").attr("exists")(stats_file))) {
        c.warning("File ", stats_file, " not found. Skipping statistics plot...");
        return py::none();
    }
    py::object df = c.g("pd").attr("read_csv")(stats_file);
    c.at();
    py::list missing;
    for (const char *col : kRequiredColumns)
        if (!has_column(df, py::str(col))) missing.append(col);
    if (!missing.empty()) {
        c.warning("Missing columns in stats file: " + zeb::repr(missing) +
                  ". Skipping statistics plot...");
        return py::none();
    }
    c.at();
    // The extension of output_file is dropped: "plots/summary.png" gives the root "plots/summary",
    // to which each group adds its own suffix and format.
    const std::string root =
        zeb::format(os.attr("path").attr("splitext")(output_file)[py::int_(0)]);
    py::object plt = c.g("plt");
    for (const MetricGroup &g : kGroups) {
        // Every figure opened for the group is closed again, also when drawing or saving fails.
        const py::set before(plt.attr("get_fignums")());
        auto close_new = [&] {
            for (py::handle num : plt.attr("get_fignums")())
                if (!before.contains(num)) plt.attr("close")(num);
        };
        try {
            draw_group(c, df, g, root, formats, plt);
        } catch (...) {
            close_new();
            // Rethrown after the group's figures are closed, so the caller still sees the error
            // and the remaining groups are not drawn.
            throw;
        }
        close_new();
    }
    c.end_banner(debug);
    return py::none();
}

}  // namespace zeb::statistics
