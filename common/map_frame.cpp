// common/map_frame.cpp: the plate carree frame of the package's maps (map_frame.hpp).
#include "map_frame.hpp"

#include "longitudes.hpp"

#include <algorithm>

namespace zeb::map {

using namespace pybind11::literals;

namespace {

// How far beyond a map's edge a longitude still counts as on it, in degrees.
constexpr double kEdgeNoise = 1e-3;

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
    // Cartopy's own edges carry float noise (a map to 180 may end at 179.99997): a longitude
    // that close to an edge is on the map.
    auto shown = [&](const py::object &at) {
        return np.attr("greater_equal")(at, west - kEdgeNoise) &
               np.attr("less_equal")(at, east + kEdgeNoise);
    };
    // Another spelling of a longitude the map shows: within half a turn of the map's middle.
    py::object turned = lon::wrapped(x, py::float_((west + east) / 2 - 180), loc);
    // A longitude the map does not show stands where cartopy draws a point off the map, within
    // half a turn of the central meridian, so that a text put there stands beside its dot.
    py::object off = lon::wrapped(x, py::float_(-180.0), loc);
    note(loc);
    py::object at = np.attr("where")(shown(x), x, np.attr("where")(shown(turned), turned, off));
    // A point within float noise beyond the projection's edge stands on it: cartopy would draw
    // its dot at the other edge, and leave a text where it is.
    py::object beyond = np.attr("abs")(at) - py::float_(180.0);
    py::object noise = np.attr("greater")(beyond, 0.0) & np.attr("less_equal")(beyond, kEdgeNoise);
    return np.attr("where")(noise, np.attr("copysign")(180.0, at), at)[py::tuple()];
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
    if (bounds_as_given && geodetic)
        ax.attr("set_extent")(extent);
    else
        ax.attr("set_extent")(extent, "crs"_a = projection);
}

RegionMap region_map(const Call &c, const std::vector<py::object> &bounds, Loc loc) {
    const py::object &min_lat = bounds[0], &max_lat = bounds[1], &west = bounds[2],
                     &east = bounds[3];
    RegionMap m;
    // Bounds within -180..180, west to east, are the plain map's extent as they are given.
    if (truth(compare("le", west, east, loc), loc) &&
        truth(compare("ge", west, py::int_(-180), loc), loc) &&
        truth(compare("le", east, py::int_(180), loc), loc)) {
        m.projection = plate_carree(c, 0, loc);
        m.extent = py::list(py::make_tuple(west, east, min_lat, max_lat));
        note(loc);
        m.geodetic = truth(compare("le", east - west, py::int_(180), loc), loc);
        return m;
    }
    const std::optional<py::object> band = lon::band_width(west, east, loc);
    note(loc);
    const double width = band ? double(py::float_(*band)) : 360;
    const double w = band ? lon::wrapped(double(py::float_(west)), -180) : -180;
    if (w + width <= 180) {  // the band in another spelling, on the plain map
        m.projection = plate_carree(c, 0, loc);
        m.extent = py::list(py::make_tuple(w, w + width, min_lat, max_lat));
        m.geodetic = width <= 180;
        return m;
    }
    // Across the date line: in one piece on a map centred on the band's middle.
    const double centre = lon::wrapped(w + width / 2, -180);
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
        py::object east = lon::wrapped(x, py::float_(0.0), loc);
        py::object signed_ = lon::wrapped(x, py::float_(-180.0), loc);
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
