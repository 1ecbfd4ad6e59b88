// common/longitudes.hpp: station and region longitudes in the convention of the data they are
// looked up in, and a region's band of longitudes as every reader of it takes it.
//
// Model grids come in two conventions: 0..360 (global models, as a rule) and -180..180
// (station lists, region tables, regional models). A grid is taken for 0..360 only when one of
// its longitudes exceeds 180; a grid within -180..180 is -180..180 whatever its first value (a
// regional grid from 0 to 0.6 is no 0..360 grid). Before anything is looked up on a grid, the
// station longitude or the region's bounds are put into the grid's convention, so that one
// lookup compares numbers of one convention.
//
// A region's longitude band runs east from its west bound to its east bound, both included,
// whatever the spelling of either (band_width): a band may cross the date line (120 to -120, a
// west bound east of its east bound, is the Pacific, and so is 120 to 240); bounds a whole turn
// or more apart (-180 to 180, 0 to 360) and bounds naming one meridian from both sides (180 to
// -180) are the whole circle; bounds a number of whole turns away name the same band (-540 to
// -520 is 180 to 200). The maps (map_frame.hpp) show that band, and the region tests (in_band:
// the stations taken from datasets, the model field means; in_band_either_convention: the
// observation loader's, whose station files may keep either convention whatever the bounds' own)
// find every station the map shows, and none whose meridian lies off the band. One reading is
// kept as it was written: bounds within -180..180 from west to east compare a station's
// longitude as stored in in_band (350 is not in -20 to 10), where the loader finds it by either
// name (Band).
//
// Each function takes its caller's location (the statement a failure names).
#pragma once

#include "frame.hpp"

#include <cmath>
#include <optional>
#include <utility>

namespace zeb::lon {

// True when the longitudes (an array or a number) hold one above 180: the 0..360 convention.
inline bool zero_to_360(py::handle np, py::handle longitudes, Loc loc = Loc::current()) {
    return truth(np.attr("any")(compare("gt", longitudes, py::int_(180), loc)), loc);
}

// `a // b` with the interpreter's rules (arrays give arrays).
inline py::object floor_divided(py::handle a, py::handle b, Loc loc = Loc::current()) {
    note(loc);
    PyObject *r = PyNumber_FloorDivide(a.ptr(), b.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// A longitude in the 0..360 or the -180..180 convention: one turn added or taken away where it
// lies outside, and where that turn leaves it outside (-540 in 0..360), as many more as bring it
// inside. A longitude already inside is returned as it is, to the last bit; one that a turn
// does not move (an infinite one) stays as it is.
inline double in_convention(double lon, bool to_360) {
    const double low = to_360 ? 0 : -180, high = low + 360;
    if (lon < low) {
        const double once = lon + 360;
        return once < low && once != lon ? lon - 360 * std::floor((lon - low) / 360) : once;
    }
    if (lon > high) {
        const double once = lon - 360;
        return once > high && once != lon ? lon + 360 * std::floor((high - lon) / 360) : once;
    }
    return lon;
}

// The same with the interpreter's arithmetic, so that a station's int stays an int.
inline py::object in_convention(py::handle lon, bool to_360, Loc loc = Loc::current()) {
    const py::int_ turn(360), low(to_360 ? 0 : -180), high(to_360 ? 360 : 180);
    const auto obj = py::reinterpret_borrow<py::object>(lon);
    auto further = [&](const py::object &once, const char *outside, const py::int_ &edge) {
        return truth(compare(outside, once, edge, loc), loc) &&
               !truth(compare("eq", once, obj, loc), loc);
    };
    if (truth(compare("lt", lon, low, loc), loc)) {
        note(loc);
        py::object once = obj + turn;
        if (!further(once, "lt", low)) return once;
        note(loc);
        return obj - turn * floor_divided(obj - low, turn, loc);
    }
    if (truth(compare("gt", lon, high, loc), loc)) {
        note(loc);
        py::object once = obj - turn;
        if (!further(once, "gt", high)) return once;
        note(loc);
        return obj + turn * floor_divided(high - obj, turn, loc);
    }
    return obj;
}

// Element-wise in_convention of an array of longitudes (numpy's where, so the array keeps its
// dtype, and a longitude already inside keeps its value).
inline py::object each_in_convention(py::handle np, py::handle lon, bool to_360,
                                     Loc loc = Loc::current()) {
    const py::int_ turn(360), low(to_360 ? 0 : -180), high(to_360 ? 360 : 180);
    const auto l = py::reinterpret_borrow<py::object>(lon);
    py::object where = np.attr("where");
    note(loc);
    py::object once = where(compare("lt", lon, low, loc), l + turn,
                            where(compare("gt", lon, high, loc), l - turn, l));
    py::object below = compare("lt", once, low, loc), above = compare("gt", once, high, loc);
    if (!truth(np.attr("any")(below | above), loc)) return once;
    // The rest of the turns, reckoned from the longitudes that need them alone, so that no
    // arithmetic on the others (an infinite one) says it is invalid.
    py::object moved = compare("ne", once, l, loc);
    below = below & moved;
    above = above & moved;
    py::object x = where(below | above, l, low);
    note(loc);
    return where(below, x - turn * floor_divided(x - low, turn, loc),
                 where(above, x + turn * floor_divided(high - x, turn, loc), once));
}

// `a % b` with the interpreter's rules (the sign of b; arrays give arrays).
inline py::object modulo(py::handle a, py::handle b, Loc loc = Loc::current()) {
    note(loc);
    PyObject *r = PyNumber_Remainder(a.ptr(), b.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// Each longitude (an array or a number) in its spelling from `start` to a whole turn east of it
// (start included): (lon - start) % 360 + start, which keeps an array's dtype.
inline py::object wrapped(py::handle lon, py::handle start, Loc loc = Loc::current()) {
    const auto l = py::reinterpret_borrow<py::object>(lon);
    const auto s = py::reinterpret_borrow<py::object>(start);
    note(loc);
    py::object from_start = l - s;
    return modulo(from_start, py::int_(360), loc) + s;
}

// The same for one number, as the interpreter's float arithmetic gives it.
inline double wrapped(double lon, double start) {
    double r = std::fmod(lon - start, 360.0);
    if (r < 0) r += 360;
    return r + start;
}

// How far a region's band runs east from its west bound to its east bound, in degrees from 0 up
// to (not including) 360, with the interpreter's arithmetic on the bounds as given; nothing for
// the whole circle: bounds a whole turn or more apart, or an east bound west of the west bound
// on the same meridian (180 and -180).
inline std::optional<py::object> band_width(py::handle west, py::handle east,
                                            Loc loc = Loc::current()) {
    const auto w = py::reinterpret_borrow<py::object>(west);
    const auto e = py::reinterpret_borrow<py::object>(east);
    note(loc);
    py::object width = e - w;
    const py::int_ turn(360), none(0);
    if (truth(compare("ge", width, turn, loc), loc)) return std::nullopt;
    if (!truth(compare("lt", width, none, loc), loc)) return width;
    width = modulo(width, turn, loc);
    if (truth(compare("eq", width, none, loc), loc)) return std::nullopt;
    return width;
}

// The region test of a band, read once from its bounds for longitudes (an array, element-wise,
// or a number), with the interpreter's comparison rules. A band finds every longitude whose
// meridian lies on it (band_width), as the maps show it, in whichever convention the longitude
// is written: 120 to -120 and 120 to 240 both hold 150 and 200, not 300 or 360; 330 to 40 holds
// -20 and 340, not -90. Only bounds within -180..180 from west to east compare longitudes as
// they are stored, without a turn: 350 is not in a band from -20 to 10, nor in -180 to 180 (180
// and -180, one meridian, each by the other's name too). Bounds within -180..180 across the date
// line put each longitude into -180..180 first (in_convention), so that one written there is
// compared to the last bit; the whole circle written from 180 back to -180 holds every
// longitude. A missing (NaN) longitude is never inside.
class Band {
   public:
    Band(py::handle np, py::handle west, py::handle east, Loc loc = Loc::current())
        : np_(py::reinterpret_borrow<py::object>(np)),
          west_(py::reinterpret_borrow<py::object>(west)),
          east_(py::reinterpret_borrow<py::object>(east)),
          across_(truth(compare("gt", west, east, loc), loc)),
          width_(band_width(west, east, loc)) {
        const py::int_ half(180), minus_half(-180);
        written_ = truth(compare("ge", west, minus_half, loc), loc) &&
                   truth(compare("le", west, half, loc), loc) &&
                   truth(compare("ge", east, minus_half, loc), loc) &&
                   truth(compare("le", east, half, loc), loc);
        if (written_) {
            const bool at_180 = truth(as_written(half, loc), loc);
            const bool at_minus_180 = truth(as_written(minus_half, loc), loc);
            if (at_180 != at_minus_180) seam_ = at_180 ? minus_half : half;
        }
    }

    py::object contains(py::handle lon, Loc loc = Loc::current()) const {
        const auto l = py::reinterpret_borrow<py::object>(lon);
        if (!written_) {
            note(loc);
            if (!width_) return compare("eq", l - l, py::int_(0), loc);  // every finite one
            return compare("le", modulo(l - west_, py::int_(360), loc), *width_, loc);
        }
        if (across_ && width_) return as_written(in_minus_180_to_180(lon, loc), loc);
        py::object inside = as_written(lon, loc);
        if (seam_) inside = inside | compare("eq", lon, seam_, loc);
        if (width_ || !across_) return inside;
        return inside |
               (compare("ge", lon, py::int_(-180), loc) & compare("le", lon, py::int_(180), loc));
    }

   private:
    // Longitudes in -180..180: a number (a station's, one at a time) with the interpreter's
    // arithmetic, an array element-wise.
    py::object in_minus_180_to_180(py::handle lon, Loc loc) const {
        if (PyFloat_Check(lon.ptr()) || PyLong_Check(lon.ptr()))
            return in_convention(lon, false, loc);
        return each_in_convention(np_, lon, false, loc);
    }

    py::object as_written(py::handle lon, Loc loc) const {
        py::object east_of_west = compare("ge", lon, west_, loc);
        py::object west_of_east = compare("le", lon, east_, loc);
        return across_ ? east_of_west | west_of_east : east_of_west & west_of_east;
    }

    py::object np_, west_, east_;
    bool across_;
    std::optional<py::object> width_;
    bool written_ = false;  // bounds within -180..180
    py::object seam_;       // the seam's other name, where the bounds as written hold only one
};

// The region test for one look at a band.
inline py::object in_band(py::handle np, py::handle lon, py::handle west, py::handle east,
                          Loc loc = Loc::current()) {
    return Band(np, west, east, loc).contains(lon, loc);
}

// A region's bounds in a grid's convention; nothing when the band is the whole circle, which no
// pair of bounds in one convention can express.
inline std::optional<std::pair<py::object, py::object>> band_in_convention(
    py::handle west, py::handle east, bool to_360, Loc loc = Loc::current()) {
    if (!band_width(west, east, loc)) return std::nullopt;
    return std::make_pair(in_convention(west, to_360, loc), in_convention(east, to_360, loc));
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
            in_band(np, each_in_convention(np, lon, to_360, loc), band->first, band->second,
                    loc);
        inside = inside ? py::object(inside | in) : in;
    }
    return inside;
}

}  // namespace zeb::lon
