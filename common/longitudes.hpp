// common/longitudes.hpp: station and region longitudes in the convention of the data they are
// looked up in.
//
// Model grids come in two conventions: 0..360 (global models, as a rule) and -180..180
// (station lists, region tables, regional models). A grid is taken for 0..360 only when one of
// its longitudes exceeds 180; a grid within -180..180 is -180..180 whatever its first value (a
// regional grid from 0 to 0.6 is no 0..360 grid). Before anything is looked up on a grid, the
// station longitude or the region's bounds are put into the grid's convention, so that one
// lookup compares numbers of one convention.
//
// A region's longitude band runs east from its west bound to its east bound, both included: a
// west bound east of its east bound crosses the date line (on a 0..360 grid, the zero
// meridian). The observation loader, whose station files may keep either convention whatever
// the bounds' own, tests the band in both (in_band_either_convention).
//
// Each function takes its caller's location (the statement a failure names).
#pragma once

#include "frame.hpp"

#include <optional>
#include <utility>

namespace zeb::lon {

// True when the longitudes (an array or a number) hold one above 180: the 0..360 convention.
inline bool zero_to_360(py::handle np, py::handle longitudes, Loc loc = Loc::current()) {
    return truth(np.attr("any")(compare("gt", longitudes, py::int_(180), loc)), loc);
}

// A longitude in the 0..360 or the -180..180 convention: one turn added or taken away where it
// lies outside. A longitude already inside is returned as it is, to the last bit.
inline double in_convention(double lon, bool to_360) {
    if (to_360) {
        if (lon < 0) return lon + 360;
        if (lon > 360) return lon - 360;
    } else {
        if (lon > 180) return lon - 360;
        if (lon < -180) return lon + 360;
    }
    return lon;
}

// The same with the interpreter's arithmetic, so that a station's int stays an int.
inline py::object in_convention(py::handle lon, bool to_360, Loc loc = Loc::current()) {
    const py::int_ turn(360);
    const auto obj = py::reinterpret_borrow<py::object>(lon);
    if (to_360) {
        if (truth(compare("lt", lon, py::int_(0), loc), loc)) return obj + turn;
        if (truth(compare("gt", lon, turn, loc), loc)) return obj - turn;
    } else {
        if (truth(compare("gt", lon, py::int_(180), loc), loc)) return obj - turn;
        if (truth(compare("lt", lon, py::int_(-180), loc), loc)) return obj + turn;
    }
    return obj;
}

// Element-wise (or for one number): west <= lon <= east, or, for a band that crosses the date
// line (west > east), lon >= west or lon <= east. The interpreter's comparison rules.
inline py::object in_band(py::handle lon, py::handle west, py::handle east,
                          Loc loc = Loc::current()) {
    py::object east_of_west = compare("ge", lon, west, loc);
    py::object west_of_east = compare("le", lon, east, loc);
    if (truth(compare("gt", west, east, loc), loc)) return east_of_west | west_of_east;
    return east_of_west & west_of_east;
}

// A region's bounds in a grid's convention; nothing when the band is the whole circle (bounds
// 360 degrees or more apart, such as -180 and 180), which no pair of bounds in one convention
// can express.
inline std::optional<std::pair<py::object, py::object>> band_in_convention(
    py::handle west, py::handle east, bool to_360, Loc loc = Loc::current()) {
    const auto w = py::reinterpret_borrow<py::object>(west);
    const auto e = py::reinterpret_borrow<py::object>(east);
    note(loc);
    if (truth(compare("ge", e - w, py::int_(360), loc), loc)) return std::nullopt;
    return std::make_pair(in_convention(west, to_360, loc), in_convention(east, to_360, loc));
}

// Element-wise in_convention of an array of longitudes (numpy's where, so the array keeps its
// dtype, and a longitude already inside keeps its value).
inline py::object each_in_convention(py::handle np, py::handle lon, bool to_360,
                                     Loc loc = Loc::current()) {
    const py::int_ turn(360);
    const auto l = py::reinterpret_borrow<py::object>(lon);
    py::object where = np.attr("where");
    note(loc);
    if (to_360)
        return where(compare("lt", lon, py::int_(0), loc), l + turn,
                     where(compare("gt", lon, turn, loc), l - turn, l));
    return where(compare("gt", lon, py::int_(180), loc), l - turn,
                 where(compare("lt", lon, py::int_(-180), loc), l + turn, l));
}

// How far apart two longitudes lie, the shorter way round the globe (0 to 180 degrees):
// element-wise for arrays and series (which keep their index), or for one number. A difference
// of at most 180 degrees is |a - b| to the last bit, so a distance built from it is the plain
// one wherever the seam plays no part.
inline py::object separation(py::handle np, py::handle a, py::handle b,
                             Loc loc = Loc::current()) {
    const auto x = py::reinterpret_borrow<py::object>(a);
    const auto y = py::reinterpret_borrow<py::object>(b);
    note(loc);
    py::object apart = np.attr("mod")(np.attr("abs")(x - y), 360);
    return np.attr("minimum")(apart, py::int_(360) - apart);
}

// The region test for longitudes whose convention is not the bounds' own (a station file in
// 0..360 against bounds in -180..180, or the other way round): a longitude inside the band in
// either convention, the longitudes and the bounds both put into it, is inside. Bounds and
// longitudes of one convention find what in_band finds, and a longitude on the seam of the
// convention (180, 360) is found by its other name too. A missing (NaN) longitude is never
// inside, not even a band of the whole circle.
inline py::object in_band_either_convention(py::handle np, py::handle lon, py::handle west,
                                            py::handle east, Loc loc = Loc::current()) {
    py::object inside;
    for (const bool to_360 : {false, true}) {
        const auto band = band_in_convention(west, east, to_360, loc);
        if (!band) return compare("eq", lon, lon, loc);  // the whole circle
        py::object in =
            in_band(each_in_convention(np, lon, to_360, loc), band->first, band->second, loc);
        inside = inside ? py::object(inside | in) : in;
    }
    return inside;
}

}  // namespace zeb::lon
