// common/readback.hpp: reading a station table back for plotting, shared by the plot modules.
#pragma once

#include <optional>
#include <utility>

#include "frame.hpp"

namespace zeb {

// A station table as read back: the frame and its column-to-unit mapping.
struct StationTable {
    py::object frame;
    py::object units;
};

// Reads the table at `data_file_base` through the module's `read_data` global, as
// `read_data(data_file_base, data_format=..., debug=..., return_units=True)`.
//
// A tuple result must be exactly (frame, units); any other result is the frame, with an empty
// unit mapping. Nothing is returned (after one error line "Could not load station data for
// plotting: <reason>") when the read or the taking apart of its result raises an ordinary
// Exception (the reason is the exception's text), or when there is no frame: `read_data` gives
// None for a table that is not there, and plotting None would only fail later on an unrelated
// attribute (the reason is then "no table at <data_file_base>.<data_format>").
// Interrupts and exit requests pass through.
std::optional<StationTable> read_station_table(const Call &c, py::handle data_file_base,
                                               py::handle data_format, py::handle debug,
                                               Loc loc = Loc::current());

}  // namespace zeb
