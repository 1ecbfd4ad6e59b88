"""Tables written and read back, one step per process: for side-by-side whole-process timings of
two builds, each step run alone.

The tables:
- a station time-series table of --stations stations x --hours hourly values, as the station
  runs write it (time text, station fields, one value column with about 10 % missing, average
  type, counts), for save_data and read_data;
- matched observation and model tables of 1,000 stations (bench_matched.py's station list, ids
  "S0000" on) over --days days, one record per station and day, as the matched-data flow makes
  them (process_single_variable's records with the station id first), for save_matched_data,
  load_matched_data and process_obs_mod.

    python benchmarks/bench_tables.py prepare DIR              # the files the reading steps read
    python benchmarks/bench_tables.py STEP DIR [--out FOLDER]  # one step; prints its own time

STEP: save-csv, save-nc, read-csv, read-nc (save_data and read_data of the station table);
save-matched-csv, save-matched-nc, load-matched-csv, load-matched-nc, load-matched-numeric-ids
(the observation table with the stations numbered 1000 on); pairs (process_obs_mod of
the observation table and one model table, both CSV, pairs written as CSV). The writing steps
write below --out (default DIR/out).

Small saves, 300 save_data of a 50-row CSV table, each step printing the time of one save:
small-same (the same table again and again) and small-new (a new table each time) in an empty
folder; small-same-crowded and small-new-crowded in a folder of 20,000 files and 200 subfolders
that prepare makes (DIR/crowded). The new tables are removed after the timing.
"""
import argparse
import contextlib
import logging
import os
import tempfile
import time
from pathlib import Path

import numpy as np
import pandas as pd

from bench_matched import station_list

VARIABLE = "PM2.5"
TIME_FORMAT = "%Y-%m-%d %H:%M:%S"
STEPS = ("save-csv", "save-nc", "read-csv", "read-nc", "save-matched-csv", "save-matched-nc",
         "load-matched-csv", "load-matched-nc", "load-matched-numeric-ids", "pairs",
         "small-same", "small-new", "small-same-crowded", "small-new-crowded")
SMALL_SAVES = 300
CROWD_FILES, CROWD_FOLDERS = 20_000, 200


def station_table(n_stations, n_hours):
    rng = np.random.default_rng(3)
    hours = pd.date_range("2018-01-01", periods=n_hours, freq="h")
    values = rng.gamma(2.0, 5.0, (n_stations, n_hours))
    values[rng.random(values.shape) < 0.1] = np.nan
    ids = np.array([f"ST{i:04d}" for i in range(n_stations)], dtype=object)
    return pd.DataFrame({
        "time": np.tile(np.asarray(hours.strftime(TIME_FORMAT), dtype=object), n_stations),
        "site_id": np.repeat(ids, n_hours),
        "site_name": np.repeat(np.array([f"Station {i}" for i in range(n_stations)],
                                        dtype=object), n_hours),
        "lat": np.repeat(np.round(rng.uniform(35.0, 70.0, n_stations), 4), n_hours),
        "lon": np.repeat(np.round(rng.uniform(-10.0, 30.0, n_stations), 4), n_hours),
        "elevation_m": np.repeat(np.round(rng.uniform(0.0, 2000.0, n_stations), 1), n_hours),
        VARIABLE: values.ravel(),
        "average_type": "raw",
        "n_valid": (~np.isnan(values)).ravel().astype(np.int64),
    })


def matched_records(days, seed):
    """One record per station and day, keys in the order of the matched-data flow's records."""
    rng = np.random.default_rng(seed)
    stations = station_list(1000)
    dates = pd.date_range("2024-01-01", periods=days, freq="D").strftime("%Y-%m-%d")
    return [{"station_id": s["site_id"], "time": date, VARIABLE: float(v), "lat": s["lat"],
             "lon": s["lon"], "site_name": s["site_name"], "elevation": s["elevation"]}
            for date in dates for s, v in zip(stations, rng.gamma(2.0, 5.0, len(stations)))]


def prepare(folder, args):
    from zeb.py.io import save_data
    from zeb.py.matched import save_matched_data

    table = station_table(args.stations, args.hours)
    for fmt in ("csv", "nc"):
        save_data(table, str(folder / "stations"), fmt, variable_units={VARIABLE: "ug/m3"})
        save_matched_data(matched_records(args.days, 1), str(folder / "obs"), fmt)
        save_matched_data(matched_records(args.days, 2), str(folder / "mod"), fmt)
    # Station ids that are plain numbers, as many networks number their stations.
    numbered = [dict(r, station_id=1000 + int(r["station_id"][1:]))
                for r in matched_records(args.days, 1)]
    save_matched_data(numbered, str(folder / "numbered"), "csv")
    crowded = folder / "crowded"
    crowded.mkdir(exist_ok=True)
    for k in range(CROWD_FOLDERS):
        (crowded / f"run{k:03d}").mkdir(exist_ok=True)
    for k in range(CROWD_FILES):
        (crowded / f"table{k:05d}.csv").touch()


def small_saves(name, folder, out):
    """The small-save steps: 300 saves into a fresh folder, or into the crowded one; the new
    tables are removed afterwards."""
    from zeb.py.io import save_data

    target = folder / "crowded" if name.endswith("-crowded") else Path(tempfile.mkdtemp(dir=out))
    table = station_table(1, 50)
    same = name.startswith("small-same")
    bases = [str(target / (f"small-{os.getpid()}" if same else f"small-{os.getpid()}-{k}"))
             for k in range(SMALL_SAVES)]

    def run():
        for base in bases:
            save_data(table, base, "csv", variable_units={VARIABLE: "ug/m3"})

    def tidy():
        for base in set(bases):
            for suffix in (".csv", ".csv.meta.json"):
                with contextlib.suppress(FileNotFoundError):
                    os.unlink(base + suffix)
        if target.parent == out:
            target.rmdir()

    return run, tidy


def step(name, folder, out, args):
    """The step's call, with its inputs made beforehand."""
    from zeb.py.io import read_data, save_data
    from zeb.py.matched import load_matched_data, save_matched_data
    from zeb.py.processing import process_obs_mod

    if name in ("save-csv", "save-nc"):
        table = station_table(args.stations, args.hours)
        fmt = name.split("-")[1]
        return lambda: save_data(table, str(out / "stations"), fmt,
                                 variable_units={VARIABLE: "ug/m3"})
    if name in ("read-csv", "read-nc"):
        return lambda: read_data(str(folder / "stations"), data_format=name.split("-")[1])
    if name.startswith("save-matched-"):
        records = matched_records(args.days, 1)
        return lambda: save_matched_data(records, str(out / "obs"), name.rsplit("-", 1)[1])
    if name == "load-matched-numeric-ids":
        return lambda: load_matched_data(str(folder / "numbered.csv"))
    if name.startswith("load-matched-"):
        return lambda: load_matched_data(str(folder / f"obs.{name.rsplit('-', 1)[1]}"))
    return lambda: process_obs_mod(str(folder / "obs.csv"), {"ctl": str(folder / "mod.csv")},
                                   "EU", VARIABLE, "daily", str(out / "run"))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("step", choices=("prepare",) + STEPS)
    parser.add_argument("folder")
    parser.add_argument("--out")
    parser.add_argument("--stations", type=int, default=200)
    parser.add_argument("--hours", type=int, default=8760)
    parser.add_argument("--days", type=int, default=365)
    args = parser.parse_args()
    logging.disable(logging.WARNING)
    folder = Path(args.folder).resolve()
    folder.mkdir(parents=True, exist_ok=True)
    if args.step == "prepare":
        prepare(folder, args)
        return
    out = Path(args.out) if args.out else folder / "out"
    out.mkdir(parents=True, exist_ok=True)
    if args.step.startswith("small-"):
        run, tidy = small_saves(args.step, folder, out)
        start = time.perf_counter()
        run()
        took = time.perf_counter() - start
        tidy()
        print(f"{args.step}: {took / SMALL_SAVES * 1000:.2f} ms per save")
        return
    run = step(args.step, folder, out, args)
    start = time.perf_counter()
    run()
    print(f"{args.step}: {time.perf_counter() - start:.3f} s")


if __name__ == "__main__":
    main()
