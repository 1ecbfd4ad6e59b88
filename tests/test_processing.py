"""Matched-data processing: model field means at stations or over a region, observation/model
pairs per experiment."""
import csv
import glob as glob_module
import logging
import os
import re
import sys
import time
import warnings

import cftime
import numpy as np
import pandas as pd
import pytest
import xarray as xr

import zeb.py.io
import zeb.py.matched
import zeb.py.processing as processing
import zeb.py.style
import zeb.py.utils
from zeb.py.matched import save_matched_data
from zeb.py.processing import process_obs_mod, process_single_variable
from zeb.py.style import convert_units
from char_ids import matched_table
from failing_writes import OLD_TABLE, files_under, write_then_interrupt
from loading import import_without
from matched_tables import MIDNIGHTS, NOON, three_stations, write_table

EM = "\u2014"


def start(name):
    return ("DEBUG", f"Start: ************************ {name} ************************")


def end(name):
    return ("DEBUG", f"End:   ************************ {name} ************************")


# ---------------------------------------------------------------------------------------------
# Module surface


def test_module_binds_its_imports_and_four_functions_in_order():
    functions = [k for k, v in vars(processing).items()
                 if getattr(v, "__module__", None) == "zeb.py.processing" and callable(v)]
    assert functions == ["process_time_series", "process_map_plot", "process_single_variable",
                         "process_obs_mod"]
    assert (processing.os, processing.re, processing.csv, processing.sys) == (os, re, csv, sys)
    assert (processing.glob, processing.time, processing.cftime) == (glob_module, time, cftime)
    assert (processing.logging, processing.np, processing.pd, processing.xr) == (
        logging, np, pd, xr)
    assert processing.read_data is zeb.py.io.read_data
    assert processing.save_data is zeb.py.io.save_data
    assert processing.convert_units is zeb.py.style.convert_units
    assert processing.load_matched_data is zeb.py.matched.load_matched_data
    assert processing.check_variable_exists is zeb.py.utils.check_variable_exists
    assert process_single_variable.__doc__.splitlines()[0] == (
        "process_single_variable(ds, date, station_coords, region_bounds, mapped_var_info, "
        "var_requested, station_radius, debug=False)")
    assert process_obs_mod.__defaults__ == ("csv", False)
    assert processing.process_time_series.__defaults__ == (False,)


@pytest.mark.parametrize("module, name", [
    ("zeb.py.utils", "check_variable_exists"),
    ("zeb.py.style", "convert_units"),
    ("zeb.py.matched", "load_matched_data"),
    ("zeb.py.io", "save_data"),
])
def test_load_fails_without_an_imported_name(module, name):
    result = import_without(module, name, "zeb.py.processing")
    assert result.returncode == 1
    assert result.stderr.endswith(f"ImportError: cannot import name {name}\n")


@pytest.mark.parametrize("name", ["process_time_series", "process_map_plot"])
@pytest.mark.parametrize("debug, logged", [(False, False), (True, True), ([], False), (1, True)])
def test_placeholders_log_one_line_only_with_debug(name, debug, logged, root_log):
    assert getattr(processing, name)(debug) is None
    line = ("DEBUG", f"ToDO: ************************ {name} ************************")
    assert root_log() == ([line] if logged else [])


# ---------------------------------------------------------------------------------------------
# Station means: the literal reading of the box cut as the oracle


def literal_station_means(ds, date, stations, info, var, radius):
    """Full-grid element-wise mask and where(drop=True) per station, as plainly stated: the
    station's longitude in the grid's convention (0..360 when a grid longitude exceeds 180),
    the box one turn east and west too."""
    lat, lon = ds["latitude"], ds["longitude"]
    to_360 = bool((lon > 180).any())
    out = []
    for st in stations:
        slat, slon = st.get("lat"), st.get("lon")
        if slat is None or slon is None:
            continue
        if to_360:
            slon = slon + 360 if slon < 0 else slon - 360 if slon > 360 else slon
        else:
            slon = slon - 360 if slon > 180 else slon + 360 if slon < -180 else slon
        near = ((np.abs(lon - slon) <= radius) | (np.abs(lon - (slon + 360)) <= radius)
                | (np.abs(lon - (slon - 360)) <= radius))
        cond = (np.abs(lat - slat) <= radius) & near
        data_var = ds[info["mapped_name"]].where(cond, drop=True)
        if data_var.size == 0 or data_var.count() == 0:
            continue
        data_var = convert_units(data_var, info["unit"], "ug/m3", var)
        out.append({"time": date, var: float(data_var.mean()), "lat": slat, "lon": slon,
                    "site_id": st.get("site_id"), "site_name": st.get("site_name"),
                    "elevation": st.get("elevation")})
    return out


def outcome(fn, *args):
    """The result of a call, or the type and text of its error."""
    try:
        return fn(*args)
    except Exception as e:  # noqa: BLE001 - compared as a value
        return [{"error": (type(e), str(e))}]


def field(shape, seed=0, dtype="float32", gaps=0.1):
    rng = np.random.default_rng(seed)
    values = rng.gamma(2.0, 10.0, shape)
    values[rng.random(shape) < gaps] = np.nan
    return values.astype(dtype)


def regular(lat, lon, dtype="float32"):
    lat, lon = np.asarray(lat, float), np.asarray(lon, float)
    return xr.Dataset(
        {"o3": (("time", "latitude", "longitude"), field((3, lat.size, lon.size), dtype=dtype))},
        coords={"time": pd.date_range("2024-01-01", periods=3, freq="h"), "latitude": lat,
                "longitude": lon})


def curvilinear():
    y, x = np.meshgrid(np.arange(6), np.arange(8), indexing="ij")
    lat = 40.0 + 0.5 * y + 0.1 * x
    lon = -5.0 + 0.5 * x + 0.05 * y
    return xr.Dataset({"o3": (("time", "y", "x"), field((2, 6, 8), seed=1))},
                      coords={"latitude": (("y", "x"), lat), "longitude": (("y", "x"), lon)})


def unstructured():
    rng = np.random.default_rng(2)
    return xr.Dataset({"o3": (("time", "cell"), field((4, 50), seed=3))},
                      coords={"latitude": ("cell", rng.uniform(40, 45, 50)),
                              "longitude": ("cell", rng.uniform(0, 5, 50))})


def level_first():
    ds = regular(np.arange(40, 46, 0.5), np.arange(0, 10, 0.5))
    return ds.transpose("longitude", "time", "latitude")


def field_without_longitude():
    ds = regular(np.arange(40, 46, 0.5), np.arange(0, 10, 0.5))
    return ds.assign(o3=ds["o3"].isel(longitude=0, drop=True))


STATIONS = [
    {"lat": 42.0, "lon": 2.0, "site_id": "A", "site_name": "Alpha", "elevation": 10.0},
    {"lat": 43.3, "lon": -1.2, "site_id": "B"},                      # negative longitude
    {"lat": 44.0, "lon": None, "site_id": "no-lon"},                 # skipped
    {"lat": 41.75, "lon": 1.25, "site_id": "C", "elevation": None},  # between grid points
    {"lat": 80.0, "lon": 100.0, "site_id": "far"},                   # no grid point near
    {"lat": np.float64(43.0), "lon": np.float32(4.0), "site_id": "numpy"},
    {"lat": 42, "lon": 3, "site_id": "int"},
    {"lat": 42.0, "lon": 362.0, "site_id": "above-360"},             # a turn too far east
    {"lat": 41.0, "lon": 179.8, "site_id": "date line"},             # boxes across the seams
    {"lat": 43.0, "lon": -0.1, "site_id": "zero meridian"},
]

GRIDS = {
    "ascending 0..360": lambda: regular(np.arange(40, 46, 0.5), np.arange(0, 360, 0.5)),
    "ascending -180..180": lambda: regular(np.arange(40, 46, 0.5), np.arange(-180, 180, 0.5)),
    "north to south": lambda: regular(np.arange(46, 40, -0.5), np.arange(-10, 10, 0.5)),
    "shuffled longitudes": lambda: regular(np.arange(40, 46, 0.5),
                                           np.random.default_rng(4).permutation(
                                               np.arange(-5, 10, 0.5))),
    "float64 field": lambda: regular(np.arange(40, 46, 0.5), np.arange(-5, 10, 0.5), "float64"),
    "integer field": lambda: regular(np.arange(40, 46, 0.5), np.arange(-5, 10, 0.5)).fillna(
        0).astype("int64"),
    "dimensions transposed": level_first,
    "2-D coordinates": curvilinear,
    "one cell dimension": unstructured,
    "field without longitude": field_without_longitude,
}


@pytest.mark.parametrize("grid", GRIDS)
@pytest.mark.parametrize("radius", [0.0, 0.2, 0.5, 1.3])
@pytest.mark.parametrize("unit", ["ug/m3", "ppb"])
def test_station_means_equal_the_full_grid_cut(grid, radius, unit):
    ds = GRIDS[grid]()
    info = {"mapped_name": "o3", "unit": unit}
    got = outcome(process_single_variable, ds, "day", STATIONS, None, info, "O3", radius)
    expected = outcome(literal_station_means, ds, "day", STATIONS, info, "O3", radius)
    # Same stations, same keys in the same order, the same numbers to the last bit (float32
    # sums depend on the memory layout of the cut).
    assert [list(r.items()) for r in got] == [list(r.items()) for r in expected]
    assert [type(v) for r in got for v in r.values()] == [
        type(v) for r in expected for v in r.values()]


def test_station_record_fields_and_order():
    ds = regular([44.0, 45.0], [0.0, 350.0, 351.0])
    ds["o3"][:] = 2.0
    ds["o3"][:, 0, 1] = np.nan  # a gap inside the box is skipped by the mean
    date = pd.Timestamp("2031-05-05")  # unrelated to the dataset's own times
    stations = [{"site_name": "Left", "lon": -10, "lat": 44.5, "extra": 1},
                {"lat": 44.0, "lon": 0.0}]
    records = process_single_variable(ds, date, stations, None,
                                      {"mapped_name": "o3", "unit": "ppb"}, "O3", 0.5)
    factor = 48.0 / 24.45
    assert records == [
        {"time": date, "O3": pytest.approx(2.0 * factor, rel=1e-6), "lat": 44.5, "lon": 350,
         "site_id": None, "site_name": "Left", "elevation": None},
        {"time": date, "O3": pytest.approx(2.0 * factor, rel=1e-6), "lat": 44.0, "lon": 0.0,
         "site_id": None, "site_name": None, "elevation": None},
    ]
    assert records[0]["time"] is date
    assert type(records[0]["O3"]) is float and type(records[0]["lon"]) is int


@pytest.mark.parametrize("lons, station_lon, radius, kept, record_lon", [
    pytest.param(np.arange(0.0, 360.0, 0.25), -0.125, 0.375, [359.5, 359.75, 0.0, 0.25],
                 359.875, id="0..360, box across the zero meridian"),
    pytest.param(np.arange(-180.0, 180.0, 0.25), 179.875, 0.375,
                 [179.5, 179.75, -180.0, -179.75], 179.875, id="box across the date line"),
    pytest.param(np.arange(-180.0, 180.0, 0.25), 190.0, 0.125, [-170.125, -170.0, -169.875],
                 -170.0, id="station east of 180 on -180..180"),
    pytest.param(np.arange(0.0, 0.61, 0.2), -0.1, 0.35, [0.0, 0.2], -0.1,
                 id="regional grid from 0 is no 0..360 grid"),
])
def test_station_boxes_in_the_grid_convention(lons, station_lon, radius, kept, record_lon):
    ds = lat_lon_field([44.0], lons)
    (record,) = process_single_variable(ds, "d", [{"lat": 44.0, "lon": station_lon}], None,
                                        {"mapped_name": "v", "unit": "ug/m3"}, "V", radius)
    assert record["V"] == pytest.approx(np.mean(kept) + 44000.0, rel=1e-12)
    assert record["lon"] == record_lon


def test_stations_whose_box_holds_only_gaps_are_skipped_silently(root_log):
    ds = regular([44.0, 45.0], [0.0, 1.0])
    ds["o3"][:, 0, :] = np.nan
    stations = [{"lat": 44.0, "lon": 0.5, "site_id": "gaps"},
                {"lat": 44.0, "lon": None, "site_id": "no-lon"},
                {"lat": 45.0, "lon": 0.5, "site_id": "kept"}]
    records = process_single_variable(ds, 1, stations, None, {"mapped_name": "o3", "unit": ""},
                                      "O3", 0.5)
    assert [r["site_id"] for r in records] == ["kept"]
    assert root_log() == [("INFO", "Unit conversion:  → ug/m3 for variable 'O3'")]


@pytest.fixture
def spies(monkeypatch):
    calls = {"check": [], "convert": []}

    def check(*args, **kwargs):
        calls["check"].append((args, kwargs))
        return zeb.py.utils.check_variable_exists(*args, **kwargs)

    def convert(*args, **kwargs):
        calls["convert"].append((args, kwargs))
        return convert_units(*args, **kwargs)

    monkeypatch.setattr(processing, "check_variable_exists", check)
    monkeypatch.setattr(processing, "convert_units", convert)
    return calls


def test_checks_by_keyword_and_converts_once_per_record(spies):
    ds = regular([44.0, 45.0], [0.0, 1.0, 2.0])
    stations = [{"lat": 44.0, "lon": 0.0}, {"lat": 10.0, "lon": 0.0}, {"lat": 45.0, "lon": 2.0}]
    info = {"mapped_name": "o3", "unit": "ppb"}
    records = process_single_variable(ds, 1, stations, None, info, "O3", 0.1, debug=[])
    (args, kwargs), = spies["check"]
    assert args == () and list(kwargs) == ["ds", "mapped_name", "var_requested", "debug"]
    assert kwargs["ds"] is ds and kwargs["mapped_name"] == "o3"
    assert kwargs["var_requested"] == "O3" and kwargs["debug"] == []
    assert len(spies["convert"]) == len(records) == 2
    for (data_var, *rest), kwargs in spies["convert"]:
        assert rest == ["ppb", "ug/m3", "O3"] and kwargs == {}
        assert data_var.sizes["latitude"] == data_var.sizes["longitude"] == 1


def test_debug_banners(root_log):
    ds = regular([44.0], [0.0])
    process_single_variable(ds, 1, [{"lat": 44.0, "lon": 0.0}], None,
                            {"mapped_name": "o3", "unit": "ug/m3"}, "O3", 0.1, True)
    assert root_log() == [start("process_single_variable"),
                          ("DEBUG", "Variable 'o3' found in dataset"),
                          ("INFO", "Unit conversion: ug/m3 → ug/m3 for variable 'O3'"),
                          end("process_single_variable")]


# ---------------------------------------------------------------------------------------------
# Whole-field and region means


def small_field(lat_name, lon_name):
    """Values 0..11 over 3 times x latitudes 44, 45 x longitudes 0, 1, under the given names."""
    ds = regular([44.0, 45.0], [0.0, 1.0]).rename(latitude=lat_name, longitude=lon_name)
    ds["o3"][:] = np.arange(12.0).reshape(3, 2, 2)
    return ds


WHOLE_FIELD = (f"Dataset has no latitude/longitude or lat/lon (coordinates: ['time', 'y', 'x']) "
               f"{EM} using full dataset for o3")


@pytest.mark.parametrize("lat_name, lon_name", [("latitude", "longitude"), ("lat", "lon"),
                                                ("y", "x")])
@pytest.mark.parametrize("stations", [True, False], ids=["stations", "region"])
def test_coordinates_named_lat_lon_serve_where_latitude_longitude_are_absent(
        lat_name, lon_name, stations, root_log):
    station_list = [{"lat": 44.0, "lon": 0.0, "site_id": "A"}, {"lat": 45.0, "lon": 1.0}]
    records = process_single_variable(
        small_field(lat_name, lon_name), "d", station_list if stations else None,
        (44.5, 45.5, 0.5, 1.5), {"mapped_name": "o3", "unit": "ug/m3"}, "PM", 0.1)
    warnings = [m for level, m in root_log() if level == "WARNING"]
    if lat_name == "y":  # neither pair: the whole field, and a warning at the default level
        (record,) = records
        assert list(record) == ["time", "PM", "lat", "lon", "site_id", "site_name", "elevation"]
        assert record["PM"] == 5.5 and np.isnan(record["lat"]) and np.isnan(record["lon"])
        assert (record["site_id"], record["site_name"], record["elevation"]) == (None, None, None)
        assert warnings == [WHOLE_FIELD]
    elif stations:
        assert [(r["site_id"], r["lat"], r["lon"], r["PM"]) for r in records] == [
            ("A", 44.0, 0.0, 4.0), (None, 45.0, 1.0, 7.0)]
        assert warnings == []
    else:
        assert [r["PM"] for r in records] == [7.0] and warnings == []


def lat_lon_field(lat, lon):
    """Values lon + 1000 * lat, so that a rectangular cut has a predictable mean."""
    lat, lon = np.asarray(lat, float), np.asarray(lon, float)
    values = np.broadcast_to(lon + 1000.0 * lat[:, None], (2, lat.size, lon.size))
    return xr.Dataset({"v": (("time", "latitude", "longitude"), values.copy())},
                      coords={"latitude": lat, "longitude": lon})


LON_360 = np.arange(0, 360, 10)
LON_180 = np.arange(-180, 180, 10)
LATS = [30, 40, 50, 60]


@pytest.mark.parametrize("lats, lons, bounds, kept_lat, kept_lon", [
    pytest.param(LATS, LON_360, (40, 50, -10, 40), [40, 50], [350, 0, 10, 20, 30, 40],
                 id="europe-on-0..360"),
    pytest.param(LATS, LON_180, (40, 50, -10, 40), [40, 50], [-10, 0, 10, 20, 30, 40],
                 id="europe-on-180"),
    pytest.param(LATS, LON_180, (30, 30, 150, -120), [30],
                 [150, 160, 170, -180, -170, -160, -150, -140, -130, -120],
                 id="pacific-across-the-date-line"),
    pytest.param(LATS, LON_360, (30, 30, 150, -120), [30], list(range(150, 250, 10)),
                 id="pacific-on-0..360"),
    pytest.param(LATS, LON_180, (60, 60, 190, 200), [60], [-170, -160],
                 id="bounds-above-180-on-180"),
    pytest.param(LATS, LON_360, (30, 60, 10, 10), LATS, [10], id="equal-bounds"),
    pytest.param(LATS[::-1], LON_180, (40, 50, 0, 20), [40, 50], [0, 10, 20],
                 id="north-to-south-latitudes"),
    pytest.param(LATS, LON_360, (31, 39, 0, 20), [], [0, 10, 20], id="no-latitude-inside"),
    pytest.param(LATS, LON_360, (30, 60, -180, 180), LATS, list(LON_360), id="globe-on-0..360"),
    pytest.param(LATS, LON_180, (30, 60, 0, 360), LATS, list(LON_180),
                 id="globe-in-0..360-bounds-on-180"),
    pytest.param(LATS, LON_360, (30, 60, 180, -180), LATS, list(LON_360),
                 id="globe-from-the-date-line-on-0..360"),
    pytest.param(LATS, [0.0, 0.2, 0.4, 0.6], (30, 60, -180, 180), LATS, [0.0, 0.2, 0.4, 0.6],
                 id="globe-on-a-regional-grid-from-0"),
    pytest.param(LATS, [0.0, 0.2, 0.4, 0.6], (30, 60, -0.1, 0.3), LATS, [0.0, 0.2],
                 id="regional-grid-from-0-is-no-0..360-grid"),
])
def test_region_mean_takes_the_region_in_the_grid_convention(lats, lons, bounds, kept_lat,
                                                            kept_lon):
    ds = lat_lon_field(lats, lons)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)  # the mean of an empty cut
        (record,) = process_single_variable(ds, "d", [], bounds,
                                            {"mapped_name": "v", "unit": "ug/m3"}, "V", 0.1)
    expected = np.mean(kept_lon) + 1000.0 * np.mean(kept_lat) if kept_lat else np.nan
    assert record["V"] == pytest.approx(expected, rel=1e-12, nan_ok=True)
    assert np.isnan(record["lat"]) and np.isnan(record["lon"]) and record["site_id"] is None


def test_two_dimensional_coordinates_in_the_region_branch():
    ds = curvilinear()
    inside = ((ds.latitude >= 41) & (ds.latitude <= 42) & (ds.longitude >= -4)
              & (ds.longitude <= -2))
    (record,) = process_single_variable(ds, 1, None, (41, 42, -4, -2),
                                        {"mapped_name": "o3", "unit": "ug/m3"}, "O3", 0)
    assert record["O3"] == pytest.approx(float(ds.o3.where(inside).mean()), rel=1e-6)


# ---------------------------------------------------------------------------------------------
# Failures


def test_failures_propagate(root_log):
    ds = regular([44.0], [0.0])
    stations = [{"lat": 44.0, "lon": 0.0}]
    with pytest.raises(KeyError, match="unit"):
        process_single_variable(ds, 1, stations, None, {"mapped_name": "o3"}, "O3", 0.1, True)
    assert root_log() == [start("process_single_variable")]
    with pytest.raises(KeyError):
        process_single_variable(ds, 1, stations, None, {"mapped_name": "pm", "unit": "ug/m3"},
                                "PM2.5", 0.1)
    assert root_log()[-1] == ("ERROR", "Variable 'pm' (requested 'PM2.5') not found in dataset")
    with pytest.raises(ValueError, match="Unsupported unit conversion: furlongs -> ug/m3"):
        process_single_variable(ds, 1, stations, None, {"mapped_name": "o3", "unit": "furlongs"},
                                "O3", 0.1)


# ---------------------------------------------------------------------------------------------
# Observation/model pairs


def write_matched(path_base, rows, fmt="csv"):
    save_matched_data(rows, str(path_base), fmt)
    return f"{path_base}.{'csv' if fmt == 'csv' else 'nc'}"


def row(station, time, value, lat=45.0, lon=5.0):
    return {"station_id": station, "time": time, "lat": lat, "lon": lon, "PM2.5": value}


@pytest.fixture
def tables(tmp_path):
    obs = write_matched(tmp_path / "obs", [
        row("B", "2024-01-01 00:00:00", 1.0, 46.0),
        row("A", "2024-01-01 00:00:00", 2.0),
        row("A", "2024-01-01 01:00:00", 3.0),
        row("C", "2024-01-01 00:00:00", 9.0),  # no partner
    ])
    ctl = write_matched(tmp_path / "ctl", [
        row("A", "2024-01-01 01:00:00", 30.0, 45.5),
        row("A", "2024-01-01 00:00:00", 20.0),
        row("B", "2024-01-01 00:00:00", 10.0),
        row("B", "2024-01-01 00:00:00", 11.0),  # repeated key: both pairs
        row("D", "2024-01-01 00:00:00", 99.0),  # no partner
    ])
    return obs, ctl


def test_pairs_are_the_inner_join_in_observation_order(tmp_path, tables, root_log):
    obs, ctl = tables
    out = tmp_path / "out" / "run"
    out.parent.mkdir()
    assert process_obs_mod(obs, {"ctl": ctl}, "EU", "PM2.5", "daily", str(out),
                           debug=True) is None
    path = f"{out}_EU_PM2.5_daily_obs_mod_ctl.csv"
    assert os.listdir(out.parent) == [os.path.basename(path)]
    with open(path) as f:
        assert f.read() == (
            "station_id,time,lat_obs,lon_obs,PM2.5_obs,lat_mod,lon_mod,PM2.5_mod\n"
            "B,2024-01-01 00:00:00,46.0,5.0,1.0,45.0,5.0,10.0\n"
            "B,2024-01-01 00:00:00,46.0,5.0,1.0,45.0,5.0,11.0\n"
            "A,2024-01-01 00:00:00,45.0,5.0,2.0,45.0,5.0,20.0\n"
            "A,2024-01-01 01:00:00,45.0,5.0,3.0,45.5,5.0,30.0\n")
    log = root_log()
    assert log[0] == start("process_obs_mod") and log[-1] == end("process_obs_mod")
    assert ("DEBUG", f"Saved scatter data: {path}") in log


def test_columns_held_by_one_side_keep_their_name(tmp_path):
    obs = write_matched(tmp_path / "obs", [{"station_id": "A", "time": "t", "PM2.5": 1.0,
                                            "flag": "x"}])
    mod = write_matched(tmp_path / "mod", [{"station_id": "A", "time": "t", "PM2.5": 2.0,
                                            "level": 3}])
    process_obs_mod(obs, {"m": mod}, "R", "PM2.5", "raw", str(tmp_path / "o"))
    frame = pd.read_csv(tmp_path / "o_R_PM2.5_raw_obs_mod_m.csv")
    assert list(frame.columns) == ["station_id", "time", "PM2.5_obs", "flag", "PM2.5_mod",
                                   "level"]


@pytest.mark.parametrize("word", ["nc", "netcdf", "CSV"])
def test_any_other_format_word_writes_netcdf_along_time(tmp_path, tables, word):
    obs, ctl = tables
    process_obs_mod(obs, {"ctl": ctl}, "EU", "PM2.5", "daily", str(tmp_path / "run"), word)
    path = tmp_path / f"run_EU_PM2.5_daily_obs_mod_ctl.{word}"
    with xr.open_dataset(path) as ds:
        assert list(ds.sizes.items()) == [("time", 4)]
        assert list(ds["time"].values) == ["2024-01-01 00:00:00"] * 3 + ["2024-01-01 01:00:00"]
        assert list(ds["station_id"].values) == ["B", "B", "A", "A"]
        assert ds["PM2.5_mod"].values.tolist() == [10.0, 11.0, 20.0, 30.0]
        assert set(ds.data_vars) == {"station_id", "lat_obs", "lon_obs", "PM2.5_obs", "lat_mod",
                                     "lon_mod", "PM2.5_mod"}


def test_netcdf_tables_pair_with_netcdf_tables(tmp_path):
    t0 = pd.Timestamp("2024-01-01")
    obs = write_matched(tmp_path / "obs", [row("A", t0, 1.0), row("B", t0, 2.0)], "nc")
    mod = write_matched(tmp_path / "mod", [row("A", t0, 5.0)], "nc")
    process_obs_mod(obs, {"m": mod}, "R", "PM2.5", "raw", str(tmp_path / "o"))
    frame = pd.read_csv(tmp_path / "o_R_PM2.5_raw_obs_mod_m.csv")
    assert frame[["station_id", "PM2.5_obs", "PM2.5_mod"]].values.tolist() == [["A", 1.0, 5.0]]


def test_a_model_table_in_a_model_calendar_pairs_by_date(tmp_path):
    days = pd.date_range("2024-02-28", periods=3, freq="D")   # 28 and 29 February, 1 March
    obs = write_matched(tmp_path / "obs", [row("A", t, float(i)) for i, t in enumerate(days)],
                        "nc")
    # The model's own matched table, in its "noleap" calendar: day 1 is 1 March.
    dates = cftime.num2date([0.0, 1.0], "days since 2024-02-28", "noleap")
    xr.Dataset({"PM2.5": (("station_id", "time"), [[10.0, 11.0]])},
               coords={"station_id": ["A"], "time": dates}).to_netcdf(tmp_path / "mod.nc")
    process_obs_mod(obs, {"m": str(tmp_path / "mod.nc")}, "R", "PM2.5", "raw",
                    str(tmp_path / "o"))
    frame = pd.read_csv(tmp_path / "o_R_PM2.5_raw_obs_mod_m.csv")
    assert frame[["time", "PM2.5_obs", "PM2.5_mod"]].values.tolist() == [
        ["2024-02-28", 0.0, 10.0], ["2024-03-01", 2.0, 11.0]]


def test_missing_observations_stop_before_any_model_table(tmp_path, tables, monkeypatch,
                                                          capsys, root_log):
    _, ctl = tables
    loaded = []
    real = processing.load_matched_data
    monkeypatch.setattr(processing, "load_matched_data",
                        lambda path, **kw: loaded.append((path, kw)) or real(path, **kw))
    missing = str(tmp_path / "absent.csv")
    assert process_obs_mod(missing, {"ctl": ctl}, "EU", "PM2.5", "daily",
                           str(tmp_path / "o"), "csv", 1) is None
    assert loaded == [(missing, {"debug": 1})]
    assert root_log() == [start("process_obs_mod"), start("load_matched_data"),
                          ("WARNING", "No matched obs data for PM2.5 EU")]
    assert capsys.readouterr().out == f"[ERROR] Matched data file not found: {missing}\n"
    assert not glob_module.glob(str(tmp_path / "o_*"))


def test_unreadable_model_tables_are_skipped(tmp_path, tables, capsys):
    obs, ctl = tables
    (tmp_path / "bad.txt").write_text("x")
    models = {"gone": str(tmp_path / "gone.csv"), "bad": str(tmp_path / "bad.txt"), "ctl": ctl}
    process_obs_mod(obs, models, "EU", "PM2.5", "daily", str(tmp_path / "o"))
    assert [os.path.basename(p) for p in glob_module.glob(str(tmp_path / "o_*"))] == [
        "o_EU_PM2.5_daily_obs_mod_ctl.csv"]
    assert capsys.readouterr().out.count("[ERROR]") == 2


def test_empty_experiment_list_writes_nothing(tmp_path, tables, root_log):
    obs, _ = tables
    process_obs_mod(obs, {}, "EU", "PM2.5", "daily", str(tmp_path / "o"), debug=True)
    own = [line for line in root_log() if "matched data" not in line[1]
           and "load_matched_data" not in line[1]]  # the loader's own debug lines
    assert own == [start("process_obs_mod"), end("process_obs_mod")]
    assert not glob_module.glob(str(tmp_path / "o_*"))


def test_tables_without_common_keys_give_a_header_only(tmp_path):
    obs = write_matched(tmp_path / "obs", [row("A", "t0", 1.0)])
    mod = write_matched(tmp_path / "mod", [row("A", "t1", 1.0)])
    process_obs_mod(obs, {"m": mod}, "EU", "PM2.5", "daily", str(tmp_path / "o"))
    assert (tmp_path / "o_EU_PM2.5_daily_obs_mod_m.csv").read_text() == (
        "station_id,time,lat_obs,lon_obs,PM2.5_obs,lat_mod,lon_mod,PM2.5_mod\n")


def test_names_inside_the_file_name_stay_one_component(tmp_path):
    obs, ctl = (write_matched(tmp_path / name, [{"station_id": "A", "time": "t",
                                                 "PM\\2.5": 1.0}]) for name in ("obs", "ctl"))
    (tmp_path / "run").mkdir()
    process_obs_mod(obs, {"../../up": ctl}, "EU/west", "PM\\2.5", "a/b",
                    str(tmp_path / "run" / "o"))
    assert os.listdir(tmp_path / "run") == ["o_EU_west_PM_2.5_a_b_obs_mod_.._.._up.csv"]


@pytest.mark.parametrize("side, drop, rename, missing", [
    ("model", (), {"PM2.5": "pm2.5"}, "column 'PM2.5'"),
    ("observation", ("station_id",), None, "column 'station_id'"),
    ("model", ("time",), None, "column 'time'"),
    ("model", ("time", "station_id"), None, "columns 'station_id', 'time'"),
])
def test_a_table_without_a_needed_column_is_refused_before_any_pairs(tmp_path, side, drop,
                                                                     rename, missing):
    good = write_table(tmp_path / "good", three_stations())
    bad = write_table(tmp_path / "bad", three_stations(), drop, rename)
    obs, model = (good, bad) if side == "model" else (bad, good)
    (tmp_path / "out").mkdir()
    with pytest.raises(ValueError) as caught:
        process_obs_mod(obs, {"m": model}, "EU", "PM2.5", "raw", str(tmp_path / "out" / "o"))
    columns = list(pd.read_csv(bad).columns)
    assert str(caught.value) == f"Matched data file {bad} has no {missing} (its columns: {columns})"
    assert os.listdir(tmp_path / "out") == []


@pytest.mark.parametrize("values, warning", [
    ((10.0, "n/d", 12.0), "1 cell of column 'PM2.5' is not a number (first: 'n/d')"),
    (("n/d", "-", "n/d"), "3 cells of column 'PM2.5' are not numbers (first: 'n/d')"),
    ((10.0, None, 12.0), None),  # an empty cell is a missing value already
])
def test_text_in_a_value_column_reads_as_missing_with_one_warning(tmp_path, root_log, values,
                                                                  warning):
    obs = write_table(tmp_path / "obs", three_stations())
    model = write_table(tmp_path / "model", three_stations(values))
    process_obs_mod(obs, {"m": model}, "EU", "PM2.5", "raw", str(tmp_path / "o"))
    pairs = pd.read_csv(tmp_path / "o_EU_PM2.5_raw_obs_mod_m.csv")
    expected = [np.nan if isinstance(v, str) or v is None else v for v in values]
    np.testing.assert_array_equal(pairs["PM2.5_mod"].to_numpy(float), expected)
    assert pairs["PM2.5_mod"].dtype == np.float64
    assert [m for level, m in root_log() if level == "WARNING"] == (
        [f"Matched data file {model}: {warning}; read as missing"] if warning else [])


@pytest.mark.parametrize("obs_noon, model_noon", [(False, True), (True, False),
                                                  (False, False)])
def test_tables_written_from_the_same_times_pair_whatever_their_time_text(
        tmp_path, root_log, obs_noon, model_noon):
    """The writer gives midnights as "2024-01-01" in a table of midnights only and as
    "2024-01-01 00:00:00" in a table with one other time: the pairs are the same."""
    obs = write_table(tmp_path / "obs", three_stations(
        times=MIDNIGHTS + [NOON] * obs_noon))
    model = write_table(tmp_path / "model", three_stations(
        (11.0, 21.0, 31.0), times=MIDNIGHTS + [NOON] * model_noon))
    text = "{:%Y-%m-%d %H:%M:%S}" if obs_noon else "{:%Y-%m-%d}"
    assert pd.read_csv(obs)["time"][0] == text.format(MIDNIGHTS[0])
    process_obs_mod(obs, {"m": model}, "EU", "PM2.5", "raw", str(tmp_path / "o"))
    pairs = pd.read_csv(tmp_path / "o_EU_PM2.5_raw_obs_mod_m.csv")
    assert pairs[["station_id", "time", "PM2.5_obs", "PM2.5_mod"]].values.tolist() == [
        [s, text.format(t), obs_v, obs_v + 1] for t in MIDNIGHTS
        for s, obs_v in zip("ABC", (10.0, 20.0, 30.0))]
    assert not [m for level, m in root_log() if level == "WARNING"]


def test_contract_violations_propagate(tmp_path, tables):
    obs, _ = tables
    with pytest.raises(AttributeError):
        process_obs_mod(obs, None, "EU", "PM2.5", "daily", str(tmp_path / "o"))


def test_missing_output_directory_propagates(tmp_path, tables):
    obs, ctl = tables
    with pytest.raises(OSError):
        process_obs_mod(obs, {"ctl": ctl}, "EU", "PM2.5", "daily", str(tmp_path / "no" / "o"))


# Tables of either form pair by station and instant: CSV tables hold times as text and ids as
# they were written (numbers, or texts where an id has a leading zero), NetCDF tables hold
# date-times and the ids they were given.
T0 = pd.Timestamp("2024-01-01")


def pairs_of(tmp_path, obs_rows, obs_fmt, mod_rows, mod_fmt):
    obs = write_matched(tmp_path / "obs", obs_rows, obs_fmt)
    mod = write_matched(tmp_path / "mod", mod_rows, mod_fmt)
    process_obs_mod(obs, {"m": mod}, "R", "PM2.5", "raw", str(tmp_path / "o"))
    frame = pd.read_csv(tmp_path / "o_R_PM2.5_raw_obs_mod_m.csv", dtype={"station_id": str})
    return frame[["station_id", "time", "PM2.5_obs", "PM2.5_mod"]].values.tolist()


@pytest.mark.parametrize("obs_fmt, mod_fmt", [("csv", "nc"), ("nc", "csv"), ("csv", "csv"),
                                              ("nc", "nc")])
def test_tables_of_either_form_pair_by_instant(tmp_path, obs_fmt, mod_fmt):
    t1 = pd.Timestamp("2024-01-01 01:00")
    pairs = pairs_of(tmp_path, [row("A", T0, 1.0), row("A", t1, 2.0)], obs_fmt,
                     [row("A", T0, 5.0)], mod_fmt)
    assert [[s, pd.Timestamp(t), o, m] for s, t, o, m in pairs] == [["A", T0, 1.0, 5.0]]


@pytest.mark.parametrize("obs_ids, obs_fmt, mod_ids, mod_fmt, paired", [
    # Ids with a leading zero are other stations than the number.
    (["000123", "123"], "csv", ["123"], "csv", [("123", 2.0)]),
    (["123"], "csv", ["000123", "123"], "csv", [("123", 1.0)]),
    (["000123", "123"], "csv", [123], "nc", [("123", 2.0)]),
    ([123, 4560], "csv", ["0123", "4560"], "nc", [("4560", 2.0)]),
    (["060370002"], "nc", ["060370002"], "csv", [("060370002", 1.0)]),
    # Plain numeric ids, as station lists give them, in either form on either side.
    ([123, 4560], "csv", ["123", "4560"], "nc", [("123", 1.0), ("4560", 2.0)]),
    (["123", "4560"], "nc", [4560, 123], "csv", [("123", 1.0), ("4560", 2.0)]),
    ([123, 4560], "nc", [4560], "csv", [("4560", 2.0)]),
    (["A1", "123"], "csv", [123], "csv", [("123", 2.0)]),
    # Ids that one float would take for one another: each meets only itself.
    ([123456789012345678901, 123456789012345678902], "csv",
     [123456789012345678902, 123456789012345678901], "csv",
     [("123456789012345678901", 1.0), ("123456789012345678902", 2.0)]),
    (["12345678901234567", "12345678901234568", None], "csv",
     [12345678901234568, 12345678901234567], "nc",
     [("12345678901234567", 1.0), ("12345678901234568", 2.0)]),
    (["0071", "12345678901234567", None], "csv", [71, 12345678901234568], "nc", []),
])
def test_station_ids_pair_as_written(tmp_path, obs_ids, obs_fmt, mod_ids, mod_fmt, paired):
    obs = [row(s, T0, float(k + 1)) for k, s in enumerate(obs_ids)]
    mod = [row(s, T0, 10.0) for s in mod_ids]
    pairs = pairs_of(tmp_path, obs, obs_fmt, mod, mod_fmt)
    assert [(s, o) for s, _, o, _ in pairs] == paired
    assert all(m == 10.0 for *_, m in pairs)


# Ids meet where they name the same number or are the same text, whatever form each table
# holds them in: CSV tables as the texts below, NetCDF tables as the numbers of their dtype.
LONG_ID = "1" * 5000  # more digits than the interpreter reads as an int from text


def id_table(path_base, ids):
    """A matched table of one time with the values 1, 2, ... for its ids in order: a CSV file
    of texts ("" for a missing id), or a NetCDF grid of an array's ids."""
    values = np.arange(1.0, len(ids) + 1)
    if isinstance(ids, np.ndarray):
        xr.Dataset({"PM2.5": (("station_id", "time"), values[:, None])},
                   coords={"station_id": ids, "time": [T0]}).to_netcdf(f"{path_base}.nc")
        return f"{path_base}.nc"
    with open(f"{path_base}.csv", "w") as f:
        f.write("station_id,time,PM2.5\n" + "".join(
            f"{i},{T0:%Y-%m-%d},{v}\n" for i, v in zip(ids, values)))
    return f"{path_base}.csv"


@pytest.mark.parametrize("obs_ids, mod_ids, paired", [
    # Floats written with 16 or 17 digits meet the numbers a NetCDF table keeps; so does the
    # float that pandas writes for an integer above 2**53 beside a missing id.
    pytest.param(["0.30000000000000004"], np.array([0.30000000000000004]), [(1, 1)],
                 id="17-digit-float"),
    pytest.param(["1.2345678901234568e+16", ""], np.array([12345678901234568]), [(1, 1)],
                 id="float-of-an-integer"),
    pytest.param([LONG_ID, "7"], np.array([7]), [(2, 1)], id="5000-digit-text"),
    # Texts that a float would take for others meet only themselves.
    pytest.param(["1e-400", "2e-400", "0"], np.array([0.0]), [(3, 1)], id="underflow"),
    pytest.param([" 9007199254740993", "9007199254740992", ""], np.array([9007199254740992]),
                 [(2, 1)], id="blanks-around"),
    pytest.param(["007", "S1"], np.array([7]), [], id="leading-zero"),
    # Numbers of two dtypes meet as the numbers they are, never as one float.
    pytest.param(np.array([2**63], dtype=np.uint64), np.array([2**63 - 1]), [],
                 id="uint64-int64"),
    pytest.param(np.array([9007199254740993]), np.array([9007199254740992.0]), [],
                 id="int64-float64"),
    pytest.param(np.array([7, 8]), np.array([8.0, 7.0]), [(1, 2), (2, 1)],
                 id="int64-float64-equal"),
    # Texts of one number in text columns.
    pytest.param(["7", "S1"], ["S1", " 7.0"], [(1, 2), (2, 1)], id="texts-of-one-number"),
])
def test_station_ids_meet_by_the_number_or_text_they_name(tmp_path, obs_ids, mod_ids, paired):
    obs, mod = id_table(tmp_path / "obs", obs_ids), id_table(tmp_path / "mod", mod_ids)
    process_obs_mod(obs, {"m": mod}, "R", "PM2.5", "raw", str(tmp_path / "o"))
    frame = pd.read_csv(tmp_path / "o_R_PM2.5_raw_obs_mod_m.csv")
    assert list(zip(frame["PM2.5_obs"], frame["PM2.5_mod"])) == paired


# Ids stored however a NetCDF table stores text (strings, character arrays padded with NULs or
# blanks) read as their texts, and meet the same ids in the other table, written as text or
# held as numbers: "101" there is the number 101, "007" and "DE01" texts.
NUMERIC_IDS, TEXT_IDS = ["101", "102", "103"], ["DE01", "007", "9"]


@pytest.mark.parametrize("storage", ["netcdf4-strings", "netcdf3-xarray", "netcdf4-chars",
                                     "netcdf3-chars"])
@pytest.mark.parametrize("ids, other", [
    pytest.param(NUMERIC_IDS, "csv", id="numeric-csv"),
    pytest.param(NUMERIC_IDS, "numbers", id="numeric-netcdf-numbers"),
    pytest.param(TEXT_IDS, "csv", id="text-csv"),
    pytest.param(TEXT_IDS, "netcdf4-strings", id="text-netcdf-strings"),
    pytest.param(TEXT_IDS, "netcdf3-chars", id="text-netcdf-blank-padded-chars"),
])
def test_station_ids_meet_however_a_netcdf_table_stores_them(tmp_path, storage, ids, other):
    obs = matched_table(tmp_path / "obs", ids, storage, [1.0, 2.0, 3.0])
    mod = matched_table(tmp_path / "mod", ids[::-1], other, [30.0, 20.0, 10.0])
    process_obs_mod(obs, {"m": mod}, "R", "PM2.5", "raw", str(tmp_path / "o"))
    frame = pd.read_csv(tmp_path / "o_R_PM2.5_raw_obs_mod_m.csv", dtype={"station_id": str})
    assert frame[["station_id", "PM2.5_obs", "PM2.5_mod"]].values.tolist() == [
        [ids[0], 1.0, 10.0], [ids[1], 2.0, 20.0], [ids[2], 3.0, 30.0]]


@pytest.mark.parametrize("word, extra, interrupt, error", [
    pytest.param("csv", {}, (pd.DataFrame, "to_csv"), KeyboardInterrupt, id="csv-interrupt"),
    pytest.param("nc", {"no2/nox": 2.0}, None, ValueError, id="nc-name-with-slash"),
])
def test_a_failed_write_of_the_pairs_keeps_the_old_table_and_leaves_no_other_file(
        tmp_path, monkeypatch, word, extra, interrupt, error):
    obs = write_matched(tmp_path / "obs", [dict(row("A", T0, 1.0), **extra)])
    mod = write_matched(tmp_path / "mod", [row("A", T0, 5.0)])
    out = tmp_path / "out"
    out.mkdir()
    (out / f"o_R_PM2.5_raw_obs_mod_m.{word}").write_bytes(OLD_TABLE)
    if interrupt:
        write_then_interrupt(monkeypatch, *interrupt)
    with pytest.raises(error):
        process_obs_mod(obs, {"m": mod}, "R", "PM2.5", "raw", str(out / "o"), word)
    assert files_under(out) == {f"o_R_PM2.5_raw_obs_mod_m.{word}": OLD_TABLE}
