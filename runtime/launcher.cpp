// runtime/launcher.cpp: the package's entry module; run as the program it sets up the
// working structure for the "brev" or "test" mode.
#include "frame.hpp"

namespace {

py::object main_(zeb::Call &c) {
    c.print("ZEB binary invoked");
    return py::none();
}

void body(zeb::Body &b) {
    b.doc("The package's entry module. Run as the program (`zeb`, `python -m zeb.py`) it sets up "
          "the working structure for the mode \"brev\", or \"test\" when \"--test\" is among "
          "the command-line arguments; imported, it only offers main(), which announces the "
          "binary.");
    b.import("sys");
    b.from_import("install_brev_links", {"setup_structure"}, 1);
    b.def("main", {}, main_);
    b.run([](zeb::Body &b) {
        // Only the interpreter's program module sets up the structure; an import does not.
        if (!b.g("__name__").equal(py::str("__main__"))) return;
        b.constant("mode", py::str("brev"));
        if (b.g("sys").attr("argv").contains(py::str("--test")))
            b.constant("mode", py::str("test"));
        b.g("setup_structure")(b.g("mode"));
    });
}

}  // namespace

ZEB_MODULE(launcher, body, "print")
