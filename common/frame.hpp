// common/frame.hpp: the module frame every zeb.py extension module is written in.
//
// A module source is its body as a list of statements (imports, constants, function
// definitions) handed to ZEB_MODULE; this frame does multi-phase initialisation, argument
// binding with declared types, traceback entries, run-time global lookup and the debug banners.
// Module code holds py::object handles; raw PyObject* belongs to common/ and to the few kernels
// that read containers without reference counting (see arrays.hpp). See common/README.md for a
// worked example. The frame's sources: function.cpp (the module function type and argument
// binding), call.cpp (a running call and the helpers module code calls), module.cpp (module
// creation and the body's statements).
#pragma once

#include <pybind11/pybind11.h>

#include <array>
#include <tuple>
#include <cstdint>
#include <exception>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace zeb {

// Where a statement stands in the module source; every call into the frame takes one,
// defaulted to its caller's line, and records it in the running call for the traceback entry
// of a failure (see "Source lines" in common/README.md for how a file and line become the
// entry's line number).
using Loc = std::source_location;

// Records `loc` as the current statement of the module function running on this thread (if
// any). The frame's helpers call it; module code calls `c.at()` instead.
void note(Loc loc);

// The first part of a text given in parts: it carries the caller's location, so that a part
// whose text form fails names the statement that built the text.
struct Head {
    std::string_view text;
    py::object obj;  // set when the first part is an object
    Loc loc;
    Head(const char *t, Loc l = Loc::current()) : text(t), loc(l) {}
    Head(std::string_view t, Loc l = Loc::current()) : text(t), loc(l) {}
    Head(const std::string &t, Loc l = Loc::current()) : text(t), loc(l) {}
    Head(py::handle o, Loc l = Loc::current())
        : obj(py::reinterpret_borrow<py::object>(o)), loc(l) {}
};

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
    bool truth(Loc loc = Loc::current()) const;  // the interpreter's truth test
    double dbl() const;  // a parameter declared Float, already converted
};

// A bound argument read as a flag (a `debug` switch, say): its truth is taken once, when the
// arguments are read, and the object itself is still there to pass on.
// `auto [data, debug] = c.args<zeb::Arg, zeb::Flag>();  if (debug) ...; f("debug"_a = debug);`
class Flag : public Arg {
   public:
    // Read by Call::args, which has recorded its own statement already.
    explicit Flag(PyObject *p);
    operator bool() const { return on_; }

   private:
    bool on_;
};

// ---------------------------------------------------------------------------------------------
// Errors

// Raise a Python exception of `type` with `msg`, as a C++ throw the frame turns back into it.
[[noreturn]] void raise(PyObject *type, const std::string &msg, Loc loc = Loc::current());
// Inside a handler of `caught`: raise a new error whose context is the caught one, as a plain
// `raise` in an `except` block does (no cause, context shown).
[[noreturn]] void raise_in_handler(py::error_already_set &caught, py::handle type,
                                   const std::string &msg, Loc loc = Loc::current());
// The text of a failed type check as binding words it for a declared type: "Argument '<name>'
// has incorrect type (expected <expected>, got <type of got>)". For the checks a body makes
// where no declared type says what is accepted (several kinds of value).
std::string incorrect_type(std::string_view name, std::string_view expected, py::handle got);
// True for the ordinary Exception family: interrupts and exit requests are not caught.
inline bool is_exception(py::error_already_set &e) { return e.matches(PyExc_Exception); }

// ---------------------------------------------------------------------------------------------
// Small shared edges

// `a, b, ... = seq`: exactly n items, with the interpreter's own messages; at most n + 1 items
// are drawn from the iterator.
std::vector<py::object> unpack(py::handle seq, size_t n, Loc loc = Loc::current());

// The interpreter's truth test.
bool truth(py::handle obj, Loc loc = Loc::current());

// `key in container`, with the interpreter's fallbacks (iteration where there is no
// __contains__).
bool contains(py::handle container, py::handle key, Loc loc = Loc::current());

// `a <op> b` with the interpreter's full comparison rules (reflected operands, arrays give
// arrays); op is "lt", "le", "eq", "ne", "gt" or "ge".
py::object compare(const char *op, py::handle a, py::handle b, Loc loc = Loc::current());

// Owned snapshots for loops whose body runs Python code, which may change the container and
// free a borrowed item under the loop: `list(iterable)` and `list(mapping.items())`.
std::vector<py::object> snapshot(py::handle iterable, Loc loc = Loc::current());
std::vector<std::pair<py::object, py::object>> items(py::handle mapping,
                                                     Loc loc = Loc::current());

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
// The user's NetCDF file at `path` as its kind, its first bytes and its header tell, before the
// library opens it: whether it is of a classic format (CDF-1, CDF-2, CDF-5; not HDF5-based), and
// why it cannot be read as it stands: the path names no regular file ("a FIFO, not a regular
// file"), or it is a classic file shorter than its own header says it must be ("file is
// truncated (N of M bytes)"), whose missing part the netCDF library would read as zeros. The
// rule is the package's zeb.py._netcdf_files.check, which the table reader shares, imported on
// first need.
struct NetcdfFile {
    bool classic = false;
    std::optional<std::string> refused;
};
NetcdfFile netcdf_file(py::handle path, Loc loc = Loc::current());
// A user's NetCDF file opened as every reader of the package opens it (zeb.py._netcdf_files,
// imported on first need): a file of the HDF5-based formats from an image of its bytes, never
// through a handle of its own (HDF5 ends the process where the caller holds one on the same
// file), a classic one from the file. open_netcdf gives the dataset of `options` (the keywords
// of xr.open_dataset) with its values not yet read, `classic` as netcdf_file tells; load_netcdf
// checks the file, reads it whole and closes it, with its times as the package takes them
// where `package_times` (an OSError "<path>: <why>" for a file that netcdf_file refuses).
py::object open_netcdf(py::handle path, bool classic, const py::dict &options,
                       Loc loc = Loc::current());
py::object load_netcdf(py::handle path, bool package_times, Loc loc = Loc::current());

// Text forms from the interpreter.
std::string format(py::handle obj, Loc loc = Loc::current());  // format(obj, "")
std::string str(py::handle obj, Loc loc = Loc::current());     // str(obj)
std::string repr(py::handle obj, Loc loc = Loc::current());    // repr(obj)
py::str text(std::string_view utf8);                           // a Python str from UTF-8 bytes

// A text built from parts: texts as they are, whole numbers in decimal, Python objects (and
// anything that converts to one, such as an item or attribute) by their `format(obj, "")`.
// `cat("Station ", site_id, ", var=", key)`; the logging calls of Call take parts alike.
namespace detail {
std::string format_at(py::handle obj);  // format(obj, "") without recording a location
template <class Part>
void append(std::string &out, const Part &part) {
    if constexpr (std::is_convertible_v<const Part &, std::string_view>) {
        out += std::string_view(part);
    } else if constexpr (std::is_integral_v<Part> && !std::is_same_v<Part, bool>) {
        out += std::to_string(part);
    } else if constexpr (std::is_convertible_v<const Part &, py::handle>) {
        out += format_at(part);
    } else {
        static_assert(std::is_convertible_v<const Part &, py::object>,
                      "a text part is a text, a whole number or a Python object");
        out += format_at(py::object(part));
    }
}
inline void append_head(std::string &out, const Head &head) {
    if (head.obj)
        out += format_at(head.obj);
    else
        out += head.text;
}
}  // namespace detail

template <class... Parts>
std::string cat(const Head &head, const Parts &...parts) {
    note(head.loc);
    std::string out;
    detail::append_head(out, head);
    (detail::append(out, parts), ...);
    return out;
}

// An attribute name interned once per call site: repeated access reuses one str object, so
// the interpreter's type-attribute cache is not churned by a fresh name on every call.
#define ZEB_NAME(literal)                                                                  \
    ([]() -> ::pybind11::handle {                                                          \
        static PyObject *const interned = PyUnicode_InternFromString(literal);             \
        return interned;                                                                   \
    }())

// ---------------------------------------------------------------------------------------------
// Context managers and closing guards

// `with cm as x: body(x)`: __exit__ sees the error that leaves the body (a C++ exception as
// the Python exception it becomes) and may suppress it, as a with statement lets it.
void with(py::handle cm, const std::function<void(py::object)> &body, Loc loc = Loc::current());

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
    void close(Loc loc = Loc::current());
    // Gives the object up without closing it.
    py::object release() { return std::move(target_); }

   private:
    py::object target_, closer_;
    const char *what_;
};

// A scope entered and left by two calls, as `enter()` and then `try: ... finally: leave()`
// would be: enter() runs now, leave() when the scope ends, on every path (a null one is not
// called). A failing leave() goes to the unraisable hook (`what` names it there): it never
// takes the place of the error that leaves the scope, nor fails a scope that went well. A
// failing enter() leaves nothing to undo. For a lock held over a scope, or a switch turned off
// for one; a dataset or figure that must close is a Closing.
class ScopeGuard {
   public:
    ScopeGuard(const py::object &enter, py::object leave, const char *what,
               Loc loc = Loc::current());
    ~ScopeGuard();
    ScopeGuard(const ScopeGuard &) = delete;
    ScopeGuard &operator=(const ScopeGuard &) = delete;

   private:
    py::object leave_;
    const char *what_;
};

// ---------------------------------------------------------------------------------------------
// The state of one running call of a module function.
class Call {
   public:
    // The running call of this thread while it lasts (calls nest: a module function may run
    // Python code that calls another).
    Call(const FunctionData &d, PyObject *const *args, size_t n);
    ~Call();
    Call(const Call &) = delete;
    Call &operator=(const Call &) = delete;

    // The bound arguments as named locals: `auto [a, b] = c.args<2>();`. N must be the number
    // of parameters the function was defined with.
    template <size_t N>
    std::array<Arg, N> args() const {
        check_arity(N);
        std::array<Arg, N> out;
        for (size_t i = 0; i < N; ++i) out[i] = Arg(args_[i]);
        return out;
    }
    // The same with a kind per argument (Arg or Flag): `auto [a, debug] = c.args<Arg, Flag>();`
    template <class... Kinds>
    std::tuple<Kinds...> args(Loc loc = Loc::current()) const {
        check_arity(sizeof...(Kinds));
        at(loc);
        return read_args<Kinds...>(std::index_sequence_for<Kinds...>{});
    }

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

    // Records the place of a statement that makes no other frame call.
    void at(Loc loc = Loc::current()) const { where_ = loc; }
    Loc where() const { return where_; }
    const std::string &name() const;

    // logging.<level>(text) through the module's `logging` global, with one finished text
    // built from its parts as cat() builds it ("%" in a site name is harmless).
    template <class... Parts>
    void debug(const Head &head, const Parts &...parts) const {
        log(kDebug, cat(head, parts...), head.loc);
    }
    template <class... Parts>
    void info(const Head &head, const Parts &...parts) const {
        log(kInfo, cat(head, parts...), head.loc);
    }
    template <class... Parts>
    void warning(const Head &head, const Parts &...parts) const {
        log(kWarning, cat(head, parts...), head.loc);
    }
    template <class... Parts>
    void error(const Head &head, const Parts &...parts) const {
        log(kError, cat(head, parts...), head.loc);
    }
    // print(text) through the built-in resolved at load.
    template <class... Parts>
    void print(const Head &head, const Parts &...parts) const {
        print_text(cat(head, parts...), head.loc);
    }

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
    template <class... Kinds, size_t... I>
    std::tuple<Kinds...> read_args(std::index_sequence<I...>) const {
        return std::tuple<Kinds...>{Kinds(args_[I])...};  // braces: read in order
    }
    enum Level { kDebug, kInfo, kWarning, kError };
    void log(Level level, const std::string &text, Loc loc) const;
    void print_text(const std::string &text, Loc loc) const;
    void check_arity(size_t n) const;

    const FunctionData &d_;
    PyObject *const *args_;
    size_t n_;
    mutable Loc where_;
    const Call *outer_;  // the call this one runs inside, on this thread
    // The error cleanup this call itself runs inside (a context manager's __exit__ or a guard's
    // close that calls a module function): its own statements are recorded all the same.
    int unwinding_;
    std::exception_ptr handling_;
    friend void note(Loc loc);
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
    void at(Loc loc = Loc::current()) { where_ = loc; }
    Loc where() const { return where_; }

   private:
    std::shared_ptr<Env> env_;
    py::dict globals_, builtins_, resolved_;
    Loc where_;
};

using BodyFn = void (*)(Body &);

// The process-wide record of one module library, written only while the module loads.
struct ModuleRecord {
    PyModuleDef def;
    PyModuleDef_Slot slots[3];
    const char *short_name;
    BodyFn body;
    const char *const *builtins;  // null-terminated names resolved at load
    const char *sources;          // the module's source files, in build order, "," between
    int64_t interp_id;
    PyObject *module;  // strong; the executed (or executing) module object
};

// The interpreter's callbacks; ZEB_MODULE binds them to one module's record.
PyObject *module_create(ModuleRecord &rec, PyObject *spec);
int module_exec(ModuleRecord &rec, PyObject *module);
PyObject *module_init(ModuleRecord &rec, void *create, void *exec);
ModuleRecord make_record(const char *short_name, BodyFn body, const char *const *builtins,
                         const char *sources);

}  // namespace zeb

// The build names each module's sources (zeb_module in CMakeLists.txt); a module built some
// other way numbers its traceback lines by line alone.
#ifndef ZEB_MODULE_SOURCES
#define ZEB_MODULE_SOURCES ""
#endif

// Defines PyInit_<NAME> for a module whose body is BODY; the trailing names are the built-ins
// its functions call (resolved once at load).
#define ZEB_MODULE(NAME, BODY, ...)                                                          \
    static const char *const zeb_builtins_##NAME[] = {__VA_OPT__(__VA_ARGS__, ) nullptr};    \
    static zeb::ModuleRecord zeb_record_##NAME =                                             \
        zeb::make_record(#NAME, BODY, zeb_builtins_##NAME, ZEB_MODULE_SOURCES);              \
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
