"""A user's NetCDF file that the caller holds open while the package reads it again.

HDF5 ends the process (a segmentation fault) where a file that holds text of variable length is
open through two handles at once, so each case runs in a fresh interpreter: a crash fails the
test, not the suite."""
import subprocess
import sys
import textwrap

import numpy as np
import pandas as pd
import xarray as xr

HOLDING = """
import sys
import xarray as xr

path = sys.argv[1]
held = xr.open_dataset(path)  # as a notebook that looks at the file holds it
"""


def run_holding(path, body):
    """Runs `body` (code, `path` bound to the file's path as text) in a fresh interpreter that
    holds the NetCDF file at `path` open through xarray meanwhile; returns the finished process
    (its return code is -11 where HDF5 ended it)."""
    script = HOLDING + textwrap.dedent(body)
    return subprocess.run([sys.executable, "-c", script, str(path)], capture_output=True,
                          text=True, timeout=300)


def text_id_table(path, calendar, **variables):
    """A NETCDF4 table of two stations with text ids ("A", "B") over 24 hours as
    xr.Dataset(...).to_netcdf(path) writes it, its times in `calendar`; "o3" holds 0 to 47,
    and each further keyword a variable of the station and time."""
    data = {"o3": np.arange(48.0).reshape(2, 24), **variables}
    xr.Dataset({name: (("station_id", "time"), values) for name, values in data.items()},
               coords={"station_id": ["A", "B"],
                       "time": pd.date_range("2024-01-01", periods=24, freq="h")},
               ).to_netcdf(path, encoding={"time": {"calendar": calendar,
                                                    "units": "hours since 2024-01-01"}})
    return path
