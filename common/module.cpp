// common/module.cpp: module creation and execution (multi-phase initialisation, one
// interpreter per process, the registry entry) and the statements of a module body.
#include "frame_internal.hpp"

namespace zeb {

namespace {

// The first doc line of a plain Doc: "f(a, b=None, c='csv')", defaults by repr.
std::string signature_line(const std::string &name, const std::vector<Param> &params) {
    // Example: name "f" with params a (no default) and b (default None) gives "f(a, b=None)";
    // parameters keep their given order, and only those with a default get "=" and its repr.
    std::string line = name + "(";
    for (size_t i = 0; i < params.size(); ++i) {
        if (i) line += ", ";
        line += params[i].name;
        if (params[i].dflt) line += "=" + repr_of(params[i].dflt);
    }
    return line + ")";
}

// PyInterpreterState_GetID yields -1 with an exception set on failure, which module_create checks
// before using the ID.
int64_t current_interpreter() { return PyInterpreterState_GetID(PyInterpreterState_Get()); }

// Copies a spec attribute onto the module; an absent attribute is skipped.
bool copy_spec_attr(PyObject *spec, PyObject *module, const char *from, const char *to,
                    bool skip_none) {
    PyObject *value = PyObject_GetAttrString(spec, from);
    // GetAttrString returns a new reference or null; a missing attribute counts as success after
    // clearing the AttributeError, while any other error returns false with the exception left
    // pending.
    if (!value) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
        PyErr_Clear();
        return true;
    }
    int rc = 0;
    // With skip_none a None value is not copied (used for __path__, so a spec without search
    // locations sets no __path__), and rc stays 0 so that still succeeds.
    if (!(skip_none && value == Py_None)) rc = PyObject_SetAttrString(module, to, value);
    Py_DECREF(value);
    return rc == 0;
}

void drop_record(ModuleRecord &rec, bool registered, const std::string &dotted) {
    // Only an entry this module_exec added is removed, and only while it still is this module; an
    // entry someone else put there stays.
    if (registered) {
        // Our own registry entry must not keep a failed module reachable.
        PyObject *modules = PyImport_GetModuleDict();
        PyObject *entry = PyDict_GetItemString(modules, dotted.c_str());
        if (entry == rec.module) PyDict_DelItemString(modules, dotted.c_str());
    }
    // Py_CLEAR also nulls rec.module, so the record no longer counts as executed and a later
    // module_exec is not refused.
    Py_CLEAR(rec.module);
}

py::object import_module(const py::object &globals, const char *module, py::handle fromlist,
                         int level) {
    py::str name(module);
    // Level 0 is an absolute import; a positive level resolves relative to `globals`' package.
    // With an empty fromlist the top package comes back, not the leaf; the new reference is stolen
    // below.
    PyObject *m = PyImport_ImportModuleLevelObject(name.ptr(), globals.ptr(), nullptr,
                                                   fromlist.ptr(), level);
    if (!m) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(m);
}

}  // namespace

py::object lookup(const py::object &globals, const py::object &builtins, const char *name) {
    // Globals first, then builtins, as a Python name lookup; both are borrowed references that the
    // borrow below takes a reference to.
    PyObject *v = PyDict_GetItemString(globals.ptr(), name);
    if (!v) v = PyDict_GetItemString(builtins.ptr(), name);
    if (!v) throw_error(PyExc_NameError, std::string("name '") + name + "' is not defined");
    return py::reinterpret_borrow<py::object>(v);
}

PyObject *module_create(ModuleRecord &rec, PyObject *spec) {
    const int64_t id = current_interpreter();
    if (id < 0) return nullptr;
    // -1 marks an unpinned record; the first create pins the process to that interpreter, and any
    // create from another one fails with ImportError.
    if (rec.interp_id == -1) {
        rec.interp_id = id;
    } else if (rec.interp_id != id) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one "
                        "interpreter per process.");
        return nullptr;
    }
    // A module already made is handed back (with a new reference) instead of a second one;
    // module_exec then sees the same object and returns 0.
    if (rec.module) return Py_NewRef(rec.module);

    PyObject *name = PyObject_GetAttrString(spec, "name");
    if (!name) return nullptr;
    PyObject *module = PyModule_NewObject(name);
    Py_DECREF(name);
    if (!module) return nullptr;
    // Any copy that fails drops the half-built module, leaving that copy's error pending.
    if (!copy_spec_attr(spec, module, "loader", "__loader__", false) ||
        !copy_spec_attr(spec, module, "origin", "__file__", false) ||
        !copy_spec_attr(spec, module, "parent", "__package__", false) ||
        !copy_spec_attr(spec, module, "submodule_search_locations", "__path__", true)) {
        Py_DECREF(module);
        return nullptr;
    }
    return module;
}

int module_exec(ModuleRecord &rec, PyObject *module) {
    if (rec.module) {
        if (rec.module == module) return 0;
        PyErr_Format(PyExc_RuntimeError,
                     "Module '%s' has already been imported. Re-initialisation is not "
                     "supported.",
                     rec.short_name);
        return -1;
    }
    // Recorded before the body runs; on any failure below, drop_record clears it again.
    rec.module = Py_NewRef(module);

    const std::string dotted = std::string("zeb.py.") + rec.short_name;
    bool registered = false;
    Loc where;
    // Kept outside the try so the traceback can name the failing statement's line after `env` has
    // gone out of scope.
    std::shared_ptr<Env> failed_env;
    try {
        auto env = std::make_shared<Env>();
        failed_env = env;
        env->dotted = dotted;
        env->path = std::string("zeb/py/") + rec.short_name;
        env->sources = rec.sources;
        auto globals = py::reinterpret_borrow<py::dict>(PyModule_GetDict(module));
        auto builtins = py::reinterpret_borrow<py::dict>(PyEval_GetBuiltins());
        py::dict resolved;

        PyObject *modules = PyImport_GetModuleDict();
        // Registered under the dotted name only if that name is free; `registered` tells
        // drop_record whether the entry is ours to remove.
        if (!PyDict_GetItemString(modules, dotted.c_str())) {
            if (PyDict_SetItemString(modules, dotted.c_str(), module) < 0)
                throw py::error_already_set();
            registered = true;
        }
        // rec.builtins is a null-terminated list of names; each must be present in the builtins at
        // load time or the load fails with NameError.
        for (const char *const *b = rec.builtins; *b; ++b) {
            PyObject *value = PyDict_GetItemString(builtins.ptr(), *b);
            if (!value) throw_error(PyExc_NameError, std::string("name '") + *b + "' is not defined");
            resolved[*b] = py::reinterpret_borrow<py::object>(value);
        }
        // Built for one interpreter version; another one loads us only with a warning.
        const unsigned long running = Py_Version >> 16;
        // Py_Version >> 16 is major << 8 | minor, e.g. 0x030C for 3.12. If warnings are turned
        // into errors, the warning fails the load.
        if (running != ((PY_MAJOR_VERSION << 8) | PY_MINOR_VERSION) &&
            PyErr_WarnFormat(PyExc_RuntimeWarning, 1,
                             "compile-time version %d.%d of module '%s' does not match "
                             "runtime version %lu.%lu",
                             PY_MAJOR_VERSION, PY_MINOR_VERSION, dotted.c_str(), running >> 8,
                             running & 0xff) < 0)
            throw py::error_already_set();
        Body body(env, globals, builtins, resolved);
        const NoRunningCall body_runs_outside_any_call;
        try {
            rec.body(body);
        } catch (...) {
            where = body.where();
            throw;
        }
    } catch (...) {
        set_pending_error();
        // Guarantees the import fails with a Python error even when the C++ exception left none.
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_ImportError, ("init " + dotted).c_str());
        add_traceback("init " + dotted, std::string("zeb/py/") + rec.short_name,
                      failed_env ? traceback_line(*failed_env, where) : 0);
        drop_record(rec, registered, dotted);
        return -1;
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Body

void Body::doc(const char *text_, Loc loc) {
    // Each statement records its location first, so a failure inside it is reported at that
    // statement.
    at(loc);
    globals_["__doc__"] = text(text_);
}

void Body::import(const char *dotted, Loc loc) {
    at(loc);
    // Like `import a.b.c`: only the top name "a" is bound, to the top package; a name without a
    // dot binds whole.
    py::object top = import_module(globals_, dotted, py::none(), 0);
    std::string s(dotted);
    globals_[py::str(s.substr(0, s.find('.')))] = top;
}

void Body::imports(std::initializer_list<const char *> dotted, Loc loc) {
    for (const char *name : dotted) import(name, loc);
}

void Body::import_as(const char *dotted, const char *alias, Loc loc) {
    at(loc);
    import_module(globals_, dotted, py::none(), 0);
    // The leaf module, as the registry holds it once the import above has run.
    py::str name(dotted);
    // The import above returns the top package, so the leaf is read from the registry; this
    // returns a new reference (hence the steal), or null with no error when absent.
    PyObject *leaf = PyImport_GetModule(name.ptr());
    if (!leaf) {
        if (!PyErr_Occurred()) throw_error(PyExc_ImportError, std::string("No module named ") + dotted);
        throw py::error_already_set();
    }
    globals_[alias] = py::reinterpret_steal<py::object>(leaf);
}

void Body::imports_as(std::initializer_list<std::pair<const char *, const char *>> modules,
                      Loc loc) {
    for (const auto &[dotted, alias] : modules) import_as(dotted, alias, loc);
}

void Body::from_import(const char *module, std::initializer_list<const char *> names, int level,
                       Loc loc) {
    at(loc);
    py::list fromlist;
    for (const char *n : names) fromlist.append(py::str(n));
    // A non-empty fromlist makes the import return the named module itself, not its top package.
    py::object mod = import_module(globals_, module, fromlist, level);
    for (const char *n : names) {
        PyObject *v = PyObject_GetAttrString(mod.ptr(), n);
        if (!v) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
            PyErr_Clear();
            // A submodule may be in the registry without being an attribute of its package yet.
            py::object full = py::str("{}.{}").format(mod.attr("__name__"), n);
            // The lookup gives a borrowed reference; the INCREF below balances the steal that
            // binds it.
            v = PyDict_GetItemWithError(PyImport_GetModuleDict(), full.ptr());
            if (!v) {
                if (PyErr_Occurred()) throw py::error_already_set();
                throw_error(PyExc_ImportError, std::string("cannot import name ") + n);
            }
            Py_INCREF(v);
        }
        globals_[n] = py::reinterpret_steal<py::object>(v);
    }
}

void Body::constant(const char *name, py::object value, Loc loc) {
    at(loc);
    globals_[name] = std::move(value);
}

void Body::def(const char *name, std::vector<Param> params, Impl impl, Doc doc, Loc loc) {
    at(loc);
    // A Doc with its own signature is used as written; otherwise the built signature line leads,
    // then a blank line and any text, e.g. "f(a, b=None)\n\nReads ...".
    std::string text_ = doc.has_signature ? doc.text : signature_line(name, params);
    if (!doc.has_signature && !doc.text.empty()) text_ += "\n\n" + doc.text;
    const Namespaces ns{globals_, builtins_, resolved_};
    // The function's qualified name is the module's dotted name plus its own.
    globals_[name] = make_function(env_, ns, name, name, env_->dotted + "." + name,
                                   std::move(params), text(text_), impl, py::tuple(), loc);
}

void Body::run(const std::function<void(Body &)> &stmt, Loc loc) {
    at(loc);
    stmt(*this);
}

py::object Body::g(const char *name, Loc loc) {
    at(loc);
    return lookup(globals_, builtins_, name);
}

ModuleRecord make_record(const char *short_name, BodyFn body, const char *const *builtins,
                         const char *sources) {
    ModuleRecord rec{};
    rec.short_name = short_name;
    rec.body = body;
    rec.builtins = builtins;
    rec.sources = sources;
    // -1 means no interpreter pinned yet and a null module means not yet executed; module_create
    // and module_exec test both.
    rec.interp_id = -1;
    rec.module = nullptr;
    return rec;
}

PyObject *module_init(ModuleRecord &rec, void *create, void *exec) {
    // The interpreter calls PyInit_<module> on every load; the definition is made once.
    if (rec.def.m_name) return PyModuleDef_Init(&rec.def);
    // Multi-phase initialisation: module_create makes the module and module_exec runs its body;
    // the {0, nullptr} entry ends the slot list.
    rec.slots[0] = {Py_mod_create, create};
    rec.slots[1] = {Py_mod_exec, exec};
    rec.slots[2] = {0, nullptr};
    rec.def = PyModuleDef{PyModuleDef_HEAD_INIT};
    rec.def.m_name = rec.short_name;
    rec.def.m_doc = nullptr;
    // No per-module state: the module lives in `rec`, which ties it to the one interpreter
    // module_create admits.
    rec.def.m_size = 0;
    rec.def.m_methods = nullptr;
    rec.def.m_slots = rec.slots;
    return PyModuleDef_Init(&rec.def);
}

}  // namespace zeb
