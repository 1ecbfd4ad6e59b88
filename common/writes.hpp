// common/writes.hpp: tables written beside their file and put in its place only when whole.
#pragma once

#include <functional>
#include <string>

#include "frame.hpp"

namespace zeb {

// Writes a table through `write(temporary)` into a file of a hidden folder beside `file`, named
// as the file (so that a writer that goes by the extension writes the same format), which takes
// the file's place only once the write is whole: the package's table writer's rule
// (`write_beside` of zeb.py._beside, which does the work). A write that fails, or an interrupt,
// raises as it would have and keeps the old file as it was, leaving no other file; a file the
// caller may not write is refused as a direct write refuses it; in a folder where nothing can be
// made, the file is written in place; errors name the file; a folder that does not exist is a
// FileNotFoundError naming it.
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
