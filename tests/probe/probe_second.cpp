// tests/probe/probe_second.cpp: the probe module's second source, so that the tests can pin how
// a traceback entry names a statement outside a module's first source.
#include "frame.hpp"

namespace probe {

// The traceback line of this failure is pinned by the tests: keep the marker comment.
py::object fail_in_second(zeb::Call &c) {
    auto [x] = c.args<1>();
    if (x.is_none()) zeb::raise(PyExc_ValueError, "no value");  // LINE:second
    return c.g("int")(x);
}

}  // namespace probe
