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

py::object numbers_or_missing(const Call &c, py::object frame,
                              const std::vector<py::object> &columns, std::string_view file,
                              Loc loc) {
    using namespace pybind11::literals;
    py::object pd = c.g("pd", loc);
    bool copied = false;
    for (const py::object &column : columns) {
        c.at(loc);
        py::object values = frame[column];
        py::object dtype = values.attr("dtype");
        if (!dtype.equal(py::str("object")) && !py::isinstance(dtype, pd.attr("StringDtype")))
            continue;
        py::object numbers = pd.attr("to_numeric")(values, "errors"_a = "coerce");
        py::object lost = values.attr("notna")() & numbers.attr("isna")();
        const Py_ssize_t count = lost.attr("sum")().cast<Py_ssize_t>();
        if (!copied) {
            frame = frame.attr("copy")("deep"_a = false);
            copied = true;
        }
        frame[column] = numbers;
        if (count == 0) continue;
        const std::string example = zeb::repr(values[lost].attr("iloc")[py::int_(0)], loc);
        c.warning({file, loc}, ": ", count,
                  count == 1 ? " cell of column " : " cells of column ", zeb::repr(column, loc),
                  count == 1 ? " is not a number" : " are not numbers", " (first: ", example,
                  "); read as missing");
    }
    return frame;
}

namespace {

// Per id, whether it is written with a leading zero ("007", " -012"): as a number it would be
// another id.
py::object leading_zero(const py::object &texts) {
    using namespace pybind11::literals;
    return texts.attr("str").attr("match")(R"(\s*[+-]?0\d)", "na"_a = false);
}

}  // namespace

py::object ids_as_written(const Call &c, const py::object &texts, Loc loc) {
    using namespace pybind11::literals;
    c.at(loc);
    py::object numbers = c.g("pd", loc).attr("to_numeric")(texts, "errors"_a = "coerce");
    if (truth((numbers.attr("isna")() & texts.attr("notna")()).attr("any")(), loc)) return texts;
    py::object zeros = leading_zero(texts);
    return truth(zeros.attr("any")(), loc) ? texts : numbers;
}

py::object ids_meeting_numbers(const Call &c, const py::object &ids, Loc loc) {
    using namespace pybind11::literals;
    c.at(loc);
    py::object texts = ids.attr("astype")("str");
    py::object numbers = c.g("pd", loc).attr("to_numeric")(texts, "errors"_a = "coerce");
    py::object as_number = numbers.attr("notna")() & ~leading_zero(texts);
    py::object objects = ids.attr("astype")("object");
    return objects.attr("where")(~as_number, numbers.attr("astype")("object"));
}

}  // namespace zeb
