// common/readback.cpp: reading a station table back for plotting.
#include "readback.hpp"

namespace zeb {

std::optional<StationTable> read_station_table(const Call &c, py::handle data_file_base,
                                               py::handle data_format, py::handle debug,
                                               Loc loc) {
    using namespace pybind11::literals;
    static constexpr const char *kFailed = "Could not load station data for plotting: ";
    StationTable table;
    try {
        py::object result = c.g("read_data", loc)(data_file_base, "data_format"_a = data_format,
                                                  "debug"_a = debug, "return_units"_a = true);
        if (py::isinstance<py::tuple>(result)) {
            std::vector<py::object> parts = unpack(result, 2, loc);
            table.frame = std::move(parts[0]);
            table.units = std::move(parts[1]);
        } else {
            table.frame = std::move(result);
            table.units = py::dict();
        }
    } catch (py::error_already_set &e) {
        if (!is_exception(e)) throw;
        c.error({kFailed, loc}, e.value());
        return std::nullopt;
    }
    if (table.frame.is_none()) {
        c.error({kFailed, loc}, "no table at ", data_file_base, ".", data_format);
        return std::nullopt;
    }
    return table;
}

}  // namespace zeb
