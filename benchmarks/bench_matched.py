"""Model field averaging at stations: process_single_variable against the literal box cut.

Builds a 0.25 degree global grid with longitudes 0..360 (721 x 1440) and 24 hourly times of
float32 values, and 1,000 stations spread over the globe (longitudes -180..180, so that half of
them take the +360 shift). Then times (best of --runs; the literal path, some 40 ms a
station, runs once):
  1. process_single_variable(ds, date, stations, ..., station_radius=0.3)
  2. the literal per-station path: the element-wise box mask on the coordinate arrays,
     ds[var].where(cond, drop=True), the empty/all-missing skip, convert_units, mean.
Checks that both give the same numbers (1e-12 relative) and prints the ratio and the peak RSS
after building the grid, after (1) and after (2).
Target: (1) at least 10x faster than (2).

    python benchmarks/bench_matched.py [--stations 1000] [--runs 3]
"""
import argparse
import logging

import numpy as np
import pandas as pd
import xarray as xr

import zeb.py.processing as processing
from zeb.py.style import convert_units

from harness import best, peak_rss_mib

VAR, MAPPED, UNIT = "O3", "o3", "ppb"  # ppb -> ug/m3: a real conversion per station


def model_dataset():
    rng = np.random.default_rng(0)
    lat = np.linspace(-90.0, 90.0, 721)
    lon = np.arange(0.0, 360.0, 0.25)
    values = rng.gamma(2.0, 15.0, (24, lat.size, lon.size)).astype("float32")
    values[:, rng.random((lat.size, lon.size)) < 0.01] = np.nan  # scattered gaps
    times = pd.date_range("2024-07-01", periods=24, freq="h")
    return xr.Dataset(
        {MAPPED: (("time", "latitude", "longitude"), values, {"units": UNIT})},
        coords={"time": times, "latitude": lat, "longitude": lon},
    )


def station_list(n):
    rng = np.random.default_rng(1)
    lats = rng.uniform(-85, 85, n)
    lons = rng.uniform(-180, 180, n)
    return [{"lat": float(a), "lon": float(o), "site_id": f"S{i:04d}", "site_name": f"Site {i}",
             "elevation": 100.0} for i, (a, o) in enumerate(zip(lats, lons))]


def literal(ds, stations, radius):
    """The box cut as a plain reading of the algorithm: a full-grid mask per station."""
    lat, lon = ds["latitude"], ds["longitude"]
    out = []
    for st in stations:
        slat, slon = st.get("lat"), st.get("lon")
        if slat is None or slon is None:
            continue
        if lon.min() >= 0 and slon < 0:
            slon += 360
        cond = (np.abs(lat - slat) <= radius) & (np.abs(lon - slon) <= radius)
        data_var = ds[MAPPED].where(cond, drop=True)
        if data_var.size == 0 or data_var.count() == 0:
            continue
        data_var = convert_units(data_var, UNIT, "ug/m3", VAR)
        out.append((st["site_id"], float(data_var.mean())))
    return out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--stations", type=int, default=1000)
    parser.add_argument("--radius", type=float, default=0.3)
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    logging.disable(logging.INFO)  # the conversion's info line, once per station

    ds = model_dataset()
    peak_grid = peak_rss_mib()
    stations = station_list(args.stations)
    info = {"mapped_name": MAPPED, "unit": UNIT}
    print(f"grid {ds.sizes['latitude']} x {ds.sizes['longitude']} x {ds.sizes['time']} "
          f"(float32, {ds[MAPPED].nbytes / 1e6:.0f} MB), {len(stations)} stations, "
          f"radius {args.radius} deg")

    def fast():
        return processing.process_single_variable(
            ds, "2024-07-01", stations, None, info, VAR, args.radius)

    t_fast, records = best(fast, args.runs)
    peak_fast = peak_rss_mib()
    t_literal, expected = best(lambda: literal(ds, stations, args.radius), 1)
    peak_literal = peak_rss_mib()

    got = [(r["site_id"], r[VAR]) for r in records]
    assert [s for s, _ in got] == [s for s, _ in expected], "different stations kept"
    np.testing.assert_allclose([v for _, v in got], [v for _, v in expected], rtol=1e-12)

    print(f"process_single_variable      : {t_fast:7.3f} s  ({len(records)} records)")
    print(f"literal where(..., drop=True): {t_literal:7.3f} s")
    print(f"ratio literal / process      : {t_literal / t_fast:7.1f}x (target >= 10)")
    print("results equal to 1e-12 relative")
    print(f"peak RSS: grid built {peak_grid:.0f} MiB, after process_single_variable "
          f"{peak_fast:.0f} MiB, after the literal path {peak_literal:.0f} MiB")


if __name__ == "__main__":
    main()
