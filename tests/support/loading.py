"""Loading an extension module the ways the tests need: a second time, or with an import
missing."""
import ctypes
import subprocess
import sys
import textwrap
import types


def execute_definition_again(module):
    """Executes the extension module's definition once more, on a new module object (what a
    second load of the same library into this interpreter would do)."""
    init = getattr(ctypes.PyDLL(module.__file__), "PyInit_" + module.__name__.rpartition(".")[2])
    init.restype = ctypes.c_void_p
    execute = ctypes.pythonapi.PyModule_ExecDef
    execute.argtypes = [ctypes.py_object, ctypes.c_void_p]
    execute.restype = ctypes.c_int
    return execute(types.ModuleType("other"), init())


def import_without(module, name, importing):
    """A fresh interpreter deletes `name` from `module`, then imports `importing`; returns the
    finished process (its output captured as text)."""
    code = f"import {module} as m\ndel m.{name}\nimport {importing}\n"
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)


def failed_load_script(module, then):
    """A script for a fresh interpreter that loads `module` with some of its imports failing,
    then again with none failing. argv[1]: the modules to refuse, comma-separated; argv[2]:
    "<module>:<name>,<name>;..." for modules replaced by a copy without those names. It prints
    the failed load's error type and text and whether the traceback names the module's init
    (or "loaded"); then it takes the refusal away, forgets every zeb.py module and every
    refused one except `module` itself, and runs `then`."""
    return textwrap.dedent(
        """
        import sys, traceback, types

        class Block:
            def __init__(self, names):
                self.names = names
            def find_spec(self, name, path=None, target=None):
                if name in self.names:
                    raise ModuleNotFoundError(f"No module named {name!r}", name=name)

        def strip(module, names):
            real = __import__(module, fromlist=["x"])
            fake = types.ModuleType(module)
            fake.__dict__.update({k: v for k, v in vars(real).items() if k not in names})
            sys.modules[module] = fake

        block = Block(set(sys.argv[1].split(",")) - {""})
        sys.meta_path.insert(0, block)
        for spec in filter(None, sys.argv[2].split(";")):
            module, names = spec.split(":")
            strip(module, names.split(","))
        """
    ) + textwrap.dedent(
        f"""
        try:
            import {module}
        except ImportError as e:
            print(type(e).__name__, e)
            print("init {module}" in traceback.format_exc())
        else:
            print("loaded")
        sys.meta_path.remove(block)
        for name in [m for m in sys.modules if m.startswith("zeb.py.") or m in block.names]:
            if name != "{module}":
                sys.modules.pop(name)
        """
    ) + textwrap.dedent(then)
