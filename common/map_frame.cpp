// common/map_frame.cpp: the plate carree frame of the package's maps (map_frame.hpp).
#include "map_frame.hpp"

#include <algorithm>
#include <cmath>

namespace zeb::map {

using namespace pybind11::literals;

namespace {

// A plate carree projection centred on `centre`; the plain one on 0.
py::object plate_carree(const Call &c, double centre, Loc loc) {
    py::object ccrs = c.g("ccrs", loc);
    note(loc);
    if (centre == 0) return ccrs.attr("PlateCarree")();
    return ccrs.attr("PlateCarree")("central_longitude"_a = centre);
}

}  // namespace

py::object Frame::x(const Call &c, py::handle lon, Loc loc) const {
    py::object np = c.g("np", loc);
    note(loc);
    py::object x = np.attr("asarray")(lon, "dtype"_a = "float64");
    if (centre != 0) x = x - py::float_(centre);
    const double start = (west + east) / 2 - 180;
    py::object shown = np.attr("greater_equal")(x, west) & np.attr("less_equal")(x, east);
    py::object turned = np.attr("mod")(x - py::float_(start), 360.0) + py::float_(start);
    return np.attr("where")(shown, x, turned)[py::tuple()];
}

std::optional<Frame> frame_of(const Call &c, const py::object &ax, Loc loc) {
    note(loc);
    if (!py::hasattr(ax, "projection")) return std::nullopt;
    py::object plate_carree = c.g("ccrs", loc).attr("PlateCarree");
    note(loc);
    py::object projection = ax.attr("projection");
    if (!py::isinstance(projection, plate_carree)) return std::nullopt;
    // The meridian at the map's x = 0.
    py::object middle = plate_carree().attr("transform_point")(0.0, 0.0, projection);
    const std::vector<py::object> xlim = unpack(ax.attr("get_xlim")(), 2, loc);
    const double a = py::float_(xlim[0]), b = py::float_(xlim[1]);
    return Frame{py::float_(middle[py::int_(0)]), std::min(a, b), std::max(a, b)};
}

void RegionMap::set_extent(const py::object &ax, bool bounds_as_given, Loc loc) const {
    note(loc);
    if (bounds_as_given && !centred)
        ax.attr("set_extent")(extent);
    else
        ax.attr("set_extent")(extent, "crs"_a = projection);
}

RegionMap region_map(const Call &c, const std::vector<py::object> &bounds, Loc loc) {
    const py::object &min_lat = bounds[0], &max_lat = bounds[1], &west = bounds[2],
                     &east = bounds[3];
    RegionMap m;
    if (!truth(compare("gt", west, east, loc), loc)) {
        m.projection = plate_carree(c, 0, loc);
        m.extent = py::list(py::make_tuple(west, east, min_lat, max_lat));
        return m;
    }
    note(loc);
    const double w = py::float_(west), e = py::float_(east);
    // East from the west bound to the east bound: a whole turn where the two name one meridian.
    double width = std::fmod(std::fmod(e - w, 360.0) + 360.0, 360.0);
    if (width == 0) width = 360;
    const double centre =
        std::fmod(std::fmod(w + width / 2 + 180.0, 360.0) + 360.0, 360.0) - 180.0;
    m.centred = true;
    m.projection = plate_carree(c, centre, loc);
    m.extent = py::list(py::make_tuple(-width / 2, width / 2, min_lat, max_lat));
    return m;
}

py::object projection_around(const Call &c, py::handle lon, py::handle lat, Loc loc) {
    py::object np = c.g("np", loc), pd = c.g("pd", loc);
    note(loc);
    py::object x = pd.attr("to_numeric")(lon, "errors"_a = "coerce").attr("to_numpy")("float64");
    py::object y = pd.attr("to_numeric")(lat, "errors"_a = "coerce").attr("to_numpy")("float64");
    x = x[np.attr("logical_and")(np.attr("isfinite")(x), np.attr("isfinite")(y))];
    bool across = false;
    if (py::len(x) >= 2) {
        py::object east = np.attr("mod")(x, 360.0);
        py::object signed_ = np.attr("subtract")(np.attr("mod")(x + py::float_(180.0), 360.0),
                                                 180.0);
        across = np.attr("ptp")(east).cast<double>() < np.attr("ptp")(signed_).cast<double>();
    }
    return plate_carree(c, across ? 180 : 0, loc);
}

Placed place(const Call &c, const py::object &ax, py::handle lon, py::dict keywords, Loc loc) {
    if (const std::optional<Frame> frame = frame_of(c, ax, loc))
        return {frame->x(c, lon, loc), std::move(keywords)};
    note(loc);
    if (py::hasattr(ax, "projection"))
        keywords["transform"] = c.g("ccrs", loc).attr("PlateCarree")();
    return {py::reinterpret_borrow<py::object>(lon), std::move(keywords)};
}

py::dict mesh_in_degrees(const Call &c, const py::object &ax, py::dict keywords, Loc loc) {
    py::object degrees = c.g("ccrs", loc).attr("PlateCarree")();
    note(loc);
    if (py::hasattr(ax, "projection") && !py::object(ax.attr("projection")).equal(degrees))
        keywords["transform"] = degrees;
    return keywords;
}

}  // namespace zeb::map
