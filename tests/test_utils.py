"""File-name dates and dataset summaries of the utility module."""
import datetime as dt

import numpy as np
import pandas as pd
import pytest
import xarray as xr

from zeb.py.utils import extract_date_from_filename, summarize_observation_dataset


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
