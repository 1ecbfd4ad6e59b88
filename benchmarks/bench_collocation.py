"""Collocation speed: 1,000 stations x 8,760 hours, observations plus two experiments.

- Merge of station tables: merge_obs_mod on the observation table and two model tables (CSV,
  as the station runs write them), against the same steps written in plain pandas on the same
  files: read_data, the value columns renamed and converted to ug/m3 (convert_units), the
  converted and stacked side tables written, the valid stations counted, one groupby-first per
  station and time, save_data. Target: at most 1.3x. The files (table, sidecar, side tables)
  must be equal.
- In-memory merge: merge_obs_model_experiments on hourly station series as the station
  extraction hands them over (one dictionary per station, its hourly times and float values as
  lists, about 10 % NaN; model values in kg/kg), against a plain pandas build of the same three
  results (one long frame, the values unstacked per station and time, then one frame, series
  and means per station). Target: at most 2x. The results must be equal (compared through a
  digest of every value, type and frame).

Each side runs in a forked child, so that its peak resident memory is its own: printed is the
child's peak and, in brackets, its resident memory when it started (the shared sample). Prints
the best of --repeat runs.

    python benchmarks/bench_collocation.py [--stations 1000] [--hours 8760] [--repeat 1]
"""
import argparse
import filecmp
import hashlib
import json
import logging
import os
import resource
import sys
import tempfile
import time
from pathlib import Path

import numpy as np
import pandas as pd

VARIABLE, OBS_TYPE, MOD_TYPE = "SO4", "castnet", "mod"
EXPERIMENTS = ["ctl", "exp1"]
ATTRIBUTES = {"subtitle": "United States: SO4 Measurements - [20180101 to 20181231] (raw)"}


def rss_mib():
    with open("/proc/self/statm") as handle:
        return int(handle.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2**20


def in_child(fn):
    """Runs fn in a forked child: (seconds, the child's peak RSS and its RSS at the start in
    MiB, what fn returned)."""
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read_end)
        code = 0
        try:
            held = rss_mib()
            start = time.perf_counter()
            result = fn()
            answer = {"seconds": time.perf_counter() - start, "held": held, "result": result}
        except BaseException as error:  # reported by the parent
            answer, code = {"error": repr(error)}, 1
        with os.fdopen(write_end, "w") as out:
            json.dump(answer, out)
        os._exit(code)
    os.close(write_end)
    with os.fdopen(read_end) as incoming:
        answer = json.load(incoming)
    _, _, usage = os.wait4(pid, 0)
    if "error" in answer:
        raise RuntimeError(answer["error"])
    return answer["seconds"], usage.ru_maxrss / 1024, answer["held"], answer["result"]


def best(label, fn, repeat):
    runs = [in_child(fn) for _ in range(repeat)]
    seconds, peak, held, result = min(runs, key=lambda run: run[0])
    print(f"  {label:<42}{seconds:8.2f} s   peak RSS {peak:6.0f} MiB ({held:.0f} at start)")
    return seconds, result


class Sample:
    """Hourly series of n stations: observations in ug/m3, two experiments in kg/kg."""

    def __init__(self, n_stations, n_hours):
        rng = np.random.default_rng(16)
        self.hourly = pd.date_range("2018-01-01", periods=n_hours, freq="h")
        self.ids = [f"ST{i:04d}" for i in range(n_stations)]
        self.names = [f"Station {i}" for i in range(n_stations)]
        self.lats = np.round(rng.uniform(25.0, 50.0, n_stations), 4)
        self.lons = np.round(rng.uniform(-125.0, -65.0, n_stations), 4)
        self.elevations = np.round(rng.uniform(0.0, 2000.0, n_stations), 1)

        def values(scale):
            v = (rng.gamma(2.0, 1.0, (n_stations, n_hours)) * scale).astype(np.float32)
            v[rng.random(v.shape) < 0.1] = np.nan
            return v.astype(np.float64)

        self.values = {"obs": values(1.0)}
        for k, exp in enumerate(EXPERIMENTS):
            self.values[exp] = values((1.0 + 0.1 * k) / 1.225e9)

    def entries(self, source):
        """The series of one source as the station extraction hands them over."""
        time_list = list(self.hourly)
        values = self.values[source]
        return [{"lat": float(self.lats[i]), "lon": float(self.lons[i]), "site_id": self.ids[i],
                 "site_name": self.names[i], "elevation": float(self.elevations[i]),
                 "time": list(time_list), VARIABLE: values[i].tolist()}
                for i in range(len(self.ids))]

    def write_table(self, source, base):
        """The station time-series table of one source, as a station run writes it."""
        from zeb.py.io import save_data
        from zeb.py.style import get_variable_mapping

        n_stations, n_hours = self.values[source].shape
        texts = np.asarray(self.hourly.strftime("%Y-%m-%d %H:%M:%S"), dtype=object)
        values = self.values[source].ravel()
        frame = pd.DataFrame({
            "time": np.tile(texts, n_stations),
            "site_id": np.repeat(np.array(self.ids, dtype=object), n_hours),
            "site_name": np.repeat(np.array(self.names, dtype=object), n_hours),
            "lat": np.repeat(self.lats, n_hours), "lon": np.repeat(self.lons, n_hours),
            "elevation_m": np.repeat(self.elevations, n_hours),
            VARIABLE: values, "average_type": "raw",
            "n_valid": (~np.isnan(values)).astype(np.int64),
        })
        data_type = OBS_TYPE if source == "obs" else MOD_TYPE
        unit = get_variable_mapping(data_type=data_type, variable=VARIABLE).get("unit", "")
        save_data(frame, base, "csv", variable_units={VARIABLE: unit},
                  global_attributes=ATTRIBUTES)
        return f"{base}.csv"


# ---------------------------------------------------------------------------------------------
# Merge of station tables


def plain_merge(files, out_base):
    from zeb.py.io import read_data, save_data
    from zeb.py.style import convert_units, get_variable_mapping

    frames, units = [], {}
    for i, path in enumerate(files):
        table, _ = read_data(path[: -len(".csv")], data_format="csv", return_units=True)
        table = table.drop(columns="n_valid")
        label = f"{VARIABLE}_obs" if i == 0 else f"{VARIABLE}_{EXPERIMENTS[i - 1]}"
        table = table.rename(columns={VARIABLE: label})
        data_type = OBS_TYPE if i == 0 else MOD_TYPE
        unit = get_variable_mapping(data_type=data_type, variable=VARIABLE).get("unit", "")
        table[label] = convert_units(table[label], unit, "ug/m3", VARIABLE)
        units[label] = "ug/m3"
        table.to_csv(f"{out_base}_{label}.csv", index=False)
        frames.append(table)
    merged = pd.concat(frames, ignore_index=True)
    merged["time"] = pd.to_datetime(merged["time"], errors="coerce")
    merged = merged.dropna(subset=["time", "site_id"])
    merged.to_csv(f"{out_base}_{VARIABLE}_collocated.csv", index=False)
    value_columns = [c for c in merged.columns if c.startswith(VARIABLE)]
    count = merged.loc[merged[value_columns].notna().any(axis=1), "site_id"].nunique()
    attributes = dict(ATTRIBUTES, valid_station_count=f"{count} Sites")
    table = merged.groupby(["site_id", "time"]).first().reset_index()
    save_data(table, out_base, "csv", variable_units=units, global_attributes=attributes)


def merge_outputs(base):
    labels = ["obs", *EXPERIMENTS, "collocated"]
    return [f"{base}.csv", f"{base}.csv.meta.json",
            *[f"{base}_{VARIABLE}_{label}.csv" for label in labels]]


def bench_merge(stations, sample, folder, repeat):
    print("Merge of station tables (CSV):")
    start = time.perf_counter()
    files = [sample.write_table("obs", str(folder / "obs"))]
    files += [sample.write_table(exp, str(folder / exp)) for exp in EXPERIMENTS]
    print(f"  (inputs written in {time.perf_counter() - start:.0f} s)")
    ref_base, own_base = str(folder / "reference"), str(folder / "own")

    def own():
        stations.merge_obs_mod(files, own_base, "csv", "csv", dict(ATTRIBUTES), VARIABLE,
                               OBS_TYPE, MOD_TYPE, EXPERIMENTS, "synth_US_stations")

    t_ref, _ = best("plain pandas, io reads and writes", lambda: plain_merge(files, ref_base),
                    repeat)
    t_own, _ = best("merge_obs_mod", own, repeat)
    print(f"  ratio {t_own / t_ref:.2f} (target <= 1.3)")
    for a, b in zip(merge_outputs(ref_base), merge_outputs(own_base)):
        assert filecmp.cmp(a, b, shallow=False), f"{Path(b).name} differs"
    rows = sum(1 for _ in open(f"{own_base}.csv")) - 1
    print(f"  files equal: {rows} merged rows, side tables and sidecar")
    for path in folder.iterdir():
        path.unlink()


# ---------------------------------------------------------------------------------------------
# In-memory merge


def plain_in_memory(obs, mods):
    parts = []

    def add(entries, label, model):
        for e in entries:
            n = min(len(e["time"]), len(e[VARIABLE]))
            values = np.asarray(e[VARIABLE][:n], dtype=np.float64)
            if model:
                values = values * 1.225 * 1e9
            parts.append(pd.DataFrame({
                "site_id": e["site_id"], "site_name": e.get("site_name", ""),
                "lat": e.get("lat", np.nan), "lon": e.get("lon", np.nan),
                "elevation_m": e.get("elevation", np.nan),
                "time": pd.to_datetime(e["time"][:n]), "column": label, "value": values}))

    add(obs, f"{VARIABLE}_obs", False)
    for exp, entries in mods.items():
        add(entries, f"{VARIABLE}_{exp}", True)
    long = pd.concat(parts, ignore_index=True)
    keys = ["site_id", "time"]
    labels = list(dict.fromkeys(long["column"]))
    fields = long.drop_duplicates(keys).set_index(keys)[["site_name", "lat", "lon",
                                                          "elevation_m"]]
    wide = long.set_index([*keys, "column"])["value"].unstack("column")[labels]
    table = fields.join(wide).reset_index()
    table.insert(5, "average_type", "mean")
    table = table[["site_id", "site_name", "lat", "lon", "elevation_m", "time",
                   "average_type", *labels]].sort_values(keys)

    series, means, frames = [], [], []
    for _, rows in table.groupby("site_id", sort=True):
        frame = rows.copy().set_index("time")
        first = frame.iloc[0]
        station = {"site_id": first["site_id"], "site_name": first["site_name"],
                   "lat": first["lat"], "lon": first["lon"], "elevation": first["elevation_m"]}
        series.append(dict(station, time=frame.index.tolist(),
                           **{c: frame[c].tolist() for c in labels}))
        mean = dict(station, time=frame.index.mean())
        for c in labels:
            v = frame[c].to_numpy()
            mean[c] = float(np.nanmean(v)) if (~np.isnan(v)).any() else np.nan
        means.append(mean)
        frames.append(frame)
    return series, means, frames


def digest(result):
    """Every value, type and frame of the three results, as one hash."""
    h = hashlib.sha256()

    def floats(values):
        a = np.asarray(values, dtype=np.float64)
        h.update(np.where(np.isnan(a), -1.5e300, a).tobytes())

    series, means, frames = result
    for entry in series + means:
        for key, value in entry.items():
            h.update(repr(key).encode())
            if isinstance(value, list) and value and isinstance(value[0], pd.Timestamp):
                h.update(pd.DatetimeIndex(value).asi8.tobytes())
            elif isinstance(value, list):
                h.update(repr(sorted({type(v).__name__ for v in value})).encode())
                floats(value)
            else:
                h.update(f"{type(value).__name__}:{value!r}".encode())
    for frame in frames:
        h.update(repr([list(frame.columns), frame.dtypes.tolist(), frame.index.dtype]).encode())
        h.update(pd.util.hash_pandas_object(frame).to_numpy().tobytes())
    return {"digest": h.hexdigest(), "stations": len(series)}


def bench_in_memory(stations, sample, repeat):
    print("In-memory merge:")
    obs = sample.entries("obs")
    mods = {exp: sample.entries(exp) for exp in EXPERIMENTS}

    def own():
        return stations.merge_obs_model_experiments(obs, mods, "2018-01-01", "2018-12-31",
                                                    VARIABLE)

    t_ref, _ = best("plain pandas", lambda: plain_in_memory(obs, mods) and None, repeat)
    t_own, _ = best("merge_obs_model_experiments", lambda: own() and None, repeat)
    print(f"  ratio {t_own / t_ref:.2f} (target <= 2)")
    _, _, _, ref = in_child(lambda: digest(plain_in_memory(obs, mods)))
    _, _, _, mine = in_child(lambda: digest(own()))
    assert ref == mine, "results differ"
    print(f"  results equal: {mine['stations']} stations")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--stations", type=int, default=1000)
    parser.add_argument("--hours", type=int, default=8760)
    parser.add_argument("--repeat", type=int, default=1)
    parser.add_argument("--only", choices=["merge", "memory"])
    args = parser.parse_args()
    logging.disable(logging.WARNING)  # the unit conversion's notes are not what is measured
    import zeb.py.stations as stations
    sample = Sample(args.stations, args.hours)
    print(f"{args.stations} stations x {args.hours} hours, observations + {len(EXPERIMENTS)} "
          f"experiments; peak RSS of this process so far "
          f"{resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024:.0f} MiB")
    with tempfile.TemporaryDirectory() as folder:
        if args.only != "memory":
            bench_merge(stations, sample, Path(folder), args.repeat)
    if args.only != "merge":
        bench_in_memory(stations, sample, args.repeat)


if __name__ == "__main__":
    main()
