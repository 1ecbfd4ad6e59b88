"""Station time-series table speed: 1,000 stations x 8,760 hourly values, "raw" and "daily".

save_station_time_series on hourly station series as the station extraction hands them over
(one dictionary per station, its hourly times and float values as lists, about 10 % NaN),
against plain pandas building the same table from the same values and writing it with
save_data:

- "raw": the times formatted once, the station fields repeated, the values and their
  presence flags concatenated into one frame.
- "daily": the daily means of each station from compute_time_average (the averaging rule of
  the package lives there, so both sides ask it, station by station), then one frame of all
  periods. The time the averaging alone takes is printed too.

Target: at most 1.5x for each. Both write CSV; the files (table and sidecar) must be equal.
Prints the best of --repeat runs and the process's peak resident memory after each step or,
for the two ways of writing a table, how far a run raised the resident memory at its peak (the
largest of the runs; where the peak cannot be reset, the process's peak); the raw table must
not rise higher than the plain pandas way.

    python benchmarks/bench_station_tables.py [--stations 1000] [--hours 8760] [--repeat 2]
"""
import argparse
import filecmp
import logging
import tempfile
from pathlib import Path

import numpy as np
import pandas as pd

from harness import best, peak_rss_mib, with_peak_growth

VARIABLE, DATA_TYPE = "PM2.5", "ebas"
TIME_FORMAT = "%Y-%m-%d %H:%M:%S"


def report(label, seconds, peaks=()):
    memory = (f"peak growth {max(peaks):5.0f} MiB" if peaks else
              f"peak RSS {peak_rss_mib():8.0f} MiB")
    print(f"  {label:<44}{seconds:8.3f} s   {memory}")


class Sample:
    """Hourly series of n stations, as station entries and as arrays."""

    def __init__(self, n_stations, n_hours):
        rng = np.random.default_rng(3)
        self.hourly = pd.date_range("2018-01-01", periods=n_hours, freq="h")
        values = rng.gamma(2.0, 5.0, (n_stations, n_hours)).astype(np.float32)
        values[rng.random(values.shape) < 0.1] = np.nan
        values[0, :] = np.nan  # a station without any value
        self.values = values.astype(np.float64)
        self.ids = [f"ST{i:04d}" for i in range(n_stations)]
        self.names = [f"Station {i}" for i in range(n_stations)]
        self.lats = np.round(rng.uniform(35.0, 70.0, n_stations), 4)
        self.lons = np.round(rng.uniform(-10.0, 30.0, n_stations), 4)
        self.elevations = np.round(rng.uniform(0.0, 2000.0, n_stations), 1)
        time_list = list(self.hourly)
        self.entries = [
            {"lat": float(self.lats[i]), "lon": float(self.lons[i]), "site_id": self.ids[i],
             "site_name": self.names[i], "elevation": float(self.elevations[i]),
             "time": list(time_list), VARIABLE: values[i].tolist(), "variable": VARIABLE}
            for i in range(n_stations)
        ]


def units():
    from zeb.py.style import get_variable_mapping

    return {VARIABLE: get_variable_mapping(data_type=DATA_TYPE, variable=VARIABLE).get("unit", "")}


ATTRIBUTES = {"subtitle": "Europe: PM2.5 Measurements - [20180101 to 20181231] (raw)"}


def station_columns(sample, repeats):
    """The station fields of every row, each station's repeated `repeats` times (an int or
    one count per station)."""
    return {
        "site_id": np.repeat(np.array(sample.ids, dtype=object), repeats),
        "site_name": np.repeat(np.array(sample.names, dtype=object), repeats),
        "lat": np.repeat(sample.lats, repeats),
        "lon": np.repeat(sample.lons, repeats),
        "elevation_m": np.repeat(sample.elevations, repeats),
    }


def reference_raw(sample, base):
    from zeb.py.io import save_data

    n_stations, n_hours = sample.values.shape
    texts = np.asarray(sample.hourly.strftime(TIME_FORMAT), dtype=object)
    frame = pd.DataFrame({
        "time": np.tile(texts, n_stations),
        **station_columns(sample, n_hours),
        VARIABLE: sample.values.ravel(),
        "average_type": "raw",
        "n_valid": (~np.isnan(sample.values)).ravel().astype(np.int64),
    })
    save_data(frame, base, "csv", variable_units=units(), global_attributes=ATTRIBUTES)


def daily_means(sample):
    """compute_time_average of each station that has something to average."""
    from zeb.py.utils import compute_time_average

    result = []
    for i, entry in enumerate(sample.entries):
        if np.isnan(sample.values[i]).all():
            result.append([])
            continue
        result.append(compute_time_average({"time": sample.hourly, "value": entry[VARIABLE]},
                                           averaging="daily", data_type=DATA_TYPE, debug=False))
    return result


def reference_daily(sample, base):
    from zeb.py.io import save_data

    periods = daily_means(sample)
    counts = [len(p) for p in periods]
    rows = [r for p in periods for r in p]
    frame = pd.DataFrame({
        "time": np.asarray(pd.DatetimeIndex([r["time"] for r in rows]).strftime(TIME_FORMAT),
                           dtype=object),
        **station_columns(sample, counts),
        VARIABLE: np.array([r["value"] for r in rows], dtype=np.float64),
        "average_type": "daily",
        "n_valid": np.array([r["n_valid"] for r in rows], dtype=np.int64),
    })
    save_data(frame, base, "csv", variable_units=units(), global_attributes=ATTRIBUTES)


def same_files(a, b):
    return all(filecmp.cmp(f"{a}{ext}", f"{b}{ext}", shallow=False)
               for ext in (".csv", ".csv.meta.json"))


def bench(stations, sample, average, reference, folder, repeat):
    ref_base, own_base = str(folder / f"reference_{average}"), str(folder / "own")

    def own():
        stations.save_station_time_series(
            sample.entries, own_base, "csv", suffix=average, time_average=average,
            global_attributes=ATTRIBUTES, data_type=DATA_TYPE, variable=VARIABLE)

    ref, ref_peaks = with_peak_growth(lambda: reference(sample, ref_base))
    t_ref, _ = best(ref, repeat)
    report(f"{average}: plain pandas + save_data", t_ref, ref_peaks)
    own, own_peaks = with_peak_growth(own)
    t_own, _ = best(own, repeat)
    report(f"{average}: save_station_time_series", t_own, own_peaks)
    print(f"  ratio {t_own / t_ref:.2f} (target <= 1.5)")
    if ref_peaks and own_peaks:
        print(f"  peak growth {max(own_peaks):.0f} MiB against {max(ref_peaks):.0f} MiB "
              f"(target: not above)")
    assert same_files(ref_base, f"{own_base}_{average}"), f"{average}: files differ"
    rows = sum(1 for _ in open(f"{ref_base}.csv")) - 1
    print(f"  files equal: {rows} rows")
    return t_own / t_ref


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--stations", type=int, default=1000)
    parser.add_argument("--hours", type=int, default=8760)
    parser.add_argument("--repeat", type=int, default=2)
    args = parser.parse_args()
    logging.disable(logging.WARNING)  # the mapping's notes are not what is measured
    import zeb.py.stations as stations
    sample = Sample(args.stations, args.hours)
    print(f"{args.stations} stations x {args.hours} hourly values")
    report("sample ready", 0.0)
    with tempfile.TemporaryDirectory() as folder:
        folder = Path(folder)
        report("daily: compute_time_average alone", best(lambda: daily_means(sample), 1)[0])
        bench(stations, sample, "daily", reference_daily, folder, args.repeat)
        bench(stations, sample, "raw", reference_raw, folder, args.repeat)


if __name__ == "__main__":
    main()
