// statistics/statistics.cpp: the body of the statistics module: comparison statistics of
// collocated observation and model series. The functions are defined by concern in charts.cpp,
// pooling.cpp (with samples.cpp), records.cpp and summary.cpp; their numbers come from
// kernel.hpp.
#include "parts.hpp"

namespace {

using namespace zeb::statistics;
using zeb::Param;
using zeb::Type;

// The parameters of the two regional functions, and of the two per-station builders that the
// regional functions call with the same names.
std::vector<Param> regional_params() {
    // Each call builds a fresh list: data, variable and tavg are given with a type (Dict, Str,
    // Str) and no default, and debug alone defaults to False. Both regional definitions below take
    // this same list, so their signatures cannot drift apart.
    return {Param("data", Type::Dict), Param("variable", Type::Str), Param("tavg", Type::Str),
            Param("debug", py::bool_(false))};
}

// The per-station builders take six parameters in the order their documentation's signature line
// shows. Both builder definitions share this list.
std::vector<Param> builder_params() {
    // df is named without a type, unlike the five that follow, and debug is again the only one
    // with a default.
    return {"df",
            Param("station_metadata", Type::Dict),
            Param("variable", Type::Str),
            Param("experiments", Type::List),
            Param("tavg", Type::Str),
            Param("debug", py::bool_(false))};
}

// The documentation of the functions whose text is more than a line.
constexpr const char *kPlotStatisticsDoc =
    "Plots grouped model statistics from the computed statistics file.\n"
    "\n"
    "Parameters:\n"
    "    stats_file (str): Path to the CSV file containing computed statistics.\n"
    "    output_file (str): Base path of the output file (without suffix), to append "
    "_<group>.ext.\n"
    "    save_plot_formats (str): File extension for the plots (e.g., 'png').";

// The two regional texts and the two builder texts begin with a signature line and are passed
// through zeb::signed_doc where they are defined below. The one-line texts and kShift2Doc are
// passed as they stand.
constexpr const char *kRegionalDoc =
    "compute_regional_statistics(dict data: dict, str variable: str, str tavg: str, "
    "debug: bool = False) -> pd.DataFrame\n"
    "\n"
    "Computes regional (merged across all stations) statistics while preserving the "
    "output format\n"
    "of compute_statistics_from_collocated_df.\n"
    "\n"
    "Args:\n"
    "    data (dict): site_id → station data dictionary.\n"
    "    variable (str): Variable name (e.g., 'HNO3').\n"
    "    tavg (str): Averaging string (e.g., 'weekly').\n"
    "    debug (bool): Enable logging.\n"
    "\n"
    "Returns:\n"
    "    pd.DataFrame: DataFrame with one row per experiment (regional stats).";

constexpr const char *kRegionalDictDoc =
    "compute_regional_statistics_from_collocated_dict(dict data: dict, str variable: "
    "str, str tavg: str, debug: bool = False) -> pd.DataFrame\n"
    "\n"
    "Compute regional statistics from collocated site-wise data dictionary.\n"
    "Each experiment is aggregated across all stations.\n"
    "\n"
    "Args:\n"
    "    data (dict): site_id → station data (with obs and model time series).\n"
    "    variable (str): Variable name prefix.\n"
    "    tavg (str): Averaging descriptor (e.g. 'weekly').\n"
    "    debug (bool): Enable debug logging.\n"
    "\n"
    "Returns:\n"
    "    pd.DataFrame: One row per experiment with regional statistics.";

constexpr const char *kBuilderDoc =
    "compute_statistics_from_collocated_df(df: pd.DataFrame, dict station_metadata: "
    "dict, str variable: str, list experiments: list, str tavg: str, debug: bool = "
    "False) -> pd.DataFrame\n"
    "\n"
    "Compute statistics from collocated observation-model DataFrame (already merged and "
    "saved).\n"
    "\n"
    "Args:\n"
    "    df (pd.DataFrame): DataFrame containing at least 'time', 'variable_obs', and "
    "'variable_<exp>' columns.\n"
    "    station_metadata (dict): Metadata for the station, including SID, NAME, LAT, "
    "LON, ELE, SDATE, EDATE.\n"
    "    variable (str): Variable name (e.g., \"NH4_CONC\").\n"
    "    experiments (list): List of experiment names corresponding to columns.\n"
    "    tavg (str): Averaging period used (e.g., 'hourly', 'daily').\n"
    "    debug (bool): Enable verbose logging.\n"
    "\n"
    "Returns:\n"
    "    pd.DataFrame: DataFrame with computed statistics per experiment.";

// It lists no Args, because its parameters come from builder_params exactly as those of the plain
// builder do.
constexpr const char *kBuilderWithObsDoc =
    "compute_statistics_from_collocated_df_with_obs_entry(df: pd.DataFrame, dict "
    "station_metadata: dict, str variable: str, list experiments: list, str tavg: str, "
    "debug: bool = False) -> pd.DataFrame\n"
    "\n"
    "Extension of compute_statistics_from_collocated_df that includes a separate row for "
    "observations (obs).\n"
    "Observation stats include univariate metrics only.\n"
    "\n"
    "Returns:\n"
    "    pd.DataFrame: Statistics including a row for 'obs' and one per model "
    "experiment.";

// It is bound to compute_pearson_r_with_shift2 only. The other shifted variant keeps its own
// one-line text.
constexpr const char *kShift2Doc =
    "Computes Pearson correlation coefficient manually with an optional time shift.\n"
    "\n"
    "Parameters:\n"
    "    obs_vals (array): Observed values.\n"
    "    mod_vals (array): Modeled values.\n"
    "    shift (int): Number of time steps to shift (positive shifts forward, negative "
    "shifts backward).\n"
    "\n"
    "Returns:\n"
    "    float: Pearson correlation coefficient";

// The module's documentation and imports are set first, then each function is defined. ZEB_MODULE
// at the end of this file hands this function over as the module's body.
void body(zeb::Body &b) {
    b.doc(
        "Comparison statistics of collocated observation and model series. For one station's "
        "collocated frame, compute_statistics_from_collocated_df gives a row per experiment "
        "(R, R2, RMSE, MB, Bias, STD_dev, Mean, Min, Max, Average, Median, Count and the "
        "station metadata) and compute_statistics_from_collocated_df_with_obs_entry puts an "
        "observation row in front; compute_regional_statistics and "
        "compute_regional_statistics_from_collocated_dict pool the samples of every station "
        "with observations into one such table; compute_pearson_r and its variants give "
        "correlation coefficients (with a lag in months or in steps); plot_statistics draws "
        "the bar charts of a statistics file and save_stats writes the one-row summary file.");
    zeb::data_imports(b);
    b.import_as("matplotlib.pyplot", "plt");
    b.from_import("scipy.stats", {"pearsonr"});

    // Parameters given as bare names carry no default, so here all four are named without a
    // fallback value.
    b.def("plot_statistics", {"stats_file", "output_file", "save_plot_formats", "debug"},
          plot_statistics, kPlotStatisticsDoc);
    // Both regional names take regional_params but bind different C++ functions, so changing one
    // leaves the other unchanged.
    b.def("compute_regional_statistics", regional_params(), compute_regional_statistics,
          zeb::signed_doc(kRegionalDoc));
    b.def("compute_regional_statistics_from_collocated_dict", regional_params(),
          compute_regional_statistics_from_collocated_dict, zeb::signed_doc(kRegionalDictDoc));
    // The two builders differ only in the function they bind. The with_obs one puts an observation
    // row ahead of the experiment rows, as the module text says.
    b.def("compute_statistics_from_collocated_df", builder_params(),
          compute_statistics_from_collocated_df, zeb::signed_doc(kBuilderDoc));
    b.def("compute_statistics_from_collocated_df_with_obs_entry", builder_params(),
          compute_statistics_from_collocated_df_with_obs_entry,
          zeb::signed_doc(kBuilderWithObsDoc));
    b.def("compute_pearson_r", {"obs", "mod"}, compute_pearson_r);
    // Both shifted variants default shift to the int 0, which is a call with no lag.
    b.def("compute_pearson_r_with_shift",
          {"obs_series", "mod_series", Param("shift", py::int_(0))}, compute_pearson_r_with_shift,
          "Shift obs time series and recompute Pearson R.");
    b.def("compute_pearson_r_with_shift2", {"obs_vals", "mod_vals", Param("shift", py::int_(0))},
          compute_pearson_r_with_shift2, kShift2Doc);
    b.def("compute_pearson_r2", {"obs_vals", "mod_vals"}, compute_pearson_r2,
          "Computes Pearson correlation coefficient manually.");
    // save_stats reads the six keys R, R_squared, RMSE, MB, Bias and STD_dev from stats. It then
    // writes one row beside output_csv, renaming ".csv" to "_stats.csv" in the file name, so
    // "runs/a.csv" becomes "runs/a_stats.csv".
    b.def("save_stats", {"stats", "output_csv"}, save_stats,
          "Saves statistics of model values and observations for selected stations to a CSV "
          "file.");
}

}  // namespace

// The module is registered under the name statistics with body above as what sets it up.
ZEB_MODULE(statistics, body, "print")
