// common/figures.cpp: guarded pyplot figures and the per-format save loop.
#include "figures.hpp"

namespace zeb {

using namespace pybind11::literals;

std::unique_ptr<PlotFigure> subplots(const Call &c, const py::dict &kwargs, Loc loc) {
    py::object plt = c.g("plt", loc);
    c.at(loc);
    py::object before = py::set(plt.attr("get_fignums")());
    try {
        py::object made = plt.attr("subplots")(**kwargs);
        std::vector<py::object> pair = unpack(made, 2);
        return std::make_unique<PlotFigure>(pair[0], plt.attr("close"), pair[1]);
    } catch (py::error_already_set &) {
        for (const py::object &num : snapshot(plt.attr("get_fignums")()))
            if (!before.contains(num)) plt.attr("close")(num);
        throw;
    }
}

void save_each_format(const Call &c, const py::object &fig, py::handle formats,
                      const std::function<std::string(const py::object &fmt)> &file_name,
                      Loc loc) {
    c.at(loc);
    for (const py::object &fmt : snapshot(formats)) {
        c.at(loc);
        const std::string file = file_name(fmt);
        fig.attr("savefig")(text(file), "dpi"_a = 300, "bbox_inches"_a = "tight");
        c.info({"Saved: " + file, loc});
    }
}

}  // namespace zeb
