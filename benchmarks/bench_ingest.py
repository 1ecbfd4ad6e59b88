"""Observation loading speed: load_observations with 1 and 8 workers against a plain pool.

Writes 64 CSV observation files of the castnet layout (~5 MB each) into a temporary
directory, then times, best and median of five runs each:
  1. load_observations(..., max_workers=1)
  2. load_observations(..., max_workers=8)
  3. a plain ThreadPoolExecutor(8) building the same datasets with pandas: read_csv +
     to_datetime + the period cut + Dataset.from_dataframe + coordinates and attributes.
The datasets of (2) and (3) are checked to be identical first.
Targets: (2) at most 0.25x (3); (2) at least 2x faster than (1).

    python benchmarks/bench_ingest.py [--files 64] [--rows 50000] [--runs 5]
"""
import argparse
import contextlib
import datetime as dt
import io
import os
import statistics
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


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--files", type=int, default=64)
    parser.add_argument("--rows", type=int, default=50_000)
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()

    with tempfile.TemporaryDirectory() as base:
        paths = write_files(base, args.files, args.rows)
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
        one = timed(args.runs, lambda: load(1))
        eight = timed(args.runs, lambda: load(8))
        plain = timed(args.runs, lambda: plain_pool(paths))
        print("                              best    median")
        for label, (best, median) in (("load_observations, 1 worker ", one),
                                      ("load_observations, 8 workers", eight),
                                      ("plain ThreadPoolExecutor(8) ", plain)):
            print(f"{label}: {best:7.2f} s {median:7.2f} s")
        print(f"8 workers / plain pool      : {eight[0] / plain[0]:7.2f}   "
              f"{eight[1] / plain[1]:7.2f}   (target <= 0.25)")
        print(f"1 worker / 8 workers        : {one[0] / eight[0]:7.2f}   "
              f"{one[1] / eight[1]:7.2f}   (target >= 2)")


if __name__ == "__main__":
    main()
