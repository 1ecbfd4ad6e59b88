// common/frame.hpp: the module frame every zeb.py extension module is written in.
//
// A module source is its body as a list of statements (imports, constants, function
// definitions) handed to ZEB_MODULE; this frame does multi-phase initialisation, argument
// binding with declared types, traceback entries, run-time global lookup and the debug banners.
// Raw PyObject* stays inside common/: module code holds py::object handles only.
// See common/README.md for a worked example.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace py = pybind11;

namespace zeb {

// Declared parameter types. Any means "no declared type".
enum class Type { Any, Float, Str, List, Dict, Tuple, Int };

// One parameter of a module function. A parameter with a default is optional to the caller;
// `none_ok` lets None through a declared type even when the default is not None.
struct Param {
    const char *name;
    Type type = Type::Any;
    py::object dflt;  // null handle: no default
    bool none_ok = false;

    Param(const char *n) : name(n) {}
    Param(const char *n, Type t) : name(n), type(t) {}
    Param(const char *n, py::object d) : name(n), dflt(std::move(d)) {}
    Param(const char *n, py::object d, Type t) : name(n), type(t), dflt(std::move(d)) {}
};

// Marks a parameter as accepting None despite its declared type.
inline Param optional(Param p) {
    p.none_ok = true;
    return p;
}

struct Env;
class Call;
using Impl = std::function<py::object(Call &)>;

// Raise a Python exception of `type` with `msg`, as a C++ throw the frame turns back into it.
[[noreturn]] void raise(PyObject *type, const std::string &msg);

// `a, b, ... = seq`: exactly n items, with the interpreter's own messages; at most n + 1 items
// are drawn from the iterator.
std::vector<py::object> unpack(py::handle seq, size_t n);

// The interpreter's truth test.
bool truth(py::handle obj);

// Path-name rules for names that come from outside: true when `text` holds os.sep or
// os.altsep; true when it is one plain path component (not empty, ".", "..", no separator or
// NUL), so that joining it to a directory stays directly inside that directory.
bool has_path_separator(std::string_view text);
bool is_one_path_component(std::string_view text);

// Text forms from the interpreter.
std::string format(py::handle obj);   // format(obj, "")
std::string str(py::handle obj);      // str(obj)
std::string repr(py::handle obj);     // repr(obj)
py::str text(std::string_view utf8);  // a Python str from UTF-8 bytes

// The state of one running call of a module function.
class Call {
   public:
    Call(const std::shared_ptr<Env> &env, const std::string &name, PyObject *const *args,
         size_t n, int line)
        : env_(env), name_(name), args_(args), n_(n), line_(line) {}

    // Bound argument i (borrowed for the call's duration).
    py::handle arg(size_t i) const { return args_[i]; }
    py::object obj(size_t i) const { return py::reinterpret_borrow<py::object>(args_[i]); }
    double dbl(size_t i) const;  // an argument declared Float
    bool truth(size_t i) const;  // the interpreter's truth test of an argument
    size_t size() const { return n_; }

    // Module global, then built-ins, looked up now; NameError when missing.
    py::object g(const char *name) const;
    // A built-in resolved once when the module loaded.
    py::object builtin(const char *name) const;

    // Records the line of the statement that runs next, for traceback entries.
    void at(int line) { line_ = line; }
    int line() const { return line_; }
    const std::string &name() const { return name_; }
    const std::shared_ptr<Env> &env() const { return env_; }

    // logging.<level>(text) through the module's `logging` global.
    void log(const char *level, const std::string &text) const;
    void debug(const std::string &t) const { log("debug", t); }
    void info(const std::string &t) const { log("info", t); }
    void warning(const std::string &t) const { log("warning", t); }
    void error(const std::string &t) const { log("error", t); }
    // print(text) through the built-in resolved at load.
    void print(const std::string &text) const;

    // Debug banners, logged only when `on`. `blanks` is the number of blanks after "End:".
    // The named forms write another function's banners, for work done in its place.
    void start_banner(bool on) const { start_banner(on, name_); }
    void end_banner(bool on, int blanks = 3) const { end_banner(on, name_, blanks); }
    void start_banner(bool on, const std::string &function) const;
    void end_banner(bool on, const std::string &function, int blanks = 3) const;

    // True while the module global `name` is still this module's own function of that name
    // (a caller may have rebound it), so that its work may be done in place.
    bool is_own(const char *name) const;

    // A function defined inside this one: qualified "<outer>.<locals>.<inner>", its traceback
    // entries "zeb.py.<module>.<outer>.<inner>". `impl` may capture values. An empty `doc`
    // gives the function no documentation (None).
    py::object inner(const char *name, std::vector<Param> params, std::string doc, Impl impl,
                     int line);

   private:
    std::shared_ptr<Env> env_;
    const std::string &name_;
    PyObject *const *args_;
    size_t n_;
    int line_;
};

// The module body while it runs: each statement records its line first.
class Body {
   public:
    explicit Body(std::shared_ptr<Env> env) : env_(std::move(env)) {}

    // `import a.b`: binds the top-level name `a`.
    void import(const char *dotted, int line);
    // `import a.b as c`: binds the module `a.b` itself as `c`.
    void import_as(const char *dotted, const char *alias, int line);
    // `from <module> import <names>`; level 1 makes it relative to the module's package.
    void from_import(const char *module, std::initializer_list<const char *> names, int line,
                     int level = 0);
    // A module constant, bound as an attribute.
    void constant(const char *name, py::object value, int line);
    // A module function; a later definition of the same name replaces the earlier one.
    void def(const char *name, std::vector<Param> params, std::string doc, Impl impl, int line);
    // Any other statement.
    void run(int line, const std::function<void(Body &)> &stmt);

    py::object g(const char *name) const;
    int line() const { return line_; }
    void at(int line) { line_ = line; }

   private:
    std::shared_ptr<Env> env_;
    int line_ = 0;
};

using BodyFn = void (*)(Body &);

// The process-wide record of one module library, written only while the module loads.
struct ModuleRecord {
    PyModuleDef def;
    PyModuleDef_Slot slots[3];
    const char *short_name;
    BodyFn body;
    const char *const *builtins;  // null-terminated names resolved at load
    int64_t interp_id;
    PyObject *module;  // strong; the executed (or executing) module object
    bool executed;
};

// The interpreter's callbacks; ZEB_MODULE binds them to one module's record.
PyObject *module_create(ModuleRecord &rec, PyObject *spec);
int module_exec(ModuleRecord &rec, PyObject *module);
PyObject *module_init(ModuleRecord &rec, void *create, void *exec);
ModuleRecord make_record(const char *short_name, BodyFn body, const char *const *builtins);

}  // namespace zeb

// Defines PyInit_<NAME> for a module whose body is BODY; the trailing names are the built-ins
// its functions call (resolved once at load).
#define ZEB_MODULE(NAME, BODY, ...)                                                          \
    static const char *const zeb_builtins_##NAME[] = {__VA_OPT__(__VA_ARGS__, ) nullptr};    \
    static zeb::ModuleRecord zeb_record_##NAME = zeb::make_record(#NAME, BODY,               \
                                                                  zeb_builtins_##NAME);      \
    static PyObject *zeb_create_##NAME(PyObject *spec, PyModuleDef *) {                      \
        return zeb::module_create(zeb_record_##NAME, spec);                                  \
    }                                                                                        \
    static int zeb_exec_##NAME(PyObject *module) {                                           \
        return zeb::module_exec(zeb_record_##NAME, module);                                  \
    }                                                                                        \
    extern "C" PYBIND11_EXPORT PyObject *PyInit_##NAME() {                                   \
        return zeb::module_init(zeb_record_##NAME, reinterpret_cast<void *>(zeb_create_##NAME), \
                                reinterpret_cast<void *>(zeb_exec_##NAME));                  \
    }
