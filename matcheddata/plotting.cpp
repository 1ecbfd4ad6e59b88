// matcheddata/plotting.cpp: matched model tables written under the run's names, bias maps and
// scatter plots per experiment, and model field maps.
#include "frame.hpp"
#include "imports.hpp"
#include "map_frame.hpp"
#include "pairs.hpp"
#include "writes.hpp"

#include <string>
#include <vector>

namespace {

using namespace pybind11::literals;
using zeb::Arg;
using zeb::Flag;
using zeb::Param;

// "<output_base>_<region>_<var>_<time_avg>_": the values after the base are one file-name
// component each.
std::string run_stem(const py::object &output_base, const py::object &region,
                     const py::object &var, const py::object &time_avg) {
    // Only output_base is used as given, so it may carry folders; region, var and time_avg each
    // pass through file_name_component, so a slash in a variable such as "NO2/NOx" cannot open a
    // folder. With output_base "out/run", region "EU", var "O3" and time_avg "daily", the stem is
    // "out/run_EU_O3_daily_".
    return zeb::format(output_base) + "_" + zeb::file_name_component(zeb::format(region)) + "_" +
           zeb::file_name_component(zeb::format(var)) + "_" +
           zeb::file_name_component(zeb::format(time_avg)) + "_";
}

// ---------------------------------------------------------------------------------------------
// Matched model tables

py::object process_time_series(zeb::Call &c) {
    // Arguments arrive in this order; debug is taken as a flag and gates the banner and the
    // per-file debug lines.
    auto [matched_obs_file, matched_model_files, region, var, time_avg, output_base,
          save_data_format, debug] = c.args<Arg, Arg, Arg, Arg, Arg, Arg, Arg, Flag>();
    c.start_banner(debug);
    // A matched observation table that cannot be read gives None here; then no experiment is read
    // and nothing is written.
    py::object df_obs = c.g("load_matched_data")(matched_obs_file, "debug"_a = debug);
    if (df_obs.is_none()) {
        c.warning("No matched obs data for ", var, " ", region);
        return py::none();
    }
    // The stem is built once; each experiment adds its own name component and then the extension
    // "_mod.<format>".
    const std::string stem = run_stem(output_base, region, var, time_avg);
    const std::string extension = zeb::cat("_mod.", save_data_format);
    c.at();
    // Only the exact word "csv" selects CSV; any other value, "CSV" and "nc" included, takes the
    // NetCDF branch.
    const bool csv = save_data_format.obj().equal(py::str("csv"));

    // Each entry pairs an experiment name with its matched model file. An experiment whose file
    // gives None is skipped without a log line, and the others still run.
    for (const auto &[exp, model_file] : zeb::items(matched_model_files)) {
        py::object df_mod = c.g("load_matched_data")(model_file, "debug"_a = debug);
        if (df_mod.is_none()) continue;
        // For experiment "exp1" with the stem above and format "csv", the file is
        // "out/run_EU_O3_daily_exp1_mod.csv".
        const std::string file = stem + zeb::file_name_component(zeb::format(exp)) + extension;
        if (csv) {
            zeb::csv_beside(c, df_mod, file);
        } else {
            c.at();
            // The table is indexed by its "time" column before conversion, so the NetCDF file has
            // time as its dimension, and a model table without a "time" column fails here.
            zeb::netcdf_beside(c, df_mod.attr("set_index")("time").attr("to_xarray")(), file);
        }
        if (debug) c.debug("Saved processed model data: ", file);
    }
    c.end_banner(debug);
    return py::none();
}

// ---------------------------------------------------------------------------------------------
// Bias maps and scatter plots

// One of the two comparison plots: its figure, its drawing on that figure (the current one),
// its file tag and its log line.
struct Comparison {
    int width, height;  // inches
    bool positions;     // draws at the stations' "lat" and "lon", which both tables must hold
    // Called with the comparison's figure already open as pyplot's current figure, so its pyplot
    // calls land on that figure; it receives the merged frame and the texts, already formatted,
    // for labels and titles.
    void (*draw)(zeb::Call &, const py::object &df_merged, const std::string &var,
                 const std::string &title_tail, const std::string &exp);
    const char *tag;
    const char *saved;
};

// Writes a "bias" column into the merged frame, model minus observation: a model value of 42
// against an observation of 30 gives 12.
void draw_bias(zeb::Call &c, const py::object &df, const std::string &var,
               const std::string &title_tail, const std::string &exp) {
    c.at();
    df["bias"] = df[zeb::text(var + "_mod")] - df[zeb::text(var + "_obs")];
    py::object ax = c.g("plt").attr("axes")("projection"_a = c.g("ccrs").attr("PlateCarree")());
    c.at();
    // Positions come from the merged frame's "lon_obs" and "lat_obs". The colour scale is fixed at
    // -50 to 50 whatever the variable, so larger biases take the end colours.
    py::object sc = ax.attr("scatter")(df["lon_obs"], df["lat_obs"], "c"_a = df["bias"],
                                       "cmap"_a = "RdBu_r", "s"_a = 50, "edgecolor"_a = "black",
                                       "vmin"_a = -50, "vmax"_a = 50);
    py::object cfeature = c.g("cfeature");
    c.at();
    ax.attr("add_feature")(cfeature.attr("COASTLINE"));
    ax.attr("add_feature")(cfeature.attr("BORDERS"), "linestyle"_a = ":");
    ax.attr("gridlines")("draw_labels"_a = true);
    // The colour bar's label names the variable only; no unit is read from the matched tables.
    c.g("plt").attr("colorbar")(sc, "label"_a = zeb::text("Bias (" + var + ")"));
    c.at();
    ax.attr("set_title")(zeb::text("Bias " + exp + " - " + title_tail));
    c.g("plt").attr("tight_layout")();
}

void draw_scatter(zeb::Call &c, const py::object &df, const std::string &var,
                  const std::string &title_tail, const std::string &exp) {
    py::object plt = c.g("plt");
    c.at();
    // The merged frame holds the two sides as "<var>_obs" and "<var>_mod", both required here.
    py::object obs = df[zeb::text(var + "_obs")];
    py::object mod = df[zeb::text(var + "_mod")];
    plt.attr("scatter")(obs, mod, "edgecolors"_a = "black", "alpha"_a = 0.7);
    // The 1:1 line spans the observed range only.
    py::object top = obs.attr("max")();
    // With an observed maximum of 80 the dashed line runs from (0, 0) to (80, 80); model values
    // above 80 lie beyond its end.
    plt.attr("plot")(py::make_tuple(0, top), py::make_tuple(0, top), "k--");
    plt.attr("xlabel")("Observation");
    plt.attr("ylabel")("Model");
    plt.attr("grid")(true);
    plt.attr("title")(zeb::text("Scatter " + exp + " - " + title_tail));
    plt.attr("tight_layout")();
}

// The bias map is 10 by 6 inches and needs positions, so both tables are checked for "lat" and
// "lon" as well before any figure opens; files get the tag "BIAS".
constexpr Comparison kBias{10, 6, true, draw_bias, "BIAS", "Saved bias plot: "};
// The scatter plot is square, 8 by 8 inches, needs no positions and tags its files "SCATTER".
constexpr Comparison kScatter{8, 8, false, draw_scatter, "SCATTER", "Saved scatter plot: "};

// The steps both comparison plots share: the observation gate, one merged frame and one
// figure per readable experiment, saved once per format and closed also when a step fails.
py::object compare_per_experiment(zeb::Call &c, const Comparison &kind) {
    auto [matched_obs_file, matched_model_files, region, var, time_avg, output_base,
          save_formats, debug] = c.args<Arg, Arg, Arg, Arg, Arg, Arg, Arg, Flag>();
    c.start_banner(debug);
    py::object df_obs = c.g("load_matched_data")(matched_obs_file, "debug"_a = debug);
    if (df_obs.is_none()) {
        c.warning("No matched observation data for ", var, " ", region);
        return py::none();
    }
    // Every matched table must hold "station_id", "time" and the variable's column; the bias map
    // adds "lat" and "lon".
    std::vector<py::object> needed = {py::str("station_id"), py::str("time"), var};
    if (kind.positions) needed.insert(needed.end(), {py::str("lat"), py::str("lon")});
    // The observation table is checked once, before any model file is read.
    zeb::check_matched_table(c, df_obs, matched_obs_file, needed, var);
    const std::string var_text = zeb::format(var);
    // For var "O3", region "EU" and time_avg "daily" the tail is "O3 - EU (daily)", shared by
    // every experiment's title.
    const std::string title_tail = zeb::cat(var_text, " - ", region, " (", time_avg, ")");
    // The kind's tag follows the run stem, e.g. "out/run_EU_O3_daily_BIAS_", and the experiment
    // name completes it per file.
    const std::string stem = run_stem(output_base, region, var, time_avg) + kind.tag + "_";

    for (const auto &[exp, file_path] : zeb::items(matched_model_files)) {
        py::object df_mod = c.g("load_matched_data")(file_path, "debug"_a = debug);
        if (df_mod.is_none()) continue;
        zeb::check_matched_table(c, df_mod, file_path, needed, var);
        // Each model table is checked against the same columns and then paired with the one
        // observation table; the observation frame is reused for every experiment.
        py::object df_merged = zeb::pair_matched(c, df_obs, df_mod);
        const std::string exp_text = zeb::format(exp);
        py::object plt = c.g("plt");
        c.at();
        py::object size = py::make_tuple(kind.width, kind.height);
        // The figure is made before draw is called, so the drawing's pyplot calls go to it and not
        // to one left over from an earlier experiment.
        zeb::Closing figure(plt.attr("figure")("figsize"_a = size), plt.attr("close"),
                            "closing a figure");
        kind.draw(c, df_merged, var_text, title_tail, exp_text);
        const std::string base = stem + zeb::file_name_component(exp_text);
        // One file per format through pyplot's current figure at its default resolution: with
        // formats png and pdf, experiment "exp1" gives "..._BIAS_exp1.png" and
        // "..._BIAS_exp1.pdf".
        for (const py::object &fmt : zeb::snapshot(save_formats)) {
            const std::string file = zeb::cat(base, ".", fmt);
            c.g("plt").attr("savefig")(zeb::text(file));
            c.info(kind.saved, file);
        }
        // Closed after its last save, so each experiment starts from a new figure.
        figure.close();
    }
    c.end_banner(debug);
    return py::none();
}

// Both entry points share every step and differ only in the Comparison they pass.
py::object process_bias_plot(zeb::Call &c) { return compare_per_experiment(c, kBias); }
py::object process_scatter_plot(zeb::Call &c) { return compare_per_experiment(c, kScatter); }

// ---------------------------------------------------------------------------------------------
// Model field map

// The model field to draw, read from the dataset with the names the map needs.
struct ModelField {
    // lat and lon are the dataset's coordinate arrays; values is the field with its length-1
    // dimensions dropped.
    py::object lat, lon, values;
    std::vector<py::object> bounds;  // lat_min, lat_max, lon_min, lon_max
    // variable keeps the requested name, not the mapped one; region holds the readable region
    // name; all three serve titles and file names.
    std::string variable, exp, region;
};

// "time: 36, lat: 11, lon: 16": a field's dimensions with their lengths.
std::string sizes_text(const py::object &field) {
    std::string out;
    // Dimensions appear in the order the field's sizes mapping gives them.
    for (const auto &[dim, size] : zeb::items(field.attr("sizes"))) {
        if (!out.empty()) out += ", ";
        out += zeb::str(dim) + ": " + zeb::str(size);
    }
    return out;
}

// A map draws a field of two dimensions, latitude by longitude, of two points or more each,
// once its dimensions of length 1 are dropped. Anything else is refused before a figure opens,
// in words that say what the field holds and what a map needs, with the error types the mesh
// drawing gave: a ValueError for fewer dimensions (one grid point, one row), a TypeError for
// more (time steps or levels left), and for a single row or column beside such a dimension.
void check_drawable(zeb::Call &c, const ModelField &f, const py::object &field,
                    const py::object &mapped_varname) {
    c.at();
    // Counted after squeeze, so a time axis of length 1 no longer counts.
    const Py_ssize_t ndim = f.values.attr("ndim").cast<Py_ssize_t>();
    py::set coordinate_dims;
    // The union of the dimensions of both coordinates: for one-dimensional coordinates these are
    // the grid's two dimensions.
    for (const py::object &dim : zeb::snapshot(f.lat.attr("dims"))) coordinate_dims.add(dim);
    for (const py::object &dim : zeb::snapshot(f.lon.attr("dims"))) coordinate_dims.add(dim);
    py::object kept = f.values.attr("dims");
    // The field's other dimensions, and whether a coordinate's dimension went with length 1.
    std::vector<std::string> extra;
    // Dimensions left after squeeze that belong to neither coordinate, e.g. "time" of length 36 or
    // a level axis.
    for (const py::object &dim : zeb::snapshot(kept))
        if (!coordinate_dims.contains(dim)) extra.push_back(zeb::str(dim));
    bool single_row = false;
    // True when squeeze dropped a latitude or longitude dimension because it held a single point.
    for (const py::object &dim : zeb::snapshot(field.attr("dims")))
        if (coordinate_dims.contains(dim) && !zeb::contains(kept, dim)) single_row = true;
    // Accepted: (time 1, lat 11, lon 16) squeezes to (lat, lon) with nothing extra. Refused: (time
    // 36, lat 1, lon 16) squeezes to two dimensions but one is time and a row was dropped.
    if (ndim == 2 && (extra.empty() || !single_row)) return;

    std::string message = zeb::cat("Cannot draw ", f.variable, " (field ",
                                    zeb::repr(mapped_varname), ") as a map: its dimensions are (",
                                    sizes_text(field),
                                    "); a map needs two dimensions, latitude by longitude, of "
                                    "two points or more each");
    // The hint to pick or average a step is given only when no coordinate was dropped and other
    // dimensions remain, as with (time 36, lat 11, lon 16).
    if (ndim > 2 && !single_row && !extra.empty()) {
        message += ": pick or average one step of ";
        for (size_t i = 0; i < extra.size(); ++i)
            message += (i == 0 ? "" : i + 1 == extra.size() ? " and " : ", ") + extra[i];
        message += " first";
    }
    // Fewer than two dimensions raise ValueError; two or more, including the two-dimensional case
    // with a dropped row, raise TypeError.
    zeb::raise(ndim < 2 ? PyExc_ValueError : PyExc_TypeError, message);
}

ModelField read_model_field(zeb::Call &c, zeb::Arg ds_model, zeb::Arg region, zeb::Arg variable,
                            zeb::Arg data_type, zeb::Arg region_bounds, zeb::Arg exp_name,
                            bool debug) {
    ModelField f;
    py::object readable_region = c.g("get_readable_region_name")(region);
    py::object mapping = c.g("get_variable_mapping")("data_type"_a = data_type,
                                                      "region"_a = region,
                                                      "variable"_a = variable);
    c.at();
    // The mapping gives the dataset's name for the variable; the requested name stays in
    // f.variable for titles and files.
    py::object mapped_varname = mapping["mapped_name"];
    f.variable = zeb::format(variable);
    if (debug)
        c.debug("Mapping variable ", f.variable, " \u2794 ", mapped_varname, " for plotting");
    // Exactly four bounds are expected, in the order lat_min, lat_max, lon_min, lon_max.
    f.bounds = zeb::unpack(region_bounds, 4);
    c.at();
    py::object coords = ds_model.attr("coords");
    // "lat" and "lon" are preferred, with "latitude" and "longitude" as the fallback; a dataset
    // with neither fails at this lookup.
    f.lat = ds_model.obj()[coords.contains("lat") ? "lat" : "latitude"];
    c.at();
    f.lon = ds_model.obj()[coords.contains("lon") ? "lon" : "longitude"];
    c.at();
    py::object field = ds_model.obj()[mapped_varname];
    f.values = field.attr("squeeze")();
    // Checked before any figure exists, so a refused field leaves no open figure.
    check_drawable(c, f, field, mapped_varname);
    f.exp = zeb::format(exp_name);
    f.region = zeb::format(readable_region);
    if (debug)
        c.debug("Plotting model map for experiment ", f.exp, ", variable ", mapped_varname,
                " over ", f.region);
    return f;
}

// The field over the region with its colour bar, coast lines, borders and grid lines.
void draw_field(zeb::Call &c, const py::object &ax, const ModelField &f) {
    // The keywords from mesh_in_degrees for this axes, merged with the colour map and shading, go
    // whole to pcolormesh.
    py::dict style = zeb::map::mesh_in_degrees(
        c, ax, py::dict("cmap"_a = "viridis", "shading"_a = "auto"));
    c.at();
    py::object pcm = ax.attr("pcolormesh")(f.lon, f.lat, f.values, **style);
    c.at();
    // The unit is the field's "units" attribute; without it the label reads like "O3 ()".
    py::object units = f.values.attr("attrs").attr("get")("units", "");
    c.g("plt").attr("colorbar")(pcm, "ax"_a = ax, "orientation"_a = "vertical",
                                "label"_a = zeb::text(zeb::cat(f.variable, " (", units, ")")));
    py::object cfeature = c.g("cfeature");
    c.at();
    ax.attr("add_feature")(cfeature.attr("COASTLINE"));
    ax.attr("add_feature")(cfeature.attr("BORDERS"), "linestyle"_a = ":");
    ax.attr("gridlines")("draw_labels"_a = true);
}

// The stations with both coordinates as red dots, with a legend, where there are any.
void mark_stations(zeb::Call &c, const py::object &ax, zeb::Arg station_coords) {
    // None or an empty collection of stations draws no marks and no legend.
    if (!zeb::truth(station_coords)) return;
    py::list lats, lons;
    for (const py::object &station : zeb::snapshot(station_coords)) {
        c.at();
        // Each station must have "lat" and "lon" keys; a station whose either value is None is
        // left out, so lats and lons stay the same length.
        py::object s_lat = station["lat"];
        if (s_lat.is_none()) continue;
        py::object s_lon = station["lon"];
        if (s_lon.is_none()) continue;
        lats.append(s_lat);
        lons.append(s_lon);
    }
    c.at();
    // Markers and the legend appear only when at least one station has both coordinates.
    if (py::len(lats) > 0 && py::len(lons) > 0) {
        // place gives the x positions where the map shows these longitudes, with the scatter
        // keywords to use.
        const zeb::map::Placed marks = zeb::map::place(
            c, ax, lons,
            py::dict("color"_a = "red", "marker"_a = "o", "s"_a = 20, "edgecolor"_a = "black",
                     "label"_a = "Stations"));
        c.at();
        ax.attr("scatter")(marks.x, lats, **marks.keywords);
        ax.attr("legend")("loc"_a = "lower left");
    }
}

py::object process_model_map_plot(zeb::Call &c) {
    auto [ds_model, region, variable, data_type, time_avg, output_base, save_formats,
          start_date, end_date, region_bounds, station_coords, exp_name, debug] =
        c.args<Arg, Arg, Arg, Arg, Arg, Arg, Arg, Arg, Arg, Arg, Arg, Arg, Flag>();
    (void)start_date;
    (void)end_date;
    c.start_banner(debug);
    // Without a dataset the call warns with the experiment's name and returns before reading the
    // field or making a figure.
    if (ds_model.is_none()) {
        c.warning("No model data to plot for ", exp_name);
        return py::none();
    }
    // Reading may raise on a field that is not a map; this happens before the figure below is
    // opened.
    const ModelField field = read_model_field(c, ds_model, region, variable, data_type,
                                              region_bounds, exp_name, debug);

    py::object plt = c.g("plt");
    c.at();
    zeb::Closing fig(plt.attr("figure")("figsize"_a = py::make_tuple(10, 6)), plt.attr("close"),
                     "closing a figure");
    // The region's map (map_frame.hpp): a band across the date line in one piece, centred on it.
    const zeb::map::RegionMap map = zeb::map::region_map(c, field.bounds);
    // The axes take the region map's projection, and set_extent then frames them to the bounds.
    py::object ax = c.g("plt").attr("axes")("projection"_a = map.projection);
    map.set_extent(ax);
    draw_field(c, ax, field);
    mark_stations(c, ax, station_coords);
    ax.attr("set_title")(zeb::text(zeb::cat(field.exp, " - ", field.variable, " over ",
                                            field.region, " (", time_avg, ")")));
    c.g("plt").attr("tight_layout")();

    // With output_base "out/run", region "EU", variable "O3" and exp_name "exp1" the base is
    // "out/run_model_EU_O3_exp1.", each format following the dot.
    const std::string base = zeb::cat(output_base, "_model_",
                                      zeb::file_name_component(zeb::format(region)), "_",
                                      zeb::file_name_component(field.variable), "_",
                                      zeb::file_name_component(field.exp), ".");
    std::string saved;
    for (const py::object &fmt : zeb::snapshot(save_formats)) {
        const std::string output_file = zeb::cat(base, fmt);
        // Saved through the figure itself at 300 dpi with a tight box, unlike the comparison
        // plots, which save pyplot's current figure at the default resolution.
        fig.get().attr("savefig")(zeb::text(output_file), "dpi"_a = 300,
                                  "bbox_inches"_a = "tight");
        if (debug) c.debug("Saved model map plot: ", output_file);
        // The saved names are collected for the empty-field warning below.
        saved += (saved.empty() ? "" : ", ") + output_file;
    }
    // Closed before the value check, so the warning comes after every file is written and the
    // figure is gone.
    fig.close();
    // A field without a single value still gives its map, which shows nothing but the coasts.
    c.at();
    // The warning needs at least one saved file and not a single non-null value in the squeezed
    // field.
    if (!saved.empty() && !zeb::truth(field.values.attr("notnull")().attr("any")()))
        c.warning("Model map saved with no values (every value of ", field.variable,
                  " is missing): ", saved);
    c.end_banner(debug);
    return py::none();
}

// ---------------------------------------------------------------------------------------------
// Module body

void body(zeb::Body &b) {
    b.doc("Matched-data plots: process_time_series writes each experiment's matched table again "
          "under the run's naming (CSV or NetCDF); process_bias_plot and process_scatter_plot "
          "draw, per experiment, a bias map (model minus observation at the stations) and a "
          "scatter plot of model against observation from the matched tables; "
          "process_model_map_plot draws a model field over a region with the stations on it.");
    // plot_imports and the imports below give the module the names looked up through c.g, such as
    // load_matched_data and get_variable_mapping.
    zeb::plot_imports(b);
    b.from_import("datetime", {"datetime"});
    b.from_import("mpl_toolkits.axes_grid1", {"make_axes_locatable"});
    b.from_import("zeb.py.matched", {"load_matched_data"});
    b.from_import("zeb.py.io", {"read_data", "save_data"});
    b.from_import("zeb.py.style", {"get_readable_region_name", "get_variable_mapping"});

    // save_data_format defaults to "csv" and debug to false; the docstring states the file name
    // that run_stem and the loop build.
    b.def("process_time_series",
          {"matched_obs_file", "matched_model_files", "region", "var", "time_avg", "output_base",
           Param("save_data_format", py::str("csv")), Param("debug", py::bool_(false))},
          process_time_series,
          "Save each experiment's matched model data under the run's naming.\n"
          "\n"
          "Writes <output_base>_<region>_<var>_<time_avg>_<exp>_mod.<save_data_format>; "
          "'csv' writes CSV, any other word NetCDF. Nothing is written when the matched "
          "observation data cannot be read.");
    // The bias and the scatter plot take the same arguments.
    const std::vector<Param> comparison_params = {
        "matched_obs_file", "matched_model_files", "region", "var", "time_avg", "output_base",
        "save_formats", Param("debug", py::bool_(false))};
    // Both functions register from one parameter list, so a change to it changes both signatures.
    b.def("process_bias_plot", comparison_params, process_bias_plot,
          "Bias map (model minus observation) per experiment from matched data.\n"
          "\n"
          "Saves <output_base>_<region>_<var>_<time_avg>_BIAS_<exp>.<fmt> for each format.");
    b.def("process_scatter_plot", comparison_params, process_scatter_plot,
          "Scatter plot of model against observation per experiment from matched data.\n"
          "\n"
          "Saves <output_base>_<region>_<var>_<time_avg>_SCATTER_<exp>.<fmt> for each format.");
    // station_coords defaults to None, which draws no stations, and exp_name to "EXP", which
    // appears in the title and the file name.
    b.def("process_model_map_plot",
          {"ds_model", "region", "variable", "data_type", "time_avg", "output_base",
           "save_formats", "start_date", "end_date", "region_bounds",
           Param("station_coords", py::none()), Param("exp_name", py::str("EXP")),
           Param("debug", py::bool_(false))},
          process_model_map_plot,
          "Map of a model field over the region, with the stations marked.\n"
          "\n"
          "Saves <output_base>_model_<region>_<variable>_<exp_name>.<fmt> for each format. "
          "The bounds name the band that runs east from min_lon to max_lon in any spelling "
          "(120 to -120 and 120 to 240 alike; a whole turn, or 180 to -180, the globe). A band "
          "across the date line is shown centred on it, the field placed on it from its "
          "longitudes (-180..180 or 0..360). A station stands where the map shows its "
          "longitude, in any spelling (-180 at a map's 180 edge). The field must be "
          "two-dimensional "
          "(latitude by longitude) once its dimensions of length 1 are dropped: one of fewer "
          "dimensions raises ValueError, one of more (time steps or levels left) TypeError, "
          "before any figure is made. A map of a field without values is saved with a "
          "warning.");
}

}  // namespace

ZEB_MODULE(plotting, body)
