// common/writes.hpp: tables written beside their file and put in its place only when whole.
#pragma once

#include <functional>
#include <string>

#include "frame.hpp"

namespace zeb {

// Writes a table through `write(temporary)` into a temporary file beside `file` (a hidden name
// in the same folder that ends in the file's own name, so that a writer that goes by the
// extension writes the same format), which takes the file's place only once the write is
// whole: the package's table writer's rule (`_write_beside` of zeb.py.io, which does the work).
// A write that fails, or an interrupt, raises as it would have and keeps the old file as it
// was, leaving no other file; a folder that does not exist is a FileNotFoundError naming it.
void write_beside(const Call &c, const std::string &file,
                  const std::function<void(const py::object &temporary)> &write,
                  Loc loc = Loc::current());

// `frame.to_csv(file, index=False)`, written beside the file as above.
void csv_beside(const Call &c, const py::object &frame, const std::string &file,
                Loc loc = Loc::current());

// `dataset.to_netcdf(file)`, written beside the file as above.
void netcdf_beside(const Call &c, const py::object &dataset, const std::string &file,
                   Loc loc = Loc::current());

}  // namespace zeb
