// runtime/chartdefaults.cpp: the package's global matplotlib style.
#include "frame.hpp"

namespace {

py::object set_zeb_plot_style(zeb::Call &c) {
    // Loaded on first call, not with the module, so that importing us stays cheap.
    c.at();
    py::module_ plt = py::module_::import("matplotlib.pyplot");
    py::dict style;
    style["figure.dpi"] = 150;
    style["savefig.dpi"] = 300;
    style["font.size"] = 12;
    style["axes.titlesize"] = 14;
    style["axes.labelsize"] = 12;
    style["legend.fontsize"] = 10;
    style["xtick.labelsize"] = 10;
    style["ytick.labelsize"] = 10;
    style["figure.facecolor"] = "white";
    style["axes.edgecolor"] = "black";
    style["axes.linewidth"] = 0.8;
    style["legend.frameon"] = false;
    c.at();
    plt.attr("rcParams").attr("update")(style);
    return py::none();
}

void body(zeb::Body &b) {
    b.doc("The package's global plot style: set_zeb_plot_style() updates matplotlib's "
          "rcParams (resolution, font sizes, white figures, frameless legends) for every "
          "figure drawn afterwards.");
    b.def("set_zeb_plot_style", {}, set_zeb_plot_style);
}

}  // namespace

ZEB_MODULE(chartdefaults, body)
