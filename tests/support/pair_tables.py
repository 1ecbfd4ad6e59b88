"""Two writes of one CSV table and which of them a read gives whole: for the tests of tables and
sidecars written and read beside other writers, interrupts and kills.

Write 0 holds text ids with its units, write 1 the same ids as numbers with its own: a table
read with the other write's sidecar comes back as neither ("0071" read as 71, or 71 as "71").
Write 1 may also be written as the package's other writers write their tables, without a
sidecar ("plain")."""
import contextlib
import logging
import os
import subprocess
import sys

import pandas as pd

from zeb.py import _beside
from zeb.py.io import read_data, save_data

SUPPORT = os.path.dirname(os.path.abspath(__file__))
TABLES = [(pd.DataFrame({"site_id": ["0071", "0072"], "writer": [0, 0]}), {"writer": "w0"}),
          (pd.DataFrame({"site_id": [71, 72], "writer": [1, 1]}), {"writer": "w1"})]


def save(base, k):
    """Write k % 2 of the table `base`."""
    frame, units = TABLES[k % 2]
    save_data(frame, base, "csv", variable_units=units)


def save_plain(base):
    """Write 1 of the table `base`, as the package's writers of tables without a sidecar do."""
    with _beside.write_beside(f"{base}.csv") as (name,):
        _beside.to_csv(TABLES[1][0], name, index=False)


class _Warnings(logging.Handler):
    def __init__(self):
        super().__init__(logging.WARNING)
        self.seen = []

    def emit(self, record):
        self.seen.append(record.getMessage())


def whose(base):
    """0 or 1, the write whose whole pair read_data gives ("plain" for write 1 without its
    sidecar); None for a pair of two writes, or a table read as changed since its sidecar."""
    warnings = _Warnings()
    logging.getLogger().addHandler(warnings)
    try:
        frame, units = read_data(base, data_format="csv")
    finally:
        logging.getLogger().removeHandler(warnings)
    if warnings.seen:
        return None
    for k, (table, written) in enumerate(TABLES):
        if (frame["writer"].tolist() == table["writer"].tolist()
                and frame["site_id"].tolist() == table["site_id"].tolist()):
            if units == written:
                return k
            if k == 1 and units == {}:
                return "plain"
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
