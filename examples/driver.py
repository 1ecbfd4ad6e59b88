"""Example driver: a small evaluation run on generated sample data.

It plays the part of the tool's driver: builds the run configuration, writes sample CASTNET-style
observation files, loads them with the observation loader, adds two synthetic model experiments,
writes the collocated station table, computes regional statistics with their bar charts, round-
trips the matched records and draws a station map. Everything goes below --out (default ./out).
Run it through examples/run_example.sh.
"""
import argparse
import datetime as dt
import logging
import os
import sys
from pathlib import Path

import numpy as np
import pandas as pd

VARIABLE = "SO4"
EXPERIMENTS = {"ctl": (1.0, 0.0), "exp1": (1.15, 0.2)}  # name: (scale, offset) of the model
START, DAYS = dt.datetime(2024, 1, 1), 10
SITES = pd.DataFrame(
    {
        "SITE_ID": ["ABT147", "BEL116", "CAT175", "GLR468", "MEV405", "PND165", "SND152", "YEL408"],
        "LATITUDE": [41.84, 39.03, 42.11, 48.54, 37.20, 42.93, 34.29, 44.57],
        "LONGITUDE": [-72.01, -76.82, -74.12, -113.99, -108.49, -109.79, -85.97, -110.40],
        "ELEVATION": [209.0, 46.0, 783.0, 976.0, 2165.0, 2388.0, 352.0, 2400.0],
    }
)


def offline_map_data():
    """Points cartopy at the Natural Earth files beside the checkout, so nothing downloads."""
    import cartopy

    here = Path(__file__).resolve().parent.parent
    data = Path(os.environ.get("ZEB_NATURALEARTH", here.parent / "shared" / "naturalearth"))
    if not (data / "shapefiles").is_dir():
        raise SystemExit(f"offline map data not found in {data} (set ZEB_NATURALEARTH)")
    cartopy.config["pre_existing_data_dir"] = str(data)
    cartopy.config["data_dir"] = str(data)


def write_sample_observations(obs_dir, rng):
    """One CSV file a day in the CASTNET layout, hourly values with a diurnal cycle and gaps."""
    network = Path(obs_dir) / "castnet" / "2024"
    network.mkdir(parents=True, exist_ok=True)
    for day in range(DAYS):
        times = pd.date_range(START + dt.timedelta(days=day), periods=24, freq="h")
        frame = SITES.loc[SITES.index.repeat(len(times))].reset_index(drop=True)
        hours = np.tile(times, len(SITES))
        cycle = 2.0 + np.sin(2 * np.pi * pd.DatetimeIndex(hours).hour.to_numpy() / 24.0)
        values = cycle * (1 + 0.3 * rng.standard_normal(len(frame))).clip(0.2)
        values[rng.random(len(values)) < 0.05] = np.nan
        frame.insert(1, "DATEON", pd.DatetimeIndex(hours).strftime("%m/%d/%Y %H:%M:%S"))
        frame["SO4_CONC"] = values.round(3)
        frame.to_csv(network / f"castnet_{times[0]:%Y%m%d}.csv", index=False)
    return network


def collocate(datasets, rng):
    """Station table with observations and one synthetic model column per experiment."""
    frames = [ds.to_dataframe().reset_index() for ds in datasets.values()]
    obs = pd.concat(frames, ignore_index=True)
    table = pd.DataFrame(
        {
            "time": pd.to_datetime(obs["DATEON"]),
            "site_id": obs["SITE_ID"].astype(str),
            "site_name": obs["SITE_ID"].astype(str),
            "lat": obs["LATITUDE"],
            "lon": obs["LONGITUDE"],
            "elevation_m": obs["ELEVATION"],
            f"{VARIABLE}_obs": obs["SO4_CONC"],
        }
    )
    # Files load in completion order: sort first so that the model noise is reproducible.
    table = table.sort_values(["site_id", "time"], ignore_index=True)
    for name, (scale, offset) in EXPERIMENTS.items():
        noise = 0.25 * rng.standard_normal(len(table))
        table[f"{VARIABLE}_{name}"] = (table[f"{VARIABLE}_obs"].fillna(2.0) * scale + offset + noise).round(3)
    table["average_type"] = "raw"
    table["n_valid"] = 1
    return table


def station_map(table):
    """The collocated table regrouped per station, lists in time order."""
    value_columns = [c for c in table.columns if c.startswith(f"{VARIABLE}_")]
    result = {}
    for site, rows in table.groupby("site_id", sort=False):
        rows = rows.sort_values("time")
        first = rows.iloc[0]
        entry = {
            "site_id": site,
            "site_name": first["site_name"],
            "lat": first["lat"],
            "lon": first["lon"],
            "elevation_m": first["elevation_m"],
            "time": rows["time"].tolist(),
            "n_valid": first["n_valid"],
        }
        entry.update({c: rows[c].tolist() for c in value_columns})
        result[site] = entry
    return result


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", default="out", help="output directory (default: ./out)")
    args = parser.parse_args(argv)

    out = Path(args.out).resolve()
    out.mkdir(parents=True, exist_ok=True)
    os.environ["ZEB_HOME"] = str(out / "zeb")
    logging.basicConfig(level=logging.INFO, format="%(levelname)s %(message)s", stream=sys.stdout)
    logging.getLogger("shapefile").setLevel(logging.WARNING)  # notes on the map files' layout
    offline_map_data()

    from zeb.py.announce import log_input_availability, log_zeb_banner
    from zeb.py.ingest import load_observations
    from zeb.py.install_brev_links import setup_structure
    from zeb.py.io import read_data, save_data
    from zeb.py.matched import load_matched_data, save_matched_data
    from zeb.py.statistics import compute_regional_statistics, plot_statistics
    from zeb.py.style import get_readable_region_name, get_region_bounds, setup_cartopy_map

    root = Path(setup_structure("brev"))
    obs_dir, data_dir, plot_dir = root / "input" / "obs", root / "output" / "data", root / "output" / "plots"
    config = {"use_mod": False, "use_obs": True, "obs_path": str(obs_dir), "use_station_file": False}
    log_zeb_banner()
    log_input_availability(config)

    rng = np.random.default_rng(7)
    write_sample_observations(obs_dir, rng)
    region = "US"
    bounds = get_region_bounds(region)
    datasets = load_observations(
        str(obs_dir), START, START + dt.timedelta(days=DAYS) - dt.timedelta(hours=1), "castnet", bounds
    )
    logging.info("Loaded %d observation files", len(datasets))

    base = str(data_dir / f"castnet_{VARIABLE}_{region}_raw_collocated")
    save_data(collocate(datasets, rng), base, "csv", variable_units={f"{VARIABLE}_obs": "ug/m3"})
    table, units = read_data(base, data_format="csv", return_units=True)
    stats = compute_regional_statistics(data=station_map(table), variable=VARIABLE, tavg="raw")
    stats_file = f"{base}_stats.csv"
    stats.to_csv(stats_file, index=False)
    logging.info("Saved station statistics to: %s", stats_file)
    print(stats[["Experiment", "R", "RMSE", "MB", "Mean", "Count"]].to_string(index=False))
    plot_statistics(
        stats_file=stats_file,
        output_file=str(plot_dir / f"castnet_{VARIABLE}_{region}_raw_stats_plot.png"),
        save_plot_formats=["png"],
        debug=False,
    )

    matched = table.rename(columns={"site_id": "station_id"})[["station_id", "time", f"{VARIABLE}_obs", f"{VARIABLE}_ctl"]]
    matched_base = str(data_dir / f"castnet_{VARIABLE}_{region}_matched")
    save_matched_data(matched.to_dict("records"), matched_base, "netcdf")
    back = load_matched_data(matched_base + ".nc")
    logging.info("Matched records round trip: %d rows written, %d read", len(matched), len(back))

    import matplotlib.pyplot as plt

    means = table.groupby("site_id").agg(lat=("lat", "first"), lon=("lon", "first"), obs=(f"{VARIABLE}_obs", "mean"))
    fig, ax = setup_cartopy_map(bounds, region=region)
    import cartopy.crs as ccrs

    points = ax.scatter(means["lon"], means["lat"], c=means["obs"], s=60, cmap="viridis", transform=ccrs.PlateCarree())
    fig.colorbar(points, ax=ax, label=f"{VARIABLE} ({units.get(f'{VARIABLE}_obs', '')})", shrink=0.6)
    ax.set_title(f"CASTNET {VARIABLE}, station means, {get_readable_region_name(region)}")
    map_file = plot_dir / f"castnet_{VARIABLE}_{region}_station_means.png"
    fig.savefig(map_file, dpi=150, bbox_inches="tight")
    plt.close(fig)
    logging.info("Saved: %s", map_file)
    logging.info("Example run finished; outputs in %s", out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
