"""The module frame, pinned through a probe module built only for the tests."""
import collections
import subprocess
import sys
import textwrap
import traceback
from pathlib import Path

import pytest

import zeb.py._probe as probe
import zeb_probe_dependency
from loading import execute_definition_again
from refcheck import call, check_steady, fails


def tb_entries(excinfo):
    return [(f.filename, f.name) for f in traceback.extract_tb(excinfo.tb)]


def run_python(code, **kw):
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, **kw
    )


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: probe.one(), "one() takes exactly 1 positional argument (0 given)"),
        (lambda: probe.one(1, 2), "one() takes exactly 1 positional argument (2 given)"),
        (lambda: probe.two(), "two() takes at least 1 positional argument (0 given)"),
        (lambda: probe.two(b=1), "two() takes at least 1 positional argument (0 given)"),
        (lambda: probe.two(1, 2, 3), "two() takes at most 2 positional arguments (3 given)"),
        (lambda: probe.two(1, a=2), "two() got multiple values for keyword argument 'a'"),
        (lambda: probe.two(1, c=2), "two() got an unexpected keyword argument 'c'"),
        (lambda: probe.none(1), "none() takes no arguments (1 given)"),
        (lambda: probe.none(x=1), "none() takes no keyword arguments"),
        (lambda: probe.none(1, x=1), "none() takes no keyword arguments"),
        (lambda: probe.one(**{1: 2}), "keywords must be strings"),
        (lambda: probe.typed({}, s=1), "Argument 's' has incorrect type (expected str, got int)"),
        (lambda: probe.typed(None), "Argument 'd' has incorrect type (expected dict, got NoneType)"),
        (lambda: probe.typed({}, t=[]), "Argument 't' has incorrect type (expected tuple, got list)"),
        (lambda: probe.typed({}, f=None), "must be real number, not NoneType"),
        (lambda: probe.typed({}, f="1.5"), "must be real number, not str"),
    ],
)
def test_binding_errors(call, message):
    with pytest.raises(TypeError) as excinfo:
        call()
    assert str(excinfo.value) == message


@pytest.mark.parametrize(
    "value, param, got",
    [
        (collections.OrderedDict(), "d", "OrderedDict"),
        (True, "i", "bool"),
    ],
)
def test_subclass_of_declared_type_is_rejected_with_note(value, param, got):
    kwargs = {"i": value} if param == "i" else {}
    args = (value,) if param == "d" else ({},)
    with pytest.raises(TypeError) as excinfo:
        probe.typed(*args, **kwargs)
    text = str(excinfo.value)
    expected = "dict" if param == "d" else "int"
    assert text.startswith(f"Argument '{param}' has incorrect type (expected {expected}, got {got}). ")
    assert "subclass" in text.lower()


def test_binding_by_keyword_and_defaults():
    assert probe.one(y=5) == (5,)
    assert probe.two(1) == (1, 2)
    assert probe.two(b=3, a=1) == (1, 3)
    # None passes where the default is None or the parameter is optional; floats convert.
    assert probe.typed({}, l=None, t=None, f=2) == ({}, "x", None, 2.0, None, 0)
    assert type(probe.typed({}, f=2)[3]) is float


def test_function_attributes():
    assert probe.two.__name__ == probe.two.__qualname__ == "two"
    assert probe.two.__module__ == "zeb.py._probe"
    assert probe.two.__doc__ == "two(a, b=2)"
    assert probe.outer.__doc__ == "outer(value)\n\nReturns an inner function."
    assert probe.two.__defaults__ == (2,)
    assert probe.one.__defaults__ is None
    # A later definition replaces the earlier one.
    assert probe.one.__doc__ == "one(y)"


def test_mutable_default_is_shared_between_calls():
    bucket = probe.append.__defaults__[0]
    start = len(bucket)
    first = probe.append("a")
    second = probe.append("b")
    assert first is second is bucket
    assert bucket[start:] == ["a", "b"]


def test_inner_function_captures_and_is_named():
    inner = probe.outer("captured")
    assert inner.__name__ == "inner"
    assert inner.__qualname__ == "outer.<locals>.inner"
    assert inner(1) == ("captured", 1)
    with pytest.raises(ValueError) as excinfo:
        inner(None)
    assert ("zeb/py/_probe", "zeb.py._probe.outer.inner") in tb_entries(excinfo)


@pytest.mark.parametrize(
    "call, entry",
    [
        (lambda: probe.fail("x"), "zeb.py._probe.fail"),  # failure inside the body
        (lambda: probe.fail(), "zeb.py._probe.fail"),  # binding failure
    ],
)
def test_traceback_entries(call, entry):
    with pytest.raises((ValueError, TypeError)) as excinfo:
        call()
    assert tb_entries(excinfo)[-1] == ("zeb/py/_probe", entry)
    assert excinfo.tb is not None


def test_exception_passes_through_unchanged():
    class Custom(Exception):
        pass

    def target():
        raise Custom("own")

    probe.target = target
    try:
        with pytest.raises(Custom, match="own"):
            probe.lookup()
    finally:
        del probe.target


def test_globals_are_looked_up_at_call_time():
    probe.target = lambda: 1
    assert probe.lookup() == 1
    probe.target = lambda: 2
    assert probe.lookup() == 2
    del probe.target
    with pytest.raises(NameError, match="^name 'target' is not defined$"):
        probe.lookup()
    # Built-ins are found after the module namespace.
    probe.target = None
    del probe.target


def test_reimport_returns_same_object_without_rerunning_body():
    loads = zeb_probe_dependency.LOADS[0]
    del sys.modules["zeb.py._probe"]
    import zeb.py._probe as again

    assert again is probe
    assert zeb_probe_dependency.LOADS[0] == loads
    assert sys.modules["zeb.py._probe"] is probe


def test_second_module_object_is_refused():
    with pytest.raises(RuntimeError) as excinfo:
        execute_definition_again(probe)
    assert str(excinfo.value) == (
        "Module '_probe' has already been imported. Re-initialisation is not supported."
    )


def test_failed_body_recovers_on_next_import(tmp_path):
    result = run_python(
        f"""
        import sys, traceback
        try:
            import zeb.py._probe
        except ModuleNotFoundError as e:
            entries = [f.name for f in traceback.extract_tb(e.__traceback__)]
            print("failed", "init zeb.py._probe" in entries, "zeb.py._probe" in sys.modules)
        sys.path.insert(0, {str(tmp_path)!r})
        open({str(tmp_path / 'zeb_probe_dependency.py')!r}, "w").write(
            "def loaded():\\n    return 'fresh'\\n"
            "def ready():\\n    return True\\n"
            "def _raise_value_error(m):\\n    raise ValueError(m)\\n"
        )
        import zeb.py._probe as p
        print("loaded", p.LOAD_NUMBER, p.one(1))
        """
    )
    assert result.stdout.split("\n")[:2] == ["failed True False", "loaded fresh (1,)"], result.stderr


def test_loading_into_a_second_interpreter_is_refused():
    result = run_python(
        """
        import _xxsubinterpreters as interpreters
        import zeb.py.chartdefaults
        interp = interpreters.create()
        try:
            interpreters.run_string(interp, "import zeb.py.chartdefaults")
        except Exception as e:
            print(e)
        """
    )
    assert (
        "Interpreter change detected - this module can only be loaded into one interpreter per process."
        in result.stdout
    ), result.stderr


def test_debug_banners(root_log):
    probe.banner(False)
    assert root_log() == []
    probe.banner(True)
    assert root_log() == [
        ("DEBUG", "Start: ************************ banner ************************"),
        ("DEBUG", "End:   ************************ banner ************************"),
    ]


def test_module_attributes_come_from_the_import_system():
    assert probe.__name__ == "zeb.py._probe"
    assert probe.__package__ == "zeb.py"
    assert probe.__file__ == probe.__spec__.origin
    assert type(probe.__loader__) is type(probe.__spec__.loader)
    assert not hasattr(probe, "__path__")


def test_missing_builtin_fails_the_load():
    result = run_python(
        """
        import builtins, sys
        print_ = builtins.print
        del builtins.print
        try:
            import zeb.py.launcher
        except NameError as e:
            print_(e, "zeb.py.launcher" in sys.modules)
        """
    )
    assert result.stdout.strip() == "name 'print' is not defined False", result.stderr


def test_imports_bind_top_level_and_alias():
    import importlib.util

    assert probe.importlib is importlib
    assert probe.ilu is importlib.util


def test_own_function_check_sees_rebinding():
    assert probe.is_own("one") is True
    saved = probe.one
    probe.one = lambda y: y
    try:
        assert probe.is_own("one") is False
    finally:
        probe.one = saved
    assert probe.is_own("missing") is False


# --- Introspection -------------------------------------------------------------------------


@pytest.mark.parametrize(
    "fn, text",
    [
        (lambda: probe.two, "(a, b=2)"),
        (lambda: probe.none, "()"),
        (lambda: probe.typed, "(d, s='x', l=None, f=1.0, t=(), i=0)"),
        (lambda: probe.outer("v"), "(x)"),
    ],
)
def test_signature_is_the_parameter_list(fn, text):
    import inspect

    function = fn()
    assert str(inspect.signature(function)) == text
    assert inspect.isroutine(function)


def test_signature_default_is_the_shared_object():
    import inspect

    default = inspect.signature(probe.append).parameters["bucket"].default
    assert default is probe.append.__defaults__[0]


def test_doc_line_is_written_from_the_parameters_unless_given():
    assert probe.typed.__doc__ == "typed(d, s='x', l=None, f=1.0, t=(), i=0)"
    assert probe.annotated.__doc__ == "annotated(a: str, b: Optional[list] = None) -> tuple\n\nTyped."


def test_help_lists_the_functions():
    import pydoc

    text = pydoc.render_doc(probe, renderer=pydoc.plaintext)
    functions = text.split("FUNCTIONS", 1)[1]
    for name in ("append", "outer", "two", "typed"):
        assert f"\n    {name}(" in functions, name
    assert "Returns an inner function." in functions


# --- Collection ----------------------------------------------------------------------------


def test_inner_function_in_a_cycle_is_collected():
    import gc
    import weakref

    class Holder:
        pass

    holder = Holder()
    holder.fn = probe.outer(holder)  # holder -> inner function -> captures -> holder
    assert holder.fn(1)[0] is holder
    gone_holder, gone_fn = weakref.ref(holder), weakref.ref(holder.fn)
    del holder
    gc.collect()
    assert gone_holder() is None and gone_fn() is None


# --- Source lines of traceback entries -----------------------------------------------------

PROBE_SOURCE = (Path(__file__).parent / "probe" / "probe.cpp").read_text().splitlines()


def marked_line(marker):
    return next(i for i, line in enumerate(PROBE_SOURCE, 1) if line.endswith(f"// LINE:{marker}"))


@pytest.mark.parametrize(
    "call, name, marker",
    [
        (lambda: probe.fail("x"), "zeb.py._probe.fail", "fail"),  # a statement of the body
        (lambda: probe.fail(), "zeb.py._probe.fail", "def"),  # binding: the definition
        (lambda: probe.outer(1)(None), "zeb.py._probe.outer.inner", "inner"),
        # The guard closing its object while the error leaves does not move the line.
        (lambda: probe.closing(Closable(), True, False), "zeb.py._probe.closing", "closing"),
    ],
)
def test_traceback_entry_names_the_statement_line(call, name, marker):
    with pytest.raises((ValueError, TypeError)) as excinfo:
        call()
    entries = [(f.name, f.lineno) for f in traceback.extract_tb(excinfo.tb)]
    assert (name, marked_line(marker)) in entries


class FailsOnExit:
    def __enter__(self):
        return self

    def __exit__(self, *exc):
        probe.fail_in_second(None)


class FailsOnClose:
    def close(self):
        probe.fail_in_second(None)


def fail_in_second_from(place):
    """The traceback of probe.fail_in_second(None), called directly or while another module
    function tidies up after an error of its own."""
    if place == "directly":
        with pytest.raises(ValueError, match="no value") as excinfo:
            probe.fail_in_second(None)
        return excinfo.tb
    if place == "exit":  # a with block left by an error
        with pytest.raises(ValueError, match="no value") as excinfo:
            probe.with_body(FailsOnExit(), True)
        return excinfo.tb
    hooked = []  # a guard closing its object as an error leaves: the close error is unraisable
    saved, sys.unraisablehook = sys.unraisablehook, hooked.append
    try:
        with pytest.raises(ValueError, match="inside"):
            probe.closing(FailsOnClose(), True, False)
    finally:
        sys.unraisablehook = saved
    assert [str(h.exc_value) for h in hooked] == ["no value"]
    return hooked[0].exc_traceback


@pytest.mark.parametrize("place", ["directly", "exit", "close"])
def test_a_statement_of_a_second_source_is_numbered_by_its_file(place):
    # The probe's sources are probe.cpp (0) and probe_second.cpp (1): line L of the second
    # is entry line 10000 + L. A call made while another call tidies up after its error names
    # its own statement, not its definition.
    second = (Path(__file__).parent / "probe" / "probe_second.cpp").read_text().splitlines()
    line = next(i for i, text in enumerate(second, 1) if text.endswith("// LINE:second"))
    tb = fail_in_second_from(place)
    entries = [(f.filename, f.name, f.lineno) for f in traceback.extract_tb(tb)]
    assert ("zeb/py/_probe", "zeb.py._probe.fail_in_second", 10000 + line) in entries


def test_failed_body_names_its_statement_line_and_is_collected(tmp_path):
    # The body's last statement fails after every function exists: the traceback names that
    # statement's line, and the half-built module (namespace <-> functions) is collected.
    (tmp_path / "zeb_probe_dependency.py").write_text(
        "import sys, weakref\n"
        "REFS = []\n"
        "def loaded():\n    return 1\n"
        "def _raise_value_error(m):\n    raise ValueError(m)\n"
        "def ready():\n"
        "    REFS.append(weakref.ref(sys.modules['zeb.py._probe']))\n"
        "    raise RuntimeError('not ready')\n"
    )
    result = run_python(
        f"""
        import gc, sys, traceback
        sys.path.insert(0, {str(tmp_path)!r})
        import zeb_probe_dependency as dep
        try:
            import zeb.py._probe
        except RuntimeError as e:
            print([f.lineno for f in traceback.extract_tb(e.__traceback__) if f.name == "init zeb.py._probe"])
            del e
        gc.collect()
        print("collected", dep.REFS[0]() is None)
        """
    )
    assert result.stdout.split("\n")[:2] == [f"[{marked_line('body')}]", "collected True"], result.stderr


def test_reading_more_arguments_than_defined_fails_cleanly():
    with pytest.raises(SystemError, match=r"misread\(\) reads 2 arguments but has 1 parameters"):
        probe.misread(1)


# --- Shared helpers ------------------------------------------------------------------------


class Manager:
    def __init__(self, suppress=False):
        self.suppress, self.exits = suppress, []

    def __enter__(self):
        return "entered"

    def __exit__(self, kind, value, tb):
        self.exits.append(None if value is None else str(value))
        return self.suppress


@pytest.mark.parametrize(
    "fail_inside, suppress, raised, exits",
    [
        (False, False, None, [None]),
        (True, False, "inside", ["inside"]),
        (True, True, None, ["inside"]),  # __exit__ may swallow the error, as in a with-block
    ],
)
def test_with_calls_exit_once_with_the_error(fail_inside, suppress, raised, exits):
    cm = Manager(suppress)
    if raised:
        with pytest.raises(ValueError, match=raised):
            probe.with_body(cm, fail_inside)
    else:
        assert probe.with_body(cm, fail_inside) in (["entered"], None)
    assert cm.exits == exits


class Recorder:
    """A context manager that commits on success, as a file writer or a transaction does, and
    records what it was told."""

    def __init__(self, suppress):
        self.suppress, self.told, self.committed = suppress, None, False

    def __enter__(self):
        return self

    def __exit__(self, kind, value, tb):
        self.told = (kind, value, tb)
        self.committed = kind is None
        return self.suppress


@pytest.mark.parametrize("suppress", [False, True])
def test_with_tells_exit_about_a_cpp_error(suppress):
    cm = Recorder(suppress)
    if suppress:
        assert probe.with_cpp_error(cm) == "suppressed"
    else:
        with pytest.raises(RuntimeError, match="c\\+\\+ failure") as excinfo:
            probe.with_cpp_error(cm)
        assert cm.told[1] is excinfo.value
    kind, value, _ = cm.told
    assert kind is RuntimeError and str(value) == "c++ failure"
    assert not cm.committed


class Closable:
    def __init__(self, fail=False):
        self.fail, self.closed = fail, 0

    def close(self):
        self.closed += 1
        if self.fail:
            raise OSError("cannot close")


@pytest.mark.parametrize(
    "fail_inside, close_now, close_fails, raised, unraisable",
    [
        (False, True, False, None, False),
        (False, False, False, None, False),  # closed when the scope ends
        (True, False, False, ValueError, False),  # closed on the error path too
        (False, True, True, OSError, False),  # a close error on the normal path surfaces
        (True, False, True, ValueError, True),  # ... and goes to the hook on the error path
    ],
)
def test_closing_guard_closes_on_every_path(fail_inside, close_now, close_fails, raised, unraisable):
    target, hooked = Closable(close_fails), []
    saved, sys.unraisablehook = sys.unraisablehook, hooked.append
    try:
        if raised:
            with pytest.raises(raised):
                probe.closing(target, fail_inside, close_now)
        else:
            probe.closing(target, fail_inside, close_now)
    finally:
        sys.unraisablehook = saved
    assert target.closed == 1
    assert bool(hooked) == unraisable


@pytest.mark.parametrize(
    "enter_fails, fail_inside, leave_fails, raised, left, unraisable",
    [
        (False, False, False, None, 1, False),
        (False, True, False, ValueError, 1, False),  # left on the error path too
        (False, False, True, None, 1, True),  # a failing leave never fails a scope that went well
        (False, True, True, ValueError, 1, True),  # ... nor takes the place of the error
        (True, False, False, OSError, 0, False),  # not entered: nothing to leave
    ],
)
def test_scope_guard_leaves_on_every_path(
    enter_fails, fail_inside, leave_fails, raised, left, unraisable
):
    calls, hooked = [], []

    def step(name, fails):
        def run():
            calls.append(name)
            if fails:
                raise OSError(name)

        return run

    saved, sys.unraisablehook = sys.unraisablehook, hooked.append
    try:
        if raised:
            with pytest.raises(raised):
                probe.scope_guard(step("enter", enter_fails), step("leave", leave_fails), fail_inside)
        else:
            probe.scope_guard(step("enter", enter_fails), step("leave", leave_fails), fail_inside)
    finally:
        sys.unraisablehook = saved
    assert calls == ["enter"] + ["leave"] * left
    assert [str(h.exc_value) for h in hooked] == (["leave"] if unraisable else [])
    assert all("leaving a probe scope" in str(h.err_msg or h.object) for h in hooked)


def _leave_quietly():
    pass


class _Nothing:
    def close(self):
        pass


class _Quiet:
    """A context manager that keeps nothing of what it is told."""

    def __init__(self, suppress):
        self.suppress = suppress

    def __enter__(self):
        return self

    def __exit__(self, kind, value, tb):
        return self.suppress


@pytest.mark.parametrize(
    "fn, calls",
    [
        (probe.with_body, [call(_Quiet(False), False), fails(ValueError, _Quiet(False), True),
                           call(_Quiet(True), True)]),
        (probe.with_cpp_error, [fails(RuntimeError, _Quiet(False)), call(_Quiet(True))]),
        (probe.closing, [call(_Nothing(), False, True), fails(ValueError, _Nothing(), True, False)]),
        (probe.scope_guard, [call(_leave_quietly, _leave_quietly, False),
                             fails(ValueError, _leave_quietly, _leave_quietly, True)]),
        (probe.fail_in_second, [call("123456789"), fails(ValueError, None)]),
    ],
    ids=["with", "with-cpp-error", "closing", "scope-guard", "second-source"],
)
def test_guards_keep_reference_counts_and_memory_steady(fn, calls):
    """The guards turn C++ errors into Python ones and back on every path: none of those paths
    may keep a reference or memory (the error objects included)."""
    assert check_steady(fn, calls, 30, 16 * 1024, 1024) == []


def test_error_raised_in_a_handler_keeps_the_caught_one_as_context():
    def fail():
        raise KeyError("first")

    with pytest.raises(ValueError, match="wrapped") as excinfo:
        probe.reraise(fail)
    assert isinstance(excinfo.value.__context__, KeyError)
    assert excinfo.value.__cause__ is None and not excinfo.value.__suppress_context__
    with pytest.raises(KeyboardInterrupt):  # not an ordinary error: passes untouched
        probe.reraise(lambda: (_ for _ in ()).throw(KeyboardInterrupt()))


def test_loops_hold_their_items_while_python_code_changes_the_containers():
    class Item:
        def __init__(self, n):
            self.n = n

    mapping = {i: Item(i) for i in range(50)}
    sequence = [Item(i) for i in range(50)]

    def callback(key, value):
        seen = value.n  # freed memory would show here, or crash under the sanitizers
        (sequence if key is value else mapping).clear()  # the container being walked
        return seen

    assert probe.walk(mapping, sequence, callback) == list(range(50)) + list(range(50))
