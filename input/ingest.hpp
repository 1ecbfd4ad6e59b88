// input/ingest.hpp: what the parts of the observation loader (ingest.cpp, csv_dataset.cpp,
// period.cpp) share.
#pragma once

#include "csv_fast.hpp"
#include "frame.hpp"

#include <optional>
#include <string>
#include <utility>

namespace zeb::ingest {

// What every worker task of one load_observations call shares, read only. The worker function
// holds it as its captures tuple, in this order.
struct Captured {
    py::object start_date, end_date, obs_type, region_bounds;
    bool debug;
    py::object nc_lock;  // the NetCDF library is not safe to call from several threads
    // The station extraction's window of the period (a pair of Timestamps) and the variable it
    // reads the times of a dataset from (the network's time field): a NetCDF file without a
    // time in that window is left out. None where there is no such test.
    py::object window, time_field;
};

// One network CSV file as a dataset (csv_dataset.cpp): through the fast reader where it takes
// the file, else through pandas; None for a file with no row in the period.
py::object read_csv_dataset(zeb::Call &w, const Captured &cap, const py::object &path,
                            const std::string &name);

// The bounds of the period, each as the loader uses it, and the station extraction's window of
// it (a pair of Timestamps, or None), or a ValueError or TypeError that names the bound
// (period.cpp).
struct Period {
    py::object start, end, window;
};
Period period_bounds(zeb::Call &c, const py::object &start_arg, const py::object &end_arg);

// Whether the file `name`, dated `file_date` by its name, holds time of the period (period.cpp).
bool file_in_period(zeb::Call &c, const py::object &name, const py::object &file_date,
                    py::handle start_date, py::handle end_date);

// The period in microseconds, as times parsed to the microsecond compare with it; no cut where
// a bound is none. Nothing where such times cannot be compared with it as pandas compares them:
// naive datetimes and whole-microsecond Timestamps can, anything else (time zones,
// nanoseconds, other types) is left to pandas (period.cpp).
std::optional<csv_fast::Period> period_micros(const Captured &cap, const py::object &pd);

// Whether an observation dataset opened without decoding its times holds a time of the station
// extraction's window, its times read as the extraction reads them (common/times.hpp);
// nothing where there is no window or time field, or its times cannot be decoded (period.cpp).
std::optional<bool> holds_time_of_period(zeb::Call &w, const Captured &cap, const py::object &ds);

}  // namespace zeb::ingest
