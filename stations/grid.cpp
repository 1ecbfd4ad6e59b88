// stations/grid.cpp: stations on a grid (a value variable with "lat" and "lon" dimensions),
// inside its cells or not.
//
// A grid's cells reach, per axis, half a grid spacing beyond its outermost nodes (the spacing
// between the two outermost nodes at that end); a latitude row whose pole lies within one grid
// spacing reaches the pole, and an axis of a single node reaches station_radius. Longitudes
// that go all the way round (the gap between the last node and the first one a turn further
// east is no wider than a grid spacing) have no edge. A station inside the cells as given takes
// the nearest grid point with the literal selection, sel(..., method="nearest"), value for
// value. Otherwise its longitude is put into the grid's convention (0..360 when a grid
// longitude exceeds 180, else -180..180), a turn further east or west where the outermost cells
// reach past that convention's ends; a station in the gap of a grid that goes all the way round
// takes the nearer of the two nodes beside it. A station outside the cells gets no values from
// the grid, and each call names such stations in one warning line.
#include "extraction.hpp"

#include "arrays.hpp"
#include "longitudes.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zeb::stations {
namespace {

Axis make_axis(std::span<const double> values, double single_reach, bool latitude) {
    Axis a;
    std::vector<double> v(values.begin(), values.end());
    if (v.empty() || !std::all_of(v.begin(), v.end(), [](double x) { return std::isfinite(x); }))
        return a;
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
    const size_t n = v.size();
    a.known = true;
    a.lo = v.front();
    a.hi = v.back();
    if (n == 1) {
        a.reach_lo = a.reach_hi = std::isfinite(single_reach) ? std::max(single_reach, 0.0) : 0.0;
    } else {
        a.reach_lo = (v[1] - v[0]) / 2;
        a.reach_hi = (v[n - 1] - v[n - 2]) / 2;
    }
    if (latitude) {
        if (a.lo + 90 <= 2 * a.reach_lo) a.reach_lo = std::max(a.reach_lo, a.lo + 90);
        if (90 - a.hi <= 2 * a.reach_hi) a.reach_hi = std::max(a.reach_hi, 90 - a.hi);
    } else {
        a.to_360 = a.hi > 180;
        a.round = n > 1 && 360 - (a.hi - a.lo) <= 2 * std::max(a.reach_lo, a.reach_hi) + 1e-9;
    }
    return a;
}

bool within(const Axis &a, double x) {
    return x >= a.lo - a.reach_lo && x <= a.hi + a.reach_hi;
}

}  // namespace

std::optional<double> grid_longitude(const GridAxes &g, double lat, double lon) {
    if (g.lat.known && !within(g.lat, lat)) return std::nullopt;
    if (!g.lon.known) return lon;
    // Inside the cells as given, the station is looked up as given; else in the grid's
    // convention, where a cell at the edge of the convention reaches past it (west of 0,
    // east of 180).
    const double x = lon::in_convention(lon, g.lon.to_360);
    for (const double candidate : {lon, x, x + 360, x - 360})
        if (within(g.lon, candidate)) return candidate;
    if (!g.lon.round || !std::isfinite(x)) return std::nullopt;
    // In the seam: east of the last node and west of the first one a turn further on.
    const double past_last = std::fmod(x - g.lon.hi + 720, 360);
    const double before_first = std::fmod(g.lon.lo - x + 720, 360);
    return before_first < past_last ? g.lon.lo : g.lon.hi;
}

py::object in_longitude_order(const Call &c, const py::object &var) {
    c.at();
    py::object indexes = var.attr("indexes");
    if (!indexes.contains("lon")) return var;
    py::object index = indexes[py::str("lon")];
    auto one_way = [&](const py::object &i) {
        c.at();
        return truth(i.attr("is_monotonic_increasing")) ||
               truth(i.attr("is_monotonic_decreasing"));
    };
    if (one_way(index)) return var;
    py::object np = c.g("np");
    c.at();
    py::object nodes = index.attr("to_numpy")();
    py::object other = lon::each_in_convention(np, nodes, !lon::zero_to_360(np, nodes));
    py::object relabelled = c.g("pd").attr("Index")(other);
    c.at();
    if (!one_way(relabelled) || !truth(relabelled.attr("is_unique")))
        raise(PyExc_ValueError,
              "Longitude coordinate 'lon' runs in order in neither convention (-180..180 nor "
              "0..360): no nearest grid point can be selected on it");
    py::dict lon;
    lon["lon"] = other;
    c.at();
    return var.attr("assign_coords")(lon);
}

std::optional<GridAxes> grid_axes(const Call &c, const py::object &given, double single_reach) {
    c.at();
    py::object dims = given.attr("dims");
    if (!dims.contains("lat") || !dims.contains("lon")) return std::nullopt;
    const py::object var = in_longitude_order(c, given);
    py::object coords = var.attr("coords");
    auto axis = [&](const char *name, bool latitude) {
        if (!coords.contains(name)) return Axis{};
        c.at();
        const std::optional<py::object> nodes =
            number_array(c, coords[py::str(name)].attr("values"));
        if (!nodes) return Axis{};
        const Doubles d = as_doubles(c.g("np"), *nodes);
        return make_axis(d.v, single_reach, latitude);
    };
    return GridAxes{axis("lat", true), axis("lon", false)};
}

std::optional<double> as_number(const Call &c, py::handle value) {
    try {
        return c.builtin("float")(value).cast<double>();
    } catch (py::error_already_set &e) {
        if (!is_exception(e)) throw;
    }
    return std::nullopt;
}

void warn_outside(const Call &c, const std::vector<std::string> &site_ids) {
    if (site_ids.empty()) return;
    constexpr size_t kNamed = 10;
    std::string line = "No values for stations outside the grid (" +
                       std::to_string(site_ids.size()) + "): ";
    for (size_t i = 0; i < site_ids.size() && i < kNamed; ++i)
        line += (i ? ", " : "") + site_ids[i];
    if (site_ids.size() > kNamed)
        line += " and " + std::to_string(site_ids.size() - kNamed) + " more";
    c.warning(line);
}

}  // namespace zeb::stations
