"""Matched observation/model tables: writing and reading them as CSV or NetCDF."""
import decimal
import pathlib
import re

import numpy as np
import pandas as pd
import pytest
import xarray as xr

import zeb.py.io
import zeb.py.matched as matched
from failing_writes import UNWRITABLE, write_then_interrupt
from held_open import run_holding, text_id_table
from model_times import TABLE_TIMES, time_table
from zeb.py.matched import load_matched_data, save_matched_data

T0 = pd.Timestamp("2024-01-01 00:00")
T1 = pd.Timestamp("2024-01-01 01:00")


def banners(name):
    return (
        ("DEBUG", f"Start: ************************ {name} ************************"),
        ("DEBUG", f"End:   ************************ {name} ************************"),
    )


def test_module_surface():
    assert matched.read_data is zeb.py.io.read_data
    assert matched.save_data is zeb.py.io.save_data
    assert (matched.np, matched.pd, matched.xr) == (np, pd, xr)
    assert save_matched_data.__defaults__ == ("csv", False)
    assert load_matched_data.__defaults__ == (False,)
    assert save_matched_data.__doc__.splitlines()[:3] == [
        "save_matched_data(matched_list, output_base, save_data_format='csv', debug=False)",
        "",
        "Save matched model-station data to CSV or NetCDF.",
    ]
    assert load_matched_data.__doc__.splitlines()[-2:] == [
        "Returns:",
        "    pandas.DataFrame with matched data",
    ]


def test_csv_holds_the_union_of_record_keys(tmp_path, root_log):
    records = [
        {"station_id": "A", "time": "2024-01-01 00:00:00", "o3": 31.5},
        {"station_id": "B", "time": "2024-01-01 00:00:00", "no2": 4.0},
    ]
    base = tmp_path / "matched"
    assert save_matched_data(records, base, debug=True) is None

    assert (tmp_path / "matched.csv").read_text() == (
        "station_id,time,o3,no2\n"
        "A,2024-01-01 00:00:00,31.5,\n"
        "B,2024-01-01 00:00:00,,4.0\n"
    )
    start, end = banners("save_matched_data")
    assert root_log() == [start, ("DEBUG", f"Saved matched data to {base}.csv"), end]

    frame = load_matched_data(f"{base}.csv")
    assert list(frame.columns) == ["station_id", "time", "o3", "no2"]
    assert list(frame["time"]) == ["2024-01-01 00:00:00"] * 2  # text, not parsed
    assert np.isnan(frame.loc[1, "o3"]) and np.isnan(frame.loc[0, "no2"])


@pytest.mark.parametrize(
    "word, written",
    [
        ("csv", "out.csv"),
        ("netcdf", "out.nc"),
        ("nc", "out.nc"),
        ("CSV", "out.nc"),
        (None, "out.nc"),
    ],
)
def test_format_word_picks_the_file(tmp_path, word, written):
    records = [{"station_id": "A", "time": T0, "o3": 1.0}]
    save_matched_data(records, str(tmp_path / "out"), word)
    assert [p.name for p in tmp_path.iterdir()] == [written]


def test_netcdf_round_trip_fills_the_station_time_grid(tmp_path, root_log):
    records = [
        {"station_id": "B", "time": T0, "no2": 4.0},
        {"station_id": "A", "time": T1, "o3": 2.0},
        {"station_id": "A", "time": T0, "o3": 1.0},
    ]
    save_matched_data(records, tmp_path / "grid", "nc")
    path = str(tmp_path / "grid.nc")

    frame = load_matched_data(path, debug=True)

    expected = pd.DataFrame(
        {
            "station_id": ["A", "A", "B", "B"],
            "time": [T0, T1, T0, T1],
            "no2": [np.nan, np.nan, 4.0, np.nan],
            "o3": [1.0, 2.0, np.nan, np.nan],
        }
    )
    assert list(frame.columns) == ["station_id", "time", "no2", "o3"]
    assert pd.api.types.is_datetime64_dtype(frame["time"])
    pd.testing.assert_frame_equal(
        frame, expected, check_dtype=False, check_index_type=False
    )
    start, end = banners("load_matched_data")
    assert root_log()[-3:] == [start, ("DEBUG", f"Loaded matched data: {path}"), end]


@pytest.mark.parametrize("calendar, days, expected", [
    ("noleap", [0, 1], ["2024-02-28", "2024-03-01"]),
    ("all_leap", [0, 1], ["2024-02-28", "2024-02-29"]),
    ("360_day", [0, 2], ValueError("Time 2024-02-30 00:00:00 of the '360_day' calendar is no "
                                   "date of the standard calendar")),
])
def test_netcdf_times_of_a_model_calendar_load_by_their_fields(tmp_path, calendar, days,
                                                               expected):
    import cftime

    dates = cftime.num2date(np.array(days, dtype=float), "days since 2024-02-28", calendar)
    xr.Dataset({"o3": (("station_id", "time"), [[1.0, 2.0]])},
               coords={"station_id": ["A"], "time": dates}).to_netcdf(tmp_path / "m.nc")
    if isinstance(expected, Exception):
        with pytest.raises(type(expected)) as excinfo:
            load_matched_data(str(tmp_path / "m.nc"))
        assert str(excinfo.value) == str(expected)
        return
    frame = load_matched_data(str(tmp_path / "m.nc"))
    assert pd.api.types.is_datetime64_dtype(frame["time"])
    assert frame["time"].tolist() == [pd.Timestamp(d) for d in expected]
    assert frame["o3"].tolist() == [1.0, 2.0]


@pytest.mark.parametrize("calendar, units, missing_first", TABLE_TIMES)
def test_netcdf_model_times_at_their_hours_and_a_missing_one_missing(tmp_path, calendar, units,
                                                                     missing_first):
    hours = pd.date_range("2024-02-28 00:00", periods=4, freq="h")
    time_table(tmp_path / "m.nc", calendar, units, hours, missing_first)
    frame = load_matched_data(str(tmp_path / "m.nc"))
    expected = [pd.NaT, *hours[1:]] if missing_first else list(hours)
    assert pd.api.types.is_datetime64_dtype(frame["time"])
    assert frame["time"].tolist() == expected
    assert frame["o3"].tolist() == [1.0, 2.0, 3.0, 4.0]


@pytest.mark.parametrize("empty", [[], None])
def test_empty_input_writes_nothing(tmp_path, capsys, root_log, empty):
    assert save_matched_data(empty, tmp_path / "none", "nc", True) is None
    assert capsys.readouterr().out == "[WARN] No matched data to save.\n"
    assert list(tmp_path.iterdir()) == []
    assert root_log() == [banners("save_matched_data")[0]]


@pytest.mark.parametrize(
    "records, error",
    [
        pytest.param([{"station_id": "A", "o3": 1.0}], KeyError, id="no-time"),
        pytest.param([{"time": T0, "o3": 1.0}], KeyError, id="no-station"),
        pytest.param(
            [
                {"station_id": "A", "time": T0, "o3": 1.0},
                {"station_id": "A", "time": T0, "o3": 2.0},
            ],
            ValueError,
            id="same-station-and-time",
        ),
    ],
)
def test_netcdf_refuses_records_without_a_unique_key(tmp_path, records, error):
    with pytest.raises(error):
        save_matched_data(records, tmp_path / "bad", "netcdf")
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize(
    "name, exists, line",
    [
        ("missing.csv", False, "[ERROR] Matched data file not found: {}"),
        ("missing.nc", False, "[ERROR] Matched data file not found: {}"),
        ("missing.txt", False, "[ERROR] Matched data file not found: {}"),
        ("upper.CSV", True, "[ERROR] Unsupported file format: {}"),
        ("long.netcdf", True, "[ERROR] Unsupported file format: {}"),
    ],
)
def test_load_reports_missing_and_unsupported_files(tmp_path, capsys, root_log, name, exists,
                                                     line):
    path = tmp_path / name
    if exists:
        path.write_text("station_id,time\nA,2024-01-01\n")
    assert load_matched_data(str(path), debug=True) is None
    assert capsys.readouterr().out == line.format(path) + "\n"
    assert root_log() == [banners("load_matched_data")[0]]  # no End line on an early return


@pytest.mark.parametrize("fmt", ["NETCDF3_CLASSIC", "NETCDF3_64BIT"])
@pytest.mark.parametrize("keep", [1.0, 0.5, 0.99])
def test_classic_netcdf_cut_short_is_refused(tmp_path, fmt, keep):
    times = pd.date_range("2024-01-01", periods=300, freq="h")
    values = np.arange(600.0).reshape(2, 300)
    whole = tmp_path / "whole.nc"
    xr.Dataset({"o3": (("station_id", "time"), values)},
               coords={"station_id": ["A", "B"], "time": times}).to_netcdf(whole, format=fmt)
    data = whole.read_bytes()
    n = int(len(data) * keep)
    path = tmp_path / "matched.nc"
    path.write_bytes(data[:n])
    if keep == 1.0:
        assert load_matched_data(str(path))["o3"].tolist() == values.ravel().tolist()
        return
    with pytest.raises(OSError) as caught:
        load_matched_data(str(path))
    assert str(caught.value) == f"{path}: file is truncated ({n} of {len(data)} bytes)"


@pytest.mark.parametrize("word, ext", [("csv", "csv"), ("nc", "nc")])
def test_each_load_reads_the_file_afresh_into_a_copy(tmp_path, word, ext):
    save_matched_data([{"station_id": "A", "time": T0, "o3": 1.0}], tmp_path / "m", word)
    path = str(tmp_path / f"m.{ext}")

    first = load_matched_data(path)
    first.loc[0, "o3"] = -99.0
    assert load_matched_data(path).loc[0, "o3"] == 1.0

    save_matched_data([{"station_id": "A", "time": T0, "o3": 5.0}], tmp_path / "m", word)
    assert load_matched_data(path).loc[0, "o3"] == 5.0
    assert first.loc[0, "o3"] == -99.0


@pytest.mark.parametrize("calendar", ["standard", "noleap"])
def test_a_table_that_the_caller_holds_open_loads_again(tmp_path, calendar):
    path = text_id_table(tmp_path / "m.nc", calendar)
    run = run_holding(path, """
        from zeb.py.matched import load_matched_data
        frames = [load_matched_data(path) for _ in range(2)]
        print([float(f["o3"].sum()) for f in frames], list(frames[0]["station_id"].unique()),
              frames[0]["time"].iloc[-1])
    """)
    assert run.returncode == 0, run.stderr[-2000:]
    assert run.stdout.splitlines()[-1] == "[1128.0, 1128.0] ['A', 'B'] 2024-01-01 23:00:00"


@pytest.fixture
def close_calls(monkeypatch):
    calls = []
    original = xr.Dataset.close
    monkeypatch.setattr(xr.Dataset, "close", lambda self: calls.append(self) or original(self))
    return calls


def test_netcdf_file_is_closed_after_loading(tmp_path, close_calls):
    save_matched_data([{"station_id": "A", "time": T0, "o3": 1.0}], tmp_path / "m", "nc")
    frame = load_matched_data(str(tmp_path / "m.nc"))
    assert len(close_calls) == 1
    (tmp_path / "m.nc").unlink()
    assert frame["o3"].tolist() == [1.0]  # nothing left to read lazily


def test_netcdf_file_is_closed_when_conversion_fails(tmp_path, close_calls, monkeypatch):
    save_matched_data([{"station_id": "A", "time": T0, "o3": 1.0}], tmp_path / "m", "nc")

    def broken(self):
        raise RuntimeError("conversion failed")

    monkeypatch.setattr(xr.Dataset, "to_dataframe", broken)
    with pytest.raises(RuntimeError, match="conversion failed"):
        load_matched_data(str(tmp_path / "m.nc"))
    assert len(close_calls) == 1


def test_output_base_is_taken_in_its_text_form(tmp_path):
    save_matched_data([{"station_id": "A", "time": T0}], pathlib.Path(tmp_path / "run.v1"))
    assert (tmp_path / "run.v1.csv").is_file()


# ---------------------------------------------------------------------------------------------
# A write that fails keeps the old table

GOOD = [{"station_id": "A", "time": T0, "o3": 1.0}, {"station_id": "B", "time": T1, "o3": 2.0}]
OTHER = [{"station_id": "C", "time": T0, "o3": 9.0}]


@pytest.mark.parametrize("word, records, interrupt, error", [
    pytest.param("nc", [{"station_id": "A", "time": T0, "no2/nox": 1.0}], None, ValueError,
                 id="nc-name-with-slash"),
    pytest.param("csv", GOOD * 2000 + [{"station_id": UNWRITABLE, "time": T0, "o3": 3.0}],
                 None, UnicodeEncodeError, id="csv-last-record"),
    pytest.param("nc", OTHER, (xr.Dataset, "to_netcdf"), KeyboardInterrupt, id="nc-interrupt"),
    pytest.param("csv", OTHER, (pd.DataFrame, "to_csv"), KeyboardInterrupt, id="csv-interrupt"),
])
def test_a_failed_save_keeps_the_old_table_and_leaves_no_other_file(
        tmp_path, monkeypatch, word, records, interrupt, error):
    save_matched_data(GOOD, tmp_path / "m", word)
    path = str(tmp_path / f"m.{word}")
    before = {p.name: p.read_bytes() for p in tmp_path.iterdir()}
    if interrupt:
        write_then_interrupt(monkeypatch, *interrupt)

    with pytest.raises(error):
        save_matched_data(records, tmp_path / "m", word)

    monkeypatch.undo()
    assert {p.name: p.read_bytes() for p in tmp_path.iterdir()} == before
    frame = load_matched_data(path).dropna(subset=["o3"])
    assert frame["station_id"].tolist() == ["A", "B"] and frame["o3"].tolist() == [1.0, 2.0]


@pytest.mark.parametrize("word", ["csv", "nc"])
def test_a_folder_that_does_not_exist_is_named(tmp_path, word):
    with pytest.raises(FileNotFoundError) as caught:
        save_matched_data(GOOD, tmp_path / "absent" / "m", word)
    assert str(caught.value) == (
        f"Cannot save file into a non-existent directory: '{tmp_path / 'absent'}'")
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("word", ["csv", "nc"])
def test_a_name_as_long_as_the_folder_takes_is_written(tmp_path, word):
    base = tmp_path / ("é" * 125 + "m")  # 251 bytes: the file's name is 255
    save_matched_data(GOOD, base, word)
    save_matched_data(OTHER, base, word)
    assert [p.name for p in tmp_path.iterdir()] == [f"{base.name}.{word}"]
    frame = load_matched_data(f"{base}.{word}").dropna(subset=["o3"])
    assert frame["o3"].tolist() == [r["o3"] for r in OTHER]


# ---------------------------------------------------------------------------------------------
# Records that have no place in the station/time grid


@pytest.mark.parametrize("left_out, line", [
    ([{"station_id": "B", "time": pd.NaT, "o3": 2.0},
      {"station_id": None, "time": T0, "o3": 7.0}],
     "[WARN] 2 records without a station id or a time left out of {}: a station/time grid has "
     "no cell for them.\n"),
    ([{"station_id": np.nan, "time": T1, "o3": 7.0}],
     "[WARN] 1 record without a station id or a time left out of {}: a station/time grid has "
     "no cell for it.\n"),
    ([], ""),
])
def test_records_without_a_key_are_left_out_of_the_grid(tmp_path, capsys, left_out, line):
    records = [{"station_id": "A", "time": T0, "o3": 1.0}, *left_out,
               {"station_id": "C", "time": T1, "o3": 3.0}]
    save_matched_data(records, tmp_path / "g", "nc")
    path = f"{tmp_path / 'g'}.nc"
    assert capsys.readouterr().out == line.format(path)

    frame = load_matched_data(path)
    assert frame[["station_id", "time"]].values.tolist() == [["A", T0], ["A", T1], ["C", T0],
                                                             ["C", T1]]
    np.testing.assert_array_equal(frame["o3"], [1.0, np.nan, np.nan, 3.0])


# ---------------------------------------------------------------------------------------------
# Station ids read back as they were written


@pytest.mark.parametrize("ids, expected, dtype", [
    (["060370002", "060370016"], ["060370002", "060370016"], "str"),
    (["000123", "123"], ["000123", "123"], "str"),  # two stations, not one
    ([123, 4560], [123, 4560], "int64"),             # plain numeric ids stay numbers
    (["123", "4560"], [123, 4560], "int64"),
    ([101, None], [101.0, np.nan], "float64"),       # beside a missing id, as pandas reads them
    (["A1", "0B"], ["A1", "0B"], "str"),
    # Ids that no int64 or uint64 holds, or no float64 beside a missing id, keep their text:
    # as float64 both would be 1.2345678901234568e+20 (or e+16), one station.
    ([123456789012345678901, 123456789012345678902],
     ["123456789012345678901", "123456789012345678902"], "str"),
    (["12345678901234567", "12345678901234568", None],
     ["12345678901234567", "12345678901234568", np.nan], "str"),
    ([18446744073709551615, 1], [18446744073709551615, 1], "uint64"),
    # Floats as the writer writes them, 17 digits and all: an integer above 2**53 beside a
    # missing id is such a float.
    ([0.30000000000000004, 7.0], [0.30000000000000004, 7.0], "float64"),
    ([12345678901234568, None], [12345678901234568.0, np.nan], "float64"),
])
def test_csv_ids_read_back_as_written(tmp_path, ids, expected, dtype):
    save_matched_data([{"station_id": s, "time": T0, "o3": 1.0} for s in ids], tmp_path / "m")
    frame = load_matched_data(str(tmp_path / "m.csv"))
    pd.testing.assert_series_equal(frame["station_id"],
                                   pd.Series(expected, dtype=dtype, name="station_id"))


NUMBER = re.compile(r"[+-]?([0-9]+\.?[0-9]*|\.[0-9]+)([eE][+-]?[0-9]+)?|[+-]?inf(inity)?",
                    re.IGNORECASE)


def id_number(text):
    """The number an id names, or None for a text: blanks around taken off, an integer is
    itself and a decimal the float whose shortest text it is (Python's repr of that float names
    the same number), unless it is written with a leading zero."""
    text = text.strip(" \t\n\v\f\r")
    if not NUMBER.fullmatch(text) or re.match(r"[+-]?0[0-9]", text):
        return None
    if re.fullmatch(r"[+-]?[0-9]+", text):
        return int(decimal.Decimal(text))  # any length
    value = float(text)
    return value if decimal.Decimal(repr(value)) == decimal.Decimal(text) else None


def ids_by_the_rule(path):
    """The rule written out with Python's own numbers: ids read as text; where every one names
    a number and one dtype holds each exactly (int64, else uint64; float64 beside a float or a
    missing id), those numbers."""
    texts = pd.read_csv(path, dtype={"station_id": str})["station_id"]
    if texts.empty:
        return pd.to_numeric(texts)
    numbers = [np.nan if pd.isna(t) else id_number(t) for t in texts]
    if any(n is None for n in numbers):
        return texts
    integers = [n for n in numbers if isinstance(n, int)]
    if len(integers) < len(numbers):
        if any(abs(n) > 2**1023 or float(n) != n for n in integers):
            return texts
        return pd.Series(numbers, dtype="float64", name="station_id")
    for dtype in ("int64", "uint64"):
        info = np.iinfo(dtype)
        if all(info.min <= n <= info.max for n in integers):
            return pd.Series(numbers, dtype=dtype, name="station_id")
    return texts


MANY = [str(k) for k in range(100, 200)]  # more ids than the first look at a column takes


@pytest.mark.parametrize("ids", [
    ["+12", "-7", "0", "-0", "4560"], ["+012", "5"], ["12", None], [None, None], [],
    ["1.5", "2"], ["inf", "3"], ["1e3", "2"], [" 12", "3"], ["99999999999999999999", "1"],
    ["S1", "2"], ["2", "S1"], ["１２", "3"], ["0x10"],
    MANY + ["S1"], MANY + ["0123"], MANY + ["1.5"], MANY + [None], MANY,
    # Ids that one number would take for another, and those just within what holds them.
    ["123456789012345678901", "123456789012345678902"], MANY + ["123456789012345678901"],
    ["18446744073709551615", "1"], ["9223372036854775808", "-1"],
    ["-9223372036854775808", "9223372036854775807"], ["-9223372036854775809", "1"],
    ["12345678901234567", None], ["9007199254740992", None], ["9007199254740993", None],
    ["12345678901234567", "1.5"], ["1.234567890123456789", "1.5"], ["1e400", "1e500"],
    ["100000000000000000000.0", "1"], ["0.000012345", "7"],
    # A decimal is the float whose shortest text it is, as Python and pandas write floats: 16
    # and 17 digits included; a text that a shorter one writes (an underflow, an overflow, a
    # 17th digit that the float does not keep) is no number.
    ["0.30000000000000004", "7"], ["1.2345678901234568e+16", None], ["5e-324", "1"],
    ["1.7976931348623157e+308", "1"], ["1e3", "1000", "1E+03"], ["-inf", "Infinity", "3"],
    ["0.30000000000000001", "7"], ["4.9406564584124654e-324", "1"], ["1e-400", "2e-400", "0"],
    ["12345678901234567.0", "1"],
    # Blanks around a number are no part of it, and it is read as exactly as any other.
    [" 9007199254740993", "9007199254740992", None], ["12345678901234567 ", "1.5"],
    ["\t12\n", " -7 ", "+3"],
    ["1" * 5000, "7"], ["-" + "9" * 400, None],
])
def test_csv_ids_of_every_form_read_as_the_rule_reads_them(tmp_path, ids):
    path = tmp_path / "ids.csv"
    path.write_text("station_id,o3\n" + "".join(f"{'' if i is None else i},1\n" for i in ids))
    pd.testing.assert_series_equal(load_matched_data(str(path))["station_id"],
                                   ids_by_the_rule(path))
