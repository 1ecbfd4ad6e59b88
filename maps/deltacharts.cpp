// maps/deltacharts.cpp: a bias map from a saved bias table (CSV or NetCDF): the bias of each
// point at its observation coordinates on a diverging colour scale centred on zero.
#include <string>

#include "frame.hpp"
#include "imports.hpp"
#include "map_frame.hpp"

namespace {

using namespace pybind11::literals;

py::object plot_bias_from_file(zeb::Call &c) {
    auto [bias_file, var, output_base, save_formats] = c.args<4>();
    c.start_banner(true);
    // The bias table names no region, time average or experiment: these stand as words.
    const std::string time_avg = "time_avg", region = "region", exp = "exp";

    py::object df_bias;
    py::object units = py::str("");
    c.at();
    const bool is_csv = zeb::truth(bias_file.attr("endswith")(".csv"));
    c.at();
    const bool is_netcdf = !is_csv && zeb::truth(bias_file.attr("endswith")(".nc"));
    if (is_csv) {
        df_bias = c.g("pd").attr("read_csv")(bias_file);
    } else if (is_netcdf) {
        // Read whole and closed; a classic-format file cut short would draw its missing part
        // as zero biases, and is refused.
        py::object ds = zeb::load_netcdf(bias_file, false);
        c.at();
        df_bias = ds.attr("to_dataframe")().attr("reset_index")();
        // Only a NetCDF table can say what unit its bias is in.
        if (ds.attr("variables").contains("bias"))
            units = ds[py::str("bias")].attr("attrs").attr("get")("units", "");
    } else {
        c.print("[ERROR] Could not load bias file: ", bias_file);
        return py::none();
    }

    c.at();
    py::object lon = df_bias[py::str("lon_obs")], lat = df_bias[py::str("lat_obs")],
               bias = df_bias[py::str("bias")];
    // The table names no region: the map frames its points, centred on 180 where they lie
    // closer together across it.
    py::object projection = zeb::map::projection_around(c, lon, lat);

    py::object plt = c.g("plt");
    c.at();
    zeb::Closing fig(plt.attr("figure")("figsize"_a = py::make_tuple(10, 6)), plt.attr("close"),
                     "closing a bias map");
    py::object ax = c.g("plt").attr("axes")("projection"_a = projection);

    py::object cmap = c.g("plt").attr("cm").attr("RdBu_r");
    py::object norm = c.g("colors").attr("TwoSlopeNorm")("vmin"_a = -50, "vcenter"_a = 0,
                                                         "vmax"_a = 50);
    const zeb::map::Placed points =
        zeb::map::place(c, ax, lon, py::dict("c"_a = bias, "cmap"_a = cmap, "norm"_a = norm));
    c.at();
    py::object sc = ax.attr("scatter")(points.x, lat, **points.keywords);

    ax.attr("add_feature")(c.g("cfeature").attr("COASTLINE"));
    ax.attr("add_feature")(c.g("cfeature").attr("BORDERS"), "linestyle"_a = ":");
    c.at();
    ax.attr("gridlines")("draw_labels"_a = true);

    const std::string var_text = zeb::format(var);
    c.g("plt").attr("colorbar")(sc, "orientation"_a = "vertical",
                                "label"_a = zeb::text(zeb::cat(var_text, " Bias (", units, ")")));
    c.g("plt").attr("title")(
        zeb::text("Bias " + exp + " - " + var_text + " - " + region + " (" + time_avg + ")"));
    c.g("plt").attr("tight_layout")();

    // The variable is one part of the file's name ("NO2/NOx" must not name a folder).
    const std::string output_file_base =
        zeb::cat(output_base, "_", region, "_", zeb::file_name_component(var_text), "_",
                 time_avg, "_BIAS_", exp);
    c.at();
    std::string saved;
    for (py::handle h : py::iter(save_formats)) {
        py::object fmt = py::reinterpret_borrow<py::object>(h);
        const std::string output_file = zeb::cat(output_file_base, ".", fmt);
        c.g("plt").attr("savefig")(zeb::text(output_file));
        c.info("Saved bias plot: ", output_file);
        saved += (saved.empty() ? "" : ", ") + output_file;
    }
    fig.close();
    // An empty table, or one without a single bias at a place, still gives its (blank) map.
    c.at();
    py::object drawn = bias.attr("notna")() & lon.attr("notna")() & lat.attr("notna")();
    if (!saved.empty() && !zeb::truth(drawn.attr("any")()))
        c.warning("Bias map saved with no values (no point of ", bias_file, " has a bias): ",
                  saved);
    c.end_banner(true);
    return py::none();
}

void body(zeb::Body &b) {
    b.doc("Bias maps: plot_bias_from_file draws the \"bias\" column of a saved bias table at "
          "its observation coordinates (\"lon_obs\", \"lat_obs\") on a diverging colour scale "
          "from -50 to +50 and saves the map once per requested format.");
    zeb::plot_imports(b);
    b.from_import("datetime", {"datetime"});
    b.from_import("mpl_toolkits.axes_grid1", {"make_axes_locatable"});
    b.from_import("zeb.py.io", {"read_data", "save_data"});
    b.def("plot_bias_from_file",
          {"bias_file", "var", "output_base",
           zeb::Param("save_formats", py::list(py::make_tuple("png", "pdf")))},
          plot_bias_from_file);
    b.constant("__test__", py::dict());
}

}  // namespace

ZEB_MODULE(deltacharts, body, "print")
