// common/frame_internal.hpp: what the frame's own sources share (function.cpp, call.cpp,
// module.cpp); module code never includes it.
#pragma once

#include "frame.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace zeb {

// What every function of one module shares: its names and its sources. Interpreter objects are
// held by each function itself, so that the collector can count every reference (see
// FunctionData).
struct Env {
    std::string dotted;  // "zeb.py.<module>", the name in traceback entries
    std::string path;    // "zeb/py/<module>"
    std::string_view sources;  // the module's source files, in build order, "," between
};

// One module function. Every Python reference it holds is its own and is visited by the
// collector: a function is part of the cycle module -> namespace -> function -> namespace.
struct FunctionData {
    std::string name;
    std::string tb_name;  // name in traceback entries
    std::vector<Param> params;  // defaults moved out into `defaults`
    size_t n_required = 0;
    bool any_float = false, any_typed = false;
    Impl impl = nullptr;
    std::shared_ptr<Env> env;
    Loc def_loc;  // where the function is defined: binding failures name it
    py::object name_str, qualname_str, module_str;  // str: no references to visit
    // Visited by the collector:
    py::object doc, defaults, captures, globals, builtins, resolved;
};

struct Namespaces {
    py::object globals, builtins, resolved;
};

// Converts whatever escaped a statement (a rethrown exception) into the pending Python error.
void set_pending_error();

// Raising and text forms that record no location: the frame's own statements must not move
// the running call's place (a binding failure of a nested call, say).
[[noreturn]] void throw_error(PyObject *type, const std::string &msg);
std::string str_of(py::handle obj);
std::string repr_of(py::handle obj);

// While a module body runs, no call is running on this thread: an import made inside a call
// must not move that call's place (call.cpp).
class NoRunningCall {
   public:
    NoRunningCall();
    ~NoRunningCall();
    NoRunningCall(const NoRunningCall &) = delete;
    NoRunningCall &operator=(const NoRunningCall &) = delete;

   private:
    const Call *saved_;
};

// The line number of a traceback entry for a statement at `loc` in a module: the line in the
// module's first source, source index × 10000 + line in its other sources, (90 + index) × 10000
// + line in the frame's own sources.
int traceback_line(const Env &env, Loc loc);

// Adds the entry "<path>", line, "<funcname>" to the pending error's traceback.
void add_traceback(const std::string &funcname, const Env &env, Loc loc);
void add_traceback(const std::string &funcname, const std::string &path, int line);

// The module function type (function.cpp).
PyTypeObject *function_type();
const FunctionData &data_of(PyObject *function);
py::object make_function(const std::shared_ptr<Env> &env, const Namespaces &ns,
                         const std::string &name, const std::string &qualname,
                         const std::string &tb_name, std::vector<Param> params, py::object doc,
                         Impl impl, py::tuple captures, Loc loc);

// `globals[name]`, else `builtins[name]`; NameError when neither has it.
py::object lookup(const py::object &globals, const py::object &builtins, const char *name);

}  // namespace zeb
