// common/frame.cpp: module initialisation, the module function type and argument binding.
#include "frame.hpp"

#include <cstring>

namespace zeb {

// What every function of one module shares: its names and namespaces.
struct Env {
    std::string short_name;
    std::string dotted;  // "zeb.py.<module>", the name in traceback entries
    std::string path;    // "zeb/py/<module>"
    py::dict globals;
    py::dict builtins;
    py::dict resolved;  // built-ins looked up once at load
};

namespace {

// ---------------------------------------------------------------------------------------------
// Errors and traceback entries

// Converts whatever escaped a statement into the pending Python error.
void set_pending_error() {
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

void add_traceback(const std::string &funcname, const std::string &path, int line) {
    if (PyErr_Occurred()) _PyTraceback_Add(funcname.c_str(), path.c_str(), line);
}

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

struct FunctionData {
    std::string name;
    std::string tb_name;  // name in traceback entries
    py::object name_str, qualname_str, module_str, doc, defaults;
    std::vector<Param> params;
    size_t n_required = 0;
    bool any_float = false, any_typed = false;
    Impl impl;
    std::shared_ptr<Env> env;
    int line = 0;
};

struct FunctionObject {
    PyObject_HEAD vectorcallfunc vectorcall;
    FunctionData *data;
};

PyObject *function_vectorcall(PyObject *self, PyObject *const *args, size_t nargsf,
                              PyObject *kwnames);

void function_dealloc(PyObject *self) {
    auto *f = reinterpret_cast<FunctionObject *>(self);
    delete f->data;
    Py_TYPE(self)->tp_free(self);
}

PyObject *get_name(PyObject *self, void *) {
    return reinterpret_cast<FunctionObject *>(self)->data->name_str.inc_ref().ptr();
}
PyObject *get_qualname(PyObject *self, void *) {
    return reinterpret_cast<FunctionObject *>(self)->data->qualname_str.inc_ref().ptr();
}
PyObject *get_module(PyObject *self, void *) {
    return reinterpret_cast<FunctionObject *>(self)->data->module_str.inc_ref().ptr();
}
PyObject *get_doc(PyObject *self, void *) {
    return reinterpret_cast<FunctionObject *>(self)->data->doc.inc_ref().ptr();
}
PyObject *get_defaults(PyObject *self, void *) {
    return reinterpret_cast<FunctionObject *>(self)->data->defaults.inc_ref().ptr();
}

PyObject *function_repr(PyObject *self) {
    auto *d = reinterpret_cast<FunctionObject *>(self)->data;
    return PyUnicode_FromFormat("<zeb function %U at %p>", d->qualname_str.ptr(), self);
}

PyGetSetDef function_getset[] = {
    {"__name__", get_name, nullptr, nullptr, nullptr},
    {"__qualname__", get_qualname, nullptr, nullptr, nullptr},
    {"__module__", get_module, nullptr, nullptr, nullptr},
    {"__doc__", get_doc, nullptr, nullptr, nullptr},
    {"__defaults__", get_defaults, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyTypeObject *function_type() {
    // Built once per library on first use, while the module loads under the import lock.
    static PyTypeObject type = [] {
        PyTypeObject t{PyVarObject_HEAD_INIT(nullptr, 0)};
        t.tp_name = "zeb_function";
        t.tp_basicsize = sizeof(FunctionObject);
        t.tp_dealloc = function_dealloc;
        t.tp_vectorcall_offset = offsetof(FunctionObject, vectorcall);
        t.tp_call = PyVectorcall_Call;
        t.tp_repr = function_repr;
        t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL;
        t.tp_getset = function_getset;
        return t;
    }();
    static bool ready = PyType_Ready(&type) == 0;
    if (!ready) throw py::error_already_set();
    return &type;
}

py::object make_function(const std::shared_ptr<Env> &env, const std::string &name,
                         const std::string &qualname, const std::string &tb_name,
                         std::vector<Param> params, std::string doc, Impl impl, int line) {
    auto data = std::make_unique<FunctionData>();
    data->name = name;
    data->tb_name = tb_name;
    data->name_str = py::str(name);
    data->qualname_str = py::str(qualname);
    data->module_str = py::str(env->dotted);
    data->doc = doc.empty() ? py::object(py::none()) : py::object(py::str(doc));
    size_t n_defaults = 0;
    for (const auto &p : params) {
        if (p.dflt) ++n_defaults;
        if (p.type == Type::Float) data->any_float = true;
        if (p.type != Type::Any) data->any_typed = true;
    }
    data->n_required = params.size() - n_defaults;
    if (n_defaults == 0) {
        data->defaults = py::none();
    } else {
        py::tuple defaults(n_defaults);
        for (size_t i = 0; i < n_defaults; ++i) defaults[i] = params[data->n_required + i].dflt;
        data->defaults = defaults;
    }
    data->params = std::move(params);
    data->impl = std::move(impl);
    data->env = env;
    data->line = line;

    PyTypeObject *type = function_type();
    auto *f = PyObject_New(FunctionObject, type);
    if (!f) throw py::error_already_set();
    f->vectorcall = function_vectorcall;
    f->data = data.release();
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject *>(f));
}

// ---------------------------------------------------------------------------------------------
// Argument binding

[[noreturn]] void count_error(const FunctionData &d, const char *qualifier, size_t n,
                              size_t given) {
    raise(PyExc_TypeError, d.name + "() takes " + qualifier + " " + std::to_string(n) +
                               " positional argument" + (n == 1 ? "" : "s") + " (" +
                               std::to_string(given) + " given)");
}

// Binds into `bound` (owned references); throws with the TypeError set.
void bind(const FunctionData &d, PyObject *const *args, size_t nargs, PyObject *kwnames,
          std::vector<py::object> &bound) {
    const size_t n = d.params.size();
    const size_t nkw = kwnames ? static_cast<size_t>(PyTuple_GET_SIZE(kwnames)) : 0;
    const bool has_defaults = d.n_required < n;
    if (n == 0) {
        if (nkw > 0) raise(PyExc_TypeError, d.name + "() takes no keyword arguments");
        if (nargs > 0)
            raise(PyExc_TypeError,
                  d.name + "() takes no arguments (" + std::to_string(nargs) + " given)");
        return;
    }
    if (nargs > n) count_error(d, has_defaults ? "at most" : "exactly", n, nargs);
    bound.assign(n, py::object());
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
        if (bound[j])
            raise(PyExc_TypeError,
                  d.name + "() got multiple values for keyword argument '" + str(key) + "'");
        bound[j] = py::reinterpret_borrow<py::object>(args[nargs + k]);
    }
    for (size_t i = 0; i < d.n_required; ++i)
        if (!bound[i]) count_error(d, has_defaults ? "at least" : "exactly", d.n_required, i);
    for (size_t i = d.n_required; i < n; ++i)
        if (!bound[i]) bound[i] = d.params[i].dflt;
}

bool none_passes(const Param &p) { return p.none_ok || (p.dflt && p.dflt.is_none()); }

void check_types(const FunctionData &d, std::vector<py::object> &bound) {
    if (d.any_float) {
        for (size_t i = 0; i < bound.size(); ++i) {
            const Param &p = d.params[i];
            if (p.type != Type::Float || PyFloat_CheckExact(bound[i].ptr())) continue;
            if (bound[i].is_none() && none_passes(p)) continue;
            double v = PyFloat_AsDouble(bound[i].ptr());
            if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
            bound[i] = py::float_(v);
        }
    }
    for (size_t i = 0; i < bound.size(); ++i) {
        const Param &p = d.params[i];
        if (p.type == Type::Any || p.type == Type::Float) continue;
        PyObject *o = bound[i].ptr();
        PyTypeObject *expected = py_type(p.type);
        if (Py_IS_TYPE(o, expected)) continue;
        if (o == Py_None && none_passes(p)) continue;
        std::string msg = std::string("Argument '") + p.name + "' has incorrect type (expected " +
                          type_name(p.type) + ", got " + _PyType_Name(Py_TYPE(o)) + ")";
        if (PyObject_TypeCheck(o, expected))
            msg += ". Subclasses of built-in types are not accepted here.";
        raise(PyExc_TypeError, msg);
    }
}

PyObject *function_vectorcall(PyObject *self, PyObject *const *args, size_t nargsf,
                              PyObject *kwnames) {
    const FunctionData &d = *reinterpret_cast<FunctionObject *>(self)->data;
    const size_t nargs = PyVectorcall_NARGS(nargsf);
    std::vector<py::object> bound;
    try {
        bind(d, args, nargs, kwnames, bound);
        if (d.any_typed) check_types(d, bound);
    } catch (...) {
        set_pending_error();
        add_traceback(d.tb_name, d.env->path, d.line);
        return nullptr;
    }
    std::vector<PyObject *> raw(bound.size());
    for (size_t i = 0; i < bound.size(); ++i) raw[i] = bound[i].ptr();
    Call call(d.env, d.name, raw.data(), raw.size(), d.line);
    try {
        py::object result = d.impl(call);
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
    PyObject *value = PyObject_GetAttrString(spec, from);
    if (!value) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
        PyErr_Clear();
        return true;
    }
    int rc = 0;
    if (!(skip_none && value == Py_None)) rc = PyObject_SetAttrString(module, to, value);
    Py_DECREF(value);
    return rc == 0;
}

}  // namespace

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

namespace {
void drop_record(ModuleRecord &rec, bool registered, const std::string &dotted) {
    if (registered) {
        // Our own registry entry must not keep a failed module reachable.
        PyObject *modules = PyImport_GetModuleDict();
        PyObject *entry = PyDict_GetItemString(modules, dotted.c_str());
        if (entry == rec.module) PyDict_DelItemString(modules, dotted.c_str());
    }
    Py_CLEAR(rec.module);
    rec.executed = false;
}

}  // namespace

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
        env->globals = py::reinterpret_borrow<py::dict>(PyModule_GetDict(module));
        env->builtins = py::reinterpret_borrow<py::dict>(PyEval_GetBuiltins());

        PyObject *modules = PyImport_GetModuleDict();
        if (!PyDict_GetItemString(modules, dotted.c_str())) {
            if (PyDict_SetItemString(modules, dotted.c_str(), module) < 0)
                throw py::error_already_set();
            registered = true;
        }
        for (const char *const *b = rec.builtins; *b; ++b) {
            PyObject *value = PyDict_GetItemString(env->builtins.ptr(), *b);
            if (!value) raise(PyExc_NameError, std::string("name '") + *b + "' is not defined");
            env->resolved[*b] = py::reinterpret_borrow<py::object>(value);
        }
        Body body(env);
        try {
            rec.body(body);
        } catch (...) {
            line = body.line();
            throw;
        }
    } catch (...) {
        set_pending_error();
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
    PyErr_SetString(type, msg.c_str());
    throw py::error_already_set();
}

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
    for (; items.size() < n && it != py::iterator::sentinel(); ++it)
        items.push_back(py::reinterpret_borrow<py::object>(*it));
    if (items.size() < n)
        raise(PyExc_ValueError, "not enough values to unpack (expected " +
                                         std::to_string(n) + ", got " +
                                         std::to_string(items.size()) + ")");
    if (it != py::iterator::sentinel())
        raise(PyExc_ValueError,
                   "too many values to unpack (expected " + std::to_string(n) + ")");
    return items;
}

bool truth(py::handle obj) {
    const int r = PyObject_IsTrue(obj.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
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

bool is_one_path_component(std::string_view text) {
    if (text.empty() || text == "." || text == "..") return false;
    return text.find('\0') == std::string_view::npos && !has_path_separator(text);
}

std::string format(py::handle obj) {
    PyObject *spec = PyUnicode_FromStringAndSize("", 0);
    if (!spec) throw py::error_already_set();
    PyObject *r = PyObject_Format(obj.ptr(), spec);
    Py_DECREF(spec);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(r).cast<std::string>();
}

std::string str(py::handle obj) { return py::str(obj).cast<std::string>(); }

std::string repr(py::handle obj) { return py::repr(obj).cast<std::string>(); }

py::str text(std::string_view utf8) { return py::str(utf8.data(), utf8.size()); }

double Call::dbl(size_t i) const { return PyFloat_AS_DOUBLE(args_[i]); }

bool Call::truth(size_t i) const { return zeb::truth(args_[i]); }

namespace {
py::object lookup(const Env &env, const char *name) {
    PyObject *v = PyDict_GetItemString(env.globals.ptr(), name);
    if (!v) v = PyDict_GetItemString(env.builtins.ptr(), name);
    if (!v) raise(PyExc_NameError, std::string("name '") + name + "' is not defined");
    return py::reinterpret_borrow<py::object>(v);
}
}  // namespace

py::object Call::g(const char *name) const { return lookup(*env_, name); }

py::object Call::builtin(const char *name) const {
    PyObject *v = PyDict_GetItemString(env_->resolved.ptr(), name);
    if (!v) raise(PyExc_NameError, std::string("name '") + name + "' is not defined");
    return py::reinterpret_borrow<py::object>(v);
}

void Call::log(const char *level, const std::string &t) const {
    g("logging").attr(level)(text(t));
}

void Call::print(const std::string &t) const { builtin("print")(text(t)); }

void Call::start_banner(bool on, const std::string &function) const {
    if (on) debug("Start: ************************ " + function + " ************************");
}

void Call::end_banner(bool on, const std::string &function, int blanks) const {
    if (on)
        debug("End:" + std::string(blanks, ' ') + "************************ " + function +
              " ************************");
}

bool Call::is_own(const char *name) const {
    PyObject *v = PyDict_GetItemString(env_->globals.ptr(), name);
    if (!v || !Py_IS_TYPE(v, function_type())) return false;
    const FunctionData &d = *reinterpret_cast<FunctionObject *>(v)->data;
    return d.env == env_ && d.name == name;
}

py::object Call::inner(const char *name, std::vector<Param> params, std::string doc, Impl impl,
                       int line) {
    return make_function(env_, name, name_ + ".<locals>." + name,
                         env_->dotted + "." + name_ + "." + name, std::move(params),
                         std::move(doc), std::move(impl), line);
}

void Body::import(const char *dotted, int line) {
    line_ = line;
    py::str name(dotted);
    PyObject *m = PyImport_ImportModuleLevelObject(name.ptr(), env_->globals.ptr(), nullptr,
                                                   nullptr, 0);
    if (!m) throw py::error_already_set();
    py::object top = py::reinterpret_steal<py::object>(m);
    std::string s(dotted);
    env_->globals[py::str(s.substr(0, s.find('.')))] = top;
}

void Body::import_as(const char *dotted, const char *alias, int line) {
    line_ = line;
    py::str name(dotted);
    PyObject *m = PyImport_ImportModuleLevelObject(name.ptr(), env_->globals.ptr(), nullptr,
                                                   nullptr, 0);
    if (!m) throw py::error_already_set();
    Py_DECREF(m);
    // The leaf module, as the registry holds it once the import above has run.
    PyObject *leaf = PyImport_GetModule(name.ptr());
    if (!leaf) {
        if (!PyErr_Occurred()) raise(PyExc_ImportError, std::string("No module named ") + dotted);
        throw py::error_already_set();
    }
    env_->globals[alias] = py::reinterpret_steal<py::object>(leaf);
}

void Body::from_import(const char *module, std::initializer_list<const char *> names, int line,
                       int level) {
    line_ = line;
    py::list fromlist;
    for (const char *n : names) fromlist.append(py::str(n));
    py::str modname(module);
    PyObject *m = PyImport_ImportModuleLevelObject(modname.ptr(), env_->globals.ptr(), nullptr,
                                                   fromlist.ptr(), level);
    if (!m) throw py::error_already_set();
    py::object mod = py::reinterpret_steal<py::object>(m);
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
        env_->globals[n] = py::reinterpret_steal<py::object>(v);
    }
}

void Body::constant(const char *name, py::object value, int line) {
    line_ = line;
    env_->globals[name] = std::move(value);
}

void Body::def(const char *name, std::vector<Param> params, std::string doc, Impl impl,
               int line) {
    line_ = line;
    env_->globals[name] = make_function(env_, name, name, env_->dotted + "." + name,
                                        std::move(params), std::move(doc), std::move(impl), line);
}

void Body::run(int line, const std::function<void(Body &)> &stmt) {
    line_ = line;
    stmt(*this);
}

py::object Body::g(const char *name) const { return lookup(*env_, name); }

ModuleRecord make_record(const char *short_name, BodyFn body, const char *const *builtins) {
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
