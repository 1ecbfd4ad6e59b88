"""Concurrent loading of observation files into datasets keyed by file date."""
import concurrent.futures
import datetime as dt
import json
import os
import subprocess
import sys
import textwrap
import types

import numpy as np
import pandas as pd
import cftime
import netCDF4
import pytest
import xarray as xr

from classic_headers import one_variable
from held_open import run_holding
from not_files import KINDS, make, run_bounded
import zeb.py.ingest as ingest
import zeb.py.stations as stations

START = dt.datetime(2024, 1, 1)
END = dt.datetime(2024, 1, 31, 23, 59, 59)
AVAILABLE = "✅ Observation file available "


# ---------------------------------------------------------------------------------------------
# Observation files as the networks deliver them


def castnet_frame(times):
    return pd.DataFrame({
        "SITE_ID": "ABC124",
        "DATEON": [t.strftime("%m/%d/%Y %H:%M:%S") for t in times],
        "DATEOFF": [(t + pd.Timedelta(hours=1)).strftime("%m/%d/%Y %H:%M:%S") for t in times],
        "LATITUDE": 40.5,
        "LONGITUDE": -105.25,
        "ELEVATION": 1600.0,
        "SO4_CONC": np.arange(len(times), dtype=float) + 0.5,
    })


def amon_frame(times):
    return pd.DataFrame({
        "SITE_ID": "NE98",
        "startDate": [t.strftime("%Y-%m-%d %H:%M") for t in times],
        "LATITUDE": 41.0,
        "LONGITUDE": -96.5,
        "ELEVATION": 360.0,
        "CONC": np.arange(len(times), dtype=float) * 0.25,
    })


def ebas_frame(times):
    return pd.DataFrame({
        "time": [t.isoformat() for t in times],
        "station_code": "NO0042G",
        "latitude": 78.9,
        "longitude": 11.9,
        "PM2.5_density": np.arange(len(times), dtype=float) + 1.0,
    })


LAYOUTS = {
    # obs_type: (frame maker, time column, time units, calendar)
    "castnet": (castnet_frame, "DATEON", "days since 1980-01-01 00:00:00", "standard"),
    "AMoN": (amon_frame, "startDate", "days since 1980-01-01 00:00:00", "standard"),
    "ebas": (ebas_frame, "time", None, None),
}

LAYOUT_COORDS = {
    "castnet": {"lat": "LATITUDE", "lon": "LONGITUDE", "lev": "unknown",
                "elevation": "ELEVATION", "site_id": "SITE_ID", "time": "DATEON"},
    "AMoN": {"lat": "LATITUDE", "lon": "LONGITUDE", "lev": "unknown",
             "elevation": "ELEVATION", "site_id": "SITE_ID", "time": "startDate"},
    "ebas": {"time": "time", "lat": "latitude", "lon": "longitude", "lev": "unknown"},
}


def station_netcdf(path, lats, lons, step_seconds=3600.0, steps=4, value=1.0, fmt="NETCDF4",
                   since="2024-01-15 00:00:00"):
    ds = xr.Dataset(
        {"PM2.5_density": (("station", "time"), np.full((len(lats), steps), value))},
        coords={
            "latitude": ("station", np.asarray(lats, dtype=float)),
            "longitude": ("station", np.asarray(lons, dtype=float)),
            "time": ("time", np.arange(steps) * step_seconds, {"units": f"seconds since {since}"}),
        },
    )
    path.parent.mkdir(parents=True, exist_ok=True)
    ds.to_netcdf(path, format=fmt)
    return path


class Tree:
    """An observation base directory; its name holds glob characters on purpose."""

    def __init__(self, root):
        self.base = root / "obs[v1]"
        self.base.mkdir()

    def path(self, rel):
        p = self.base / rel
        p.parent.mkdir(parents=True, exist_ok=True)
        return p

    def csv(self, rel, obs_type="castnet", times=None):
        """A CSV file of the network's layout, `rel` below the network directory."""
        times = times if times is not None else pd.date_range("2024-01-15", periods=6, freq="h")
        p = self.path(f"{obs_type.lower()}/{rel}")
        LAYOUTS[obs_type][0](times).to_csv(p, index=False)
        return p

    def netcdf(self, rel, lats=(10.0,), lons=(20.0,), **kw):
        """A station NetCDF file, `rel` below the "ebas" network directory."""
        return station_netcdf(self.path(f"ebas/{rel}"), lats, lons, **kw)


@pytest.fixture
def tree(tmp_path):
    return Tree(tmp_path)


def load(tree, obs_type="castnet", start=START, end=END, **kw):
    return ingest.load_observations(str(tree.base), start, end, obs_type, **kw)


def files_read(root_log):
    return sorted(m[len(AVAILABLE):] for _, m in root_log() if m.startswith(AVAILABLE))


def warnings_of(root_log):
    return [m for level, m in root_log() if level == "WARNING"]


@pytest.fixture
def closed(monkeypatch):
    """Records every dataset that is closed, by identity."""
    seen = []
    original = xr.Dataset.close

    def close(self):
        seen.append(self)
        return original(self)

    monkeypatch.setattr(xr.Dataset, "close", close)
    return seen


def files_held_open(tree):
    """The files below the tree that this process holds open."""
    held = []
    for fd in os.listdir("/proc/self/fd"):
        try:
            target = os.readlink(f"/proc/self/fd/{fd}")
        except OSError:  # the descriptor of the listing itself, closed by now
            continue
        if target.startswith(str(tree.base)):
            held.append(target)
    return held


# ---------------------------------------------------------------------------------------------
# Module and signature


def test_module_binds_its_imports_and_function():
    import typing
    from collections import defaultdict

    import tqdm as tqdm_module

    import zeb.py.style as style
    import zeb.py.utils as utils

    assert ingest.np is np and ingest.pd is pd and ingest.xr is xr
    assert ingest.concurrent.futures is concurrent.futures
    assert ingest.tqdm is tqdm_module.tqdm and ingest.trange is tqdm_module.trange
    assert ingest.datetime is dt.datetime and ingest.defaultdict is defaultdict
    assert ingest.Optional is typing.Optional and ingest.Tuple is typing.Tuple
    assert ingest.ThreadPoolExecutor is concurrent.futures.ThreadPoolExecutor
    assert ingest.get_variable_mapping is style.get_variable_mapping
    assert ingest.extract_date_from_filename is utils.extract_date_from_filename
    assert ingest.summarize_observation_dataset is utils.summarize_observation_dataset
    f = ingest.load_observations
    assert f.__module__ == "zeb.py.ingest" and f.__defaults__ == (None, False, 8)
    lines = f.__doc__.split("\n")
    assert lines[0] == ("load_observations(obs_base_dir, start_date, end_date, obs_type, "
                        "region_bounds=None, debug=False, max_workers=8)")
    assert lines[2].startswith("Load datasets efficiently") and len(lines) == 34
    assert lines[14].startswith("Period bounds: ")
    assert lines[22].startswith("A file whose times hold none of the period is left out")
    assert lines[27].startswith("NetCDF files of the HDF5-based formats are read whole")
    assert lines[-1] == "    dict of datasets {file_date: xr.Dataset}"


def test_needs_four_arguments():
    with pytest.raises(TypeError, match=r"takes at least 4 positional arguments \(3 given\)"):
        ingest.load_observations("a", START, END)


def test_worker_is_an_inner_function_run_on_the_pool(tree, monkeypatch):
    tree.csv("2024/castnet_20240115.csv")
    pools = []

    class Pool(concurrent.futures.ThreadPoolExecutor):
        def __init__(self, **kw):
            super().__init__(**kw)
            pools.append((kw, self))
            self.submitted = []

        def submit(self, fn, *args):
            self.submitted.append((fn, args))
            return super().submit(fn, *args)

    monkeypatch.setattr(ingest, "ThreadPoolExecutor", Pool)
    load(tree, max_workers=3)
    (kw, pool), = pools
    assert kw == {"max_workers": 3}
    (fn, (item,)), = pool.submitted
    assert fn.__qualname__ == "load_observations.<locals>.load_single_dataset"
    assert fn.__name__ == "load_single_dataset" and fn.__module__ == "zeb.py.ingest"
    assert fn.__doc__ is None
    assert item == (dt.datetime(2024, 1, 15), str(tree.base / "castnet/2024/castnet_20240115.csv"))
    # The task object stays usable: it holds its call's values, not the call's frame.
    key, ds = fn(file_date_f_tuple=(None, item[1]))
    assert key == START and "SO4_CONC" in ds
    with pytest.raises(TypeError, match=r"load_single_dataset\(\) takes exactly 1"):
        fn()


def test_progress_bar_arguments_and_output(tree, monkeypatch, capsys):
    import sys

    import tqdm

    tree.csv("a/castnet_20240115.csv")
    tree.csv("b/castnet_20240116.csv")
    calls = []

    def spy(iterable, **kw):
        calls.append(kw)
        return tqdm.tqdm(iterable, **kw)

    monkeypatch.setattr(ingest, "tqdm", spy)
    assert len(load(tree)) == 2
    (kw,) = calls
    assert kw == {
        "total": 2, "desc": "Loading observation datasets", "colour": "green", "ncols": 80,
        "smoothing": 0.2, "unit": "file",
        "bar_format": "{l_bar}{bar}| {n_fmt}/{total_fmt} [{elapsed}<{remaining}, {rate_fmt}]",
        "file": sys.stdout,
    }
    out = capsys.readouterr().out
    assert "Loading observation datasets" in out and "2/2" in out


# ---------------------------------------------------------------------------------------------
# Which files are read


def test_only_files_one_level_below_the_network_directory(tree, root_log):
    wanted = [tree.csv("a/castnet_20240115.csv"), tree.csv("b/castnet_20240116.CSV")]
    tree.csv("castnet_20240117.csv")                 # directly in the network directory
    tree.csv("a/deeper/castnet_20240118.csv")        # two levels down
    tree.path("castnet/a/castnet_20240119").write_text("x")  # no "." in the name
    tree.csv(".hidden/castnet_20240120.csv")
    tree.csv("a/.castnet_20240121.csv")
    result = load(tree)
    assert files_read(root_log) == sorted(str(p) for p in wanted)
    assert sorted(result) == [dt.datetime(2024, 1, 15), dt.datetime(2024, 1, 16)]


def test_network_directory_is_lower_case_but_mapping_is_not(tree):
    tree.csv("2024/AMoN_20240115.csv", obs_type="AMoN")
    (ds,) = load(tree, "AMoN").values()
    # "startDate" is only known to the mapping of "AMoN" as written.
    assert "startDate" in ds.dims and ds.attrs["metadata"]["coords"]["time"] == "startDate"


@pytest.mark.parametrize("debug", [False, True])
def test_date_filter(tree, root_log, monkeypatch, debug):
    inside = [tree.csv("a/castnet_20240101.csv"),          # exactly start
              tree.csv("a/castnet_2024013123.csv"),        # exactly end
              tree.csv("a/castnet_notes.csv")]             # undated: always read
    tree.csv("a/castnet_20231231.csv")
    tree.csv("a/castnet_20240201.csv")
    tree.csv("a/castnet_boom.csv")
    real = ingest.extract_date_from_filename
    calls = []

    def extract(name, debug=None):
        calls.append((name, debug))
        if name == "castnet_boom.csv":
            raise ValueError("bad name")
        return real(name)

    monkeypatch.setattr(ingest, "extract_date_from_filename", extract)
    end = dt.datetime(2024, 1, 31, 23)
    result = load(tree, start=START, end=end, debug=debug)
    assert files_read(root_log) == sorted(str(p) for p in inside)
    assert calls == [(n, False) for n in sorted(
        ["castnet_20240101.csv", "castnet_2024013123.csv", "castnet_notes.csv",
         "castnet_20231231.csv", "castnet_20240201.csv", "castnet_boom.csv"])]
    assert set(result) == {START, dt.datetime(2024, 1, 31, 23)}  # undated shares START
    skipped = [f"Skipping file {tree.base / 'castnet/a/castnet_boom.csv'}: bad name",
               f"Could not extract date from {tree.base / 'castnet/a/castnet_notes.csv'}, "
               "including all by default."]
    assert [w for w in warnings_of(root_log) if w in skipped] == (skipped if debug else [])


def test_one_second_after_end_is_not_read(tree, root_log):
    tree.csv("a/castnet_2024013100.csv")
    assert load(tree, end=dt.datetime(2024, 1, 30, 23, 59, 59)) == {}
    assert files_read(root_log) == []


def hours(start, n, freq="h"):
    return pd.date_range(start, periods=n, freq=freq)


# A file is read when the span its name stands for (the hour, day or month of its stamp) meets
# the period; its rows are still cut to the period and its key is still its date. Each case:
# the files with their rows' times, the period, and the rows read under each file's date.
SPANS = [
    ("period starting inside a day",
     {"castnet_20240101.csv": hours("2024-01-01", 24),
      "castnet_20240102.csv": hours("2024-01-02", 24)},
     (dt.datetime(2024, 1, 1, 5), dt.datetime(2024, 1, 2, 2)),
     {dt.datetime(2024, 1, 1): 19, dt.datetime(2024, 1, 2): 3}),
    ("one hour inside a day",
     {"castnet_20240101.csv": hours("2024-01-01", 24),
      "castnet_20240102.csv": hours("2024-01-02", 24)},
     (dt.datetime(2024, 1, 1, 5), dt.datetime(2024, 1, 1, 5)),
     {dt.datetime(2024, 1, 1): 1}),
    ("days inside a monthly file",
     {"castnet_month_202401.csv": hours("2024-01-01", 31 * 24),
      "castnet_month_202402.csv": hours("2024-02-01", 24)},
     (dt.datetime(2024, 1, 15), dt.datetime(2024, 1, 20)),
     {dt.datetime(2024, 1, 1): 5 * 24 + 1}),
    ("minutes inside an hourly file",
     {"castnet_2024010103.csv": hours("2024-01-01 03:00", 6, "10min"),
      "castnet_2024010104.csv": hours("2024-01-01 04:00", 6, "10min")},
     (dt.datetime(2024, 1, 1, 4, 30), dt.datetime(2024, 1, 1, 5)),
     {dt.datetime(2024, 1, 1, 4): 3}),
    # A span that ends where the period starts does not meet it: whole days load as before.
    ("whole days",
     {"castnet_20231231.csv": hours("2023-12-31", 30),
      "castnet_202312.csv": hours("2023-12-01", 24),
      "castnet_20240102.csv": hours("2024-01-02", 24),
      "castnet_20240103.csv": hours("2024-01-03", 2)},
     (dt.datetime(2024, 1, 1), dt.datetime(2024, 1, 2, 23, 59, 59)),
     {dt.datetime(2024, 1, 2): 24}),
]


@pytest.mark.parametrize("files, period, rows", [c[1:] for c in SPANS],
                         ids=[c[0] for c in SPANS])
def test_files_whose_span_meets_the_period(tree, root_log, files, period, rows):
    for name, times in files.items():
        tree.csv(f"a/{name}", times=times)
    result = load(tree, start=period[0], end=period[1])
    assert {key: ds.sizes["DATEON"] for key, ds in result.items()} == rows
    for ds in result.values():
        times = ds["DATEON"].values
        assert times.min() >= np.datetime64(period[0]) and times.max() <= np.datetime64(period[1])
    assert len(files_read(root_log)) == len(rows)


@pytest.mark.parametrize("obs_type", ["", ".", "..", "castnet/a", "../obs[v1]/castnet"])
def test_obs_type_must_be_one_directory_name(tree, root_log, capsys, obs_type):
    # Each of these would reach one of the files below if it were joined as a path.
    tree.path("stray_20240115.csv").write_text("x")
    tree.csv("y_20240115.csv")
    tree.csv("a/z_20240115.csv")
    tree.csv("a/b/x_20240115.csv")
    assert load(tree, obs_type) == {}
    assert root_log() == [
        ("ERROR", f"Observation dataset type '{obs_type}' not found in {tree.base}.")]
    assert capsys.readouterr().out == ""


def test_missing_network_directory(tree, root_log, capsys):
    assert load(tree, "airnow", debug=True) == {}
    assert root_log() == [
        ("DEBUG", "Start: ************************ load_observations ************************"),
        ("ERROR", f"Observation dataset type 'airnow' not found in {tree.base}."),
    ]
    assert capsys.readouterr().out == ""  # no bar


def test_empty_network_directory_still_draws_a_bar(tree, root_log, capsys):
    (tree.base / "castnet").mkdir()
    assert load(tree, debug=True) == {}
    assert [m for _, m in root_log()][1:3] == [
        f"Found 0 files under '{tree.base / 'castnet'}/*/*.*'",
        "0 files selected after date filtering.",
    ]
    assert "0/0" in capsys.readouterr().out


def test_obs_type_without_lower_case_form_is_raised(tree):
    with pytest.raises(AttributeError, match="'int' object has no attribute 'lower'"):
        load(tree, 5)


def test_pool_rejecting_worker_count_is_raised(tree):
    tree.csv("a/castnet_20240115.csv")
    with pytest.raises(ValueError, match="max_workers must be greater than 0"):
        load(tree, max_workers=0)


# The date parser is a module global a caller may rebind; one that empties or grows the list of
# files the loader is walking must not pull items from under it. Run in a subprocess: the fault
# this guards against is a segfault.
MUTATING_PARSER = textwrap.dedent("""
    import datetime as dt, glob as real_glob, json, sys, types
    import zeb.py.ingest as ingest

    base, mode = sys.argv[1:]
    handed_out = []

    def glob(pattern):
        handed_out[:] = real_glob.glob(pattern)
        return handed_out

    real_parse = ingest.extract_date_from_filename

    def parse(name, debug=None):
        if mode == "clear":
            handed_out.clear()
        # Growing the list moves its item array; new strings reuse the freed memory.
        handed_out.extend(f"{name}.{i}" * 40 for i in range(300))
        return real_parse(name, debug=debug)

    ingest.glob = types.SimpleNamespace(glob=glob, escape=real_glob.escape)
    ingest.extract_date_from_filename = parse
    result = ingest.load_observations(base, dt.datetime(2024, 1, 1),
                                      dt.datetime(2024, 1, 31, 23, 59, 59), "castnet")
    print(json.dumps({str(k): ds.sizes["DATEON"] for k, ds in result.items()}))
""")


@pytest.mark.parametrize("mode", ["append", "clear"])
def test_parser_changing_the_file_list_under_the_loop(tree, mode):
    for day in range(10, 22):
        tree.csv(f"d{day % 3}/castnet_202401{day}.csv",
                 times=pd.date_range(f"2024-01-{day}", periods=day - 8, freq="h"))
    tree.csv("d0/castnet_20240301.csv")  # outside the period
    expected = {str(k): ds.sizes["DATEON"] for k, ds in load(tree).items()}
    assert len(expected) == 12
    run = subprocess.run([sys.executable, "-c", MUTATING_PARSER, str(tree.base), mode],
                         capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr[-2000:]
    assert json.loads(run.stdout.splitlines()[-1]) == expected


# ---------------------------------------------------------------------------------------------
# CSV files


@pytest.mark.parametrize("obs_type", ["castnet", "AMoN", "ebas"])
def test_csv_layouts(tree, obs_type):
    make, time_col, units, calendar = LAYOUTS[obs_type]
    times = pd.to_datetime(["2023-12-31 23:00", "2024-01-01 00:00", "2024-01-15 12:00",
                            "2024-01-15 12:00", "2024-01-15 12:00", "2024-01-31 23:00",
                            "2024-02-01 00:00"])
    frame = make(times)
    frame.loc[2, time_col] = "garbage"
    p = tree.path(f"{obs_type.lower()}/2024/{obs_type}_20240115.csv")
    frame.to_csv(p, index=False)

    result = load(tree, obs_type, end=dt.datetime(2024, 1, 31, 23))
    assert list(result) == [dt.datetime(2024, 1, 15)]
    ds = result[dt.datetime(2024, 1, 15)]
    rows = [1, 3, 4, 5]  # both period ends kept; the unparsable time drops out; repeats stay
    assert list(ds.dims) == [time_col]
    np.testing.assert_array_equal(ds[time_col].values, times[rows].values)
    lat, lon = LAYOUT_COORDS[obs_type]["lat"], LAYOUT_COORDS[obs_type]["lon"]
    assert set(ds.coords) == {time_col, lat, lon}
    assert set(ds.data_vars) == set(frame.columns) - {time_col, lat, lon}
    value_col = frame.columns[-1]
    np.testing.assert_array_equal(ds[value_col].values, frame[value_col].values[rows])
    expected_attrs = {} if units is None else {"units": units, "calendar": calendar}
    assert ds[time_col].attrs == expected_attrs
    assert ds.attrs["metadata"] == {
        "units": {time_col: units}, "coords": LAYOUT_COORDS[obs_type], "variables": {}}
    assert list(ds.attrs["metadata"]) == ["units", "coords", "variables"]
    assert ds.encoding == {"source": str(p)}  # named by its file, as a NetCDF file's dataset


def test_csv_without_coordinates_and_with_all_times_unparsable(tree, root_log):
    frame = castnet_frame(pd.date_range("2024-01-15", periods=3, freq="h"))
    frame.drop(columns=["LONGITUDE"]).to_csv(tree.path("castnet/a/castnet_20240115.csv"),
                                             index=False)
    frame.assign(DATEON="2024-01-15T00:00").to_csv(tree.path("castnet/a/castnet_20240116.csv"),
                                                   index=False)
    result = load(tree, debug=True)
    (ds,) = result.values()
    assert set(ds.coords) == {"DATEON"} and "LATITUDE" in ds.data_vars
    messages = [m for _, m in root_log()]
    assert "castnet_20240116.csv: DATEON non-null = 0" in messages
    assert "Skipping castnet_20240116.csv: no data in selected date range." in messages


def test_csv_debug_lines(tree, root_log):
    tree.csv("a/castnet_20240115.csv", times=pd.date_range("2024-01-15", periods=3, freq="h"))
    load(tree, debug=True)
    messages = [m for _, m in root_log()]
    at = messages.index("castnet_20240115.csv: Loaded 3 rows")
    assert messages[at:at + 3] == [
        "castnet_20240115.csv: Loaded 3 rows",
        "castnet_20240115.csv: Columns = ['SITE_ID', 'DATEON', 'DATEOFF', 'LATITUDE', "
        "'LONGITUDE', 'ELEVATION', 'SO4_CONC']",
        "castnet_20240115.csv: DATEON non-null = 3",
    ]
    assert "Loaded castnet_20240115.csv ..." in messages


def test_bad_files_are_logged_and_skipped(tree, root_log):
    good = tree.csv("a/castnet_20240115.csv")
    no_time = tree.path("castnet/a/castnet_20240116.csv")
    castnet_frame(pd.date_range("2024-01-16", periods=2, freq="h")).rename(
        columns={"DATEON": "when"}).to_csv(no_time, index=False)
    broken_nc = tree.path("castnet/a/castnet_20240117.nc")
    broken_nc.write_bytes(b"not a netcdf file")
    result = load(tree)
    assert list(result) == [dt.datetime(2024, 1, 15)]
    failed = sorted(w for w in warnings_of(root_log) if w.startswith("Failed to load"))
    assert len(failed) == 2
    assert failed[0] == f"Failed to load {no_time}: 'DATEON'"
    assert failed[1].startswith(f"Failed to load {broken_nc}: ")
    assert str(good) in files_read(root_log)


@pytest.mark.parametrize("debug", [False, True])
def test_unsupported_extension(tree, root_log, debug):
    p = tree.path("castnet/a/castnet_20240115.nc.gz")
    p.write_bytes(b"\x1f\x8b")
    assert load(tree, debug=debug) == {}
    assert files_read(root_log) == [str(p)]
    assert (f"Unsupported file format: {p}" in warnings_of(root_log)) is debug


@pytest.mark.parametrize("duration, warned", [(5.0, None), (5.06, "5.1"), (12.0, "12.0")])
def test_slow_load_is_reported(tree, root_log, monkeypatch, duration, warned):
    tree.csv("a/castnet_20240115.csv")
    ticks = iter([100.0, 100.0 + duration])
    monkeypatch.setattr(ingest, "time", types.SimpleNamespace(time=lambda: next(ticks)))
    assert len(load(tree)) == 1
    slow = [w for w in warnings_of(root_log) if w.startswith("Loading ")]
    assert slow == ([] if warned is None else
                    [f"Loading castnet_20240115.csv took {warned} seconds!"])


# ---------------------------------------------------------------------------------------------
# NetCDF files


def test_netcdf_is_opened_without_time_decoding(tree):
    tree.netcdf("x/ebas_20240115.nc", lats=[10.0, 20.0], lons=[30.0, 40.0])
    ds = load(tree, "ebas")[dt.datetime(2024, 1, 15)]
    assert ds["time"].dtype == np.float64
    assert ds["time"].attrs["units"] == "seconds since 2024-01-15 00:00:00"
    np.testing.assert_array_equal(ds["PM2.5_density"].values, np.ones((2, 4)))


STATIONS = dict(lats=[10.0, 20.0], lons=[170.0, -170.0])


@pytest.mark.parametrize("bounds, kept", [
    (None, True),
    ((0.0, 30.0, 160.0, 180.0), True),
    ((0.0, 30.0, -180.0, -175.0), False),
    ((20.0, 30.0, -170.0, -160.0), True),     # one station exactly on two bounds
    ((21.0, 30.0, -180.0, 180.0), False),     # latitude outside
    ((0.0, 30.0, 160.0, -160.0), True),       # crosses the date line: both inside
    ((0.0, 30.0, 175.0, -175.0), False),      # crosses the date line, between the stations
    ((0.0, 30.0, -170.0, -175.0), True),      # wraps almost all the way round
    ((15.0, 30.0, 175.0, -170.0), True),      # wraps, east station exactly on the bound
])
def test_region_test(tree, root_log, closed, bounds, kept):
    tree.netcdf("x/ebas_20240115.nc", **STATIONS)
    result = load(tree, "ebas", region_bounds=bounds, debug=True)
    assert (len(result) == 1) is kept
    skip = "Skipping ebas_20240115.nc: no stations in selected region."
    assert (skip in [m for _, m in root_log()]) is not kept
    # Kept or not, the file was read and closed.
    assert len(closed) == 1 and files_held_open(tree) == []


@pytest.mark.parametrize("lon, bounds, kept", [
    (350.0, (40.0, 55.0, -15.0, 10.0), True),   # 10 W in a 0..360 file, bounds in -180..180
    (-10.0, (40.0, 55.0, 340.0, 360.0), True),  # the same the other way round
    (360.0, (40.0, 55.0, -5.0, 5.0), True),     # the zero meridian written as 360
    (-180.0, (40.0, 55.0, 170.0, 180.0), True),  # the date line written as -180
    (0.0, (40.0, 55.0, 180.0, -180.0), True),   # from the date line round to it: the globe
    (260.0, (40.0, 55.0, 170.0, -170.0), False),  # 100 W is not in a band across the date line
    # Bounds in the file's own convention, as before.
    (350.0, (40.0, 55.0, 340.0, 355.0), True),
    (350.0, (40.0, 55.0, 355.0, 359.0), False),
    (-10.0, (40.0, 55.0, -15.0, 10.0), True),
    (100.0, (40.0, 55.0, -15.0, 10.0), False),
    (-175.0, (40.0, 55.0, 170.0, -170.0), True),
])
def test_region_test_across_longitude_conventions(tree, root_log, closed, lon, bounds, kept):
    tree.netcdf("x/ebas_20240115.nc", lats=[48.0, 48.0, 30.0], lons=[np.nan, lon, lon])
    result = load(tree, "ebas", region_bounds=bounds, debug=True)
    assert (len(result) == 1) is kept
    skip = "Skipping ebas_20240115.nc: no stations in selected region."
    assert (skip in [m for _, m in root_log()]) is not kept
    # Kept or not, the file was read and closed.
    assert len(closed) == 1 and files_held_open(tree) == []


@pytest.mark.parametrize("fmt", ["NETCDF3_CLASSIC", "NETCDF3_64BIT"])
@pytest.mark.parametrize("records", [False, True], ids=["fixed", "records"])
@pytest.mark.parametrize("keep", [0.5, 0.99, -1, 40], ids=["half", "99%", "all but a byte",
                                                           "in the header"])
def test_classic_files_cut_short_are_refused_beside_whole_ones(tree, root_log, closed, fmt,
                                                               records, keep):
    encoding = {"unlimited_dims": ["time"]} if records else {}
    whole = tree.path("ebas/x/ebas_20240115.nc")
    xr.Dataset(
        {"PM2.5_density": (("time", "station"), np.arange(1.0, 801.0).reshape(400, 2))},
        coords={"latitude": ("station", [10.0, 20.0]), "longitude": ("station", [30.0, 40.0]),
                "time": ("time", np.arange(400) * 3600.0,
                         {"units": "seconds since 2024-01-15 00:00:00"})},
    ).to_netcdf(whole, format=fmt, **encoding)
    data = whole.read_bytes()
    n = len(data) - 1 if keep == -1 else keep if keep > 1 else int(len(data) * keep)
    cut = tree.path("ebas/x/ebas_20240116.nc")
    cut.write_bytes(data[:n])
    result = load(tree, "ebas", region_bounds=(0, 90, 0, 90))
    assert list(result) == [dt.datetime(2024, 1, 15)]
    np.testing.assert_array_equal(result[dt.datetime(2024, 1, 15)]["PM2.5_density"].values,
                                  np.arange(1.0, 801.0).reshape(400, 2))
    reason = (f"{n} bytes, within its header" if keep == 40 else f"{n} of {len(data)} bytes")
    assert warnings_of(root_log) == [f"Failed to load {cut}: file is truncated ({reason})"]
    assert closed == []  # the whole file is returned open; the one cut short is never opened


@pytest.mark.parametrize("ndims, length", [(500, 2**32 - 1), (1025, 1)])
def test_a_header_beyond_the_formats_limits_fails_its_file_with_the_librarys_line(
        tree, root_log, ndims, length):
    path = tree.path("ebas/x/ebas_20240115.nc")
    path.write_bytes(one_variable(ndims, length)[0])
    assert load(tree, "ebas") == {}
    [line] = warnings_of(root_log)
    assert line.startswith(f"Failed to load {path}: [Errno ") and line.endswith(f": '{path}'")
    assert "NetCDF: " in line


@pytest.mark.parametrize("fmt, read_whole", [
    ("NETCDF4", True), ("NETCDF4_CLASSIC", True),
    ("NETCDF3_CLASSIC", False), ("NETCDF3_64BIT", False),
])
@pytest.mark.parametrize("bounds", [None, (0.0, 90.0, 0.0, 90.0)])
def test_hdf5_files_are_read_whole_and_classic_files_returned_open(tree, closed, fmt,
                                                                   read_whole, bounds):
    station_netcdf(tree.path("ebas/x/ebas_20240115.nc"), [10.0, 20.0], [30.0, 40.0],
                   value=2.5, fmt=fmt)
    (ds,) = load(tree, "ebas", region_bounds=bounds).values()
    assert all(v._in_memory for v in ds.variables.values()) is read_whole
    assert (files_held_open(tree) == []) is read_whole
    assert len(closed) == read_whole
    np.testing.assert_array_equal(ds["PM2.5_density"].values, np.full((2, 4), 2.5))
    ds.close()
    assert files_held_open(tree) == []


@pytest.mark.parametrize("bounds, message", [
    ((0.0, 30.0, 160.0), "not enough values to unpack (expected 4, got 3)"),
    ((0.0, 30.0, 160.0, 180.0, 1.0), "too many values to unpack (expected 4)"),
    (7, "cannot unpack non-iterable int object"),
])
def test_bad_bounds_fail_the_file_and_close_it(tree, root_log, closed, bounds, message):
    p = tree.netcdf("x/ebas_20240115.nc", **STATIONS)
    assert load(tree, "ebas", region_bounds=bounds) == {}
    assert f"Failed to load {p}: {message}" in warnings_of(root_log)
    assert len(closed) == 1 and files_held_open(tree) == []


# Station files as a network delivers them, with a text coordinate (a variable-length string in
# the file), loaded three times in one process while every result is kept, as a notebook keeps
# them. HDF5 crashes the process when such a file is opened again while a handle to it is still
# open, so each load runs in a fresh process: a crash fails the test, not the suite.
RELOAD = textwrap.dedent("""
    import datetime as dt, json, os, sys
    import zeb.py.ingest as ingest

    base, workers = sys.argv[1], int(sys.argv[2])
    kept = []
    for bounds in (None, (47, 55.1, 5.9, 15.1), (35, 70, -10, 40)):
        kept.append(ingest.load_observations(base, dt.datetime(2024, 1, 1),
                                             dt.datetime(2024, 1, 2, 23), "ebas", bounds,
                                             max_workers=workers))
    held = [os.readlink(f"/proc/self/fd/{fd}") for fd in os.listdir("/proc/self/fd")
            if os.path.exists(f"/proc/self/fd/{fd}")]
    print(json.dumps({
        "loads": [{str(key): [str(ds["station_code"].values), ds["O3"].values.tolist()]
                   for key, ds in sorted(result.items())} for result in kept],
        "held": [path for path in held if path.startswith(base)],
    }))
""")


@pytest.mark.parametrize("workers", [1, 8])
def test_station_files_with_a_text_coordinate_load_again_while_kept(tree, workers):
    stations = {f"NO{i:04d}G": (44.0 + 1.5 * i, 2.0 + 2.0 * i) for i in range(8)}
    for i, (code, (lat, lon)) in enumerate(stations.items()):
        for day in (1, 2):
            xr.Dataset(
                {"O3": ("time", np.arange(24.0) + 100 * i + day)},
                coords={"time": pd.date_range(f"2024-01-0{day}", periods=24, freq="h"),
                        "station_code": ((), code), "latitude": ((), lat),
                        "longitude": ((), lon)},
            ).to_netcdf(tree.path(f"ebas/2024/{code}_2024010{day}.nc"), format="NETCDF4")
    run = subprocess.run([sys.executable, "-c", RELOAD, str(tree.base), str(workers)],
                         capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr[-2000:]
    out = json.loads(run.stdout.splitlines()[-1])

    def expected(lat_band, lon_band):
        # Of the files that share a date, the last in path order inside the region.
        inside = [(i, code) for i, (code, (lat, lon)) in enumerate(stations.items())
                  if lat_band[0] <= lat <= lat_band[1] and lon_band[0] <= lon <= lon_band[1]]
        i, code = inside[-1]
        return {f"2024-01-0{day} 00:00:00": [code, (np.arange(24.0) + 100 * i + day).tolist()]
                for day in (1, 2)}

    assert out["loads"] == [expected((-90, 90), (-180, 180)), expected((47, 55.1), (5.9, 15.1)),
                            expected((35, 70), (-10, 40))]
    assert out["held"] == []


def one_station_file(path, code, day, values, extra=None):
    """An ebas NETCDF4 file of one station and 24 hourly "O3" values, with a scalar text
    coordinate "station_code"; `extra(nc)` adds to it through netCDF4."""
    xr.Dataset(
        {"O3": ("time", np.asarray(values, dtype=float))},
        coords={"time": pd.date_range(f"2024-01-0{day}", periods=24, freq="h"),
                "station_code": ((), code), "latitude": ((), 46.5), "longitude": ((), 7.5)},
    ).to_netcdf(path, format="NETCDF4")
    if extra is not None:
        with netCDF4.Dataset(path, "a") as nc:
            extra(nc)
    return path


@pytest.mark.parametrize("workers", [1, 8])
def test_station_files_load_again_while_the_caller_holds_one_open(tree, workers):
    paths = [one_station_file(tree.path(f"ebas/2024/NO000{i}G_2024010{i}.nc"), f"NO000{i}G", i,
                              np.arange(24.0) + 100 * i) for i in (1, 2, 3)]
    run = run_holding(paths[0], f"""
        import contextlib, datetime as dt, io
        import zeb.py.ingest as ingest
        for _ in range(2):
            with contextlib.redirect_stdout(io.StringIO()):
                kept = ingest.load_observations({str(tree.base)!r}, dt.datetime(2024, 1, 1),
                                                dt.datetime(2024, 1, 3, 23), "ebas",
                                                max_workers={workers})
        print({{str(day): float(ds["O3"].sum()) for day, ds in sorted(kept.items())}})
    """)
    assert run.returncode == 0, run.stderr[-2000:]
    assert run.stdout.splitlines()[-1] == str(
        {f"2024-01-0{i} 00:00:00": float((np.arange(24.0) + 100 * i).sum()) for i in (1, 2, 3)})


def latin1_station_name(nc):
    """A text variable that says it is UTF-8 and holds Latin-1 ("Zürich")."""
    nc.createDimension("name_length", 6)
    name = nc.createVariable("station_name", "S1", ("name_length",))
    name._Encoding = "utf-8"
    name[:] = np.frombuffer("Zürich".encode("latin-1"), dtype="S1")


def station_file_with_a_corrupt_chunk(path, name):
    """A NETCDF4 file of 24 stations whose variable `name` (of "O3", "aux", "latitude",
    "longitude", or another beside them) cannot be read: its one compressed chunk is overwritten. Its values are random
    whole numbers, which deflate keeps as they are, so that a file that differs only in them
    shows where the chunk lies."""
    def written(seed):
        values = {"O3": np.arange(24.0), "aux": np.zeros(24),
                  "latitude": np.linspace(40.0, 63.0, 24), "longitude": np.full(24, 10.0)}
        values[name] = np.random.default_rng(seed).integers(0, 2**62, 24)
        xr.Dataset({k: ("station", v) for k, v in values.items()},
                   coords={"time": ((), 0.0, {"units": "hours since 2024-01-01"})},
                   ).set_coords(["latitude", "longitude"]).to_netcdf(
                       path, format="NETCDF4", encoding={name: {"zlib": True}})
        return path.read_bytes()

    other, data = written(1), bytearray(written(2))
    differ = [i for i, (a, b) in enumerate(zip(other, data)) if a != b]
    assert len(other) == len(data) and differ, "the chunk is not where it was looked for"
    data[differ[0]:differ[-1] + 1] = bytes(b ^ 0xFF for b in data[differ[0]:differ[-1] + 1])
    path.write_bytes(bytes(data))
    return path


LEFT_OUT = "Variables of {} left out, as they cannot be read: {}"


def test_variables_that_cannot_be_read_are_left_out_of_their_file(tree, root_log):
    name = one_station_file(tree.path("ebas/2024/CH0002G_20240102.nc"), "CH0002G", 2,
                            np.arange(24.0) + 200, latin1_station_name)
    chunk = station_file_with_a_corrupt_chunk(tree.path("ebas/2024/ebas_20240103.nc"), "aux")
    result = load(tree, "ebas", end=dt.datetime(2024, 1, 3, 23))
    assert {str(k): float(ds["O3"].sum()) for k, ds in result.items()} == {
        "2024-01-02 00:00:00": 5076.0, "2024-01-03 00:00:00": 276.0}
    assert "station_name" not in result[dt.datetime(2024, 1, 2)].variables
    assert "aux" not in result[dt.datetime(2024, 1, 3)].variables
    assert sorted(warnings_of(root_log)) == sorted([
        LEFT_OUT.format(name, "'station_name' ('utf-8' codec can't decode byte 0xfc in position "
                              "1: invalid start byte)"),
        LEFT_OUT.format(chunk, "'aux' (NetCDF: HDF error)"),
    ])
    assert files_held_open(tree) == []


@pytest.mark.parametrize("name", ["latitude", "longitude"])
def test_a_file_whose_stations_cannot_be_placed_fails_as_before(tree, root_log, name):
    path = station_file_with_a_corrupt_chunk(tree.path("ebas/2024/ebas_20240103.nc"), name)
    assert load(tree, "ebas") == {}
    assert warnings_of(root_log) == [f"Failed to load {path}: NetCDF: HDF error"]
    assert files_held_open(tree) == []


# The network's time field is what the station extraction reads a file's times from: a castnet
# file whose DATEON cannot be read fails, as one whose "time" cannot.
def test_a_file_whose_time_field_cannot_be_read_fails(tree, root_log):
    path = station_file_with_a_corrupt_chunk(tree.path("castnet/2024/castnet_20240103.nc"),
                                             "DATEON")
    assert load(tree, "castnet") == {}
    assert warnings_of(root_log) == [f"Failed to load {path}: NetCDF: HDF error"]
    assert files_held_open(tree) == []


# HDF5 finds a compression filter through HDF5_PLUGIN_PATH, which it reads once per process: a
# machine whose HDF5 lacks zstd is a process started with a folder that does not hold it.
ZSTD_LOAD = textwrap.dedent("""
    import contextlib, datetime as dt, io, logging, sys
    import zeb.py.ingest as ingest

    logging.basicConfig(level=logging.WARNING, format="%(message)s", stream=sys.stdout)
    with contextlib.redirect_stdout(io.StringIO()):  # the progress bar
        result = ingest.load_observations(sys.argv[1], dt.datetime(2024, 1, 1),
                                          dt.datetime(2024, 1, 3), "ebas")
    # The workers finish in any order: the datasets in the order of their dates.
    print({str(k): [float(ds["O3"].sum()), sorted(ds.variables)]
           for k, ds in sorted(result.items())})
""")


@pytest.mark.skipif(not netCDF4.__has_zstandard_support__,
                    reason="this netCDF4 cannot write zstd (its wheel has no zstd filter)")
def test_a_variable_whose_filter_hdf5_lacks_is_left_out(tree, tmp_path):
    def zstd_aux(nc):
        nc.createVariable("aux", "f8", ("time",), compression="zstd")[:] = np.arange(24.0)

    zstd = one_station_file(tree.path("ebas/2024/CH0001G_20240101.nc"), "CH0001G", 1,
                            np.arange(24.0) + 100, zstd_aux)
    name = one_station_file(tree.path("ebas/2024/CH0002G_20240102.nc"), "CH0002G", 2,
                            np.arange(24.0) + 200, latin1_station_name)
    (tmp_path / "no filters").mkdir()
    run = subprocess.run([sys.executable, "-c", ZSTD_LOAD, str(tree.base)], capture_output=True,
                         text=True, timeout=300,
                         env={**os.environ, "HDF5_PLUGIN_PATH": str(tmp_path / "no filters")})
    assert run.returncode == 0, run.stderr[-2000:]
    *lines, result = run.stdout.splitlines()
    kept = ["O3", "latitude", "longitude", "station_code", "time"]
    assert result == str({"2024-01-01 00:00:00": [2676.0, kept],
                          "2024-01-02 00:00:00": [5076.0, kept]})
    assert sorted(lines) == sorted([
        LEFT_OUT.format(zstd, "'aux' (NetCDF: Filter error: undefined filter encountered)"),
        LEFT_OUT.format(name, "'station_name' ('utf-8' codec can't decode byte 0xfc in position "
                              "1: invalid start byte)"),
    ])


def test_netcdf_without_station_coordinates_fails_only_with_bounds(tree, root_log, closed):
    p = tree.path("ebas/x/ebas_20240115.nc")
    xr.Dataset({"v": ("t", [1.0, 2.0])}).to_netcdf(p)
    assert len(load(tree, "ebas")) == 1 and len(closed) == 1
    assert load(tree, "ebas", region_bounds=(0, 1, 0, 1)) == {}
    assert f"Failed to load {p}: \"No variable named 'latitude'." in " ".join(
        warnings_of(root_log))
    assert len(closed) == 2 and files_held_open(tree) == []


# ---------------------------------------------------------------------------------------------
# NetCDF files whose times miss the period

VALUE_NAMES = {"ebas": "ozone_density", "airnow": "OZONE"}
STATION = {"lat": 46.5, "lon": 7.5, "site_id": "DE0001", "site_name": "Jungfraujoch",
           "elevation": 3580.0}


def hourly_station_file(path, obs_type, first, last, fmt):
    """One station's hourly values from `first` to `last`, in hours since 2024-01-01."""
    times = pd.date_range(first, last, freq="h")
    hours = (times - pd.Timestamp("2024-01-01")) / pd.Timedelta(hours=1)
    path.parent.mkdir(parents=True, exist_ok=True)
    xr.Dataset(
        {VALUE_NAMES[obs_type]: ("time", np.arange(1.0, len(times) + 1))},
        coords={"time": ("time", hours.to_numpy(), {"units": "hours since 2024-01-01"}),
                "latitude": ((), STATION["lat"]), "longitude": ((), STATION["lon"]),
                "station_code": ((), STATION["site_id"])},
    ).to_netcdf(path, format=fmt)


# Files that a period selects, by the span their name stands for or undated, whose times hold
# none of it: each case the files with their first and last hour, the period, and the rows of
# each file read, under its key.
MISSED_PERIODS = [
    ("a day whose hours end before a period that starts late in it", "ebas",
     {"2024/ebas_20240102.nc": ("2024-01-02 00:00", "2024-01-02 20:00"),
      "2024/ebas_20240103.nc": ("2024-01-03 00:00", "2024-01-03 23:00")},
     (dt.datetime(2024, 1, 2, 22), dt.datetime(2024, 1, 3, 23)), {dt.datetime(2024, 1, 3): 24}),
    ("an undated file of last December", "ebas",
     {"sites/DE0001.nc": ("2023-12-01 00:00", "2023-12-31 23:00"),
      "2024/ebas_20240110.nc": ("2024-01-10 00:00", "2024-01-10 23:00")},
     (dt.datetime(2024, 1, 1), dt.datetime(2024, 1, 31, 23)), {dt.datetime(2024, 1, 10): 24}),
    ("a month whose records start after the period", "airnow",
     {"2024/airnow_202401.nc": ("2024-01-01 00:00", "2024-01-31 23:00"),
      "2024/airnow_202402.nc": ("2024-02-10 00:00", "2024-02-29 23:00")},
     (dt.datetime(2024, 1, 25), dt.datetime(2024, 2, 5)), {dt.datetime(2024, 1, 1): 744}),
]


@pytest.mark.parametrize("workers", [1, 8])
@pytest.mark.parametrize("fmt", ["NETCDF4", "NETCDF3_CLASSIC"])
@pytest.mark.parametrize("obs_type, files, period, rows", [c[1:] for c in MISSED_PERIODS],
                         ids=[c[0] for c in MISSED_PERIODS])
def test_netcdf_files_whose_times_miss_the_period_are_left_out(tree, root_log, obs_type, files,
                                                               period, rows, fmt, workers):
    paths = {rel: tree.path(f"{obs_type}/{rel}") for rel in files}
    for rel, (first, last) in files.items():
        hourly_station_file(paths[rel], obs_type, first, last, fmt)
    result = load(tree, obs_type, *period, debug=True, max_workers=workers)
    # A file with a time in the period arrives whole.
    assert {key: ds.sizes["time"] for key, ds in result.items()} == rows
    kept = {str(ds.encoding["source"]) for ds in result.values()}
    skipped = [f"Skipping {p.name}: no data in selected date range." for p in paths.values()
               if str(p) not in kept]
    assert len(skipped) == len(files) - len(rows)
    assert set(skipped) <= {m for _, m in root_log()}
    assert set(files_held_open(tree)) <= kept  # the files left out are closed
    # The station's values come out of what was loaded, none of it past the period.
    series, means = stations.extract_station_values(list(result.values()), [dict(STATION)],
                                                    "O3", *period, obs_type)
    values = np.asarray(series[0]["O3"], dtype=float)
    assert np.isfinite(values).any() and np.isfinite(means[0]["O3"])


# A station file's times against the period 2024-01-02 22:00 .. 2024-01-03 (a midnight end,
# which the station extraction reads as its whole day, to 23:59:59), and whether the file is
# read. The units are written in full ("<unit> since 2024-01-02 00:00:00") or otherwise
# ("2024-1-2 0:00:00"): both must be read alike. Numbers with a fraction decode to the nearest
# millisecond.
MS = 1e-3 / 3600  # a millisecond in hours
LAST_SECOND = 48 - 1 / 3600  # 2024-01-03 23:59:59 in hours
TIMES_AND_PERIOD = [
    ("a day that ends before the start", "hours", np.arange(21.0), None, False),
    ("its last hour at the start", "hours", np.arange(23.0), None, True),
    ("the end day's last hour", "hours", [47.0], None, True),
    ("the end day's last second", "hours", [LAST_SECOND], None, True),
    ("the next day's first hour", "hours", [48.0], None, False),
    ("on both sides, none within", "hours", [20.0, 48.0], None, False),
    ("0.4 ms before the start, decoded onto it", "hours", [22 - 0.4 * MS], None, True),
    ("0.6 ms before the start", "hours", [22 - 0.6 * MS], None, False),
    ("0.4 ms after the end, decoded onto it", "hours", [LAST_SECOND + 0.4 * MS], None, True),
    ("0.6 ms after the end", "hours", [LAST_SECOND + 0.6 * MS], None, False),
    ("missing times only", "hours", [np.nan], None, False),
    ("one time within among missing ones", "hours", [np.nan, 30.0], None, True),
    ("whole seconds up to the start", "seconds",
     np.arange(0, 22 * 3600 + 1, 3600, dtype="int64"), None, True),
    # Whole numbers are not rounded: 0.4 ms before the start stays before it.
    ("whole nanoseconds 0.4 ms before the start", "nanoseconds",
     np.array([22 * 3600 * 10**9 - 400_000], dtype="int64"), None, False),
    ("whole minutes up to an hour before it", "minutes", np.arange(0, 21 * 60 + 1, 60), None,
     False),
    ("proleptic Gregorian days within", "days", [1.5], "proleptic_gregorian", True),
    ("noleap days within", "days", [1.5], "noleap", True),
    ("noleap days before", "days", [0.5], "noleap", False),
    ("360-day days within", "days", [1.95], "360_day", True),
]


TIMES_AND_PERIOD_BOUNDS = (dt.datetime(2024, 1, 2, 22), dt.datetime(2024, 1, 3))


def times_file(path, units, values, calendar):
    attrs = {"units": units} if calendar is None else {"units": units, "calendar": calendar}
    values = np.asarray(values)
    xr.Dataset({"O3": ("time", np.ones(values.size))},
               coords={"time": ("time", values, attrs), "latitude": ((), 46.5),
                       "longitude": ((), 7.5)}).to_netcdf(path)


@pytest.mark.parametrize("unit, values, calendar, read", [c[1:] for c in TIMES_AND_PERIOD],
                         ids=[c[0] for c in TIMES_AND_PERIOD])
def test_a_netcdf_file_is_read_where_a_time_of_it_lies_in_the_period(tree, unit, values,
                                                                     calendar, read):
    path = tree.path("ebas/n/ebas_20240102.nc")
    for since in ("2024-01-02 00:00:00", "2024-1-2 0:00:00"):
        times_file(path, f"{unit} since {since}", values, calendar)
        result = load(tree, "ebas", *TIMES_AND_PERIOD_BOUNDS)
        assert (len(result) == 1) is read, since
        if read:
            assert result[dt.datetime(2024, 1, 2)].sizes["time"] == len(values)


# Times that cannot be decoded (the extraction says why, on the datasets it is given): the file
# is read as before, whole.
@pytest.mark.parametrize("time", [
    pytest.param(("time", [1.0, 2.0], {"units": "hours since the start"}), id="no date"),
    pytest.param(("time", [1.0, 2.0]), id="no units"),
    pytest.param(("time", ["2024-01-02 23:00", "2024-01-03 00:00"],
                  {"units": "hours since 2024-01-02"}), id="texts"),
    pytest.param(None, id="no time variable"),
])
def test_a_netcdf_file_whose_times_cannot_be_decoded_is_read_whole(tree, time):
    coords = {"latitude": ((), 46.5), "longitude": ((), 7.5)}
    if time is not None:
        coords["time"] = time
    xr.Dataset({"O3": ("time", [1.0, 2.0])}, coords=coords).to_netcdf(
        tree.path("ebas/n/ebas_20240103.nc"))
    result = load(tree, "ebas", *TIMES_AND_PERIOD_BOUNDS)
    assert list(result) == [dt.datetime(2024, 1, 3)]
    assert result[dt.datetime(2024, 1, 3)].sizes["time"] == 2


# The time variable's reading fails: an error of decoding leaves the file whole, as above; a
# failure of the machine fails the file, and an interrupt stops the load.
@pytest.mark.parametrize("error, read_whole", [(ValueError, True), (MemoryError, False),
                                               (KeyboardInterrupt, None)])
def test_only_what_decoding_raises_leaves_a_netcdf_file_whole(tree, root_log, monkeypatch,
                                                              error, read_whole):
    import zeb.py.utils as utils

    def fails(ds, name):
        raise error("no units today")

    monkeypatch.setattr(utils, "get_time_units", fails)
    times_file(tree.path("ebas/n/ebas_20240103.nc"), "hours since 2024-01-02", [20.0], None)
    if read_whole is None:
        with pytest.raises(error):
            load(tree, "ebas", *TIMES_AND_PERIOD_BOUNDS)
        return
    result = load(tree, "ebas", *TIMES_AND_PERIOD_BOUNDS)
    assert (list(result) == [dt.datetime(2024, 1, 3)]) is read_whole
    failed = [m for m in warnings_of(root_log) if m.startswith("Failed to load")]
    assert failed == ([] if read_whole else [f"Failed to load {tree.base}/ebas/n/"
                                              f"ebas_20240103.nc: no units today"])


# ---------------------------------------------------------------------------------------------
# The loader and the station extraction read a file's times alike

# The end of the period given three ways: the station run reads each as 3 January whole (a
# midnight end as its day), and so must the loader's test of a file's times.
ENDS = [pytest.param(dt.datetime(2024, 1, 3), id="midnight"),
        pytest.param(dt.datetime(2024, 1, 3, 23), id="23:00"),
        pytest.param(dt.date(2024, 1, 3), id="date")]


def station_file(path, hours, units="hours since 2024-01-01 00:00:00", calendar=None):
    """The values 1, 2, ... of the station STATION at `hours` (numbers in `units`)."""
    attrs = {"units": units} if calendar is None else {"units": units, "calendar": calendar}
    hours = np.asarray(hours)
    xr.Dataset({"ozone_density": ("time", np.arange(1.0, hours.size + 1))},
               coords={"time": ("time", hours, attrs), "latitude": ((), STATION["lat"]),
                       "longitude": ((), STATION["lon"])}).to_netcdf(path)


def station_run(tree, obs_type, variable, end, start=START):
    """The loader over the network's files from `start`, then the station extraction over
    what it gave: the keys loaded and the station's hourly values where it has one."""
    result = load(tree, obs_type, start, end)
    series, _ = stations.extract_station_values(list(result.values()), [dict(STATION)],
                                                variable, start, end, obs_type)
    hourly = pd.Series(series[0][variable], index=pd.DatetimeIndex(series[0]["time"]),
                       dtype=float)
    return sorted(result), hourly.dropna()


def hours_of(day, hours):
    """Times of 2024-01-<day> at `hours` o'clock."""
    return pd.DatetimeIndex([pd.Timestamp(2024, 1, day) + pd.Timedelta(hours=h) for h in hours])


# The files of 3 January that hold no time at its midnight: a daily mean stamped at noon, and
# hours stamped at their end (01:00 to 23:00), in plain units, in a model calendar and in
# units with a zone.
END_DAY_FILES = [
    ("a daily mean at noon", [12], "hours since 2024-01-03 00:00:00", None),
    ("hours ending 01:00 to 23:00", range(1, 24), "hours since 2024-01-03 00:00:00", None),
    ("noleap hours", range(1, 24), "hours since 2024-01-01 00:00:00", "noleap"),
    ("hours since a zoned time", range(1, 24), "hours since 2024-01-03T00:00:00Z", None),
]


@pytest.mark.parametrize("end", ENDS)
@pytest.mark.parametrize("hours, units, calendar", [c[1:] for c in END_DAY_FILES],
                         ids=[c[0] for c in END_DAY_FILES])
def test_the_end_day_reaches_the_station_run_however_the_end_is_given(tree, hours, units,
                                                                      calendar, end):
    for day in (1, 2):
        station_file(tree.path(f"ebas/2024/ebas_2024010{day}.nc"), [(day - 1) * 24 + 12])
    offset = 48 if units.startswith("hours since 2024-01-01") else 0
    station_file(tree.path("ebas/2024/ebas_20240103.nc"), [offset + h for h in hours], units,
                 calendar)
    keys, values = station_run(tree, "ebas", "O3", end)
    assert keys == [dt.datetime(2024, 1, day) for day in (1, 2, 3)]
    assert values.index.equals(hours_of(1, [12]).append(hours_of(2, [12]))
                               .append(hours_of(3, hours)))
    assert values.tolist() == [1.0, 1.0] + list(np.arange(1.0, len(hours) + 1))


# The period 1 January to 2 January (taken in whole, as a midnight end is) given as bounds of
# every kind: each names the instants that naive datetimes in UTC name, to the loader and to the
# station run alike.
UTC_PLUS_1 = dt.timezone(dt.timedelta(hours=1))
BOUND_KINDS = [
    ("naive datetimes", dt.datetime(2024, 1, 1), dt.datetime(2024, 1, 2)),
    ("dates", dt.date(2024, 1, 1), dt.date(2024, 1, 2)),
    ("aware datetimes in UTC", dt.datetime(2024, 1, 1, tzinfo=dt.timezone.utc),
     dt.datetime(2024, 1, 2, tzinfo=dt.timezone.utc)),
    ("aware datetimes an hour east", dt.datetime(2024, 1, 1, 1, tzinfo=UTC_PLUS_1),
     dt.datetime(2024, 1, 2, 1, tzinfo=UTC_PLUS_1)),
    ("Timestamps in UTC", pd.Timestamp("2024-01-01", tz="UTC"),
     pd.Timestamp("2024-01-02", tz="UTC")),
    ("texts an hour east", "2024-01-01T01:00+01:00", "2024-01-02T01:00:00+01:00"),
    ("texts in Z", "2024-01-01T00:00Z", "2024-01-02T00:00:00Z"),
    ("a naive start, a zoned end", dt.datetime(2024, 1, 1),
     pd.Timestamp("2024-01-02 01:00", tz="+01:00")),
]


@pytest.mark.parametrize("start, end", [c[1:] for c in BOUND_KINDS],
                         ids=[c[0] for c in BOUND_KINDS])
def test_bounds_of_every_kind_name_the_same_instants_to_the_loader_and_the_station_run(
        tree, start, end):
    station_file(tree.path("ebas/2024/ebas_20240101.nc"), [0.0, 12.0])
    station_file(tree.path("ebas/2024/ebas_20240102.nc"), [36.0, 47.0])
    station_file(tree.path("ebas/sites/DE0001.nc"), [54.0])  # the day after: left out
    keys, values = station_run(tree, "ebas", "O3", end, start=start)
    assert keys == [dt.datetime(2024, 1, 1), dt.datetime(2024, 1, 2)]
    assert values.index.equals(hours_of(1, [0, 12]).append(hours_of(2, [12, 23])))
    assert values.tolist() == [1.0, 2.0, 1.0, 2.0]


def castnet_netcdf(path, dateon, time):
    """A castnet station file in NetCDF: its times in DATEON (days since 1980-01-01, as the
    network writes them), and beside them a variable "time" in hours since 2024-01-01."""
    n = len(dateon)
    along = ("DATEON", np.full(n, STATION["lat"]))
    xr.Dataset({"SO4_CONC": ("DATEON", np.arange(1.0, n + 1))},
               coords={"DATEON": ("DATEON", np.asarray(dateon, dtype=float),
                                  {"units": "days since 1980-01-01 00:00:00"}),
                       "time": ("DATEON", np.asarray(time, dtype=float),
                                {"units": "hours since 2024-01-01 00:00:00"}),
                       "LATITUDE": along,
                       "LONGITUDE": ("DATEON", np.full(n, STATION["lon"]))}).to_netcdf(path)


@pytest.mark.parametrize("end", ENDS)
def test_the_networks_time_field_decides_which_netcdf_files_are_loaded(tree, end):
    jan_2 = (pd.Timestamp("2024-01-02") - pd.Timestamp("1980-01-01")).days
    # Its DATEON in the period, its "time" a month before it: loaded.
    castnet_netcdf(tree.path("castnet/2024/castnet_20240102.nc"), [jan_2 + 0.25, jan_2 + 0.5],
                   [-744.0, -743.0])
    # Its DATEON a year before the period, its "time" in it: the extraction would stop there.
    castnet_netcdf(tree.path("castnet/2024/castnet_20240103.nc"), [jan_2 - 366, jan_2 - 365],
                   [50.0, 51.0])
    keys, values = station_run(tree, "castnet", "SO4", end)
    assert keys == [dt.datetime(2024, 1, 2)]
    assert values.index.equals(hours_of(2, [6, 12])) and values.tolist() == [1.0, 2.0]


# A calendar attribute that is empty names no calendar, for the loader as for the extraction:
# a file of hours before the period is left out, and one of hours in it is read.
@pytest.mark.parametrize("end", ENDS)
@pytest.mark.parametrize("calendar", ["", None], ids=["empty calendar", "no calendar"])
def test_an_empty_calendar_is_read_as_none_by_the_loader_and_the_extraction(tree, calendar,
                                                                             end):
    station_file(tree.path("ebas/2024/ebas_20240102.nc"), [36.0], calendar=calendar)
    station_file(tree.path("ebas/sites/DE0001.nc"), [-30.0, -29.0], calendar=calendar)
    keys, values = station_run(tree, "ebas", "O3", end)
    assert keys == [dt.datetime(2024, 1, 2)]
    assert values.index.equals(hours_of(2, [12])) and values.tolist() == [1.0]


# References on both sides of the years pandas' decoding takes (1678 to 2261), whose spans of
# 292 years at most do not reach 2024 from before 1732; the station's times are counted from
# them, days with their hour as a fraction, seconds as whole numbers.
REFERENCES = ["1600-01-01", "1678-01-01", "1700-01-01", "1731-01-01", "1732-01-01",
              "1970-01-01"]


@pytest.mark.parametrize("calendar", ["standard", "proleptic_gregorian"])
@pytest.mark.parametrize("unit", ["days", "hours", "seconds"])
@pytest.mark.parametrize("reference", REFERENCES)
def test_times_however_far_from_their_reference_reach_the_station_run(tree, reference, unit,
                                                                       calendar):
    def counted(*times):
        spans = [t - dt.datetime.fromisoformat(reference) for t in times]
        numbers = np.array([span / dt.timedelta(**{unit: 1}) for span in spans])
        return numbers.astype("int64") if unit == "seconds" else numbers

    units = f"{unit} since {reference}"
    end = dt.datetime(2024, 1, 3, 12)
    station_file(tree.path("ebas/2024/ebas_20240102.nc"),
                 counted(dt.datetime(2024, 1, 2, 6), dt.datetime(2024, 1, 2, 12)), units, calendar)
    # After the end, within the day after it that the extraction's window takes in.
    station_file(tree.path("ebas/2024/ebas_20240103.nc"),
                 counted(dt.datetime(2024, 1, 3, 6), dt.datetime(2024, 1, 3, 18)), units, calendar)
    station_file(tree.path("ebas/sites/DE0001.nc"), counted(dt.datetime(2023, 12, 31, 12)), units,
                 calendar)
    keys, values = station_run(tree, "ebas", "O3", end)
    assert keys == [dt.datetime(2024, 1, 2), dt.datetime(2024, 1, 3)]
    assert values.index.equals(hours_of(2, [6, 12]).append(hours_of(3, [6])))
    assert values.tolist() == [1.0, 2.0, 1.0]


# Times about the bounds of the period 28 February 22:00 to 29 February (the extraction's
# window 2024-02-28 22:00 .. 2024-02-29 23:59:59, or to 1 March 22:59:59 for an end at 23:00),
# in hours since 2024-02-28 00:00 of the file's calendar: 29 February is no day of "noleap",
# "360_day" has a 30th, and a time the package cannot hold makes the decoding fail.
NEAR_THE_BOUNDS = {
    "before": [21.0],
    "0.4 ms before the start": [22 - 0.4 * MS],
    "0.6 ms before the start": [22 - 0.6 * MS],
    "inside": [30.0],
    "the end day's last second": [LAST_SECOND],
    "0.4 ms after it": [LAST_SECOND + 0.4 * MS],
    "0.6 ms after it": [LAST_SECOND + 0.6 * MS],
    "the next day": [50.0],
    "the next day's last hour": [71.0],
    "missing, and after": [np.nan, 95.0],
    "whole hours": np.array([20, 21], dtype="int32"),
    "before, and beyond 2262": [21.0, 3e6],
    "infinite, and before": [np.inf, 21.0],
}
UNIT_SPELLINGS = ["hours since 2024-02-28 00:00:00", "hours since 2024-02-28T00:00:00Z",
                  "hours since 2024-2-28", "hours since 2024-02-28 00:00:00.000001"]
# References more than 292 years before those times, with their unit's count in an hour.
FAR_REFERENCES = {"hours since 1700-01-01 00:00:00": 1, "seconds since 1678-01-01": 3600}


def counted_from(units, calendar, hours):
    """The times `hours` since 2024-02-28 00:00 as numbers in the far reference `units` of
    `calendar` (of the standard one where it names none); whole numbers stay whole."""
    name = calendar if calendar not in (None, "", "no such calendar") else "standard"
    at = cftime.date2num(cftime.datetime(2024, 2, 28, calendar=name), units, calendar=name)
    hours = np.asarray(hours)
    if hours.dtype.kind == "i":
        return hours.astype("int64") * FAR_REFERENCES[units] + int(at)
    return at + hours * FAR_REFERENCES[units]


@pytest.mark.parametrize("end", [dt.datetime(2024, 2, 29), dt.datetime(2024, 2, 29, 23)],
                         ids=["midnight", "23:00"])
@pytest.mark.parametrize("calendar", [None, "", "gregorian", "proleptic_gregorian", "noleap",
                                      "all_leap", "360_day", "julian", "no such calendar"])
def test_the_loader_leaves_out_exactly_the_files_on_which_the_extraction_stops(
        tree, root_log, calendar, end):
    start = dt.datetime(2024, 2, 28, 22)
    paths = []
    for spelling, units in enumerate(UNIT_SPELLINGS + list(FAR_REFERENCES)):
        for case, hours in enumerate(NEAR_THE_BOUNDS.values()):
            if units in FAR_REFERENCES:
                hours = counted_from(units, calendar, hours)
            paths.append(tree.path(f"ebas/sites/{spelling}_{case}.nc"))
            station_file(paths[-1], hours, units, calendar)
    load(tree, "ebas", start, end, debug=True)
    messages = [m for _, m in root_log()]
    assert not [m for m in messages if m.startswith("Failed to load")]
    left_out = {m.split()[1][:-1] for m in messages
                if m.endswith("no data in selected date range.")}
    stopped = set()
    for path in paths:
        with xr.open_dataset(path, decode_times=False) as ds:
            try:
                stations.extract_station_timeseries(
                    ds, None, "time", "ozone_density", STATION["lat"], STATION["lon"],
                    "latitude", "longitude", "DE0001", "O3", 0.05, start, end)
            except SystemExit:
                line = root_log()[-1][1]
                if line.endswith(": Expected time range not found in dataset."):
                    stopped.add(path.name)
    assert left_out == stopped
    # Every reference stops it on the same times, however far it lies from them.
    cases = [{name for name in stopped if name.startswith(f"{spelling}_")}
             for spelling in range(len(UNIT_SPELLINGS) + len(FAR_REFERENCES))]
    assert all({n.split("_")[1] for n in c} == {n.split("_")[1] for n in cases[0]}
               for c in cases)
    # Times that no reading decodes (the calendar's name) leave every file whole.
    assert (0 < len(left_out) < len(paths)) is (calendar != "no such calendar")


# ---------------------------------------------------------------------------------------------
# Files that share a key


def ordered_completion(reverse):
    """as_completed that hands futures back in (reversed) submission order."""

    def as_completed(futures):
        futures = list(futures)
        concurrent.futures.wait(futures)
        return iter(futures[::-1] if reverse else futures)

    return as_completed


@pytest.mark.parametrize("reverse", [False, True])
def test_same_key_keeps_the_file_last_in_path_order(tree, root_log, monkeypatch, closed,
                                                    reverse):
    monkeypatch.setattr(ingest, "as_completed", ordered_completion(reverse))
    first = tree.csv("a/castnet_20240115.csv", times=pd.date_range("2024-01-15", periods=1))
    last = tree.csv("b/castnet_20240115.csv", times=pd.date_range("2024-01-15", periods=2))
    undated = [tree.csv(f"{d}/castnet_site.csv", times=pd.date_range("2024-01-20", periods=n))
               for d, n in (("a", 3), ("b", 4), ("c", 5))]
    result = load(tree)
    assert {k: v.sizes["DATEON"] for k, v in result.items()} == {
        dt.datetime(2024, 1, 15): 2, START: 5}
    dropped = sorted(w for w in warnings_of(root_log) if w.startswith("Dropping dataset of "))
    assert dropped == sorted([
        f"Dropping dataset of {first}: same key 2024-01-15 00:00:00 as {last}",
        f"Dropping dataset of {undated[0]}: same key {START} as "
        f"{undated[2] if reverse else undated[1]}",
        f"Dropping dataset of {undated[1]}: same key {START} as {undated[2]}",
    ])
    assert len(closed) == 3
    # Keys keep the position of their first storing, in completion order.
    assert list(result) == ([START, dt.datetime(2024, 1, 15)] if reverse
                            else [dt.datetime(2024, 1, 15), START])


# ---------------------------------------------------------------------------------------------
# Debug diagnostics of the first dataset


@pytest.fixture
def summaries(monkeypatch):
    seen = []
    monkeypatch.setattr(ingest, "summarize_observation_dataset",
                        lambda ds, path, debug=None: seen.append((ds, path, debug)))
    return seen


@pytest.mark.parametrize("debug, reverse", [(False, False), (True, False), (True, True)],
                         ids=["quiet", "in-order", "last-file-done-first"])
def test_summary_only_for_the_first_dataset(tree, summaries, root_log, caplog, monkeypatch,
                                            debug, reverse):
    # The first file in path order is described, whichever file finished first.
    monkeypatch.setattr(ingest, "as_completed", ordered_completion(reverse))
    paths = [tree.csv(f"a/castnet_202401{day}.csv") for day in (15, 16, 17)]
    result = load(tree, debug=debug)
    if not debug:
        assert summaries == []
        return
    ((ds, path, flag),) = summaries
    assert flag is True and ds is result[dt.datetime(2024, 1, 15)]
    assert path == str(paths[0])
    # The diagnostics run on the calling thread; workers log beside them.
    messages = [r.getMessage() for r in caplog.records if r.threadName == "MainThread"]
    at = messages.index("First 5 time steps:")
    assert messages[at + 1:at + 5] == [
        "SITE_ID: ['ABC124' 'ABC124' 'ABC124' 'ABC124' 'ABC124']",
        "DATEOFF: ['01/15/2024 01:00:00' '01/15/2024 02:00:00' '01/15/2024 03:00:00'\n"
        " '01/15/2024 04:00:00' '01/15/2024 05:00:00']",
        "ELEVATION: [1600. 1600. 1600. 1600. 1600.]",
        "SO4_CONC: [0.5 1.5 2.5 3.5 4.5]",
    ]
    # "DATEON" is the time coordinate here, not "time": no resolution line.
    assert not any(m.startswith("Inferred time resolution") for m in messages)


@pytest.mark.parametrize("step, resolution", [
    (3600.0, "Hourly"), (86400.0, "Daily"), (30 * 86400.0, "Monthly or coarser")])
def test_time_resolution_of_first_dataset(tree, summaries, root_log, step, resolution):
    tree.netcdf("x/ebas_20240115.nc", step_seconds=step)
    load(tree, "ebas", debug=True)
    messages = [m for _, m in root_log()]
    assert ("PM2.5_density: [Error displaying values] Dimensions {'DATEON'} do not exist. "
            "Expected one or more of ('station', 'time')") in messages
    assert f"Inferred time resolution: {resolution}" in messages


@pytest.mark.parametrize("break_it", ["summary", "time"])
def test_diagnostics_never_fail_the_load(tree, root_log, monkeypatch, break_it):
    if break_it == "summary":
        def summary(ds, path, debug=None):
            raise RuntimeError("summary broke")
        monkeypatch.setattr(ingest, "summarize_observation_dataset", summary)
        message = "summary broke"
    else:
        message = "Dimension 'time' not found"
    # A "time" coordinate that is no dimension makes the resolution step fail.
    ds = xr.Dataset({"v": ("t", [1.0, 2.0])}, coords={"time": ("t", [0.0, 3600.0])})
    p = tree.path("ebas/x/ebas_20240115.nc")
    ds.to_netcdf(p)
    tree.netcdf("x/ebas_20240116.nc")
    monkeypatch.setattr(ingest, "as_completed", ordered_completion(False))
    result = load(tree, "ebas", debug=True)
    assert len(result) == 2
    (warning,) = [w for w in warnings_of(root_log) if w.startswith("Diagnostics")]
    assert warning.startswith(f"Diagnostics of the first dataset failed for {p}: ")
    assert message in warning
    assert [m for _, m in root_log()][-1].startswith("End:   ****")


# ---------------------------------------------------------------------------------------------
# Many threads at once


def test_concurrent_loads_match_a_single_worker(tree, capfd):
    base = dt.datetime(2024, 1, 1)
    for i in range(40):
        day = base + dt.timedelta(hours=6 * i)
        tree.netcdf(f"n{i % 3}/ebas_{day:%Y%m%d%H}.nc", lats=[10.0 + i, 50.0],
                    lons=[20.0, -20.0 - i], steps=24, value=float(i))
        later = day + dt.timedelta(hours=3)
        times = pd.date_range(later, periods=48, freq="h")
        tree.csv(f"c{i % 4}/ebas_{later:%Y-%m-%d_%H}.csv", obs_type="ebas", times=times)
    bounds = (0.0, 60.0, -180.0, 180.0)
    reference = load(tree, "ebas", end=dt.datetime(2024, 2, 1), region_bounds=bounds,
                     max_workers=1)
    assert len(reference) == 80
    for ds in reference.values():
        ds.load()
    for _ in range(10):
        again = load(tree, "ebas", end=dt.datetime(2024, 2, 1), region_bounds=bounds,
                     max_workers=8)
        assert set(again) == set(reference)
        for key, ds in again.items():
            assert ds.load().identical(reference[key]), key
    err = capfd.readouterr().err
    assert "HDF5" not in err and "NetCDF" not in err


# The first load in a fresh process: the libraries import modules on first use (xarray its
# backends and array libraries, dask where installed). Two workers importing one package at once
# can be handed a half-initialised module, and a file is then lost to an ImportError. Each load
# runs in a fresh process that records every module imported on a worker thread with the number
# of tasks running at that moment.
FIRST_LOAD = textwrap.dedent("""
    import concurrent.futures, datetime as dt, json, sys, threading
    import zeb.py.ingest as ingest

    lock = threading.Lock()
    running = [0]
    imported = []

    class Recorder:
        def find_spec(self, name, path=None, target=None):
            if threading.current_thread() is not threading.main_thread():
                imported.append((name, running[0]))
            return None

    class Pool(concurrent.futures.ThreadPoolExecutor):
        def submit(self, fn, *args):
            def task(*a):
                with lock:
                    running[0] += 1
                try:
                    return fn(*a)
                finally:
                    with lock:
                        running[0] -= 1
            return super().submit(task, *args)

    sys.meta_path.insert(0, Recorder())
    ingest.ThreadPoolExecutor = Pool
    result = ingest.load_observations(sys.argv[1], dt.datetime(2024, 1, 1),
                                      dt.datetime(2024, 1, 31), "ebas", max_workers=8)
    beside_others = sorted({name for name, n in imported if n > 1 and name in sys.modules})
    print(json.dumps({"datasets": len(result), "beside_others": beside_others}))
""")


@pytest.mark.parametrize("layout", ["netcdf-last", "netcdf-first", "broken-file-first"])
def test_first_load_in_a_process_loses_no_file_to_a_racing_import(tree, layout):
    days = range(1, 8)
    if layout == "broken-file-first":
        tree.path("ebas/a/ebas_20240102.csv").write_text("a,b,c\n1,2,3\n")
    tree.netcdf("x/ebas_20240110.nc" if layout != "netcdf-first" else "a/ebas_20240110.nc")
    for day in days:
        tree.csv(f"x/ebas_202401{day:02d}.csv", obs_type="ebas",
                 times=pd.date_range(f"2024-01-{day:02d}", periods=2, freq="h"))
    runs = [subprocess.Popen([sys.executable, "-c", FIRST_LOAD, str(tree.base)],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            for _ in range(5)]
    for run in runs:
        out, err = run.communicate(timeout=300)
        assert run.returncode == 0, err[-2000:]
        failed = [line for line in err.splitlines() if "Failed to load" in line]
        if layout == "broken-file-first":
            assert len(failed) == 1 and "a/ebas_20240102.csv" in failed[0], failed
        else:
            assert failed == []
        assert json.loads(out.splitlines()[-1]) == {"datasets": 8, "beside_others": []}


# ---------------------------------------------------------------------------------------------
# The networks' CSV tables read without pandas, against pandas itself

CASTNET_HEADER = "SITE_ID,DATEON,DATEOFF,LATITUDE,LONGITUDE,ELEVATION,SO4_CONC"


def castnet_rows(n=6, day=15):
    rows = []
    for h in range(n):
        on = f"01/{day:02d}/2024 {h:02d}:00:00"
        off = f"01/{day:02d}/2024 {h + 1:02d}:00:00"
        rows.append(f"ABC124,{on},{off},40.5,-105.25,1600.0,{h}.5")
    return rows


def castnet_text(rows=None, header=CASTNET_HEADER, eol="\n"):
    rows = castnet_rows() if rows is None else rows
    return eol.join([header, *rows]) + eol


def with_value(column, value, row=2):
    """The castnet rows with `value` in `column` of one row."""
    rows = [r.split(",") for r in castnet_rows()]
    rows[row][CASTNET_HEADER.split(",").index(column)] = value
    return castnet_text([",".join(r) for r in rows])


def random_numbers(n=400):
    """Decimals of up to 15 digits as tables write them, some in exponent form."""
    rng = np.random.default_rng(7)
    out = []
    for i in range(n):
        x = rng.uniform(-1, 1) * 10.0 ** rng.integers(-7, 8)
        text = f"{x:.{rng.integers(0, 8)}f}" if i % 4 else f"{x:.{rng.integers(1, 9)}e}"
        digits = sum(ch.isdigit() for ch in text.split("e")[0])
        out.append(text if digits <= 15 and text not in ("-0", "0") else "0.25")
    return out


def numbers_text(values):
    """Castnet rows whose SO4_CONC holds `values`."""
    rows = castnet_rows(24)
    return castnet_text([rows[i % 24].rsplit(",", 1)[0] + "," + v for i, v in enumerate(values)])


def wide_text(rows, empty_from):
    """64 columns, so that pandas reads 8,192 rows at a time; the text column NOTE is empty
    from row `empty_from` on."""
    header = ",".join(["SITE_ID", "DATEON", "NOTE"] + [f"V{i}" for i in range(61)])
    filler = "," * 60 + "1.5"
    lines = [f"S1,01/15/2024 {r % 24:02d}:00:00,{'note' if r < empty_from else ''},{filler}"
             for r in range(rows)]
    return "\n".join([header, *lines]) + "\n"


NA_TOKENS = ["#N/A", "#N/A N/A", "#NA", "-1.#IND", "-1.#QNAN", "-NaN", "-nan", "1.#IND",
             "1.#QNAN", "<NA>", "N/A", "NA", "NULL", "NaN", "None", "n/a", "nan", "null"]

# case: (obs_type, {file name: content}, whether the fast reader takes every file)
FAST_READER_CORPUS = {
    "castnet": ("castnet", {"a": castnet_text()}, True),
    "AMoN": ("AMoN", {"a": "SITE_ID,startDate,LATITUDE,LONGITUDE,ELEVATION,CONC\n"
                           "NE98,2024-01-15 00:00,41.0,-96.5,360.0,0.25\n"
                           "NE98,2024-01-29 12:30,41.0,-96.5,360.0,\n"}, True),
    "NNDMN": ("NNDMN", {"a": "SITE_ID,SITE_NAME,Date,LATITUDE,LONGITUDE,Con_NH3\n"
                             "BJ1,Zürich Nord,2024-01-15,39.9,116.4,8.25\n"
                             "BJ1,Zürich Nord,2024-01-16,39.9,116.4,\n"
                             "BJ2,Quay,2024-01-17,39.9,116.4,3.5\n"}, True),
    "CRLF line ends": ("castnet", {"a": castnet_text(eol="\r\n")}, True),
    "byte order mark": ("castnet", {"a": "\ufeff" + castnet_text(eol="\r\n"),
                                    "b": "\ufeff\n" + castnet_text(),
                                    "c": "\n\ufeff" + castnet_text()}, True),
    "blank lines": ("castnet", {"a": "\n\n" + CASTNET_HEADER + "\n\n" + "\n\n".join(
        castnet_rows()) + "\r\n\r\n\n"}, True),
    "missing values in every column": ("castnet", {"a": castnet_text([
        ",01/15/2024 00:00:00,01/15/2024 01:00:00,40.5,-105.25,1600.0,0.5",
        "ABC124,,01/15/2024 02:00:00,40.5,-105.25,1600.0,1.5",
        "ABC124,01/15/2024 02:00:00,,40.5,-105.25,1600.0,2.5",
        "ABC124,01/15/2024 03:00:00,01/15/2024 04:00:00,,-105.25,1600.0,3.5",
        "ABC124,01/15/2024 04:00:00,01/15/2024 05:00:00,40.5,,1600.0,",
        "ABC124,01/15/2024 05:00:00,01/15/2024 06:00:00,40.5,-105.25,,5.5",
        ",,,,,,",
    ])}, True),
    "a column of nothing": ("castnet", {"a": castnet_text(
        [r.rsplit(",", 1)[0] + "," for r in castnet_rows()])}, True),
    "integers with a gap": ("castnet", {"a": with_value("ELEVATION", "")}, True),
    "last value cut short": ("castnet", {"a": castnet_text()[:-3]}, True),
    "numbers as tables write them": ("castnet", {"a": numbers_text(random_numbers() + [
        "1e3", "2.5E-2", "+1.5", ".5", "5.", "-0.0", "-.0", "0.000000000001", "1e-22", "9e22",
        "123456789012345", "12345678.9012345", "-7"])}, True),
    "texts that are not ASCII": ("castnet", {"a": with_value("SITE_ID", "Zürich ✓")}, True),
    "blanks inside a text": ("castnet", {"a": with_value("SITE_ID", " ABC 124 ")}, True),
    "a name with blanks": ("castnet", {"a": castnet_text(
        header=CASTNET_HEADER.replace("SO4_CONC", " SO4 CONC "))}, True),
    "no coordinates": ("castnet", {"a": castnet_text(
        [r.replace("-105.25,", "") for r in castnet_rows()],
        header=CASTNET_HEADER.replace("LONGITUDE,", ""))}, True),
    "part of the period": ("castnet", {"a": castnet_text(
        castnet_rows(day=1) + castnet_rows(day=31) + castnet_rows(day=31)[:1])}, True),
    "nothing in the period": ("castnet", {"a": castnet_text(castnet_rows(day=1)[:1])}, True),
    "one piece with a text": ("castnet", {"a": wide_text(8192, 1)}, True),
    # Everything below goes to pandas: the datasets and log lines must still be the same.
    "quotes": ("castnet", {"a": with_value("SITE_ID", '"ABC,124"'),
                           "b": with_value("SO4_CONC", '"2.5"')}, False),
    "missing-value tokens": ("castnet", {
        f"{i:02d}": with_value("SITE_ID", token) for i, token in enumerate(NA_TOKENS)}, False),
    "missing-value token among numbers": ("castnet", {"a": with_value("SO4_CONC", "NA")}, False),
    "integer column": ("castnet", {"a": castnet_text(
        [r.replace("1600.0", "1600") for r in castnet_rows()])}, False),
    "negative zero integer": ("castnet", {"a": with_value("SO4_CONC", "-0")}, False),
    "boolean column": ("castnet", {"a": castnet_text(
        [r + ",True" for r in castnet_rows()], header=CASTNET_HEADER + ",FLAG")}, False),
    "numbers and texts in a column": ("castnet", {"a": with_value("SITE_ID", "124")}, False),
    "numbers with blanks or too many digits": ("castnet", {
        "a": with_value("SO4_CONC", " 1.5"), "b": with_value("SO4_CONC", "1.5 "),
        "c": with_value("SO4_CONC", "1234567890.123456"), "d": with_value("SO4_CONC", "inf"),
        "e": with_value("SO4_CONC", "1e"), "f": with_value("SO4_CONC", "1e-23")}, False),
    "other time formats": ("castnet", {
        stem: with_value("DATEON", value) for stem, value in (
            ("a", "1/15/2024 2:00:00"), ("b", "garbage"), ("c", "2024-01-15T02:00"),
            ("d", "02/30/2024 00:00:00"), ("e", "01/15/2024 24:00:00"))}, False),
    "all times unparsable": ("castnet", {"a": castnet_text(
        [r.replace("01/15/2024 0", "2024-01-15T0", 1) for r in castnet_rows()])}, False),
    "no time column": ("castnet", {"a": castnet_text(header=CASTNET_HEADER.replace(
        "DATEON", "when"))}, False),
    "truncated last row": ("castnet", {"a": castnet_text()[:-25]}, False),
    "row with a field too many": ("castnet", {"a": castnet_text(castnet_rows() + [
        castnet_rows()[0] + ",9"])}, False),
    "whitespace line": ("castnet", {"a": castnet_text(castnet_rows()[:3] + ["   "] +
                                                      castnet_rows()[3:])}, False),
    "lone carriage return": ("castnet", {"a": castnet_text(eol="\r")}, False),
    "NUL byte": ("castnet", {"a": with_value("SITE_ID", "AB\0C")}, False),
    "not UTF-8": ("castnet", {"a": with_value("SITE_ID", "\udcff")}, False),
    "repeated or unnamed columns": ("castnet", {
        stem: castnet_text([r + ",1.5" for r in castnet_rows()], header=CASTNET_HEADER + extra)
        for stem, extra in (("a", ",SO4_CONC"), ("b", ","))}, False),
    "header only or empty": ("castnet", {"a": CASTNET_HEADER + "\n", "b": ""}, False),
    "a piece of a text column all missing": ("castnet", {"a": wide_text(8193, 1)}, False),
    "ebas has no time format": ("ebas", {"a": "time,station_code,latitude,longitude,x\n"
                                              "2024-01-15T00:00:00,N1,78.9,11.9,1.5\n"}, False),
}


def write_corpus(root, obs_type, files):
    """One observation tree per file, so that each load logs one file's lines in order."""
    trees = []
    for stem, content in files.items():
        (root / stem).mkdir()
        tree = Tree(root / stem)
        p = tree.path(f"{obs_type.lower()}/x/{obs_type}_20240115.csv")
        p.write_bytes(content.encode("utf-8", "surrogateescape"))
        trees.append((tree, p))
    return trees


def assert_same_dataset(got, want):
    xr.testing.assert_identical(got, want)
    assert list(got.variables) == list(want.variables)
    assert list(got.coords) == list(want.coords) and got.attrs == want.attrs
    for name, var in want.variables.items():
        values = got[name].values
        assert values.dtype == var.dtype, name
        if var.dtype.kind in "fM":  # bit for bit, NaN and NaT included
            assert values.tobytes() == var.values.tobytes(), name
        if var.dtype == object:
            assert [type(v) for v in values] == [type(v) for v in var.values], name
        assert got[name].attrs == var.attrs, name
    for dim, index in want.indexes.items():
        assert type(got.indexes[dim]) is type(index) and got.indexes[dim].name == index.name
        assert got.indexes[dim].equals(index)


@pytest.fixture
def plain_reader(monkeypatch):
    """Switches the loader to reading every CSV file through pandas, by putting a reader of
    its own in the place of pandas' read_csv."""
    real = pd.read_csv

    def switch():
        monkeypatch.setattr(pd, "read_csv", lambda *a, **kw: real(*a, **kw))

    return switch


@pytest.fixture
def pandas_reads(monkeypatch):
    """What pandas' read_csv is handed: a path as text, or the bytes of a buffer; the counter
    passes for pandas' own function."""
    import functools

    seen = []
    real = pd.read_csv

    @functools.wraps(real)
    def read_csv(source, *a, **kw):
        seen.append(source.getvalue() if hasattr(source, "getvalue") else str(source))
        return real(source, *a, **kw)

    monkeypatch.setattr(pd, "read_csv", read_csv)
    return seen


@pytest.mark.parametrize("case", list(FAST_READER_CORPUS))
def test_fast_reader_gives_what_pandas_gives(tmp_path, caplog, root_log, capsys, pandas_reads,
                                             plain_reader, case):
    obs_type, files, fast = FAST_READER_CORPUS[case]
    trees = write_corpus(tmp_path, obs_type, files)
    end = dt.datetime(2024, 1, 31, 2)  # cuts into the day of the last rows

    def run():
        runs = []
        for tree, _ in trees:
            caplog.clear()
            result = load(tree, obs_type, end=end, debug=True)
            runs.append((result, root_log(), capsys.readouterr().err))
        return runs

    got = run()
    # A file the fast reader has read goes to pandas as those bytes, never read again; ebas
    # has no time format, so its files go to pandas by name.
    handed = [str(p) if obs_type == "ebas" else p.read_bytes() for _, p in trees]
    assert sorted(pandas_reads, key=repr) == ([] if fast else sorted(handed, key=repr))
    plain_reader()
    want = run()
    for (got_result, got_log, got_err), (want_result, want_log, want_err) in zip(got, want):
        assert list(got_result) == list(want_result)
        for key in want_result:
            assert_same_dataset(got_result[key], want_result[key])
        assert got_log == want_log and got_err == want_err


def test_fast_reader_on_many_threads_matches_pandas(tree, pandas_reads, plain_reader):
    rng = np.random.default_rng(3)
    for i in range(24):
        day = 1 + i
        rows = castnet_rows(n=12, day=day)
        values = [f"{v:.{1 + i % 6}f}" for v in rng.gamma(2.0, 1.5, len(rows))]
        rows = [r.rsplit(",", 1)[0] + "," + v for r, v in zip(rows, values)]
        tree.path(f"castnet/d{i % 3}/castnet_202401{day:02d}.csv").write_text(castnet_text(rows))
    fast = load(tree, max_workers=8)
    assert pandas_reads == []
    plain_reader()
    plain = load(tree, max_workers=1)
    assert set(fast) == set(plain) and len(plain) == 24
    for key in plain:
        assert_same_dataset(fast[key], plain[key])


def without_seconds(row):
    """A castnet row whose DATEON is written without its seconds."""
    return row.replace(":00:00,", ":00,", 1)


@pytest.mark.parametrize("obs_type, lines, left_out, first", [
    ("castnet", [without_seconds(r) for r in castnet_rows()], 6, "01/15/2024 00:00"),
    ("castnet", [without_seconds(r) if i % 3 == 1 else r for i, r in enumerate(castnet_rows())],
     2, "01/15/2024 01:00"),
    ("AMoN", ["NE98,2024-01-15 00:00:00,41.0,-96.5,360.0,0.25",
              "NE98,2024-01-15 01:00,41.0,-96.5,360.0,0.5"], 1, "2024-01-15 00:00:00"),
    ("castnet", castnet_rows(), 0, None),  # every time in the format: the fast reader's file
])
def test_rows_whose_time_is_not_in_the_network_format_are_left_out_with_one_warning(
        tree, root_log, pandas_reads, obs_type, lines, left_out, first):
    header = CASTNET_HEADER if obs_type == "castnet" else (
        "SITE_ID,startDate,LATITUDE,LONGITUDE,ELEVATION,CONC")
    path = tree.path(f"{obs_type.lower()}/a/{obs_type}_20240115.csv")
    path.write_text(castnet_text(lines, header=header))
    result = load(tree, obs_type)
    kept = len(lines) - left_out
    assert [ds.sizes[header.split(",")[1]] for ds in result.values()] == ([kept] if kept else [])
    time_col, fmt = (("DATEON", "%m/%d/%Y %H:%M:%S") if obs_type == "castnet" else
                     ("startDate", "%Y-%m-%d %H:%M"))
    assert warnings_of(root_log) == ([] if not left_out else [
        f"{path}: {left_out} of {len(lines)} rows left out: their {time_col} is not written in "
        f"the {obs_type} time format '{fmt}' (first: '{first}')"])
    assert (pandas_reads == []) is (not left_out)  # such a file goes to pandas; the rest not


@pytest.mark.parametrize("start, end, fast", [
    (START, dt.datetime(2024, 1, 15, 2, 0, 0, 1), True),
    (pd.Timestamp("2024-01-15 01:00"), pd.Timestamp("2024-01-15 03:00:00.000001"), True),
    (pd.Timestamp("2024-01-15 01:00:00.000000001"), pd.Timestamp("2024-01-15 03:00"), False),
    # Bounds with a time zone are their UTC times by then: the fast reader takes them.
    (pd.Timestamp("2024-01-15 02:00", tz="+01:00"), pd.Timestamp("2024-01-15 03:00", tz="UTC"),
     True),
])
def test_fast_reader_period_bounds(tree, root_log, pandas_reads, plain_reader, start, end, fast):
    tree.csv("a/castnet_site.csv")  # undated: read whatever the bounds are
    got = load(tree, start=start, end=end)
    assert len(pandas_reads) == (0 if fast else 1)
    plain_reader()
    got_log = root_log()
    want = load(tree, start=start, end=end)
    assert list(got) == list(want)
    for key in want:
        assert_same_dataset(got[key], want[key])
    assert root_log()[len(got_log):] == got_log


# ---------------------------------------------------------------------------------------------
# The period given as dates, texts or numpy times

DAY_START, DAY_END = dt.datetime(2024, 1, 1), dt.datetime(2024, 1, 2)


def period_tree(tree, obs_type):
    """Files on both sides of 2024-01-01 .. 2024-01-02 00:00 whose rows cross its ends; for
    "ebas", station NetCDF files beside the tables."""
    def hourly(start, n):
        return pd.date_range(start, periods=n, freq="h")

    net = obs_type.lower()
    tree.csv(f"a/{net}_20231231.csv", obs_type, hourly("2023-12-31", 30))
    tree.csv(f"a/{net}_2024010112.csv", obs_type, hourly("2024-01-01 12:00", 24))
    tree.csv(f"b/{net}_20240102.csv", obs_type, hourly("2024-01-02", 6))
    tree.csv(f"b/{net}_20240103.csv", obs_type, hourly("2024-01-03", 6))
    tree.csv(f"a/{net}_site.csv", obs_type, hourly("2023-12-31 18:00", 36))  # undated
    if obs_type == "ebas":
        tree.netcdf("n/ebas_2024010106.nc", since="2024-01-01 06:00:00")
        tree.netcdf("n/ebas_20240103.nc", since="2024-01-03 00:00:00")


# The end of the period that a date names: its whole day.
WHOLE_DAY_END = dt.datetime(2024, 1, 2, 23, 59, 59, 999999)

# Bounds of every kind, each with the datetime period it loads as, or the error that refuses it
# (naming the bound) before any file is read.
PERIOD_BOUNDS = [
    ("datetime", DAY_START, DAY_END, (DAY_START, DAY_END)),
    ("Timestamp", pd.Timestamp("2024-01-01"), pd.Timestamp("2024-01-02"), (DAY_START, DAY_END)),
    ("date", dt.date(2024, 1, 1), dt.date(2024, 1, 2), (DAY_START, WHOLE_DAY_END)),
    ("date text", "2024-01-01", "2024-01-02", (DAY_START, WHOLE_DAY_END)),
    ("date and time texts", "2024-01-01 00:00:00", "2024-01-02T00:00", (DAY_START, DAY_END)),
    ("date and datetime", dt.date(2024, 1, 1), DAY_END, (DAY_START, DAY_END)),
    ("datetime64 days", np.datetime64("2024-01-01"), np.datetime64("2024-01-02"),
     (DAY_START, WHOLE_DAY_END)),
    ("datetime64 ns", np.datetime64("2024-01-01T00:00:00.000000000"),
     np.datetime64("2024-01-02", "ns"), (DAY_START, DAY_END)),
    ("Timestamps in UTC", pd.Timestamp("2024-01-01", tz="UTC"),
     pd.Timestamp("2024-01-02", tz="UTC"), (DAY_START, DAY_END)),
    ("aware datetime and text", dt.datetime(2024, 1, 1, 1, tzinfo=UTC_PLUS_1),
     "2024-01-02T01:00+01:00", (DAY_START, DAY_END)),
    ("cftime noleap", cftime.DatetimeNoLeap(2024, 1, 1), cftime.DatetimeNoLeap(2024, 1, 2),
     (DAY_START, DAY_END)),
    ("cftime gregorian", cftime.DatetimeGregorian(2024, 1, 1),
     cftime.DatetimeGregorian(2024, 1, 2, 12), (DAY_START, dt.datetime(2024, 1, 2, 12))),
    ("end before start", dt.date(2024, 1, 2), dt.date(2024, 1, 1),
     (ValueError, r"^Argument 'end_date' \(2024-01-01\) lies before 'start_date' "
                  r"\(2024-01-02\)$")),
]
TYPE_ERROR = (r"^Argument '{which}' has incorrect type \(expected datetime, date, date text or "
              r"datetime64, got {got}\)$")
for name, bound, error, message in [
    ("int", 20240101, TypeError, TYPE_ERROR.format(which="{which}", got="int")),  # nanoseconds
    ("float", 1.5, TypeError, TYPE_ERROR.format(which="{which}", got="float")),
    ("bool", True, TypeError, TYPE_ERROR.format(which="{which}", got="bool")),
    ("int64", np.int64(20240101), TypeError, TYPE_ERROR.format(which="{which}", got="int64")),
    ("object", object(), TypeError, TYPE_ERROR.format(which="{which}", got="object")),
    ("Period", pd.Period("2024-01-01", "D"), TypeError,
     TYPE_ERROR.format(which="{which}", got="Period")),
    ("unparsable text", "first of January", ValueError,
     r"^Argument '{which}': Unknown datetime string format, unable to parse: first of January"),
    ("NaT", pd.NaT, ValueError, r"^Argument '{which}' names no date: NaT$"),
    ("datetime64 NaT", np.datetime64("NaT"), ValueError,
     r"^Argument '{which}' names no date: np\.datetime64\('NaT'"),
    ("empty text", "", ValueError, r"^Argument '{which}' names no date: ''$"),
    ("NaT text", "NaT", ValueError, r"^Argument '{which}' names no date: 'NaT'$"),
    ("picoseconds", np.datetime64(5, "ps"), ValueError,
     r"^Argument '{which}' is a datetime64 in 'ps', a unit pandas cannot hold: "),
    ("360-day 30 February", cftime.Datetime360Day(2024, 2, 30), ValueError,
     r"^Argument '{which}': Time 2024-02-30 00:00:00 of the '360_day' calendar is no date of "
     r"the standard calendar$"),
]:
    PERIOD_BOUNDS += [
        (f"{name} start", bound, DAY_END, (error, message.format(which="start_date"))),
        (f"{name} end", DAY_START, bound, (error, message.format(which="end_date")))]


@pytest.mark.parametrize("start, end, outcome", [case[1:] for case in PERIOD_BOUNDS],
                         ids=[case[0] for case in PERIOD_BOUNDS])
@pytest.mark.parametrize("obs_type", ["castnet", "ebas"])
def test_period_bounds_load_what_their_datetime_period_loads_or_are_refused(
        tree, root_log, caplog, capsys, pandas_reads, obs_type, start, end, outcome):
    period_tree(tree, obs_type)
    if isinstance(outcome[0], type):
        with pytest.raises(outcome[0], match=outcome[1]):
            load(tree, obs_type, start, end, debug=True)
        assert root_log() == []  # no banner, no file list, no file read
        assert capsys.readouterr().out == ""  # no bar
        return
    want = load(tree, obs_type, *outcome)
    want_read = files_read(root_log)
    caplog.clear()
    del pandas_reads[:]

    got = load(tree, obs_type, start, end)
    assert files_read(root_log) == want_read
    assert set(got) == set(want)
    for key in want:
        assert_same_dataset(got[key], want[key])
    # The undated file is keyed by the start as the loader read it.
    (undated_key,) = [k for k in got if k == DAY_START]
    if isinstance(start, dt.datetime) and start.tzinfo is None:
        assert undated_key is start
    else:
        assert type(undated_key) is pd.Timestamp
    if obs_type == "castnet":  # converted bounds still let the fast reader cut the rows
        assert pandas_reads == []


def test_an_end_date_takes_in_its_whole_day(tree):
    period_tree(tree, "castnet")
    by_date = load(tree, "castnet", DAY_START, dt.date(2024, 1, 2))
    by_midnight = load(tree, "castnet", DAY_START, DAY_END)
    rows = {key: ds.sizes["DATEON"] for key, ds in by_date.items()}
    assert rows == {DAY_START: 30, dt.datetime(2024, 1, 1, 12): 24, DAY_END: 6}
    assert {key: ds.sizes["DATEON"] for key, ds in by_midnight.items()} == {
        DAY_START: 25, dt.datetime(2024, 1, 1, 12): 13, DAY_END: 1}


def test_cftime_bounds_still_select_netcdf_files(tree):
    import cftime

    for day in (1, 2, 3):
        tree.netcdf(f"n/ebas_2024010{day}.nc", since=f"2024-01-0{day} 00:00:00")
    result = load(tree, "ebas", cftime.DatetimeGregorian(2024, 1, 1),
                  cftime.DatetimeGregorian(2024, 1, 2))
    assert sorted(result) == [DAY_START, DAY_END]


def test_no_bounds_keep_undated_files_whole_and_skip_dated_ones(tree, root_log):
    dated = tree.csv("a/castnet_20240115.csv")
    undated = tree.csv("a/castnet_site.csv", times=pd.date_range("2023-12-31", periods=4,
                                                                 freq="D"))
    result = load(tree, start=None, end=None, debug=True)
    assert list(result) == [None] and result[None].sizes["DATEON"] == 4
    assert files_read(root_log) == [str(undated)]
    assert (f"Skipping file {dated}: '<=' not supported between instances of 'NoneType' and "
            "'datetime.datetime'") in warnings_of(root_log)


# ---------------------------------------------------------------------------------------------
# Files from spreadsheets and streams

BOTH_READERS = pytest.mark.parametrize("content", [
    castnet_text(eol="\r\n"), with_value("SITE_ID", '"ABC,124"')], ids=["fast reader", "pandas"])


@BOTH_READERS
def test_observation_files_with_a_byte_order_mark(tmp_path, root_log, content):
    (plain, _), (marked, _) = write_corpus(tmp_path, "castnet",
                                           {"plain": content, "marked": "\ufeff" + content})
    want, got = load(plain), load(marked)
    assert list(got) == list(want) == [dt.datetime(2024, 1, 15)]
    assert_same_dataset(got[dt.datetime(2024, 1, 15)], want[dt.datetime(2024, 1, 15)])
    assert warnings_of(root_log) == []


# Another process feeds the pipe once, as a download or a model run would; a second read of it
# would wait for a writer forever. The load runs in a subprocess that the test can stop.
FIFO_LOAD = textwrap.dedent("""
    import datetime as dt, json, sys
    import zeb.py.ingest as ingest

    result = ingest.load_observations(sys.argv[1], dt.datetime(2024, 1, 1),
                                      dt.datetime(2024, 1, 31, 23, 59, 59), "castnet")
    print(json.dumps({str(k): ds["SO4_CONC"].values.tolist() for k, ds in result.items()}))
""")


@BOTH_READERS
def test_an_observation_pipe_is_read_once(tree, tmp_path, content):
    fifo = tree.path("castnet/feed/castnet_20240115.csv")
    os.mkfifo(fifo)
    source = tmp_path / "feed.csv"
    source.write_text(content)
    writer = subprocess.Popen(["sh", "-c", 'cat "$0" > "$1"', str(source), str(fifo)])
    try:
        run = subprocess.run([sys.executable, "-c", FIFO_LOAD, str(tree.base)],
                             capture_output=True, text=True, timeout=90)
    except subprocess.TimeoutExpired:
        pytest.fail("the load waited for a second writer of the pipe")
    finally:
        writer.kill()
        writer.wait()
    assert run.returncode == 0, run.stderr[-2000:]
    assert json.loads(run.stdout.splitlines()[-1]) == {
        "2024-01-15 00:00:00": [0.5, 1.5, 2.5, 3.5, 4.5, 5.5]}


# ---------------------------------------------------------------------------------------------
# Paths that name no regular file

NOT_FILES_LOAD = textwrap.dedent("""
    import datetime as dt, json, logging, sys
    import zeb.py.ingest as ingest

    logging.basicConfig(level=logging.WARNING, format="%(message)s")
    result = ingest.load_observations(sys.argv[1], dt.datetime(2024, 1, 1),
                                      dt.datetime(2024, 1, 31, 23, 59, 59), sys.argv[2],
                                      max_workers=int(sys.argv[3]))
    print(json.dumps(sorted(str(key) for key in result)))
""")


# Beside a sound file of the network, paths of its extension that name no regular file: each is
# refused before it is read, with one line naming it and what it is. A FIFO of a CSV table is
# read (a table may be fed through one: see above).
@pytest.mark.parametrize("workers", [1, 8])
@pytest.mark.parametrize("obs_type, kinds", [("ebas", ["zero", "fifo", "folder"]),
                                             ("castnet", ["zero", "folder"])])
def test_paths_that_name_no_regular_file_are_refused(tree, obs_type, kinds, workers):
    ext = ".nc" if obs_type == "ebas" else ".csv"
    if obs_type == "ebas":
        tree.netcdf("n/ebas_20240115.nc")
    else:
        tree.csv("n/castnet_20240115.csv")
    refused = {make(tree.path(f"{obs_type}/n/{kind}_2024011{i}{ext}"), kind): KINDS[kind]
               for i, kind in enumerate(kinds)}
    run = run_bounded(NOT_FILES_LOAD, tree.base, obs_type, workers)
    assert run.returncode == 0, run.stderr[-2000:]
    assert json.loads(run.stdout.splitlines()[-1]) == ["2024-01-15 00:00:00"]
    failed = sorted(line for line in run.stderr.splitlines() if line.startswith("Failed"))
    assert failed == sorted(f"Failed to load {path}: {kind}, not a regular file"
                            for path, kind in refused.items())
