"""Time-series plots: `process_time_series_plot_from_file` against plain pandas.

dispatch: the dispatcher regrouping a station table (1,000 stations x 8,760 hourly rows by
default) into its station-wise dictionary, with `read_data` handing over the in-memory frame
and the plotters replaced by no-ops, against plain pandas building the same dictionary
(`groupby(sort=False)`, a stable time sort per group, `tolist()` per column): the collocated
table (observations and 5 experiments) and the plain one (one value column, Series per
station).

collocated: the whole collocated path of the dispatcher on the collocated table, with
`read_data` handing over the in-memory frame, station figures off and formats ["png"]: the
station-wise dictionary, the collocation time series, the bias time series and the regional
statistics with their charts. The reference is a plain pandas/matplotlib script doing the same
work: the dictionary as above (the statistics read it), station-by-time frames of every key
with their mean, min and max, bias matrices with their mean and spread, the same two regional
figures and the same statistics call, CSV and charts. Both are also timed without the
dictionary (zeb.py: the three callees of the dispatcher).

Each side runs in a child process of its own, so that its peak resident memory is its own;
the table is built first in each child (its size is the "table" figure). Prints both times,
their ratio (zeb.py / pandas) and the peak RSS; a small table is checked for equal results
first.

    PYTHONPATH=<tree> python benchmarks/bench_trendcharts.py [--stations N] [--hours N]
        [--experiments N] [--part dispatch|collocated|all]
"""
import argparse
import json
import math
import resource
import subprocess
import sys
import time

import numpy as np
import pandas as pd

VARIABLE = "PM2.5"


def table(stations, hours, experiments, collocated, seed=1):
    """A station table as the station runs write it: station after station, hourly rows."""
    rng = np.random.default_rng(seed)
    n = stations * hours
    ids = np.repeat([f"S{s:04d}" for s in range(stations)], hours)
    frame = pd.DataFrame({
        "time": np.tile(pd.date_range("2023-01-01", periods=hours, freq="h").values, stations),
        "site_id": ids,
        "site_name": ids,
        "lat": np.repeat(rng.uniform(35, 60, stations), hours),
        "lon": np.repeat(rng.uniform(-10, 30, stations), hours),
        "elevation_m": np.repeat(rng.uniform(0, 2000, stations), hours),
    })
    keys = ["obs"] + [f"exp{e}" for e in range(experiments)] if collocated else [None]
    for key in keys:
        values = rng.gamma(4.0, 5.0, n)
        values[rng.random(n) < 0.05] = np.nan
        frame[VARIABLE if key is None else f"{VARIABLE}_{key}"] = values
    frame["average_type"] = "raw"
    frame["n_valid"] = 1
    return frame


def pandas_dictionary(df, variable, collocated):
    """The station-wise dictionary with plain pandas: one grouping pass, a stable time sort
    per station, lists by tolist() (collocated) or Series (plain)."""
    columns = [c for c in df.columns if c.startswith(variable)]
    out = {}
    for sid, rows in df.groupby("site_id", sort=False):
        rows = rows.sort_values("time", kind="stable")
        first = rows.iloc[0]
        entry = {"site_id": sid, "site_name": first["site_name"], "lat": first["lat"],
                 "lon": first["lon"], "elevation_m": first["elevation_m"]}
        if collocated:
            entry["time"] = rows["time"].tolist()
            entry["n_valid"] = first["n_valid"]
            for c in columns:
                entry[c] = rows[c].tolist()
        else:
            entry["time"] = rows["time"]
            entry["value"] = rows[variable]
        out[sid] = entry
    return out


def zeb_dictionary(df, variable, collocated):
    """The dispatcher with an in-memory read and no-op plotters; returns what they got."""
    import zeb.py.trendcharts as tc

    got = {}

    def keep(**kwargs):
        got["data"] = kwargs["data"]

    tc.read_data = lambda *args, **kwargs: (df, {})
    for name in ("plot_station_timeseries_grouped_or_subplots",
                 "plot_station_timeseries_collocation", "plot_station_timeseries_bias3",
                 "extend_process_time_series_with_stats"):
        setattr(tc, name, keep)
    tc.process_time_series_plot_from_file("base", "csv", None, "plots", [], {}, "",
                                          variable=variable, tavg="raw",
                                          use_collocation=collocated)
    return got["data"]


def pandas_collocated(df, variable, out):
    """The collocated path's work written directly with pandas and matplotlib."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    from zeb.py.statistics import compute_regional_statistics, plot_statistics

    t0 = time.perf_counter()
    data = pandas_dictionary(df, variable, True)
    t_dict = time.perf_counter() - t0
    obs = f"{variable}_obs"
    keys = [c for c in df.columns if c.startswith(f"{variable}_")]
    experiments = [k for k in keys if k != obs]
    wide = df.groupby(["time", "site_id"])[keys].mean().unstack("site_id")
    means = {k: wide[k].mean(axis=1) for k in keys}
    low, high = wide[obs].min(axis=1), wide[obs].max(axis=1)
    bias_mean, bias_spread = {}, {}
    for k in experiments:
        bias = wide[k] - wide[obs]
        bias_mean[k], bias_spread[k] = bias.mean(axis=1), bias.std(axis=1, ddof=0)

    times = wide.index
    fig, ax = plt.subplots(figsize=(10, 6), constrained_layout=True)
    ax.fill_between(times, low, high, color="gray", alpha=0.2, label="Station range")
    ax.plot(times, means[obs], label="Observation (mean)", marker="o", markersize=4, color="k")
    for k in experiments:
        ax.plot(times, means[k], label=k, linewidth=1.5)
    ax.set_title(f"Region: {variable}", fontsize=18)
    ax.legend(loc="upper right", ncol=2)
    fig.savefig(f"{out}_regional_mean.png", dpi=300, bbox_inches="tight")
    plt.close(fig)
    fig, ax = plt.subplots(figsize=(10, 6), constrained_layout=True)
    for k in experiments:
        line, = ax.plot(times, bias_mean[k], label=k, linewidth=1.5)
        ax.fill_between(times, bias_mean[k] - bias_spread[k], bias_mean[k] + bias_spread[k],
                        color=line.get_color(), alpha=0.2, label=f"{k} +-RMSE")
    ax.axhline(0, color="black", linestyle="--")
    ax.legend(loc="upper right", ncol=2)
    fig.savefig(f"{out}_regional_bias.png", dpi=300, bbox_inches="tight")
    plt.close(fig)

    stats = compute_regional_statistics(data=data, variable=variable, tavg="raw")
    stats.to_csv(f"{out}_stats.csv", index=False)
    plot_statistics(stats_file=f"{out}_stats.csv", output_file=f"{out}_stats_plot.png",
                    save_plot_formats=["png"], debug=False)
    return t_dict


def zeb_collocated(df, variable, out):
    """The dispatcher's collocated path; returns the time spent outside its three callees."""
    import zeb.py.trendcharts as tc

    spent = [0.0]

    def timed(fn):
        def call(**kwargs):
            t0 = time.perf_counter()
            try:
                return fn(**kwargs)
            finally:
                spent[0] += time.perf_counter() - t0
        return call

    tc.read_data = lambda *args, **kwargs: (df, {})
    for name in ("plot_station_timeseries_collocation", "plot_station_timeseries_bias3",
                 "extend_process_time_series_with_stats"):
        setattr(tc, name, timed(getattr(tc, name)))
    t0 = time.perf_counter()
    tc.process_time_series_plot_from_file(out, "csv", None, out, ["png"],
                                          {"show_stations": False}, "", variable=variable,
                                          tavg="raw", use_collocation=True)
    return time.perf_counter() - t0 - spent[0]


def peak_rss_mb():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def child(args):
    """One side of one comparison; prints a JSON line with its time and memory."""
    import logging
    import tempfile

    logging.disable(logging.WARNING)
    collocated = args.flavour != "plain"
    df = table(args.stations, args.hours, args.experiments, collocated)
    import matplotlib
    matplotlib.use("Agg")
    import zeb.py.trendcharts  # noqa: F401  (loading the libraries is not part of the work)
    base = peak_rss_mb()
    if args.flavour == "path":
        with tempfile.TemporaryDirectory() as out:
            run = zeb_collocated if args.side == "zeb" else pandas_collocated
            t0 = time.perf_counter()
            dictionary = run(df, VARIABLE, f"{out}/bench")
            elapsed = time.perf_counter() - t0
        print(json.dumps({"time": elapsed, "dictionary": dictionary, "table_mb": base,
                          "peak_mb": peak_rss_mb()}))
        return
    build = zeb_dictionary if args.side == "zeb" else pandas_dictionary
    t0 = time.perf_counter()
    result = build(df, VARIABLE, collocated)
    elapsed = time.perf_counter() - t0
    assert len(result) == args.stations
    print(json.dumps({"time": elapsed, "table_mb": base, "peak_mb": peak_rss_mb()}))


def same(a, b):
    if isinstance(a, pd.Series):
        return a.equals(b) and list(a.index) == list(b.index)
    if isinstance(a, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, float) and math.isnan(a):
        return isinstance(b, float) and math.isnan(b)
    return a == b


def check_small():
    for collocated in (True, False):
        df = table(40, 300, 2, collocated, seed=5).sample(frac=1.0, random_state=2)
        want = pandas_dictionary(df, VARIABLE, collocated)
        got = zeb_dictionary(df, VARIABLE, collocated)
        assert list(got) == list(want)
        for sid, entry in want.items():
            assert list(got[sid]) == list(entry), sid
            assert all(same(got[sid][k], v) for k, v in entry.items()), sid
    print("small tables (shuffled rows): zeb.py and pandas give equal dictionaries")


def run_side(args, flavour, side):
    cmd = [sys.executable, __file__, "--child", "--side", side, "--flavour", flavour,
           "--stations", str(args.stations), "--hours", str(args.hours),
           "--experiments", str(args.experiments)]
    out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def dispatch(args):
    check_small()
    for flavour in ("collocated", "plain"):
        ref = run_side(args, flavour, "pandas")
        zeb = run_side(args, flavour, "zeb")
        print(f"dispatch, {flavour} table ({args.stations} stations x {args.hours} rows, "
              f"table {ref['table_mb']:.0f} MB resident)")
        print(f"  pandas:  {ref['time']:8.2f} s   peak RSS {ref['peak_mb']:7.0f} MB")
        print(f"  zeb.py:  {zeb['time']:8.2f} s   peak RSS {zeb['peak_mb']:7.0f} MB")
        print(f"  ratio zeb.py / pandas: {zeb['time'] / ref['time']:.2f} (target <= 1.2)")


def collocated(args):
    ref = run_side(args, "path", "pandas")
    zeb = run_side(args, "path", "zeb")
    print(f"collocated path ({args.stations} stations x {args.hours} rows, obs + "
          f"{args.experiments} experiments, station figures off, png; table "
          f"{ref['table_mb']:.0f} MB resident)")
    for name, side in (("pandas", ref), ("zeb.py", zeb)):
        print(f"  {name}:  {side['time']:8.2f} s   (dictionary {side['dictionary']:6.2f} s, "
              f"plots and statistics {side['time'] - side['dictionary']:6.2f} s)   "
              f"peak RSS {side['peak_mb']:7.0f} MB")
    print(f"  ratio zeb.py / pandas: {zeb['time'] / ref['time']:.2f} (target <= 1.2); "
          f"plots and statistics alone: "
          f"{(zeb['time'] - zeb['dictionary']) / (ref['time'] - ref['dictionary']):.2f}")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--stations", type=int, default=1000)
    ap.add_argument("--hours", type=int, default=8760)
    ap.add_argument("--experiments", type=int, default=5)
    ap.add_argument("--part", choices=["dispatch", "collocated", "all"], default="all")
    ap.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    ap.add_argument("--side", help=argparse.SUPPRESS)
    ap.add_argument("--flavour", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        child(args)
    else:
        if args.part in ("dispatch", "all"):
            dispatch(args)
        if args.part in ("collocated", "all"):
            collocated(args)


if __name__ == "__main__":
    main()
