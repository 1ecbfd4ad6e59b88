// tests/probe/probe.cpp: a module built only for the tests, pinning the module frame.
#include "frame.hpp"

namespace {

using zeb::Param;
using zeb::Type;

py::object echo(zeb::Call &c) {
    py::tuple out(c.size());
    for (size_t i = 0; i < c.size(); ++i) out[i] = c.obj(i);
    return out;
}

py::object append(zeb::Call &c) {
    c.arg(1).attr("append")(c.arg(0));
    return c.obj(1);
}

py::object fail(zeb::Call &c) {
    c.at(__LINE__);
    return c.g("int")(c.arg(0));
}

py::object lookup(zeb::Call &c) { return c.g("target")(); }

py::object outer(zeb::Call &c) {
    py::object captured = c.obj(0);
    return c.inner(
        "inner", {"x"}, "inner(x)",
        [captured](zeb::Call &ic) {
            if (ic.arg(0).is_none()) zeb::raise(PyExc_ValueError, "no value");
            return py::make_tuple(captured, ic.obj(0));
        },
        __LINE__);
}

py::object banner(zeb::Call &c) {
    c.start_banner(c.truth(0));
    c.end_banner(c.truth(0));
    return py::none();
}

py::object is_own(zeb::Call &c) { return py::bool_(c.is_own(zeb::str(c.arg(0)).c_str())); }

void body(zeb::Body &b) {
    b.import("logging", __LINE__);
    b.import("importlib.util", __LINE__);
    b.import_as("importlib.util", "ilu", __LINE__);
    b.from_import("zeb_probe_dependency", {"loaded"}, __LINE__);
    b.constant("LOAD_NUMBER", b.g("loaded")(), __LINE__);
    b.def("one", {"x"}, "one(x)", echo, __LINE__);
    b.def("two", {"a", Param("b", py::int_(2))}, "two(a, b=2)", echo, __LINE__);
    b.def("none", {}, "none()", echo, __LINE__);
    b.def("typed",
          {Param("d", Type::Dict), Param("s", py::str("x"), Type::Str),
           Param("l", py::none(), Type::List), Param("f", py::float_(1.0), Type::Float),
           zeb::optional(Param("t", py::tuple(), Type::Tuple)), Param("i", py::int_(0), Type::Int)},
          "typed(d, s='x', l=None, f=1.0, t=(), i=0)", echo, __LINE__);
    b.def("append", {"item", Param("bucket", py::list())}, "append(item, bucket=[])", append,
          __LINE__);
    b.def("fail", {"x"}, "fail(x)", fail, __LINE__);
    b.def("lookup", {}, "lookup()", lookup, __LINE__);
    b.def("outer", {"value"}, "outer(value)\n\nReturns an inner function.", outer, __LINE__);
    b.def("banner", {"debug"}, "banner(debug)", banner, __LINE__);
    b.def("is_own", {"name"}, "is_own(name)", is_own, __LINE__);
    b.def("one", {"y"}, "one(y)", echo, __LINE__);
}

}  // namespace

ZEB_MODULE(_probe, body)
