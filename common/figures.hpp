// common/figures.hpp: pyplot figures of the plot modules, opened under a guard that closes them
// on every path and saved once per requested image format. A plot module's body opens with
// zeb::plot_imports (imports.hpp).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "frame.hpp"
#include "imports.hpp"

namespace zeb {

// A pyplot figure and what was made beside it (one axes, or an array of them).
struct PlotFigure {
    PlotFigure(py::object figure, py::object closer, py::object axes_, const char *what)
        : fig(std::move(figure), std::move(closer), what), axes(std::move(axes_)) {}
    Closing fig;  // call fig.close() on the normal path; any error path closes it too
    py::object axes;
};

// The figure that `make(plt)` makes, `plt` being the calling module's `plt` global, with its
// result taken apart as (figure, axes) and the figure held in a guard that closes it through
// `plt.close` (`what` names it where a close fails in the guard's destructor). A failing call
// cannot hand back a figure it has already made: every figure that appeared during the call is
// then closed, and the error passes on unchanged.
using MakeFigure = std::function<py::object(const py::object &plt)>;
std::unique_ptr<PlotFigure> open_figure(const Call &c, const MakeFigure &make, const char *what,
                                        Loc loc = Loc::current());

// `plt.subplots(**kwargs)`, opened as open_figure opens it.
std::unique_ptr<PlotFigure> subplots(const Call &c, const py::dict &kwargs,
                                     Loc loc = Loc::current());

// Saves `fig` once per entry of `formats`, in order: `fig.savefig(<file>, dpi=300,
// bbox_inches="tight")` with <file> = file_name(format), then the info line "Saved: <file>".
// An empty list saves nothing and logs nothing.
void save_each_format(const Call &c, const py::object &fig, py::handle formats,
                      const std::function<std::string(const py::object &fmt)> &file_name,
                      Loc loc = Loc::current());

}  // namespace zeb
