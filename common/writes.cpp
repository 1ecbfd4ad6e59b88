// common/writes.cpp: tables written beside their file and put in its place only when whole.
#include "writes.hpp"

namespace zeb {

void write_beside(const Call &c, const std::string &file,
                  const std::function<void(const py::object &temporary)> &write, Loc loc) {
    c.at(loc);
    py::object beside = py::module_::import("zeb.py._beside");
    // The work is done by zeb.py._beside's write_beside, entered as a context; `write` gets the
    // first item it yields, the temporary path.
    with(beside.attr("write_beside")(text(file)),
         [&](py::object temporaries) { write(temporaries[py::int_(0)]); }, loc);
}

void csv_beside(const Call &c, const py::object &frame, const std::string &file, bool index,
                Loc loc) {
    write_beside(
        c, file,
        [&](const py::object &temporary) {
            c.at(loc);
            // The CSV goes through _beside's to_csv rather than frame.to_csv, with the index
            // written only when `index` is set.
            py::module_::import("zeb.py._beside")
                .attr("to_csv")(frame, temporary, py::arg("index") = index);
        },
        loc);
}

void netcdf_beside(const Call &c, const py::object &dataset, const std::string &file,
                   Loc loc) {
    write_beside(
        c, file,
        [&](const py::object &temporary) {
            c.at(loc);
            // The dataset is written to the temporary path only; putting it in the file's place is
            // left to write_beside.
            dataset.attr("to_netcdf")(temporary);
        },
        loc);
}

}  // namespace zeb
