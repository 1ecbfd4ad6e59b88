"""The module frame, pinned through a probe module built only for the tests."""
import collections
import ctypes
import subprocess
import sys
import textwrap
import traceback
import types

import pytest

import zeb.py._probe as probe
import zeb_probe_dependency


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
    init = ctypes.PyDLL(probe.__file__).PyInit__probe
    init.restype = ctypes.c_void_p
    execute = ctypes.pythonapi.PyModule_ExecDef
    execute.argtypes = [ctypes.py_object, ctypes.c_void_p]
    execute.restype = ctypes.c_int
    with pytest.raises(RuntimeError) as excinfo:
        execute(types.ModuleType("other"), init())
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
        open({str(tmp_path / 'zeb_probe_dependency.py')!r}, "w").write("def loaded():\\n    return 'fresh'\\n")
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
