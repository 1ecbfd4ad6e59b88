"""Paths that name no regular file, and a reader run where reading one cannot harm the suite.

A link to /dev/zero read as a file fills memory, and opening a FIFO waits for a writer that
never comes. So each case runs in a fresh interpreter whose address space is bounded and whose
time is bounded: a reader that reads such a path fails its test, never the machine or the
suite."""
import os
import resource
import subprocess
import sys

import pytest

# What the readers name each kind of path.
KINDS = {"zero": "a character device", "fifo": "a FIFO", "folder": "a folder"}
# Room for the interpreter, its libraries and the loader's threads (with few arenas and one
# thread of numerical work), far less than a reading of /dev/zero asks for.
ADDRESS_SPACE = 2 << 30
ENVIRONMENT = {"MALLOC_ARENA_MAX": "2", "OPENBLAS_NUM_THREADS": "1", "OMP_NUM_THREADS": "1"}


def make(path, kind):
    """Puts a path of `kind` (a key of KINDS) at `path`; returns `path`."""
    path.parent.mkdir(parents=True, exist_ok=True)
    if kind == "zero":
        os.symlink("/dev/zero", path)
    elif kind == "fifo":
        os.mkfifo(path)
    else:
        path.mkdir()
    return path


def _bounded():
    resource.setrlimit(resource.RLIMIT_AS, (ADDRESS_SPACE, ADDRESS_SPACE))


def _sanitized():
    """Whether the interpreter runs under AddressSanitizer (tools/sanitize.sh preloads it): its
    shadow memory is a reservation of terabytes, which no bound on the address space admits."""
    return "libasan" in os.environ.get("LD_PRELOAD", "")


def run_bounded(script, *args, timeout=90):
    """Runs `script` in a fresh interpreter with `args` (as text) and a bounded address space
    (under AddressSanitizer the time bound alone); returns the finished process (its output
    captured as text). A run that outlasts `timeout` seconds fails the test: the reader waited
    on a FIFO, or read without end."""
    try:
        return subprocess.run([sys.executable, "-c", script, *map(str, args)],
                              capture_output=True, text=True, timeout=timeout,
                              env={**os.environ, **ENVIRONMENT},
                              preexec_fn=None if _sanitized() else _bounded)
    except subprocess.TimeoutExpired:
        pytest.fail("the reader waited on a path that names no regular file")
