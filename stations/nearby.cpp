// stations/nearby.cpp: the positions of a dataset's records indexed for many stations (what the
// index does, and why its distances are those of numpy, nearby.hpp says).
#include "nearby.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <ranges>
#include <unordered_map>
#include <utility>

namespace zeb::stations::nearby {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kLimit = 1e150;

// How far from a station's latitude a position can lie and still be within `d` of it: d itself,
// with room for the last bits and for differences too small to square.
double reach_of(double d) { return d + std::fabs(d) * 0x1p-30 + 1e-150; }

struct Key {
    uint64_t lat, lon;
    bool operator==(const Key &) const = default;
};

struct KeyHash {
    size_t operator()(const Key &k) const {
        uint64_t h = k.lat * 0x9E3779B97F4A7C15ULL ^ (k.lon + 0x632BE59BD9B4E019ULL);
        h ^= h >> 29;
        return static_cast<size_t>(h * 0xBF58476D1CE4E5B9ULL);
    }
};

}  // namespace

bool plain(double v) { return std::isnan(v) || std::fabs(v) <= kLimit; }

bool plain_station(double v) { return std::fabs(v) <= kLimit; }

double distance(double lat, double lon, double station_lat, double station_lon) {
    const double north = lat - station_lat;
    double apart = std::fabs(lon - station_lon);
    if (!(apart < 360.0)) apart = std::fmod(apart, 360.0);  // numpy's mod: fmod for a >= 0
    const double other = 360.0 - apart;
    const double east = other < apart ? other : apart;  // NaN stays NaN, as numpy's minimum
    return std::sqrt(north * north + east * east);
}

std::optional<Positions> Positions::of(std::span<const double> lat, std::span<const double> lon,
                                       std::span<const uint8_t> keep) {
    const size_t n = lat.size();
    if (lon.size() != n || (!keep.empty() && keep.size() != n)) return std::nullopt;
    for (size_t r = 0; r < n; ++r)
        if (!plain(lat[r]) || !plain(lon[r])) return std::nullopt;

    // Each kept record's position, numbered as first met; runs of one position (a station's
    // records side by side) skip the lookup.
    Positions p;
    std::vector<int64_t> position_of(n, -1);
    std::vector<int64_t> count;
    std::vector<size_t> first;  // a record of each position
    std::unordered_map<Key, int64_t, KeyHash> numbers;
    Key last{};
    int64_t last_number = -1;
    for (size_t r = 0; r < n; ++r) {
        if (!keep.empty() && !keep[r]) continue;
        if (std::isnan(lat[r]) || std::isnan(lon[r])) continue;
        const Key key{std::bit_cast<uint64_t>(lat[r]), std::bit_cast<uint64_t>(lon[r])};
        if (last_number < 0 || !(key == last)) {
            auto [at, added] = numbers.try_emplace(key, static_cast<int64_t>(count.size()));
            if (added) {
                count.push_back(0);
                first.push_back(r);
            }
            last = key;
            last_number = at->second;
        }
        position_of[r] = last_number;
        ++count[static_cast<size_t>(last_number)];
    }

    // Positions by latitude, each with its records in record order.
    const size_t m = count.size();
    std::vector<size_t> order(m);
    for (size_t k = 0; k < m; ++k) order[k] = k;
    std::sort(order.begin(), order.end(),
              [&](size_t a, size_t b) { return lat[first[a]] < lat[first[b]]; });
    std::vector<int64_t> slot(m);
    p.lat_.resize(m);
    p.lon_.resize(m);
    p.start_.assign(m + 1, 0);
    for (size_t k = 0; k < m; ++k) {
        const size_t q = order[k];
        p.lat_[k] = lat[first[q]];
        p.lon_[k] = lon[first[q]];
        p.start_[k + 1] = p.start_[k] + count[q];
        slot[q] = p.start_[k];
    }
    p.records_.resize(static_cast<size_t>(p.start_[m]));
    for (size_t r = 0; r < n; ++r)
        if (position_of[r] >= 0)
            p.records_[static_cast<size_t>(slot[static_cast<size_t>(position_of[r])]++)] =
                static_cast<int64_t>(r);
    return p;
}

std::pair<size_t, size_t> Positions::band(double station_lat, double reach) const {
    // A rounded difference never decreases as the latitude grows, so the band is one run.
    auto lo = std::partition_point(lat_.begin(), lat_.end(),
                                   [&](double a) { return a - station_lat < -reach; });
    auto hi = std::partition_point(lo, lat_.end(),
                                   [&](double a) { return a - station_lat <= reach; });
    return {static_cast<size_t>(lo - lat_.begin()), static_cast<size_t>(hi - lat_.begin())};
}

Positions::Nearest Positions::nearest(double station_lat, double station_lon) const {
    const size_t n = lat_.size();
    // Outward from the station's latitude, the side whose next position lies nearer in latitude
    // first, until both sides lie beyond the best distance.
    size_t up = static_cast<size_t>(
        std::partition_point(lat_.begin(), lat_.end(),
                             [&](double a) { return a - station_lat < 0; }) -
        lat_.begin());
    size_t down = up;
    Nearest best{-1, kInf};
    for (;;) {
        const double north_up = up < n ? std::fabs(lat_[up] - station_lat) : kInf;
        const double north_down = down > 0 ? std::fabs(lat_[down - 1] - station_lat) : kInf;
        const bool go_up = north_up <= north_down;
        const double north = go_up ? north_up : north_down;
        if (north == kInf || (best.record >= 0 && north > reach_of(best.distance))) break;
        const size_t at = go_up ? up++ : --down;
        const double d = distance(lat_[at], lon_[at], station_lat, station_lon);
        const int64_t record = records_[static_cast<size_t>(start_[at])];
        if (best.record < 0 || d < best.distance || (d == best.distance && record < best.record))
            best = {record, d};
    }
    if (best.record < 0) best.distance = kNaN;
    return best;
}

void Positions::within(double station_lat, double station_lon, double radius,
                       std::vector<int64_t> &out) const {
    out.clear();
    if (!(radius >= 0)) return;  // no distance is at most a negative or NaN radius
    const auto [lo, hi] = band(station_lat, reach_of(radius));
    std::vector<std::pair<double, size_t>> near;
    for (size_t k = lo; k < hi; ++k) {
        const double d = distance(lat_[k], lon_[k], station_lat, station_lon);
        if (d <= radius) near.emplace_back(d, k);
    }
    std::sort(near.begin(), near.end(), [&](const auto &a, const auto &b) {
        return a.first < b.first ||
               (a.first == b.first && records_[start_[a.second]] < records_[start_[b.second]]);
    });
    // Positions at one distance give their records together, in record order.
    for (size_t i = 0; i < near.size();) {
        size_t j = i + 1;
        while (j < near.size() && near[j].first == near[i].first) ++j;
        const size_t from = out.size();
        for (size_t k = i; k < j; ++k) {
            const size_t q = near[k].second;
            out.insert(out.end(), records_.begin() + start_[q], records_.begin() + start_[q + 1]);
        }
        if (j - i > 1) std::sort(out.begin() + static_cast<std::ptrdiff_t>(from), out.end());
        i = j;
    }
}

namespace {

template <class Records>
void take_hours(const Records &records, std::span<const int64_t> hour,
                std::span<const double> value, std::vector<uint32_t> &seen, uint32_t &stamp,
                float *row) {
    if (++stamp == 0) {  // a new round of marks
        std::fill(seen.begin(), seen.end(), 0);
        stamp = 1;
    }
    for (const auto r : records) {
        const int64_t h = hour[static_cast<size_t>(r)];
        if (h < 0 || seen[static_cast<size_t>(h)] == stamp) continue;
        seen[static_cast<size_t>(h)] = stamp;
        const float v = static_cast<float>(value[static_cast<size_t>(r)]);
        if (!std::isnan(v)) row[h] = v;
    }
}

}  // namespace

void update_hours(std::span<const int64_t> records, std::span<const int64_t> hour,
                  std::span<const double> value, std::vector<uint32_t> &seen, uint32_t &stamp,
                  float *row) {
    take_hours(records, hour, value, seen, stamp, row);
}

void update_hours(size_t first, size_t last, std::span<const int64_t> hour,
                  std::span<const double> value, std::vector<uint32_t> &seen, uint32_t &stamp,
                  float *row) {
    take_hours(std::views::iota(first, last), hour, value, seen, stamp, row);
}

}  // namespace zeb::stations::nearby
