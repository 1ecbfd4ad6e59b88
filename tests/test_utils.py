"""The utility module: file-name dates, dataset summaries, label selection, plot helpers,
time units and decoding, station-id texts, file attributes and time averages."""
import collections
import copy
import datetime as dt
import json
import os
import subprocess
import sys

import matplotlib.dates as mdates
import matplotlib.pyplot as plt
import numpy as np
import pandas as pd
import pytest
import xarray as xr

from model_times import model_numbers
from zeb.py import utils
from zeb.py.io import save_data
from zeb.py.utils import (
    apply_time_axis_format,
    check_variable_exists,
    compute_time_average,
    date_span_from_filename,
    decode_obs_time,
    extract_date_from_filename,
    extract_keys,
    get_global_attributes,
    get_line_style,
    get_time_units,
    is_log_unit,
    normalize_site_id,
    safe_decode,
    select_label_stations_by_density,
    summarize_observation_dataset,
)


@pytest.mark.parametrize("name, expected", [
    ("castnet_20240115.csv", dt.datetime(2024, 1, 15)),
    ("AMoN_2024-01-15.csv", dt.datetime(2024, 1, 15)),
    ("ebas_2024_01_15.nc", dt.datetime(2024, 1, 15)),
    ("airnow_2024011512.csv", dt.datetime(2024, 1, 15, 12)),
    ("obs_202401151230.nc", dt.datetime(2024, 1, 15, 12, 30)),
    ("NO0042G.20240115000000.20240116000000.nas.nc", dt.datetime(2024, 1, 15)),
    ("site_2024-01-15T06:30.csv", dt.datetime(2024, 1, 15, 6, 30)),
    ("site_2024-01-15_07.csv", dt.datetime(2024, 1, 15, 7)),
    ("site_2024-01-15_99.csv", dt.datetime(2024, 1, 15)),     # "_99" is no hour
    ("v2_site42_20240115.csv", dt.datetime(2024, 1, 15)),     # short numbers are no dates
    ("monthly_202402.csv", dt.datetime(2024, 2, 1)),
    ("monthly_2024-02_v1.csv", dt.datetime(2024, 2, 1)),
    ("/data/obs/2023/castnet/x_20240115.csv", dt.datetime(2024, 1, 15)),  # base name only
    # No date: none at all, impossible calendar dates, implausible years, long digit runs.
    ("castnet_sites.csv", None),
    ("obs.csv", None),
    ("castnet_20240230.csv", None),
    ("castnet_20241315.csv", None),
    ("station_12345678.csv", None),
    ("id_2024011525.csv", None),
    ("run_123456789012345678.nc", None),
])
def test_extract_date_from_filename(name, expected):
    found = extract_date_from_filename(name)
    assert found == expected
    if expected is not None:
        # The loader compares it with datetime bounds and uses it as a dictionary key.
        assert type(found) is dt.datetime
        assert dt.datetime(2024, 1, 1) <= found <= dt.datetime(2024, 12, 31)
        assert {found: 1}[expected] == 1


D = dt.datetime


@pytest.mark.parametrize("name, span", [
    ("castnet_20240115.csv", (D(2024, 1, 15), D(2024, 1, 16))),
    ("ebas_2024_02_29.nc", (D(2024, 2, 29), D(2024, 3, 1))),
    ("castnet_20241231.csv", (D(2024, 12, 31), D(2025, 1, 1))),
    ("airnow_2024011523.csv", (D(2024, 1, 15, 23), D(2024, 1, 16))),
    ("obs_202401151230.nc", (D(2024, 1, 15, 12, 30), D(2024, 1, 15, 13))),
    ("site_2024-01-15T06:30.csv", (D(2024, 1, 15, 6, 30), D(2024, 1, 15, 7))),
    ("site_2024-01-15_99.csv", (D(2024, 1, 15), D(2024, 1, 16))),  # "_99" is no hour
    ("monthly_202402.csv", (D(2024, 2, 1), D(2024, 3, 1))),
    ("monthly_2024-12_v1.csv", (D(2024, 12, 1), D(2025, 1, 1))),
    ("castnet_sites.csv", None),
    ("castnet_20240230.csv", None),
])
def test_date_span_from_filename(name, span):
    assert date_span_from_filename(name) == span
    # The span starts at the file's date, the loader's key.
    assert (span and span[0]) == extract_date_from_filename(name)


def test_extract_date_debug_line(root_log):
    extract_date_from_filename("castnet_20240115.csv", debug=False)
    assert root_log() == []
    extract_date_from_filename("castnet_20240115.csv", debug=True)
    assert root_log() == [
        ("DEBUG", "extract_date_from_filename: castnet_20240115.csv -> 2024-01-15 00:00:00")]


@pytest.fixture
def castnet_like():
    times = pd.date_range("2024-01-15", periods=3, freq="h")
    ds = xr.Dataset({"SO4_CONC": ("DATEON", [1.0, 2.0, np.nan])},
                    coords={"DATEON": times, "LATITUDE": ("DATEON", [40.0] * 3)})
    ds.attrs["metadata"] = {"units": {"DATEON": None}, "coords": {}, "variables": {}}
    return ds


def test_summary_is_debug_only(castnet_like, root_log):
    summarize_observation_dataset(castnet_like, "/obs/castnet/a/castnet_20240115.csv")
    assert root_log() == []
    summarize_observation_dataset(castnet_like, "/obs/castnet/a/castnet_20240115.csv",
                                  debug=True)
    lines = root_log()
    assert lines and all(level == "DEBUG" for level, _ in lines)
    text = "\n".join(m for _, m in lines)
    for part in ("castnet_20240115.csv", "DATEON=3", "SO4_CONC", "LATITUDE",
                 "2024-01-15T00:00", "2024-01-15T02:00", "metadata"):
        assert part in text


def test_summary_of_datasets_without_a_time_axis(root_log):
    empty = xr.Dataset({"v": (("station", "time"), np.empty((2, 0)))},
                       coords={"time": ("time", np.empty(0))})
    summarize_observation_dataset(empty, "e.nc", debug=True)
    summarize_observation_dataset(xr.Dataset(), "nothing.nc", debug=True)
    assert ("DEBUG", "Summary of nothing.nc: dimensions none") in root_log()


# ---------------------------------------------------------------------------------------------
# Station labels


def stations(lats, lons, start=0):
    """A station frame as the location map hands it over (index from ``start``)."""
    n = len(lats)
    return pd.DataFrame(
        {"site_id": [f"S{i:03d}" for i in range(n)], "lat": lats, "lon": lons},
        index=pd.RangeIndex(start, start + n),
    )


def select(df, density=0.4, min_labels=1, max_labels=100):
    return select_label_stations_by_density(
        station_df=df, density=density, min_labels=min_labels, max_labels=max_labels)


@pytest.fixture
def scattered():
    rng = np.random.default_rng(7)
    return stations(rng.uniform(35, 70, 300), rng.uniform(-10, 40, 300), start=100)


@pytest.mark.parametrize("n, density, min_labels, max_labels, expected", [
    (10, 0.4, 1, 100, 4),
    (5, 0.5, 1, 100, 3),        # 2.5 rounds up
    (10, 0.01, 1, 100, 1),      # raised to min_labels
    (300, 0.4, 1, 100, 100),    # lowered to max_labels
    (3, 2.0, 1, 100, 3),        # never more than the stations
    (2, 0.4, 5, 10, 2),         # min_labels above the station count
    (10, 0.4, 0, 0, 0),
])
def test_label_count_is_clamped(scattered, n, density, min_labels, max_labels, expected):
    df = scattered.iloc[:n]
    chosen = select(df, density, min_labels, max_labels)
    assert len(chosen) == expected
    # The caller's rows, unchanged, in its order, with its index values.
    assert chosen.index.is_unique and chosen.index.isin(df.index).all()
    assert chosen.index.is_monotonic_increasing
    pd.testing.assert_frame_equal(chosen, df.loc[chosen.index])


def test_distant_clusters_are_both_labelled_and_crowds_thinned():
    rng = np.random.default_rng(3)
    crowd = (rng.normal(50, 0.05, 60), rng.normal(8, 0.05, 60))          # 60 in one town
    loners = ([-33.9, 35.7, 40.7, 64.1, -1.3], [151.2, 139.7, -74.0, -21.9, 36.8])
    df = stations(np.r_[crowd[0], loners[0]], np.r_[crowd[1], loners[1]])

    chosen = select(df, density=0.09)  # 6 labels for 65 stations

    assert len(chosen) == 6
    in_crowd = chosen.index < 60
    assert in_crowd.sum() == 1                      # the crowd gets one label ...
    assert list(chosen.index[~in_crowd]) == [60, 61, 62, 63, 64]  # ... every loner one

    two = select(df, density=0.01, min_labels=2)
    assert (two.index < 60).sum() == 1 and (two.index >= 60).sum() == 1


def test_labels_spread_further_than_the_first_rows(scattered):
    def closest_pair(df):
        xy = df[["lon", "lat"]].to_numpy()
        d = np.hypot(*(xy[:, None, :] - xy[None, :, :]).transpose(2, 0, 1))
        return d[np.triu_indices(len(xy), 1)].min()

    chosen = select(scattered, density=0.1)
    assert len(chosen) == 30
    assert closest_pair(chosen) > 2 * closest_pair(scattered.iloc[:30])


def test_label_choice_is_deterministic_and_leaves_the_input_alone(scattered):
    before = scattered.copy()
    first = select(scattered)
    assert first.index.equals(select(scattered.copy()).index)
    pd.testing.assert_frame_equal(scattered, before)
    first.loc[first.index[0], "lat"] = -99.0  # a copy, not a view of the caller's frame
    pd.testing.assert_frame_equal(scattered, before)


def test_stations_without_position_are_not_labelled():
    df = stations([50.0, np.nan, 10.0, 20.0], [8.0, 9.0, np.nan, 30.0])
    assert list(select(df, density=1.0).index) == [0, 3]
    assert list(select(df, density=0.5).index) in ([0], [3])


def test_empty_station_frame_gives_an_empty_frame():
    df = stations([], [])
    chosen = select(df)
    assert chosen.empty and list(chosen.columns) == ["site_id", "lat", "lon"]


@pytest.mark.parametrize("arguments, error, name", [
    ({"density": 0}, ValueError, "density"),
    ({"density": -0.4}, ValueError, "density"),
    ({"density": float("nan")}, ValueError, "density"),
    ({"density": float("inf")}, ValueError, "density"),
    ({"density": "0.4"}, TypeError, "density"),
    ({"min_labels": -1}, ValueError, "min_labels"),
    ({"max_labels": -1}, ValueError, "max_labels"),
    ({"min_labels": 1.5}, TypeError, "min_labels"),
    ({"min_labels": 5, "max_labels": 2}, ValueError, "min_labels"),
])
@pytest.mark.parametrize("df", [stations([1.0], [2.0]), stations([], [])], ids=["one", "empty"])
def test_bad_label_arguments_name_the_argument(df, arguments, error, name):
    with pytest.raises(error, match=name):
        select_label_stations_by_density(
            station_df=df, **{"density": 0.4, "min_labels": 1, "max_labels": 100, **arguments})


def test_label_selection_takes_keywords_only():
    with pytest.raises(TypeError):
        select_label_stations_by_density(stations([1.0], [2.0]), 0.4, 1, 100)


# ---------------------------------------------------------------------------------------------
# Time axis


@pytest.fixture
def axes():
    fig, ax = plt.subplots()
    yield ax
    plt.close(fig)


def tick_times(ax):
    ax.figure.canvas.draw()
    return [mdates.num2date(x).replace(tzinfo=None) for x in ax.get_xticks()]


@pytest.mark.parametrize("start, periods, freq, on_tick, label", [
    ("2024-03-01", 36, "h", lambda t: t.hour % 6 == 0 and t.minute == 0, "01 Mar\n06:00"),
    ("2024-03-01", 10 * 24, "h", lambda t: t.hour == 0, "03 Mar"),
    ("2024-03-01", 40, "D", lambda t: t.weekday() == 0 and t.hour == 0, "04 Mar"),
    ("2024-01-01", 300, "D", lambda t: t.day == 1 and t.hour == 0, "Feb\n2024"),
    ("2023-01-01", 700, "D", lambda t: t.day == 1 and t.month in (1, 4, 7, 10), "Apr\n2023"),
    ("2000-01-01", 30, "YS", lambda t: (t.month, t.day) == (1, 1) and t.year % 4 == 0, "2012"),
])
def test_time_axis_ticks_follow_the_span(axes, start, periods, freq, on_tick, label):
    times = pd.date_range(start, periods=periods, freq=freq)
    axes.plot(times, np.arange(periods))
    apply_time_axis_format(axes, times.repeat(2), None)  # repeated stamps, as tables hold them

    ticks = tick_times(axes)
    assert 2 <= len(ticks) <= 16
    assert all(on_tick(t) for t in ticks)
    assert label in [t.get_text() for t in axes.get_xticklabels()]


def test_force_full_year_shows_whole_calendar_years(axes):
    times = pd.date_range("2024-03-10", "2024-05-20", freq="D")
    axes.plot(times, np.arange(len(times)))
    apply_time_axis_format(axes, times, "yes")

    low, high = (mdates.num2date(x).replace(tzinfo=None) for x in axes.get_xlim())
    assert (low, high) == (dt.datetime(2024, 1, 1), dt.datetime(2025, 1, 1))
    assert [t.month for t in tick_times(axes)][:12] == list(range(1, 13))


@pytest.mark.parametrize("times", [
    pd.DatetimeIndex([]),
    pd.DatetimeIndex([pd.NaT, pd.NaT]),
], ids=["empty", "no-time"])
def test_time_axis_without_times_is_left_alone(axes, times):
    axes.plot(pd.date_range("2024-01-01", periods=3, freq="D"), [1, 2, 3])
    locator, formatter = axes.xaxis.get_major_locator(), axes.xaxis.get_major_formatter()
    limits = axes.get_xlim()
    assert apply_time_axis_format(axes, times, True) is None
    assert axes.xaxis.get_major_locator() is locator
    assert axes.xaxis.get_major_formatter() is formatter
    assert axes.get_xlim() == limits


# ---------------------------------------------------------------------------------------------
# Line styles, log units, value keys


@pytest.mark.parametrize("key", ["obs", "PM2.5_obs", "O3_exp1", "NO2_a_b", "x"])
def test_line_style_is_a_fresh_dictionary_the_plot_accepts(axes, key):
    style = get_line_style(key)
    assert set(style) == {"color", "linestyle", "linewidth"}
    style["linewidth"] = 1.5
    assert get_line_style(key) is not style
    # The callers add these beside the style's entries.
    axes.plot([0, 1], [1, 2], label=key, marker="o", markersize=4, zorder=3, **style)


def test_observations_stand_apart_from_experiments():
    obs = get_line_style("obs")
    assert obs["color"] == "black"
    experiments = [get_line_style(f"O3_exp{i}") for i in range(1, 9)]
    assert all(s["color"] not in ("black", obs["color"]) for s in experiments)
    assert len({(s["color"], s["linestyle"]) for s in experiments}) > 1


def test_line_style_of_a_key_is_the_same_in_every_process():
    keys = ["obs", "O3_exp1", "PM2.5_ctrl", "NO2_Ü"]
    code = ("import sys, json; from zeb.py.utils import get_line_style; "
            "print(json.dumps([get_line_style(k) for k in sys.argv[1:]]))")
    here = json.dumps([get_line_style(k) for k in keys])
    for seed in ("1", "2", "3"):  # string hashing differs between these processes
        env = {**os.environ, "PYTHONHASHSEED": seed}
        out = subprocess.run([sys.executable, "-c", code, *keys], env=env, check=True,
                             capture_output=True, text=True).stdout
        assert out.strip() == here


@pytest.mark.parametrize("unit, expected", [
    ("#/cm3", True), ("1/cm3", True), ("cm-3", True), ("cm^-3", True), ("cm**-3", True),
    ("particles/cm3", True), ("molec/cm3", True), ("molec cm-3", True), (" #/CM3 ", True),
    ("#/m3", True), ("m-3", True),
    ("", False), ("ug/m3", False), ("ppb", False), ("ppbv", False), ("mg/m3", False),
    ("kg m-2", False), ("1", False), (None, False), (3, False), (b"#/cm3", False),
])
def test_is_log_unit(unit, expected):
    assert is_log_unit(unit) is expected


STATION_MAP = {
    "B": {"site_id": "B", "time": [1], "O3_obs": [1.0], "O3_exp2": [2.0], "n_valid": 1},
    "A": {"site_id": "A", "time": [1], "O3_exp1": [3.0], "O3x": [0.0]},
}


@pytest.mark.parametrize("data, variable, expected", [
    (STATION_MAP, "O3", ("O3_obs", ["O3_exp1", "O3_exp2"])),        # keys pooled over stations
    (STATION_MAP["A"], "O3", (None, ["O3_exp1"])),                   # one station
    (pd.DataFrame(columns=["time", "NO_obs", "NO_b", "NO2_obs", "NO_a"]), "NO",
     ("NO_obs", ["NO_a", "NO_b"])),                                  # NO2_obs is no NO key
    ({}, "O3", (None, [])),
])
def test_extract_keys(data, variable, expected):
    assert extract_keys(data, variable) == expected


# ---------------------------------------------------------------------------------------------
# Variable check


@pytest.mark.parametrize("name, expected", [("PM25", True), ("lat", True), ("O3", False)])
def test_check_variable_exists(name, expected, root_log):
    ds = xr.Dataset({"PM25": ("lat", [1.0, 2.0])}, coords={"lat": [10.0, 20.0]})
    found = check_variable_exists(ds=ds, mapped_name=name, var_requested="PM2.5", debug=False)
    assert found is expected
    errors = [m for level, m in root_log() if level == "ERROR"]
    assert errors == ([] if expected else
                      [f"Variable '{name}' (requested 'PM2.5') not found in dataset"])


# ---------------------------------------------------------------------------------------------
# Time units and decoding


def hours(n=3):
    return pd.date_range("2024-03-01", periods=n, freq="h")


@pytest.fixture
def decoded_from_file(tmp_path):
    """A time axis decoded by xarray from a file: the units live in the encoding only."""
    ds = xr.Dataset({"v": ("time", [1.0, 2.0, 3.0])}, coords={"time": hours()})
    ds["time"].encoding["units"] = "hours since 2024-03-01"
    ds.to_netcdf(tmp_path / "t.nc")
    with xr.open_dataset(tmp_path / "t.nc") as opened:
        yield opened.load()


@pytest.mark.parametrize("ds, name, expected", [
    pytest.param(xr.Dataset(coords={"t": ("t", [0, 1], {"units": "days since 1980-1-1"})}),
                 "t", "days since 1980-1-1", id="attribute"),
    pytest.param(xr.Dataset(coords={"t": ("t", [0, 1], {"units": b" hours since 2000-01-01 "})}),
                 "t", "hours since 2000-01-01", id="byte-attribute"),
    pytest.param(xr.Dataset(coords={"DATEON": ("DATEON", [0.0, 1.0])},
                            attrs={"metadata": {"units": {"DATEON": "days since 1980-01-01"}}}),
                 "DATEON", "days since 1980-01-01", id="metadata"),
    pytest.param(xr.Dataset(coords={"t": ("t", [0, 1], {"units": ""})},
                            attrs={"metadata": {"units": {"t": None}}}),
                 "t", None, id="nothing-known"),
    pytest.param(xr.Dataset(coords={"t": ("t", [0, 1])}), "t", None, id="bare-numbers"),
])
def test_get_time_units(ds, name, expected):
    assert get_time_units(ds, name) == expected


def test_decoded_times_have_units(decoded_from_file):
    assert get_time_units(decoded_from_file, "time") == "hours since 2024-03-01"


@pytest.mark.parametrize("resolution", ["ns", "us", "s"])
def test_times_decoded_in_memory_get_the_units_of_their_storage(resolution):
    times = hours().as_unit(resolution)
    ds = xr.Dataset(coords={"time": times})
    units = get_time_units(ds, "time")
    assert " since " in units
    # The units tell the truth: the stored numbers decode to the same times.
    raw = ds["time"].values.astype("int64")
    np.testing.assert_array_equal(decode_obs_time(raw, units), times.as_unit("ns").values)


@pytest.mark.parametrize("raw, units, expected", [
    ([0, 1, 2], "days since 1980-1-1", ["1980-01-01", "1980-01-02", "1980-01-03"]),
    (np.array([1.5, np.nan, 0.0]), "hours since 2024-03-01 00:00:00",
     ["2024-03-01 01:30", "NaT", "2024-03-01 00:00"]),          # order kept, gaps stay gaps
    (np.array([[60], [120]], dtype="int32"), "minutes since 2024-03-01",
     ["2024-03-01 01:00", "2024-03-01 02:00"]),                 # flat, one time per value
    (np.array(["0", "3600"], dtype=object), "seconds since 2024-03-01",
     ["2024-03-01 00:00", "2024-03-01 01:00"]),
    (np.array([], dtype=float), "days since 2000-01-01", []),
    (hours(2).values, "anything", ["2024-03-01 00:00", "2024-03-01 01:00"]),  # already times
    # More than the 292 years a pandas span holds from the reference, either way; whole
    # numbers keep their unit, and a missing time hides no other.
    (np.array([10229587200000001]), "microseconds since 1700-01-01",
     ["2024-03-01 00:00:00.000001"]),
    (np.array([118398.5, np.nan]), "days since 1700-01-01", ["2024-03-01 12:00", "NaT"]),
    (np.array([-110000.25]), "days since 2200-01-01", ["1898-10-30 18:00"]),
])
def test_decode_obs_time(raw, units, expected):
    decoded = decode_obs_time(raw, units)
    assert isinstance(decoded, np.ndarray) and decoded.dtype.kind == "M"  # never cftime objects
    pd.testing.assert_index_equal(pd.to_datetime(decoded).as_unit("ns"),
                                  pd.DatetimeIndex(expected).as_unit("ns"))


@pytest.mark.parametrize("raw, units", [
    ([0, 1], "days"),                 # no reference date
    ([0, 1], None),
    (["a", "b"], "days since 2000-01-01"),
    ([1e12], "days since 2000-01-01"),  # beyond what datetime64 holds
    ([np.nan, 1e12], "days since 2000-01-01"),  # so, beside a missing time
    ([2**64 - 1], "seconds since 1700-01-01"),  # counted from 1970 as int64, it would wrap
])
def test_decode_obs_time_refuses_what_it_cannot_decode(raw, units):
    with pytest.raises((ValueError, OverflowError)):
        decode_obs_time(np.array(raw), units)


def model_dates(calendar, numbers, units):
    """Dates of a model calendar as xarray decodes them (cftime), a missing one as None."""
    import cftime

    numbers = np.asarray(numbers, dtype=float)
    dates = np.full(numbers.shape, None, dtype=object)
    finite = np.isfinite(numbers)
    dates[finite] = cftime.num2date(numbers[finite], units, calendar)
    return dates


@pytest.mark.parametrize("calendar, numbers, units, expected", [
    ("noleap", [0, 47, 48, np.nan], "hours since 2024-02-27 00:00:00",
     ["2024-02-27 00:00", "2024-02-28 23:00", "2024-03-01 00:00", "NaT"]),  # no 29 February
    ("365_day", [365], "days since 2023-03-01", ["2024-03-01"]),
    ("all_leap", [1, 2], "days since 2024-02-28", ["2024-02-29", "2024-03-01"]),
    ("366_day", [366], "days since 2023-01-01", ["2024-01-01"]),           # 2023 ends 29 Feb
    ("julian", [2, 132], "hours since 2024-02-27", ["2024-02-27 02:00", "2024-03-03 12:00"]),
    ("360_day", [29, 30, 29.5], "days since 2024-01-01", ["2024-01-30", "2024-02-01",
                                                         "2024-01-30 12:00"]),
    ("NoLeap", [59], "days since 2024-01-01", ["2024-03-01"]),             # names in any case
])
def test_model_calendars_by_their_fields(calendar, numbers, units, expected):
    expected = pd.DatetimeIndex(expected).as_unit("ns")
    for given in (np.array(numbers, dtype=float), model_dates(calendar, numbers, units)):
        decoded = decode_obs_time(given, units, calendar)
        assert isinstance(decoded, np.ndarray) and decoded.dtype == "datetime64[ns]"
        pd.testing.assert_index_equal(pd.DatetimeIndex(decoded), expected)
    # Dates carry their calendar: two arguments take them too.
    pd.testing.assert_index_equal(
        pd.DatetimeIndex(decode_obs_time(model_dates(calendar, numbers, units), units)),
        expected)


@pytest.mark.parametrize("calendar", [None, "standard", "gregorian", "Proleptic_Gregorian"])
def test_standard_calendars_decode_as_before(calendar):
    numbers = np.array([0.0, 59 * 24.0, np.nan])
    units = "hours since 2024-01-01 00:00:00"
    np.testing.assert_array_equal(decode_obs_time(numbers, units, calendar),
                                  decode_obs_time(numbers, units))
    assert str(decode_obs_time(numbers, units, calendar)[1]) == "2024-02-29T00:00:00.000000000"


@pytest.mark.parametrize("calendar, numbers, units, text", [
    ("360_day", [0, 2], "days since 2024-02-28",
     "Time 2024-02-30 00:00:00 of the '360_day' calendar is no date of the standard calendar"),
    ("all_leap", [1], "days since 2023-02-28",
     "Time 2023-02-29 00:00:00 of the 'all_leap' calendar is no date of the standard calendar"),
    ("noleap", [0], "days since 2300-01-01",
     "Time 2300-01-01 00:00:00 of the 'noleap' calendar lies beyond the date-times this package "
     "holds (1677 to 2262)"),
    # Named as the file names them, not by cftime's names ('all_leap', 'noleap').
    ("366_day", [1], "days since 2023-02-28",
     "Time 2023-02-29 00:00:00 of the '366_day' calendar is no date of the standard calendar"),
    ("365_day", [0], "days since 2300-01-01",
     "Time 2300-01-01 00:00:00 of the '365_day' calendar lies beyond the date-times this package "
     "holds (1677 to 2262)"),
])
def test_model_dates_the_standard_calendar_lacks(calendar, numbers, units, text):
    for given in (np.array(numbers, dtype=float), model_dates(calendar, numbers, units)):
        with pytest.raises(ValueError) as excinfo:
            decode_obs_time(given, units, calendar)
        assert str(excinfo.value) == text


LONG_RUN_HOURS = pd.DatetimeIndex(pd.date_range("2024-06-01", periods=48, freq="h"),
                                  freq=None).as_unit("ns")


@pytest.mark.parametrize("units, calendar", [
    ("days since 0001-01-01 00:00:00", "noleap"),
    ("days since 0001-01-01 00:00:00", "360_day"),
    ("days since 0001-01-01 00:00:00", "julian"),
    ("days since 0001-01-01 00:00:00", "proleptic_gregorian"),
    ("days since 0001-01-01 00:00:00", "standard"),
    ("days since 0001-01-01 00:00:00", None),
    ("days since 1-1-1", "noleap"),
    ("days since 1-1-1", None),                      # year 1, not 2001
    ("days since 0000-01-01 00:00:00", "360_day"),
    ("days since 0000-01-01 00:00:00", "proleptic_gregorian"),
    ("days since 2024-02-30", "360_day"),
    ("seconds since 1970-01-01 00:00:00", None),     # a float control of pandas' decoding
])
def test_day_counts_of_long_runs_decode_to_their_hours(units, calendar):
    numbers = model_numbers(LONG_RUN_HOURS, units, calendar or "standard")
    decoded = decode_obs_time(numbers, units, calendar)
    pd.testing.assert_index_equal(pd.DatetimeIndex(decoded), LONG_RUN_HOURS)
    if calendar not in (None, "standard", "proleptic_gregorian"):
        # The same numbers as xarray decodes them: model dates, most a few microseconds off.
        dates = model_dates(calendar, numbers, units)
        pd.testing.assert_index_equal(pd.DatetimeIndex(decode_obs_time(dates, units, calendar)),
                                      LONG_RUN_HOURS)


@pytest.mark.parametrize("units, calendar, name", [
    ("days since 2024-02-30", None, "standard"),
    ("days since 2024-02-30", "Standard", "Standard"),
    ("days since 2024-02-30", "julian", "julian"),
    ("days since 0000-01-01", "standard", "standard"),   # the standard calendar has no year 0
    ("days since yesterday", "noleap", "noleap"),
])
def test_a_reference_no_calendar_reads_names_the_units_and_the_calendar(units, calendar, name):
    with pytest.raises(ValueError) as excinfo:
        decode_obs_time(np.array([0.0, 1.0]), units, calendar)
    assert str(excinfo.value).startswith(
        f"Time units '{units}' cannot be read in the '{name}' calendar: ")


def test_a_period_looks_only_at_its_own_model_dates():
    days = np.arange(360) + 0.5   # a "360_day" year at noon, 29 and 30 February among it
    units = "days since 2023-01-01 00:00:00"
    june = (pd.Timestamp("2023-06-01"), pd.Timestamp("2023-06-03 23:59:59"))
    for given in (days, model_dates("360_day", days, units)):
        decoded = pd.DatetimeIndex(decode_obs_time(given, units, "360_day", period=june))
        assert decoded[[58, 59]].isna().all()   # 29 and 30 February, outside the period
        assert decoded.isna().sum() == 2
        assert list(decoded[150:153]) == list(pd.date_range("2023-06-01 12:00", periods=3))
        assert decoded[60] == pd.Timestamp("2023-03-01 12:00")
        february = (pd.Timestamp("2023-02-28"), pd.Timestamp("2023-02-28 23:59:59"))
        decode_obs_time(given, units, "360_day", period=february)   # 28 February only
        with pytest.raises(ValueError, match="Time 2023-02-29 12:00:00 of the '360_day' "):
            decode_obs_time(given, units, "360_day", period=(february[0], june[1]))


def test_model_dates_in_memory_have_units():
    dates = model_dates("noleap", [0.0, 1.0], "days since 2024-02-28")
    ds = xr.Dataset(coords={"time": ("time", dates)})
    assert get_time_units(ds, "time") == "microseconds since 1970-01-01 00:00:00"


# ---------------------------------------------------------------------------------------------
# Station ids and names


@pytest.mark.parametrize("value, site_id, name", [
    (np.array(b"AB12"), "AB12", "AB12"),
    (np.array(b"  X7 \x00\x00 ", dtype=object), "X7", "X7"),     # padding of character arrays
    (np.array("Bad Honnef, Süd ".encode()), "Bad Honnef, Süd", "Bad Honnef, Süd"),
    (np.array(b"Caf\xe9"), "Caf\ufffd", "Caf\ufffd"),            # not UTF-8: replaced, no error
    (np.array(" S001 "), "S001", "S001"),
    (np.array(123), "123", "123"),
    (np.array(123.0), "123", "123.0"),                           # ids stored as floats
    (np.array(np.float32(7)), "7", "7.0"),
    (np.array(12.5), "12.5", "12.5"),
    (np.array(np.nan), "", ""),
    (np.array(None, dtype=object), "", ""),
    (np.array("000123"), "000123", "000123"),
    ("plain", "plain", "plain"),                                 # a bare scalar serves too
    (np.array([b"Z9"]), "Z9", "Z9"),                             # a one-element array too
])
def test_site_id_and_name_texts(value, site_id, name):
    assert normalize_site_id(value) == site_id
    assert safe_decode(value) == name
    assert type(normalize_site_id(value)) is str and type(safe_decode(value)) is str


def test_site_texts_of_records_read_from_a_file(tmp_path):
    # Numeric ids with a gap read back as floats; names as fixed-width byte strings.
    ds = xr.Dataset({"site_id": ("record", [101.0, np.nan, 7.0]),
                     "site_name": ("record", np.array([b"Alpha", b"", b"Gamma"], dtype="S8"))})
    ds.to_netcdf(tmp_path / "r.nc")
    with xr.open_dataset(tmp_path / "r.nc", decode_times=False) as opened:
        ids = [normalize_site_id(opened["site_id"][i].values) for i in range(3)]
        names = [safe_decode(opened["site_name"][i].values) for i in range(3)]
    assert ids == ["101", "", "7"]
    assert names == ["Alpha", "", "Gamma"]


def test_site_text_of_many_values_is_refused():
    with pytest.raises(ValueError):
        normalize_site_id(np.array(["A", "B"]))


def test_defaultdict_is_the_standard_one():
    assert utils.defaultdict is collections.defaultdict
    series = utils.defaultdict(list)
    series["time"].append(1)
    assert series["value"] == [] and dict(series) == {"time": [1], "value": []}


# ---------------------------------------------------------------------------------------------
# File attributes


CONFIG = {"start_date": dt.date(2024, 3, 1), "end_date": pd.Timestamp("2024-03-31"),
          "plot_region": "EU", "experiments": "a,b", "use_obs": True}


def test_global_attributes(tmp_path):
    config = copy.deepcopy(CONFIG)
    attributes = get_global_attributes(config, subtitle="PM2.5 (ebas) - Europe")

    assert attributes == {"subtitle": "PM2.5 (ebas) - Europe",
                          "zeb_version": utils.ZEB_VERSION,
                          "start_date": "2024-03-01", "end_date": "2024-03-31 00:00:00",
                          "plot_region": "EU"}
    assert config == CONFIG
    again = get_global_attributes(config, subtitle="PM2.5 (ebas) - Europe")
    assert again == attributes and again is not attributes
    again["valid_station_count"] = "3 Sites"  # the merge adds a key to its own copy
    assert "valid_station_count" not in get_global_attributes(config, subtitle="")

    # The attributes go into a NetCDF file as they are.
    save_data(pd.DataFrame({"a": [1.0]}), str(tmp_path / "t"), "nc", global_attributes=attributes)
    with xr.open_dataset(tmp_path / "t.nc") as ds:
        assert ds.attrs == attributes


@pytest.mark.parametrize("config, expected", [
    ({}, {}),
    ({"start_date": None, "plot_region": None}, {}),
    ({"start_date": "20240301", "end_date": 20240331, "plot_region": np.str_("EU")},
     {"start_date": "20240301", "end_date": 20240331, "plot_region": "EU"}),
    ({"start_date": np.int64(5), "end_date": True}, {"start_date": 5, "end_date": "True"}),
])
def test_global_attributes_copy_the_run_facts_present(config, expected):
    attributes = get_global_attributes(config, subtitle=None)
    assert attributes == {"subtitle": "", "zeb_version": utils.ZEB_VERSION, **expected}
    assert all(type(v) in (str, int, float) for v in attributes.values())


def test_global_attributes_errors_reach_the_caller():
    with pytest.raises(AttributeError):
        get_global_attributes(None, subtitle="t")


# ---------------------------------------------------------------------------------------------
# Time averages


def average(times, values, averaging):
    return compute_time_average({"time": pd.to_datetime(times), "value": values},
                                averaging=averaging, data_type="ebas", debug=True)


def periods(result):
    return [(r["time"].strftime("%Y-%m-%d"), r["value"], r["n_valid"]) for r in result]


# 2024-03-01 is a Friday; 3 March a Sunday, 4 March a Monday.
DAYS = pd.date_range("2024-03-01", "2024-03-06 23:00", freq="h")
DAY_VALUES = np.r_[np.full(24, 2.0), np.full(24, np.nan), np.full(24, 4.0),
                   np.arange(24.0), np.full(48, 1.0)]


@pytest.mark.parametrize("times, values, averaging, expected", [
    (DAYS, DAY_VALUES, "daily",
     [("2024-03-01", 2.0, 24), ("2024-03-02", np.nan, 0), ("2024-03-03", 4.0, 24),
      ("2024-03-04", 11.5, 24), ("2024-03-05", 1.0, 24), ("2024-03-06", 1.0, 24)]),
    (DAYS, DAY_VALUES, "weekly",
     [("2024-02-26", 3.0, 48), ("2024-03-04", (276 + 48) / 72, 72)]),   # weeks from Monday
    (["2024-01-31 23:00", "2024-03-01 00:00", "2024-03-15 00:00"], [1.0, 2.0, 6.0], "monthly",
     [("2024-01-01", 1.0, 1), ("2024-02-01", np.nan, 0), ("2024-03-01", 4.0, 2)]),  # empty month
    (["2023-12-31 23:00", "2024-06-01 00:00"], [1.0, None], "yearly",
     [("2023-01-01", 1.0, 1), ("2024-01-01", np.nan, 0)]),            # None counts as missing
    (["2024-03-02 05:00", "2024-03-01 01:00", "NaT", "2024-03-02 01:00"], [5.0, 1.0, 9.0, 3.0],
     "daily", [("2024-03-01", 1.0, 1), ("2024-03-02", 4.0, 2)]),      # unsorted; no time: out
])
def test_time_average_periods(times, values, averaging, expected):
    result = average(times, values, averaging)
    assert [set(r) for r in result] == [{"time", "value", "n_valid"}] * len(expected)
    assert all(isinstance(r["time"], pd.Timestamp) and type(r["n_valid"]) is int for r in result)
    got = periods(result)
    assert [g[0] for g in got] == [e[0] for e in expected]
    np.testing.assert_allclose([g[1] for g in got], [e[1] for e in expected])
    assert [g[2] for g in got] == [e[2] for e in expected]


def test_time_average_agrees_with_daily_grouping():
    rng = np.random.default_rng(11)
    times = pd.date_range("2024-01-01", periods=24 * 60, freq="h")
    values = np.where(rng.random(times.size) < 0.3, np.nan, rng.normal(20, 5, times.size))
    by_day = pd.Series(values, index=times).groupby(times.floor("D"))
    result = average(times, list(values), "daily")
    np.testing.assert_allclose([r["value"] for r in result], by_day.mean().to_numpy())
    assert [r["n_valid"] for r in result] == by_day.count().tolist()


@pytest.mark.parametrize("label", ["hourly", "raw", "mean", "Daily", "", None, 1])
def test_unknown_time_average_gives_none_and_a_warning(label, root_log):
    assert average(DAYS[:2], [1.0, 2.0], label) is None
    assert ("WARNING", f"Unsupported time average '{label}': no averaging done") in root_log()


@pytest.mark.parametrize("times, values", [
    (DAYS[:3], [1.0, 2.0]),
    (DAYS[:2], [1.0, "x"]),
])
def test_time_average_refuses_series_it_cannot_pair(times, values):
    with pytest.raises(ValueError):
        average(times, values, "daily")
