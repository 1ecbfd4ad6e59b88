// common/frame.hpp: the module frame every zeb.py extension module is written in.
//
// A module source is its body as a list of statements (imports, constants, function
// definitions) handed to ZEB_MODULE; this frame does multi-phase initialisation, argument
// binding with declared types, traceback entries, run-time global lookup and the debug banners.
// Raw PyObject* stays inside common/: module code holds py::object handles only.
// See common/README.md for a worked example.
#pragma once

#include <pybind11/pybind11.h>

#include <array>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace zeb {

// Where a statement stands in the module source; every statement-running call of the frame
// takes one, defaulted to its caller's line, for the traceback entry of a failure.
using Loc = std::source_location;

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

// The documentation of a module function. A plain text is what follows the signature line,
// which the frame writes from the parameter list ("f(a, b=None)"); `signed_doc` gives a text
// that carries its own first line (annotated signatures).
struct Doc {
    std::string text;
    bool has_signature = false;
    Doc() = default;
    Doc(const char *t) : text(t) {}
    Doc(std::string t) : text(std::move(t)) {}
};
inline Doc signed_doc(std::string text) {
    Doc d(std::move(text));
    d.has_signature = true;
    return d;
}

class Call;
struct FunctionData;
struct Env;
// A function implementation. Inner functions receive what they capture through
// Call::captured(), never through C++ captures, so that the collector sees it.
using Impl = py::object (*)(Call &);

// One bound argument, borrowed for the call's duration.
class Arg : public py::handle {
   public:
    Arg() = default;
    explicit Arg(PyObject *p) : py::handle(p) {}
    py::object obj() const { return py::reinterpret_borrow<py::object>(*this); }
    operator py::object() const { return obj(); }  // an owned reference where one is wanted
    bool truth() const;  // the interpreter's truth test
    double dbl() const;  // a parameter declared Float, already converted
};

// ---------------------------------------------------------------------------------------------
// Errors

// Raise a Python exception of `type` with `msg`, as a C++ throw the frame turns back into it.
[[noreturn]] void raise(PyObject *type, const std::string &msg);
// Inside a handler of `caught`: raise a new error whose context is the caught one, as a plain
// `raise` in an `except` block does (no cause, context shown).
[[noreturn]] void raise_in_handler(py::error_already_set &caught, py::handle type,
                                   const std::string &msg);
// True for the ordinary Exception family: interrupts and exit requests are not caught.
inline bool is_exception(py::error_already_set &e) { return e.matches(PyExc_Exception); }

// ---------------------------------------------------------------------------------------------
// Small shared edges

// `a, b, ... = seq`: exactly n items, with the interpreter's own messages; at most n + 1 items
// are drawn from the iterator.
std::vector<py::object> unpack(py::handle seq, size_t n);

// The interpreter's truth test.
bool truth(py::handle obj);

// `key in container`, with the interpreter's fallbacks (iteration where there is no
// __contains__).
bool contains(py::handle container, py::handle key);

// `a <op> b` with the interpreter's full comparison rules (reflected operands, arrays give
// arrays); op is "lt", "le", "eq", "ne", "gt" or "ge".
py::object compare(const char *op, py::handle a, py::handle b);

// Owned snapshots for loops whose body runs Python code, which may change the container and
// free a borrowed item under the loop: `list(iterable)` and `list(mapping.items())`.
std::vector<py::object> snapshot(py::handle iterable);
std::vector<std::pair<py::object, py::object>> items(py::handle mapping);

// Path-name rules for names that come from outside: true when `text` holds os.sep or
// os.altsep; true when it is one plain path component (not empty, ".", "..", no separator or
// NUL), so that joining it to a directory stays directly inside that directory.
bool has_path_separator(std::string_view text);
bool is_one_path_component(std::string_view text);
// Where the last component of a path begins: just after its last os.sep or os.altsep (0 when
// it has none).
size_t file_name_start(std::string_view path);
// A value placed inside a file name as one component: "/", "\" and NUL become "_", so that it
// can neither climb nor split the path. Everything else is kept.
std::string file_name_component(std::string_view text);

// Text forms from the interpreter.
std::string format(py::handle obj);   // format(obj, "")
std::string str(py::handle obj);      // str(obj)
std::string repr(py::handle obj);     // repr(obj)
py::str text(std::string_view utf8);  // a Python str from UTF-8 bytes

// An attribute name interned once per call site: repeated access reuses one str object, so
// the interpreter's type-attribute cache is not churned by a fresh name on every call.
#define ZEB_NAME(literal)                                                                  \
    ([]() -> ::pybind11::handle {                                                          \
        static PyObject *const interned = PyUnicode_InternFromString(literal);             \
        return interned;                                                                   \
    }())

// ---------------------------------------------------------------------------------------------
// Context managers and closing guards

// `with cm as x: body(x)`: __exit__ sees the error that leaves the body and may suppress it.
void with(py::handle cm, const std::function<void(py::object)> &body);

// Closes a dataset or figure when the scope ends, also on an error. On the normal path call
// close(), so that a failing close reaches the caller; from the destructor a close error goes
// to the unraisable hook (`what` names the object there).
class Closing {
   public:
    // target.close()
    Closing(py::object target, const char *what) : target_(std::move(target)), what_(what) {}
    // closer(target), e.g. pyplot.close(fig)
    Closing(py::object target, py::object closer, const char *what)
        : target_(std::move(target)), closer_(std::move(closer)), what_(what) {}
    ~Closing();
    Closing(const Closing &) = delete;
    Closing &operator=(const Closing &) = delete;

    const py::object &get() const { return target_; }
    explicit operator bool() const { return static_cast<bool>(target_); }
    void close();
    // Gives the object up without closing it.
    py::object release() { return std::move(target_); }

   private:
    py::object target_, closer_;
    const char *what_;
};

// ---------------------------------------------------------------------------------------------
// The state of one running call of a module function.
class Call {
   public:
    Call(const FunctionData &d, PyObject *const *args, size_t n);

    // The bound arguments as named locals: `auto [a, b] = c.args<2>();`. N must be the number
    // of parameters the function was defined with.
    template <size_t N>
    std::array<Arg, N> args() const {
        check_arity(N);
        std::array<Arg, N> out;
        for (size_t i = 0; i < N; ++i) out[i] = Arg(args_[i]);
        return out;
    }
    size_t size() const { return n_; }

    // What an inner function captured when it was made (see inner()).
    py::object captured(size_t i) const;
    template <size_t N>
    std::array<py::object, N> captures() const {
        std::array<py::object, N> out;
        for (size_t i = 0; i < N; ++i) out[i] = captured(i);
        return out;
    }

    // Module global, then built-ins, looked up now; NameError when missing.
    py::object g(const char *name, Loc loc = Loc::current()) const;
    // A built-in resolved once when the module loaded.
    py::object builtin(const char *name, Loc loc = Loc::current()) const;

    // Records the line of a statement that makes no other frame call.
    void at(Loc loc = Loc::current()) const { line_ = static_cast<int>(loc.line()); }
    int line() const { return line_; }
    const std::string &name() const;
    const std::shared_ptr<Env> &env() const;

    // logging.<level>(text) through the module's `logging` global, with one finished text.
    void debug(const std::string &t, Loc loc = Loc::current()) const;
    void info(const std::string &t, Loc loc = Loc::current()) const;
    void warning(const std::string &t, Loc loc = Loc::current()) const;
    void error(const std::string &t, Loc loc = Loc::current()) const;
    // print(text) through the built-in resolved at load.
    void print(const std::string &text, Loc loc = Loc::current()) const;

    // Debug banners, logged only when `on`. `blanks` is the number of blanks after "End:".
    // The named forms write another function's banners, for work done in its place.
    void start_banner(bool on, Loc loc = Loc::current()) const;
    void end_banner(bool on, int blanks = 3, Loc loc = Loc::current()) const;
    void start_banner(bool on, const std::string &function, Loc loc = Loc::current()) const;
    void end_banner(bool on, const std::string &function, int blanks = 3,
                    Loc loc = Loc::current()) const;

    // True while the module global `name` is still this module's own function of that name
    // (a caller may have rebound it), so that its work may be done in place.
    bool is_own(const char *name) const;

    // A function defined inside this one: qualified "<outer>.<locals>.<inner>", its traceback
    // entries "zeb.py.<module>.<outer>.<inner>". `captures` is what its body reads through
    // captured(); the collector sees it. `doc` null gives no documentation (None); otherwise
    // it is the whole text.
    py::object inner(const char *name, std::vector<Param> params, Impl impl,
                     py::tuple captures = py::tuple(), const char *doc = nullptr,
                     Loc loc = Loc::current()) const;

   private:
    void log(PyObject *level, const std::string &text, Loc loc) const;
    void check_arity(size_t n) const;

    const FunctionData &d_;
    PyObject *const *args_;
    size_t n_;
    mutable int line_;
};

// The module body while it runs: each statement records its line first.
class Body {
   public:
    Body(std::shared_ptr<Env> env, py::dict globals, py::dict builtins, py::dict resolved)
        : env_(std::move(env)),
          globals_(std::move(globals)),
          builtins_(std::move(builtins)),
          resolved_(std::move(resolved)) {}

    // The module's docstring.
    void doc(const char *text, Loc loc = Loc::current());
    // `import a.b`: binds the top-level name `a`.
    void import(const char *dotted, Loc loc = Loc::current());
    // A run of plain imports, in order: `import os`, `import re`, ...
    void imports(std::initializer_list<const char *> dotted, Loc loc = Loc::current());
    // `import a.b as c`: binds the module `a.b` itself as `c`.
    void import_as(const char *dotted, const char *alias, Loc loc = Loc::current());
    // A run of `import a.b as c` statements, in order.
    void imports_as(std::initializer_list<std::pair<const char *, const char *>> modules,
                    Loc loc = Loc::current());
    // `from <module> import <names>`; level 1 makes it relative to the module's package.
    void from_import(const char *module, std::initializer_list<const char *> names,
                     int level = 0, Loc loc = Loc::current());
    // A module constant, bound as an attribute.
    void constant(const char *name, py::object value, Loc loc = Loc::current());
    // A module function; a later definition of the same name replaces the earlier one.
    void def(const char *name, std::vector<Param> params, Impl impl, Doc doc = {},
             Loc loc = Loc::current());
    // Any other statement.
    void run(const std::function<void(Body &)> &stmt, Loc loc = Loc::current());

    py::object g(const char *name, Loc loc = Loc::current());
    void at(Loc loc = Loc::current()) { line_ = static_cast<int>(loc.line()); }
    int line() const { return line_; }

   private:
    std::shared_ptr<Env> env_;
    py::dict globals_, builtins_, resolved_;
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
