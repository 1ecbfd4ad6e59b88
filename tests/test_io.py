"""The table reader and writer: CSV and NetCDF round trips, units, attributes, empty inputs."""
import contextlib
import errno
import json
import os
import re
import subprocess
import sys
import textwrap
import threading
import time
from pathlib import Path

import netCDF4
import numpy as np
import pandas as pd
import pytest
import xarray as xr

from char_ids import char_variable
from classic_headers import one_variable
from failing_writes import UNWRITABLE, write_then_interrupt
from held_open import run_holding, text_id_table
from model_times import TABLE_TIMES, time_table
from not_files import KINDS, make, run_bounded
from unprivileged import run_unprivileged
from zeb.py import _beside
from zeb.py.io import read_data, save_data

FORMATS = ["csv", "nc", "netcdf"]


@pytest.fixture
def station_table():
    """A station time-series table with the values that a file format most easily bends."""
    times = pd.date_range("2024-03-01 00:00", periods=3, freq="h")
    return pd.DataFrame(
        {
            "time": list(times) * 3,
            "site_id": ["000123"] * 3 + ["G0001"] * 3 + ["NA"] * 3,
            "site_name": ["Bad Honnef, Süd"] * 3 + [None] * 3 + ["NA"] * 3,
            "lat": [50.6] * 3 + [-33.9] * 3 + [0.0] * 3,
            "lon": [7.2] * 3 + [151.2] * 3 + [-179.5] * 3,
            "elevation_m": [60.0] * 3 + [np.nan] * 3 + [2.5] * 3,
            "O3_obs": [31.5, np.nan, 29.0, 12.0, 13.5, np.nan, 1e-9, 2e6, -0.0],
            "O3_exp1": [30.0, 31.0, np.nan] * 3,
            "SITE_ID": [None, "x", None] * 3,  # a text value column, mostly missing
            "average_type": ["raw"] * 9,
            "n_valid": [1, 0, 1] * 3,
        }
    )


UNITS = {"O3_obs": "ug/m3", "O3_exp1": "ppb", "SITE_ID": ""}


@pytest.mark.parametrize("fmt", FORMATS)
def test_round_trip_gives_the_same_frame_and_units(tmp_path, station_table, fmt):
    base = tmp_path / "stations_raw"
    written = save_data(
        station_table,
        str(base),
        fmt,
        variable_units={**UNITS, "not_a_column": "K"},
        global_attributes={"title": "Station run"},
    )
    assert written == f"{base}.{fmt}"
    assert sorted(p.name for p in tmp_path.iterdir() if not p.name.endswith(".meta.json")) == [
        f"stations_raw.{fmt}"
    ]

    frame, units = read_data(str(base), data_format=fmt, return_units=True, debug=True)

    pd.testing.assert_frame_equal(frame, station_table)
    assert units == UNITS
    bare = read_data(str(base), data_format=fmt, return_units=False)
    pd.testing.assert_frame_equal(bare, station_table)


@pytest.mark.parametrize("fmt", FORMATS)
def test_text_times_come_back_as_datetimes(tmp_path, fmt):
    # The station writer hands its times over as text, with an empty text for "no time".
    table = pd.DataFrame(
        {"time": ["2024-03-01 13:00:00", "", "2024-03-02 00:00:00"], "PM2.5": [1.0, 2.0, 3.0]}
    )
    save_data(table, str(tmp_path / "t"), fmt)
    frame, _ = read_data(str(tmp_path / "t"), data_format=fmt)
    expected = table.assign(time=pd.to_datetime(table["time"]))
    assert pd.api.types.is_datetime64_dtype(frame["time"])
    pd.testing.assert_frame_equal(frame, expected)


@pytest.mark.parametrize("fmt", FORMATS)
def test_time_column_that_is_no_time_is_left_alone(tmp_path, fmt):
    table = pd.DataFrame({"time": ["period 1", "period 2"], "n": [3, 4]})
    save_data(table, str(tmp_path / "t"), fmt)
    frame, _ = read_data(str(tmp_path / "t"), data_format=fmt)
    pd.testing.assert_frame_equal(frame, table)


def test_netcdf_file_carries_cf_units_and_global_attributes(tmp_path, station_table):
    attributes = {"title": "Station run", "valid_station_count": "3 Sites", "version": 2,
                  "flags": None}
    save_data(station_table, str(tmp_path / "s"), "nc", variable_units=UNITS,
              global_attributes=attributes)

    with xr.open_dataset(tmp_path / "s.nc", decode_times=False) as ds:
        assert ds.attrs == {"title": "Station run", "valid_station_count": "3 Sites",
                            "version": 2, "flags": "None"}
        assert ds["O3_obs"].attrs["units"] == "ug/m3"
        assert ds["O3_exp1"].attrs["units"] == "ppb"
        assert "units" not in ds["lat"].attrs
        assert " since " in ds["time"].attrs["units"]  # a CF time, not text
        assert list(ds.data_vars) == list(station_table.columns)


def test_netcdf_row_dimension_steps_aside_for_a_column_of_that_name(tmp_path):
    table = pd.DataFrame({"row": [3, 1, 2], "value": [0.5, 1.5, 2.5]})
    save_data(table, str(tmp_path / "r"), "nc")
    frame, _ = read_data(str(tmp_path / "r"), data_format="nc")
    pd.testing.assert_frame_equal(frame, table)


def test_netcdf_file_is_closed_after_reading(tmp_path, station_table, monkeypatch):
    save_data(station_table, str(tmp_path / "s"), "nc")
    closed = []
    original = xr.Dataset.close
    monkeypatch.setattr(xr.Dataset, "close", lambda self: closed.append(self) or original(self))

    frame, _ = read_data(str(tmp_path / "s"), data_format="nc")

    assert len(closed) == 1
    # The frame lives on its own: the file can be replaced and read afresh.
    save_data(station_table.head(2), str(tmp_path / "s"), "nc")
    again, _ = read_data(str(tmp_path / "s"), data_format="nc")
    assert len(again) == 2
    pd.testing.assert_frame_equal(frame, station_table)


def test_csv_is_a_plain_table_with_units_in_a_sidecar(tmp_path, station_table):
    save_data(station_table, str(tmp_path / "s"), "csv", variable_units=UNITS)

    plain = pd.read_csv(tmp_path / "s.csv")
    assert list(plain.columns) == list(station_table.columns)
    assert len(plain) == len(station_table)
    meta = json.loads((tmp_path / "s.csv.meta.json").read_text())
    assert meta["units"] == UNITS

    # A CSV without its sidecar (written elsewhere) reads with the defaults and no units.
    (tmp_path / "s.csv.meta.json").unlink()
    frame, units = read_data(str(tmp_path / "s"), data_format="csv")
    assert units == {}
    assert pd.api.types.is_datetime64_dtype(frame["time"])
    assert frame["O3_obs"].equals(station_table["O3_obs"])


def test_saving_again_replaces_the_units(tmp_path, station_table):
    save_data(station_table, str(tmp_path / "s"), "csv", variable_units=UNITS)
    save_data(station_table, str(tmp_path / "s"), "csv")
    assert read_data(str(tmp_path / "s"), data_format="csv")[1] == {}


@pytest.mark.parametrize("fmt", FORMATS)
@pytest.mark.parametrize(
    "prepare, expected_columns",
    [
        pytest.param(lambda path, fmt: None, None, id="missing"),
        pytest.param(lambda path, fmt: path.write_bytes(b""), [], id="no-bytes"),
        pytest.param(
            lambda path, fmt: save_data(
                pd.DataFrame({"time": pd.Series([], dtype="datetime64[us]"),
                              "site_id": pd.Series([], dtype="str"),
                              "n_valid": pd.Series([], dtype="int64")}),
                str(path)[: -len(fmt) - 1], fmt),
            ["time", "site_id", "n_valid"],
            id="header-only",
        ),
        pytest.param(
            lambda path, fmt: save_data(pd.DataFrame(), str(path)[: -len(fmt) - 1], fmt),
            [],
            id="no-columns",
        ),
    ],
)
def test_missing_and_empty_files(tmp_path, fmt, prepare, expected_columns, root_log):
    path = tmp_path / f"t.{fmt}"
    prepare(path, fmt)

    frame, units = read_data(str(tmp_path / "t"), data_format=fmt)
    bare = read_data(str(tmp_path / "t"), data_format=fmt, return_units=False)

    if expected_columns is None:
        assert frame is None and bare is None and units == {}
        assert ("WARNING", f"Data file not found: {path}") in root_log()
    else:
        assert frame.empty and bare.empty
        assert list(frame.columns) == expected_columns
        assert units == {}


def test_header_only_table_keeps_its_column_types(tmp_path):
    table = pd.DataFrame({"time": pd.Series([], dtype="datetime64[us]"),
                          "site_id": pd.Series([], dtype="str"),
                          "value": pd.Series([], dtype="float64"),
                          "n_valid": pd.Series([], dtype="int64")})
    for fmt in ("csv", "nc"):
        save_data(table, str(tmp_path / "e"), fmt)
        pd.testing.assert_frame_equal(read_data(str(tmp_path / "e"), data_format=fmt)[0], table)


@pytest.mark.parametrize(
    "call, error",
    [
        pytest.param(lambda d: save_data(pd.DataFrame({"a": [1]}), str(d / "x"), "xlsx"),
                     ValueError, id="save-unknown-format"),
        pytest.param(lambda d: save_data(pd.DataFrame({"a": [1]}), str(d / "x"), None),
                     ValueError, id="save-no-format"),
        pytest.param(lambda d: read_data(str(d / "x"), data_format="parquet"),
                     ValueError, id="read-unknown-format"),
        pytest.param(lambda d: save_data(pd.DataFrame({"a": [1]}), str(d / "no" / "x"), "nc"),
                     OSError, id="save-missing-directory"),
        pytest.param(lambda d: ((d / "x.nc").write_bytes(b"not a netcdf file"),
                                read_data(str(d / "x"), data_format="nc")),
                     OSError, id="read-corrupt-netcdf"),
        pytest.param(lambda d: (d / "x.csv").mkdir() or read_data(str(d / "x")),
                     OSError, id="read-directory"),
        # A classic header whose variable is some 4,800 digits of bytes long: the library's
        # refusal, naming the file.
        pytest.param(lambda d: ((d / "x.nc").write_bytes(one_variable(500, 2**32 - 1)[0]),
                                read_data(str(d / "x"), data_format="nc")),
                     OSError, id="read-netcdf-of-a-size-beyond-any-file"),
    ],
)
def test_other_failures_raise(tmp_path, call, error):
    with pytest.raises(error):
        call(tmp_path)


@pytest.mark.parametrize("fmt", ["NETCDF3_CLASSIC", "NETCDF3_64BIT"])
@pytest.mark.parametrize("keep", [1.0, 0.5, 0.99])
def test_classic_netcdf_cut_short_is_refused(tmp_path, fmt, keep):
    table = pd.DataFrame({"site_id": ["a", "b"] * 100, "o3": np.arange(200.0)})
    whole = tmp_path / "whole.nc"
    xr.Dataset({name: ("row", table[name].to_numpy()) for name in table}).to_netcdf(
        whole, format=fmt)
    data = whole.read_bytes()
    n = int(len(data) * keep)
    (tmp_path / "t.nc").write_bytes(data[:n])
    if keep == 1.0:
        pd.testing.assert_frame_equal(read_data(str(tmp_path / "t"), data_format="nc")[0], table)
        return
    with pytest.raises(OSError) as caught:
        read_data(str(tmp_path / "t"), data_format="nc")
    assert str(caught.value) == f"{tmp_path / 't.nc'}: file is truncated ({n} of {len(data)} bytes)"


NOT_FILE_READ = textwrap.dedent("""
    import sys
    from zeb.py.io import read_data

    try:
        read_data(sys.argv[1], data_format=sys.argv[2])
    except OSError as error:
        print(error)
""")


@pytest.mark.parametrize("fmt", ["nc", "csv"])
@pytest.mark.parametrize("kind", KINDS)
def test_a_path_that_names_no_regular_file_is_refused_unread(tmp_path, kind, fmt):
    path = make(tmp_path / f"t.{fmt}", kind)
    run = run_bounded(NOT_FILE_READ, tmp_path / "t", fmt)
    assert run.returncode == 0, run.stderr[-2000:]
    assert run.stdout.splitlines() == [f"{path}: {KINDS[kind]}, not a regular file"]


def test_foreign_gridded_netcdf_reads_as_its_flat_table(tmp_path):
    # A station x time grid as the matched-data writer makes it.
    grid = pd.DataFrame(
        {"station_id": ["A", "A", "B"],
         "time": pd.to_datetime(["2024-01-01 00:00", "2024-01-01 01:00", "2024-01-01 00:00"]),
         "o3": [1.0, 2.0, 3.0]}
    ).set_index(["station_id", "time"]).to_xarray()
    grid["o3"].attrs["units"] = "ppb"
    grid.to_netcdf(tmp_path / "m.nc")

    frame, units = read_data(str(tmp_path / "m"), data_format="nc")

    assert list(frame.columns) == ["station_id", "time", "o3"]
    assert list(frame["station_id"]) == ["A", "A", "B", "B"]
    assert frame["o3"].isna().tolist() == [False, False, False, True]
    assert units == {"o3": "ppb"}


def char_id_table(base, texts, pad=b"\0", encoding=None):
    """A NetCDF table of one row per text, its "site_id" the character array of `texts`."""
    with netCDF4.Dataset(f"{base}.nc", "w", format="NETCDF3_CLASSIC") as f:
        f.createDimension("row", len(texts))
        char_variable(f, "site_id", ("row",), texts, pad, encoding)
        f.createVariable("lat", "f8", ("row",))[:] = np.arange(len(texts), dtype=float)


# A character array reads as its texts, whatever pads them to its length; bytes that are not
# UTF-8 as Latin-1, in which every byte reads, with one warning.
@pytest.mark.parametrize("texts, pad, encoding, ids, warned", [
    pytest.param([b"DE01", b"007", b"9"], b"\0", None, ["DE01", "007", "9"], False,
                 id="nul-padded"),
    pytest.param([b"DE01", b"007", b"9"], b" ", None, ["DE01", "007", "9"], False,
                 id="blank-padded"),
    pytest.param([b" DE01 ", b"", b"9"], b" ", "utf-8", [" DE01", None, "9"], False,
                 id="declared-utf-8-blank-padded"),
    pytest.param(["M\u00fcnster".encode(), b"A"], b"\0", None, ["M\u00fcnster", "A"], False,
                 id="utf-8"),
    pytest.param([b"M\xfcnster", b"A"], b"\0", None, ["M\u00fcnster", "A"], True,
                 id="latin-1"),
])
def test_character_arrays_read_as_their_texts(tmp_path, root_log, texts, pad, encoding, ids,
                                              warned):
    char_id_table(tmp_path / "t", texts, pad, encoding)
    frame, _ = read_data(str(tmp_path / "t"), data_format="nc")
    assert [None if pd.isna(i) else i for i in frame["site_id"]] == ids
    warning = ("WARNING", f"{tmp_path / 't.nc'}: the text of 'site_id' is not UTF-8; "
                          "read as Latin-1")
    assert [r for r in root_log() if r[0] == "WARNING"] == ([warning] if warned else [])


def test_text_not_in_its_declared_encoding_is_refused_naming_the_variable(tmp_path):
    char_id_table(tmp_path / "t", [b"M\xfcnster"], encoding="utf-8")
    with pytest.raises(ValueError, match=re.escape(
            f"{tmp_path / 't.nc'}: the text of 'site_id' is not in its declared encoding")):
        read_data(str(tmp_path / "t"), data_format="nc")


def model_grid_file(path, calendar, start):
    """A station x time table whose times, and a second time column, are in `calendar`."""
    import cftime

    units = f"days since {start}"
    dates = cftime.num2date(np.arange(3.0), units, calendar)
    grid = xr.Dataset({"o3": (("station_id", "time"), [[1.0, 2.0, 3.0]]),
                       "issued": (("station_id", "time"), [dates])},
                      coords={"station_id": ["A"], "time": dates})
    grid.to_netcdf(path)


def test_model_calendar_times_read_as_standard_times_by_their_fields(tmp_path):
    model_grid_file(tmp_path / "m.nc", "noleap", "2024-02-28")
    frame, _ = read_data(str(tmp_path / "m"), data_format="nc")
    expected = pd.to_datetime(pd.Series(["2024-02-28", "2024-03-01", "2024-03-02"]))
    for name in ("time", "issued"):
        pd.testing.assert_series_equal(frame[name], expected, check_names=False)
    assert frame["o3"].tolist() == [1.0, 2.0, 3.0]

    model_grid_file(tmp_path / "d.nc", "360_day", "2024-02-28")
    with pytest.raises(ValueError, match=r"Time 2024-02-30 00:00:00 of the '360_day' calendar"):
        read_data(str(tmp_path / "d"), data_format="nc")


TABLE_HOURS = pd.date_range("2024-02-28 00:00", periods=4, freq="h")


@pytest.mark.parametrize("calendar, units, missing_first", TABLE_TIMES)
def test_model_times_of_a_table_at_their_hours_and_a_missing_one_missing(tmp_path, calendar,
                                                                         units, missing_first):
    time_table(tmp_path / "t.nc", calendar, units, TABLE_HOURS, missing_first)
    frame, _ = read_data(str(tmp_path / "t"), data_format="nc")
    expected = pd.Series(TABLE_HOURS).astype(frame["time"].dtype)
    if missing_first:
        expected[0] = pd.NaT
    pd.testing.assert_series_equal(frame["time"], expected, check_names=False)
    assert frame["o3"].tolist() == [1.0, 2.0, 3.0, 4.0]


@pytest.mark.parametrize("calendar", ["standard", "noleap"])
def test_a_table_that_the_caller_holds_open_reads_again(tmp_path, calendar):
    path = text_id_table(tmp_path / "t.nc", calendar)
    run = run_holding(path, """
        from zeb.py.io import read_data
        frames = [read_data(path[:-3], data_format="nc")[0] for _ in range(2)]
        print([float(f["o3"].sum()) for f in frames], list(frames[0]["station_id"].unique()),
              frames[0]["time"].iloc[-1])
    """)
    assert run.returncode == 0, run.stderr[-2000:]
    assert run.stdout.splitlines()[-1] == "[1128.0, 1128.0] ['A', 'B'] 2024-01-01 23:00:00"


ATTRIBUTES = {"subtitle": "PM2.5 - Europe", "valid_station_count": "3 Sites",
              "version": np.int64(2), "scale": np.float32(0.5), "flag": True, "none": None}


def test_both_formats_keep_the_same_global_attributes(tmp_path, station_table):
    save_data(station_table, str(tmp_path / "s"), "nc", global_attributes=ATTRIBUTES)
    save_data(station_table, str(tmp_path / "s"), "csv", global_attributes=ATTRIBUTES)

    with xr.open_dataset(tmp_path / "s.nc") as ds:
        in_netcdf = dict(ds.attrs)
    in_sidecar = json.loads((tmp_path / "s.csv.meta.json").read_text())["attributes"]

    assert in_sidecar == in_netcdf == {"subtitle": "PM2.5 - Europe",
                                       "valid_station_count": "3 Sites", "version": 2,
                                       "scale": 0.5, "flag": "True", "none": "None"}
    # The table itself reads back as before.
    pd.testing.assert_frame_equal(read_data(str(tmp_path / "s"), data_format="csv")[0],
                                  station_table)

    save_data(station_table, str(tmp_path / "s"), "csv")  # a new table, no attributes
    assert json.loads((tmp_path / "s.csv.meta.json").read_text())["attributes"] == {}


# Station tables as the station runs write them: stations listed in a TXT file have no id,
# name or elevation (None); stations of a CSV list may have numeric ids.
STATION_TABLES = {
    "coordinates-txt": pd.DataFrame({
        "station_number": [1, 2, 3], "site_id": [None] * 3, "site_name": [None] * 3,
        "lat": [50, 51, 52], "lon": [7.25, 8.5, -0.125], "elevation_m": [None] * 3}),
    "coordinates-csv-numeric-ids": pd.DataFrame({
        "station_number": [1, 2, 3], "site_id": [123, 4560, 7], "site_name": ["A", None, "C"],
        "lat": [50.0, 51.0, 52.0], "lon": [7.0, 8.0, 9.0], "elevation_m": [100.0, np.nan, 3.0]}),
    "coordinates-float-ids": pd.DataFrame({
        "station_number": [1, 2], "site_id": [101.0, np.nan], "site_name": ["A", "B"],
        "lat": [50.0, 51.0], "lon": [7.0, 8.0], "elevation_m": [1.0, 2.0]}),
    "time-series-txt": pd.DataFrame({
        "time": ["2024-03-01 00:00:00", "2024-03-01 01:00:00"] * 2,
        "site_id": [None] * 4, "site_name": [None] * 4,
        "lat": [50.0, 50.0, 51.0, 51.0], "lon": [7.0, 7.0, 8.0, 8.0], "elevation_m": [None] * 4,
        "PM2.5": [1.5, np.nan, 2.5, 3.5], "average_type": ["raw"] * 4, "n_valid": [1, 0, 1, 1]}),
    "time-series-numeric-ids": pd.DataFrame({
        "time": ["2024-03-01 00:00:00", "2024-03-02 00:00:00", "2024-03-01 00:00:00"],
        "site_id": [123, 123, 4560], "site_name": ["A", "A", None],
        "lat": [50.0, 50.0, 51.0], "lon": [7.0, 7.0, 8.0], "elevation_m": [1.0, 1.0, np.nan],
        "O3_obs": [30.0, np.nan, 31.0], "O3_exp1": [29.0, 28.0, np.nan],
        "average_type": ["daily"] * 3, "n_valid": [24, 0, 20]}),
}


@pytest.mark.parametrize("fmt", FORMATS)
@pytest.mark.parametrize("name", STATION_TABLES)
def test_station_tables_round_trip(tmp_path, fmt, name):
    table = STATION_TABLES[name]
    save_data(table, str(tmp_path / name), fmt, variable_units={"PM2.5": "ug/m3"},
              global_attributes={"subtitle": name})

    frame, units = read_data(str(tmp_path / name), data_format=fmt)

    # Every value comes back: a missing text (None) as a missing value, a column of nothing
    # but missing values as text, numbers (ids among them) with their dtype, times as times.
    expected = table.copy()
    for column in table.columns[(table.dtypes == object) & table.isna().all()]:
        expected[column] = table[column].astype("str")
    if "time" in table:
        expected["time"] = pd.to_datetime(table["time"])
    pd.testing.assert_frame_equal(frame, expected)
    assert units == ({"PM2.5": "ug/m3"} if "PM2.5" in table else {})

    # What the maps and plots do with it works the same in both formats.
    assert frame.dropna(subset=["lat", "lon"]).shape[0] == len(table)
    assert frame["site_id"].isna().equals(table["site_id"].isna())


# ---------------------------------------------------------------------------------------------
# A write that fails keeps the old table


def late_failure(n=5000):
    """A table whose last row the CSV writer cannot write."""
    frame = pd.DataFrame({"site_name": ["A"] * n, "O3_obs": np.arange(float(n))})
    frame.loc[n - 1, "site_name"] = UNWRITABLE
    return frame


def files(folder):
    return {p.name: p.read_bytes() for p in folder.iterdir()}


@pytest.mark.parametrize("fmt, new, units, error", [
    pytest.param("nc", pd.DataFrame({"o3": [1.0, 2.0], "no2/nox": [3.0, 4.0]}), None,
                 ValueError, id="nc-name-with-slash"),
    pytest.param("nc", pd.DataFrame({"time": pd.date_range("2024-01-01", periods=2, freq="h",
                                                           tz="UTC"), "o3": [1.0, 2.0]}),
                 None, ValueError, id="nc-zoned-times"),
    pytest.param("nc", pd.DataFrame({"flag": pd.array([True, None], dtype="boolean")}), None,
                 TypeError, id="nc-nullable-bool"),
    pytest.param("csv", late_failure(), None, UnicodeEncodeError, id="csv-last-row"),
    pytest.param("csv", late_failure(3), {"O3_obs": UNWRITABLE}, UnicodeEncodeError,
                 id="csv-units"),
])
def test_a_failed_write_keeps_the_old_table_and_leaves_no_other_file(tmp_path, station_table,
                                                                     fmt, new, units, error):
    base = str(tmp_path / "t")
    save_data(station_table, base, fmt, variable_units=UNITS)
    before = files(tmp_path)

    with pytest.raises(error):
        save_data(new, base, fmt, variable_units=units)

    assert files(tmp_path) == before
    frame, read_units = read_data(base, data_format=fmt)
    pd.testing.assert_frame_equal(frame, station_table)
    assert read_units == UNITS


@pytest.mark.parametrize("fmt, owner, name", [("csv", pd.DataFrame, "to_csv"),
                                              ("nc", xr.Dataset, "to_netcdf")])
def test_an_interrupted_write_keeps_the_old_table(tmp_path, monkeypatch, station_table, fmt,
                                                  owner, name):
    base = str(tmp_path / "t")
    save_data(station_table, base, fmt, variable_units=UNITS)
    before = files(tmp_path)
    write_then_interrupt(monkeypatch, owner, name)

    with pytest.raises(KeyboardInterrupt):
        save_data(station_table.head(1), base, fmt)

    assert files(tmp_path) == before


@pytest.mark.parametrize("fmt", FORMATS)
def test_a_folder_that_does_not_exist_is_named(tmp_path, fmt):
    with pytest.raises(FileNotFoundError) as caught:
        save_data(pd.DataFrame({"a": [1.0]}), str(tmp_path / "absent" / "t"), fmt)
    assert str(caught.value) == (
        f"Cannot save file into a non-existent directory: '{tmp_path / 'absent'}'")
    assert list(tmp_path.iterdir()) == []


def test_a_reader_whose_table_was_replaced_before_it_read_the_sidecar_reads_anew(
        tmp_path, monkeypatch, station_table, root_log):
    """Two saves come between the reader's opening of the table and its reading of the
    sidecar, which then names neither the table it opened nor the one that table replaced: the
    reader finds another table in place and reads again, at once and without a warning."""
    base, newest = str(tmp_path / "t"), pd.DataFrame({"site_id": ["000123"], "n_valid": [7]})
    save_data(station_table, base, "csv", variable_units=UNITS)
    real, saves = _beside.open_regular, iter([station_table.head(1), newest])

    def open_regular(path):
        handle = real(path)
        for frame in saves if path.endswith(".csv") else ():
            save_data(frame, base, "csv", variable_units={"n_valid": "1"})
        return handle

    monkeypatch.setattr(_beside, "open_regular", open_regular)
    frame, units = read_data(base, data_format="csv")

    pd.testing.assert_frame_equal(frame, newest)
    assert units == {"n_valid": "1"}
    assert [m for level, m in root_log() if level == "WARNING"] == []


def test_a_replaced_file_keeps_its_permissions_and_its_link(tmp_path, station_table):
    real = tmp_path / "tables" / "t.nc"
    real.parent.mkdir()
    save_data(station_table, str(real)[:-3], "nc")
    real.chmod(0o640)
    (tmp_path / "t.nc").symlink_to(real)

    save_data(station_table.head(2), str(tmp_path / "t"), "nc")

    assert (tmp_path / "t.nc").is_symlink()
    assert real.stat().st_mode & 0o777 == 0o640
    assert len(read_data(str(real)[:-3], data_format="nc")[0]) == 2


# ---------------------------------------------------------------------------------------------
# Rights, long names, other writers and their leftovers

OLD = pd.DataFrame({"site_id": ["000123", "G1"], "v": [1.0, 2.0]})
NEW = pd.DataFrame({"site_id": ["7"], "v": [3.0]})
OLD_BYTES = b"site_id,v\n000123,1.0\n"


def rewrite(folder, fmt, keep, make_read_only):
    """As the caller: the table written, only the files `keep` left, `make_read_only` (a file or
    the folder) made read-only, the table written anew. Gives the error of the second write
    (type and text, or None), the folder's files before and after it and what reads back."""
    base = os.path.join(folder, "t")
    save_data(OLD, base, fmt, variable_units={"v": "old"})
    for name in os.listdir(folder):
        if name not in keep:
            os.unlink(os.path.join(folder, name))
    os.chmod(os.path.join(folder, make_read_only), 0o555 if make_read_only == "." else 0o444)
    before = files(Path(folder))
    try:
        save_data(NEW, base, fmt, variable_units={"v": "new"})
        error = None
    except OSError as failure:
        error = (type(failure), str(failure))
    finally:
        os.chmod(folder, 0o755)
    return error, before, files(Path(folder)), read_data(base, data_format=fmt) if keep else None


@pytest.mark.parametrize("fmt, keep, read_only", [
    pytest.param("csv", ("t.csv", "t.csv.meta.json"), "t.csv", id="csv-table"),
    pytest.param("csv", ("t.csv", "t.csv.meta.json"), "t.csv.meta.json", id="csv-sidecar"),
    pytest.param("nc", ("t.nc",), "t.nc", id="nc-table"),
])
def test_a_file_the_caller_may_not_write_is_refused_and_kept(user_folder, fmt, keep, read_only):
    (error, before, after, (frame, units)), _ = run_unprivileged(
        rewrite, str(user_folder), fmt, keep, read_only)

    assert error == (PermissionError,
                     f"[Errno 13] Permission denied: '{user_folder / read_only}'")
    assert after == before
    pd.testing.assert_frame_equal(frame, OLD)
    assert units == {"v": "old"}


@pytest.mark.skipif(os.geteuid() != 0, reason="only root may write a file without write rights")
@pytest.mark.parametrize("fmt", ["csv", "nc"])
def test_root_writes_a_read_only_table_as_root_may(tmp_path, fmt):
    keep = ("t.csv", "t.csv.meta.json", "t.nc")
    error, _, _, (frame, units) = rewrite(str(tmp_path), fmt, keep, "t." + fmt)
    assert error is None
    pd.testing.assert_frame_equal(frame, NEW)
    assert units == {"v": "new"}
    assert (tmp_path / f"t.{fmt}").stat().st_mode & 0o777 == 0o444


@pytest.mark.parametrize("fmt, keep, refused", [
    pytest.param("csv", ("t.csv", "t.csv.meta.json"), None, id="csv"),
    pytest.param("nc", ("t.nc",), None, id="nc"),
    pytest.param("csv", ("t.csv",), "t.csv.meta.json", id="csv-no-sidecar-to-write"),
    pytest.param("csv", (), "t.csv", id="csv-new-table"),
    pytest.param("nc", (), "t.nc", id="nc-new-table"),
])
def test_a_table_in_a_read_only_folder_is_written_in_place(user_folder, fmt, keep, refused):
    (error, before, after, read_back), _ = run_unprivileged(rewrite, str(user_folder), fmt,
                                                            keep, ".")

    if refused is None:
        assert error is None and after.keys() == set(keep)
        pd.testing.assert_frame_equal(read_back[0], NEW)
        assert read_back[1] == {"v": "new"}
    else:
        assert error == (PermissionError,
                         f"[Errno 13] Permission denied: '{user_folder / refused}'")
        assert after == before
        if keep:
            pd.testing.assert_frame_equal(read_back[0], OLD)


@pytest.mark.parametrize("fmt, base, pid", [
    pytest.param("csv", "a" * 240, None, id="csv-240"),
    pytest.param("csv", "é" * 120, None, id="csv-240-bytes-120-characters"),
    pytest.param("csv", "é" * 120, 4194303, id="csv-240-bytes-largest-pid"),
    pytest.param("nc", "n" * 251, None, id="nc-251"),
    pytest.param("nc", "é" * 125 + "n", 4194303, id="nc-251-bytes-largest-pid"),
])
def test_every_name_the_folder_takes_is_written(tmp_path, monkeypatch, fmt, base, pid):
    if pid is not None:
        monkeypatch.setattr(os, "getpid", lambda: pid)
    save_data(OLD, str(tmp_path / base), fmt, variable_units={"v": "ug/m3"})
    save_data(NEW, str(tmp_path / base), fmt, variable_units={"v": "ug/m3"})

    frame, units = read_data(str(tmp_path / base), data_format=fmt)
    pd.testing.assert_frame_equal(frame, NEW)
    assert units == {"v": "ug/m3"}
    expected = {f"{base}.{fmt}"} | ({f"{base}.{fmt}.meta.json"} if fmt == "csv" else set())
    assert {p.name for p in tmp_path.iterdir()} == expected


@pytest.mark.parametrize("old_sidecar", [True, False], ids=["sidecar", "plain-csv"])
@pytest.mark.parametrize("failure", [OSError(errno.EIO, os.strerror(errno.EIO)),
                                     KeyboardInterrupt()], ids=["io-error", "interrupt"])
def test_a_table_that_cannot_take_its_place_keeps_its_own_sidecar(tmp_path, monkeypatch,
                                                                   old_sidecar, failure):
    base = str(tmp_path / "t")
    save_data(OLD, base, "csv", variable_units={"v": "old"})
    if not old_sidecar:
        (tmp_path / "t.csv.meta.json").unlink()
    before = files(tmp_path)
    real = os.replace

    def replace(source, target):
        if os.fspath(target).endswith("t.csv"):  # the sidecar has taken its place
            if isinstance(failure, OSError):
                raise OSError(failure.errno, failure.strerror, source, None, target)
            raise failure
        real(source, target)

    monkeypatch.setattr(os, "replace", replace)
    with pytest.raises(type(failure)) as caught:
        save_data(NEW, base, "csv", variable_units={"v": "new"})
    monkeypatch.undo()

    assert files(tmp_path) == before
    if isinstance(failure, OSError):
        assert str(caught.value) == f"[Errno {errno.EIO}] {failure.strerror}: '{base}.csv'"


# A writer that stops once its table is written beside its place, until a line comes.
STUCK_WRITER = """
import sys
import pandas as pd
import xarray as xr
from zeb.py.io import save_data

owner, name = (pd.DataFrame, "to_csv") if sys.argv[2] == "csv" else (xr.Dataset, "to_netcdf")
real = getattr(owner, name)

def write_then_wait(self, path, *args, **kwargs):
    real(self, path, *args, **kwargs)
    print("written", flush=True)
    sys.stdin.readline()

setattr(owner, name, write_then_wait)
save_data(pd.DataFrame({"v": [float(v) for v in range(5000)]}), sys.argv[1], sys.argv[2])
print("done", flush=True)
"""


@contextlib.contextmanager
def stuck_writer(base, fmt):
    with subprocess.Popen([sys.executable, "-c", STUCK_WRITER, base, fmt],
                          stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True) as writer:
        try:
            assert writer.stdout.readline() == "written\n"
            yield writer
        finally:
            writer.kill()


def table_files(fmt):
    return {"t.csv", "t.csv.meta.json"} if fmt == "csv" else {"t.nc"}


@pytest.mark.parametrize("fmt", ["csv", "nc"])
def test_what_a_killed_writer_left_changes_no_later_save(tmp_path, fmt):
    with stuck_writer(str(tmp_path / "t"), fmt) as writer:
        writer.kill()
    left = {p.name for p in tmp_path.iterdir()}  # what the killed writer left
    assert left and all(name.startswith(".~") for name in left)

    for table in (OLD, NEW):
        save_data(table, str(tmp_path / "t"), fmt, variable_units={"v": "new"})

    assert {p.name for p in tmp_path.iterdir()} - left == table_files(fmt)
    frame, units = read_data(str(tmp_path / "t"), data_format=fmt)
    pd.testing.assert_frame_equal(frame, NEW)
    assert units == {"v": "new"}


def test_a_hidden_folder_of_another_machine_is_left_alone(tmp_path):
    """Hidden files that this write did not make (another machine's, which may be at work
    where no lock here holds it, or those of an earlier build) are left alone."""
    other = tmp_path / ".~4242.0.elsewhere"  # no boot id of this machine
    other.mkdir()
    (other / "t.csv").write_bytes(OLD_BYTES)

    save_data(NEW, str(tmp_path / "t"), "csv")

    assert (other / "t.csv").read_bytes() == OLD_BYTES


@pytest.mark.parametrize("fmt", ["csv", "nc"])
def test_a_living_writers_files_are_left_to_it(tmp_path, fmt):
    with stuck_writer(str(tmp_path / "t"), fmt) as writer:
        left = list(tmp_path.iterdir())
        save_data(NEW, str(tmp_path / "t"), fmt)
        assert left and all(path.exists() for path in left)
        writer.stdin.write("\n")
        writer.stdin.flush()
        assert writer.stdout.readline() == "done\n" and writer.wait(60) == 0

    assert {p.name for p in tmp_path.iterdir()} == table_files(fmt)
    assert len(read_data(str(tmp_path / "t"), data_format=fmt)[0]) == 5000


# ---------------------------------------------------------------------------------------------
# Local times across a change of clock

NEW_YORK_MARCH = pd.date_range("2024-03-10 00:00", periods=5, freq="h", tz="America/New_York")
NEW_YORK_JANUARY = pd.date_range("2024-01-10 00:00", periods=3, freq="h", tz="America/New_York")


@pytest.mark.parametrize("times", [NEW_YORK_MARCH, NEW_YORK_JANUARY], ids=["march", "january"])
@pytest.mark.parametrize("sidecar", [True, False])
def test_local_times_read_back_as_the_same_instants(tmp_path, times, sidecar):
    table = pd.DataFrame({"time": times, "O3": np.arange(float(len(times)))})
    save_data(table, str(tmp_path / "t"), "csv")
    if not sidecar:
        (tmp_path / "t.csv.meta.json").unlink()

    frame, _ = read_data(str(tmp_path / "t"), data_format="csv")

    assert frame["time"].tolist() == list(times)  # the same instants
    # One offset stays as written; offsets that differ (the March change) come back in UTC.
    assert str(frame["time"].dt.tz) == ("UTC" if times is NEW_YORK_MARCH else "UTC-05:00")
    assert frame["O3"].tolist() == table["O3"].tolist()
