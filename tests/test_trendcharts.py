"""Time-series plots: module load, station-wise dictionaries, the dispatcher and the plotters."""
import logging
import math
import subprocess
import sys
from pathlib import Path

import matplotlib
import matplotlib.figure
import matplotlib.pyplot as plt
import numpy as np
import pandas as pd
import pytest

import zeb.py.io as zio
import zeb.py.trendcharts as tc
from failing_writes import OLD_TABLE, UNWRITABLE, files_under, write_then_interrupt
from loading import failed_load_script
from pixels import non_blank

START = "Start: ************************ {} ************************"
END = "End:   ************************ {} ************************"
END1 = "End: ************************ {} ************************"

PROCESS = tc.process_time_series_plot_from_file
GROUPED = tc.plot_station_timeseries_grouped_or_subplots
COLLOCATED_PLOTTERS = ["plot_station_timeseries_collocation", "plot_station_bias_collocation",
                       "plot_station_timeseries_bias1", "plot_station_timeseries_bias2",
                       "plot_station_timeseries_bias3"]

pytestmark = pytest.mark.usefixtures("no_figure_left_open")


@pytest.fixture
def record(recorder):
    """record(name, fn=None): the calls of the module global `name`, recorded."""
    return recorder(tc)


@pytest.fixture
def saves(monkeypatch):
    """Every Figure.savefig as (file, keywords, figure); nothing is written."""
    seen = []

    def spy(fig, fname, **kwargs):
        seen.append((fname, kwargs, fig))

    monkeypatch.setattr(matplotlib.figure.Figure, "savefig", spy)
    return seen


def saved_names(saves):
    return [name for name, _, _ in saves]


def figure_saved_as(saves, suffix):
    [fig] = {id(f): f for name, _, f in saves if name.endswith(suffix)}.values()
    return fig


def messages(root_log, level=None):
    return [m for lv, m in root_log() if level is None or lv == level]


def plain_table(n, times=4, variable="O3", prefix="S", start="2024-01-01"):
    """A plain station table: n stations, `times` hourly rows each, station after station."""
    ids = [f"{prefix}{i:02d}" for i in range(n)]
    return pd.DataFrame({
        "site_id": np.repeat(ids, times),
        "time": np.tile(pd.date_range(start, periods=times, freq="h"), n),
        "site_name": np.repeat([f"name {i}" for i in range(n)], times),
        "lat": np.repeat(np.linspace(40.0, 45.0, n), times),
        "lon": np.repeat(np.linspace(0.0, 5.0, n), times),
        "elevation_m": 100.0,
        variable: np.arange(n * times, dtype=float),
        "average_type": "raw",
        "n_valid": 1,
    })


def station_map(entries):
    """A station_series_map from {site id: (times, values, extra fields)}."""
    data = {}
    for sid, (times, values, *extra) in entries.items():
        station = {"site_id": sid, "site_name": f"name {sid}", "lat": 1.0, "lon": 2.0,
                   "elevation_m": 3.0, "time": pd.Series(pd.to_datetime(times)),
                   "value": pd.Series(values, dtype=float)}
        if extra:
            station.update(extra[0])
        data[sid] = station
    return data


def hourly(n, start="2024-01-01"):
    return list(pd.date_range(start, periods=n, freq="h"))


def grouped_args(data, **kwargs):
    args = dict(config={}, data=data, data_file_base="unused", data_format="csv",
                model_files_dict="", plot_file_base="/out/ts", save_plot_formats=["png"],
                plot_title="Ozone", variable="O3", unit="ppb")
    args.update(kwargs)
    return args


# ---------------------------------------------------------------------------------------------
# Module

def test_module_binds_its_imports_in_order():
    import cartopy.crs
    import cartopy.feature
    import collections
    import datetime

    import cftime
    import matplotlib.colors
    import matplotlib.dates
    import matplotlib.ticker
    import seaborn
    import xarray
    from mpl_toolkits.axes_grid1 import make_axes_locatable

    import zeb.py.statistics as statistics
    import zeb.py.style as style
    import zeb.py.utils as utils

    utils_names = ["apply_time_axis_format", "extract_keys", "get_line_style", "is_log_unit"]
    stats_names = ["compute_statistics_from_collocated_df", "compute_regional_statistics",
                   "plot_statistics"]
    functions = ["extend_process_time_series_with_stats",
                 "extend_process_time_series_with_stats2",
                 "process_time_series_plot_from_file",
                 "plot_station_timeseries_grouped_or_subplots",
                 "plot_station_timeseries_collocation", "plot_station_bias_collocation",
                 "plot_station_timeseries_bias1", "plot_station_timeseries_bias2",
                 "plot_station_timeseries_bias3"]
    names = [n for n in vars(tc) if not n.startswith("__")]
    assert names == [
        "os", "re", "csv", "sys", "glob", "time", "cftime", "logging", "np", "pd", "xr", "sns",
        "ccrs", "cfeature", "mcolors", "colors", "ticker", "mdates", "plt",
        "make_axes_locatable", "defaultdict", "datetime", "ceil", "read_data", "save_data",
        *utils_names, *stats_names, "get_readable_region_name", *functions,
    ]
    bound = {
        "cftime": cftime, "logging": logging, "np": np, "pd": pd, "xr": xarray, "sns": seaborn,
        "ccrs": cartopy.crs, "cfeature": cartopy.feature, "mcolors": matplotlib.colors,
        "colors": matplotlib.colors, "ticker": matplotlib.ticker, "mdates": matplotlib.dates,
        "plt": plt, "make_axes_locatable": make_axes_locatable,
        "defaultdict": collections.defaultdict, "datetime": datetime.datetime,
        "ceil": math.ceil, "read_data": zio.read_data, "save_data": zio.save_data,
        **{n: getattr(utils, n) for n in utils_names},
        **{n: getattr(statistics, n) for n in stats_names},
        "get_readable_region_name": style.get_readable_region_name,
    }
    for name, obj in bound.items():
        assert getattr(tc, name) is obj, name
    assert list(vars(tc))[-1] == "__test__" and tc.__test__ == {}


PLOTTER_SIGNATURE = ("(config, data, data_file_base, data_format, model_files_dict, "
                     "plot_file_base, save_plot_formats, plot_title, variable=None, unit=None, "
                     "tavg=None, debug=False)")
STATS_SUMMARY = ("Helper function to compute and save statistics for collocated time series.\n"
                 "Assumes `data_file_base` ends with `.csv` and `data` is in ZEB station-wise "
                 "dictionary format.")
BIAS_SUMMARY = ("Plot bias time series (obs - model) for regional mean and per-station panels.\n"
                "Supports \u00b1RMSE shading, multiple experiments, and ZEB-compliant style.")


@pytest.mark.parametrize(
    "name, signature, defaults, summary",
    [
        ("extend_process_time_series_with_stats",
         "(data_file_base, variable, tavg, debug, use_collocation, save_plot_formats, data)",
         None, STATS_SUMMARY),
        ("extend_process_time_series_with_stats2",
         "(data_file_base, variable, tavg, debug, use_collocation, data)", None, STATS_SUMMARY),
        ("process_time_series_plot_from_file",
         "(data_file_base, data_format, model_files_dict, plot_file_base, save_plot_formats, "
         "config, plot_title, variable=None, tavg=None, debug=False, use_collocation=None)",
         (None, None, False, None), None),
        ("plot_station_timeseries_grouped_or_subplots",
         "(config, data, data_file_base, data_format, model_files_dict, plot_file_base, "
         "save_plot_formats, plot_title, variable=None, unit=None, debug=False)",
         (None, None, False),
         "Plot time series for multiple stations, grouped into subplots to avoid "
         "overcrowding."),
        ("plot_station_timeseries_collocation", PLOTTER_SIGNATURE, (None, None, None, False),
         "Plot collocated time series for multiple stations, grouped into subplots to avoid "
         "overcrowding."),
        ("plot_station_bias_collocation", PLOTTER_SIGNATURE, (None, None, None, False),
         "Plot collocated station-level bias time series (obs - model), with \u00b1RMSE "
         "bands."),
        ("plot_station_timeseries_bias1", PLOTTER_SIGNATURE, (None, None, None, False),
         BIAS_SUMMARY),
        ("plot_station_timeseries_bias2", PLOTTER_SIGNATURE, (None, None, None, False),
         BIAS_SUMMARY),
        ("plot_station_timeseries_bias3", PLOTTER_SIGNATURE, (None, None, None, False),
         BIAS_SUMMARY),
    ],
)
def test_signatures_and_documentation(name, signature, defaults, summary):
    fn = getattr(tc, name)
    assert (fn.__name__, fn.__qualname__, fn.__module__) == (name, name, "zeb.py.trendcharts")
    assert fn.__defaults__ == defaults
    if defaults:
        assert [type(d) for d in fn.__defaults__] == [type(d) for d in defaults]
    if summary is None:
        assert fn.__doc__ == name + signature
        return
    assert fn.__doc__.startswith(f"{name}{signature}\n\n{summary}")
    if name.startswith("plot_"):
        args = fn.__doc__.split("\nArgs:\n", 1)[1].splitlines()
        described = [line.split()[0] for line in args if line.startswith("    ") and
                     not line.startswith("     ")]
        assert described == [p.split("=")[0] for p in signature[1:-1].split(", ")]
        doc = fn.__doc__
        assert "data_file_base (str): Not used here, for compatibility" in doc
        assert "data_format (str): Not used here, for compatibility" in doc
        assert "model_files_dict (dict): Not used here." in doc


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: tc.plot_station_timeseries_bias1(*range(7)),
         "plot_station_timeseries_bias1() takes at least 8 positional arguments (7 given)"),
        (lambda: tc.extend_process_time_series_with_stats(*range(6)),
         "extend_process_time_series_with_stats() takes exactly 7 positional arguments "
         "(6 given)"),
        (lambda: tc.extend_process_time_series_with_stats2(*range(7)),
         "extend_process_time_series_with_stats2() takes exactly 6 positional arguments "
         "(7 given)"),
        (lambda: PROCESS(*range(12)),
         "process_time_series_plot_from_file() takes at most 11 positional arguments "
         "(12 given)"),
        (lambda: PROCESS(*range(3), plot_file_base=1, config=1, plot_title=1),
         "process_time_series_plot_from_file() takes at least 7 positional arguments "
         "(4 given)"),
        (lambda: GROUPED(*range(8), tavg="daily"),
         "plot_station_timeseries_grouped_or_subplots() got an unexpected keyword argument "
         "'tavg'"),
        (lambda: tc.plot_station_timeseries_bias3(*range(9), variable="O3"),
         "plot_station_timeseries_bias3() got multiple values for keyword argument "
         "'variable'"),
    ],
)
def test_argument_errors(call, message, record):
    reads = record("read_data")
    with pytest.raises(TypeError) as excinfo:
        call()
    assert str(excinfo.value) == message
    assert reads == []


LOAD = failed_load_script(
    "zeb.py.trendcharts",
    """
    import zeb.py.trendcharts as first
    import zeb.py.trendcharts as again
    print(first is again, first.__test__)
    """,
)


@pytest.mark.parametrize(
    "blocked, stripped, error",
    [
        ("cftime", "", "ModuleNotFoundError No module named 'cftime'"),
        ("xarray", "", "ModuleNotFoundError No module named 'xarray'"),
        ("", "zeb.py.utils:extract_keys", "ImportError cannot import name extract_keys"),
        ("", "zeb.py.io:save_data", "ImportError cannot import name save_data"),
        # Row by row: zeb.py.io is imported before zeb.py.utils.
        ("", "zeb.py.utils:extract_keys;zeb.py.io:save_data",
         "ImportError cannot import name save_data"),
        # Within a row, the names in their listed order.
        ("", "zeb.py.statistics:plot_statistics,compute_regional_statistics",
         "ImportError cannot import name compute_regional_statistics"),
        ("", "zeb.py.style:get_readable_region_name",
         "ImportError cannot import name get_readable_region_name"),
    ],
)
def test_load_failures_and_retry(blocked, stripped, error):
    result = subprocess.run([sys.executable, "-c", LOAD, blocked, stripped],
                            capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    # The failed load names the import and the module's init; a later import starts afresh
    # and a second import gives the same module.
    assert result.stdout.splitlines() == [error, "True", "True {}"]


# ---------------------------------------------------------------------------------------------
# Station-wise dictionaries, through the dispatcher with recording plotters


@pytest.fixture
def dispatch(record):
    """dispatch(frame, units=None, **kwargs): runs the dispatcher on `frame` with recording
    plotters; returns {callee: [kwargs, ...]} in call order (key "order": the callee names)."""

    def run(frame, units=None, **kwargs):
        calls = {"order": []}
        result = frame if units is None else (frame, units)
        record("read_data", lambda *a, **k: result)
        for name in ["plot_station_timeseries_collocation", "plot_station_timeseries_bias3",
                     "extend_process_time_series_with_stats",
                     "plot_station_timeseries_grouped_or_subplots"]:
            def callee(*args, _name=name, **kw):
                assert args == ()
                calls["order"].append(_name)
                calls.setdefault(_name, []).append(kw)
            record(name, callee)
        args = dict(data_file_base="data/base", data_format="csv", model_files_dict={"m": 1},
                    plot_file_base="plots/base", save_plot_formats=["png"],
                    config={"show_stations": True}, plot_title="T", variable="O3")
        args.update(kwargs)
        calls["result"] = PROCESS(**args)
        return calls

    return run


def data_of(calls):
    name = calls["order"][0]
    return calls[name][0]["data"]


def oracle(df, variable, collocated):
    """The station-wise dictionary built the plain way: one selection per station."""
    out = {}
    for sid in df["site_id"].unique():
        rows = df[df["site_id"] == sid].sort_values("time", kind="stable")
        if rows.empty:
            continue
        first = rows.iloc[0]
        if collocated:
            entry = {"site_id": sid,
                     "site_name": first["site_name"] if "site_name" in df else "",
                     **{k: first[k] if k in df else np.nan for k in ("lat", "lon", "elevation_m")},
                     "time": rows["time"].tolist(),
                     "n_valid": first["n_valid"] if "n_valid" in df else np.nan}
            entry.update({c: rows[c].tolist() for c in df.columns if c.startswith(variable)})
        else:
            entry = {"site_id": sid, **{k: first[k] for k in ("site_name", "lat", "lon",
                                                              "elevation_m")},
                     "time": rows["time"], "value": rows[variable]}
            if "min" in df and "max" in df:
                entry.update(min=rows["min"], max=rows["max"])
        out[sid] = entry
    return out


def same(a, b):
    if isinstance(a, pd.Series):
        pd.testing.assert_series_equal(a, b)
        return True
    if isinstance(a, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if pd.isna(a) and pd.isna(b):
        return True
    return a == b


def assert_same_map(got, expected):
    assert list(got) == list(expected)
    for sid in expected:
        assert list(got[sid]) == list(expected[sid]), sid
        for key, value in expected[sid].items():
            assert same(got[sid][key], value), (sid, key)


def messy_table(rng, n=300, collocated=True):
    """Interleaved stations, repeated and missing times, missing ids and values."""
    sites = rng.choice(["B", "A", "C", "D", None], size=n, p=[0.3, 0.3, 0.2, 0.15, 0.05])
    times = pd.Series(pd.Timestamp("2024-01-01") +
                      pd.to_timedelta(rng.integers(0, 40, n), unit="h"))
    times[rng.random(n) < 0.05] = pd.NaT
    frame = pd.DataFrame({"site_id": sites, "time": times,
                          "site_name": [f"n{i}" for i in range(n)],
                          "lat": rng.random(n), "lon": rng.random(n),
                          "elevation_m": rng.random(n)})
    values = rng.random(n)
    values[rng.random(n) < 0.3] = np.nan
    if collocated:
        frame["NO_obs"] = values
        frame["NO_expA"] = values * 2
        frame["NO2_obs"] = rng.integers(0, 9, n)
        frame["n_valid"] = rng.integers(0, 24, n)
    else:
        frame["NO"] = values
        frame["min"] = values - 1
        frame["max"] = values + 1
    return frame


@pytest.mark.parametrize("collocated", [True, False], ids=["collocated", "plain"])
@pytest.mark.parametrize("layout", ["shuffled", "in-order", "in-order-times-as-text"])
def test_dictionaries_equal_the_plain_construction(layout, collocated, dispatch, root_log):
    frame = messy_table(np.random.default_rng(3), collocated=collocated)
    if layout != "shuffled":
        # Station after station and in time order, repeated times included, as station runs
        # write their tables.
        frame = frame.dropna(subset=["site_id", "time"])
        first_seen = {sid: i for i, sid in reversed(list(enumerate(frame["site_id"])))}
        frame = frame.assign(rank=frame["site_id"].map(first_seen)).sort_values(
            ["rank", "time"], kind="stable").drop(columns="rank")
        if layout == "in-order-times-as-text":
            frame["time"] = frame["time"].dt.strftime("%Y-%m-%d %H:%M")
    calls = dispatch(frame, variable="NO", use_collocation=collocated)
    got = data_of(calls)
    assert_same_map(got, oracle(frame, "NO", collocated))
    if layout == "shuffled":
        # The text column reads a missing id as NaN.
        assert messages(root_log, "WARNING").count("[nan] No data rows found.") == 1
    if collocated and layout != "in-order-times-as-text":
        assert all(type(t) is pd.Timestamp for s in got.values() for t in s["time"]
                   if not pd.isna(t))
        # Nothing is shared between stations.
        lists = [id(v) for s in got.values() for v in s.values() if isinstance(v, list)]
        assert len(lists) == len(set(lists))


def test_interleaved_stations_keep_first_appearance_and_time_order(dispatch):
    frame = pd.DataFrame({
        "site_id": ["B", "A", "B", "A", "B"],
        "time": pd.to_datetime(["2024-01-03", "2024-01-02", "2024-01-01", "2024-01-01",
                                "2024-01-03"]),
        "site_name": ["b3", "a2", "b1", "a1", "b3'"], "lat": [3.0, 2.0, 1.0, 0.0, 9.0],
        "lon": 0.0, "elevation_m": 0.0, "O3": [3.0, 2.0, 1.0, 0.0, 5.0],
    })
    plain = data_of(dispatch(frame))
    assert list(plain) == ["B", "A"]
    # Equal times keep table order; the Series keep the table's row labels.
    assert list(plain["B"]["time"].index) == [2, 0, 4]
    assert list(plain["B"]["value"]) == [1.0, 3.0, 5.0]
    assert (plain["B"]["site_name"], plain["B"]["lat"]) == ("b1", 1.0)
    assert list(plain["A"]["value"].index) == [3, 1]
    collocated = data_of(dispatch(frame.rename(columns={"O3": "O3_obs"}), use_collocation=1))
    assert list(collocated) == ["B", "A"]
    assert collocated["B"]["O3_obs"] == [1.0, 3.0, 5.0]
    assert collocated["B"]["time"] == list(pd.to_datetime(["2024-01-01", "2024-01-03",
                                                           "2024-01-03"]))


def test_collocated_entries_and_their_defaults(dispatch, root_log):
    frame = pd.DataFrame({"site_id": [7, 7], "time": ["2024-01-02", "2024-01-01"],
                          "NO_obs": [1.0, 2.0], "NO_expA": [np.nan, np.nan],
                          "NO2_obs": [5, 6], "other": ["x", "y"]})
    calls = dispatch(frame, variable="NO", use_collocation="yes", debug=True)
    station = data_of(calls)[7]
    assert list(station) == ["site_id", "site_name", "lat", "lon", "elevation_m", "time",
                             "n_valid", "NO_obs", "NO_expA", "NO2_obs"]
    assert station["site_id"] == 7 and station["site_name"] == ""
    assert all(math.isnan(station[k]) for k in ("lat", "lon", "elevation_m", "n_valid"))
    assert station["time"] == ["2024-01-01", "2024-01-02"]  # as the table holds them
    assert station["NO2_obs"] == [6, 5] and type(station["NO2_obs"][0]) is int
    assert station["NO_expA"][0] != station["NO_expA"][0]
    logged = messages(root_log)
    assert logged.index("[7] Loaded NO_obs: 2 values") < logged.index(
        "[7] Loaded NO_expA: 2 values") < logged.index(
        "[7] Column NO_expA contains only NaNs.") < logged.index("[7] Loaded NO2_obs: 2 values")


@pytest.mark.parametrize("columns, stored", [(["min"], False), (["min", "max"], True)])
def test_plain_min_and_max_only_together(columns, stored, dispatch):
    frame = plain_table(2)
    for c in columns:
        frame[c] = 1.0
    station = data_of(dispatch(frame))["S00"]
    assert ("min" in station, "max" in station) == (stored, stored)
    assert list(station)[:7] == ["site_id", "site_name", "lat", "lon", "elevation_m", "time",
                                 "value"]


# ---------------------------------------------------------------------------------------------
# The dispatcher


def test_collocated_calls_in_order_with_one_dictionary_and_one_config_copy(dispatch):
    config = {"show_stations": True, "plot_region": "EU"}
    frame = plain_table(2).rename(columns={"O3": "O3_obs"})
    calls = dispatch(frame, units={"O3_obs": "ug/m3"}, config=config, tavg="daily",
                     debug=0, use_collocation=True)
    assert calls["result"] is None
    assert calls["order"] == ["plot_station_timeseries_collocation",
                              "plot_station_timeseries_bias3",
                              "extend_process_time_series_with_stats"]
    first, second = calls["plot_station_timeseries_collocation"][0], \
        calls["plot_station_timeseries_bias3"][0]
    stats = calls["extend_process_time_series_with_stats"][0]
    expected = dict(data_file_base="plots/base", data_format="csv", model_files_dict="",
                    plot_file_base="plots/base", save_plot_formats=["png"], plot_title="T",
                    variable="O3", unit="ug/m3", tavg="daily", debug=0)
    for kw in (first, second):
        assert set(kw) == set(expected) | {"config", "data"}
        assert {k: kw[k] for k in expected} == expected
    assert first["config"] is second["config"] and first["config"] is not config
    assert first["config"] == config
    assert first["data"] is second["data"] is stats["data"]
    assert stats == dict(data_file_base="data/base", variable="O3", tavg="daily", debug=0,
                         use_collocation=True, save_plot_formats=["png"], data=first["data"])


def test_plain_call_and_its_keywords(dispatch, root_log):
    config = {"show_stations": True}
    calls = dispatch(plain_table(2), units={}, config=config, tavg="daily", debug=True)
    assert calls["order"] == ["plot_station_timeseries_grouped_or_subplots"]
    [kw] = calls["plot_station_timeseries_grouped_or_subplots"]
    assert list(kw) == ["config", "data", "data_file_base", "data_format", "model_files_dict",
                        "plot_file_base", "save_plot_formats", "plot_title", "variable", "unit",
                        "debug"]
    assert kw["config"] == config and kw["config"] is not config
    assert (kw["data_file_base"], kw["model_files_dict"], kw["unit"]) == ("plots/base", "", "")
    logged = messages(root_log)
    assert logged[0] == START.format("process_time_series_plot_from_file")
    assert logged[1] == "Using variable 'O3' ''"
    assert logged[2] == f"df_obs: {plain_table(2)}"
    assert logged[-2:] == ["Generating grouped/subplot time series for variable: O3",
                           END.format("process_time_series_plot_from_file")]


@pytest.mark.parametrize(
    "units, unit",
    [({"PM2.5_obs": "ug/m3", "PM2.5": "ppb"}, "ug/m3"), ({"PM2.5": "ppb"}, "ppb"),
     (None, "")],
    ids=["obs-first", "plain", "bare-frame"],
)
def test_unit_lookup(units, unit, dispatch):
    frame = plain_table(1, variable="PM2.5")
    calls = dispatch(frame, units=units, variable="PM2.5")
    assert calls["plot_station_timeseries_grouped_or_subplots"][0]["unit"] == unit


@pytest.mark.parametrize("flag, collocated",
                         [(1, True), ("x", True), (0, False), ("", False), (None, False)])
def test_use_collocation_is_tested_for_truth(flag, collocated, dispatch):
    frame = plain_table(1).assign(O3_obs=1.0)
    calls = dispatch(frame, use_collocation=flag)
    assert (calls["order"][0] == "plot_station_timeseries_collocation") == collocated


class Boom(Exception):
    pass


def raising():
    raise Boom("disk on fire")


@pytest.mark.parametrize(
    "result, reason",
    [
        (raising, "disk on fire"),
        (lambda: (plain_table(1), {}, "extra"), "too many values to unpack (expected 2)"),
        (lambda: None, "no table at data/base.nc"),
        (lambda: (None, {}), "no table at data/base.nc"),
    ],
    ids=["raises", "3-tuple", "none", "none-pair"],
)
def test_failed_reads_log_and_call_nothing(result, reason, dispatch, record, root_log):
    calls = dispatch(plain_table(1), data_format="nc", debug=True)  # installs the recorders
    calls["order"].clear()
    reads = record("read_data", lambda *a, **k: result())
    assert PROCESS("data/base", "nc", None, "p", [], {}, "T", "O3", None, True) is None
    assert reads == [(("data/base",), {"data_format": "nc", "debug": True,
                                       "return_units": True})]
    assert messages(root_log)[-1] == f"Could not load station data for plotting: {reason}"
    assert calls["order"] == []


def test_missing_table_through_the_real_reader(tmp_path, root_log):
    base = str(tmp_path / "absent")
    assert PROCESS(base, "csv", None, "p", [], {}, "T", "O3") is None
    assert messages(root_log)[-1] == ("Could not load station data for plotting: "
                                      f"no table at {base}.csv")


def test_without_site_id_the_error_follows_the_debug_lines(dispatch, root_log):
    with pytest.raises(ValueError, match=r"^Expected 'site_id' column not found in df_obs\.$"):
        dispatch(plain_table(1).drop(columns="site_id"), debug=True)
    assert messages(root_log)[-1].startswith("df_obs: ")


@pytest.mark.parametrize(
    "variable, collocated",
    [(None, False), ("NO2", False), (None, True), ("", True)],
)
def test_no_variable_column_warns_and_draws_nothing(variable, collocated, dispatch, root_log):
    frame = plain_table(1).assign(O3_obs=1.0)
    calls = dispatch(frame, variable=variable, use_collocation=collocated, debug=True)
    assert calls["result"] is None and calls["order"] == []
    warnings = messages(root_log, "WARNING")
    assert warnings[0] == f"Variable '{variable}' not found in observations."
    assert warnings[1] == f"df_obs: {frame}"
    assert END.format("process_time_series_plot_from_file") not in messages(root_log)


@pytest.mark.parametrize("collocated", [False, True])
def test_table_without_rows_hands_on_an_empty_dictionary(collocated, dispatch):
    frame = plain_table(1).iloc[:0].assign(O3_obs=[])
    calls = dispatch(frame, use_collocation=collocated)
    assert len(calls["order"]) == (3 if collocated else 1)
    assert all(calls[name][0]["data"] == {} for name in calls["order"])


def test_plain_table_needs_its_station_columns(dispatch):
    with pytest.raises(KeyError, match="elevation_m"):
        dispatch(plain_table(2).drop(columns="elevation_m"))


def test_plotter_errors_pass_on(dispatch, record):
    dispatch(plain_table(1).assign(O3_obs=1.0), use_collocation=True)
    error = Boom("plot")

    def fail(**kwargs):
        raise error

    record("plot_station_timeseries_bias3", fail)
    with pytest.raises(Boom) as excinfo:
        PROCESS("b", "csv", None, "p", [], {}, "T", "O3", use_collocation=True)
    assert excinfo.value is error


# ---------------------------------------------------------------------------------------------
# Grouped and subplot station time series


def test_show_stations_off_draws_the_regional_figure_only(saves, root_log):
    data = station_map({"S1": (hourly(3), [1.0, 2.0, 3.0]), "S2": (hourly(3), [3.0, 4.0, 5.0])})
    assert GROUPED(**grouped_args(data, save_plot_formats=["png", "pdf"], debug=True)) is None
    assert saved_names(saves) == ["/out/ts_regional_mean.png", "/out/ts_regional_mean.pdf"]
    assert all(kw == {"dpi": 300, "bbox_inches": "tight"} for _, kw, _ in saves)
    assert messages(root_log, "INFO") == ["Saved: /out/ts_regional_mean.png",
                                          "Saved: /out/ts_regional_mean.pdf"]
    assert messages(root_log, "DEBUG")[-1] == END.format(
        "plot_station_timeseries_grouped_or_subplots")
    ax = saves[0][2].axes[0]
    assert ax.get_title() == "Ozone" and ax.get_ylabel() == "O3 [ppb]"
    [line] = ax.get_lines()
    assert line.get_label() == "Observations (mean)"
    np.testing.assert_allclose(line.get_ydata(), [2.0, 3.0, 4.0])


def test_regional_statistics_use_merged_repeats_and_the_union_of_times(saves):
    # S1 has two values at 01:00; S2 starts an hour later.
    data = station_map({"S1": (hourly(2) + [hourly(2)[1]], [1.0, 2.0, 4.0]),
                        "S2": (hourly(2, "2024-01-01 01:00"), [10.0, 20.0])})
    config = {"show_min_max": True, "fix_y_axis": True, "show_stations": True}
    GROUPED(**grouped_args(data, config=config))
    assert saved_names(saves) == ["/out/ts_regional_mean_minmax_yfixed.png",
                                  "/out/ts_all_minmax_yfixed.png"]
    regional = saves[0][2].axes[0]
    [mean] = regional.get_lines()
    np.testing.assert_allclose(mean.get_ydata(), [1.0, 6.5, 20.0])
    band = regional.collections[0]
    assert band.get_label() == "Station range"
    lo, hi = 1.0 - 0.05 * 19.0, 20.0 + 0.05 * 19.0
    np.testing.assert_allclose(regional.get_ylim(), (lo, hi))
    # The station line shows both values of the repeated time.
    single = saves[1][2].axes[0]
    lines = {l.get_label(): l for l in single.get_lines()}
    np.testing.assert_allclose(lines["S1"].get_ydata(), [1.0, 2.0, 4.0])
    assert lines["Observations (mean)"]
    np.testing.assert_allclose(single.get_ylim(), (lo, hi))


def test_group_count_at_the_threshold_draws_one_panel_without_looking_at_the_mode(saves,
                                                                                  root_log):
    data = station_map({f"S{i:02d}": (hourly(2), [i, i + 1.0]) for i in range(15)})
    config = {"show_stations": 1, "plot_mode": "no such mode"}
    assert GROUPED(**grouped_args(data, config=config, debug=True)) is None
    assert saved_names(saves) == ["/out/ts_regional_mean.png", "/out/ts_all.png"]
    assert not [m for m in messages(root_log) if m.startswith(("Too many", "End:"))]
    ax = saves[1][2].axes[0]
    assert [l.get_label() for l in ax.get_lines()] == [f"S{i:02d}" for i in range(15)]
    assert ax.get_title() == "Ozone" and saves[1][2]._suptitle is None


def test_many_stations_in_groups(saves, root_log):
    data = station_map({f"S{i:02d}": (hourly(2), [i, i + 1.0]) for i in reversed(range(31))})
    GROUPED(**grouped_args(data, config={"show_stations": True}, debug=True))
    assert ("INFO", "Too many stations (31), using 'grouped' mode instead of single-plot.") in \
        root_log()
    assert saved_names(saves)[1:] == [f"/out/ts_group_{k}of3gs15.png" for k in (1, 2, 3)]
    palette = plt.matplotlib.colors.to_rgba_array(
        __import__("seaborn").color_palette("colorblind", n_colors=15))
    for k, first in ((1, 0), (2, 15), (3, 30)):
        ax = saves[k][2].axes[0]
        labels = [l.get_label() for l in ax.get_lines()]
        assert labels == [f"S{i:02d}" for i in range(first, min(first + 15, 31))]
        assert ax.get_title() == f"Ozone (Group {k})"
        # Every group figure starts the palette again.
        assert plt.matplotlib.colors.to_rgba(ax.get_lines()[0].get_color()) == \
            tuple(palette[0])
    assert messages(root_log)[-1] == END.format("plot_station_timeseries_grouped_or_subplots")


def test_subplots_with_subtitle_lines(saves):
    entries = {f"S{i}": (hourly(2), [1.0, 2.0]) for i in range(2, 8)}
    entries["S1"] = (hourly(2), [1.0, 2.0], {"site_name": "Alpha", "lon": 8.5, "lat": 47.1,
                                             "elevation_m": 410.0})
    entries["S2"] = (hourly(2), [1.0, 2.0], {"site_name": "", "lon": 8.5, "lat": 47.1,
                                             "elevation_m": np.nan})
    entries["S3"] = (hourly(2), [1.0, 2.0], {"site_name": np.nan, "elevation_m": 0})
    config = {"show_stations": True, "plot_mode": "subplots", "station_plot_group_size": 5}
    GROUPED(**grouped_args(station_map(entries), config=config))
    fig = figure_saved_as(saves, "_subplots.png")
    assert tuple(fig.get_size_inches()) == (14.0, 10.0)
    assert fig._suptitle.get_text() == "Ozone"
    titles = [ax.get_title() for ax in fig.axes]
    assert titles[:3] == ["S1: Alpha [lon: 8.5, lat: 47.1, elevation: 410.0 m]",
                          "S2 [lon: 8.5, lat: 47.1]", "S3 [lon: 2.0, lat: 1.0]"]
    assert titles[3] == "S4: name S4 [lon: 2.0, lat: 1.0, elevation: 3.0 m]"
    assert [len(ax.get_lines()) for ax in fig.axes] == [1] * 7 + [0]


def test_subplot_titles_and_colours_with_larger_groups(saves):
    import seaborn as sns

    data = station_map({f"S{i}": (hourly(2), [1.0, 2.0]) for i in range(7)})
    config = {"show_stations": True, "plot_mode": "subplots", "station_plot_group_size": 6}
    GROUPED(**grouped_args(data, config=config))
    fig = figure_saved_as(saves, "_subplots.png")
    assert fig._suptitle is None
    assert {ax.get_title() for ax in fig.axes[:7]} == {"Ozone"}
    palette = sns.color_palette("colorblind", n_colors=6)
    colours = [matplotlib.colors.to_rgb(ax.get_lines()[0].get_color()) for ax in fig.axes[:7]]
    assert colours == [tuple(palette[i % 6]) for i in range(7)]


def test_unsupported_mode_is_an_error_once_consulted(saves, root_log):
    data = station_map({f"S{i:02d}": (hourly(2), [1.0, 2.0]) for i in range(4)})
    config = {"show_stations": True, "plot_mode": "Grouped", "station_plot_group_size": 3}
    with pytest.raises(ValueError, match=r"^Unsupported plot_mode: Grouped$"):
        GROUPED(**grouped_args(data, config=config))
    assert ("ERROR", "Unsupported plot_mode: Grouped") in root_log()
    assert saved_names(saves) == ["/out/ts_regional_mean.png"]


def test_single_panel_failure_falls_back_with_the_figure_closed(saves, record, monkeypatch,
                                                                root_log):
    closed = []
    real_close = plt.close
    monkeypatch.setattr(plt, "close", lambda *a: (closed.append(a[0]), real_close(*a)))
    formats = []

    def format_axis(ax, index, force):
        formats.append(ax)
        if len(formats) == 2:  # the single panel's axis
            raise Boom("no ticks today")

    record("apply_time_axis_format", format_axis)
    data = station_map({f"S{i}": (hourly(2), [1.0, 2.0]) for i in range(3)})
    GROUPED(**grouped_args(data, config={"show_stations": True}, debug=True))
    assert ("WARNING", "Single-panel time series plot failed: no ticks today. Falling back to "
                       "'grouped' mode.") in root_log()
    assert saved_names(saves) == ["/out/ts_regional_mean.png", "/out/ts_group_1of1gs15.png"]
    failed = formats[1].figure
    assert failed in closed and closed.index(failed) < len(closed) - 1
    assert len(saves[1][2].axes[0].get_lines()) == 3
    assert messages(root_log)[-1] == END.format("plot_station_timeseries_grouped_or_subplots")


def test_errors_after_a_figure_exists_close_it(monkeypatch, tmp_path):
    error = Boom("disk full")

    def fail(fig, fname, **kwargs):
        raise error

    monkeypatch.setattr(matplotlib.figure.Figure, "savefig", fail)
    data = station_map({"S1": (hourly(2), [1.0, 2.0])})
    with pytest.raises(Boom) as excinfo:
        GROUPED(**grouped_args(data))
    assert excinfo.value is error  # no_figure_left_open sees no figure left open


def test_fixed_axis_without_finite_values_keeps_its_tag(saves, root_log):
    data = station_map({"S1": (hourly(2), [np.nan, np.nan])})
    GROUPED(**grouped_args(data, config={"fix_y_axis": True}))
    assert saved_names(saves) == ["/out/ts_regional_mean_yfixed.png"]
    assert messages(root_log, "WARNING") == [
        "No finite station values to fix the y axis to; its limits are left automatic."]


def test_empty_map_and_zero_group_size(saves, root_log):
    assert GROUPED(**grouped_args({}, debug=True)) is None
    assert messages(root_log, "WARNING") == ["No station series to plot."]
    assert saves == []
    with pytest.raises(ZeroDivisionError):
        GROUPED(**grouped_args(station_map({"S1": (hourly(2), [1.0, 2.0])}),
                               config={"station_plot_group_size": 0}))
    assert saves == []


def test_empty_format_list_draws_and_closes(saves, root_log):
    data = station_map({"S1": (hourly(2), [1.0, 2.0])})
    GROUPED(**grouped_args(data, save_plot_formats=[], config={"show_stations": True}))
    assert saves == [] and not [m for m in messages(root_log) if m.startswith("Saved")]


@pytest.mark.parametrize("key", ["time", "value"])
def test_malformed_station_entries_raise_the_library_error(key):
    data = station_map({"S1": (hourly(2), [1.0, 2.0])})
    del data["S1"][key]
    with pytest.raises(KeyError, match=key):
        GROUPED(**grouped_args(data))


# ---------------------------------------------------------------------------------------------
# A real round trip through the package's reader and writer


@pytest.mark.parametrize("fmt", ["csv", "nc"])
def test_plain_run_writes_its_images(fmt, tmp_path, caplog):
    caplog.set_level(logging.INFO)
    table = plain_table(4, times=48)
    base = str(tmp_path / "run_stations_O3_daily")
    zio.save_data(table, base, fmt, variable_units={"O3": "ug/m3"})
    plots = str(tmp_path / "plots")
    config = {"show_stations": True, "show_min_max": True}
    PROCESS(base, fmt, None, plots, ["png"], config, "Ozone", variable="O3", tavg="daily")
    for name in ("plots_regional_mean_minmax.png", "plots_all_minmax.png"):
        assert non_blank(tmp_path / name), name


# ---------------------------------------------------------------------------------------------
# Collocated tables: shared fixtures

COLLOCATION = tc.plot_station_timeseries_collocation
BIAS3 = tc.plot_station_timeseries_bias3
BIAS1 = tc.plot_station_timeseries_bias1
BIAS2 = tc.plot_station_timeseries_bias2
STATION_BIAS = tc.plot_station_bias_collocation
EM = "\u2014"
PM = "\u00b1"


@pytest.fixture
def fills(monkeypatch):
    """Every Axes.fill_between as (axes, x, y1, y2, keywords); the bands are still drawn."""
    seen = []
    real = matplotlib.axes.Axes.fill_between

    def spy(ax, x, y1, y2=0, **kwargs):
        seen.append((ax, np.asarray(x), np.asarray(y1, dtype=float),
                     np.asarray(y2, dtype=float), kwargs))
        return real(ax, x, y1, y2, **kwargs)

    monkeypatch.setattr(matplotlib.axes.Axes, "fill_between", spy)
    return seen


def stamps(*hours):
    return [pd.Timestamp("2024-01-01") + pd.Timedelta(hours=h) for h in hours]


def collocated(stations, variable="O3"):
    """A collocated_station_map from {sid: {"time": [...], "<suffix>": [...], ...}}: every
    other key becomes "<variable>_<suffix>"; "site_name" and "time" keep theirs."""
    data = {}
    for sid, entry in stations.items():
        station = {"site_id": sid}
        for key, value in entry.items():
            if key == "site_name":
                station[key] = value
            else:
                station[key if key == "time" else f"{variable}_{key}"] = list(value)
        data[sid] = station
    return data


def plot_args(data, **kwargs):
    args = dict(config={}, data=data, data_file_base="unused", data_format="csv",
                model_files_dict="", plot_file_base="/out/p", save_plot_formats=["png"],
                plot_title="ignored", variable="O3", unit="ppb", tavg="daily")
    args.update(kwargs)
    return args


def lines_of(ax):
    return {line.get_label(): line for line in ax.get_lines()
            if not line.get_label().startswith("_")}


def bands_on(fills, ax):
    return [(x, y1, y2, kw) for a, x, y1, y2, kw in fills if a is ax]


TWO_STATIONS = {
    "S1": {"site_name": "Alpha", "time": stamps(0, 1, 2), "obs": [1.0, 2.0, 3.0],
           "a": [2.0, 2.0, 2.0], "b": [np.nan, 5.0, np.nan]},
    "S2": {"site_name": "Beta", "time": stamps(1, 2, 3), "obs": [1.0, 1.0, 1.0],
           "a": [2.0, 1.0, np.nan], "b": [1.0, 1.0, 1.0]},
}


# ---------------------------------------------------------------------------------------------
# Collocation time series


def test_collocation_figures_files_and_lines(saves, fills, root_log):
    data = collocated(TWO_STATIONS)
    config = {"plot_region": "EU", "start_date": "20240101", "end_date": "20240102",
              "show_stations": True}
    assert COLLOCATION(**plot_args(data, config=config, debug=True)) is None
    assert saved_names(saves) == ["/out/p_regional_mean_minmax.png",
                                  "/out/p_Alpha_logFalse_minmax.png",
                                  "/out/p_Beta_logFalse_minmax.png"]
    regional = saves[0][2].axes[0]
    assert regional.get_title() == f"Europe: O3 {EM} 20240101 to 20240102 (daily)"
    assert regional.get_ylabel() == "O3 [ppb]"
    lines = lines_of(regional)
    assert list(lines) == ["Observation (mean)", "O3_a", "O3_b"]
    np.testing.assert_allclose(lines["Observation (mean)"].get_ydata(), [1.0, 1.5, 2.0, 1.0])
    assert lines["Observation (mean)"].get_marker() == "o"
    np.testing.assert_allclose(lines["O3_a"].get_ydata(), [2.0, 2.0, 1.5])
    np.testing.assert_allclose(lines["O3_b"].get_ydata(), [3.0, 1.0, 1.0])
    [(x, low, high, kw)] = bands_on(fills, regional)
    np.testing.assert_allclose(low, [1.0, 1.0, 1.0, 1.0])
    np.testing.assert_allclose(high, [1.0, 2.0, 3.0, 1.0])
    assert kw == {"color": "gray", "alpha": 0.2, "label": "Station range"}
    station = saves[1][2].axes[0]
    assert station.get_title() == f"Europe (Alpha): O3 {EM} 20240101 to 20240102 (daily)"
    # A series of fewer than two points is left out of its station figure.
    assert list(lines_of(station)) == ["O3_obs", "O3_a"]
    logged = messages(root_log, "DEBUG")
    assert logged[:3] == [START.format("plot_station_timeseries_collocation"),
                          "Using 2 valid stations out of 2",
                          "Detected keys: ['O3_obs', 'O3_a', 'O3_b']"]
    assert "[O3_a] valid data: 75.0%" in logged and "[S2] O3_a: 66.7% valid" in logged
    assert logged[-1] == END1.format("plot_station_timeseries_collocation")


@pytest.mark.parametrize(
    "config, unit, regional, station, log_scale",
    [
        ({}, "ppb", "_regional_mean_minmax", "_Alpha_logFalse_minmax", False),
        ({}, "#/cm3", "_regional_mean_log_minmax", "_Alpha_logTrue_minmax", True),
        ({"log_y_axis": "yes", "show_min_max": False, "fix_y_axis": 1}, "ppb",
         "_regional_mean_log_yfixed", "_Alpha_logyes_yfixed", True),
        ({"log_y_axis": 0}, "#/cm3", "_regional_mean_minmax", "_Alpha_log0_minmax", False),
    ],
)
def test_collocation_log_axis_and_file_tags(config, unit, regional, station, log_scale, saves):
    data = collocated({"S1": TWO_STATIONS["S1"]})
    COLLOCATION(**plot_args(data, config=config, unit=unit))
    assert saved_names(saves) == [f"/out/p{regional}.png", f"/out/p{station}.png"]
    for _, _, fig in saves:
        assert fig.axes[0].get_yscale() == ("log" if log_scale else "linear")


def test_collocation_labels_from_the_configuration(saves):
    data = collocated({"S1": {"time": stamps(0, 1), "obs": [1.0, 2.0], "a": [1.0, 2.0],
                              "b": [1.0, 2.0], "c": [1.0, 2.0]}})
    config = {"experiments": " a, b,,c ", "exp_labels": "A ,, B"}
    COLLOCATION(**plot_args(data, config=config))
    assert list(lines_of(saves[0][2].axes[0])) == ["Observation (mean)", "A", "B", "O3_c"]
    assert list(lines_of(saves[1][2].axes[0])) == ["O3_obs", "A", "B", "O3_c"]


def test_collocation_fixed_axis_spans_the_first_key_of_all_figures(saves):
    data = collocated({"S1": {"time": stamps(0, 1, 1), "obs": [0.0, 4.0, 8.0]},
                       "S2": {"time": stamps(0, 1), "obs": [2.0, 10.0], "a": [50.0, 60.0]}})
    COLLOCATION(**plot_args(data, config={"fix_y_axis": True}))
    # Repeated times merge into their mean first: S1 has 0 and 6, S2 2 and 10.
    span = (0.0 - 0.5, 10.0 + 0.5)
    for _, _, fig in saves:
        np.testing.assert_allclose(fig.axes[0].get_ylim(), span)
    station = figure_saved_as(saves, "_S1_logFalse_minmax_yfixed.png").axes[0]
    np.testing.assert_allclose(lines_of(station)["O3_obs"].get_ydata(), [0.0, 4.0, 8.0])


def test_collocation_without_observations_and_skipped_experiments(saves, fills, root_log):
    data = collocated({
        "S1": {"time": stamps(0, 1, 2), "a": [1.0, 2.0, 3.0], "b": [np.nan] * 3,
               "c": [np.nan, 5.0, np.nan], "d": [1.0, np.nan, np.nan]},
        "S2": {"time": stamps(5, 6), "d": [7.0, 8.0]},
    })
    COLLOCATION(**plot_args(data, config={"show_stations": False}, debug=True))
    regional = saves[0][2].axes[0]
    # The first experiment stands in for the observations: band and time axis.
    assert list(lines_of(regional)) == ["O3_a"]
    [(x, low, high, _)] = bands_on(fills, regional)
    np.testing.assert_allclose(high, [1.0, 2.0, 3.0])
    assert messages(root_log, "WARNING") == [
        "Skipping experiment O3_b: all values are NaN.",
        "Skipping experiment O3_c: not enough data to plot (only 1 points).",
        "Skipping experiment O3_d: not enough data to plot (only 1 points).",
    ]
    assert saved_names(saves) == ["/out/p_regional_mean_minmax.png"]
    assert not [m for m in messages(root_log) if m.startswith("End:")]


@pytest.mark.parametrize(
    "stations, warning",
    [
        ({"S1": {"time": [], "obs": []}, "S2": {"time": stamps(0), "obs": [np.nan]}},
         "No valid stations available for plotting."),
        # The first key that begins with the variable decides, underscore or not.
        ({"S1": {"time": stamps(0, 1), "O3": [np.nan, np.nan], "O3_obs": [1.0, 2.0]}},
         "No valid stations available for plotting."),
        ({"S1": {"time": stamps(0, 1), "O3": [1.0, 2.0]}},
         "No value keys beginning with 'O3_' found; nothing to plot."),
    ],
    ids=["no-valid-station", "first-key-decides", "no-underscore-key"],
)
def test_collocation_without_anything_to_draw(stations, warning, saves, root_log):
    data = {sid: {"site_id": sid, **entry} for sid, entry in stations.items()}
    assert COLLOCATION(**plot_args(data, debug=True)) is None
    assert messages(root_log, "WARNING") == [warning]
    assert saves == []
    assert not [m for m in messages(root_log) if m.startswith("End:")]


@pytest.mark.parametrize("name, shown", [(None, "S/1"), (np.nan, "S/1"), ("", "S/1"),
                                          ("Ab/c\\d", "Ab/c\\d")])
def test_station_names_stand_in_and_stay_in_their_directory(name, shown, saves):
    station = {"site_id": "S/1", "time": stamps(0, 1), "O3_obs": [1.0, 2.0],
               "O3_a": [2.0, 1.0]}
    if name is not None:
        station["site_name"] = name
    data = {"S/1": station}
    COLLOCATION(**plot_args(data))
    BIAS3(**plot_args(data, config={"show_stations": True}))
    safe = shown.replace("/", "_").replace("\\", "_")
    assert saved_names(saves) == ["/out/p_regional_mean_minmax.png",
                                  f"/out/p_{safe}_logFalse_minmax.png",
                                  "/out/p_regional_bias.png", f"/out/p_{safe}_bias.png"]
    assert saves[1][2].axes[0].get_title().startswith(f"Region ({shown}): O3 ")
    assert saves[3][2].axes[0].get_title().startswith(f"Region ({shown}): O3 Bias ")


def test_series_function_is_named_in_tracebacks(saves):
    import traceback

    data = collocated({"S1": {"time": stamps(0, 1, 2), "obs": [1.0, 2.0]}})
    with pytest.raises(ValueError, match="Length of values") as excinfo:
        COLLOCATION(**plot_args(data))
    names = [f.name for f in traceback.extract_tb(excinfo.tb)]
    assert "zeb.py.trendcharts.plot_station_timeseries_collocation.get_series_for_key" in names


@pytest.mark.parametrize(
    "style, message",
    [
        ({"label": "x"}, "got multiple values for keyword argument 'label'"),
        (["color", "red"], "argument after ** must be a mapping, not list"),
        ({1: "red"}, "keywords must be strings"),
    ],
)
def test_line_style_entries_join_the_keywords_as_double_star_does(style, message, record):
    # The observation line takes the style as it comes (the others set its line width first).
    record("get_line_style", lambda key: style if key == "obs" else {"color": "k"})
    data = collocated({"S1": TWO_STATIONS["S1"]})
    with pytest.raises(TypeError) as excinfo:
        COLLOCATION(**plot_args(data))
    assert str(excinfo.value) == f"matplotlib.axes._axes.Axes.plot() {message}"


def test_collocation_fixed_axis_without_finite_values(saves, root_log):
    data = collocated({"S1": {"time": stamps(0, 1)}})
    data["S1"]["O3"] = [1.0, 2.0]
    data["S1"]["O3_obs"] = [np.nan, np.nan]
    data["S1"]["O3_a"] = [1.0, 2.0]
    COLLOCATION(**plot_args(data, config={"fix_y_axis": True, "show_stations": False}))
    assert saved_names(saves) == ["/out/p_regional_mean_minmax_yfixed.png"]
    assert "No finite station values to fix the y axis to; its limits are left automatic." in \
        messages(root_log, "WARNING")


# ---------------------------------------------------------------------------------------------
# Bias time series

SIGN_DATA = {"S1": {"site_name": "One", "time": stamps(0, 1, 2), "obs": [1.0, 2.0, 3.0],
                    "a": [2.0, 2.0, 2.0], "b": [np.nan, 5.0, np.nan]}}
ROOT_2_3 = math.sqrt(2.0 / 3.0)


@pytest.mark.parametrize(
    "fn, regional, station",
    [
        # model - obs; regional band: spread over the stations; station band: its std.
        (BIAS3, ("O3_a", [1.0, 0.0, -1.0], 0.0), ("O3_a", [1.0, 0.0, -1.0], ROOT_2_3)),
        # obs - model; band: the RMSE of the station's bias.
        (STATION_BIAS, None, ("a bias", [-1.0, 0.0, 1.0], ROOT_2_3)),
        # obs - model; bands: the mean absolute deviation.
        (BIAS1, ("O3_a", [-1.0, 0.0, 1.0], 2.0 / 3.0), ("O3_a", [-1.0, 0.0, 1.0], 2.0 / 3.0)),
        # obs - model; regional band: spread over the stations; station lines have none.
        (BIAS2, ("O3_a (bias)", [-1.0, 0.0, 1.0], 0.0), ("O3_a (bias)", [-1.0, 0.0, 1.0], None)),
    ],
    ids=["bias3", "station-bias", "bias1", "bias2"],
)
def test_bias_sign_band_and_two_point_rule(fn, regional, station, saves, fills):
    # O3_b has one time with both values: never drawn.
    fn(**plot_args(collocated(SIGN_DATA), config={"show_stations": True}))
    figures = {name: fig for name, _, fig in saves}
    assert list(figures) == (["/out/p_regional_bias.png"] if regional else []) + \
        ["/out/p_" + ("One" if fn is BIAS3 else "S1") + "_bias.png"]
    for expected, fig in zip([e for e in (regional, station) if e], figures.values()):
        label, values, half = expected
        ax = fig.axes[0]
        assert list(lines_of(ax)) == [label]
        line = lines_of(ax)[label]
        np.testing.assert_allclose(line.get_ydata(), values)
        bands = bands_on(fills, ax)
        if half is None:
            assert bands == []
            continue
        [(x, low, high, kw)] = bands
        np.testing.assert_allclose(low, np.asarray(values) - half)
        np.testing.assert_allclose(high, np.asarray(values) + half)


@pytest.mark.parametrize("bias, half", [([1.0, 3.0], 1.0), ([0.0, 0.0, 3.0], 4.0 / 3.0)])
def test_first_variant_band_is_the_mean_absolute_deviation(bias, half, saves, fills):
    n = len(bias)
    data = collocated({"S1": {"time": stamps(*range(n)), "obs": bias, "a": [0.0] * n}})
    BIAS1(**plot_args(data))
    for ax in (fig.axes[0] for _, _, fig in saves):
        [(x, low, high, kw)] = bands_on(fills, ax)
        np.testing.assert_allclose(high - low, 2 * half)
        assert kw["label"] == f"O3_a {PM}RMSE"


BIAS3_DATA = {
    "S0": {"time": stamps(0), "obs": [1.0], "a": [1.0]},
    "S1": TWO_STATIONS["S1"],
    "S2": TWO_STATIONS["S2"],
    "S3": {"time": stamps(0), "a": [1.0]},
}


@pytest.mark.parametrize("show_stations, counted", [(False, 3), (True, 2)])
def test_bias3_regional_figure_labels_and_diagnostics(show_stations, counted, saves, fills,
                                                      capsys, root_log):
    config = {"experiments": "a, ,b", "exp_labels": "A,X", "plot_region": "EU",
              "show_stations": show_stations}
    BIAS3(**plot_args(collocated(BIAS3_DATA), config=config, debug=True))
    regional = saves[0][2].axes[0]
    assert regional.get_title() == f"Europe: O3 Bias [model - obs] {EM} None to None (daily)"
    assert regional.get_ylabel() == "O3 Bias [ppb]"
    lines = lines_of(regional)
    assert list(lines) == ["A", "O3_b"]
    np.testing.assert_allclose(lines["A"].get_ydata(), [1.0, 0.5, -0.5])
    np.testing.assert_allclose(lines["O3_b"].get_ydata(), [0.0, 0.0, 0.0])
    (x, low, high, kw), _ = bands_on(fills, regional)
    np.testing.assert_allclose(high - low, [0.0, 1.0, 1.0])
    assert kw["label"] == f"A {PM}RMSE" and kw["alpha"] == 0.2
    assert capsys.readouterr().out.splitlines() == [
        "[O3_a] Bias mean shape: (3,)", "[O3_a] RMSE shape: (3,)",
        "[O3_a] RMSE band NaNs: 0 / 3", "[O3_a] RMSE band min/max: 0.0 / 0.5",
        "[O3_b] Bias mean shape: (3,)", "[O3_b] RMSE shape: (3,)",
        "[O3_b] RMSE band NaNs: 0 / 3", "[O3_b] RMSE band min/max: 0.0 / 0.0",
    ]
    logged = messages(root_log, "DEBUG")
    assert "[S0] Skipping bias for O3_a: insufficient overlap (1 valid points)." in logged
    assert "[S1] Skipping bias for O3_b: insufficient overlap (1 valid points)." in logged
    assert logged[-2:] == [f"Total stations with bias: {counted} / 4",
                           END.format("plot_station_timeseries_bias3")]
    if show_stations:
        assert saved_names(saves)[1:] == ["/out/p_Alpha_bias.png", "/out/p_Beta_bias.png"]
        assert "[S1] Skipping bias for O3_b: not enough overlap." in logged
        assert f"[S0] No valid bias entries \u2192 excluded from plotting." in logged
        station = saves[1][2].axes[0]
        assert station.get_title() == \
            f"Europe (Alpha): O3 Bias [model - obs] {EM} None to None (daily)"
        zero_lines = [[l.get_alpha() for l in ax.get_lines() if l.get_label().startswith("_")]
                      for ax in (regional, station)]
        assert zero_lines == [[0.7], [0.9]]


EMPTY_LEGEND = pytest.mark.filterwarnings("ignore:No artists with labels found")


@EMPTY_LEGEND
def test_bias3_without_data_still_saves_the_regional_figure(saves, root_log, capsys):
    BIAS3(**plot_args({}, save_plot_formats=["png", "pdf"]))
    assert saved_names(saves) == ["/out/p_regional_bias.png", "/out/p_regional_bias.pdf"]
    assert messages(root_log, "WARNING") == [
        f"No valid time series for regional bias plot {EM} axis format skipped."]
    assert lines_of(saves[0][2].axes[0]) == {}


def literal_bias3(data, variable):
    """The regional bias lines and bands computed the plain way: masked station biases side
    by side, their row mean and spread, the band on the line's times, gaps filled."""
    obs_key = f"{variable}_obs"
    keys = sorted({k for st in data.values() for k in st
                   if k.startswith(f"{variable}_") and k != obs_key})
    out = {}
    for key in keys:
        collected = []
        for sid in sorted(data):
            st = data[sid]
            if not st.get(obs_key) or not st.get(key):
                continue
            t = pd.to_datetime(st.get("time", []))
            obs, model = pd.Series(st[obs_key], index=t), pd.Series(st[key], index=t)
            bias = (model - obs)[obs.notna() & model.notna()]
            if len(bias.dropna()) >= 2:
                collected.append(bias)
        if collected:
            frame = pd.concat(collected, axis=1, sort=True)
            mean = frame.mean(axis=1)
            spread = np.sqrt(frame.sub(mean, axis=0).pow(2).mean(axis=1))
            line = mean.sort_index()
            band = spread.reindex(line.index).interpolate(method="linear")
            if band.isna().any():
                band = band.bfill().ffill()
            out[key] = (line, band)
    return out


def test_bias3_regional_lines_equal_the_plain_computation(saves, fills):
    rng = np.random.default_rng(11)
    stations = {}
    for s in range(8):
        hours = np.sort(rng.choice(60, size=40, replace=False))
        entry = {"time": stamps(*hours)}
        for key in ("obs", "a", "b"):
            values = rng.normal(10, 3, hours.size)
            values[rng.random(hours.size) < 0.25] = np.nan
            entry[key] = values
        stations[f"S{s}"] = entry
    del stations["S3"]["obs"]
    # Repeated times whose values are missing: only the masked biases line up.
    stations["S5"]["time"][1] = stations["S5"]["time"][0]
    stations["S5"]["obs"][:2] = np.nan
    data = collocated(stations)
    BIAS3(**plot_args(data))
    ax = saves[0][2].axes[0]
    expected = literal_bias3(data, "O3")
    assert list(lines_of(ax)) == list(expected)
    for (key, (line, band)), (x, low, high, _) in zip(expected.items(), bands_on(fills, ax)):
        drawn = lines_of(ax)[key]
        pd.testing.assert_index_equal(pd.DatetimeIndex(drawn.get_xdata()), line.index)
        np.testing.assert_allclose(drawn.get_ydata(), line.to_numpy())
        np.testing.assert_allclose(high - low, 2 * band.to_numpy())


def test_bias3_debug_dumps(tmp_path, monkeypatch, saves):
    monkeypatch.chdir(tmp_path)
    config = {"debug_extended": True}
    BIAS3(**plot_args(collocated(BIAS3_DATA), config=config))
    dumps = sorted(p.name for p in (tmp_path / "output").iterdir())
    assert dumps == sorted(
        ["debug_obs_S0.csv", "debug_obs_Alpha.csv", "debug_obs_Beta.csv",
         "debug_mod_O3_a_S0.csv", "debug_bias_O3_a_S0.csv",
         *[f"debug_{kind}_O3_{k}_{name}.csv" for kind in ("mod", "bias") for k in "ab"
           for name in ("Alpha", "Beta")],
         "debug_bias_mean_O3_a.csv", "debug_bias_matrix_O3_a.csv",
         "debug_bias_mean_O3_b.csv", "debug_bias_matrix_O3_b.csv"])
    bias = pd.read_csv(tmp_path / "output" / "debug_bias_O3_a_Beta.csv")
    assert list(bias.columns) == ["time", "bias"] and list(bias["bias"]) == [1.0, 0.0]
    obs = pd.read_csv(tmp_path / "output" / "debug_obs_Alpha.csv")
    assert list(obs.columns) == ["time", "O3_obs"] and list(obs["O3_obs"]) == [1.0, 2.0, 3.0]
    matrix = pd.read_csv(tmp_path / "output" / "debug_bias_matrix_O3_a.csv")
    assert matrix.shape == (3, 2)


def test_station_bias_figure(saves, fills, record, root_log):
    utils_styles = record("get_line_style")
    data = collocated({"S2": {"time": stamps(0, 1), "obs": [1.0, 2.0], "base": [1.0, 1.0],
                              "exp1": [np.nan, np.nan]},
                       "S1": {"time": stamps(0, 1, 2), "obs": [1.0, 2.0, 3.0],
                              "base": [2.0, 2.0, 2.0], "exp1": [0.0, 0.0, np.nan]}})
    config = {"start_date": "20240101", "end_date": "20240102"}
    assert STATION_BIAS(**plot_args(data, config=config, debug=True)) is True
    assert saved_names(saves) == ["/out/p_S1_bias.png", "/out/p_S2_bias.png"]
    ax = saves[0][2].axes[0]
    assert ax.get_title() == f"S1 (S1): O3 Bias [obs - model] {EM} [20240101 to 20240102] (daily)"
    lines = lines_of(ax)
    assert list(lines) == ["base bias", "exp1 bias"]
    cycle = [c["color"] for c in matplotlib.rcParams["axes.prop_cycle"]][:2]
    assert [matplotlib.colors.to_rgba(l.get_color()) for l in lines.values()] == \
        [matplotlib.colors.to_rgba(c) for c in cycle]
    assert {(l.get_linewidth(), l.get_linestyle()) for l in lines.values()} == {(1.5, "-")}
    assert utils_styles == []  # its own line style, not the package's
    assert messages(root_log, "DEBUG")[-1] == END1.format("plot_station_bias_collocation")


def test_station_bias_without_experiments_and_nested_names(saves, root_log, monkeypatch):
    import traceback

    data = collocated({"S1": {"time": stamps(0, 1), "obs": [1.0, 2.0]}})
    assert STATION_BIAS(**plot_args(data, debug=True)) is None
    assert messages(root_log, "WARNING") == ["No experiments found to compute bias."]
    assert not [m for m in messages(root_log) if m.startswith("End:")]

    class NoRoots:
        def sqrt(self, value):
            raise Boom("no roots")

    monkeypatch.setattr(tc, "np", NoRoots())
    data = collocated({"S1": {"time": stamps(0, 1), "obs": [1.0, 2.0], "a": [1.0, 1.0]}})
    with pytest.raises(Boom) as excinfo:
        STATION_BIAS(**plot_args(data))
    names = [f.name for f in traceback.extract_tb(excinfo.tb)]
    assert names[-2:] == ["zeb.py.trendcharts.plot_station_bias_collocation.compute_bias_and_rmse",
                          "sqrt"]


def test_first_variant_figures(saves, fills, record):
    formats = record("apply_time_axis_format")
    data = collocated({"S1": {"site_name": "One", "time": stamps(0, 1, 2, 3),
                              "obs": [1.0, 2.0, 3.0, np.nan], "c": [0.0, 0.0, 0.0, 0.0],
                              "b": [1.0, 1.0, 1.0, 1.0]},
                       "S2": {"time": stamps(0, 1), "obs": [1.0, 2.0], "b": [np.nan, 1.0]}})
    BIAS1(**plot_args(data, config={"plot_region": "EU"}))
    assert saved_names(saves) == ["/out/p_regional_bias.png", "/out/p_S1_bias.png"]
    regional, station = (fig.axes[0] for _, _, fig in saves)
    assert list(lines_of(regional)) == ["O3_b", "O3_c"]
    assert regional.get_title() == f"Europe: O3 Bias [obs - model] {EM} [None to None] (daily)"
    assert station.get_title() == f"One (S1): O3 Bias [obs - model] {EM} [None to None] (daily)"
    assert [l.get_alpha() for l in regional.get_lines() if l.get_label().startswith("_")] == \
        [0.7]
    assert [l.get_alpha() for l in station.get_lines() if l.get_label().startswith("_")] == \
        [None]
    assert (regional.get_legend()._ncols, station.get_legend()._ncols) == (2, 1)
    # The station's time axis spans all its times, not only those drawn.
    assert len(formats[1][0][1]) == 4


@EMPTY_LEGEND
def test_first_variant_without_any_bias(saves, record):
    formats = record("apply_time_axis_format")
    BIAS1(**plot_args(collocated({"S1": {"time": stamps(0), "obs": [1.0], "a": [2.0]}})))
    assert saved_names(saves) == ["/out/p_regional_bias.png"]
    assert formats == [] and lines_of(saves[0][2].axes[0]) == {}


def test_second_variant_takes_the_experiments_of_the_first_station(saves, fills, root_log):
    data = collocated({"S2": {"time": stamps(0, 1), "obs": [1.0, 2.0], "a": [0.0, 0.0],
                              "b": [0.0, 0.0]},
                       "S1": {"time": stamps(0, 1, 2), "obs": [3.0, 3.0, 3.0],
                              "a": [1.0, 1.0, 1.0]},
                       "S3": {"time": stamps(0, 1), "obs": [1.0, 1.0], "a": [1.0, np.nan]}})
    BIAS2(**plot_args(data, debug=True))
    assert saved_names(saves) == ["/out/p_regional_bias.png", "/out/p_S1_bias.png",
                                  "/out/p_S2_bias.png"]
    regional = saves[0][2].axes[0]
    assert list(lines_of(regional)) == ["O3_a (bias)"]
    assert regional.get_ylabel() == "Bias [ppb]"
    np.testing.assert_allclose(lines_of(regional)["O3_a (bias)"].get_ydata(), [1.5, 2.0, 2.0])
    [(x, low, high, kw)] = bands_on(fills, regional)
    np.testing.assert_allclose(high - low, [1.0, 0.0, 0.0])
    assert kw["label"] == f"O3_a {PM}RMSE"
    station = saves[1][2].axes[0]
    assert bands_on(fills, station) == []
    assert station.get_title() == f"S1 (S1): O3 Bias {EM} [None to None] (daily)"
    logged = messages(root_log, "DEBUG")
    assert "[S3] Skipping bias for O3_a: insufficient overlap (1 valid points)." in logged
    assert "[S3] No valid bias entries \u2192 excluded from plotting." in logged
    assert "Total stations with bias: 2 / 3" in logged


def test_second_variant_needs_every_key_at_every_station(saves):
    data = collocated({"S1": {"time": stamps(0, 1), "obs": [1.0, 2.0], "a": [0.0, 0.0]},
                       "S2": {"time": stamps(0, 1, 2), "obs": [1.0, 2.0, 3.0]}})
    with pytest.raises(ValueError, match=r"Length of values \(0\) does not match length of "
                                         r"index \(3\)"):
        BIAS2(**plot_args(data))


def test_second_variant_without_data(saves, root_log):
    assert BIAS2(**plot_args({}, debug=True)) is None
    assert saves == []
    assert messages(root_log, "DEBUG") == [START.format("plot_station_timeseries_bias2"),
                                           "Total stations with bias: 0 / 0",
                                           END1.format("plot_station_timeseries_bias2")]


@pytest.mark.parametrize("fn", [COLLOCATION, BIAS3, BIAS1, BIAS2, STATION_BIAS],
                         ids=lambda f: f.__name__)
def test_bias_and_collocation_figures_close_on_errors(fn, monkeypatch):
    error = Boom("disk full")

    def fail(fig, fname, **kwargs):
        raise error

    monkeypatch.setattr(matplotlib.figure.Figure, "savefig", fail)
    with pytest.raises(Boom) as excinfo:
        fn(**plot_args(collocated(SIGN_DATA), config={"show_stations": True}))
    assert excinfo.value is error  # no_figure_left_open sees no figure left open


# ---------------------------------------------------------------------------------------------
# Statistics beside the data table

STATS = tc.extend_process_time_series_with_stats
STATS2 = tc.extend_process_time_series_with_stats2
STATS_COLUMNS = ["Experiment", "R", "R2", "RMSE", "MB", "Bias", "STD_dev", "Mean", "Min", "Max",
                 "Average", "Median", "Count", "SID", "NAME", "LAT", "LON", "ELE", "Variable",
                 "SDATE", "EDATE", "plAVG"]


def station_series(n_stations=2, hours=24, seed=4):
    rng = np.random.default_rng(seed)
    stations = {}
    for s in range(n_stations):
        obs = rng.normal(20, 5, hours)
        stations[f"S{s}"] = {"site_name": f"Site {s}", "time": stamps(*range(hours)),
                             "obs": obs, "ctl": obs + rng.normal(1, 1, hours)}
    return collocated(stations)


@pytest.mark.parametrize(
    "base, csv",
    [
        ("out/run_stations_O3_20240101-20240131_daily",
         "out/run_stations_O3_20240101-20240131_daily"),
        ("out/run_stations_PM2.5_20240101-20240131_daily",
         "out/run_stations_PM2.5_20240101-20240131_daily"),
        ("out/table.csv", "out/table"), ("out/table.NC", "out/table"),
        ("out/table.nc4", "out/table"), ("out/table.netcdf", "out/table"),
        ("out/.hidden", "out/.hidden"), ("out/table.txt", "out/table.txt"),
    ],
)
def test_statistics_file_names(base, csv, tmp_path, record, root_log):
    charts = record("plot_statistics", lambda **kw: None)
    (tmp_path / "out").mkdir()
    STATS(str(tmp_path / base), "O3", "daily", False, True, ["png", "pdf"], station_series())
    path = tmp_path / f"{csv}_stats.csv"
    assert path.exists()
    assert messages(root_log, "INFO") == [f"Saved station statistics to: {path}"]
    [((), kwargs)] = charts
    assert kwargs == {"stats_file": str(path),
                      "output_file": f"{tmp_path / csv}_stats_plot.['png', 'pdf']",
                      "save_plot_formats": ["png", "pdf"], "debug": False}


def test_regional_statistics_table_and_charts(tmp_path, root_log):
    base = str(tmp_path / "run_stations_PM2.5_daily")
    data = station_series()
    STATS(data_file_base=base, variable="O3", tavg="daily", debug=True, use_collocation=1,
          save_plot_formats=["png"], data=data)
    table = pd.read_csv(f"{base}_stats.csv")
    assert list(table.columns) == STATS_COLUMNS
    assert list(table["Experiment"]) == ["obs", "ctl"]
    assert set(table["SID"]) == {"REGIONAL"} and set(table["plAVG"]) == {"daily"}
    for group in ("Correlation_Metrics", "Error_Metrics", "Descriptive_Statistics"):
        assert (tmp_path / f"run_stations_PM2.5_daily_stats_plot_{group}.png").exists()
    logged = messages(root_log, "DEBUG")
    assert logged[0] == START.format("extend_process_time_series_with_stats")
    assert logged[-1] == END.format("extend_process_time_series_with_stats")
    # The dictionary is read, not changed.
    assert data == station_series()


@pytest.mark.parametrize("fn", [STATS, STATS2], ids=["regional", "per-station"])
def test_statistics_off_without_collocation_and_type_errors_before_files(fn, tmp_path, record,
                                                                         root_log):
    base = str(tmp_path / "run")
    extra = (["png"],) if fn is STATS else ()
    assert fn(base, "O3", "daily", True, 0, *extra, station_series()) is None
    assert messages(root_log) == [START.format(fn.__name__)]
    with pytest.raises(TypeError, match=r"Argument 'tavg' has incorrect type \(expected str, "
                                        r"got NoneType\)"):
        fn(base, "O3", None, False, True, *extra, station_series())
    assert list(tmp_path.iterdir()) == []


def test_regional_statistics_without_observations(tmp_path, record, root_log):
    charts = record("plot_statistics")
    data = station_series()
    for station in data.values():
        del station["O3_obs"]
    STATS(str(tmp_path / "run"), "O3", "daily", True, True, ["png"], data)
    assert "No statistics were computed." in messages(root_log, "WARNING")
    assert charts == [] and list(tmp_path.iterdir()) == []
    assert not [m for m in messages(root_log) if m.startswith("End:")]


def test_per_station_statistics(tmp_path, record, root_log):
    calls = record("compute_statistics_from_collocated_df")
    data = station_series()
    data["S1"]["site_name"] = np.nan
    del data["S1"]["O3_obs"]
    data["S0"]["O3_O3_x"] = [1.0] * 24
    base = str(tmp_path / "run.csv")
    STATS2(base, "O3", "daily", False, True, data)
    (_, first), (_, second) = calls
    assert list(first["df"].columns) == ["time", "O3_obs", "O3_ctl", "O3_x"]
    assert first["experiments"] == ["ctl", "x"]
    assert first["df"]["O3_x"].isna().all()  # the station has O3_O3_x, not O3_x
    assert first["station_metadata"] == {
        "SID": "S0", "NAME": "Site 0", "LAT": first["station_metadata"]["LAT"],
        "LON": first["station_metadata"]["LON"], "ELE": first["station_metadata"]["ELE"],
        "SDATE": "2024-01-01", "EDATE": "2024-01-01"}
    assert all(math.isnan(first["station_metadata"][k]) for k in ("LAT", "LON", "ELE"))
    assert second["df"]["O3_obs"].isna().all() and second["station_metadata"]["NAME"] == "S1"
    table = pd.read_csv(tmp_path / "run_stats.csv")
    assert list(table["SID"]) == ["S0", "S0", "S1"]
    assert list(table["Experiment"]) == ["ctl", "x", "ctl"]
    assert messages(root_log, "INFO") == [
        f"Saved station statistics to: {tmp_path / 'run_stats.csv'}"]


def test_per_station_statistics_without_stations(tmp_path, root_log):
    STATS2(str(tmp_path / "run"), "O3", "daily", False, True, {})
    assert list(tmp_path.iterdir()) == [] and root_log() == []


@pytest.mark.parametrize(
    "fn, emptied, rows, warnings",
    [
        (STATS, ["S0", "S1"], None, ["No valid station data found for regional statistics.",
                                     "No statistics were computed."]),
        (STATS2, ["S0", "S1"], None, []),
        (STATS2, ["S1"], ["S0"], []),
    ],
    ids=["regional", "per-station, every station", "per-station, one station"],
)
def test_statistics_of_stations_without_times(fn, emptied, rows, warnings, tmp_path, record,
                                              root_log):
    """A station whose lists hold no times has no period and nothing to give: the regional
    statistics have nothing to pool, the per-station statistics leave it out."""
    charts = record("plot_statistics")
    data = station_series()
    for site in emptied:
        data[site].update({"time": [], "O3_obs": [], "O3_ctl": []})
    extra = (["png"],) if fn is STATS else ()
    fn(str(tmp_path / "run"), "O3", "daily", False, True, *extra, data)
    assert messages(root_log, "WARNING") == warnings
    if rows is None:
        assert list(tmp_path.iterdir()) == [] and charts == []
    else:
        assert list(pd.read_csv(tmp_path / "run_stats.csv")["SID"].unique()) == rows


def last_station_unwritable(data):
    list(data.values())[-1]["site_name"] = UNWRITABLE
    return data


@pytest.mark.parametrize("write, target, error", [
    pytest.param(lambda: STATS("run", "O3", "daily", False, True, ["png"], station_series()),
                 "run_stats.csv", KeyboardInterrupt, id="regional-statistics"),
    pytest.param(lambda: STATS2("run", "O3", "daily", False, True,
                                last_station_unwritable(station_series())),
                 "run_stats.csv", UnicodeEncodeError, id="station-statistics"),
    pytest.param(lambda: BIAS3(**plot_args(collocated(BIAS3_DATA),
                                           config={"debug_extended": True})),
                 "output/debug_obs_S0.csv", KeyboardInterrupt, id="bias-dump"),
])
def test_a_failed_table_write_keeps_the_old_file_and_leaves_no_other(tmp_path, monkeypatch, saves,
                                                                     write, target, error):
    monkeypatch.chdir(tmp_path)
    (tmp_path / target).parent.mkdir(exist_ok=True)
    (tmp_path / target).write_bytes(OLD_TABLE)
    if error is KeyboardInterrupt:
        write_then_interrupt(monkeypatch, pd.DataFrame, "to_csv", Path(target).name)
    with pytest.raises(error):
        write()
    assert files_under(tmp_path) == {target: OLD_TABLE}


# ---------------------------------------------------------------------------------------------
# A collocated run through the package's reader and writer and the statistics


def test_collocated_run_end_to_end(tmp_path, caplog):
    caplog.set_level(logging.INFO)
    rng = np.random.default_rng(8)
    frame = plain_table(3, times=48, variable="PM2.5").rename(columns={"PM2.5": "PM2.5_obs"})
    frame["PM2.5_obs"] = rng.gamma(4.0, 5.0, len(frame))
    frame["PM2.5_ctl"] = frame["PM2.5_obs"] * 1.1 + rng.normal(0, 1, len(frame))
    frame["PM2.5_exp1"] = frame["PM2.5_obs"] * 0.8
    base = str(tmp_path / "data" / "run_stations_PM2.5_20240101-20240102_raw")
    (tmp_path / "data").mkdir()
    zio.save_data(frame, base, "csv", variable_units={"PM2.5_obs": "ug/m3"})
    plots = str(tmp_path / "plots")
    config = {"show_stations": True, "experiments": "ctl,exp1", "exp_labels": "Control,Exp 1",
              "plot_region": "EU", "start_date": "20240101", "end_date": "20240102"}
    PROCESS(base, "csv", None, plots, ["png"], config, "", variable="PM2.5", tavg="raw",
            use_collocation=True)
    names = sorted(p.name for p in tmp_path.iterdir() if p.suffix == ".png")
    assert names == sorted(
        ["plots_regional_mean_minmax.png", "plots_regional_bias.png",
         *[f"plots_name {i}_logFalse_minmax.png" for i in range(3)],
         *[f"plots_name {i}_bias.png" for i in range(3)]])
    for name in ("plots_regional_mean_minmax.png", "plots_regional_bias.png"):
        assert non_blank(tmp_path / name), name
    stats = pd.read_csv(f"{base}_stats.csv")
    assert list(stats["Experiment"]) == ["obs", "ctl", "exp1"]
    charts = sorted(p.name for p in (tmp_path / "data").iterdir() if p.suffix == ".png")
    assert charts == [f"run_stations_PM2.5_20240101-20240102_raw_stats_plot_{g}.png"
                      for g in ("Correlation_Metrics", "Descriptive_Statistics",
                                "Error_Metrics")]


def five_stations():
    """A collocated table of five stations over six days, two experiments, as the collocation
    run writes it."""
    frame = plain_table(5, times=6, variable="O3_obs").drop(columns=["average_type", "n_valid"])
    frame["time"] = np.tile(pd.date_range("2024-01-01", periods=6, freq="D"), 5)
    frame["O3_obs"] = 30.0 + np.arange(30) % 7
    frame["O3_ctl"] = frame["O3_obs"] * 1.1 + np.arange(30) % 3
    frame["O3_exp1"] = frame["O3_obs"] - 2.0 + np.arange(30) % 5
    return frame


def collocated_run(tmp_path, name, frame, saves):
    """Writes `frame` as a collocated table, draws it and writes its statistics; returns the
    figures saved (file name: figure), the statistics table and the warnings."""
    (tmp_path / name).mkdir()
    base = str(tmp_path / name / "table")
    zio.save_data(frame, base, "csv")
    del saves[:]
    config = {"show_stations": True, "start_date": "2024-01-01", "end_date": "2024-01-06"}
    PROCESS(base, "csv", None, str(tmp_path / name / "plots"), ["png"], config, "",
            variable="O3", tavg="daily", use_collocation=True)
    figures = {Path(f).name: fig for f, _, fig in saves}
    return figures, pd.read_csv(f"{base}_stats.csv")


def lines_drawn(fig):
    return [(line.get_label(), list(line.get_xdata()), list(line.get_ydata()))
            for ax in fig.axes for line in ax.get_lines()]


def test_repeated_station_times_keep_the_first_row_with_one_warning(tmp_path, saves, caplog):
    frame = five_stations()
    # Two rows repeat a station and time, with other values than the rows they repeat.
    repeats = frame.iloc[[7, 20]].assign(O3_obs=99.0, O3_ctl=0.0)
    caplog.set_level(logging.WARNING)
    figures, stats = collocated_run(tmp_path, "repeated", pd.concat([frame, repeats]), saves)
    warnings = [r.getMessage() for r in caplog.records]
    assert warnings == [
        "Bias: 2 rows repeat the station and time of an earlier row (such as S01 at 2024-01-02 "
        "00:00:00); the first row of each station and time is kept."]
    caplog.clear()
    clean, clean_stats = collocated_run(tmp_path, "clean", frame, saves)
    assert caplog.records == []
    # Every figure and the statistics are written; the bias is that of the first rows.
    assert sorted(figures) == sorted(clean)
    assert len(figures) == 2 + 2 * 5 + 3 and "plots_regional_bias.png" in figures
    for name in ["plots_regional_bias.png", "plots_name 1_bias.png", "plots_name 3_bias.png"]:
        assert lines_drawn(figures[name]) == lines_drawn(clean[name]), name
    assert list(stats["Experiment"]) == ["obs", "ctl", "exp1"]


@pytest.mark.parametrize("cells, warning", [
    (["n/a"], "1 cell of column 'O3_ctl' is not a number (first: 'n/a'); read as missing"),
    (["n/a", "-", "n/a"], "3 cells of column 'O3_ctl' are not numbers (first: 'n/a'); read as "
                          "missing"),
], ids=["one", "three"])
def test_text_in_a_model_column_reads_as_missing_with_one_warning(cells, warning, tmp_path,
                                                                  saves, caplog):
    frame = five_stations()
    rows = [4, 11, 25][:len(cells)]
    text = frame.assign(O3_ctl=frame["O3_ctl"].astype(object))
    text.loc[rows, "O3_ctl"] = cells
    caplog.set_level(logging.WARNING)
    figures, stats = collocated_run(tmp_path, "text", text, saves)
    assert [r.getMessage() for r in caplog.records] == [
        f"{tmp_path / 'text' / 'table'}.csv: {warning}"]
    caplog.clear()
    missing = frame.assign(O3_ctl=frame["O3_ctl"].where(~frame.index.isin(rows)))
    expected, expected_stats = collocated_run(tmp_path, "missing", missing, saves)
    assert caplog.records == []
    assert sorted(figures) == sorted(expected)
    for name in figures:
        assert lines_drawn(figures[name]) == lines_drawn(expected[name]), name
    pd.testing.assert_frame_equal(stats, expected_stats)
