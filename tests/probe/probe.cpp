// tests/probe/probe.cpp: a module built only for the tests, pinning the module frame.
#include "arrays.hpp"
#include "frame.hpp"

#include <stdexcept>

namespace probe {
py::object fail_in_second(zeb::Call &c);  // probe_second.cpp
}

namespace {

using zeb::Param;
using zeb::Type;

template <size_t N>
py::object echo(zeb::Call &c) {
    auto args = c.args<N>();
    py::tuple out(N);
    for (size_t i = 0; i < N; ++i) out[i] = args[i].obj();
    return out;
}

py::object append(zeb::Call &c) {
    auto [item, bucket] = c.args<2>();
    bucket.attr("append")(item);
    return bucket.obj();
}

// The traceback line of each kind of entry is pinned by the tests: keep the marker comments.
py::object fail(zeb::Call &c) {
    auto [x] = c.args<1>();
    return c.g("int")(x);  // LINE:fail
}

py::object lookup(zeb::Call &c) { return c.g("target")(); }

py::object inner_body(zeb::Call &ic) {
    auto [x] = ic.args<1>();
    if (x.is_none()) ic.g("_raise_value_error")("no value");  // LINE:inner
    return py::make_tuple(ic.captured(0), x);
}

py::object outer(zeb::Call &c) {
    auto [value] = c.args<1>();
    return c.inner("inner", {"x"}, inner_body, py::make_tuple(value), "inner(x)");
}

py::object banner(zeb::Call &c) {
    auto [debug] = c.args<zeb::Flag>();
    c.start_banner(debug);
    c.end_banner(debug);
    return py::none();
}

py::object is_own(zeb::Call &c) {
    auto [name] = c.args<1>();
    return py::bool_(c.is_own(zeb::str(name).c_str()));
}

// Reads more arguments than the function has: a frame misuse that must fail cleanly.
py::object misread(zeb::Call &c) {
    auto [a, b] = c.args<2>();
    return py::make_tuple(a, b);
}

// Context manager and closing guard, driven from the tests.
py::object with_body(zeb::Call &c) {
    auto [cm, fail_inside] = c.args<2>();
    py::list seen;
    zeb::with(cm, [&](py::object entered) {
        seen.append(entered);
        if (fail_inside.truth()) c.g("_raise_value_error")("inside");
    });
    return seen;
}

// A with block left by a C++ exception, which the context manager must see as the Python
// exception it becomes.
py::object with_cpp_error(zeb::Call &c) {
    auto [cm] = c.args<1>();
    zeb::with(cm, [&](py::object) { throw std::runtime_error("c++ failure"); });
    return py::str("suppressed");
}

py::object closing(zeb::Call &c) {
    auto [target, fail_inside, close_now] = c.args<3>();
    zeb::Closing guard(target.obj(), "closing a probe object");
    if (fail_inside.truth()) c.g("_raise_value_error")("inside");  // LINE:closing
    if (close_now.truth()) guard.close();
    return py::none();
}

// A scope entered and left through a ScopeGuard around a body that may fail.
py::object scope_guard(zeb::Call &c) {
    auto [enter, leave, fail_inside] = c.args<3>();
    zeb::ScopeGuard guard(enter, leave, "leaving a probe scope");
    if (fail_inside.truth()) c.g("_raise_value_error")("inside");
    return py::none();
}

py::object reraise(zeb::Call &c) {
    auto [fn] = c.args<1>();
    try {
        fn();
    } catch (py::error_already_set &e) {
        if (!zeb::is_exception(e)) throw;
        zeb::raise_in_handler(e, PyExc_ValueError, "wrapped");
    }
    return py::none();
}

// Walks a mapping and a list while calling back into Python for every item, as module loops
// do; the callback may change the containers.
py::object walk(zeb::Call &c) {
    auto [mapping, sequence, callback] = c.args<3>();
    py::list out;
    for (auto &[key, value] : zeb::items(mapping)) out.append(callback(key, value));
    for (py::object &item : zeb::snapshot(sequence)) out.append(callback(item, item));
    return out;
}

// The ISO date parser of arrays.hpp: microseconds since 1970-01-01, or None where it refuses.
py::object parse_iso(zeb::Call &c) {
    auto [text] = c.args<1>();
    int64_t micros = 0;
    if (!zeb::parse_iso(zeb::str(text), micros)) return py::none();
    return py::int_(micros);
}

void body(zeb::Body &b) {
    b.doc("Probe module of the frame tests.");
    b.import("logging");
    b.import("importlib.util");
    b.import_as("importlib.util", "ilu");
    b.from_import("zeb_probe_dependency", {"loaded", "ready", "_raise_value_error"});
    b.constant("LOAD_NUMBER", b.g("loaded")());
    b.def("one", {"x"}, echo<1>);
    b.def("two", {"a", Param("b", py::int_(2))}, echo<2>);
    b.def("none", {}, echo<0>);
    b.def("typed",
          {Param("d", Type::Dict), Param("s", py::str("x"), Type::Str),
           Param("l", py::none(), Type::List), Param("f", py::float_(1.0), Type::Float),
           zeb::optional(Param("t", py::tuple(), Type::Tuple)), Param("i", py::int_(0), Type::Int)},
          echo<6>);
    b.def("append", {"item", Param("bucket", py::list())}, append);
    b.def("fail", {"x"}, fail);  // LINE:def
    b.def("lookup", {}, lookup);
    b.def("outer", {"value"}, outer, "Returns an inner function.");
    b.def("banner", {"debug"}, banner);
    b.def("is_own", {"name"}, is_own);
    b.def("annotated", {"a", Param("b", py::none())}, echo<2>,
          zeb::signed_doc("annotated(a: str, b: Optional[list] = None) -> tuple\n\nTyped."));
    b.def("misread", {"a"}, misread);
    b.def("with_body", {"cm", "fail_inside"}, with_body);
    b.def("with_cpp_error", {"cm"}, with_cpp_error);
    b.def("fail_in_second", {"x"}, probe::fail_in_second);
    b.def("closing", {"target", "fail_inside", "close_now"}, closing);
    b.def("scope_guard", {"enter", "leave", "fail_inside"}, scope_guard);
    b.def("reraise", {"fn"}, reraise);
    b.def("walk", {"mapping", "sequence", "callback"}, walk);
    b.def("parse_iso", {Param("text", Type::Str)}, parse_iso);
    b.def("one", {"y"}, echo<1>);
    b.constant("READY", b.g("ready")());  // LINE:body
}

}  // namespace

ZEB_MODULE(_probe, body)
