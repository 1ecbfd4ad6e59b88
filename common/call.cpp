// common/call.cpp: a running call of a module function (its arguments, the place of its
// current statement, global lookup, logging, banners, inner functions) and the helpers module
// code calls (errors, unpacking, truth, containers, path names, text forms, with, Closing).
#include "frame_internal.hpp"

#include <algorithm>
#include <cstring>
#include <exception>

namespace zeb {

namespace {

// The module function running on this thread, innermost first through Call::outer_. Each
// thread keeps its own (the loader's workers run calls of their own), and a call unlinks
// itself when it ends, on every path.
thread_local const Call *running = nullptr;

}  // namespace

void note(Loc loc) {
    // Cleaning up after an error (a guard's destructor while it unwinds, a handler that tidies
    // up before it rethrows) is no statement of its own: the error keeps the place where it
    // arose, as a Python traceback keeps the line that raised. Only the running call's own
    // errors count: a call made from such cleanup elsewhere records its statements.
    if (running && std::uncaught_exceptions() == running->unwinding_ &&
        std::current_exception() == running->handling_)
        running->at(loc);
}

// Saves the running call and clears it, so notes made while this guard lives record no place; the
// destructor restores what was saved, so guards and calls on one thread must end in reverse order
// of their start.
NoRunningCall::NoRunningCall() : saved_(running) { running = nullptr; }
NoRunningCall::~NoRunningCall() { running = saved_; }

// ---------------------------------------------------------------------------------------------
// Errors

void throw_error(PyObject *type, const std::string &msg) {
    // The Python error indicator is set first, and the py::error_already_set thrown next takes
    // that error over; no place is noted here, so a caller that wants its statement recorded notes
    // it before calling.
    PyErr_SetString(type, msg.c_str());
    throw py::error_already_set();
}

// The place is noted before the error exists, so the error reports this statement.
void raise(PyObject *type, const std::string &msg, Loc loc) {
    note(loc);
    throw_error(type, msg);
}

// Like raise, but the new exception gets the caught one as its context, as a plain raise inside an
// except block would; its cause is left unset.
void raise_in_handler(py::error_already_set &caught, py::handle type, const std::string &msg,
                      Loc loc) {
    note(loc);
    PyErr_SetString(type.ptr(), msg.c_str());
    py::error_already_set raised;
    // As a plain raise in an except block: the caught error is the context, with no cause.
    PyException_SetContext(raised.value().ptr(), caught.value().inc_ref().ptr());
    throw raised;
}

// ---------------------------------------------------------------------------------------------
// Values and containers

std::vector<py::object> unpack(py::handle seq, size_t n, Loc loc) {
    note(loc);
    py::iterator it;
    // Only a TypeError from a type with neither __iter__ nor __getitem__ becomes Python's own
    // "cannot unpack non-iterable X object"; any other failure, including a TypeError raised by a
    // real __iter__, propagates unchanged.
    try {
        it = py::iter(seq);
    } catch (py::error_already_set &e) {
        py::object type = py::type::of(seq);
        if (!e.matches(PyExc_TypeError) || py::hasattr(type, "__iter__") ||
            py::hasattr(type, "__getitem__"))
            throw;
        throw_error(PyExc_TypeError, "cannot unpack non-iterable " +
                                         type.attr("__name__").cast<std::string>() + " object");
    }
    std::vector<py::object> items;
    // At most n items are taken; the check after the loop asks the iterator for one more. For n =
    // 2, [1] gives "not enough values to unpack (expected 2, got 1)" and [1, 2, 3] gives "too many
    // values to unpack (expected 2)".
    for (; items.size() < n && it != py::iterator::sentinel(); ++it)
        items.push_back(py::reinterpret_borrow<py::object>(*it));
    if (items.size() < n)
        throw_error(PyExc_ValueError, "not enough values to unpack (expected " +
                                          std::to_string(n) + ", got " +
                                          std::to_string(items.size()) + ")");
    if (it != py::iterator::sentinel())
        throw_error(PyExc_ValueError,
                    "too many values to unpack (expected " + std::to_string(n) + ")");
    return items;
}

bool truth(py::handle obj, Loc loc) {
    note(loc);
    // PyObject_IsTrue gives -1 when __bool__ or __len__ raises; that Python error is rethrown.
    const int r = PyObject_IsTrue(obj.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

std::vector<py::object> snapshot(py::handle iterable, Loc loc) {
    note(loc);
    // The iterable is first copied into a new list, so the vector keeps the items as they were
    // even if later code changes the source.
    py::list copy = py::reinterpret_steal<py::list>(PySequence_List(iterable.ptr()));
    if (!copy) throw py::error_already_set();
    std::vector<py::object> out;
    out.reserve(py::len(copy));
    for (py::handle item : copy) out.push_back(py::reinterpret_borrow<py::object>(item));
    return out;
}

std::vector<std::pair<py::object, py::object>> items(py::handle mapping, Loc loc) {
    std::vector<std::pair<py::object, py::object>> out;
    // Each pair from items() goes through unpack, so a pair that is not two long raises the same
    // ValueError Python would.
    for (const py::object &pair : snapshot(mapping.attr(ZEB_NAME("items"))(), loc)) {
        std::vector<py::object> kv = unpack(pair, 2, loc);
        out.emplace_back(std::move(kv[0]), std::move(kv[1]));
    }
    return out;
}

bool contains(py::handle container, py::handle key, Loc loc) {
    note(loc);
    // This is Python's `in` test; -1 means the containment check raised.
    const int r = PySequence_Contains(container.ptr(), key.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// Maps an operator name such as "ge" to Py_GE and returns whatever object the rich comparison
// gives, which need not be a bool; an unknown name is a SystemError.
py::object compare(const char *op, py::handle a, py::handle b, Loc loc) {
    note(loc);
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
    throw_error(PyExc_SystemError, std::string("unknown comparison ") + op);
}

// ---------------------------------------------------------------------------------------------
// Path names

size_t file_name_start(std::string_view path) {
    // Returns the index just past the last sep or altsep of the running platform's os.path, or 0
    // when there is none. For "data/x.nc" with sep "/", rfind gives 4 and the name starts at 5.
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

NetcdfFile netcdf_file(py::handle path, Loc loc) {
    note(loc);
    // check(path) must return two values: the first's truth sets classic, and a second that is not
    // None becomes the refusal text; any other shape raises from unpack.
    py::object found = py::module_::import("zeb.py._netcdf_files").attr("check")(path);
    const std::vector<py::object> parts = unpack(found, 2, loc);
    NetcdfFile file;
    file.classic = truth(parts[0], loc);
    if (!parts[1].is_none()) file.refused = str(parts[1], loc);
    return file;
}

py::object open_netcdf(py::handle path, bool classic, const py::dict &options, Loc loc) {
    note(loc);
    py::object files = py::module_::import("zeb.py._netcdf_files");
    return files.attr("open_netcdf")(path, classic, **options);
}

py::object load_netcdf(py::handle path, bool package_times, Loc loc) {
    note(loc);
    py::object files = py::module_::import("zeb.py._netcdf_files");
    return files.attr("load_netcdf")(path, py::arg("package_times") = package_times);
}

bool has_path_separator(std::string_view text) {
    // Only the platform's own separators count: on a system whose altsep is None, a backslash is
    // no separator here.
    py::object path = py::module_::import("os").attr("path");
    for (const char *attr : {"sep", "altsep"}) {
        py::object sep = path.attr(attr);
        if (!sep.is_none() && text.find(sep.cast<std::string>()) != std::string_view::npos)
            return true;
    }
    return false;
}

bool is_one_path_component(std::string_view text) {
    // Empty text, ".", "..", an embedded NUL or any separator is refused, so the text can name
    // only one entry inside a directory.
    if (text.empty() || text == "." || text == "..") return false;
    return text.find('\0') == std::string_view::npos && !has_path_separator(text);
}

std::string file_name_component(std::string_view text) {
    // Both slash kinds and NUL become '_' whatever the platform, so the result never splits into
    // path parts.
    std::string out(text);
    for (char &ch : out)
        if (ch == '/' || ch == '\\' || ch == '\0') ch = '_';
    return out;
}

// ---------------------------------------------------------------------------------------------
// Text forms

std::string detail::format_at(py::handle obj) {
    // Formatting with an empty spec is what format(obj) does; the spec is released before any
    // error from __format__ is rethrown.
    PyObject *spec = PyUnicode_FromStringAndSize("", 0);
    if (!spec) throw py::error_already_set();
    PyObject *r = PyObject_Format(obj.ptr(), spec);
    Py_DECREF(spec);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(r).cast<std::string>();
}

std::string format(py::handle obj, Loc loc) {
    note(loc);
    return detail::format_at(obj);
}

// The noting forms record their statement; str_of and repr_of record nothing and serve where no
// statement is running.
std::string str(py::handle obj, Loc loc) {
    note(loc);
    return str_of(obj);
}

std::string str_of(py::handle obj) { return py::str(obj).cast<std::string>(); }

std::string repr(py::handle obj, Loc loc) {
    note(loc);
    return repr_of(obj);
}

std::string repr_of(py::handle obj) { return py::repr(obj).cast<std::string>(); }

py::str text(std::string_view utf8) { return py::str(utf8.data(), utf8.size()); }

// ---------------------------------------------------------------------------------------------
// Context managers and closing guards

void with(py::handle cm, const std::function<void(py::object)> &body, Loc loc) {
    note(loc);
    py::object type = py::type::of(cm);
    // As the with statement does, __exit__ is looked up on the type and bound before __enter__
    // runs, so a missing __exit__ fails before anything is entered.
    py::object exit = type.attr(ZEB_NAME("__exit__")).attr(ZEB_NAME("__get__"))(cm);
    py::object entered = type.attr(ZEB_NAME("__enter__"))(cm);
    try {
        body(entered);
    } catch (...) {
        // Whatever left the body reaches __exit__ as the Python exception it becomes (a C++
        // exception is converted as the caller would see it); a true result suppresses it.
        set_pending_error();
        py::error_already_set error;
        py::object trace = error.trace() ? error.trace() : py::none();
        // A true result from __exit__ swallows the error; if __exit__ itself raises, that error
        // replaces the body's.
        if (!truth(exit(error.type(), error.value(), trace), loc)) throw error;
        return;
    }
    exit(py::none(), py::none(), py::none());
}

namespace {

// What a guard does as its scope ends, from a destructor: a Python error goes to the
// unraisable hook, `what` naming it there.
template <class F>
void or_unraisable(F &&step, const char *what) {
    // Only Python errors are caught; they go to the unraisable hook instead of leaving a
    // destructor.
    try {
        step();
    } catch (py::error_already_set &e) {
        e.discard_as_unraisable(what);
    }
}

}  // namespace

Closing::~Closing() {
    // Closes only what close() has not already taken.
    if (target_) or_unraisable([this] { close(); }, what_);
}

void Closing::close(Loc loc) {
    // The target is moved out before the closer runs, so it is released even if closing raises,
    // and the destructor never tries it a second time.
    py::object target = std::move(target_);
    if (!target) return;
    note(loc);
    if (closer_)
        closer_(target);
    else
        target.attr(ZEB_NAME("close"))();
}

// leave_ is stored before enter runs; if enter raises, the constructor fails, the destructor body
// never runs, and leave is not called. A null enter is skipped.
ScopeGuard::ScopeGuard(const py::object &enter, py::object leave, const char *what, Loc loc)
    : leave_(std::move(leave)), what_(what) {
    note(loc);
    if (enter) enter();
}

ScopeGuard::~ScopeGuard() {
    if (leave_) or_unraisable([this] { leave_(); }, what_);
}

// ---------------------------------------------------------------------------------------------
// Call

Call::Call(const FunctionData &d, PyObject *const *args, size_t n)
    : d_(d),
      args_(args),
      n_(n),
      where_(d.def_loc),
      outer_(running),
      unwinding_(std::uncaught_exceptions()),
      handling_(std::current_exception()) {
    // Pushes this call as the thread's innermost; outer_ keeps the previous one, and the
    // destructor pops it back.
    running = this;
}

Call::~Call() { running = outer_; }

bool Arg::truth(Loc loc) const { return zeb::truth(*this, loc); }

// Truth is taken once, when the flag is built; a raising __bool__ fails the construction.
Flag::Flag(PyObject *p) : Arg(p), on_(false) {
    const int r = PyObject_IsTrue(p);
    if (r < 0) throw py::error_already_set();
    on_ = r == 1;
}
// Reads the value with no type check: the argument must already be a float object.
double Arg::dbl() const { return PyFloat_AS_DOUBLE(ptr()); }

void Call::check_arity(size_t n) const {
    // For example, a body reading 2 arguments of a function with 3 parameters gets "f() reads 2
    // arguments but has 3 parameters".
    if (n != n_)
        throw_error(PyExc_SystemError, d_.name + "() reads " + std::to_string(n) +
                                           " arguments but has " + std::to_string(n_) +
                                           " parameters");
}

py::object Call::captured(size_t i) const {
    if (!d_.captures || i >= static_cast<size_t>(PyTuple_GET_SIZE(d_.captures.ptr())))
        throw_error(PyExc_SystemError, d_.name + "() reads a capture it was not given");
    return py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(d_.captures.ptr(), i));
}

const std::string &Call::name() const { return d_.name; }

py::object Call::g(const char *name, Loc loc) const {
    // Records the place directly, without note's check for unwinding, then searches the function's
    // globals and then its builtins.
    at(loc);
    return lookup(d_.globals, d_.builtins, name);
}

py::object Call::builtin(const char *name, Loc loc) const {
    at(loc);
    // Only the resolved builtins are searched; a miss raises Python's own NameError text.
    PyObject *v = PyDict_GetItemString(d_.resolved.ptr(), name);
    if (!v) throw_error(PyExc_NameError, std::string("name '") + name + "' is not defined");
    return py::reinterpret_borrow<py::object>(v);
}

void Call::log(Level level, const std::string &t, Loc loc) const {
    py::handle name;
    switch (level) {
        case kDebug: name = ZEB_NAME("debug"); break;
        case kInfo: name = ZEB_NAME("info"); break;
        case kWarning: name = ZEB_NAME("warning"); break;
        case kError: name = ZEB_NAME("error"); break;
    }
    // The message goes to whatever the global name "logging" is bound to at this moment, through
    // the method named by the level.
    g("logging", loc).attr(name)(text(t));
}

void Call::print_text(const std::string &t, Loc loc) const { builtin("print", loc)(text(t)); }

void Call::start_banner(bool on, Loc loc) const { start_banner(on, d_.name, loc); }
void Call::end_banner(bool on, int blanks, Loc loc) const { end_banner(on, d_.name, blanks, loc); }

void Call::start_banner(bool on, const std::string &function, Loc loc) const {
    if (on)
        log(kDebug, "Start: ************************ " + function + " ************************",
            loc);
}

void Call::end_banner(bool on, const std::string &function, int blanks, Loc loc) const {
    // blanks sets how many spaces follow "End:"; with 0, the asterisks follow it at once.
    if (on)
        log(kDebug,
            "End:" + std::string(blanks, ' ') + "************************ " + function +
                " ************************",
            loc);
}

bool Call::is_own(const char *name) const {
    PyObject *v = PyDict_GetItemString(d_.globals.ptr(), name);
    // True only when the global is still a function of this package's function type, with this
    // call's env and the same name; a missing or rebound name gives false.
    if (!v || !Py_IS_TYPE(v, function_type())) return false;
    const FunctionData &other = data_of(v);
    return other.env == d_.env && other.name == name;
}

py::object Call::inner(const char *name, std::vector<Param> params, Impl impl,
                       py::tuple captures, const char *doc, Loc loc) const {
    at(loc);
    const Namespaces ns{d_.globals, d_.builtins, d_.resolved};
    py::object doc_obj = doc ? py::object(text(doc)) : py::object(py::none());
    // The inner function shares the outer call's env and namespaces; its qualified name is
    // "outer.<locals>.name", and a null doc becomes None.
    return make_function(d_.env, ns, name, d_.name + ".<locals>." + name,
                         d_.env->dotted + "." + d_.name + "." + name, std::move(params),
                         std::move(doc_obj), impl, std::move(captures), loc);
}

}  // namespace zeb
