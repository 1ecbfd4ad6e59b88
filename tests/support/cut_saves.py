"""Saves cut short by an exception raised at one moment of their own code, moment after moment.

An exception that a signal handler raises lands between two bytecode instructions of whatever
runs. Tracing the instructions of the package's own Python layers (``zeb.py._beside`` and
``zeb.py.io``) and raising at the n-th of them cuts a save at that very moment, for every n,
without depending on when a signal comes. Run as a script (the tests run it in a child process,
so that a save that waits on itself fails its test instead of hanging the suite):

    python cut_saves.py FOLDER KIND WRITE STEP OFFSET

cuts the save of WRITE ("pair": save_data; "plain": a table written without a sidecar over a
saved pair) with KIND (the name of an exception type) at every STEP-th moment from OFFSET, and
prints what went wrong as JSON: each moment where the exception that reached the caller was
not the one raised, where the table read back as neither the old nor the new one, or where a
descriptor of the folder stayed open; then what the next whole save left in the folder.
"""
import json
import os
import sys

from pair_tables import hidden, opened, save, save_plain, whose
from zeb.py import _beside, io

OURS = {_beside.__file__, io.__file__}


def cut(write, n, kind):
    """Runs ``write()`` with ``kind("cut")`` raised at its n-th moment; gives the exception that
    reached here (None where the write has fewer moments) and how many moments it had."""
    count = 0

    def moment(frame, event, arg):
        nonlocal count
        if event == "opcode":
            count += 1
            if count == n:
                raise kind("cut")
        return moment

    def calls(frame, event, arg):
        if frame.f_code.co_filename not in OURS:
            return None
        frame.f_trace_opcodes = True
        return moment

    sys.settrace(calls)
    try:
        write()
    except BaseException as error:  # noqa: B036 (what is looked for)
        return error, count
    finally:
        sys.settrace(None)
    return None, count


def main(folder, kind_name, write_name, step, offset):
    kind = {k.__name__: k for k in (KeyboardInterrupt, TimeoutError, SystemExit,
                                    MemoryError)}[kind_name]
    base = os.path.join(folder, "t")
    write, new = {"pair": (lambda: save(base, 1), 1), "plain": (lambda: save_plain(base),
                                                                "plain")}[write_name]
    save(base, 0)
    wrong, n = [], offset
    while True:
        error, moments = cut(write, n, kind)
        if error is None:
            break
        came = (type(error).__name__, str(error))
        error = None  # the traceback holds the frames, and what they hold open
        read, still_open = whose(base), opened(folder)
        if came != (kind_name, "cut") or read not in (0, new) or still_open:
            wrong.append({"moment": n, "came": came, "read": read, "open": still_open})
        save(base, 0)
        n += step
    print(json.dumps({"moments": moments, "wrong": wrong[:5], "left": hidden(folder)}))


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5]))
