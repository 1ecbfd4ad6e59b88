// runtime/addons.cpp: import of an optional user plug-in from the plug-in directory.
#include "frame.hpp"

namespace {

// A plug-in name must stay one file-name component inside the plug-in directory.
bool plain_module_name(zeb::Call &c, const std::string &name) {
    // Also refuses any name that os.path.isabs accepts: os.path.join would drop the plug-in
    // directory entirely if it were joined with an absolute name.
    return zeb::is_one_path_component(name) &&
           !zeb::truth(c.g("os").attr("path").attr("isabs")(name));
}

// Compares real paths, so symbolic links and '..' steps are resolved first. The file counts as
// inside only when the common path of it and the directory is the directory itself; for example,
// /p/a.py under /p gives /p.
bool inside(zeb::Call &c, const py::object &path, const py::object &dir) {
    py::object osp = c.g("os").attr("path");
    py::object real = osp.attr("realpath")(path);
    py::object root = osp.attr("realpath")(dir);
    return osp.attr("commonpath")(py::make_tuple(real, root)).equal(root);
}

py::object try_import_plugin_module(zeb::Call &c) {
    auto [module_name] = c.args<1>();
    const std::string name = zeb::format(module_name);
    py::object plugin_dir = c.g("PLUGIN_MODULE_PATH");
    py::object os = c.g("os");
    py::object path = os.attr("path").attr("join")(plugin_dir, zeb::text(name + ".py"));
    // The checks run in this order and stop at the first failure. Any failure ends with the same
    // not-found line and None, and no import is attempted.
    if (!plain_module_name(c, name) || !os.attr("path").attr("isfile")(path).cast<bool>() ||
        !inside(c, path, plugin_dir)) {
        c.info("[PLUGIN] Module '", name, "' not found in ", plugin_dir);
        return py::none();
    }
    py::object util = c.g("importlib").attr("util");
    // Uses module_name as passed, while the checks and log lines use its formatted text.
    py::object spec = util.attr("spec_from_file_location")(module_name, path);
    c.at();
    py::object module = util.attr("module_from_spec")(spec);
    // Registered before exec_module runs, so an import of module_name made while the plug-in's
    // code executes gets this same module object.
    c.g("sys").attr("modules")[module_name] = module;
    try {
        c.at();
        spec.attr("loader").attr("exec_module")(module);
        c.info("[PLUGIN] Loaded plugin module: ", name);
        return module;
    } catch (py::error_already_set &e) {
        // Only ordinary errors are a failed plug-in; interrupts and exit requests go on.
        if (!zeb::is_exception(e)) throw;
        c.info("[PLUGIN] Failed to load plugin module '", name, "': ", e.value());
        return py::none();
    }
}

void body(zeb::Body &b) {
    b.doc("Optional user plug-ins: try_import_plugin_module(name) loads \"<name>.py\" from the "
          "plug-in directory PLUGIN_MODULE_PATH (~/zeb/plugin, expanded when the module loads) "
          "and registers it under its name; a missing or failing plug-in is logged and gives "
          "None.");
    b.import("os");
    b.import("sys");
    b.import("logging");
    b.import("importlib.util");
    // Expanded once, when this module loads.
    b.constant("PLUGIN_MODULE_PATH", b.g("os").attr("path").attr("expanduser")("~/zeb/plugin"));
    b.def("try_import_plugin_module", {"module_name"}, try_import_plugin_module,
          "Dynamically import a plugin module from ~/zeb/plugin if available.");
}

}  // namespace

ZEB_MODULE(addons, body)
