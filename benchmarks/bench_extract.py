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
4. Observation records as the loader returns them: extract_station_values over 31 daily castnet
   files (24 hourly records of every station a day, one dataset per file) for 100, 400 and
   1,600 stations (the files' own), SO4 over January 2023, against a plain vectorised selection
   of the same records: the distinct positions, all station-position distances at once, the
   records within station_radius nearest first (ties in record order), the first per time, the
   last dataset's value per hour. Targets: at most 2x at 1,600 stations, and 4x the stations
   costing at most 4.5x the time.
5. Station records of hourly networks, one file an hour with every site: extract_station_values
   over 96 hourly airnow files (time x site, site_id, latitude and longitude along site,
   NETCDF4 and classic in turn, as the loader returns them) for 100, 400 and 1,600 stations
   (the files' own), PM2.5 over four days, against a vectorised selection of the same records:
   per set of positions the nearest site of every station at once, its id's sites in site
   order, the first value per time, the last dataset's value per hour. Targets as in 4.

Each checks that the results are equal (values, NaNs, times, means and middle times; records)
and prints the best of --repeat runs and the process's peak resident memory after each step.

    python benchmarks/bench_extract.py [--stations 1000] [--repeat 3]
        [--record-stations 100,400,1600] [--site-stations 100,400,1600]
        [--only grids|records|sites]
"""
import argparse
import contextlib
import datetime as dt
import io
import logging
import tempfile
from pathlib import Path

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


def write_castnet_files(directory, n_stations, n_days=31):
    """Daily castnet files of n_stations sites, 24 hourly records each, about 5 % missing."""
    rng = np.random.default_rng(6)
    sites = pd.DataFrame({"SITE_ID": [f"C{i:04d}" for i in range(n_stations)],
                          "LATITUDE": np.round(rng.uniform(25.0, 49.0, n_stations), 4),
                          "LONGITUDE": np.round(rng.uniform(-124.0, -67.0, n_stations), 4),
                          "ELEVATION": np.round(rng.uniform(0.0, 2500.0, n_stations), 1)})
    network = Path(directory) / "castnet" / "2023"
    network.mkdir(parents=True)
    for day in pd.date_range("2023-01-01", periods=n_days, freq="D"):
        times = pd.date_range(day, periods=24, freq="h")
        frame = sites.loc[sites.index.repeat(len(times))].reset_index(drop=True)
        frame.insert(1, "DATEON", pd.DatetimeIndex(np.tile(times, n_stations))
                     .strftime("%m/%d/%Y %H:%M:%S"))
        values = rng.gamma(2.0, 1.0, len(frame))
        values[rng.random(len(values)) < 0.05] = np.nan
        frame["SO4_CONC"] = values.round(3)
        frame.to_csv(network / f"castnet_{day:%Y%m%d}.csv", index=False)
    return sites


def record_selection(datasets, coords, hourly, radius):
    """Per station the hourly values of the records within radius: nearest first (ties in
    record order), the first record of a time per dataset, a later dataset's value winning
    where it has one; and the NaN-ignoring means."""
    frames = []
    for j, ds in enumerate(datasets):
        frame = pd.DataFrame({"time": ds["DATEON"].values, "lat": ds["LATITUDE"].values,
                              "lon": ds["LONGITUDE"].values, "value": ds["SO4_CONC"].values})
        frame["dataset"], frame["row"] = j, np.arange(len(frame))
        frames.append(frame)
    records = pd.concat(frames, ignore_index=True)
    records = records[(records["time"] >= hourly[0])
                      & (records["time"] < hourly[-1] + pd.Timedelta(hours=1))]
    positions = records[["lat", "lon"]].drop_duplicates(ignore_index=True)
    s_lat = np.array([c["lat"] for c in coords])[:, None]
    s_lon = np.array([c["lon"] for c in coords])[:, None]
    apart = np.mod(np.abs(positions["lon"].values[None, :] - s_lon), 360)
    distance = np.sqrt((positions["lat"].values[None, :] - s_lat) ** 2
                       + np.minimum(apart, 360 - apart) ** 2)
    station, position = np.nonzero(distance <= radius)
    pairs = pd.DataFrame({"station": station, "lat": positions["lat"].values[position],
                          "lon": positions["lon"].values[position],
                          "distance": distance[station, position]})
    near = pairs.merge(records, on=["lat", "lon"])
    near = near.sort_values(["station", "dataset", "distance", "row"], kind="stable")
    near = near.drop_duplicates(["station", "dataset", "time"])
    near = near[near["value"].notna()].drop_duplicates(["station", "time"], keep="last")
    return hourly_rows(near, len(coords), hourly)


def hourly_rows(near, n_stations, hourly):
    """Each station's row of hourly values from (station, time, value) records, one a station
    and time, and the NaN-ignoring means."""
    hour = hourly.get_indexer(near["time"])
    values = np.full((n_stations, len(hourly)), np.nan, dtype=np.float32)
    values[near["station"].values[hour >= 0], hour[hour >= 0]] = near["value"].values[hour >= 0]
    has = ~np.isnan(values).all(axis=1)
    means = np.full(len(values), np.nan)
    means[has] = np.nanmean(values[has], axis=1)
    return values, means


def loaded_files(ingest, base, start, end, network):
    """The network's files under base for the days start to end, as the loader returns them,
    in the order of their dates."""
    with contextlib.redirect_stdout(io.StringIO()):  # the progress bar
        loaded = ingest.load_observations(base, dt.datetime.combine(start, dt.time()),
                                          dt.datetime.combine(end, dt.time(23, 59, 59)),
                                          network, None)
    return [loaded[d] for d in sorted(loaded)]


def bench_records(stations, ingest, counts, repeat):
    start, end = dt.date(2023, 1, 1), dt.date(2023, 1, 31)
    hourly = pd.date_range(start, pd.Timestamp(end) + pd.Timedelta(hours=23), freq="1h")

    def measure(datasets, sites):
        coords = [{"lat": float(a), "lon": float(o), "site_id": i, "site_name": i,
                   "elevation": float(e)}
                  for i, a, o, e in sites[["SITE_ID", "LATITUDE", "LONGITUDE", "ELEVATION"]]
                  .itertuples(index=False)]

        def extraction():
            return stations.extract_station_values(datasets, coords, "SO4", start, end,
                                                   "castnet")

        print(f"observation records: {len(datasets)} daily castnet files, {len(coords)} "
              f"stations x 24 hours a day")
        return measure_against(
            "reference (distances, merge, pivot)",
            lambda: record_selection(datasets, coords, hourly, 0.05), extraction, "SO4", hourly,
            repeat)

    return over_station_counts(ingest, counts, write_castnet_files, "castnet", start, end,
                               measure)


def over_station_counts(ingest, counts, write, network, start, end, measure):
    """Per count of stations, the network's files written, loaded as the loader returns them
    (classic NetCDF files open, their values read on use) and measured; then how the time grows
    with the stations."""
    times = {}
    for n_stations in counts:
        with tempfile.TemporaryDirectory() as base:
            sites = write(base, n_stations)
            datasets = loaded_files(ingest, base, start, end, network)
            times[n_stations] = measure(datasets, sites)
            for ds in datasets:
                ds.close()
    print_growth(times)
    return times


def measure_against(label, reference, extraction, variable, hourly, repeat):
    """The best times of the reference and the extraction, their ratio (the target at 1,600
    stations and more), the results checked equal; the extraction's time."""
    t_ref, (values, means) = best(reference, repeat)
    report(label, t_ref)
    t_own, (series, station_means) = best(extraction, repeat)
    report("extract_station_values", t_own)
    print(f"  ratio {t_own / t_ref:.2f}" + (" (target <= 2)" if len(values) >= 1600 else ""))
    got = np.array([entry[variable] for entry in series], dtype=np.float32)
    assert np.array_equal(got, values, equal_nan=True), "values differ"
    assert all(entry["time"] == list(hourly) for entry in series[:3] + series[-3:])
    got_means = np.array([entry[variable] for entry in station_means])
    assert np.array_equal(got_means, means.astype(np.float32).astype(float),
                          equal_nan=True), "means differ"
    assert 0 < np.isnan(values).mean() < 0.5
    print("  results equal: values, NaNs, times, means")
    return t_own


def print_growth(times):
    counts = sorted(times)
    for small, large in zip(counts, counts[1:]):
        growth = times[large] / times[small]
        target = " (target <= 4.5)" if large == 4 * small else ""
        print(f"  {small} -> {large} stations: time x{growth:.2f}{target}")


def write_site_files(directory, n_stations, n_files=96):
    """Hourly airnow files of n_stations sites (time x site, one time each, about 5 % of the
    values missing), NETCDF4 and classic in turn."""
    rng = np.random.default_rng(8)
    sites = pd.DataFrame({"site_id": [f"{840060000000 + 37 * i:012d}" for i in range(n_stations)],
                          "lat": np.round(rng.uniform(25.0, 49.0, n_stations), 4),
                          "lon": np.round(rng.uniform(-124.0, -67.0, n_stations), 4)})
    network = Path(directory) / "airnow" / "2024"
    network.mkdir(parents=True)
    for k, hour in enumerate(pd.date_range("2024-03-01", periods=n_files, freq="h")):
        values = rng.gamma(2.0, 5.0, (1, n_stations))
        values[rng.random(values.shape) < 0.05] = np.nan
        ds = xr.Dataset({"PM2.5": (("time", "site"), values)},
                        coords={"time": ("time", [0.0],
                                         {"units": f"hours since {hour:%Y-%m-%d %H:%M:%S}"}),
                                "site_id": ("site", sites["site_id"].to_numpy(object)),
                                "latitude": ("site", sites["lat"].to_numpy()),
                                "longitude": ("site", sites["lon"].to_numpy())})
        ds.to_netcdf(network / f"airnow_{hour:%Y%m%d%H}.nc",
                     format="NETCDF4" if k % 2 == 0 else "NETCDF3_CLASSIC")
    return sites


def decoded_times(variable):
    unit, reference = variable.attrs["units"].split(" since ")
    return pd.Timestamp(reference) + pd.to_timedelta(variable.values, unit=unit)


def site_selection(datasets, coords, hourly, radius):
    """Per station and dataset the nearest site with both coordinates (the first of equal
    distances); within the radius, the values of every site of its id in the period, in site
    order, the first per time; a later dataset's value winning where it has one; and the
    NaN-ignoring means."""
    s_lat = np.array([c["lat"] for c in coords])[:, None]
    s_lon = np.array([c["lon"] for c in coords])[:, None]
    pairs, records, nearest_of = [], [], {}
    for j, ds in enumerate(datasets):
        lat, lon = ds["latitude"].values, ds["longitude"].values
        ids = pd.Index(ds["site_id"].values)
        key = (lat.tobytes(), lon.tobytes())
        if key not in nearest_of:  # the sites of hourly files rarely move
            apart = np.mod(np.abs(lon[None, :] - s_lon), 360)
            distance = np.sqrt((lat[None, :] - s_lat) ** 2 + np.minimum(apart, 360 - apart) ** 2)
            distance[np.isnan(distance)] = np.inf
            nearest = distance.argmin(axis=1)
            nearest_of[key] = nearest, distance[np.arange(len(coords)), nearest] <= radius
        nearest, matched = nearest_of[key]
        codes = ids.factorize()[0]
        station = np.flatnonzero(matched)
        pairs.append(pd.DataFrame({"station": station, "dataset": j,
                                   "code": codes[nearest[station]]}))
        times = decoded_times(ds["time"])
        inside = (times >= hourly[0]) & (times < hourly[-1] + pd.Timedelta(hours=1))
        block = ds["PM2.5"].transpose("site", "time").values[:, inside]
        records.append(pd.DataFrame({"dataset": j, "code": np.repeat(codes, inside.sum()),
                                     "time": np.tile(times[inside], len(codes)),
                                     "value": block.ravel()}))
    records = pd.concat(records, ignore_index=True)
    records = records.drop_duplicates(["dataset", "code", "time"])
    near = pd.concat(pairs, ignore_index=True).merge(records, on=["dataset", "code"])
    near = near[near["value"].notna()].sort_values("dataset", kind="stable")
    near = near.drop_duplicates(["station", "time"], keep="last")
    return hourly_rows(near, len(coords), hourly)


def bench_sites(stations, ingest, counts, repeat):
    start, end = dt.date(2024, 3, 1), dt.date(2024, 3, 4)
    hourly = pd.date_range(start, pd.Timestamp(end) + pd.Timedelta(hours=23), freq="1h")

    def measure(datasets, sites):
        coords = [{"lat": float(a), "lon": float(o), "site_id": i, "site_name": None,
                   "elevation": None} for i, a, o in sites.itertuples(index=False)]

        def extraction():
            return stations.extract_station_values(datasets, coords, "PM2.5", start, end,
                                                   "airnow")

        print(f"hourly station records: {len(datasets)} hourly airnow files, {len(coords)} "
              f"sites each")
        return measure_against("reference (nearest sites, merge)",
                               lambda: site_selection(datasets, coords, hourly, 0.05),
                               extraction, "PM2.5", hourly, repeat)

    return over_station_counts(ingest, counts, write_site_files, "airnow", start, end, measure)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--stations", type=int, default=1000)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--record-stations", default="100,400,1600",
                        help="station counts of the observation-record case, comma-separated")
    parser.add_argument("--site-stations", default="100,400,1600",
                        help="station counts of the hourly station-record case, comma-separated")
    parser.add_argument("--only", choices=("grids", "records", "sites"),
                        help="run only the grid cases (1-3), the record case (4) or the hourly "
                             "station-record case (5)")
    args = parser.parse_args()
    logging.disable(logging.WARNING)  # the mapping's notes are not what is measured
    import zeb.py.ingest as ingest
    import zeb.py.stations as stations
    if args.only in (None, "grids"):
        bench_grid_stations(stations, args.repeat)
        bench_extraction(stations, args.stations, args.repeat)
        for n_stations, target in ((20, 2), (2000, None)):
            bench_many_datasets(stations, n_stations, max(args.repeat, 10), target)
    if args.only in (None, "records"):
        counts = [int(n) for n in args.record_stations.split(",")]
        bench_records(stations, ingest, counts, args.repeat)
    if args.only in (None, "sites"):
        counts = [int(n) for n in args.site_stations.split(",")]
        bench_sites(stations, ingest, counts, args.repeat)


if __name__ == "__main__":
    main()
