// common/figures.cpp: guarded pyplot figures and the per-format save loop.
#include "figures.hpp"

namespace zeb {

using namespace pybind11::literals;

// Takes a set of the open figure numbers before `make` runs, so that if it raises a Python error,
// each figure number absent from that set is closed before the error is rethrown. Example: figures
// {1} open, `make` opens 2 and then fails, so only figure 2 is closed. On success the figure is
// handed to a PlotFigure guard and nothing is closed here.
std::unique_ptr<PlotFigure> open_figure(const Call &c, const MakeFigure &make, const char *what,
                                        Loc loc) {
    py::object plt = c.g("plt", loc);
    py::object before = py::set(plt.attr("get_fignums")());
    try {
        py::object made = make(plt);
        std::vector<py::object> pair = unpack(made, 2, loc);
        return std::make_unique<PlotFigure>(pair[0], plt.attr("close"), pair[1], what);
    } catch (py::error_already_set &) {
        for (const py::object &num : snapshot(plt.attr("get_fignums")(), loc))
            if (!before.contains(num)) plt.attr("close")(num);
        throw;
    }
}

std::unique_ptr<PlotFigure> subplots(const Call &c, const py::dict &kwargs, Loc loc) {
    return open_figure(
        c, [&kwargs](const py::object &plt) { return plt.attr("subplots")(**kwargs); },
        "closing a figure", loc);
}

// The formats are copied by `snapshot` before the loop, so file_name or savefig cannot change
// which formats get saved. `c.at(loc)` records the location before savefig, so an error there is
// traced to the caller's line.
void save_each_format(const Call &c, const py::object &fig, py::handle formats,
                      const std::function<std::string(const py::object &fmt)> &file_name,
                      Loc loc) {
    for (const py::object &fmt : snapshot(formats, loc)) {
        const std::string file = file_name(fmt);
        c.at(loc);
        fig.attr("savefig")(text(file), "dpi"_a = 300, "bbox_inches"_a = "tight");
        c.info({"Saved: " + file, loc});
    }
}

}  // namespace zeb
