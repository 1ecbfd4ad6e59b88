"""Reading a user's NetCDF file: the NetCDF tables read back, and a large station file loaded.

1. Tables (NETCDF4): load_matched_data of a matched table as save_matched_data writes it (200
   stations with text ids x 720 hours, three value columns), and read_data of a station table
   as save_data writes it (the same 144,000 rows): best and median wall time of --runs calls.
2. A large station file: one NETCDF4 ebas file of about 200 MB (1,000 stations with a text
   station code x 8,784 hours x 3 variables, uncompressed) loaded by load_observations, in a
   fresh process: the wall time and how far the resident size rose at the load's peak (the
   dataset kept), and once every value is read.
Run it on two builds to compare them; it sets no target.

    python benchmarks/bench_netcdf_reading.py [--runs 7] [--only tables|large]
"""
import argparse
import contextlib
import datetime as dt
import io
import logging
import os
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np
import pandas as pd
import xarray as xr

import zeb.py.ingest as ingest
from zeb.py.io import read_data, save_data
from zeb.py.matched import load_matched_data, save_matched_data


def matched_records(stations=200, hours=720):
    rng = np.random.default_rng(5)
    times = pd.date_range("2024-01-01", periods=hours, freq="h")
    return [{"station_id": f"ST{s:04d}", "time": t, "O3": v1, "NO2": v2, "PM2.5": v3}
            for s in range(stations)
            for t, v1, v2, v3 in zip(times, *rng.gamma(2.0, 10.0, (3, hours)))]


def timed(fn, runs):
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        fn()
        times.append((time.perf_counter() - start) * 1e3)
    return min(times), statistics.median(times)


def bench_tables(runs):
    records = matched_records()
    with tempfile.TemporaryDirectory() as base:
        save_matched_data(records, os.path.join(base, "matched"), "nc")
        save_data(pd.DataFrame(records), os.path.join(base, "table"), "nc")
        matched, table = os.path.join(base, "matched.nc"), os.path.join(base, "table")
        size = os.path.getsize(matched) / 1e6
        print(f"tables of {len(records)} rows (matched file {size:.1f} MB)   best      median")
        for label, fn in (("load_matched_data", lambda: load_matched_data(matched)),
                          ("read_data (nc)", lambda: read_data(table, data_format="nc"))):
            fn()  # warm page cache and libraries
            best, median = timed(fn, runs)
            print(f"  {label:<40} {best:7.1f} ms {median:7.1f} ms")


def write_large(directory, stations=1000, hours=8784):
    rng = np.random.default_rng(7)
    sub = os.path.join(directory, "ebas", "2024")
    os.makedirs(sub)
    path = os.path.join(sub, "ebas_20240101.nc")
    xr.Dataset(
        {name: (("time", "station"), rng.gamma(2.0, 5.0, (hours, stations)))
         for name in ("O3", "NO2", "PM2.5_density")},
        coords={"time": ("time", np.arange(hours, dtype=float),
                         {"units": "hours since 2024-01-01"}),
                "station_code": ("station", [f"NO{s:04d}G" for s in range(stations)]),
                "latitude": ("station", rng.uniform(36, 70, stations)),
                "longitude": ("station", rng.uniform(-10, 30, stations))},
    ).to_netcdf(path, format="NETCDF4")
    return path


def rss_kib(field):
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith(field + ":"))


def large_memory(base):
    """In a fresh process: the load's wall time and peak rise, and the peak once read."""
    before = rss_kib("VmRSS")
    start = time.perf_counter()
    with contextlib.redirect_stdout(io.StringIO()):  # the progress bar
        kept = ingest.load_observations(base, dt.datetime(2024, 1, 1),
                                        dt.datetime(2024, 12, 31), "ebas", max_workers=8)
    spent = time.perf_counter() - start
    assert len(kept) == 1
    loaded = rss_kib("VmHWM") - before
    for ds in kept.values():
        for variable in ds.variables.values():
            variable.values
    print(spent, loaded / 1024, (rss_kib("VmHWM") - before) / 1024)


def bench_large():
    with tempfile.TemporaryDirectory() as base:
        path = write_large(base)
        print(f"one station file of {os.path.getsize(path) / 1e6:.0f} MB (NETCDF4), "
              "in a fresh process each")
        print("                 wall time   peak rise: load   load+read")
        for run in range(3):
            out = subprocess.run([sys.executable, __file__, "--large-memory", base],
                                 capture_output=True, text=True, check=True).stdout.split()
            spent, loaded, read = (float(x) for x in out[-3:])
            print(f"  run {run + 1}          {spent:7.2f} s   {loaded:9.0f} MiB {read:7.0f} MiB")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--only", choices=["tables", "large"])
    parser.add_argument("--large-memory", help=argparse.SUPPRESS)
    args = parser.parse_args()
    logging.disable(logging.WARNING)
    if args.large_memory:
        large_memory(args.large_memory)
        return
    if args.only != "large":
        bench_tables(args.runs)
    if args.only != "tables":
        bench_large()


if __name__ == "__main__":
    main()
