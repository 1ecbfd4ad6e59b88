// common/map_frame.hpp: the plate carree frame of every map the package draws (the station maps'
// set-up, the station maps, the bias map, the model field map) and where longitudes land on it.
//
// A map is a plate carree projection centred on a meridian; its own x is the longitude east of
// that meridian, from -180 to 180. A region's band of longitudes is read as the region tests read
// it (longitudes.hpp, band_width), so that the map shows the stations they keep: bounds within
// -180..180 from west to east are the plain map (centred on 0, its x the longitudes themselves)
// with the bounds as given its extent; a band that fits the plain map only in another spelling
// (-250 to -180) is shown there in that spelling; one that crosses the date line (120 to -120, or
// 120 to 240) is shown in one piece on a map centred on its middle; the whole circle (-180 to 180,
// 0 to 360, 180 to -180) on the plain map of the globe.
//
// Whatever the map, a point lands where its frame shows its longitude: one inside the stretch of
// x the map shows keeps its place to the last bit, and any other spelling of it (-180 for 180, or
// a longitude a whole turn away) lands at that same place; an edge counts to within float noise
// (cartopy may end a map at 179.99997 for 180). A longitude the map does not show lands where
// cartopy draws a point off the map, within half a turn of the central meridian, so that its
// number stands beside its dot. Cartopy alone would not do so: on the plain map the degrees are
// its own x, and -180 stands off a map that ends at 180; and a text it leaves where it is given,
// while it draws a point beyond the projection's edge at the other edge.
// Meshes are left to cartopy, which wraps their cells across a centred map's edge.
//
// Each function takes its caller's location (the statement a failure names) and reads the
// calling module's `np` and `ccrs` globals.
#pragma once

#include <optional>
#include <vector>

#include "frame.hpp"

namespace zeb::map {

// A plate carree map: its central meridian and the stretch of its own x that it shows.
struct Frame {
    double centre = 0;
    double west = -180, east = 180;

    // The map x of longitudes (a number, a sequence or an array, read as float64): a number for
    // a number, an array for the others.
    py::object x(const Call &c, py::handle lon, Loc loc = Loc::current()) const;
};

// The frame that map axes show, read from the axes whoever made them: their central meridian
// and their x limits. Nothing for axes that are no plate carree map.
std::optional<Frame> frame_of(const Call &c, const py::object &ax, Loc loc = Loc::current());

// A region's map: its projection and its extent (x west, x east, min_lat, max_lat).
struct RegionMap {
    py::object projection;
    py::list extent;
    // The plain map of a band at most half a turn wide: its extent may be read as geodetic
    // degrees. A wider band read so would run the other way round, and widen to the globe.
    bool geodetic = false;

    // ax.set_extent(extent, crs=projection). With `bounds_as_given`, the extent of a `geodetic`
    // map is given without a crs, as the station maps' set-up has always given it: cartopy then
    // reads it as geodetic degrees, and the map's edge between two corners follows the geodesic
    // (a northern region shows some degrees more in the north).
    void set_extent(const py::object &ax, bool bounds_as_given = false,
                    Loc loc = Loc::current()) const;
};

// The map of bounds (min_lat, max_lat, min_lon, max_lon). Bounds within -180..180 from west to
// east are used as given; any others are read as numbers (bounds that are no numbers fail in the
// comparisons that tell which map they need, or where cartopy reads them).
RegionMap region_map(const Call &c, const std::vector<py::object> &bounds,
                     Loc loc = Loc::current());

// The projection of a map around points with no region (the bias map): centred on 180 where the
// points lie closer together the short way across 180 degrees (their longitudes span less in the
// 0..360 convention than in the -180..180 one; points with both coordinates counted, a single
// point has no way to go), so that they stand together with the usual margins around them; the
// plain map otherwise.
py::object projection_around(const Call &c, py::handle lon, py::handle lat,
                             Loc loc = Loc::current());

// Points given in degrees on map axes: their x, and the keywords that draw them there. A plate
// carree map (frame_of) takes them in its own x, each where its frame shows it; a map of another
// projection takes the degrees as they are, projected by cartopy (a transform from plate
// carree); axes of no projection take them as they are.
struct Placed {
    py::object x;
    py::dict keywords;
};
Placed place(const Call &c, const py::object &ax, py::handle lon, py::dict keywords,
             Loc loc = Loc::current());

// Keywords that draw a mesh given in degrees on map axes: on the plain map as it is, the degrees
// being the map's own coordinates; on any other map transformed from plate carree.
py::dict mesh_in_degrees(const Call &c, const py::object &ax, py::dict keywords,
                         Loc loc = Loc::current());

}  // namespace zeb::map
