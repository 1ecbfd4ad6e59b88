// stations/gather.cpp: one grid dataset read once for every station of the hourly extraction
// (the values of all its stations' grid points, hour by hour, in one pass over the grid), and
// the hours of a raw series on the hourly axis.
#include "extraction.hpp"

#include "arrays.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace zeb::stations {

namespace {

using namespace pybind11::literals;

// ---------------------------------------------------------------------------------------------
// Plain memory: the gather of grid values

bool is_float_format(const std::string &f) { return f == "f" || f == "d"; }

// out[k * hours + h] = the value of station k at the time position from[h] (NaN where -1), from
// data laid out with t_stride bytes between times and offset[k] bytes to station k's point.
template <class T>
void gather_hours(const char *base, py::ssize_t t_stride, const std::vector<py::ssize_t> &offset,
                  const std::vector<size_t> &order, const std::vector<int64_t> &from,
                  float *out) {
    constexpr size_t kHours = 16;
    const size_t hours = from.size();
    for (size_t h0 = 0; h0 < hours; h0 += kHours) {
        const size_t h1 = std::min(hours, h0 + kHours);
        for (size_t k : order) {
            float *dst = out + k * hours;
            const char *at = base + offset[k];
            for (size_t h = h0; h < h1; ++h) {
                if (from[h] < 0) {
                    dst[h] = NAN;
                    continue;
                }
                T v;
                std::memcpy(&v, at + from[h] * t_stride, sizeof v);
                dst[h] = static_cast<float>(v);
            }
        }
    }
}

std::vector<int64_t> as_int64(const py::object &list) {
    std::vector<int64_t> out;
    out.reserve(py::len(list));
    for (py::handle v : list) out.push_back(v.cast<int64_t>());
    return out;
}

}  // namespace

// The hours of a raw series: for each hour of `hourly`, the position of its value among
// `times` (first of repeated times), or -1.
std::vector<int64_t> hour_positions(const Call &c, const py::object &hourly,
                                    const py::object &times) {
    py::object pd = c.g("pd");
    py::object np = c.g("np");
    c.at();
    py::object index = pd.attr("to_datetime")(times);
    py::object first = ~index.attr("duplicated")("keep"_a = "first");
    py::object kept = np.attr("flatnonzero")(first);
    py::object found = index[first].attr("get_indexer")(hourly);
    c.at();
    py::object positions = np.attr("where")(compare("ge", found, py::int_(0)),
                                            kept.attr("take")(found, "mode"_a = "clip"),
                                            py::int_(-1));
    return as_int64(positions.attr("tolist")());
}

namespace {

// ---------------------------------------------------------------------------------------------
// One gather of a grid's values for every station

// The value variable's time, lat, lon (and level) dimensions as places among its own, and its
// times as the source decoded them.
struct GridShape {
    py::object time_dim, times;
    std::vector<int> axis_of;
};

// The plain case the gather takes: the value variable spans exactly the time, lat, lon (and
// level) dimensions, with values that are numbers; its times are those the source decoded from
// the same axis (on their milliseconds, numbers and model dates turned into date-times).
std::optional<GridShape> plain_grid(const Call &c, const Source &s) {
    const py::object &var = s.var;
    c.at();
    py::object coords = var.attr("coords");
    if (!coords.contains(s.time_field)) return std::nullopt;
    py::object time_coord = coords[s.time_field];
    py::tuple time_dims = time_coord.attr("dims");
    if (py::len(time_dims) != 1) return std::nullopt;
    GridShape shape;
    shape.time_dim = time_dims[0];
    std::vector<py::object> axes = {shape.time_dim, py::str("lat"), py::str("lon")};
    if (s.layout == Layout::LevelGrid) axes.push_back(s.level_dim);
    py::tuple dims = var.attr("dims");
    if (py::len(dims) != axes.size()) return std::nullopt;
    shape.axis_of.assign(axes.size(), -1);
    for (size_t a = 0; a < axes.size(); ++a)
        for (size_t d = 0; d < dims.size(); ++d)
            if (axes[a].equal(dims[d])) shape.axis_of[a] = static_cast<int>(d);
    for (size_t a = 0; a < axes.size(); ++a) {
        if (shape.axis_of[a] < 0) return std::nullopt;
        for (size_t b = 0; b < a; ++b)
            if (shape.axis_of[b] == shape.axis_of[a]) return std::nullopt;
    }
    if (py::len(s.times) != py::len(time_coord)) return std::nullopt;
    shape.times = s.times;
    if (!is_number_kind(var.attr("dtype").attr("kind").cast<std::string>())) return std::nullopt;
    return shape;
}

// The rows of the gather: every numeric station inside the grid's cells, at the longitude the
// lookup takes. A station outside is never asked for.
void gather_rows(const std::vector<StationPlace> &places, const std::optional<GridAxes> &grid,
                 Gathered &g, std::vector<double> &lats, std::vector<double> &lons) {
    g.row_of.assign(places.size(), -1);
    for (size_t i = 0; i < places.size(); ++i) {
        if (!places[i].numeric) continue;
        double lon = places[i].lon_value;
        if (grid) {
            const std::optional<double> at = grid_longitude(*grid, places[i].lat_value, lon);
            if (!at) continue;
            lon = *at;
        }
        g.row_of[i] = static_cast<int64_t>(lats.size());
        lats.push_back(places[i].lat_value);
        lons.push_back(lon);
    }
}

// Per row the lat and lon positions the selection would pick, and the level's position.
struct GridPositions {
    std::vector<int64_t> iy, ix;
    int64_t il = 0;
};

// The positions through the variable's own indexes, one nearest lookup per coordinate.
GridPositions grid_positions(const Call &c, const py::object &np, const Source &s,
                             const std::vector<double> &lats, const std::vector<double> &lons) {
    py::object indexes = s.var.attr("xindexes");
    auto positions = [&](const py::object &dim, const py::object &labels) {
        py::dict query;
        query[dim] = labels;
        c.at();
        py::object found = indexes[dim].attr("sel")(query, "method"_a = s.method);
        return np.attr("asarray")(found.attr("dim_indexers")[dim]).attr("ravel")();
    };
    GridPositions p;
    p.iy = as_int64(positions(py::str("lat"), to_array(np, lats)).attr("tolist")());
    p.ix = as_int64(positions(py::str("lon"), to_array(np, lons)).attr("tolist")());
    if (s.layout == Layout::LevelGrid)
        p.il = as_int64(positions(s.level_dim, s.level_value).attr("tolist")())[0];
    return p;
}

// Values in memory, read where they lie; false for values that are not float32 or float64. A
// few hours at a time, stations in the order of their place in memory: the time slices are
// read front to back while they are in cache, and each station's values for those hours land
// side by side.
bool gather_in_memory(const Source &s, const GridShape &shape, const GridPositions &p,
                      const std::vector<int64_t> &from, Gathered &g) {
    py::object data = s.var.attr("values");
    py::buffer_info bi = py::buffer(data).request();
    if (!is_float_format(bi.format)) return false;
    const std::vector<int> &axis_of = shape.axis_of;
    const size_t rows = p.iy.size();
    std::vector<py::ssize_t> offset(rows);
    for (size_t k = 0; k < rows; ++k) {
        offset[k] = p.iy[k] * bi.strides[axis_of[1]] + p.ix[k] * bi.strides[axis_of[2]];
        if (s.layout == Layout::LevelGrid) offset[k] += p.il * bi.strides[axis_of[3]];
    }
    std::vector<size_t> order(rows);
    for (size_t k = 0; k < rows; ++k) order[k] = k;
    std::sort(order.begin(), order.end(),
              [&](size_t a, size_t b) { return offset[a] < offset[b]; });
    const char *base = static_cast<const char *>(bi.ptr);
    const py::ssize_t t_stride = bi.strides[axis_of[0]];
    if (bi.format == "f")
        gather_hours<float>(base, t_stride, offset, order, from, g.values.data());
    else
        gather_hours<double>(base, t_stride, offset, order, from, g.values.data());
    return true;
}

// Values not in memory, selected a few stations at a time: the backend reads only what the
// stations need.
void gather_selected(const Call &c, const py::object &np, const Source &s,
                     const GridShape &shape, const GridPositions &p,
                     const std::vector<int64_t> &from, Gathered &g) {
    constexpr size_t kChunk = 32;
    const size_t rows = p.iy.size(), hours = from.size();
    py::object xr = c.g("xr");
    for (size_t first = 0; first < rows; first += kChunk) {
        const size_t last = std::min(rows, first + kChunk);
        py::list lat_part, lon_part;
        for (size_t k = first; k < last; ++k) {
            lat_part.append(p.iy[k]);
            lon_part.append(p.ix[k]);
        }
        py::dict at;
        at["lat"] = xr.attr("DataArray")(lat_part, "dims"_a = "__station__");
        at["lon"] = xr.attr("DataArray")(lon_part, "dims"_a = "__station__");
        if (s.layout == Layout::LevelGrid) at[s.level_dim] = py::int_(p.il);
        c.at();
        py::object picked =
            s.var.attr("isel")(at).attr("transpose")("__station__", shape.time_dim);
        py::object block =
            np.attr("ascontiguousarray")(picked.attr("values"), "dtype"_a = "float64");
        py::buffer_info bi = py::buffer(block).request();
        const double *v = static_cast<const double *>(bi.ptr);
        const size_t times = static_cast<size_t>(bi.shape[1]);
        for (size_t k = first; k < last; ++k) {
            float *out = g.values.data() + k * hours;
            const double *in = v + (k - first) * times;
            for (size_t h = 0; h < hours; ++h)
                out[h] = from[h] >= 0 ? static_cast<float>(in[from[h]]) : NAN;
        }
    }
}

}  // namespace

// The grid values at every numeric station, hour by hour, with one nearest lookup per
// coordinate; nothing where the grid is not the plain case (it then goes station by station).
std::optional<Gathered> gather_grid(const Call &c, const Source &s,
                                    const std::optional<GridAxes> &grid,
                                    const std::vector<StationPlace> &places,
                                    const py::object &hourly, size_t hours) {
    py::object np = c.g("np");
    const std::optional<GridShape> shape = plain_grid(c, s);
    if (!shape) return std::nullopt;
    Gathered g;
    std::vector<double> lats, lons;
    gather_rows(places, grid, g, lats, lons);
    const size_t rows = lats.size();
    g.values.resize(rows * hours);
    if (rows == 0) return g;
    const GridPositions p = grid_positions(c, np, s, lats, lons);
    if (p.iy.size() != rows || p.ix.size() != rows) return std::nullopt;
    const std::vector<int64_t> from = hour_positions(c, hourly, shape->times);

    bool in_memory = false;
    c.at();
    py::object variable = s.var.attr("variable");
    if (py::hasattr(variable, "_in_memory")) in_memory = truth(variable.attr("_in_memory"));
    if (!in_memory)
        gather_selected(c, np, s, *shape, p, from, g);
    else if (!gather_in_memory(s, *shape, p, from, g))
        return std::nullopt;
    return g;
}

}  // namespace zeb::stations
