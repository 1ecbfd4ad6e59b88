"""Two writes of one CSV table and which of them a read gives whole: for the tests of tables and
sidecars written and read beside other writers, interrupts and kills.

Write 0 holds text ids with its units, write 1 the same ids as numbers with its own: a table
read with the other write's sidecar comes back as neither ("0071" read as 71, or 71 as "71")."""
import contextlib
import os
import subprocess
import sys

import pandas as pd

from zeb.py.io import read_data, save_data

SUPPORT = os.path.dirname(os.path.abspath(__file__))
TABLES = [(pd.DataFrame({"site_id": ["0071", "0072"], "writer": [0, 0]}), {"writer": "w0"}),
          (pd.DataFrame({"site_id": [71, 72], "writer": [1, 1]}), {"writer": "w1"})]


def save(base, k):
    """Write k % 2 of the table `base`."""
    frame, units = TABLES[k % 2]
    save_data(frame, base, "csv", variable_units=units)


def whose(base):
    """0 or 1, the write whose whole pair read_data gives; None for a pair of two writes;
    "refused" where read_data refuses the pair."""
    try:
        frame, units = read_data(base, data_format="csv")
    except ValueError as error:
        if not str(error).startswith(f"{base}.csv: not the table that its sidecar"):
            raise
        return "refused"
    for k, (table, written) in enumerate(TABLES):
        if (frame["writer"].tolist() == table["writer"].tolist()
                and frame["site_id"].tolist() == table["site_id"].tolist() and units == written):
            return k
    return None


def hidden(folder):
    """The names of the hidden files that writers left in `folder`."""
    return sorted(name for name in os.listdir(folder) if name.startswith(".~"))


def opened(folder):
    """What this process holds open in `folder` (or the folder itself), by name."""
    names = []
    for fd in os.listdir("/proc/self/fd"):
        with contextlib.suppress(OSError):  # the descriptor of the listing itself, gone
            names.append(os.readlink(f"/proc/self/fd/{fd}"))
    folder = os.path.realpath(folder)
    return sorted(n for n in names if n == folder or n.startswith(folder + os.sep))


def child(script, *args, **options):
    """A Python process running `script` (which may import this module) with `args`."""
    return subprocess.Popen(
        [sys.executable, "-c", f"import sys; sys.path.insert(0, {SUPPORT!r})\n{script}",
         *map(str, args)],
        env={**os.environ, "OPENBLAS_NUM_THREADS": "1", "OMP_NUM_THREADS": "1"},
        text=True, **options)
