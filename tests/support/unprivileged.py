"""Code run as a user without root rights, for the tests of what such a user may write.

As root, a forked child drops to the unprivileged uid and gid 65534 before it runs the code; as
any other user, the child runs as that user. The child imports nothing that the parent has not
imported: the interpreter's own library may lie where the unprivileged user cannot read it."""
import contextlib
import io
import os
import pickle
import shutil
import tempfile
import traceback

import pytest

NOBODY = 65534


def _child(function, args):
    """(outcome, printed): outcome is ("value", result), ("raised", text) or ("skip", why)."""
    if os.geteuid() == 0:
        try:
            os.setgroups([])
            os.setgid(NOBODY)
            os.setuid(NOBODY)
        except PermissionError as error:
            return ("skip", f"cannot drop root rights: {error}"), ""
    printed = io.StringIO()
    try:
        with contextlib.redirect_stdout(printed):
            return ("value", function(*args)), printed.getvalue()
    except Exception:  # noqa: BLE001 - the test fails with it in the parent
        return ("raised", traceback.format_exc()), printed.getvalue()


def run_unprivileged(function, *args):
    """`function(*args)` in a forked child without root rights: (its result, what it printed).
    Skips the test where the child cannot drop its rights."""
    if not hasattr(os, "fork"):
        pytest.skip("no fork() on this platform to run code as another user")
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:  # the child: never returns into the test run
        try:
            os.close(read_end)
            with os.fdopen(write_end, "wb") as out:
                pickle.dump(_child(function, args), out)
        except BaseException:  # noqa: BLE001
            traceback.print_exc()
        finally:
            os._exit(0)
    os.close(write_end)
    with os.fdopen(read_end, "rb") as handle:
        data = handle.read()
    os.waitpid(pid, 0)
    assert data, "the unprivileged child ended without an outcome"
    (kind, value), printed = pickle.loads(data)
    if kind == "skip":
        pytest.skip(value)
    assert kind == "value", f"the unprivileged code raised:\n{value}"
    return value, printed


@contextlib.contextmanager
def unprivileged_folder(fallback):
    """A folder that the unprivileged user owns: a new one in the temporary folder as root,
    `fallback` (the test's own) otherwise."""
    if os.geteuid() != 0:
        yield fallback
        return
    outer = tempfile.mkdtemp(prefix="unprivileged-")
    try:
        os.chmod(outer, 0o755)
        folder = os.path.join(outer, "work")
        os.mkdir(folder)
        os.chown(folder, NOBODY, NOBODY)
        yield folder
    finally:
        shutil.rmtree(outer)
