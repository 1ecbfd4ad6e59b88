// stations/positions.cpp: a dataset's positions indexed once for every station of the hourly
// extraction (nearby.hpp), from its arrays: its own station coordinates, which the nearest
// position is taken from, and the rows of a dataset whose rows carry their own coordinates,
// with their places on the hourly axis and their values; and the records of a dataset of
// station records by their ids.
#include "extraction.hpp"

#include "columns.hpp"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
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

namespace {

// Ids told apart as the selection's comparison of ids tells them: texts, bytes and whole numbers
// of one width by their bytes (numpy pads shorter texts with zeros, which equal texts share),
// an object array of texts alone or of bytes alone by numpy's own unique; nothing for others
// (numbers that may be NaN, texts among bytes, None).
std::optional<std::vector<int64_t>> id_numbers(const py::object &np, const py::object &pd,
                                               const py::object &ids) {
    if (!py::isinstance(ids, np.attr("ndarray")) || ids.attr("ndim").cast<int>() != 1)
        return std::nullopt;
    const auto [kind, width] = numpy_kind(np, ids);
    if (kind == "O") {
        const std::string inferred =
            pd.attr("api").attr("types").attr("infer_dtype")(ids, "skipna"_a = false)
                .cast<std::string>();
        if (inferred != "string" && inferred != "bytes") return std::nullopt;
        return int64_values(np, np.attr("unique")(ids, "return_inverse"_a = true)[py::int_(1)]);
    }
    if (kind != "U" && kind != "S" && kind != "i" && kind != "u") return std::nullopt;
    py::object bytes = np.attr("ascontiguousarray")(ids).attr("view")("uint8");
    py::buffer_info bi = py::buffer(bytes).request();
    const char *at = static_cast<const char *>(bi.ptr);
    const size_t n = py::len(ids), w = static_cast<size_t>(width);
    TextColumn column;
    column.reserve(n);
    for (size_t i = 0; i < n; ++i) column.add(std::string_view(at + i * w, w));
    return std::vector<int64_t>(column.ids().begin(), column.ids().end());
}

}  // namespace

std::optional<SiteIndex> index_sites(const Call &c, const Source &s, const py::object &hourly) {
    if (s.layout != Layout::Records) return std::nullopt;
    py::object np = c.g("np"), pd = c.g("pd");
    c.at();
    py::object times = np.attr("asarray")(s.times);
    if (times.attr("ndim").cast<int>() != 1 || numpy_kind(np, times).first != "M" ||
        !is_number_kind(numpy_kind(np, s.values).first))
        return std::nullopt;
    std::optional<std::vector<int64_t>> ids = id_numbers(np, pd, s.site_ids);
    if (!ids) return std::nullopt;
    const size_t n = ids->size(), steps = py::len(times);
    // Values over (site, time) with a time axis of their own, or one per record.
    c.at();
    py::tuple shape = s.values.attr("shape");
    const bool fits = s.by_site ? py::len(shape) == 2 && shape[0].cast<size_t>() == n &&
                                      shape[1].cast<size_t>() == steps
                                : py::len(shape) == 1 && shape[0].cast<size_t>() == n &&
                                      steps == n;
    if (!fits) return std::nullopt;
    const std::vector<int64_t> hour = int64_values(np, hourly.attr("get_indexer")(times));
    const Flags window = as_flags(np, s.window);
    const Doubles values = as_doubles(np, np.attr("ravel")(s.values));
    if (window.v.size() != steps) return std::nullopt;

    SiteIndex x;
    x.id_of = std::move(*ids);
    size_t inside = 0;
    for (const uint8_t w : window.v) inside += w != 0;
    int64_t groups = 0;
    for (const int64_t k : x.id_of) groups = std::max(groups, k + 1);
    x.start.assign(static_cast<size_t>(groups) + 1, 0);
    for (size_t e = 0; e < n; ++e)
        x.start[static_cast<size_t>(x.id_of[e]) + 1] +=
            s.by_site ? static_cast<int64_t>(inside) : window.v[e] != 0;
    for (size_t k = 0; k < static_cast<size_t>(groups); ++k) x.start[k + 1] += x.start[k];
    x.hour.resize(static_cast<size_t>(x.start.back()));
    x.values.resize(x.hour.size());
    // Each id's records: site by site, each site's times of the period in order; or record by
    // record.
    std::vector<int64_t> next(x.start.begin(), x.start.end() - 1);
    for (size_t e = 0; e < n; ++e) {
        int64_t &at = next[static_cast<size_t>(x.id_of[e])];
        const size_t first = s.by_site ? 0 : e, last = s.by_site ? steps : e + 1;
        for (size_t t = first; t < last; ++t) {
            if (!window.v[t]) continue;
            x.hour[static_cast<size_t>(at)] = hour[t];
            x.values[static_cast<size_t>(at)] = values.v[s.by_site ? e * steps + t : e];
            ++at;
        }
    }
    x.seen.assign(static_cast<size_t>(py::len(hourly)), 0);
    return x;
}

bool sites_into(SiteIndex &sites, int64_t idx, float *row) {
    if (idx < 0 || idx >= static_cast<int64_t>(sites.id_of.size())) return false;
    const size_t k = static_cast<size_t>(sites.id_of[static_cast<size_t>(idx)]);
    nearby::update_hours(static_cast<size_t>(sites.start[k]),
                         static_cast<size_t>(sites.start[k + 1]), sites.hour, sites.values,
                         sites.seen, sites.stamp, row);
    return true;
}

}  // namespace zeb::stations
