"""Station extraction speed: hourly series at many stations, and the station list of a grid.

1. extract_station_values for 1,000 stations on a float32 "mod" grid of 8,760 hourly times x
   60 lat x 100 lon (times decoded, with their units in the encoding), period 2018-01-01 00:00
   to 2018-12-31 23:00 (the end given with its hour, so that every build makes the same 8,760
   hourly times), against a plain vectorised selection of the same stations: one
   station-indexed nearest sel, reindex to the hourly index, nanmean per station. Target: at
   most 2x.
2. get_station_coords_from_obs for a Europe-sized region of a 0.25 degree global grid with
   longitudes 0..360, against a meshgrid, mask and np.unique reference that builds the same
   records. Target: at most 2x.
3. Many small datasets, where what the extraction does once per dataset (its time axis, its
   units, its checks) is most of the work: extract_station_values over 14 daily grids of 24
   hourly times x 30 lat x 40 lon (times decoded, the units of each file its own day), for 20
   and for 2,000 stations, against the same vectorised selection dataset by dataset. Target for
   20 stations: at most 2x; for 2,000 none (the ratio is printed): there the station records
   the call hands back, each with its 336 times, are most of the work.

Each checks that the results are equal (values, NaNs, times, means and middle times; records)
and prints the best of --repeat runs and the process's peak resident memory after each step.

    python benchmarks/bench_extract.py [--stations 1000] [--repeat 3]
"""
import argparse
import logging

import numpy as np
import pandas as pd
import xarray as xr

from harness import best, peak_rss_mib


def report(label, seconds):
    print(f"  {label:<36}{seconds:8.3f} s   peak RSS {peak_rss_mib():7.0f} MiB")


def model_grid(n_times=8760, n_lat=60, n_lon=100):
    rng = np.random.default_rng(1)
    times = pd.date_range("2018-01-01", periods=n_times, freq="h")
    lat = np.linspace(35.0, 70.0, n_lat)
    lon = np.linspace(-10.0, 30.0, n_lon)
    data = rng.gamma(2.0, 5.0, (n_times, n_lat, n_lon)).astype(np.float32)
    data[rng.random(data.shape) < 0.05] = np.nan
    ds = xr.Dataset({"PM2.5": (("time", "lat", "lon"), data)},
                    coords={"time": times, "lat": lat, "lon": lon})
    ds["time"].encoding["units"] = "hours since 2018-01-01 00:00:00"
    return ds


def bench_extraction(stations, n_stations, repeat):
    ds = model_grid()
    rng = np.random.default_rng(2)
    lats = rng.uniform(35.0, 70.0, n_stations)
    lons = rng.uniform(-10.0, 30.0, n_stations)
    coords = [{"lat": float(a), "lon": float(o), "site_id": f"G{i:04d}", "site_name": None,
               "elevation": None} for i, (a, o) in enumerate(zip(lats, lons))]
    start, end = pd.Timestamp("2018-01-01"), pd.Timestamp("2018-12-31 23:00")
    hourly = pd.date_range(start, end, freq="1h")

    def reference():
        picked = ds["PM2.5"].sel(lat=xr.DataArray(lats, dims="station"),
                                 lon=xr.DataArray(lons, dims="station"), method="nearest")
        values = picked.reindex(time=hourly).transpose("station", "time").values
        values = np.ascontiguousarray(values)
        has = ~np.isnan(values).all(axis=1)
        means = np.full(len(values), np.nan)
        means[has] = np.nanmean(values[has], axis=1)
        return values, means

    def extraction():
        return stations.extract_station_values([ds], coords, "PM2.5", start, end, "mod")

    print(f"extraction: {n_stations} stations, grid {dict(ds.sizes)}, "
          f"{len(hourly)} hourly times")
    t_ref, (values, means) = best(reference, repeat)
    report("reference (sel, reindex, nanmean)", t_ref)
    t_own, (series, station_means) = best(extraction, repeat)
    report("extract_station_values", t_own)
    print(f"  ratio {t_own / t_ref:.2f} (target <= 2)")

    got = np.array([entry["PM2.5"] for entry in series], dtype=np.float32)
    assert np.array_equal(got, values, equal_nan=True), "values differ"
    assert all(entry["time"] == list(hourly) for entry in series[:5] + series[-5:])
    got_means = np.array([entry["PM2.5"] for entry in station_means])
    assert np.array_equal(got_means, means.astype(np.float32).astype(float), equal_nan=True), \
        "means differ"
    middle = hourly[len(hourly) // 2]
    assert all(entry["time"] == middle for entry in station_means)
    print("  results equal: values, NaNs, times, means, middle times")
    return t_own / t_ref


def bench_grid_stations(stations, repeat):
    lat = np.arange(-90.0, 90.001, 0.25)
    lon = np.arange(0.0, 360.0, 0.25)
    ds = xr.Dataset(coords={"lat": lat, "lon": lon})
    bounds = (35.0, 72.0, -25.0, 45.0)

    def reference():
        lo = lon.copy()
        if (lo > 180).any():
            lo = (lo + 180) % 360 - 180
        lat_in = (lat >= bounds[0]) & (lat <= bounds[1])
        lon_in = (lo >= bounds[2]) & (lo <= bounds[3])
        grid_lat, grid_lon = np.meshgrid(lat[lat_in], lo[lon_in], indexing="ij")
        grid_lat, grid_lon = grid_lat.ravel(), grid_lon.ravel()
        keys = np.stack([np.round(grid_lat, 5), np.round(grid_lon, 5)], axis=1)
        _, first = np.unique(keys, axis=0, return_index=True)
        first.sort()
        return [{"lat": float(a), "lon": float(o), "site_id": f"G{n:04d}", "site_name": None,
                 "elevation": None}
                for n, (a, o) in enumerate(zip(grid_lat[first].tolist(),
                                                grid_lon[first].tolist()))]

    def own():
        return stations.get_station_coords_from_obs([ds], "mod", bounds, "Europe", "PM2.5")

    print(f"grid station list: 0.25 degree global grid {len(lat)} x {len(lon)}, "
          f"region {bounds}")
    t_ref, records = best(reference, repeat)
    report("reference (meshgrid, mask, unique)", t_ref)
    t_own, got = best(own, repeat)
    report("get_station_coords_from_obs", t_own)
    print(f"  ratio {t_own / t_ref:.2f} (target <= 2)")
    assert got == records, "records differ"
    print(f"  results equal: {len(got)} records")
    return t_own / t_ref


def daily_grids(n_days=14):
    rng = np.random.default_rng(4)
    lat = np.linspace(25.0, 50.0, 30)
    lon = np.linspace(-125.0, -65.0, 40)
    grids = []
    for day in pd.date_range("2024-01-01", periods=n_days, freq="D"):
        data = rng.gamma(2.0, 5.0, (24, lat.size, lon.size)).astype(np.float32)
        ds = xr.Dataset({"SO4": (("time", "lat", "lon"), data, {"units": "kg/kg"})},
                        coords={"time": pd.date_range(day, periods=24, freq="h"), "lat": lat,
                                "lon": lon})
        ds["time"].encoding["units"] = f"hours since {day:%Y-%m-%d} 00:00:00"
        grids.append(ds)
    return grids


def bench_many_datasets(stations, n_stations, repeat, target):
    grids = daily_grids()
    rng = np.random.default_rng(5)
    lats = rng.uniform(25.0, 50.0, n_stations)
    lons = rng.uniform(-125.0, -65.0, n_stations)
    coords = [{"lat": float(a), "lon": float(o), "site_id": f"D{i:04d}", "site_name": None,
               "elevation": None} for i, (a, o) in enumerate(zip(lats, lons))]
    start, end = pd.Timestamp("2024-01-01"), pd.Timestamp("2024-01-14 23:00")
    hourly = pd.date_range(start, end, freq="1h")

    def reference():
        values = np.full((n_stations, len(hourly)), np.nan, dtype=np.float32)
        for ds in grids:
            picked = ds["SO4"].sel(lat=xr.DataArray(lats, dims="station"),
                                   lon=xr.DataArray(lons, dims="station"), method="nearest")
            at = hourly.get_indexer(picked["time"].values)
            values[:, at] = picked.transpose("station", "time").values
        return values

    def extraction():
        return stations.extract_station_values(grids, coords, "SO4", start.date(), end.date(),
                                               "mod")

    print(f"many small datasets: {len(grids)} daily grids {dict(grids[0].sizes)}, "
          f"{n_stations} stations")
    t_ref, values = best(reference, repeat)
    report("reference (sel per dataset)", t_ref)
    t_own, (series, _) = best(extraction, repeat)
    report("extract_station_values", t_own)
    print(f"  ratio {t_own / t_ref:.2f}" + (f" (target <= {target})" if target else ""))
    got = np.array([entry["SO4"] for entry in series], dtype=np.float32)
    assert np.array_equal(got, values, equal_nan=True), "values differ"
    print("  results equal: values, NaNs")
    return t_own / t_ref


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--stations", type=int, default=1000)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    logging.disable(logging.WARNING)  # the mapping's notes are not what is measured
    import zeb.py.stations as stations
    bench_grid_stations(stations, args.repeat)
    bench_extraction(stations, args.stations, args.repeat)
    for n_stations, target in ((20, 2), (2000, None)):
        bench_many_datasets(stations, n_stations, max(args.repeat, 10), target)


if __name__ == "__main__":
    main()
