"""Observation loading speed: load_observations with 1 and 8 workers against a plain pool, and
the loading of NetCDF station files.

CSV: writes 64 CSV observation files of the castnet layout (~5 MB each) into a temporary
directory, then times, best and median of five runs each:
  1. load_observations(..., max_workers=1)
  2. load_observations(..., max_workers=8)
  3. a plain ThreadPoolExecutor(8) building the same datasets with pandas: read_csv +
     to_datetime + the period cut + Dataset.from_dataframe + coordinates and attributes.
The datasets of (2) and (3) are checked to be identical first.
Targets: (2) at most 0.25x (3); (2) at least 2x faster than (1).

NetCDF (--netcdf-files, with a region): ebas station files as the networks deliver them, a text
station code beside the coordinates, in the HDF5-based format (NETCDF4) and in the classic one
(CDF-1); "example size" is a day of 8 stations, as the example's files hold, "month" a month of
one station with three variables, "year" a year of hourly times (8,760) of one station, its
times in hours since the file's first day: as most files write them, in the "noleap" calendar,
and since a time with a zone ("...T00:00:00Z"). The files start a day apart, the period is 2024.
Per kind, load_observations with 8 workers: the median wall time of the load alone and of the
load with every value read afterwards, and how far the resident size rose at the load's peak
(its datasets kept). Run it on two builds to compare them; it sets no target of its own. The
loader's test of a file's times against the period should cost little beside reading them: a
"year" load within 3 % (plain units) and 5 % (noleap, zoned units) of a build without that
test; compare medians of alternating runs, or instruction counts under callgrind.

    python benchmarks/bench_ingest.py [--files 64] [--rows 50000] [--runs 5]
                                      [--netcdf-files 60] [--only csv|netcdf] [--kind KIND]...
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
from concurrent.futures import ThreadPoolExecutor


import numpy as np
import pandas as pd
import xarray as xr

import zeb.py.ingest as ingest
from zeb.py.style import get_variable_mapping

TIME_FORMAT = "%m/%d/%Y %H:%M:%S"
START = dt.datetime(2015, 1, 1)
END = dt.datetime(2030, 12, 31)


def write_files(directory, n_files, n_rows):
    rng = np.random.default_rng(0)
    sites = 70
    hours = n_rows // sites
    paths = []
    for i in range(n_files):
        month = pd.Timestamp(2019, 1, 1) + pd.DateOffset(months=i)
        times = pd.date_range(month, periods=hours, freq="h")
        frame = pd.DataFrame({
            "SITE_ID": np.repeat([f"S{s:03d}" for s in range(sites)], hours),
            "DATEON": np.tile(times.strftime(TIME_FORMAT), sites),
            "DATEOFF": np.tile((times + pd.Timedelta(hours=1)).strftime(TIME_FORMAT), sites),
            "LATITUDE": np.repeat(rng.uniform(25, 50, sites).round(4), hours),
            "LONGITUDE": np.repeat(rng.uniform(-125, -65, sites).round(4), hours),
            "ELEVATION": np.repeat(rng.uniform(0, 3000, sites).round(1), hours),
        })
        for col in ("SO2_CONC", "SO4_CONC", "NO3_CONC", "HNO3_CONC", "NH4_CONC", "CA_CONC"):
            frame[col] = rng.gamma(2.0, 1.5, len(frame)).round(3)
        sub = os.path.join(directory, "castnet", str(month.year))
        os.makedirs(sub, exist_ok=True)
        path = os.path.join(sub, f"castnet_{month:%Y%m}01.csv")
        frame.to_csv(path, index=False)
        paths.append(path)
    return paths


def plain_load(path):
    mapping = get_variable_mapping(data_type="castnet")
    df = pd.read_csv(path)
    df["DATEON"] = pd.to_datetime(df["DATEON"], errors="coerce", format=TIME_FORMAT)
    df = df[(START <= df["DATEON"]) & (df["DATEON"] <= END)]
    ds = xr.Dataset.from_dataframe(df.set_index("DATEON")).set_coords(["LATITUDE", "LONGITUDE"])
    ds["DATEON"].attrs.update(units=mapping["time_units"], calendar=mapping["calendar"])
    ds.attrs["metadata"] = {"units": {"DATEON": mapping["time_units"]},
                            "coords": mapping["coords"], "variables": {}}
    return ds


def plain_pool(paths):
    with ThreadPoolExecutor(8) as pool:
        return list(pool.map(plain_load, paths))


def timed(runs, fn):
    """Best and median wall time of `runs` calls."""
    times = []
    for _ in range(runs):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times), statistics.median(times)


PLAIN = "hours since {day:%Y-%m-%d}"
NETCDF_KINDS = {
    # name: (format, stations, hours, variables, time units, calendar)
    "example size, NETCDF4": ("NETCDF4", 8, 24, ("SO4",), PLAIN, None),
    "example size, CDF-1": ("NETCDF3_CLASSIC", 8, 24, ("SO4",), PLAIN, None),
    "month, NETCDF4": ("NETCDF4", 1, 24 * 31, ("O3", "NO2", "PM2.5_density"), PLAIN, None),
    "month, CDF-1": ("NETCDF3_CLASSIC", 1, 24 * 31, ("O3", "NO2", "PM2.5_density"), PLAIN, None),
    "year, NETCDF4": ("NETCDF4", 1, 8760, ("O3",), PLAIN, None),
    "year noleap, NETCDF4": ("NETCDF4", 1, 8760, ("O3",), PLAIN, "noleap"),
    "year T..Z, NETCDF4": ("NETCDF4", 1, 8760, ("O3",), "hours since {day:%Y-%m-%d}T00:00:00Z",
                           None),
}


def write_netcdf_files(directory, n_files, fmt, stations, hours, variables, units, calendar):
    rng = np.random.default_rng(3)
    sub = os.path.join(directory, "ebas", "2024")
    os.makedirs(sub, exist_ok=True)
    site = ("station", "site") if stations > 1 else ((), "site")
    for i in range(n_files):
        day = pd.Timestamp("2024-01-01") + pd.Timedelta(days=i)
        shape = (hours, stations) if stations > 1 else (hours,)
        dims = ("time", "station") if stations > 1 else ("time",)
        codes = [f"NO{i:02d}{s:02d}G" for s in range(stations)]
        time_attrs = {"units": units.format(day=day)}
        if calendar is not None:
            time_attrs["calendar"] = calendar
        ds = xr.Dataset(
            {name: (dims, rng.gamma(2.0, 5.0, shape)) for name in variables},
            coords={"time": ("time", np.arange(hours, dtype=float), time_attrs),
                    "station_code": (site[0], codes if stations > 1 else codes[0]),
                    "latitude": (site[0], rng.uniform(36, 70, stations) if stations > 1
                                 else 36.0 + i % 30),
                    "longitude": (site[0], rng.uniform(-10, 30, stations) if stations > 1
                                  else float(i % 40 - 10))})
        ds.to_netcdf(os.path.join(sub, f"ebas_{day:%Y%m%d}.nc"), format=fmt)


def load_netcdf(base, n_files):
    with contextlib.redirect_stdout(io.StringIO()):  # the progress bar
        result = ingest.load_observations(base, dt.datetime(2024, 1, 1),
                                          dt.datetime(2024, 12, 31), "ebas",
                                          (35, 71, -11, 31), max_workers=8)
    assert len(result) == n_files
    return result


def read_values(result):
    for ds in result.values():
        for variable in ds.variables.values():
            variable.values


def rss_kib(field):
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith(field + ":"))


def netcdf_memory(base, n_files):
    """In a fresh process: how far the resident size rises over its level before the first
    load, at the load's peak (its datasets kept), and once every value is read."""
    before = rss_kib("VmRSS")
    kept = load_netcdf(base, n_files)
    loaded = rss_kib("VmHWM") - before
    read_values(kept)
    print(loaded / 1024, (rss_kib("VmHWM") - before) / 1024)


def bench_netcdf(n_files, runs, kinds):
    print(f"NetCDF station files, {n_files} a kind, 8 workers, region (35, 71, -11, 31)")
    print("                          median wall time         peak rise (fresh process)")
    print("                          load     load+read       load      load+read")
    for kind in kinds:
        with tempfile.TemporaryDirectory() as base:
            write_netcdf_files(base, n_files, *NETCDF_KINDS[kind])
            memory = subprocess.run(
                [sys.executable, __file__, "--netcdf-memory", base, str(n_files)],
                capture_output=True, text=True, check=True).stdout.split()

            def load_and_read():
                result = load_netcdf(base, n_files)
                read_values(result)
                return result

            for ds in load_netcdf(base, n_files).values():  # a warm page cache and libraries
                ds.close()
            times = {load_netcdf: [], load_and_read: []}
            for _ in range(runs):
                for fn, spent in times.items():
                    t0 = time.perf_counter()
                    kept = fn(base, n_files) if fn is load_netcdf else fn()
                    spent.append(time.perf_counter() - t0)
                    for ds in kept.values():
                        ds.close()
                    del kept
            load, both = (statistics.median(t) * 1e3 for t in times.values())
            print(f"{kind:<24}: {load:7.1f} ms {both:8.1f} ms   "
                  f"{float(memory[0]):7.1f} MiB {float(memory[1]):7.1f} MiB")


def bench_csv(n_files, n_rows, runs):
    with tempfile.TemporaryDirectory() as base:
        paths = write_files(base, n_files, n_rows)
        size = sum(os.path.getsize(p) for p in paths) / len(paths) / 1e6
        print(f"{len(paths)} files, {size:.1f} MB each")

        def load(workers):
            with contextlib.redirect_stdout(io.StringIO()):  # the progress bar
                result = ingest.load_observations(base, START, END, "castnet",
                                                  max_workers=workers)
            assert len(result) == len(paths)
            return result

        # The same datasets, and a warm page cache and warm libraries.
        loaded = load(8)
        for path, ds in zip(paths, plain_pool(paths)):
            key = ingest.extract_date_from_filename(os.path.basename(path), debug=False)
            xr.testing.assert_identical(loaded[key], ds)
        del loaded
        one = timed(runs, lambda: load(1))
        eight = timed(runs, lambda: load(8))
        plain = timed(runs, lambda: plain_pool(paths))
        print("                              best    median")
        for label, (best, median) in (("load_observations, 1 worker ", one),
                                      ("load_observations, 8 workers", eight),
                                      ("plain ThreadPoolExecutor(8) ", plain)):
            print(f"{label}: {best:7.2f} s {median:7.2f} s")
        print(f"8 workers / plain pool      : {eight[0] / plain[0]:7.2f}   "
              f"{eight[1] / plain[1]:7.2f}   (target <= 0.25)")
        print(f"1 worker / 8 workers        : {one[0] / eight[0]:7.2f}   "
              f"{one[1] / eight[1]:7.2f}   (target >= 2)")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--files", type=int, default=64)
    parser.add_argument("--rows", type=int, default=50_000)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--netcdf-files", type=int, default=60)
    parser.add_argument("--only", choices=["csv", "netcdf"])
    parser.add_argument("--kind", action="append", choices=list(NETCDF_KINDS),
                        help="a NetCDF kind to run (all where none is given)")
    parser.add_argument("--netcdf-memory", nargs=2, help=argparse.SUPPRESS)
    args = parser.parse_args()
    logging.disable(logging.WARNING)  # a line per file is not what is measured
    if args.netcdf_memory:
        netcdf_memory(args.netcdf_memory[0], int(args.netcdf_memory[1]))
        return
    if args.only != "netcdf":
        bench_csv(args.files, args.rows, args.runs)
    if args.only != "csv":
        bench_netcdf(args.netcdf_files, args.runs, args.kind or list(NETCDF_KINDS))


if __name__ == "__main__":
    main()
