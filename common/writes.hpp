// common/writes.hpp: tables written beside their file and put in its place only when whole.
#pragma once

#include <functional>
#include <string>

#include "frame.hpp"

namespace zeb {

// Writes a table through `write(temporary)` into a hidden file beside `file` (with its
// extension), which takes the file's place only once the write is whole. The rules are those of
// every table the package writes, stated once in zeb.py._beside (whose `write_beside` does the
// work): what a failed or interrupted write leaves, what is refused, where a file is written in
// place, what the errors name.
void write_beside(const Call &c, const std::string &file,
                  const std::function<void(const py::object &temporary)> &write,
                  Loc loc = Loc::current());

// `frame.to_csv(file, index=index)`, written beside the file as above (through an open handle,
// zeb.py._beside.to_csv).
void csv_beside(const Call &c, const py::object &frame, const std::string &file,
                bool index = false, Loc loc = Loc::current());

// `dataset.to_netcdf(file)`, written beside the file as above.
void netcdf_beside(const Call &c, const py::object &dataset, const std::string &file,
                   Loc loc = Loc::current());

}  // namespace zeb
