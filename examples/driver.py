"""Example driver: a small evaluation run on generated sample data.

It plays the part of the tool's driver: builds the run configuration, writes sample CASTNET-style
observation files, loads them with the observation loader, adds two synthetic model experiments,
writes the collocated station table, draws its collocation and bias time series with the regional
statistics and their bar charts, round-trips the matched records, draws the station location and
value maps, runs the matched-data flow (model field means at stations, observation/model pairs,
bias, scatter and model maps) and ends with the station runs: the observation run and one run per
model experiment on synthetic model files, each writing its station coordinate and time-series
tables with their maps and time-series figures beside them, then the collocation run, which
merges those tables per time average into one collocated table in ug/m3 and draws its maps,
collocation and bias time series and regional statistics. Everything goes below --out (default:
the repository's out/): the working structure out/zeb/brev, tables in its output/data (with the
bar charts of the statistics written beside the collocated table), plots and maps in
output/plots, the station and collocation runs in output/stations. The run ends by listing the
output files it wrote (not the generated inputs). Each run starts by clearing what the previous
run wrote below --out (the files it listed in --out/.example-files, its generated inputs among
them), so the folder holds this run's files and those of others. A file it did not write where
it writes or loads its sample inputs stops the run before anything changes: it would be read as
sample data. One at the name of an output is replaced, and the run names it in a warning.
Run it through examples/run_example.sh.

Maps draw from the Natural Earth data installed with the package (or the folder that
ZEB_NATURALEARTH names); nothing is downloaded.
"""
import argparse
import contextlib
import datetime as dt
import logging
import os
import sys
import textwrap
import warnings
from dataclasses import dataclass, field
from pathlib import Path

import numpy as np
import pandas as pd

VARIABLE = "SO4"
EXPERIMENTS = {"ctl": (1.0, 0.0), "exp1": (1.15, 0.2)}  # name: (scale, offset) of the model
REGION = "US"
MODEL, STATION_SUFFIX = "synth", ""  # the model runs' file-name part: "<model>_<region><suffix>"
TIME_AVERAGES = ["raw", "daily"]
START = dt.datetime(2024, 1, 1)
SITES = pd.DataFrame(
    {
        "SITE_ID": ["ABT147", "BEL116", "CAT175", "GLR468", "MEV405", "PND165", "SND152", "YEL408"],
        "LATITUDE": [41.84, 39.03, 42.11, 48.54, 37.20, 42.93, 34.29, 44.57],
        "LONGITUDE": [-72.01, -76.82, -74.12, -113.99, -108.49, -109.79, -85.97, -110.40],
        "ELEVATION": [209.0, 46.0, 783.0, 976.0, 2165.0, 2388.0, 352.0, 2400.0],
    }
)


MANIFEST = ".example-files"  # below --out: every file the last run wrote, one per line
OUT = Path(__file__).resolve().parent.parent / "out"  # the repository's, the default of --out


def previous_run_files(out):
    """The files the previous run listed in its manifest that are there: only files below the
    output folder, whatever the manifest says."""
    manifest = out / MANIFEST
    if not manifest.is_file():
        return []
    files = []
    for line in manifest.read_text(encoding="utf-8").splitlines():
        path = (out / line).resolve()
        if line and path.is_relative_to(out) and path != out and path.is_file():
            files.append(path)
    return files


def clear_previous_run(out):
    """Removes the files the previous run listed in its manifest (and the folders that leaves
    empty), nothing else; returns how many files went."""
    removed = 0
    for path in previous_run_files(out):
        if not path.is_file():  # listed twice
            continue
        path.unlink()
        removed += 1
        for folder in path.parents:
            if folder == out or any(folder.iterdir()):
                break
            folder.rmdir()
    (out / MANIFEST).unlink(missing_ok=True)
    return removed


def observation_files(root, days):
    """The sample observation files, one a day in the network's year folder."""
    network = root / "input" / "obs" / "castnet" / "2024"
    return [network / f"castnet_{START + dt.timedelta(days=day):%Y%m%d}.csv" for day in range(days)]


def model_files(root, days):
    """Per experiment the daily synthetic model files, from the day before the period to the day
    after it."""
    dates = [START + dt.timedelta(days=day) for day in range(-1, days + 1)]
    return {exp: [root / "input" / "mod" / exp / f"{MODEL}_{date:%Y%m%d}.nc" for date in dates]
            for exp in EXPERIMENTS}


def station_file(root):
    """The station list both station runs read."""
    return root / "input" / "stations" / f"castnet_{REGION}_stations.csv"


def sample_inputs(root, days):
    """Every input file the run generates."""
    models = [path for paths in model_files(root, days).values() for path in paths]
    return [*observation_files(root, days), *models, station_file(root)]


def foreign_inputs(root, days, ours):
    """Files the example did not write (``ours`` are those it did) that it would overwrite or
    read as sample data: at the names of its generated inputs, or anywhere in the network
    folder whose files the observation loader takes."""
    network = root / "input" / "obs" / "castnet"
    found = {p.resolve() for p in sample_inputs(root, days) if p.exists()}
    found.update(p.resolve() for p in network.rglob("*") if p.is_file())
    return sorted(found.difference(ours))


class Outputs:
    """The files a run writes, grouped by kind, each also listed in the manifest as soon as
    it is seen (so that the next run clears it, also after a run that failed).

    A step's files are the ones that are new or changed in the output folder after it, so
    library calls that choose their own file names are caught too. The files there before the
    run, which the example did not write (the previous run's are cleared first), are not
    listed unless the run writes over them: each such file is named in a warning as it is
    seen and counted in the report.
    """

    GROUPS = ("tables", "plots", "maps")

    def __init__(self, folder):
        self.folder = Path(folder)
        self.manifest = self.folder / MANIFEST
        self.groups = {group: [] for group in self.GROUPS}
        self._seen = self._scan()
        self._others = set(self._seen)
        self.replaced = 0
        self._listed = set()

    def _scan(self):
        return {p: (s.st_mtime_ns, s.st_size) for p in self.folder.rglob("*")
                if p.is_file() and p != self.manifest for s in [p.stat()]}

    def claim(self, paths):
        """Lists files before they are written (generated inputs), so that the next run clears
        them also after a run that stopped while writing them."""
        self._list([Path(p) for p in paths])

    def _list(self, paths):
        new = [p for p in paths if p not in self._listed]
        with self.manifest.open("a", encoding="utf-8") as f:
            f.writelines(f"{p.relative_to(self.folder)}\n" for p in new)
        self._listed.update(new)

    def _written(self, paths):
        """Lists files the run has written and names those of others among them."""
        for path in paths:
            if path in self._others:
                logging.warning("Replaced %s, which the example did not write", shown(path))
                self._others.discard(path)
                self.replaced += 1
        self._list(paths)

    def collect(self, group, match=None):
        """Files new or changed since the last look belong to ``group``; with ``match``, only
        those it accepts (the others wait for a later look)."""
        now = self._scan()
        new = sorted(p for p, stamp in now.items() if self._seen.get(p) != stamp)
        taken = [p for p in new if match is None or match(p)]
        self._written(taken)
        self.groups[group].extend(taken)
        self._seen.update((p, now[p]) for p in taken)

    def settle(self):
        """Files new or changed since the last look are no outputs (generated inputs)."""
        now = self._scan()
        self._written(sorted(p for p, stamp in now.items() if self._seen.get(p) != stamp))
        self._seen = now

    def report(self):
        if self.replaced:
            print(f"Files written ({self.replaced} of them in place of files the example did not "
                  "write):")
        else:
            print("Files written:")
        for group, paths in self.groups.items():
            print(f"  {group}:")
            for path in paths:
                print(f"    {shown(path)}")


def name_part(value):
    """A value placed inside a file name, as the station runs place it: one component, with
    "/", "\\" and NUL made "_". The collocation run finds the station runs' tables by names
    built this way."""
    return str(value).translate({ord("/"): "_", ord("\\"): "_", 0: "_"})


def files(count):
    return f"{count} file" if count == 1 else f"{count} files"


def shown(path):
    """A path relative to the current folder where it lies below it."""
    path = Path(path)
    try:
        return str(path.relative_to(Path.cwd()))
    except ValueError:
        return str(path)


@dataclass
class Run:
    """What every flow of the example needs: folders, sample size, formats, configuration."""

    out: Path
    root: Path
    sites: pd.DataFrame
    days: int
    plot_formats: list
    rng: np.random.Generator = field(default_factory=lambda: np.random.default_rng(7))
    config: dict = field(default_factory=dict)
    outputs: Outputs = None  # made once the working structure exists

    @property
    def obs_dir(self):
        return self.root / "input" / "obs"

    @property
    def data_dir(self):
        return self.root / "output" / "data"

    @property
    def plot_dir(self):
        return self.root / "output" / "plots"

    @property
    def station_dir(self):
        return self.root / "output" / "stations"

    @property
    def end(self):
        return START + dt.timedelta(days=self.days) - dt.timedelta(hours=1)


class HelpText(argparse.HelpFormatter):
    """Help lines broken at blanks only, so that a path (the default of --out) stays whole."""

    def _split_lines(self, text, width):
        return textwrap.wrap(" ".join(text.split()), width, break_long_words=False,
                             break_on_hyphens=False)


def parse_args(argv):
    # Run through run_example.sh, the usage line names the script, not this file.
    parser = argparse.ArgumentParser(prog=os.environ.get("ZEB_EXAMPLE_PROG"),
                                     description=__doc__.splitlines()[0], formatter_class=HelpText)
    parser.add_argument("--out", default=str(OUT),
                        help="output folder, a relative one taken from the current folder "
                             "(default: %(default)s, the repository's out/)")
    parser.add_argument("--stations", type=int, default=len(SITES),
                        help=f"number of sample stations, 1 to {len(SITES)} (default: all)")
    parser.add_argument("--days", type=int, default=10, help="days of sample data (default: 10)")
    parser.add_argument("--plot-formats", default="png",
                        help="comma-separated plot formats, e.g. png,pdf (default: png)")
    args = parser.parse_args(argv)
    if not 1 <= args.stations <= len(SITES):
        parser.error(f"--stations must be between 1 and {len(SITES)}")
    if args.days < 1:
        parser.error("--days must be at least 1")
    args.plot_formats = [f.strip() for f in args.plot_formats.split(",") if f.strip()]
    if not args.plot_formats:
        parser.error("--plot-formats names no format")
    from matplotlib.backend_bases import FigureCanvasBase

    writable = FigureCanvasBase.get_supported_filetypes()
    unknown = [f for f in args.plot_formats if f not in writable]
    if unknown:
        parser.error(f"--plot-formats: matplotlib cannot write {', '.join(map(repr, unknown))}; "
                     f"choose from {', '.join(sorted(writable))}")
    return args


def prepare(args):
    """Logging, the working structure and the start-up lines."""
    out = Path(args.out).resolve()
    out.mkdir(parents=True, exist_ok=True)
    os.environ["ZEB_HOME"] = str(out / "zeb")
    logging.basicConfig(level=logging.INFO, format="%(levelname)s %(message)s", stream=sys.stdout)
    logging.getLogger("shapefile").setLevel(logging.WARNING)  # notes on the map files' layout

    from zeb.py.announce import log_input_availability, log_zeb_banner
    from zeb.py.install_brev_links import base_directory, setup_structure

    # A file of someone else's where the sample inputs go would be taken for sample data: stop
    # before anything changes.
    foreign = foreign_inputs(Path(base_directory()) / "brev", args.days, previous_run_files(out))
    if foreign:
        logging.error("Output folder %s: %s was not written by the example but lies where it "
                      "writes or loads its sample inputs (%s in all); move such files away or "
                      "choose another --out", shown(out), shown(foreign[0]), files(len(foreign)))
        raise SystemExit(1)
    removed = clear_previous_run(out)
    left = sum(1 for p in out.rglob("*") if p.is_file())
    if left:
        logging.info("Output folder %s: cleared the %d files of the previous example run; of the "
                     "%s it did not write, this run names each one it replaces", shown(out),
                     removed, files(left))
    else:
        logging.info("Output folder %s: cleared the %d files of the previous example run; this "
                     "run starts from an empty folder", shown(out), removed)

    run = Run(out=out, root=Path(setup_structure("brev")), sites=SITES.head(args.stations),
              days=args.days, plot_formats=args.plot_formats)
    run.outputs = Outputs(out)
    run.outputs.claim(sample_inputs(run.root, run.days))
    run.config = {"use_mod": False, "use_obs": True, "obs_path": str(run.obs_dir),
                  "use_station_file": False}
    log_zeb_banner()
    log_input_availability(run.config)
    return run


def write_sample_observations(run):
    """One CSV file a day in the CASTNET layout, hourly values with a diurnal cycle and gaps."""
    files = observation_files(run.root, run.days)
    network = files[0].parent
    network.mkdir(parents=True, exist_ok=True)
    sites = run.sites
    for day, path in enumerate(files):
        times = pd.date_range(START + dt.timedelta(days=day), periods=24, freq="h")
        frame = sites.loc[sites.index.repeat(len(times))].reset_index(drop=True)
        hours = np.tile(times, len(sites))
        cycle = 2.0 + np.sin(2 * np.pi * pd.DatetimeIndex(hours).hour.to_numpy() / 24.0)
        values = cycle * (1 + 0.3 * run.rng.standard_normal(len(frame))).clip(0.2)
        values[run.rng.random(len(values)) < 0.05] = np.nan
        frame.insert(1, "DATEON", pd.DatetimeIndex(hours).strftime("%m/%d/%Y %H:%M:%S"))
        frame["SO4_CONC"] = values.round(3)
        frame.to_csv(path, index=False)
    return network


class FinishedLines:
    """Standard output for a progress bar that is not on a terminal: only finished lines
    pass, so the bar's redrawn frames (each after a carriage return) leave one line, its
    last state."""

    def __init__(self, stream):
        self.stream, self.pending = stream, ""

    def write(self, text):
        *lines, self.pending = (self.pending + text).split("\n")
        for line in lines:
            self.stream.write(line.rpartition("\r")[2] + "\n")
        return len(text)

    def flush(self):
        self.stream.flush()

    def isatty(self):
        return False

    def __getattr__(self, name):
        return getattr(self.stream, name)


@contextlib.contextmanager
def progress_bar_output():
    """Where the loader's progress bar and the log lines meet: on a terminal the log lines are
    written above the bar (never on its line); elsewhere the bar writes one final line."""
    if sys.stdout.isatty():
        from tqdm.contrib.logging import logging_redirect_tqdm

        with logging_redirect_tqdm():
            yield
        return
    stdout = sys.stdout
    sys.stdout = FinishedLines(stdout)
    try:
        yield
    finally:
        pending, sys.stdout = sys.stdout.pending, stdout
        if pending:
            stdout.write(pending.rpartition("\r")[2] + "\n")


def observation_flow(run):
    """Sample observation files, loaded concurrently by the observation loader."""
    from zeb.py.ingest import load_observations
    from zeb.py.style import get_region_bounds

    network = write_sample_observations(run)
    logging.info("Wrote %d sample observation files to %s", run.days, shown(network))
    run.outputs.settle()
    with progress_bar_output():
        datasets = load_observations(str(run.obs_dir), START, run.end, "castnet",
                                     get_region_bounds(REGION))
    logging.info("Loaded %d observation files", len(datasets))
    return datasets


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


def statistics_flow(run, datasets):
    """The collocated station table, drawn as collocation and bias time series by the
    time-series plots, which write the regional statistics beside it with their bar charts."""
    from zeb.py.io import read_data, save_data
    from zeb.py.trendcharts import process_time_series_plot_from_file

    base = str(run.data_dir / f"castnet_{VARIABLE}_{REGION}_raw_collocated")
    units = {f"{VARIABLE}_{name}": "ug/m3" for name in ["obs", *EXPERIMENTS]}
    save_data(collocate(datasets, run.rng), base, "csv", variable_units=units)
    table, _ = read_data(base, data_format="csv", return_units=True)
    plot_config = {
        "plot_region": REGION,
        "start_date": f"{START:%Y%m%d}",
        "end_date": f"{run.end:%Y%m%d}",
        "experiments": ",".join(EXPERIMENTS),
    }
    process_time_series_plot_from_file(
        base, "csv", None, str(run.plot_dir / f"castnet_{VARIABLE}_{REGION}_raw"), run.plot_formats,
        plot_config, "", variable=VARIABLE, tavg="raw", use_collocation=True,
    )
    stats = pd.read_csv(f"{base}_stats.csv")
    print(stats[["Experiment", "R", "RMSE", "MB", "Mean", "Count"]].to_string(index=False))
    run.outputs.collect("tables", match=lambda path: path.suffix != ".png")
    run.outputs.collect("plots")
    return table, base


def matched_flow(run, table):
    """Matched observation/model records written as NetCDF and read back."""
    from zeb.py.matched import load_matched_data, save_matched_data

    columns = ["station_id", "time", f"{VARIABLE}_obs", f"{VARIABLE}_ctl"]
    matched = table.rename(columns={"site_id": "station_id"})[columns]
    base = str(run.data_dir / f"castnet_{VARIABLE}_{REGION}_matched")
    save_matched_data(matched.to_dict("records"), base, "netcdf")
    back = load_matched_data(base + ".nc")
    logging.info("Matched records round trip: %d rows written, %d read", len(matched), len(back))
    run.outputs.collect("tables")


def station_maps_flow(run, table_base):
    """The station location and value maps of the collocated table, which they read back."""
    from zeb.py.geocharts import station_location_map_plot_from_file, station_value_map_plot_from_file
    from zeb.py.style import get_region_bounds

    bounds = get_region_bounds(REGION)
    plot_base = str(run.plot_dir / f"castnet_{VARIABLE}_{REGION}_raw")
    dates = {"start_date": f"{START:%Y%m%d}", "end_date": f"{run.end:%Y%m%d}"}
    station_location_map_plot_from_file(table_base, "csv", REGION, "castnet", bounds,
                                        f"{plot_base}_stations", run.plot_formats, "", exp="com",
                                        **dates)
    station_value_map_plot_from_file(table_base, "csv", REGION, "castnet", "raw", bounds, plot_base,
                                     run.plot_formats, "", variable=VARIABLE, exp="com", **dates)
    run.outputs.collect("maps")


def matched_data_flow(run):
    """The matched-data flow on its own synthetic model fields: per date and experiment the
    model field is averaged around each station (zeb.py.processing), saved with the station
    observations as matched tables (zeb.py.matched), then paired, written again per experiment
    and drawn as bias maps, scatter plots and model field maps (zeb.py.plotting)."""
    import xarray as xr

    from zeb.py.matched import save_matched_data
    from zeb.py.plotting import (process_bias_plot, process_model_map_plot,
                                 process_scatter_plot, process_time_series)
    from zeb.py.processing import process_obs_mod, process_single_variable
    from zeb.py.style import get_region_bounds, get_variable_mapping

    bounds = get_region_bounds(REGION)
    info = get_variable_mapping(data_type="mod", variable=VARIABLE)  # SO4 in kg/kg
    lat = np.arange(bounds[0], bounds[1] + 0.01, 0.5)
    lon = np.arange(bounds[2], bounds[3] + 0.01, 0.5)
    # A smooth sulphate field in ug/m3, higher in the east; the model holds it in kg/kg.
    base_field = 1.0 + 2.0 * np.exp(-((lat[:, None] - 40) / 8) ** 2 - ((lon[None, :] + 80) / 15) ** 2)
    stations = [{"lat": r.LATITUDE, "lon": r.LONGITUDE, "site_id": r.SITE_ID, "site_name": r.SITE_ID,
                 "elevation": r.ELEVATION} for r in run.sites.itertuples()]
    dates = [(START + dt.timedelta(days=d)).strftime("%Y-%m-%d") for d in range(run.days)]

    def model(day, scale, offset):
        values = (base_field * scale + offset) * (1 + 0.05 * day) / 1.225e9
        field = (("time", "latitude", "longitude"), values[None], {"units": "kg/kg"})
        coords = {"time": [pd.Timestamp(dates[day])], "latitude": lat, "longitude": lon}
        return xr.Dataset({info["mapped_name"]: field}, coords=coords)

    matched_files = {}
    for name, (scale, offset) in EXPERIMENTS.items():
        records = []
        for day, date in enumerate(dates):
            means = process_single_variable(model(day, scale, offset), date, stations, bounds, info,
                                            VARIABLE, 0.5)
            records += [{"station_id": record.pop("site_id"), **record} for record in means]
        base = run.data_dir / f"mod_{VARIABLE}_{REGION}_{name}_matched"
        save_matched_data(records, str(base), "csv")
        matched_files[name] = f"{base}.csv"

    observations = []
    for day, date in enumerate(dates):
        for station in stations:
            i, j = np.abs(lat - station["lat"]).argmin(), np.abs(lon - station["lon"]).argmin()
            value = base_field[i, j] * (1 + 0.05 * day) * (1 + 0.2 * run.rng.standard_normal())
            observations.append({"station_id": station["site_id"], "time": date, "lat": station["lat"],
                                 "lon": station["lon"], VARIABLE: round(float(value), 3)})
    obs_base = run.data_dir / f"castnet_{VARIABLE}_{REGION}_obs_matched"
    save_matched_data(observations, str(obs_base), "csv")
    obs_file = f"{obs_base}.csv"

    table_base, plot_base = str(run.data_dir / "matched"), str(run.plot_dir / "matched")
    process_obs_mod(obs_file, matched_files, REGION, VARIABLE, "daily", table_base, "csv")
    process_time_series(obs_file, matched_files, REGION, VARIABLE, "daily", table_base, "csv")
    run.outputs.collect("tables")
    process_bias_plot(obs_file, matched_files, REGION, VARIABLE, "daily", plot_base, run.plot_formats)
    process_scatter_plot(obs_file, matched_files, REGION, VARIABLE, "daily", plot_base, run.plot_formats)
    run.outputs.collect("plots")
    for name, (scale, offset) in EXPERIMENTS.items():
        process_model_map_plot(model(0, scale, offset), REGION, VARIABLE, "mod", "daily", plot_base,
                               run.plot_formats, dates[0], dates[-1], bounds, stations, name)
    run.outputs.collect("maps")


def write_station_file(run):
    """The station list both station runs read, so that observation and model ids meet."""
    path = station_file(run.root)
    pd.DataFrame({"Site ID": run.sites["SITE_ID"], "Site Name": run.sites["SITE_ID"],
                  "Latitude": run.sites["LATITUDE"], "Longitude": run.sites["LONGITUDE"],
                  "Altitude (m)": run.sites["ELEVATION"]}).to_csv(path, index=False)
    return path


def write_model_files(run, bounds):
    """Daily synthetic model files per experiment, from the day before the period to the day
    after it: a smooth sulphate field in kg/kg with a diurnal cycle."""
    import xarray as xr

    from zeb.py.style import get_variable_mapping

    name = get_variable_mapping(data_type="mod", variable=VARIABLE)["mapped_name"]
    lat = np.arange(bounds[0], bounds[1] + 0.01, 0.5)
    lon = np.arange(bounds[2], bounds[3] + 0.01, 0.5)
    field = 1.0 + 2.0 * np.exp(-((lat[:, None] - 40) / 8) ** 2 - ((lon[None, :] + 80) / 15) ** 2)
    files = model_files(run.root, run.days)
    for exp, (scale, offset) in EXPERIMENTS.items():
        files[exp][0].parent.mkdir(parents=True, exist_ok=True)
        for day, path in enumerate(files[exp], start=-1):
            times = pd.date_range(START + dt.timedelta(days=day), periods=24, freq="h")
            cycle = 1.0 + 0.5 * np.sin(2 * np.pi * times.hour.to_numpy() / 24.0)
            values = (field[None] * scale + offset) * cycle[:, None, None] / 1.225e9
            ds = xr.Dataset({name: (("time", "lat", "lon"), values.astype(np.float32),
                                    {"units": "kg/kg"})},
                            coords={"time": times, "lat": lat, "lon": lon})
            ds.to_netcdf(path, encoding={"time": {"units": "hours since 2024-01-01 00:00:00"}})
    return files


def open_models(paths, first, last):
    """The model files whose times overlap the period, opened with their times decoded. Dates
    compare by their fields, as the package reads them: a model calendar's ("noleap", "360_day")
    are no standard date-times."""
    import xarray as xr

    def fields(t):
        t = pd.Timestamp(t) if isinstance(t, (np.datetime64, dt.date)) else t
        return (t.year, t.month, t.day, t.hour, t.minute, t.second, t.microsecond)

    datasets = []
    for path in paths:
        ds = xr.open_dataset(path)
        times = [fields(t) for t in ds["time"].values.ravel() if not pd.isna(t)]
        if times and min(times) <= fields(last) and max(times) >= fields(first):
            datasets.append(ds.load())
        ds.close()
    return datasets


@dataclass
class StationRuns:
    """What the collocation run shares with the station runs it reads."""

    config: dict
    output_base: str
    bounds: tuple


def station_runs_flow(run, datasets):
    """The station runs as a driver makes them (zeb.py.stations): the observation run on the
    loaded observation files, then one run per experiment on its model files, all on one
    station list. Each writes the station coordinate table and location map, and per time
    average the station time-series table, its value map and its time-series figures. The
    parts of their bases and suffixes are name parts, so that the collocation run finds the
    tables."""
    from zeb.py.stations import process_station_variable
    from zeb.py.style import get_readable_region_name, get_region_bounds

    bounds = get_region_bounds(REGION)
    config = dict(run.config, station_file=str(write_station_file(run)), plot_region=REGION,
                  load_station_timeseries_obs=True, show_station_timeseries_obs=True,
                  show_station_map=True)
    model_files = write_model_files(run, bounds)
    run.outputs.settle()
    first, last = START.date(), run.end.date()
    output_base = str(run.station_dir / VARIABLE)
    common = dict(var=VARIABLE, config=config, save_data_format="csv", region=REGION,
                  region_bounds=bounds, readable_region=get_readable_region_name(REGION),
                  save_plot_formats=run.plot_formats, start_date=first, end_date=last,
                  time_averages=TIME_AVERAGES, debug=False)
    # (A) the observations, in date order.
    series, _ = process_station_variable(
        True, datasets=[datasets[d] for d in sorted(datasets)], output_base=output_base,
        data_type="castnet", suffix=f"{name_part('castnet')}_{name_part(REGION)}_station_locations",
        exp=None, **common)
    logging.info("Observation station run: %d stations", len(series))
    # (B) each experiment's model files that overlap the period.
    for exp, paths in model_files.items():
        models = open_models(paths, first, dt.datetime.combine(last, dt.time(23)))
        series, _ = process_station_variable(
            True, datasets=models, output_base=f"{output_base}_{name_part(exp)}", data_type="mod",
            suffix=f"{name_part(MODEL)}_{name_part(REGION)}{name_part(STATION_SUFFIX)}", exp=exp,
            **common)
        logging.info("Model station run %s: %d files, %d stations", exp, len(models), len(series))

    images = {f".{fmt}" for fmt in run.plot_formats}
    run.outputs.collect("tables", lambda p: p.suffix not in images)
    # Location maps lie beside their coordinate table, value maps end in "_val".
    run.outputs.collect("maps", lambda p: p.stem.endswith("_val") or p.with_suffix(".csv").exists())
    run.outputs.collect("plots")
    return StationRuns(config=config, output_base=output_base, bounds=bounds)


def collocation_flow(run, stations):
    """The collocation run (zeb.py.stations) over the tables of the station runs: per time
    average the observation table and each experiment's model table merged into one collocated
    table in ug/m3 (with its converted and stacked side tables), its station location and value
    maps, and, with use_collocation, its collocation and bias time series and the regional
    statistics with their bar charts."""
    from zeb.py.stations import collocate_datasets
    from zeb.py.style import get_readable_region_name

    config = dict(stations.config, start_date=f"{START:%Y%m%d}", end_date=f"{run.end:%Y%m%d}",
                  experiments=",".join(EXPERIMENTS))
    # A bias series needs two values: a daily one of a one-day run has one, so the bias figure
    # is drawn without lines, as the run's warnings say, and with an empty legend, which
    # matplotlib would report once more as a raw warning.
    with warnings.catch_warnings():
        warnings.filterwarnings("ignore", "No artists with labels found to put in legend",
                                UserWarning)
        collocate_datasets(
            True, config, "castnet", stations.output_base, "", REGION,
            get_readable_region_name(REGION), stations.bounds, "csv", "csv", run.plot_formats,
            START.date(), run.end.date(), "castnet", "mod", TIME_AVERAGES, use_tavg=False,
            station_suffix=STATION_SUFFIX, model=MODEL, var=VARIABLE,
            experiments=list(EXPERIMENTS), debug=False, use_collocation=True)

    images = {f".{fmt}" for fmt in run.plot_formats}
    run.outputs.collect("tables", lambda p: p.suffix not in images)
    # The location map lies beside the collocated table, the value map ends in "_val".
    run.outputs.collect("maps", lambda p: p.stem.endswith("_val") or p.with_suffix(".csv").exists())
    run.outputs.collect("plots")


def main(argv=None):
    run = prepare(parse_args(argv))
    datasets = observation_flow(run)
    table, table_base = statistics_flow(run, datasets)
    matched_flow(run, table)
    station_maps_flow(run, table_base)
    matched_data_flow(run)
    stations = station_runs_flow(run, datasets)
    collocation_flow(run, stations)
    logging.info("Example run finished; outputs in %s", shown(run.out))
    run.outputs.report()
    return 0


if __name__ == "__main__":
    sys.exit(main())
