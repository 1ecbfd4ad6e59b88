"""Runs the launcher extension module as the program (``zeb`` or ``python -m zeb.py``).

An extension module cannot be run with ``python -m``: the interpreter would look for an init
function named after "__main__". This host loads the launcher's module definition itself and
creates the module under the program's name, in the package ``zeb.py``, with ``sys.argv``
passed through unchanged.

The host is the program's platform layer: it sends log records to standard error at INFO, so
the launcher's set-up lines are seen, and answers ``--help`` (given alone) itself. Every other
command line reaches the launcher as it is.
"""
import ctypes
import importlib.util
import logging
import sys
import types

USAGE = """\
usage: zeb [--test]   (or: python -m zeb.py [--test])

Sets up the working structure (input, output and log folders) under $ZEB_HOME, default ~/zeb:
for the mode "brev", or "test" when --test is among the arguments. Plug-ins are read from
~/zeb/plugin, which is made too. Messages go to standard error.
"""


def main():
    if sys.argv[1:] == ["--help"]:
        print(USAGE, end="")
        return 0
    logging.basicConfig(level=logging.INFO, format="%(levelname)s %(message)s", stream=sys.stderr)
    spec = importlib.util.find_spec("zeb.py.launcher")
    if spec is None or spec.origin is None:
        raise SystemExit("zeb.py.launcher is not installed")
    library = ctypes.PyDLL(spec.origin)
    init = library.PyInit_launcher
    init.restype = ctypes.c_void_p
    definition = init()

    create = ctypes.pythonapi.PyModule_FromDefAndSpec2
    create.argtypes = [ctypes.c_void_p, ctypes.py_object, ctypes.c_int]
    create.restype = ctypes.py_object
    execute = ctypes.pythonapi.PyModule_ExecDef
    execute.argtypes = [ctypes.py_object, ctypes.c_void_p]
    execute.restype = ctypes.c_int

    program_spec = types.SimpleNamespace(
        name="__main__",
        loader=spec.loader,
        origin=spec.origin,
        parent="zeb.py",
        submodule_search_locations=None,
    )
    module = create(definition, program_spec, 1013)  # PYTHON_API_VERSION
    sys.modules["__main__"] = module
    execute(module, definition)
    return 0


if __name__ == "__main__":
    sys.exit(main())
