// stations/nearby.hpp: the positions of a dataset's records, indexed once for every station of
// the hourly extraction, free of Python: the nearest position to a station, and the records
// within a radius of it in the order the extraction takes them.
//
// A distance is sqrt(north * north + east * east) in plain degrees: north the position's
// latitude less the station's, east their longitudes apart the shorter way round (|a - b| mod
// 360, or 360 less that where it is shorter). Each step is rounded once, as numpy rounds it
// element by element (nearby.cpp is compiled without fused multiply-adds), so that a position
// exactly at the radius, and positions at equal distances, come out as they do there.
//
// A distance so formed is never below |north| wherever |north| exceeds 1e-150 (a correctly
// rounded square root of a rounded square that neither underflows nor overflows gives the value
// back, and a further square added can only raise it). With positions sorted by latitude, a
// search therefore looks only at those whose |north| lies within its reach: the radius, or the
// best distance found so far.
//
// A record with a NaN coordinate has no position: it is never the nearest, never within a
// radius. The index takes coordinates that are NaN or within +-1e150, and stations within
// +-1e150: no difference, square or sum of them leaves the range of doubles. Callers take other
// coordinates the general way.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace zeb::stations::nearby {

// A position's coordinate the index takes: NaN, or within +-1e150.
bool plain(double v);

// A station's coordinate a search takes: a number within +-1e150.
bool plain_station(double v);

// The distance of a position from a station, in plain degrees (see above).
double distance(double lat, double lon, double station_lat, double station_lon);

class Positions {
   public:
    // The distinct positions of the records r with keep[r] (every record where `keep` is
    // empty), told apart by the bits of their coordinates; nothing when a coordinate of any
    // record is not plain.
    static std::optional<Positions> of(std::span<const double> lat, std::span<const double> lon,
                                       std::span<const uint8_t> keep = {});

    struct Nearest {
        int64_t record;   // -1 where there is no record
        double distance;  // NaN for a record without a distance
    };

    // The first record at the least distance, as numpy's argmin of the distances of the
    // records with a position gives it; none where no record has a position.
    Nearest nearest(double station_lat, double station_lon) const;

    // The records within `radius` of the station (distance <= radius), nearest first; records at
    // equal distances in record order, as a stable sort by distance gives them.
    void within(double station_lat, double station_lon, double radius,
                std::vector<int64_t> &out) const;

   private:
    std::vector<double> lat_, lon_;  // per position with a distance, by latitude
    std::vector<int64_t> start_;     // the records of position p: records_[start_[p], start_[p+1])
    std::vector<int64_t> records_;

    // The positions whose |north| lies within `reach` of the station's latitude.
    std::pair<size_t, size_t> band(double station_lat, double reach) const;
};

// A station's hourly row updated by records taken in order, as pandas' Series.update takes a
// series whose repeated times keep their first value: each hour takes the value of the first
// record at that hour (hour[r] < 0: the record lies off the hourly axis) unless that value, as
// a float32, is NaN. `seen` (one per hour, kept by the caller from station to station) and
// `stamp` (a new one per call) mark the hours taken.
void update_hours(std::span<const int64_t> records, std::span<const int64_t> hour,
                  std::span<const double> value, std::vector<uint32_t> &seen, uint32_t &stamp,
                  float *row);

// The same for the records from `first` up to `last`, in order.
void update_hours(size_t first, size_t last, std::span<const int64_t> hour,
                  std::span<const double> value, std::vector<uint32_t> &seen, uint32_t &stamp,
                  float *row);

}  // namespace zeb::stations::nearby
