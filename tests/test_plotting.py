"""Matched-data plots: matched model tables under the run's names, bias maps, scatter plots and
model field maps; and the whole matched-data run end to end."""
import csv
import datetime
import glob as glob_module
import logging
import os
import re
import sys
import time
import types

import cartopy.crs as ccrs
import cartopy.feature as cfeature
import cftime
import matplotlib.colors as mcolors
import matplotlib.dates as mdates
import matplotlib.figure
import matplotlib.pyplot as plt
import matplotlib.ticker as ticker
from matplotlib.backends.backend_agg import FigureCanvasAgg
from matplotlib.collections import PathCollection, PolyCollection, QuadMesh
import numpy as np
import pandas as pd
import pytest
import seaborn as sns
import xarray as xr
from mpl_toolkits.axes_grid1 import make_axes_locatable
from PIL import Image

import zeb.py.io
import zeb.py.matched
import zeb.py.plotting as plotting
import zeb.py.processing as processing
import zeb.py.style
from zeb.py.matched import save_matched_data
from zeb.py.plotting import (process_bias_plot, process_model_map_plot, process_scatter_plot,
                             process_time_series)
from failing_writes import OLD_TABLE, files_under, write_then_interrupt
from loading import execute_definition_again, import_without
from map_frames import SPELLING_CASES, SPELLING_IDS, band_of, landed
from matched_tables import MIDNIGHTS, NOON, three_stations, write_table

ARROW = "\u2794"


def start(name):
    return ("DEBUG", f"Start: ************************ {name} ************************")


def end(name):
    return ("DEBUG", f"End:   ************************ {name} ************************")


@pytest.fixture(autouse=True)
def offline_and_closed(offline_cartopy, no_network):
    """Maps draw from the local map data with every socket refused; no figure outlives a
    call, whatever path it took."""
    plt.close("all")
    yield
    assert plt.get_fignums() == []


def own_lines(root_log):
    """Log lines of the plotting functions themselves (not the loader's or the map data's)."""
    return [(level, m) for level, m in root_log()
            if "load_matched_data" not in m and not m.startswith("Loaded matched data")]


def assert_non_blank(path):
    with Image.open(path) as img:
        colours = img.convert("RGB").getcolors(maxcolors=1 << 20)
    assert colours is not None and len(colours) > 20, path


# ---------------------------------------------------------------------------------------------
# Module surface


def test_module_binds_its_imports_and_four_functions_in_order():
    functions = [k for k, v in vars(plotting).items()
                 if getattr(v, "__module__", None) == "zeb.py.plotting" and callable(v)]
    assert functions == ["process_time_series", "process_bias_plot", "process_scatter_plot",
                         "process_model_map_plot"]
    expected = {
        "os": os, "re": re, "csv": csv, "sys": sys, "glob": glob_module, "time": time,
        "cftime": cftime, "logging": logging, "np": np, "pd": pd, "xr": xr, "sns": sns,
        "ccrs": ccrs, "cfeature": cfeature, "mcolors": mcolors, "colors": mcolors,
        "ticker": ticker, "mdates": mdates, "plt": plt, "datetime": datetime.datetime,
        "make_axes_locatable": make_axes_locatable,
        "load_matched_data": zeb.py.matched.load_matched_data,
        "read_data": zeb.py.io.read_data, "save_data": zeb.py.io.save_data,
        "get_readable_region_name": zeb.py.style.get_readable_region_name,
        "get_variable_mapping": zeb.py.style.get_variable_mapping,
    }
    assert {k: getattr(plotting, k) for k in expected} == expected
    assert process_time_series.__defaults__ == ("csv", False)
    assert process_bias_plot.__defaults__ == process_scatter_plot.__defaults__ == (False,)
    assert process_model_map_plot.__defaults__ == (None, "EXP", False)
    assert process_model_map_plot.__doc__.splitlines()[0] == (
        "process_model_map_plot(ds_model, region, variable, data_type, time_avg, output_base, "
        "save_formats, start_date, end_date, region_bounds, station_coords=None, "
        "exp_name='EXP', debug=False)")


@pytest.mark.parametrize("module, name", [
    ("zeb.py.style", "get_variable_mapping"),
    ("zeb.py.style", "get_readable_region_name"),
    ("zeb.py.matched", "load_matched_data"),
    ("zeb.py.io", "read_data"),
])
def test_load_fails_without_an_imported_name(module, name):
    result = import_without(module, name, "zeb.py.plotting")
    assert result.returncode == 1
    assert result.stderr.endswith(f"ImportError: cannot import name {name}\n")


def test_second_module_object_is_refused():
    with pytest.raises(RuntimeError) as excinfo:
        execute_definition_again(plotting)
    assert str(excinfo.value) == (
        "Module 'plotting' has already been imported. Re-initialisation is not supported.")


@pytest.mark.parametrize("fn, args", [
    (process_bias_plot, ("o", {}, "R", "V", "T", "B")),
    (process_scatter_plot, ("o", {}, "R", "V", "T", "B", [], False, "extra")),
    (process_model_map_plot, (None,) * 9),
    (process_time_series, ("o", {}, "R", "V", "T")),
])
def test_argument_counts_are_checked(fn, args):
    with pytest.raises(TypeError):
        fn(*args)


# ---------------------------------------------------------------------------------------------
# Matched tables on disk


def row(station, t, value, lat=45.0, lon=5.0, **extra):
    return {"station_id": station, "time": t, "lat": lat, "lon": lon, "PM2.5": value, **extra}


OBS_ROWS = [row("A", "2024-01-01 00:00:00", 10.0, 45.0, 5.0),
            row("B", "2024-01-01 00:00:00", 20.0, 47.0, 9.0),
            row("A", "2024-01-01 01:00:00", 12.0, 45.0, 5.0),
            row("C", "2024-01-01 00:00:00", 5.0, 43.0, 2.0)]
CTL_ROWS = [row("B", "2024-01-01 00:00:00", 100.0, 47.0, 9.0),   # bias +80: beyond the scale
            row("A", "2024-01-01 00:00:00", -70.0, 45.0, 5.0),   # bias -80
            row("A", "2024-01-01 01:00:00", None, 45.0, 5.0),    # no bias: no marker
            row("D", "2024-01-01 00:00:00", 1.0, 40.0, 0.0)]     # no partner


def write(path_base, rows, fmt="csv"):
    save_matched_data(rows, str(path_base), fmt)
    return f"{path_base}.{'csv' if fmt == 'csv' else 'nc'}"


@pytest.fixture
def run(tmp_path):
    """The matched observation table, two experiment tables and the output base."""
    obs = write(tmp_path / "obs", OBS_ROWS)
    ctl = write(tmp_path / "ctl", CTL_ROWS)
    exp1 = write(tmp_path / "exp1", [row("C", "2024-01-01 00:00:00", 6.0, 43.0, 2.0)])
    out = tmp_path / "out"
    out.mkdir()
    return types.SimpleNamespace(obs=obs, models={"ctl": ctl, "exp1": exp1}, out=out,
                                 base=str(out / "run"))


# ---------------------------------------------------------------------------------------------
# Matched model tables


def test_model_tables_are_written_again_unchanged(run, root_log):
    assert process_time_series(run.obs, run.models, "EU", "PM2.5", "daily", run.base,
                               debug=True) is None
    names = [f"{run.base}_EU_PM2.5_daily_{e}_mod.csv" for e in ("ctl", "exp1")]
    assert sorted(glob_module.glob(f"{run.out}/*")) == names
    with open(names[0]) as written, open(run.models["ctl"]) as original:
        assert written.read() == original.read()
    assert own_lines(root_log) == [start("process_time_series")] + [
        ("DEBUG", f"Saved processed model data: {n}") for n in names] + [
        end("process_time_series")]


@pytest.mark.parametrize("word", ["nc", "netcdf", "CSV"])
def test_other_format_words_write_netcdf_along_time(run, word):
    process_time_series(run.obs, run.models, "EU", "PM2.5", "daily", run.base, word)
    with xr.open_dataset(f"{run.base}_EU_PM2.5_daily_ctl_mod.{word}") as ds:
        assert list(ds.sizes.items()) == [("time", 4)]
        assert list(ds["time"].values) == ["2024-01-01 00:00:00"] * 2 + [
            "2024-01-01 01:00:00", "2024-01-01 00:00:00"]
        assert list(ds["station_id"].values) == ["B", "A", "A", "D"]
        assert set(ds.data_vars) == {"station_id", "lat", "lon", "PM2.5"}


def test_netcdf_model_table_keeps_every_station_time_pair(tmp_path, run):
    t0, t1 = pd.Timestamp("2024-01-01"), pd.Timestamp("2024-01-02")
    model = write(tmp_path / "grid", [row("A", t0, 1.0), row("B", t1, 2.0)], "nc")
    process_time_series(run.obs, {"g": model}, "EU", "PM2.5", "daily", run.base)
    frame = pd.read_csv(f"{run.base}_EU_PM2.5_daily_g_mod.csv")
    assert frame[["station_id", "PM2.5"]].fillna(-1).values.tolist() == [
        ["A", 1.0], ["A", -1], ["B", -1], ["B", 2.0]]


def test_rewriting_overwrites(run):
    for _ in range(2):
        process_time_series(run.obs, run.models, "EU", "PM2.5", "daily", run.base)
    assert len(os.listdir(run.out)) == 2


@pytest.mark.parametrize("word, extra, interrupt, error", [
    pytest.param("csv", {}, (pd.DataFrame, "to_csv"), KeyboardInterrupt, id="csv-interrupt"),
    pytest.param("nc", {"no2/nox": 2.0}, None, ValueError, id="nc-name-with-slash"),
])
def test_a_failed_write_of_a_model_table_keeps_the_old_table_and_leaves_no_other_file(
        tmp_path, run, monkeypatch, word, extra, interrupt, error):
    model = write(tmp_path / "m", [row("A", "2024-01-01 00:00:00", 5.0, **extra)])
    (run.out / f"run_EU_PM2.5_daily_m_mod.{word}").write_bytes(OLD_TABLE)
    if interrupt:
        write_then_interrupt(monkeypatch, *interrupt)
    with pytest.raises(error):
        process_time_series(run.obs, {"m": model}, "EU", "PM2.5", "daily", run.base, word)
    assert files_under(run.out) == {f"run_EU_PM2.5_daily_m_mod.{word}": OLD_TABLE}


# ---------------------------------------------------------------------------------------------
# The steps the table writer and both plots share


TABLE = (process_time_series, "csv", "No matched obs data for PM2.5 EU")
BIAS = (process_bias_plot, ["png"], "No matched observation data for PM2.5 EU")
SCATTER = (process_scatter_plot, ["png"], "No matched observation data for PM2.5 EU")
ALL = pytest.mark.parametrize("fn, fmt, gate", [TABLE, BIAS, SCATTER],
                              ids=["table", "bias", "scatter"])


@ALL
def test_missing_observations_stop_before_any_model_table(run, monkeypatch, capsys, root_log,
                                                          fn, fmt, gate):
    loaded = []
    real = plotting.load_matched_data
    monkeypatch.setattr(plotting, "load_matched_data",
                        lambda path, **kw: loaded.append((path, kw)) or real(path, **kw))
    missing = f"{run.out}/absent.nc"
    assert fn(missing, run.models, "EU", "PM2.5", "daily", run.base, fmt, True) is None
    assert loaded == [(missing, {"debug": True})]
    assert own_lines(root_log) == [start(fn.__name__), ("WARNING", gate)]
    assert capsys.readouterr().out == f"[ERROR] Matched data file not found: {missing}\n"
    assert os.listdir(run.out) == []


@ALL
def test_unreadable_experiments_are_skipped_and_empty_lists_write_nothing(run, capsys,
                                                                         root_log, fn, fmt,
                                                                         gate):
    models = {"gone": f"{run.out}/gone.csv", "exp1": run.models["exp1"]}
    fn(run.obs, models, "EU", "PM2.5", "daily", run.base, fmt)
    (written,) = os.listdir(run.out)
    assert "exp1" in written
    assert capsys.readouterr().out == f"[ERROR] Matched data file not found: {models['gone']}\n"

    os.remove(run.out / written)
    fn(run.obs, {}, "EU", "PM2.5", "daily", run.base, fmt, debug=True)
    assert os.listdir(run.out) == []
    assert own_lines(root_log)[-2:] == [start(fn.__name__), end(fn.__name__)]


@ALL
def test_values_in_file_names_stay_one_component(run, fn, fmt, gate):
    fn(run.obs, {"../../x": run.models["exp1"]}, "EU/W", "PM2.5", "a\\b", run.base, fmt)
    expected = {process_time_series: "run_EU_W_PM2.5_a_b_.._.._x_mod.csv",
                process_bias_plot: "run_EU_W_PM2.5_a_b_BIAS_.._.._x.png",
                process_scatter_plot: "run_EU_W_PM2.5_a_b_SCATTER_.._.._x.png"}
    assert os.listdir(run.out) == [expected[fn]]


@ALL
def test_no_mapping_passes_for_a_missing_experiment_dictionary(run, fn, fmt, gate):
    with pytest.raises(AttributeError):
        fn(run.obs, None, "EU", "PM2.5", "daily", run.base, fmt)


# ---------------------------------------------------------------------------------------------
# Bias and scatter plots


@pytest.fixture
def saved(monkeypatch):
    """Each saved figure as it was when saved: (file, save options, figure)."""
    records = []
    original = matplotlib.figure.Figure.savefig

    def spy(self, fname, *args, **kwargs):
        original(self, fname, *args, **kwargs)
        records.append((str(fname), kwargs, self))

    monkeypatch.setattr(matplotlib.figure.Figure, "savefig", spy)
    return records


def map_parts(ax):
    children = ax.get_children()
    features = [(c._feature.name, c.get_linestyle()[0][1] and tuple(c.get_linestyle()[0][1]))
                for c in children if type(c).__name__ == "FeatureArtist"]  # dashes of ":"
    gridliners = [c for c in children if type(c).__name__ == "Gridliner"]
    return features, [g.has_labels() for g in gridliners]


@pytest.mark.parametrize("fn, tag, line", [
    (process_bias_plot, "BIAS", "Saved bias plot: "),
    (process_scatter_plot, "SCATTER", "Saved scatter plot: "),
])
def test_one_figure_per_experiment_saved_once_per_format(run, saved, root_log, fn, tag, line):
    fn(run.obs, run.models, "EU", "PM2.5", "daily", run.base, ["png", "pdf"], True)
    files = [f"{run.base}_EU_PM2.5_daily_{tag}_{e}.{f}" for e in ("ctl", "exp1")
             for f in ("png", "pdf")]
    assert [s[0] for s in saved] == files
    assert all(s[1] == {} for s in saved)  # the global style decides resolution and box
    assert saved[0][2] is saved[1][2] and saved[1][2] is not saved[2][2]
    assert own_lines(root_log) == [start(fn.__name__)] + [("INFO", line + f) for f in files] + [
        end(fn.__name__)]
    for f in files[::2]:
        assert_non_blank(f)


def test_bias_map_drawing(run, saved):
    process_bias_plot(run.obs, {"ctl": run.models["ctl"]}, "EU", "PM2.5", "daily", run.base,
                      ["png"])
    (_, _, fig), = saved
    ax, bar = fig.axes
    assert tuple(fig.get_size_inches()) == (10, 6)
    assert isinstance(ax.projection, ccrs.PlateCarree)
    assert ax.get_title() == "Bias ctl - PM2.5 - EU (daily)" and bar.get_ylabel() == "Bias (PM2.5)"
    points = ax.collections[0]
    # One marker per pair in the observation table's order; the third has no model value.
    assert points.get_offsets().tolist() == [[5.0, 45.0], [9.0, 47.0], [None, None]]
    assert points.get_array().tolist() == [-80.0, 80.0, None]
    assert points.get_clim() == (-50, 50) and points.cmap.name == "RdBu_r"
    cmap = plt.get_cmap("RdBu_r")
    face = points.get_facecolors()
    assert face[0].tolist() == list(cmap(0.0)) and face[1].tolist() == list(cmap(1.0))
    assert face[2][3] == 0  # a missing bias is not drawn
    assert points.get_sizes().tolist() == [50] and points.get_edgecolors().tolist() == [
        [0, 0, 0, 1]]
    assert map_parts(ax) == ([("coastline", None), ("admin_0_boundary_lines_land", (1.0, 1.65))],
                             [True])


def test_scatter_plot_drawing(run, saved):
    process_scatter_plot(run.obs, {"ctl": run.models["ctl"]}, "EU", "PM2.5", "daily", run.base,
                         ["png"])
    (_, _, fig), = saved
    (ax,) = fig.axes
    assert tuple(fig.get_size_inches()) == (8, 8) and ax.name == "rectilinear"
    points = ax.collections[0]
    assert np.ma.getdata(points.get_offsets()).tolist()[:2] == [[10.0, -70.0], [20.0, 100.0]]
    assert points.get_alpha() == 0.7 and points.get_edgecolors().tolist() == [[0, 0, 0, 0.7]]
    (line,) = ax.lines
    # The 1:1 line ends at the largest paired observation; the model does not stretch it.
    assert line.get_xydata().tolist() == [[0, 0], [20.0, 20.0]]
    assert (line.get_color(), line.get_linestyle()) == ("k", "--")
    assert (ax.get_xlabel(), ax.get_ylabel()) == ("Observation", "Model")
    assert ax.xaxis.get_gridlines()[0].get_visible()
    assert ax.get_title() == "Scatter ctl - PM2.5 - EU (daily)"


@pytest.mark.parametrize("fn", [process_bias_plot, process_scatter_plot])
def test_experiment_without_common_pairs_still_gives_its_files(tmp_path, run, saved, fn):
    model = write(tmp_path / "other", [row("Z", "2024-01-01 00:00:00", 1.0)])
    fn(run.obs, {"z": model}, "EU", "PM2.5", "daily", run.base, ["png"])
    (name, _, fig), = saved
    assert os.path.exists(name)
    ax = fig.axes[0]
    assert len(ax.collections[0].get_offsets()) == 0
    if fn is process_bias_plot:
        assert fig.axes[1].get_ylim() == (-50, 50)
    else:
        assert np.isnan(ax.lines[0].get_xydata()[1]).all()  # no 1:1 line to draw


@pytest.mark.parametrize("fn", [process_bias_plot, process_scatter_plot])
def test_empty_format_list_draws_and_closes(run, saved, root_log, fn):
    fn(run.obs, run.models, "EU", "PM2.5", "daily", run.base, [], False)
    assert saved == [] and os.listdir(run.out) == [] and own_lines(root_log) == []


@pytest.mark.parametrize("fn", [process_bias_plot, process_scatter_plot])
@pytest.mark.parametrize("case, error, files", [
    ("unknown format", ValueError, 1),
    ("missing directory", FileNotFoundError, 0),
    ("no value column", ValueError, 0),
])
def test_failures_propagate_and_close_the_figure(tmp_path, run, fn, case, error, files):
    base, models, formats = run.base, {"ctl": run.models["ctl"]}, ["png", "nosuch"]
    if case == "missing directory":
        base = str(tmp_path / "absent" / "run")
    elif case == "no value column":
        models = {"ctl": write(tmp_path / "novalue", [{"station_id": "A", "time": "t",
                                                      "lat": 1, "lon": 2}])}
    with pytest.raises(error):
        fn(run.obs, models, "EU", "PM2.5", "daily", base, formats)
    assert len(os.listdir(run.out)) == files


COMPARISONS = pytest.mark.parametrize("fn", [process_bias_plot, process_scatter_plot],
                                      ids=["bias", "scatter"])


@COMPARISONS
def test_a_netcdf_model_table_pairs_with_csv_observations(tmp_path, run, saved, fn):
    """Text times against date-times, and the model's station ids given as numbers."""
    obs = write(tmp_path / "obs_ids", [row("000123", "2024-01-01 00:00:00", 10.0),
                                       row("123", "2024-01-01 00:00:00", 20.0, 47.0, 9.0)])
    model = write(tmp_path / "nc", [row(123, pd.Timestamp("2024-01-01"), 25.0, 47.0, 9.0)],
                  "nc")
    fn(obs, {"ctl": model}, "EU", "PM2.5", "daily", run.base, ["png"])
    (_, _, fig), = saved
    points = fig.axes[0].collections[0]
    if fn is process_bias_plot:
        assert points.get_offsets().tolist() == [[9.0, 47.0]]
        assert points.get_array().tolist() == [5.0]
    else:
        assert points.get_offsets().tolist() == [[20.0, 25.0]]


@COMPARISONS
@pytest.mark.parametrize("side, drop, rename, missing", [
    ("model", (), {"PM2.5": "pm2.5"}, "column 'PM2.5'"),
    ("observation", ("lat", "lon"), None, "columns 'lat', 'lon'"),
    ("model", ("lon",), None, "column 'lon'"),
    ("observation", ("station_id",), None, "column 'station_id'"),
    ("model", ("time",), None, "column 'time'"),
])
def test_a_table_without_a_needed_column_is_refused_before_any_figure(tmp_path, run, saved, fn,
                                                                      side, drop, rename,
                                                                      missing):
    good = write_table(tmp_path / "good", three_stations())
    bad = write_table(tmp_path / "bad", three_stations(), drop, rename)
    obs, model = (good, bad) if side == "model" else (bad, good)
    if fn is process_scatter_plot and "lon" in drop:  # the scatter plot needs no positions
        fn(obs, {"m": model}, "EU", "PM2.5", "raw", run.base, ["png"])
        (_, _, fig), = saved
        assert len(fig.axes[0].collections[0].get_offsets()) == 3
        return
    with pytest.raises(ValueError) as caught:
        fn(obs, {"m": model}, "EU", "PM2.5", "raw", run.base, ["png"])
    columns = list(pd.read_csv(bad).columns)
    assert str(caught.value) == f"Matched data file {bad} has no {missing} (its columns: {columns})"
    assert saved == [] and os.listdir(run.out) == []


@COMPARISONS
def test_text_in_a_value_column_reads_as_missing_not_as_categories(tmp_path, run, saved,
                                                                    root_log, fn):
    obs = write_table(tmp_path / "obs", three_stations())
    model = write_table(tmp_path / "model", three_stations((10.0, "n/d", 12.0)))
    fn(obs, {"m": model}, "EU", "PM2.5", "raw", run.base, ["png"])
    (_, _, fig), = saved
    points = fig.axes[0].collections[0]
    if fn is process_scatter_plot:
        np.testing.assert_array_equal(np.ma.getdata(points.get_offsets()),
                                      [[10.0, 10.0], [20.0, np.nan], [30.0, 12.0]])
        assert fig.axes[0].yaxis.get_units() is None  # no category axis
    else:
        np.testing.assert_array_equal(np.ma.getdata(points.get_array()), [0.0, np.nan, -18.0])
    assert [m for level, m in root_log() if level == "WARNING"] == [
        f"Matched data file {model}: 1 cell of column 'PM2.5' is not a number (first: 'n/d'); "
        "read as missing"]


@COMPARISONS
@pytest.mark.parametrize("obs_noon, model_noon", [(False, True), (True, False),
                                                  (False, False)])
def test_tables_written_from_the_same_times_draw_every_pair(tmp_path, run, saved, fn, obs_noon,
                                                            model_noon):
    obs = write_table(tmp_path / "obs", three_stations(times=MIDNIGHTS + [NOON] * obs_noon))
    model = write_table(tmp_path / "model", three_stations(
        (11.0, 21.0, 31.0), times=MIDNIGHTS + [NOON] * model_noon))
    fn(obs, {"m": model}, "EU", "PM2.5", "raw", run.base, ["png"])
    (_, _, fig), = saved
    points = fig.axes[0].collections[0]
    if fn is process_scatter_plot:
        assert np.ma.getdata(points.get_offsets()).tolist() == [
            [v, v + 1] for _ in MIDNIGHTS for v in (10.0, 20.0, 30.0)]
    else:
        assert np.ma.getdata(points.get_array()).tolist() == [1.0] * 9


# ---------------------------------------------------------------------------------------------
# Model field map


def model_dataset(lat_name="lat", lon_name="lon", times=1, units="ug/m3"):
    lat = np.arange(40.0, 50.1, 1.0)
    lon = np.arange(-5.0, 10.1, 1.0)
    values = np.add.outer(np.arange(times), np.add.outer(lat, lon / 10.0))
    attrs = {"units": units} if units else {}
    return xr.Dataset({"PM2.5": (("time", lat_name, lon_name), values, attrs)},
                      coords={"time": pd.date_range("2024-01-01", periods=times),
                              lat_name: lat, lon_name: lon})


STATION_COORDS = [{"lat": 45.0, "lon": 2.0, "site_id": "A"},
                  {"lat": None, "lon": 3.0},
                  {"lat": 47.5, "lon": None},
                  {"lat": 41.0, "lon": -3.0, "elevation": 5}]


def test_model_map(run, saved, root_log):
    ds = model_dataset()
    assert process_model_map_plot(ds, "EU", "PM2.5", "mod", "daily", run.base, ["png", "pdf"],
                                  "2024-01-01", "2024-01-31", (40, 50, -5, 10), STATION_COORDS,
                                  "ctl", True) is None
    files = [f"{run.base}_model_EU_PM2.5_ctl.{f}" for f in ("png", "pdf")]
    assert [(s[0], s[1]) for s in saved] == [(f, {"dpi": 300, "bbox_inches": "tight"})
                                            for f in files]
    assert root_log()[0] == start("process_model_map_plot")
    assert own_lines(root_log)[-5:] == [
        ("DEBUG", f"Mapping variable PM2.5 {ARROW} PM2.5 for plotting"),
        ("DEBUG", "Plotting model map for experiment ctl, variable PM2.5 over Europe"),
        ("DEBUG", f"Saved model map plot: {files[0]}"),
        ("DEBUG", f"Saved model map plot: {files[1]}"),
        end("process_model_map_plot")]
    with Image.open(files[0]) as img:
        assert img.info["dpi"] == pytest.approx((300, 300), abs=0.1)
    assert_non_blank(files[0])

    fig = saved[0][2]
    ax, bar = fig.axes
    assert tuple(fig.get_size_inches()) == (10, 6)
    assert isinstance(ax.projection, ccrs.PlateCarree)
    assert ax.get_extent(crs=ccrs.PlateCarree()) == pytest.approx((-5, 10, 40, 50))
    (mesh,) = [c for c in ax.collections if isinstance(c, QuadMesh)]
    assert mesh.cmap.name == "viridis"
    assert mesh.get_clim() == pytest.approx((40 - 0.5, 50 + 1.0))  # the field's own range
    assert bar.get_ylabel() == "PM2.5 (ug/m3)"
    assert map_parts(ax) == ([("coastline", None), ("admin_0_boundary_lines_land", (1.0, 1.65))],
                             [True])
    stations = [c for c in ax.collections if c.get_label() == "Stations"]
    assert stations[0].get_offsets().tolist() == [[2.0, 45.0], [-3.0, 41.0]]
    assert ax.get_legend()._loc == 3  # "lower left"
    assert ax.get_title() == "ctl - PM2.5 over Europe (daily)"


@pytest.mark.parametrize("stations", [None, [], [{"lat": None, "lon": 1.0}]])
def test_model_map_without_stations_has_no_markers_or_legend(run, saved, stations):
    process_model_map_plot(model_dataset(), "EU", "PM2.5", "mod", "daily", run.base, ["png"],
                           None, None, [40, 50, -5, 10], stations)
    ax = saved[0][2].axes[0]
    assert ax.get_legend() is None
    assert [c for c in ax.collections if isinstance(c, PathCollection)] == []


@pytest.mark.parametrize("region, readable", [("Globe", "Globe"), ("XYZ", "XYZ"),
                                              ("US", "United States")])
def test_model_map_names(run, saved, region, readable):
    process_model_map_plot(model_dataset(units=None), region, "PM2.5", "mod", "raw", run.base,
                           ["png"], None, None, (40, 50, -5, 10))
    fig = saved[0][2]
    assert saved[0][0] == f"{run.base}_model_{region}_PM2.5_EXP.png"
    assert fig.axes[0].get_title() == f"EXP - PM2.5 over {readable} (raw)"
    assert fig.axes[1].get_ylabel() == "PM2.5 ()"


def test_model_map_looks_the_field_up_through_the_mapping(run, saved, monkeypatch):
    calls = []

    def mapping(*args, **kwargs):
        calls.append((args, kwargs))
        return {"mapped_name": "OZONE"}

    monkeypatch.setattr(plotting, "get_variable_mapping", mapping)
    ds = model_dataset().rename({"PM2.5": "OZONE"})
    process_model_map_plot(ds, "EU", "O3", "airnow", "raw", run.base, ["png"], None, None,
                           (40, 50, -5, 10), exp_name="../e")
    assert calls == [((), {"data_type": "airnow", "region": "EU", "variable": "O3"})]
    assert saved[0][0] == f"{run.base}_model_EU_O3_.._e.png"


@pytest.mark.parametrize("make, lat_used", [
    (lambda: model_dataset("latitude", "longitude"), "latitude"),
    (lambda: model_dataset().assign_coords(latitude=("lat", np.arange(11) - 100.0)), "lat"),
    (lambda: model_dataset("latitude", "lon").assign(lat=("latitude", np.arange(11) - 100.0)),
     "latitude"),
])
def test_model_map_coordinates(run, saved, make, lat_used):
    ds = make()
    process_model_map_plot(ds, "EU", "PM2.5", "mod", "raw", run.base, ["png"], None, None,
                           (40, 50, -5, 10))
    mesh = saved[0][2].axes[0].collections[0]
    ys = mesh.get_coordinates()[:, 0, 1]
    expected = ds[lat_used].values
    assert ys.min() < expected.min() < expected.max() < ys.max() < expected.max() + 1


def test_model_map_without_data_only_warns(run, monkeypatch, root_log):
    monkeypatch.setattr(plotting, "get_readable_region_name", None)  # not reached
    process_model_map_plot(None, "EU", "PM2.5", "mod", "raw", run.base, ["png"], None, None,
                           "not read", debug=True, exp_name="ctl")
    assert root_log() == [start("process_model_map_plot"),
                          ("WARNING", "No model data to plot for ctl")]


@pytest.mark.parametrize("case, error", [
    ("two times", TypeError),
    ("three bounds", ValueError),
    ("station without lat", KeyError),
    ("unknown field", KeyError),
    ("unknown format", ValueError),
])
def test_model_map_failures_propagate_and_close_the_figure(run, case, error):
    ds, bounds, stations, fmts = model_dataset(), (40, 50, -5, 10), None, ["png"]
    if case == "two times":
        ds = model_dataset(times=2)
    elif case == "three bounds":
        bounds = (40, 50, -5)
    elif case == "station without lat":
        stations = [{"lon": 1.0}]
    elif case == "unknown field":
        ds = ds.rename({"PM2.5": "other"})
    else:
        fmts = ["png", "nosuch"]
    with pytest.raises(error):
        process_model_map_plot(ds, "EU", "PM2.5", "mod", "raw", run.base, fmts, None, None,
                               bounds, stations)
    assert len(os.listdir(run.out)) == (1 if case == "unknown format" else 0)


def column_value(column):
    return (column * 7 % 19).astype(float)


def split_field(lons, two_d=False, lats=np.arange(-9.5, 10.0, 1.0)):
    """Cells of one degree between 10 S and 10 N (or rows at `lats`), each column's value far
    from its neighbours' (column_value), so that a cell's colour says where it belongs."""
    lons = np.asarray(lons, dtype=float)
    values = np.tile(column_value(np.arange(lons.size)), (lats.size, 1))
    if two_d:
        grid_lon, grid_lat = np.meshgrid(lons, lats)
        return xr.Dataset({"PM2.5": (("y", "x"), values)},
                          coords={"lat": (("y", "x"), grid_lat), "lon": (("y", "x"), grid_lon)})
    return xr.Dataset({"PM2.5": (("lat", "lon"), values)}, coords={"lat": lats, "lon": lons})


def drawn_colours(fig, ax, points):
    """The colour drawn at each (lon, lat) with nothing shown but the field's cells."""
    cells = [c for c in ax.collections if isinstance(c, (QuadMesh, PolyCollection))]
    for artist in ax.get_children():
        if not any(artist is c for c in cells):
            artist.set_visible(False)
    canvas = FigureCanvasAgg(fig)  # the figure is closed: a canvas of its own
    canvas.draw()
    rgba = np.asarray(canvas.buffer_rgba())
    colours = []
    for lon, lat in points:
        x, y = ax.transData.transform(ax.projection.transform_point(lon, lat, ccrs.PlateCarree()))
        assert ax.bbox.x0 < x < ax.bbox.x1 and ax.bbox.y0 < y < ax.bbox.y1, (lon, lat)
        colours.append(rgba[int(rgba.shape[0] - y), int(x), :3] / 255.0)
    return colours


# One band across the date line, its field in either convention, as one row of cells or a grid.
SPLIT_LONS = np.r_[np.arange(160.5, 180.0), np.arange(-179.5, -159.0)]
ACROSS = [
    ("-180..180, split at the seam", SPLIT_LONS, False, (-10, 10, 170, -170)),
    ("0..360", np.arange(160.5, 200.0), False, (-10, 10, 170, -170)),
    ("global -180..180", np.arange(-179.5, 180.0), False, (-10, 10, 170, -170)),
    ("global 0..360", np.arange(0.5, 360.0), False, (-10, 10, 170, -170)),
    ("two-dimensional grid", SPLIT_LONS, True, (-10, 10, 170, -170)),
    ("a wider band", np.arange(0.5, 360.0), False, (-10, 10, 120, -120)),
]


@pytest.mark.parametrize("lons, two_d, bounds", [c[1:] for c in ACROSS],
                         ids=[c[0] for c in ACROSS])
def test_model_map_of_a_region_across_the_date_line(run, saved, lons, two_d, bounds):
    stations = [{"lat": 2.0, "lon": 179.0}, {"lat": -3.0, "lon": -179.0}]
    process_model_map_plot(split_field(lons, two_d), "PAC", "PM2.5", "mod", "raw", run.base,
                           ["png"], None, None, bounds, stations)
    assert plt.get_fignums() == []
    fig = saved[0][2]
    ax = fig.axes[0]
    lat_min, lat_max, west, east = bounds
    width = (east - west) % 360
    # The band the bounds name, in one piece, from its west bound eastwards.
    assert band_of(ax) == (west, east, width, lat_min, lat_max)
    # Each cell where it belongs: the colour at a place is that of the cell around it.
    (mesh,) = [c for c in ax.collections if isinstance(c, QuadMesh)]
    places = [(west + f * width, lat) for f in (0.07, 0.31, 0.46, 0.54, 0.69, 0.93)
              for lat in (-6.7, 3.3)]
    column = [int(np.argmin(np.abs((lons - lon + 180) % 360 - 180))) for lon, _ in places]
    expected = [mesh.cmap(mesh.norm(column_value(np.array(k))))[:3] for k in column]
    np.testing.assert_allclose(drawn_colours(fig, ax, places), expected, atol=0.02)
    # The stations east and west of 180 stand side by side, the western one on the left.
    (marks,) = [c for c in ax.collections if c.get_label() == "Stations"]
    (x179, y179), (x181, y181) = marks.get_offset_transform().transform(marks.get_offsets())
    assert ax.bbox.x0 < x179 < x181 < ax.bbox.x1 and y181 < y179


@pytest.mark.parametrize("bounds, lons, shown", SPELLING_CASES, ids=SPELLING_IDS)
def test_model_map_stations_stand_where_the_region_shows_their_longitude(run, saved, bounds,
                                                                         lons, shown):
    lats = np.linspace(-40.0, 0.0, len(lons))
    stations = [{"lat": lat, "lon": lon} for lat, lon in zip(lats, lons)]
    process_model_map_plot(split_field(np.arange(-179.5, 180.0)), "XX", "PM2.5", "mod", "raw",
                           run.base, ["png"], None, None, bounds, stations)
    assert plt.get_fignums() == []
    ax = saved[0][2].axes[0]
    (marks,) = [c for c in ax.collections if c.get_label() == "Stations"]
    np.testing.assert_allclose(landed(ax, marks), np.column_stack((shown, lats)), atol=1e-9)
    x0, x1 = ax.get_xlim()
    assert x0 - 1e-9 <= min(shown) and max(shown) <= x1 + 1e-9


@pytest.mark.parametrize("west, east", [(180.0, -180.0), (-180, 180), (0.0, 360.0)])
def test_model_map_of_bounds_round_the_globe(run, saved, west, east):
    lons = np.arange(5.0, 360.0, 10.0)  # cells of 10 degrees in 0..360
    field = split_field(lons, lats=np.arange(-85.0, 90.0, 10.0))
    process_model_map_plot(field, "Globe", "PM2.5", "mod", "raw", run.base, ["png"], None, None,
                           (-90.0, 90.0, west, east))
    assert plt.get_fignums() == []
    ax = saved[0][2].axes[0]
    assert band_of(ax) == (-180.0, 180.0, 360.0, -90.0, 90.0)
    # The field's cells all round, those of either hemisphere where they belong.
    places = [(lon, lat) for lon in (-175.0, -95.0, -5.0, 5.0, 95.0, 175.0) for lat in (-45, 5)]
    column = [int(np.argmin(np.abs((lons - lon + 180) % 360 - 180))) for lon, _ in places]
    (mesh,) = [c for c in ax.collections if isinstance(c, QuadMesh)]
    expected = [mesh.cmap(mesh.norm(column_value(np.array(k))))[:3] for k in column]
    np.testing.assert_allclose(drawn_colours(saved[0][2], ax, places), expected, atol=0.02)


def missing_steps(times=1, lat=None, lon=None):
    ds = model_dataset(times=times)
    return ds.isel(**{k: v for k, v in {"lat": lat, "lon": lon}.items() if v is not None})


NEEDS = "a map needs two dimensions, latitude by longitude, of two points or more each"


@pytest.mark.parametrize("ds, error, message", [
    (missing_steps(lat=[0], lon=[0]), ValueError,
     f"its dimensions are (time: 1, lat: 1, lon: 1); {NEEDS}"),
    (missing_steps(lat=[0]), ValueError, f"its dimensions are (time: 1, lat: 1, lon: 16); {NEEDS}"),
    (missing_steps(lon=[3]), ValueError, f"its dimensions are (time: 1, lat: 11, lon: 1); {NEEDS}"),
    (missing_steps(times=36), TypeError,
     f"its dimensions are (time: 36, lat: 11, lon: 16); {NEEDS}: pick or average one step of "
     "time first"),
    (missing_steps(times=3, lat=[0]), TypeError,
     f"its dimensions are (time: 3, lat: 1, lon: 16); {NEEDS}"),
    (missing_steps(times=2).expand_dims(member=4), TypeError,
     f"its dimensions are (member: 4, time: 2, lat: 11, lon: 16); {NEEDS}: pick or average one "
     "step of member and time first"),
], ids=["one grid point", "one row", "one column", "time steps left", "one row, time steps left",
        "members and time steps left"])
def test_model_map_refuses_a_field_that_is_no_map_before_drawing(run, monkeypatch, ds, error,
                                                                 message):
    opened = []
    monkeypatch.setattr(plt, "figure", lambda *a, **k: opened.append(a) or plt.Figure())
    with pytest.raises(error) as excinfo:
        process_model_map_plot(ds, "EU", "PM2.5", "mod", "raw", run.base, ["png"], None, None,
                               (40, 50, -5, 10))
    assert str(excinfo.value) == f"Cannot draw PM2.5 (field 'PM2.5') as a map: {message}"
    assert opened == [] and plt.get_fignums() == [] and os.listdir(run.out) == []


@pytest.mark.parametrize("values, warned", [(np.nan, True), (1.0, False)],
                         ids=["no value", "values"])
def test_model_map_without_values_is_saved_with_a_warning(run, root_log, values, warned):
    ds = model_dataset()
    ds["PM2.5"] = ds["PM2.5"] * 0 + values
    process_model_map_plot(ds, "EU", "PM2.5", "mod", "raw", run.base, ["png", "pdf"], None, None,
                           (40, 50, -5, 10))
    files = [f"{run.base}_model_EU_PM2.5_EXP.{f}" for f in ("png", "pdf")]
    assert sorted(os.listdir(run.out)) == sorted(os.path.basename(f) for f in files)
    line = ("Model map saved with no values (every value of PM2.5 is missing): "
            f"{files[0]}, {files[1]}")
    assert [m for level, m in own_lines(root_log) if level == "WARNING"] == (
        [line] if warned else [])


# ---------------------------------------------------------------------------------------------
# The matched-data run end to end


def test_matched_data_run(tmp_path, root_log):
    """Model means at the stations per date and experiment, saved with the observations as
    matched tables, paired, rewritten, and drawn as bias, scatter and model maps."""
    lat = np.arange(44.0, 48.1, 0.5)
    lon = np.arange(0.0, 10.1, 0.5)
    stations = [{"lat": 45.0, "lon": 2.0, "site_id": "S1", "site_name": "One", "elevation": 1},
                {"lat": 46.5, "lon": 7.0, "site_id": "S2", "site_name": "Two", "elevation": 2},
                {"lat": 47.0, "lon": 9.0, "site_id": "S3", "site_name": "Three",
                 "elevation": 3}]
    dates = ["2024-01-01", "2024-01-02"]
    experiments = {"ctl": 1.0, "exp1": 1.5}
    info = zeb.py.style.get_variable_mapping(data_type="mod", variable="PM2.5")  # kg/m3

    def model(date, scale):
        grid = 1e-9 * (scale * (10 + np.add.outer(lat - 44, lon / 5)) + int(date[-1]))
        return xr.Dataset({info["mapped_name"]: (("latitude", "longitude"), grid)},
                          coords={"latitude": lat, "longitude": lon})

    files = {}
    for exp, scale in experiments.items():
        records = []
        for date in dates:
            for r in processing.process_single_variable(model(date, scale), date, stations,
                                                        None, info, "PM2.5", 0.25):
                records.append({"station_id": r.pop("site_id"), **r})
        save_matched_data(records, str(tmp_path / f"matched_{exp}"), "csv")
        files[exp] = str(tmp_path / f"matched_{exp}.csv")
    obs = [{"station_id": s["site_id"], "time": d, "lat": s["lat"], "lon": s["lon"],
            "PM2.5": 12.0 + i} for d in dates for i, s in enumerate(stations)]
    save_matched_data(obs, str(tmp_path / "matched_obs"), "csv")
    obs_file = str(tmp_path / "matched_obs.csv")

    out = tmp_path / "out"
    out.mkdir()
    base = str(out / "run")
    processing.process_obs_mod(obs_file, files, "EU", "PM2.5", "daily", base, "csv")
    process_time_series(obs_file, files, "EU", "PM2.5", "daily", base, "csv")
    process_bias_plot(obs_file, files, "EU", "PM2.5", "daily", base, ["png"])
    process_scatter_plot(obs_file, files, "EU", "PM2.5", "daily", base, ["png"])
    for exp, scale in experiments.items():
        process_model_map_plot(model(dates[0], scale), "EU", "PM2.5", "mod", "daily", base,
                               ["png"], dates[0], dates[-1], (44, 48, 0, 10), stations, exp)

    expected = sorted(
        f"run_{name}" for exp in experiments for name in (
            f"EU_PM2.5_daily_obs_mod_{exp}.csv", f"EU_PM2.5_daily_{exp}_mod.csv",
            f"EU_PM2.5_daily_BIAS_{exp}.png", f"EU_PM2.5_daily_SCATTER_{exp}.png",
            f"model_EU_PM2.5_{exp}.png"))
    assert sorted(os.listdir(out)) == expected

    pairs = pd.read_csv(out / "run_EU_PM2.5_daily_obs_mod_exp1.csv")
    assert list(pairs.columns) == ["station_id", "time", "lat_obs", "lon_obs", "PM2.5_obs",
                                   "PM2.5_mod", "lat_mod", "lon_mod", "site_name",
                                   "elevation"]
    assert pairs[["station_id", "time"]].values.tolist() == [
        [s["site_id"], d] for d in dates for s in stations]
    # Station S1 sits on a grid point: the box of 0.25 degrees holds it alone.
    s1 = pairs[pairs.station_id == "S1"]
    assert s1["PM2.5_mod"].tolist() == pytest.approx([1.5 * (10 + 1 + 0.4) + d for d in (1, 2)])
    assert (pairs["PM2.5_obs"] == pairs["station_id"].map({"S1": 12.0, "S2": 13.0,
                                                            "S3": 14.0})).all()
    for name in expected:
        if name.endswith(".png"):
            assert_non_blank(out / name)
    assert not [m for level, m in root_log() if level in ("WARNING", "ERROR")]
