// stations/positions.cpp: a dataset's positions indexed once for every station of the hourly
// extraction (nearby.hpp), from its arrays: its own station coordinates, which the nearest
// position is taken from, and the rows of a dataset whose rows carry their own coordinates,
// with their places on the hourly axis and their values.
#include "extraction.hpp"

#include <cstring>
#include <string>
#include <utility>

namespace zeb::stations {
namespace {

using namespace pybind11::literals;

// The kind of a numpy array's or a pandas column's values ("f", "M", ...), with their size in
// bytes; an empty kind for values of another dtype (pandas' own, a time zone's).
std::pair<std::string, int> numpy_kind(const py::object &np, const py::object &values) {
    py::object dtype = values.attr("dtype");
    if (!py::isinstance(dtype, np.attr("dtype"))) return {"", 0};
    return {dtype.attr("kind").cast<std::string>(), dtype.attr("itemsize").cast<int>()};
}

bool float64_values(const py::object &np, const py::object &values) {
    return numpy_kind(np, values) == std::pair<std::string, int>("f", 8);
}

std::vector<int64_t> int64_values(const py::object &np, const py::object &values) {
    py::object flat = np.attr("ascontiguousarray")(values, "dtype"_a = "int64").attr("ravel")();
    py::buffer_info bi = py::buffer(flat).request();
    std::vector<int64_t> out(static_cast<size_t>(bi.size));
    if (!out.empty()) std::memcpy(out.data(), bi.ptr, out.size() * sizeof(int64_t));
    return out;
}

}  // namespace

std::optional<nearby::Positions> index_positions(const Call &c, const py::object &lat,
                                                 const py::object &lon) {
    py::object np = c.g("np");
    c.at();
    if (!float64_values(np, lat) || !float64_values(np, lon)) return std::nullopt;
    if (py::len(lat) == 0 || py::len(lat) != py::len(lon)) return std::nullopt;
    const Doubles la = as_doubles(np, lat), lo = as_doubles(np, lon);
    return nearby::Positions::of(la.v, lo.v);
}

std::optional<RowIndex> index_rows(const Call &c, Source &s, const py::object &hourly) {
    if (s.rows_fields_missing) return std::nullopt;
    py::object np = c.g("np");
    c.at();
    const py::object &frame = s.frame;
    py::object lat = frame[s.lat_field], lon = frame[s.lon_field];
    py::object times = frame[s.time_field], values = frame[s.var_field];
    // Naive date-times (a zone's have pandas' own dtype) and values the series take as numbers.
    if (!float64_values(np, lat) || !float64_values(np, lon) ||
        numpy_kind(np, times).first != "M" || !is_number_kind(numpy_kind(np, values).first))
        return std::nullopt;
    const Flags window = as_flags(np, rows_window(c, s));
    const Doubles la = as_doubles(np, lat), lo = as_doubles(np, lon);
    std::optional<nearby::Positions> positions = nearby::Positions::of(la.v, lo.v, window.v);
    if (!positions) return std::nullopt;
    RowIndex rows{std::move(*positions)};
    c.at();
    rows.hour = int64_values(np, hourly.attr("get_indexer")(times.attr("to_numpy")()));
    rows.values = as_doubles(np, values.attr("to_numpy")());
    rows.seen.assign(static_cast<size_t>(py::len(hourly)), 0);
    return rows;
}

bool rows_into(RowIndex &rows, double lat, double lon, double radius, float *row) {
    rows.positions.within(lat, lon, radius, rows.near);
    if (rows.near.empty()) return false;
    nearby::update_hours(rows.near, rows.hour, rows.values.v, rows.seen, rows.stamp, row);
    return true;
}

}  // namespace zeb::stations
