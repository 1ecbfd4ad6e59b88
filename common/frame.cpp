// common/frame.cpp: module initialisation, the module function type and argument binding.
#include "frame.hpp"

#include <algorithm>
#include <cstring>

namespace zeb {

// What every function of one module shares: its names. Interpreter objects are held by each
// function itself, so that the collector can count every reference (see FunctionData).
struct Env {
    // The module name as given to make_record, with no package prefix.
    std::string short_name;
    std::string dotted;  // "zeb.py.<module>", the name in traceback entries
    std::string path;    // "zeb/py/<module>"
};

// One module function. Every Python reference it holds is its own and is visited by the
// collector: a function is part of the cycle module -> namespace -> function -> namespace.
struct FunctionData {
    std::string name;
    std::string tb_name;  // name in traceback entries
    std::vector<Param> params;  // defaults moved out into `defaults`
    // Count of leading parameters without a default. Parameter i at or past this index has its
    // default at index i - n_required of `defaults`.
    size_t n_required = 0;
    // Set in make_function from the parameter types. They let a call skip check_types entirely, or
    // skip its float pass.
    bool any_float = false, any_typed = false;
    Impl impl = nullptr;
    // Shared by every function of one module. is_own compares it to tell this module's functions
    // from others.
    std::shared_ptr<Env> env;
    // The line of the definition. Binding errors are traced to it, and it is the first line a Call
    // reports.
    int line = 0;
    py::object name_str, qualname_str, module_str;  // str: no references to visit
    // Visited by the collector:
    py::object doc, defaults, captures, globals, builtins, resolved;
};

namespace {

// ---------------------------------------------------------------------------------------------
// Errors and traceback entries

// Converts whatever escaped a statement into the pending Python error.
void set_pending_error() {
    // Must run inside a catch block, since it rethrows the exception in flight. An exception
    // outside these four kinds leaves no Python error set, which module_exec covers with its own
    // ImportError.
    try {
        throw;
    } catch (py::error_already_set &e) {
        e.restore();
    } catch (py::builtin_exception &e) {
        e.set_error();
    } catch (std::bad_alloc &) {
        PyErr_NoMemory();
    } catch (std::exception &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
}

// Adds an entry only while an error is pending, so callers may call it after any failure path.
void add_traceback(const std::string &funcname, const std::string &path, int line) {
    if (PyErr_Occurred()) _PyTraceback_Add(funcname.c_str(), path.c_str(), line);
}

// Used for the "expected ..." part of the TypeError in check_types. Type::Any falls through to
// "object".
const char *type_name(Type t) {
    switch (t) {
        case Type::Float: return "float";
        case Type::Str: return "str";
        case Type::List: return "list";
        case Type::Dict: return "dict";
        case Type::Tuple: return "tuple";
        case Type::Int: return "int";
        case Type::Any: break;
    }
    return "object";
}

// Type::Any yields null. check_types skips Any parameters before calling this.
PyTypeObject *py_type(Type t) {
    switch (t) {
        case Type::Float: return &PyFloat_Type;
        case Type::Str: return &PyUnicode_Type;
        case Type::List: return &PyList_Type;
        case Type::Dict: return &PyDict_Type;
        case Type::Tuple: return &PyTuple_Type;
        case Type::Int: return &PyLong_Type;
        case Type::Any: break;
    }
    return nullptr;
}

// ---------------------------------------------------------------------------------------------
// The module function type

struct FunctionObject {
    // The vectorcall slot's offset is given to the type in tp_vectorcall_offset. `data` is owned
    // and deleted in function_dealloc, and `weakrefs` is the weak reference list named by
    // tp_weaklistoffset.
    PyObject_HEAD vectorcallfunc vectorcall;
    FunctionData *data;
    PyObject *weakrefs;
};

// No type check is done here: `self` must be a FunctionObject, as is_own checks before calling it.
FunctionData &data_of(PyObject *self) { return *reinterpret_cast<FunctionObject *>(self)->data; }

PyObject *function_vectorcall(PyObject *self, PyObject *const *args, size_t nargsf,
                              PyObject *kwnames);

// Visits only the six members that can lead back to this function. Py_VISIT skips empty ones, so a
// cleared function traverses cleanly.
int function_traverse(PyObject *self, visitproc visit, void *arg) {
    FunctionData &d = data_of(self);
    for (py::object *o : {&d.doc, &d.defaults, &d.captures, &d.globals, &d.builtins, &d.resolved})
        Py_VISIT(o->ptr());
    return 0;
}

int function_clear(PyObject *self) {
    FunctionData &d = data_of(self);
    for (py::object *o : {&d.doc, &d.defaults, &d.captures, &d.globals, &d.builtins, &d.resolved}) {
        // Moving out first empties the slot before the old reference drops. Code that runs during
        // that release and reaches this function sees null. bind and function_vectorcall turn that
        // null into "was cleared by the collector".
        py::object dropped = std::move(*o);  // released after the slot is already empty
    }
    return 0;
}

void function_dealloc(PyObject *self) {
    // Untracked first so the collector does not traverse a half-torn-down object. Weak references
    // are cleared while the data is still intact.
    PyObject_GC_UnTrack(self);
    auto *f = reinterpret_cast<FunctionObject *>(self);
    if (f->weakrefs) PyObject_ClearWeakRefs(self);
    function_clear(self);
    delete f->data;
    Py_TYPE(self)->tp_free(self);
}

// Stored on a class, the function stays a plain function (as compiled functions of other
// extension generators do); having __get__ is also what makes it a routine to inspect/pydoc.
PyObject *function_descr_get(PyObject *self, PyObject *, PyObject *) { return Py_NewRef(self); }

// Returns a new reference. A member that is empty, because it was never set or was cleared, reads
// as None.
PyObject *ref_or_none(const py::object &o) {
    return o ? o.inc_ref().ptr() : Py_NewRef(Py_None);
}
PyObject *get_name(PyObject *self, void *) { return ref_or_none(data_of(self).name_str); }
PyObject *get_qualname(PyObject *self, void *) { return ref_or_none(data_of(self).qualname_str); }
PyObject *get_module(PyObject *self, void *) { return ref_or_none(data_of(self).module_str); }
PyObject *get_doc(PyObject *self, void *) { return ref_or_none(data_of(self).doc); }
PyObject *get_defaults(PyObject *self, void *) { return ref_or_none(data_of(self).defaults); }

// inspect.Signature of the parameter list: every parameter positional-or-keyword, defaults
// as the function holds them.
PyObject *get_signature(PyObject *self, void *) {
    // Defaults line up from the first optional parameter. Example: params (a, b, c), n_required 1,
    // defaults (x, y): b gets x and c gets y. With defaults cleared or None, every parameter is
    // shown without one. Any failure becomes the pending error with a null result.
    try {
        const FunctionData &d = data_of(self);
        py::module_ inspect = py::module_::import("inspect");
        py::object parameter = inspect.attr("Parameter");
        py::object kind = parameter.attr("POSITIONAL_OR_KEYWORD");
        py::list params;
        for (size_t i = 0; i < d.params.size(); ++i) {
            if (i < d.n_required || !d.defaults || d.defaults.is_none())
                params.append(parameter(d.params[i].name, kind));
            else
                params.append(parameter(d.params[i].name, kind,
                                        py::arg("default") = d.defaults[py::int_(i - d.n_required)]));
        }
        return inspect.attr("Signature")(params).release().ptr();
    } catch (...) {
        set_pending_error();
        return nullptr;
    }
}

PyObject *function_repr(PyObject *self) {
    // %U needs a str. make_function always sets qualname_str from a std::string.
    return PyUnicode_FromFormat("<zeb function %U at %p>", data_of(self).qualname_str.ptr(), self);
}

// No setter is given, so each attribute is read-only on instances.
PyGetSetDef function_getset[] = {
    {"__name__", get_name, nullptr, nullptr, nullptr},
    {"__qualname__", get_qualname, nullptr, nullptr, nullptr},
    {"__module__", get_module, nullptr, nullptr, nullptr},
    {"__doc__", get_doc, nullptr, nullptr, nullptr},
    {"__defaults__", get_defaults, nullptr, nullptr, nullptr},
    {"__signature__", get_signature, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The type object is a function-local static, filled once. PyType_Ready's result is kept in a
// second static, so readiness is attempted only on the first call.
PyTypeObject *function_type() {
    // Built once per library on first use, while the module loads under the import lock.
    static PyTypeObject type = [] {
        PyTypeObject t{PyVarObject_HEAD_INIT(nullptr, 0)};
        t.tp_name = "zeb_function";
        t.tp_basicsize = sizeof(FunctionObject);
        t.tp_dealloc = function_dealloc;
        t.tp_vectorcall_offset = offsetof(FunctionObject, vectorcall);
        // Plain calls go through PyVectorcall_Call, which reaches the per-instance `vectorcall`
        // pointer, so both call paths run function_vectorcall.
        t.tp_call = PyVectorcall_Call;
        t.tp_repr = function_repr;
        // GC support is needed because each function holds its module's globals, which hold the
        // function.
        t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_HAVE_GC;
        t.tp_traverse = function_traverse;
        t.tp_clear = function_clear;
        t.tp_weaklistoffset = offsetof(FunctionObject, weakrefs);
        // Returning self unbound means that, looked up through an instance, the function gets no
        // `self` argument.
        t.tp_descr_get = function_descr_get;
        t.tp_getset = function_getset;
        t.tp_free = PyObject_GC_Del;
        return t;
    }();
    static bool ready = PyType_Ready(&type) == 0;
    if (!ready) throw py::error_already_set();
    return &type;
}

// The first doc line of a plain Doc: "f(a, b=None, c='csv')", defaults by repr.
std::string signature_line(const std::string &name, const std::vector<Param> &params) {
    // Used by Body::def only when the Doc carries no signature of its own. Each default is shown
    // by its repr, in parameter order.
    std::string line = name + "(";
    for (size_t i = 0; i < params.size(); ++i) {
        if (i) line += ", ";
        line += params[i].name;
        if (params[i].dflt) line += "=" + zeb::repr(params[i].dflt);
    }
    return line + ")";
}

// The three dicts each new function of a module shares: module globals, builtins, and the builtins
// resolved at import.
struct Namespaces {
    py::object globals, builtins, resolved;
};

// Gathers everything into a FunctionData before the Python object exists. Allocation failure then
// frees the data through the unique_ptr, and tracking starts only once every field is set, so the
// collector never traverses an unfinished function.
py::object make_function(const std::shared_ptr<Env> &env, const Namespaces &ns,
                         const std::string &name, const std::string &qualname,
                         const std::string &tb_name, std::vector<Param> params, py::object doc,
                         Impl impl, py::tuple captures, int line) {
    auto data = std::make_unique<FunctionData>();
    data->name = name;
    data->tb_name = tb_name;
    data->name_str = py::str(name);
    data->qualname_str = py::str(qualname);
    data->module_str = py::str(env->dotted);
    data->doc = std::move(doc);
    size_t n_defaults = 0;
    for (const auto &p : params) {
        if (p.dflt) ++n_defaults;
        if (p.type == Type::Float) data->any_float = true;
        if (p.type != Type::Any) data->any_typed = true;
    }
    // Defaulted parameters must form a trailing block. Example: three params with two defaults
    // gives n_required 1, so params[1] and params[2] must both have one, or this raises
    // SystemError.
    data->n_required = params.size() - n_defaults;
    if (n_defaults == 0) {
        data->defaults = py::none();
    } else {
        py::tuple defaults(n_defaults);
        for (size_t i = 0; i < n_defaults; ++i) {
            Param &p = params[data->n_required + i];
            if (!p.dflt) raise(PyExc_SystemError, name + "(): a parameter without default follows one with");
            // After the move, the Param's dflt is empty. That is why `params` no longer holds
            // defaults and the tuple is the one place they live.
            defaults[i] = std::move(p.dflt);  // the tuple is the one owner the collector sees
        }
        data->defaults = defaults;
    }
    data->params = std::move(params);
    data->impl = impl;
    data->env = env;
    data->line = line;
    data->captures = std::move(captures);
    data->globals = ns.globals;
    data->builtins = ns.builtins;
    data->resolved = ns.resolved;

    PyTypeObject *type = function_type();
    auto *f = PyObject_GC_New(FunctionObject, type);
    if (!f) throw py::error_already_set();
    f->vectorcall = function_vectorcall;
    f->data = data.release();
    f->weakrefs = nullptr;
    // Tracked only after data and vectorcall are set, since traversal reads `data`.
    PyObject_GC_Track(reinterpret_cast<PyObject *>(f));
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject *>(f));
}

// ---------------------------------------------------------------------------------------------
// Argument binding

[[noreturn]] void count_error(const FunctionData &d, const char *qualifier, size_t n,
                              size_t given) {
    // Example: a two-parameter function without defaults called with three arguments gives "f()
    // takes exactly 2 positional arguments (3 given)".
    raise(PyExc_TypeError, d.name + "() takes " + qualifier + " " + std::to_string(n) +
                               " positional argument" + (n == 1 ? "" : "s") + " (" +
                               std::to_string(given) + " given)");
}

// Binds into `bound` (owned references); throws with the TypeError set.
void bind(const FunctionData &d, PyObject *const *args, size_t nargs, PyObject *kwnames,
          std::vector<py::object> &bound) {
    // Fills positionals first, then keywords by name, then rejects any missing required parameter,
    // and finally fills the remaining defaults. Example: params (a, b, c=1) called as f(5, b=6)
    // binds [5, 6, 1]. `bound` holds new references, so the values outlive the caller's argument
    // array.
    const size_t n = d.params.size();
    const size_t nkw = kwnames ? static_cast<size_t>(PyTuple_GET_SIZE(kwnames)) : 0;
    const bool has_defaults = d.n_required < n;
    // With no parameters, `bound` stays empty and any argument is rejected before any allocation.
    if (n == 0) {
        if (nkw > 0) raise(PyExc_TypeError, d.name + "() takes no keyword arguments");
        if (nargs > 0)
            raise(PyExc_TypeError,
                  d.name + "() takes no arguments (" + std::to_string(nargs) + " given)");
        return;
    }
    if (nargs > n) count_error(d, has_defaults ? "at most" : "exactly", n, nargs);
    bound.assign(n, py::object());
    // In the vectorcall layout, keyword values follow the nargs positionals in kwnames order,
    // which is why the keyword loop reads args[nargs + k].
    for (size_t i = 0; i < nargs; ++i) bound[i] = py::reinterpret_borrow<py::object>(args[i]);
    for (size_t k = 0; k < nkw; ++k) {
        PyObject *key = PyTuple_GET_ITEM(kwnames, k);
        if (!PyUnicode_Check(key)) raise(PyExc_TypeError, d.name + "() keywords must be strings");
        size_t j = 0;
        for (; j < n; ++j)
            if (PyUnicode_CompareWithASCIIString(key, d.params[j].name) == 0) break;
        if (j == n)
            raise(PyExc_TypeError,
                  d.name + "() got an unexpected keyword argument '" + str(key) + "'");
        // A slot already filled, either positionally or by an earlier keyword, means a duplicate
        // value.
        if (bound[j])
            raise(PyExc_TypeError,
                  d.name + "() got multiple values for keyword argument '" + str(key) + "'");
        bound[j] = py::reinterpret_borrow<py::object>(args[nargs + k]);
    }
    for (size_t i = 0; i < d.n_required; ++i)
        if (!bound[i]) count_error(d, has_defaults ? "at least" : "exactly", d.n_required, i);
    // `defaults` is None, never null, for a function without defaults. It is null only after
    // function_clear.
    if (!d.defaults) raise(PyExc_RuntimeError, d.name + "() was cleared by the collector");
    for (size_t i = d.n_required; i < n; ++i)
        if (!bound[i])
            bound[i] = py::reinterpret_borrow<py::object>(
                PyTuple_GET_ITEM(d.defaults.ptr(), i - d.n_required));
}

// None is accepted for a parameter flagged none_ok, or for an optional one whose default is None.
// Example: `x: str = None` accepts f(x=None).
bool none_passes(const FunctionData &d, size_t i) {
    if (d.params[i].none_ok) return true;
    return i >= d.n_required && PyTuple_GET_ITEM(d.defaults.ptr(), i - d.n_required) == Py_None;
}

// The first pass turns each non-exact Float argument into an exact float through __float__ (3
// becomes 3.0), so Arg::dbl can read it unchecked. A -1.0 result counts as an error only when one
// is pending. The second pass demands the exact built-in type for every other typed parameter.
void check_types(const FunctionData &d, std::vector<py::object> &bound) {
    if (d.any_float) {
        for (size_t i = 0; i < bound.size(); ++i) {
            const Param &p = d.params[i];
            if (p.type != Type::Float || PyFloat_CheckExact(bound[i].ptr())) continue;
            if (bound[i].is_none() && none_passes(d, i)) continue;
            double v = PyFloat_AsDouble(bound[i].ptr());
            if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
            bound[i] = py::float_(v);
        }
    }
    for (size_t i = 0; i < bound.size(); ++i) {
        const Param &p = d.params[i];
        // Float parameters were settled in the first pass, and Any takes anything.
        if (p.type == Type::Any || p.type == Type::Float) continue;
        PyObject *o = bound[i].ptr();
        PyTypeObject *expected = py_type(p.type);
        // The match is by exact type, so subclasses of the built-in types fail here and get the
        // extra hint below.
        if (Py_IS_TYPE(o, expected)) continue;
        if (o == Py_None && none_passes(d, i)) continue;
        std::string msg = std::string("Argument '") + p.name + "' has incorrect type (expected " +
                          type_name(p.type) + ", got " + _PyType_Name(Py_TYPE(o)) + ")";
        if (PyObject_TypeCheck(o, expected))
            msg += ". Subclasses of built-in types are not accepted here.";
        raise(PyExc_TypeError, msg);
    }
}

PyObject *function_vectorcall(PyObject *self, PyObject *const *args, size_t nargsf,
                              PyObject *kwnames) {
    // The function stays alive for the call even if the body drops the last outside reference.
    py::object keep = py::reinterpret_borrow<py::object>(self);
    const FunctionData &d = data_of(self);
    const size_t nargs = PyVectorcall_NARGS(nargsf);
    std::vector<py::object> bound;
    try {
        bind(d, args, nargs, kwnames, bound);
        if (d.any_typed) check_types(d, bound);
        // Binding errors are traced to the definition's line, body errors to call.line(), the last
        // line the Call recorded.
        if (!d.globals) raise(PyExc_RuntimeError, d.name + "() was cleared by the collector");
    } catch (...) {
        set_pending_error();
        add_traceback(d.tb_name, d.env->path, d.line);
        return nullptr;
    }
    // Borrowed from `bound`, which lives until this function returns and so outlasts the Call.
    std::vector<PyObject *> raw(bound.size());
    for (size_t i = 0; i < bound.size(); ++i) raw[i] = bound[i].ptr();
    Call call(d, raw.data(), raw.size());
    try {
        py::object result = d.impl(call);
        // A body that yields no object returns None, as a Python function without return does.
        if (!result) return py::none().release().ptr();
        return result.release().ptr();
    } catch (...) {
        set_pending_error();
        add_traceback(d.tb_name, d.env->path, call.line());
        return nullptr;
    }
}

// ---------------------------------------------------------------------------------------------
// Module creation and execution

int64_t current_interpreter() { return PyInterpreterState_GetID(PyInterpreterState_Get()); }

// Copies a spec attribute onto the module; an absent attribute is skipped.
bool copy_spec_attr(PyObject *spec, PyObject *module, const char *from, const char *to,
                    bool skip_none) {
    // Returns false only with an error set. That happens on a lookup failure other than
    // AttributeError, or on a failed set.
    PyObject *value = PyObject_GetAttrString(spec, from);
    if (!value) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
        PyErr_Clear();
        return true;
    }
    int rc = 0;
    // With skip_none, a None value is not copied. For submodule_search_locations, that leaves the
    // module without __path__.
    if (!(skip_none && value == Py_None)) rc = PyObject_SetAttrString(module, to, value);
    Py_DECREF(value);
    return rc == 0;
}

void drop_record(ModuleRecord &rec, bool registered, const std::string &dotted) {
    // The registry entry is removed only when this call added it and it still names this module.
    // The record is then emptied, so a later import runs module_exec anew.
    if (registered) {
        // Our own registry entry must not keep a failed module reachable.
        PyObject *modules = PyImport_GetModuleDict();
        PyObject *entry = PyDict_GetItemString(modules, dotted.c_str());
        if (entry == rec.module) PyDict_DelItemString(modules, dotted.c_str());
    }
    Py_CLEAR(rec.module);
    rec.executed = false;
}

// Global names win over builtins, as in Python name resolution. The borrowed result is returned as
// a new reference.
py::object lookup(const py::object &globals, const py::object &builtins, const char *name) {
    PyObject *v = PyDict_GetItemString(globals.ptr(), name);
    if (!v) v = PyDict_GetItemString(builtins.ptr(), name);
    if (!v) raise(PyExc_NameError, std::string("name '") + name + "' is not defined");
    return py::reinterpret_borrow<py::object>(v);
}

// With fromlist None and level 0, the import returns the top-level package of a dotted name, which
// Body::import binds.
py::object import_module(const py::object &globals, const char *module, py::handle fromlist,
                         int level) {
    py::str name(module);
    PyObject *m = PyImport_ImportModuleLevelObject(name.ptr(), globals.ptr(), nullptr,
                                                   fromlist.ptr(), level);
    if (!m) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(m);
}

}  // namespace

// The first interpreter to load the module claims the record, and any other is refused with
// ImportError. Once a module exists, the same object is returned again. Otherwise a new module
// named by spec.name gets its loader, file, package and, for packages, path.
PyObject *module_create(ModuleRecord &rec, PyObject *spec) {
    const int64_t id = current_interpreter();
    if (id < 0) return nullptr;
    if (rec.interp_id == -1) {
        rec.interp_id = id;
    } else if (rec.interp_id != id) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one "
                        "interpreter per process.");
        return nullptr;
    }
    if (rec.module) return Py_NewRef(rec.module);

    PyObject *name = PyObject_GetAttrString(spec, "name");
    if (!name) return nullptr;
    PyObject *module = PyModule_NewObject(name);
    Py_DECREF(name);
    if (!module) return nullptr;
    if (!copy_spec_attr(spec, module, "loader", "__loader__", false) ||
        !copy_spec_attr(spec, module, "origin", "__file__", false) ||
        !copy_spec_attr(spec, module, "parent", "__package__", false) ||
        !copy_spec_attr(spec, module, "submodule_search_locations", "__path__", true)) {
        Py_DECREF(module);
        return nullptr;
    }
    return module;
}

// Rerunning on the module already recorded is a no-op. A different module object is refused.
// `rec.module` is set before the body runs, and on any failure the record is dropped, so a failed
// import can be retried.
int module_exec(ModuleRecord &rec, PyObject *module) {
    if (rec.module) {
        if (rec.module == module) return 0;
        PyErr_Format(PyExc_RuntimeError,
                     "Module '%s' has already been imported. Re-initialisation is not "
                     "supported.",
                     rec.short_name);
        return -1;
    }
    rec.module = Py_NewRef(module);

    const std::string dotted = std::string("zeb.py.") + rec.short_name;
    bool registered = false;
    int line = 0;
    try {
        auto env = std::make_shared<Env>();
        env->short_name = rec.short_name;
        env->dotted = dotted;
        env->path = std::string("zeb/py/") + rec.short_name;
        auto globals = py::reinterpret_borrow<py::dict>(PyModule_GetDict(module));
        auto builtins = py::reinterpret_borrow<py::dict>(PyEval_GetBuiltins());
        py::dict resolved;

        PyObject *modules = PyImport_GetModuleDict();
        // Registered only when no entry exists, so drop_record never removes an entry that this
        // call did not add.
        if (!PyDict_GetItemString(modules, dotted.c_str())) {
            if (PyDict_SetItemString(modules, dotted.c_str(), module) < 0)
                throw py::error_already_set();
            registered = true;
        }
        // `rec.builtins` ends with a null pointer. Each name is looked up once here into
        // `resolved`, which Call::builtin reads, so a later global of the same name does not
        // shadow it.
        for (const char *const *b = rec.builtins; *b; ++b) {
            PyObject *value = PyDict_GetItemString(builtins.ptr(), *b);
            if (!value) raise(PyExc_NameError, std::string("name '") + *b + "' is not defined");
            resolved[*b] = py::reinterpret_borrow<py::object>(value);
        }
        // Built for one interpreter version; another one loads us only with a warning.
        const unsigned long running = Py_Version >> 16;
        if (running != ((PY_MAJOR_VERSION << 8) | PY_MINOR_VERSION) &&
            PyErr_WarnFormat(PyExc_RuntimeWarning, 1,
                             "compile-time version %d.%d of module '%s' does not match "
                             "runtime version %lu.%lu",
                             PY_MAJOR_VERSION, PY_MINOR_VERSION, dotted.c_str(), running >> 8,
                             running & 0xff) < 0)
            throw py::error_already_set();
        Body body(env, globals, builtins, resolved);
        try {
            rec.body(body);
        } catch (...) {
            // The line is read before unwinding destroys `body`, so the traceback entry can name
            // where the body stopped.
            line = body.line();
            throw;
        }
    } catch (...) {
        set_pending_error();
        // This guarantees a pending error when the escaping exception carried no Python error of
        // its own.
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_ImportError, ("init " + dotted).c_str());
        add_traceback("init " + dotted, std::string("zeb/py/") + rec.short_name, line);
        drop_record(rec, registered, dotted);
        return -1;
    }
    rec.executed = true;
    return 0;
}

// -------------------------------------------------------------------------------------------------
// Public helpers

void raise(PyObject *type, const std::string &msg) {
    // Always throws. The error_already_set takes over the error just set.
    PyErr_SetString(type, msg.c_str());
    throw py::error_already_set();
}

// PyException_SetContext takes over a reference, hence the inc_ref on the caught value.
void raise_in_handler(py::error_already_set &caught, py::handle type, const std::string &msg) {
    PyErr_SetString(type.ptr(), msg.c_str());
    py::error_already_set raised;
    // As a plain raise in an except block: the caught error is the context, with no cause.
    PyException_SetContext(raised.value().ptr(), caught.value().inc_ref().ptr());
    throw raised;
}

// Gives Python's own unpacking messages. A TypeError from iter() on a type that defines __iter__
// or __getitem__ passes on unchanged, and only a plainly non-iterable object gets "cannot unpack
// non-iterable X object".
std::vector<py::object> unpack(py::handle seq, size_t n) {
    py::iterator it;
    try {
        it = py::iter(seq);
    } catch (py::error_already_set &e) {
        py::object type = py::type::of(seq);
        if (!e.matches(PyExc_TypeError) || py::hasattr(type, "__iter__") ||
            py::hasattr(type, "__getitem__"))
            throw;
        raise(PyExc_TypeError, "cannot unpack non-iterable " +
                                   type.attr("__name__").cast<std::string>() + " object");
    }
    std::vector<py::object> items;
    // Stops at n, then tests for one more item, so at most n + 1 items are drawn. Example: n = 2
    // on [1, 2, 3] raises "too many values to unpack (expected 2)".
    for (; items.size() < n && it != py::iterator::sentinel(); ++it)
        items.push_back(py::reinterpret_borrow<py::object>(*it));
    if (items.size() < n)
        raise(PyExc_ValueError, "not enough values to unpack (expected " + std::to_string(n) +
                                    ", got " + std::to_string(items.size()) + ")");
    if (it != py::iterator::sentinel())
        raise(PyExc_ValueError, "too many values to unpack (expected " + std::to_string(n) + ")");
    return items;
}

bool truth(py::handle obj) {
    // PyObject_IsTrue returns -1 with an error set when __bool__ or __len__ fails.
    const int r = PyObject_IsTrue(obj.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// The iterable is copied into a list first, so code run while walking the result cannot change its
// length or order.
std::vector<py::object> snapshot(py::handle iterable) {
    py::list copy = py::reinterpret_steal<py::list>(PySequence_List(iterable.ptr()));
    if (!copy) throw py::error_already_set();
    std::vector<py::object> out;
    out.reserve(py::len(copy));
    for (py::handle item : copy) out.push_back(py::reinterpret_borrow<py::object>(item));
    return out;
}

// Goes through the object's own items() method, so any mapping works, and each pair must unpack to
// exactly two values.
std::vector<std::pair<py::object, py::object>> items(py::handle mapping) {
    std::vector<std::pair<py::object, py::object>> out;
    for (const py::object &pair : snapshot(mapping.attr(ZEB_NAME("items"))())) {
        std::vector<py::object> kv = unpack(pair, 2);
        out.emplace_back(std::move(kv[0]), std::move(kv[1]));
    }
    return out;
}

// Same as Python's `key in container`. An error raised by __contains__ is rethrown.
bool contains(py::handle container, py::handle key) {
    const int r = PySequence_Contains(container.ptr(), key.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// The operator is named by its short form ("lt" ... "ge"), and an unknown name is a SystemError.
// The result is whatever the comparison returns, which may not be a bool.
py::object compare(const char *op, py::handle a, py::handle b) {
    static constexpr struct {
        const char *name;
        int code;
    } kOps[] = {{"lt", Py_LT}, {"le", Py_LE}, {"eq", Py_EQ},
                {"ne", Py_NE}, {"gt", Py_GT}, {"ge", Py_GE}};
    for (const auto &o : kOps)
        if (std::strcmp(o.name, op) == 0) {
            PyObject *r = PyObject_RichCompare(a.ptr(), b.ptr(), o.code);
            if (!r) throw py::error_already_set();
            return py::reinterpret_steal<py::object>(r);
        }
    raise(PyExc_SystemError, std::string("unknown comparison ") + op);
}

// Returns the index just past the last os.path.sep or os.path.altsep. Example: with both set,
// "a/b\\c" gives 4. With neither present, the result is 0.
size_t file_name_start(std::string_view path) {
    py::object osp = py::module_::import("os").attr("path");
    size_t start = 0;
    for (const char *attr : {"sep", "altsep"}) {
        py::object sep = osp.attr(attr);
        if (sep.is_none()) continue;
        const size_t at = path.rfind(sep.cast<std::string>());
        if (at != std::string_view::npos) start = std::max(start, at + 1);
    }
    return start;
}

bool has_path_separator(std::string_view text) {
    py::object path = py::module_::import("os").attr("path");
    for (const char *attr : {"sep", "altsep"}) {
        py::object sep = path.attr(attr);
        if (!sep.is_none() && text.find(sep.cast<std::string>()) != std::string_view::npos)
            return true;
    }
    return false;
}

// Rejects empty, ".", "..", text with NUL, and anything holding a platform separator.
bool is_one_path_component(std::string_view text) {
    if (text.empty() || text == "." || text == "..") return false;
    return text.find('\0') == std::string_view::npos && !has_path_separator(text);
}

// Unlike the checks above, this always maps '/', '\\' and NUL to '_', whatever the platform.
// Example: "a/b" becomes "a_b".
std::string file_name_component(std::string_view text) {
    std::string out(text);
    for (char &ch : out)
        if (ch == '/' || ch == '\\' || ch == '\0') ch = '_';
    return out;
}

std::string format(py::handle obj) {
    // An empty format spec makes this `format(obj)`, which goes through __format__.
    PyObject *spec = PyUnicode_FromStringAndSize("", 0);
    if (!spec) throw py::error_already_set();
    PyObject *r = PyObject_Format(obj.ptr(), spec);
    Py_DECREF(spec);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(r).cast<std::string>();
}

std::string str(py::handle obj) { return py::str(obj).cast<std::string>(); }

std::string repr(py::handle obj) { return py::repr(obj).cast<std::string>(); }

// Builds a str from UTF-8 bytes, and invalid bytes raise a Python error.
py::str text(std::string_view utf8) { return py::str(utf8.data(), utf8.size()); }

// ---------------------------------------------------------------------------------------------
// Context managers and closing guards

void with(py::handle cm, const std::function<void(py::object)> &body) {
    // Follows the with statement. __exit__ is looked up on the type and bound before __enter__
    // runs. On a Python error it gets (type, value, traceback) and a true result swallows the
    // error. Any other exception gets three Nones and is rethrown, as does a normal exit.
    py::object type = py::type::of(cm);
    py::object exit = type.attr(ZEB_NAME("__exit__")).attr(ZEB_NAME("__get__"))(cm);
    py::object entered = type.attr(ZEB_NAME("__enter__"))(cm);
    try {
        body(entered);
    } catch (py::error_already_set &e) {
        if (!truth(exit(e.type(), e.value(), e.trace()))) throw;
        return;
    } catch (...) {
        exit(py::none(), py::none(), py::none());
        throw;
    }
    exit(py::none(), py::none(), py::none());
}

// A destructor cannot throw, so a failed close is reported as unraisable under `what_`.
Closing::~Closing() {
    if (!target_) return;
    try {
        close();
    } catch (py::error_already_set &e) {
        e.discard_as_unraisable(what_);
    }
}

void Closing::close() {
    // The target is moved out first, so a second close or the destructor does nothing, even when
    // this close raised.
    py::object target = std::move(target_);
    if (!target) return;
    if (closer_)
        closer_(target);
    else
        target.attr(ZEB_NAME("close"))();
}

// ---------------------------------------------------------------------------------------------
// Call

Call::Call(const FunctionData &d, PyObject *const *args, size_t n)
    : d_(d), args_(args), n_(n), line_(d.line) {}

bool Arg::truth() const { return zeb::truth(*this); }
// No type check is done here. It holds only for a float object, which check_types guarantees for a
// Float parameter not passed None.
double Arg::dbl() const { return PyFloat_AS_DOUBLE(ptr()); }

void Call::check_arity(size_t n) const {
    // The body's count of arguments must equal the parameter count, or it is a SystemError.
    if (n != n_)
        raise(PyExc_SystemError, d_.name + "() reads " + std::to_string(n) +
                                     " arguments but has " + std::to_string(n_) + " parameters");
}

py::object Call::captured(size_t i) const {
    // Captures come from the tuple given to inner(). An index past its end, or a cleared tuple, is
    // a SystemError.
    if (!d_.captures || i >= static_cast<size_t>(PyTuple_GET_SIZE(d_.captures.ptr())))
        raise(PyExc_SystemError, d_.name + "() reads a capture it was not given");
    return py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(d_.captures.ptr(), i));
}

const std::string &Call::name() const { return d_.name; }
const std::shared_ptr<Env> &Call::env() const { return d_.env; }

py::object Call::g(const char *name, Loc loc) const {
    // Resolved at call time, so a global rebound after import is seen.
    at(loc);
    return lookup(d_.globals, d_.builtins, name);
}

py::object Call::builtin(const char *name, Loc loc) const {
    at(loc);
    // Reads only the builtins resolved at module exec, not the current globals.
    PyObject *v = PyDict_GetItemString(d_.resolved.ptr(), name);
    if (!v) raise(PyExc_NameError, std::string("name '") + name + "' is not defined");
    return py::reinterpret_borrow<py::object>(v);
}

void Call::log(PyObject *level, const std::string &t, Loc loc) const {
    // `logging` is looked up in the module's globals on every call, and the level names the method
    // called.
    g("logging", loc).attr(py::handle(level))(text(t));
}

void Call::debug(const std::string &t, Loc loc) const { log(ZEB_NAME("debug").ptr(), t, loc); }
void Call::info(const std::string &t, Loc loc) const { log(ZEB_NAME("info").ptr(), t, loc); }
void Call::warning(const std::string &t, Loc loc) const {
    log(ZEB_NAME("warning").ptr(), t, loc);
}
void Call::error(const std::string &t, Loc loc) const { log(ZEB_NAME("error").ptr(), t, loc); }

void Call::print(const std::string &t, Loc loc) const { builtin("print", loc)(text(t)); }

void Call::start_banner(bool on, Loc loc) const { start_banner(on, d_.name, loc); }
void Call::end_banner(bool on, int blanks, Loc loc) const { end_banner(on, d_.name, blanks, loc); }

void Call::start_banner(bool on, const std::string &function, Loc loc) const {
    if (on)
        debug("Start: ************************ " + function + " ************************", loc);
}

void Call::end_banner(bool on, const std::string &function, int blanks, Loc loc) const {
    // `blanks` spaces follow "End:", which lets callers align the end banner with the start one.
    if (on)
        debug("End:" + std::string(blanks, ' ') + "************************ " + function +
                  " ************************",
              loc);
}

bool Call::is_own(const char *name) const {
    // True only when the global still names a function defined by this same module under that
    // name, not a rebound or foreign object.
    PyObject *v = PyDict_GetItemString(d_.globals.ptr(), name);
    if (!v || !Py_IS_TYPE(v, function_type())) return false;
    const FunctionData &other = data_of(v);
    return other.env == d_.env && other.name == name;
}

py::object Call::inner(const char *name, std::vector<Param> params, Impl impl,
                       py::tuple captures, const char *doc, Loc loc) const {
    // The nested function shares the outer function's namespaces and env. Its qualname is
    // "outer.<locals>.name", and it is traced under the outer name at the line of this call.
    at(loc);
    const Namespaces ns{d_.globals, d_.builtins, d_.resolved};
    py::object doc_obj = doc ? py::object(text(doc)) : py::object(py::none());
    return make_function(d_.env, ns, name, d_.name + ".<locals>." + name,
                         d_.env->dotted + "." + d_.name + "." + name, std::move(params),
                         std::move(doc_obj), impl, std::move(captures),
                         static_cast<int>(loc.line()));
}

// ---------------------------------------------------------------------------------------------
// Body

void Body::doc(const char *text_, Loc loc) {
    at(loc);
    globals_["__doc__"] = text(text_);
}

void Body::import(const char *dotted, Loc loc) {
    at(loc);
    // Like `import a.b`, this binds only the top name. Example: "os.path" sets globals["os"].
    py::object top = import_module(globals_, dotted, py::none(), 0);
    std::string s(dotted);
    globals_[py::str(s.substr(0, s.find('.')))] = top;
}

void Body::imports(std::initializer_list<const char *> dotted, Loc loc) {
    for (const char *name : dotted) import(name, loc);
}

void Body::import_as(const char *dotted, const char *alias, Loc loc) {
    at(loc);
    // Like `import a.b as c`, this binds the leaf module, which the import above left in the
    // registry.
    import_module(globals_, dotted, py::none(), 0);
    // The leaf module, as the registry holds it once the import above has run.
    py::str name(dotted);
    PyObject *leaf = PyImport_GetModule(name.ptr());
    if (!leaf) {
        if (!PyErr_Occurred()) raise(PyExc_ImportError, std::string("No module named ") + dotted);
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
    // A level above 0 makes the import relative to the module's own package, found through its
    // globals.
    py::object mod = import_module(globals_, module, fromlist, level);
    for (const char *n : names) {
        PyObject *v = PyObject_GetAttrString(mod.ptr(), n);
        if (!v) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
            PyErr_Clear();
            // A submodule may be in the registry without being an attribute of its package yet.
            py::object full = py::str("{}.{}").format(mod.attr("__name__"), n);
            v = PyDict_GetItemWithError(PyImport_GetModuleDict(), full.ptr());
            if (!v) {
                if (PyErr_Occurred()) throw py::error_already_set();
                raise(PyExc_ImportError, std::string("cannot import name ") + n);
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

// With has_signature, the Doc text is used as is. Otherwise the generated signature line comes
// first, then a blank line and the text. Example: "f" with (a, b=None) and text "Sum." gives "f(a,
// b=None)\n\nSum.".
void Body::def(const char *name, std::vector<Param> params, Impl impl, Doc doc, Loc loc) {
    at(loc);
    std::string text_ = doc.has_signature ? doc.text : signature_line(name, params);
    if (!doc.has_signature && !doc.text.empty()) text_ += "\n\n" + doc.text;
    const Namespaces ns{globals_, builtins_, resolved_};
    globals_[name] = make_function(env_, ns, name, name, env_->dotted + "." + name,
                                   std::move(params), text(text_), impl, py::tuple(),
                                   static_cast<int>(loc.line()));
}

void Body::run(const std::function<void(Body &)> &stmt, Loc loc) {
    at(loc);
    stmt(*this);
}

py::object Body::g(const char *name, Loc loc) {
    at(loc);
    return lookup(globals_, builtins_, name);
}

ModuleRecord make_record(const char *short_name, BodyFn body, const char *const *builtins) {
    // interp_id -1 marks a record no interpreter has claimed yet, and a null module lets
    // module_exec run the body.
    ModuleRecord rec{};
    rec.short_name = short_name;
    rec.body = body;
    rec.builtins = builtins;
    rec.interp_id = -1;
    rec.module = nullptr;
    rec.executed = false;
    return rec;
}

PyObject *module_init(ModuleRecord &rec, void *create, void *exec) {
    // The interpreter calls PyInit_<module> on every load; the definition is made once.
    if (rec.def.m_name) return PyModuleDef_Init(&rec.def);
    rec.slots[0] = {Py_mod_create, create};
    rec.slots[1] = {Py_mod_exec, exec};
    rec.slots[2] = {0, nullptr};
    rec.def = PyModuleDef{PyModuleDef_HEAD_INIT};
    rec.def.m_name = rec.short_name;
    rec.def.m_doc = nullptr;
    rec.def.m_size = 0;
    rec.def.m_methods = nullptr;
    rec.def.m_slots = rec.slots;
    return PyModuleDef_Init(&rec.def);
}

}  // namespace zeb
