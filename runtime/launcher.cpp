// runtime/launcher.cpp: the package's entry module; run as the program it sets up the
// working structure for the "brev" or "test" mode.
#include "frame.hpp"

namespace {

py::object main_(zeb::Call &c) {
    c.print("ZEB binary invoked");
    return py::none();
}

void body(zeb::Body &b) {
    b.import("sys", __LINE__);
    b.from_import("install_brev_links", {"setup_structure"}, __LINE__, 1);
    b.def("main", {}, "main()", main_, __LINE__);
    b.run(__LINE__, [](zeb::Body &b) {
        // Only the interpreter's program module sets up the structure; an import does not.
        if (!b.g("__name__").equal(py::str("__main__"))) return;
        b.constant("mode", py::str("brev"), __LINE__);
        b.at(__LINE__);
        if (b.g("sys").attr("argv").contains(py::str("--test")))
            b.constant("mode", py::str("test"), __LINE__);
        b.at(__LINE__);
        b.g("setup_structure")(b.g("mode"));
    });
}

}  // namespace

ZEB_MODULE(launcher, body, "print")
