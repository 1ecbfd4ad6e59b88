"""Regional statistics: `compute_regional_statistics` against a plain pandas/numpy computation
of the same numbers (per-station time conversion, pooled arrays, numpy reductions,
np.corrcoef), on a station-wise dictionary of the collocated layout: 1,000 stations, 8,760
hourly values, observations and 5 experiments, about 5 % of every series missing.

Prints both times (best and median of --repeat runs), their ratio, the largest relative
difference between the two results over every number of the table and the peak resident
growth of one call of each; then the memory growth of repeated calls of the non-drawing
functions on small inputs (flat means no leak).

    PYTHONPATH=<tree> python benchmarks/bench_statistics.py [--stations N] [--hours N]
        [--experiments N] [--times timestamps|strings] [--repeat N]
"""
import argparse
import gc
import logging
import statistics as pystats
import time

import numpy as np
import pandas as pd

import zeb.py.statistics as statistics
from memcheck import leak, rss_kb, swallow

VARIABLE = "O3"
NUMBERS = ["R", "R2", "RMSE", "MB", "Bias", "STD_dev", "Mean", "Min", "Max", "Average",
           "Median", "Count"]


def station_map(stations, hours, experiments, times, seed=1):
    """Site id -> station dict, the lists as the time-series plots build them."""
    rng = np.random.default_rng(seed)
    stamps = pd.date_range("2023-01-01", periods=hours, freq="h")
    texts = np.datetime_as_string(stamps.values, unit="s")
    data = {}
    for s in range(stations):
        truth = 40 + 15 * np.sin(np.arange(hours) / 24 * 2 * np.pi) + rng.normal(0, 5, hours)
        station = {
            "site_id": f"S{s:04d}",
            "site_name": f"Station {s}",
            "lat": 50.0, "lon": 10.0, "elevation_m": 100.0,
            # New objects per station, as a table read back gives them.
            "time": stamps.tolist() if times == "timestamps" else texts.tolist(),
            "n_valid": hours,
        }
        for key in ["obs"] + [f"exp{e}" for e in range(experiments)]:
            values = truth + rng.normal(0, 8, hours) + (0 if key == "obs" else rng.normal(2, 1))
            values[rng.random(hours) < 0.05] = np.nan
            station[f"{VARIABLE}_{key}"] = values.tolist()
        data[station["site_id"]] = station
    return data


def plain(data, variable):
    """The same numbers with pandas and numpy, the way one would write them directly."""
    obs_key, prefix = f"{variable}_obs", f"{variable}_"
    times, obs, columns = [], [], {}
    for station in data.values():
        t = pd.to_datetime(station["time"])
        if obs_key not in station:
            continue
        times.append(t.values)
        obs.append(np.asarray(station[obs_key], dtype=float))
        for key, values in station.items():
            if key.startswith(prefix) and key != obs_key:
                columns.setdefault(key, {})[len(times) - 1] = np.asarray(values, dtype=float)
    t = np.concatenate(times)
    o = np.concatenate(obs)
    has_time = ~np.isnat(t)
    rows = {}
    v = o[has_time & ~np.isnan(o)]
    rows["obs"] = dict(STD_dev=np.std(v), Mean=np.mean(v), Min=np.min(v), Max=np.max(v),
                       Average=np.mean(v), Median=np.median(v), Count=len(v))
    for key, parts in columns.items():
        m = np.concatenate([parts.get(i, np.full(len(times[i]), np.nan))
                            for i in range(len(times))])
        keep = has_time & ~np.isnan(o) & ~np.isnan(m)
        x, y = o[keep], m[keep]
        r = np.corrcoef(x, y)[0, 1]
        rows[key[len(prefix):]] = dict(
            R=r, R2=r * r, RMSE=np.sqrt(np.mean((y - x) ** 2)), MB=np.mean(y - x),
            Bias=np.mean(x - y), STD_dev=np.std(x - y), Mean=np.mean(y), Min=np.min(y),
            Max=np.max(y), Average=np.mean(y), Median=np.median(y), Count=len(x))
    first, last = t[has_time].min(), t[has_time].max()
    dates = (pd.Timestamp(first).strftime("%Y-%m-%d"), pd.Timestamp(last).strftime("%Y-%m-%d"))
    return rows, dates


def timed(repeat, fn):
    """Best and median time of repeat runs, and the last result."""
    times, result = [], None
    for _ in range(repeat):
        gc.collect()
        t0 = time.perf_counter()
        result = fn()
        times.append(time.perf_counter() - t0)
    return min(times), pystats.median(times), result


def peak_growth_mb(fn):
    """How far the resident size rises above its level before the call, at its peak
    (the kernel's high-water mark, reset first); None where it cannot be reset."""
    gc.collect()
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
    except OSError:
        return None
    before = rss_kb()
    result = fn()
    with open("/proc/self/status") as f:
        hwm = next(int(line.split()[1]) for line in f if line.startswith("VmHWM:"))
    del result
    return (hwm - before) / 1024


def largest_difference(table, rows, dates):
    worst = 0.0
    for _, row in table.iterrows():
        expected = rows[row["Experiment"]]
        for name, want in expected.items():
            got = float(row[name])
            if np.isnan(want) and np.isnan(got):
                continue
            worst = max(worst, abs(got - want) / max(abs(want), 1e-300))
    assert set(table["Experiment"]) == set(rows), "rows differ"
    assert (table["SDATE"].iloc[0], table["EDATE"].iloc[0]) == dates, "dates differ"
    return worst


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--stations", type=int, default=1000)
    ap.add_argument("--hours", type=int, default=8760)
    ap.add_argument("--experiments", type=int, default=5)
    ap.add_argument("--times", choices=["timestamps", "strings"], default="timestamps")
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()
    logging.disable(logging.WARNING)  # the leak loops log a warning per missing column

    t0 = time.perf_counter()
    data = station_map(args.stations, args.hours, args.experiments, args.times)
    print(f"data: {args.stations} stations x {args.hours} values x (obs + {args.experiments} "
          f"experiments), times as {args.times}; built in {time.perf_counter() - t0:.1f} s")

    def reference():
        return plain(data, VARIABLE)

    def regional():
        return statistics.compute_regional_statistics(data=data, variable=VARIABLE,
                                                      tavg="hourly", debug=False)

    # Peaks first, while the heap holds nothing of earlier runs to reuse.
    peak_zeb, peak_plain = peak_growth_mb(regional), peak_growth_mb(reference)
    t_plain, m_plain, (rows, dates) = timed(args.repeat, reference)
    t_zeb, m_zeb, table = timed(args.repeat, regional)
    worst = largest_difference(table, rows, dates)
    print(f"pandas/numpy:                {t_plain:8.3f} s (median {m_plain:.3f} s)")
    print(f"compute_regional_statistics: {t_zeb:8.3f} s (median {m_zeb:.3f} s)")
    print(f"ratio:                       {t_plain / t_zeb:8.2f} x "
          f"(time {t_zeb / t_plain:.3f} of the reference; median {m_zeb / m_plain:.3f})")
    print(f"largest relative difference: {worst:.2e}")
    if peak_zeb is not None:
        print(f"peak resident growth:        {peak_zeb:8.0f} MB (reference {peak_plain:.0f} MB)")
    del data
    leaks()


def leaks(n=3_000):
    small = station_map(5, 48, 2, "timestamps", seed=2)
    texts = station_map(2, 24, 1, "strings", seed=3)
    frame = pd.DataFrame({"time": small["S0000"]["time"], "O3_obs": small["S0000"]["O3_obs"],
                          "O3_exp0": small["S0000"]["O3_exp0"]})
    meta = {"SID": "S0000"}
    leak("compute_regional_statistics",
         lambda: statistics.compute_regional_statistics(small, VARIABLE, "h"), n)
    leak("compute_regional_statistics (texts)",
         lambda: statistics.compute_regional_statistics(texts, VARIABLE, "h"), n)
    leak("compute_regional_statistics_from_collocated_dict",
         lambda: statistics.compute_regional_statistics_from_collocated_dict(
             small, VARIABLE, "h"), n)
    leak("compute_statistics_from_collocated_df_with_obs_entry",
         lambda: statistics.compute_statistics_from_collocated_df_with_obs_entry(
             frame, meta, VARIABLE, ["exp0", "missing"], "h"), n)
    leak("compute_pearson_r_with_shift2",
         lambda: statistics.compute_pearson_r_with_shift2([1, 2, 3, 5], [2, 1, 4, 3], 1), n)
    leak("failures",
         lambda: (swallow(statistics.compute_regional_statistics, {"s": {"time": [1]}}, "O3",
                          None),
                  swallow(statistics.compute_regional_statistics,
                          {"s": {"time": ["2024-01-01"], "O3_obs": [1.0, 2.0]}}, "O3", "h")),
         n)


if __name__ == "__main__":
    main()
