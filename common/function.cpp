// common/function.cpp: the module function type (names, documentation, signature, defaults,
// collectable), argument binding with its TypeError texts and declared types, and the
// traceback entries of a failed call.
#include "frame_internal.hpp"

#include <algorithm>
#include <cstring>

namespace zeb {

// ---------------------------------------------------------------------------------------------
// Errors and traceback entries

void set_pending_error() {
    // Must be called from inside a catch handler, because the bare `throw` rethrows the exception
    // being handled. Each kind becomes the pending Python error: a saved Python error is restored,
    // a pybind11 builtin exception sets its own type, bad_alloc becomes MemoryError, and any other
    // std::exception becomes RuntimeError carrying its what() text.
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

namespace {

// The frame's own sources, as the build lists them ("common/function.cpp,...").
#ifndef ZEB_COMMON_SOURCES
#define ZEB_COMMON_SOURCES ""
#endif

// True when `file` (as the compiler saw it) is `source` (relative to the project): equal, or
// ending in "/<source>".
bool is_source(std::string_view file, std::string_view source) {
    // An empty entry never matches. Worked case: the file "/build/zeb/common/function.cpp" against
    // the source "common/function.cpp" matches on the suffix, and the character before it is '/',
    // so the result is true. Against "xcommon/function.cpp" the suffix still matches, but the
    // character before it is 'x', so the result is false.
    if (source.empty() || file.size() < source.size()) return false;
    if (file.substr(file.size() - source.size()) != source) return false;
    return file.size() == source.size() || file[file.size() - source.size() - 1] == '/';
}

// The index of `file` in a comma-separated source list, or -1.
int index_in(std::string_view list, std::string_view file) {
    // For the last entry `comma` is npos, so substr(0, npos) takes the rest of the list. Worked
    // case: the list "m/a.cpp,m/b.cpp" with a file ending "/m/b.cpp" fails at index 0, strips
    // "m/a.cpp,", and returns 1.
    int index = 0;
    while (!list.empty()) {
        const size_t comma = list.find(',');
        if (is_source(file, list.substr(0, comma))) return index;
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
        ++index;
    }
    return -1;
}

}  // namespace

int traceback_line(const Env &env, Loc loc) {
    const int line = static_cast<int>(loc.line());
    const std::string_view file = loc.file_name();
    const int own = index_in(env.sources, file);
    if (own >= 0) return own * 10000 + line;
    const int common = index_in(ZEB_COMMON_SOURCES, file);
    return common < 0 ? line : (90 + common) * 10000 + line;
}

void add_traceback(const std::string &funcname, const std::string &path, int line) {
    // Without a pending error this adds nothing, so callers may call it after any failure path.
    if (PyErr_Occurred()) _PyTraceback_Add(funcname.c_str(), path.c_str(), line);
}

void add_traceback(const std::string &funcname, const Env &env, Loc loc) {
    add_traceback(funcname, env.path, traceback_line(env, loc));
}

namespace {

// Gives the type's name for TypeError texts. Type::Any, and anything outside the switch, reads as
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

// Type::Any yields null. check_types skips Any and Float before calling this, so the null is never
// compared there.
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
    // The vectorcall pointer is found by the interpreter through tp_vectorcall_offset, and the
    // weak reference list through tp_weaklistoffset. `data` is owned by the object and deleted in
    // function_dealloc.
    PyObject_HEAD vectorcallfunc vectorcall;
    FunctionData *data;
    PyObject *weakrefs;
};

// Does not check the type: `self` must be a FunctionObject built by make_function.
FunctionData &own_data(PyObject *self) { return *reinterpret_cast<FunctionObject *>(self)->data; }

PyObject *function_vectorcall(PyObject *self, PyObject *const *args, size_t nargsf,
                              PyObject *kwnames);

// Only the six slots that can take part in a cycle are visited; the name strings cannot. Py_VISIT
// skips null, so slots already emptied by function_clear are passed over.
int function_traverse(PyObject *self, visitproc visit, void *arg) {
    FunctionData &d = own_data(self);
    for (py::object *o : {&d.doc, &d.defaults, &d.captures, &d.globals, &d.builtins, &d.resolved})
        Py_VISIT(o->ptr());
    return 0;
}

// Once cleared, `defaults` and `globals` are null. That is what bind and function_vectorcall
// report as "cleared by the collector".
int function_clear(PyObject *self) {
    FunctionData &d = own_data(self);
    for (py::object *o : {&d.doc, &d.defaults, &d.captures, &d.globals, &d.builtins, &d.resolved}) {
        py::object dropped = std::move(*o);  // released after the slot is already empty
    }
    return 0;
}

void function_dealloc(PyObject *self) {
    // Untracking first keeps the collector from traversing the object while it is torn down. Weak
    // references are cleared while the data is still whole; then the references are dropped, the
    // FunctionData (with its strings and shared Env) is deleted, and the GC memory is freed.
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

PyObject *ref_or_none(const py::object &o) {
    // Returns a new reference, or None for an empty slot; after function_clear, for example,
    // __doc__ and __defaults__ read as None.
    return o ? o.inc_ref().ptr() : Py_NewRef(Py_None);
}
PyObject *get_name(PyObject *self, void *) { return ref_or_none(own_data(self).name_str); }
PyObject *get_qualname(PyObject *self, void *) { return ref_or_none(own_data(self).qualname_str); }
PyObject *get_module(PyObject *self, void *) { return ref_or_none(own_data(self).module_str); }
PyObject *get_doc(PyObject *self, void *) { return ref_or_none(own_data(self).doc); }
PyObject *get_defaults(PyObject *self, void *) { return ref_or_none(own_data(self).defaults); }

// inspect.Signature of the parameter list: every parameter positional-or-keyword, defaults
// as the function holds them.
PyObject *get_signature(PyObject *self, void *) {
    // Builds a fresh Signature on each access. Worked case: with three parameters and n_required
    // 1, parameters 1 and 2 take defaults[0] and defaults[1]. A cleared or None `defaults` shows
    // no defaults at all. Any failure becomes the pending error, and null is returned.
    try {
        const FunctionData &d = own_data(self);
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
    // %U needs a str object; make_function always sets qualname_str to one.
    return PyUnicode_FromFormat("<zeb function %U at %p>", own_data(self).qualname_str.ptr(), self);
}

// Every entry is read-only, because no setter is given.
PyGetSetDef function_getset[] = {
    {"__name__", get_name, nullptr, nullptr, nullptr},
    {"__qualname__", get_qualname, nullptr, nullptr, nullptr},
    {"__module__", get_module, nullptr, nullptr, nullptr},
    {"__doc__", get_doc, nullptr, nullptr, nullptr},
    {"__defaults__", get_defaults, nullptr, nullptr, nullptr},
    {"__signature__", get_signature, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---------------------------------------------------------------------------------------------
// Argument binding

[[noreturn]] void count_error(const FunctionData &d, const char *qualifier, size_t n,
                              size_t given) {
    // Worked case: the name "f", qualifier "exactly", n = 1 and given = 2 give "f() takes exactly
    // 1 positional argument (2 given)".
    throw_error(PyExc_TypeError, d.name + "() takes " + qualifier + " " + std::to_string(n) +
                               " positional argument" + (n == 1 ? "" : "s") + " (" +
                               std::to_string(given) + " given)");
}

// Binds into `bound` (owned references); throws with the TypeError set.
void bind(const FunctionData &d, PyObject *const *args, size_t nargs, PyObject *kwnames,
          std::vector<py::object> &bound) {
    // Under the vectorcall convention the keyword values follow the `nargs` positional ones in
    // `args`, in the order of `kwnames`. A function with no parameters reports keywords before
    // positional arguments.
    const size_t n = d.params.size();
    const size_t nkw = kwnames ? static_cast<size_t>(PyTuple_GET_SIZE(kwnames)) : 0;
    const bool has_defaults = d.n_required < n;
    if (n == 0) {
        if (nkw > 0) throw_error(PyExc_TypeError, d.name + "() takes no keyword arguments");
        if (nargs > 0)
            throw_error(PyExc_TypeError,
                  d.name + "() takes no arguments (" + std::to_string(nargs) + " given)");
        return;
    }
    // Too many positional arguments are reported before any keyword is looked at.
    if (nargs > n) count_error(d, has_defaults ? "at most" : "exactly", n, nargs);
    bound.assign(n, py::object());
    for (size_t i = 0; i < nargs; ++i) bound[i] = py::reinterpret_borrow<py::object>(args[i]);
    for (size_t k = 0; k < nkw; ++k) {
        PyObject *key = PyTuple_GET_ITEM(kwnames, k);
        if (!PyUnicode_Check(key)) throw_error(PyExc_TypeError, d.name + "() keywords must be strings");
        size_t j = 0;
        for (; j < n; ++j)
            if (PyUnicode_CompareWithASCIIString(key, d.params[j].name) == 0) break;
        if (j == n)
            throw_error(PyExc_TypeError,
                  d.name + "() got an unexpected keyword argument '" + str_of(key) + "'");
        // A keyword naming a slot already filled, positionally or by an earlier keyword, is
        // rejected.
        if (bound[j])
            throw_error(PyExc_TypeError,
                  d.name + "() got multiple values for keyword argument '" + str_of(key) + "'");
        bound[j] = py::reinterpret_borrow<py::object>(args[nargs + k]);
    }
    // The "given" count is the index of the first missing required slot. Worked case: with
    // n_required 3 and slot 1 empty, the text reads "takes at least 3 positional arguments (1
    // given)" even if a keyword filled slot 2.
    for (size_t i = 0; i < d.n_required; ++i)
        if (!bound[i]) count_error(d, has_defaults ? "at least" : "exactly", d.n_required, i);
    // `defaults` holds None, not null, when there are no defaults, so this fires only after
    // function_clear. When n_required == n the loop below does nothing, so None is never indexed
    // as a tuple.
    if (!d.defaults) throw_error(PyExc_RuntimeError, d.name + "() was cleared by the collector");
    for (size_t i = d.n_required; i < n; ++i)
        if (!bound[i])
            bound[i] = py::reinterpret_borrow<py::object>(
                PyTuple_GET_ITEM(d.defaults.ptr(), i - d.n_required));
}

// None passes a typed parameter marked none_ok, or one whose default is None. When i >=
// n_required, `defaults` is a tuple, because such a parameter exists only when there are defaults.
bool none_passes(const FunctionData &d, size_t i) {
    if (d.params[i].none_ok) return true;
    return i >= d.n_required && PyTuple_GET_ITEM(d.defaults.ptr(), i - d.n_required) == Py_None;
}

}  // namespace

// Worked case: "x", "str" and an int give "Argument 'x' has incorrect type (expected str, got
// int)".
std::string incorrect_type(std::string_view name, std::string_view expected, py::handle got) {
    std::string msg = "Argument '";
    msg.append(name).append("' has incorrect type (expected ").append(expected);
    return msg.append(", got ").append(_PyType_Name(Py_TYPE(got.ptr()))).append(")");
}

namespace {

void check_types(const FunctionData &d, std::vector<py::object> &bound) {
    // A float parameter takes whatever PyFloat_AsDouble converts, an int among them; the converted
    // value replaces the argument, so the body sees an exact float (3 becomes 3.0). A failed
    // conversion raises that conversion's own error.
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
    // Other typed parameters need the exact type. A bool passed for an int is a subclass, so it is
    // rejected with the added sentence about subclasses.
    for (size_t i = 0; i < bound.size(); ++i) {
        const Param &p = d.params[i];
        if (p.type == Type::Any || p.type == Type::Float) continue;
        PyObject *o = bound[i].ptr();
        PyTypeObject *expected = py_type(p.type);
        if (Py_IS_TYPE(o, expected)) continue;
        if (o == Py_None && none_passes(d, i)) continue;
        std::string msg = incorrect_type(p.name, type_name(p.type), o);
        if (PyObject_TypeCheck(o, expected))
            msg += ". Subclasses of built-in types are not accepted here.";
        throw_error(PyExc_TypeError, msg);
    }
}

PyObject *function_vectorcall(PyObject *self, PyObject *const *args, size_t nargsf,
                              PyObject *kwnames) {
    // The function stays alive for the call even if the body drops the last outside reference.
    py::object keep = py::reinterpret_borrow<py::object>(self);
    // Binding errors are placed at the function's definition (def_loc).
    const FunctionData &d = own_data(self);
    const size_t nargs = PyVectorcall_NARGS(nargsf);
    std::vector<py::object> bound;
    try {
        bind(d, args, nargs, kwnames, bound);
        if (d.any_typed) check_types(d, bound);
        if (!d.globals) throw_error(PyExc_RuntimeError, d.name + "() was cleared by the collector");
    } catch (...) {
        set_pending_error();
        add_traceback(d.tb_name, *d.env, d.def_loc);
        return nullptr;
    }
    // `raw` borrows from `bound`, which outlives `call`.
    std::vector<PyObject *> raw(bound.size());
    for (size_t i = 0; i < bound.size(); ++i) raw[i] = bound[i].ptr();
    Call call(d, raw.data(), raw.size());
    try {
        // A null result (the body returned nothing) becomes None. Errors from the body are placed
        // at call.where(), the statement the call had reached.
        py::object result = d.impl(call);
        if (!result) return py::none().release().ptr();
        return result.release().ptr();
    } catch (...) {
        set_pending_error();
        add_traceback(d.tb_name, *d.env, call.where());
        return nullptr;
    }
}

}  // namespace

PyTypeObject *function_type() {
    // Built once per library on first use, while the module loads under the import lock.
    static PyTypeObject type = [] {
        // tp_call routes through PyVectorcall_Call, so calls that use tp_call still reach
        // function_vectorcall. tp_free must be PyObject_GC_Del to match PyObject_GC_New in
        // make_function.
        PyTypeObject t{PyVarObject_HEAD_INIT(nullptr, 0)};
        t.tp_name = "zeb_function";
        t.tp_basicsize = sizeof(FunctionObject);
        t.tp_dealloc = function_dealloc;
        t.tp_vectorcall_offset = offsetof(FunctionObject, vectorcall);
        t.tp_call = PyVectorcall_Call;
        t.tp_repr = function_repr;
        t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_HAVE_GC;
        t.tp_traverse = function_traverse;
        t.tp_clear = function_clear;
        t.tp_weaklistoffset = offsetof(FunctionObject, weakrefs);
        t.tp_descr_get = function_descr_get;
        t.tp_getset = function_getset;
        t.tp_free = PyObject_GC_Del;
        return t;
    }();
    // PyType_Ready runs once; if it failed, every later call throws.
    static bool ready = PyType_Ready(&type) == 0;
    if (!ready) throw py::error_already_set();
    return &type;
}

const FunctionData &data_of(PyObject *function) { return own_data(function); }

py::object make_function(const std::shared_ptr<Env> &env, const Namespaces &ns,
                         const std::string &name, const std::string &qualname,
                         const std::string &tb_name, std::vector<Param> params, py::object doc,
                         Impl impl, py::tuple captures, Loc loc) {
    // `data` stays in the unique_ptr until the object exists, so a throw before that point (the
    // SystemError below, or a failed allocation) frees it.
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
    // Defaulted parameters must be the trailing ones. Worked case: (a, b=1, c=2) gives n_required
    // 1 and defaults (1, 2). For (a=1, b), n_required is 1 and params[1] has no default, so
    // SystemError is raised.
    data->n_required = params.size() - n_defaults;
    if (n_defaults == 0) {
        // None rather than an empty tuple, so __defaults__ reads None for a function without
        // defaults.
        data->defaults = py::none();
    } else {
        py::tuple defaults(n_defaults);
        for (size_t i = 0; i < n_defaults; ++i) {
            Param &p = params[data->n_required + i];
            if (!p.dflt) throw_error(PyExc_SystemError, name + "(): a parameter without default follows one with");
            // The default is moved out of its Param, leaving the tuple as the only owner the
            // collector visits.
            defaults[i] = std::move(p.dflt);  // the tuple is the one owner the collector sees
        }
        data->defaults = defaults;
    }
    data->params = std::move(params);
    data->impl = impl;
    data->env = env;
    data->def_loc = loc;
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
    // Tracking comes last, after every field is set, so the collector never traverses a half-built
    // object.
    PyObject_GC_Track(reinterpret_cast<PyObject *>(f));
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject *>(f));
}

}  // namespace zeb
