"""Station data: station sources, station list files, stations from datasets, and the
single-station and hourly station series."""
import collections
import datetime as dt
import json
import logging
import subprocess
import sys
import textwrap
import types
import warnings
from pathlib import Path

import matplotlib.image
import numpy as np
import pandas as pd
import pytest
import xarray as xr
from failing_writes import OLD_TABLE, files_under, write_then_interrupt, written_name
from model_times import model_numbers

@pytest.fixture(scope="module")
def st():
    import zeb.py.stations as stations

    return stations


def messages(root_log, level=None):
    return [m for lv, m in root_log() if level is None or lv == level]


def banner(kind, name):
    return f"{kind}:{'' if kind == 'Start' else '  '} {'*' * 24} {name} {'*' * 24}"


def exits_with(excinfo):
    assert excinfo.value.code == 1


# ---------------------------------------------------------------------------------------------
# Datasets as the sources deliver them

START, END = dt.date(2018, 2, 1), dt.date(2018, 2, 3)
LAST_HOUR = dt.datetime(2018, 2, 3, 23)   # the same period, its end with a time of day
HOURS_49 = pd.date_range("2018-02-01", "2018-02-03", freq="h")
# The hourly index of the period START to END: an end date takes in its whole day.
HOURS_72 = pd.date_range("2018-02-01", "2018-02-03 23:00", freq="h")


def grid(times=None, lat=(10.0, 11.0, 12.0), lon=(0.0, 1.0, 2.0, 3.0), name="PM2.5",
         values=None, dtype=np.float32, levels=None):
    """A model field on (time[, plev], lat, lon), decoded times with their units."""
    times = pd.date_range("2018-02-01", periods=72, freq="h") if times is None else times
    shape = [len(times)] + ([len(levels)] if levels is not None else []) + [len(lat), len(lon)]
    if values is None:
        values = np.arange(np.prod(shape), dtype=float).reshape(shape)
    dims = ("time", "plev", "lat", "lon") if levels is not None else ("time", "lat", "lon")
    coords = {"time": times, "lat": np.asarray(lat), "lon": np.asarray(lon)}
    if levels is not None:
        coords["plev"] = np.asarray(levels, dtype=float)
    ds = xr.Dataset({name: (dims, np.asarray(values, dtype=dtype))}, coords=coords)
    ds["time"].encoding["units"] = "hours since 2018-02-01 00:00:00"
    return ds


def records(site_ids, times, values, lat, lon, name="PM2.5_density"):
    """Observation records along "record", one station id per record."""
    n = len(site_ids)
    return xr.Dataset(
        {name: ("record", np.asarray(values, dtype=float)),
         "site_id": ("record", np.asarray(site_ids)),
         "time": ("record", pd.to_datetime(times).values)},
        coords={"latitude": ("record", np.full(n, lat) if np.isscalar(lat) else np.asarray(lat)),
                "longitude": ("record", np.full(n, lon) if np.isscalar(lon) else np.asarray(lon))},
    )


def rows(times, values, lats, lons, name="PM2.5_density", dim="obs"):
    """Observation rows carrying their own latitude and longitude coordinates."""
    data = {name: (dim, np.asarray(values, dtype=float))}
    coords = {"latitude": (dim, np.asarray(lats, dtype=float)),
              "longitude": (dim, np.asarray(lons, dtype=float))}
    if dim == "time":
        coords["time"] = pd.to_datetime(times).values
    else:
        data["time"] = (dim, pd.to_datetime(times).values)
    return xr.Dataset(data, coords=coords)


def station(lat, lon, site_id="S1", **extra):
    return {"lat": lat, "lon": lon, "site_id": site_id, "site_name": None, "elevation": None,
            **extra}


# ---------------------------------------------------------------------------------------------
# Module load


def test_module_binds_its_imports_and_functions_in_order(st):
    names = [n for n in vars(st) if not n.startswith("__")]
    assert names == [
        "os", "re", "csv", "sys", "glob", "time", "cftime", "logging", "np", "pd", "xr",
        "pprint", "defaultdict", "Optional", "List", "Dict", "Any", "Tuple",
        "get_variable_mapping", "get_interpolation_method", "resolve_variable", "convert_units",
        "station_location_map_plot_from_file", "station_value_map_plot_from_file",
        "process_time_series_plot_from_file", "read_data", "save_data", "decode_obs_time",
        "safe_decode", "compute_time_average", "get_global_attributes", "normalize_site_id",
        "get_time_units", "get_plot_title_and_attrs", "save_and_plot_station_data",
        "process_station_variable", "handle_station_map_without_variable",
        "read_station_data", "has_stations_in_region",
        "read_stations_from_csv", "read_stations_from_txt", "get_station_coords_from_obs",
        "extract_station_timeseries", "extract_station_values", "save_station_coordinates",
        "save_station_time_series", "collocate_datasets", "collocate_station_data",
        "merge_obs_model_experiments", "merge_obs_mod",
    ]
    import zeb.py.utils as utils

    assert st.defaultdict is utils.defaultdict
    assert st.get_time_units is utils.get_time_units
    assert st.extract_station_values.__doc__.startswith(
        "extract_station_values(datasets: List[xr.Dataset], station_coords: "
        "List[Dict[str, Any]], variable: Optional[str]")


def run_python(code, tmp_path):
    script = tmp_path / "run.py"
    script.write_text(textwrap.dedent(code))
    return subprocess.run([sys.executable, str(script)], capture_output=True, text=True,
                          timeout=120)


def test_load_takes_defaultdict_from_utils_and_fails_on_a_missing_name(tmp_path):
    done = run_python("""
        import zeb.py.utils as utils
        marker = type("Marker", (dict,), {})
        utils.defaultdict = marker
        import zeb.py.stations as st
        assert st.defaultdict is marker
        print("ok")
    """, tmp_path)
    assert done.stdout.strip() == "ok", done.stderr

    failed = run_python("""
        import importlib, sys
        trendcharts = importlib.import_module("zeb.py.trendcharts")
        del trendcharts.process_time_series_plot_from_file
        try:
            import zeb.py.stations
        except ImportError as e:
            print(e, "zeb.py.stations" in sys.modules)
    """, tmp_path)
    assert failed.stdout.strip() == "cannot import name process_time_series_plot_from_file False"


# ---------------------------------------------------------------------------------------------
# read_station_data


class Spy:
    def __init__(self, result):
        self.result, self.calls = result, []

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return self.result


@pytest.fixture
def spies(st, monkeypatch):
    """The four callees of read_station_data, each returning a marker result."""
    found = {
        "read_stations_from_csv": Spy([station(1.0, 2.0, "csv")]),
        "read_stations_from_txt": Spy([station(1.0, 2.0, "txt")]),
        "get_station_coords_from_obs": Spy([station(1.0, 2.0, "obs")]),
        "extract_station_values": Spy((["series"], ["means"])),
    }
    for name, spy in found.items():
        monkeypatch.setattr(st, name, spy)
    return types.SimpleNamespace(**found)


def read(st, config, **kw):
    args = dict(config=config, datasets=["ds"], start_date=START, end_date=END,
                region_bounds=(30.0, 60.0, -10.0, 20.0), data_type="ebas")
    args.update(kw)
    return st.read_station_data(**args)


def test_without_a_station_file_the_datasets_are_searched(st, spies, root_log):
    config = types.MappingProxyType({"plot_region": "EU,Asia"})  # any mapping with get
    result = read(st, config, debug=True, variable="O3", exp="exp1")
    assert result == (["series"], ["means"])
    (_, obs_kw), = spies.get_station_coords_from_obs.calls
    assert obs_kw == dict(datasets=["ds"], data_type="ebas",
                          region_bounds=(30.0, 60.0, -10.0, 20.0), region_name="EU",
                          variable="O3", debug=True)
    (_, ext_kw), = spies.extract_station_values.calls
    assert ext_kw == dict(datasets=["ds"], station_coords=spies.get_station_coords_from_obs.result,
                          variable="O3", start_date=START, end_date=END, data_type="ebas",
                          station_radius=0.5, model_level=0, debug=True)
    assert messages(root_log) == [
        banner("Start", "read_station_data"),
        "No valid station file found. Falling back to extract stations for the selected region",
        "that are located within the region name provided: EU (30.0, 60.0, -10.0, 20.0).",
        banner("End", "read_station_data"),
    ]


@pytest.mark.parametrize("station_file", [None, "", "missing.csv", "missing.txt", "folder.csv"])
def test_a_missing_station_file_falls_back_silently(st, spies, root_log, station_file, tmp_path):
    (tmp_path / "folder.csv").mkdir()  # not a regular file
    config = {"station_file": None if station_file is None else
              (str(tmp_path / station_file) if station_file else ""),
              "station_radius_deg": 0.2, "model_level": 3}
    read(st, config)
    assert len(spies.get_station_coords_from_obs.calls) == 1
    assert spies.get_station_coords_from_obs.calls[0][1]["region_name"] == "Globe"
    assert spies.extract_station_values.calls[0][1]["station_radius"] == 0.2
    assert spies.extract_station_values.calls[0][1]["model_level"] == 3
    assert messages(root_log) == []


def test_station_files_go_to_their_reader(st, spies, tmp_path, root_log):
    csv_file = tmp_path / "stations.csv"
    csv_file.write_text("x")
    txt_file = tmp_path / "stations.txt"
    txt_file.write_text("x")
    config = {"station_file": str(csv_file)}
    assert read(st, config, variable=None) == (spies.read_stations_from_csv.result, [])
    assert spies.read_stations_from_csv.calls == [((str(csv_file),), {"debug": False})]

    config = {"station_file": str(txt_file), "station_network": "emep",
              "station_suffix": 2, "station_type": "concentration"}
    assert read(st, config, variable="PM2.5", debug=1) == (["series"], ["means"])
    assert spies.read_stations_from_txt.calls == [
        ((str(txt_file), "emep", 2, "concentration"), {"debug": 1})]
    assert spies.extract_station_values.calls[0][1]["station_coords"] == \
        spies.read_stations_from_txt.result
    assert f"Detected TXT station file: {txt_file}" in messages(root_log, "DEBUG")


@pytest.mark.parametrize("name, config, line", [
    ("stations.CSV", {}, "Unsupported station file format: {file}"),
    ("stations.TXT", {}, "Unsupported station file format: {file}"),
    ("stations.json", {}, "Unsupported station file format: {file}"),
    ("stations.txt", {"station_suffix": "1", "station_type": "wet deposition"},
     "TXT station files require network, suffix, and station_type."),
    ("stations.txt", {"station_network": "n", "station_type": "wet deposition"},
     "TXT station files require network, suffix, and station_type."),
    ("stations.txt", {"station_network": "n", "station_suffix": "1"},
     "TXT station files require network, suffix, and station_type."),
])
def test_unusable_station_files_end_the_run(st, spies, tmp_path, root_log, name, config, line):
    path = tmp_path / name
    path.write_text("lat_n_1 = [1]\nlon_n_1 = [2]\n")
    with pytest.raises(SystemExit) as excinfo:
        read(st, {"station_file": str(path), **config}, debug=True)
    exits_with(excinfo)
    assert messages(root_log, "ERROR") == [line.format(file=path)]
    assert banner("End", "read_station_data") not in messages(root_log)
    assert spies.read_stations_from_txt.calls == []


def test_an_unusable_station_file_ends_the_process_with_status_1(tmp_path):
    path = tmp_path / "stations.xlsx"
    path.write_text("x")
    done = run_python(f"""
        import logging, atexit
        logging.basicConfig(level=logging.INFO, format="%(levelname)s %(message)s")
        atexit.register(lambda: print("handlers ran"))
        import zeb.py.stations as st
        try:
            st.read_station_data({{"station_file": {str(path)!r}}}, [], None, None,
                                 (0, 1, 0, 1), "ebas")
        finally:
            print("finally ran")
    """, tmp_path)
    assert done.returncode == 1
    assert f"ERROR Unsupported station file format: {path}" in done.stderr
    assert done.stdout.split() == ["finally", "ran", "handlers", "ran"]


@pytest.mark.parametrize("variable, data_type, debug_line", [
    (None, "ebas", None), ("", "ebas", None), ("None", "mod", None),
    ("PM2.5", "mod_tavg", "Skipping time series extraction for mod_tavg."),
])
def test_no_extraction_without_a_variable_or_for_period_means(st, spies, root_log, variable,
                                                              data_type, debug_line):
    result = read(st, {}, variable=variable, data_type=data_type, debug=True)
    assert result == (spies.get_station_coords_from_obs.result, [])
    assert type(result) is tuple
    assert spies.extract_station_values.calls == []
    debug = messages(root_log, "DEBUG")
    assert (debug_line in debug) == (debug_line is not None)
    assert debug[-1] == banner("End", "read_station_data")


# ---------------------------------------------------------------------------------------------
# has_stations_in_region


@pytest.mark.parametrize("lats, lons, bounds, expected", [
    ([10.0, 50.0], [5.0, 5.0], (50.0, 60.0, 0.0, 10.0), True),      # on a bound
    ([10.0, 20.0], [5.0, 5.0], (30.0, 60.0, 0.0, 10.0), False),
    ([10.0, 40.0], [5.0, 5.0], [30.0, 60.0, 0.0, 10.0], True),      # a list of bounds
    ([40.0, 10.0], [50.0, 5.0], (30.0, 60.0, 0.0, 10.0), False),    # pairs, not a cross product
    ([40.0], [350.0], (30.0, 60.0, -20.0, 10.0), False),            # no longitude wrap
    ([40.0, 40.0], [0.0, -175.0], (30.0, 60.0, 170.0, -170.0), True),  # across the date line
    ([40.0, 40.0], [175.0, 0.0], (30.0, 60.0, 170.0, -170.0), True),
    ([40.0, 40.0], [0.0, -165.0], (30.0, 60.0, 170.0, -170.0), False),
    ([40.0], [0.0], (30.0, 60.0, 180.0, -180.0), True),         # one meridian twice: the globe
    ([40.0], [-170.0], (30.0, 60.0, 120.0, 240.0), True),       # a band written in 0..360
    ([40.0], [-180.0], (30.0, 60.0, 110.0, 180.0), True),       # the date line by its other name
    ([40.0], [350.0], (30.0, 60.0, -180.0, 180.0), False),      # still no longitude wrap
    # Across the date line a longitude whole turns away is its meridian: -60 and 20, then 160.
    ([40.0, 40.0], [660.0, -700.0], (30.0, 60.0, 120.0, -120.0), False),
    ([40.0], [-560.0], (30.0, 60.0, 120.0, -120.0), True),
    # Europe written in 0..360 across the zero meridian: its stations in either convention,
    # none of America's.
    ([40.0, 40.0], [-90.0, -170.0], (30.0, 60.0, 330.0, 40.0), False),
    ([40.0], [340.0], (30.0, 60.0, 330.0, 40.0), True),
    ([40.0], [-20.0], (30.0, 60.0, 330.0, 40.0), True),
])
def test_has_stations_in_region(st, root_log, lats, lons, bounds, expected):
    ds = xr.Dataset(coords={"latitude": ("s", lats), "longitude": ("s", lons)})
    assert st.has_stations_in_region(ds, bounds) is expected
    frame = pd.DataFrame({"latitude": lats, "longitude": lons})
    assert st.has_stations_in_region(dataset=frame, region_bounds=bounds) is expected
    assert messages(root_log) == [banner("Start", "has_stations_in_region"),
                                  banner("End", "has_stations_in_region")] * 2


@pytest.mark.parametrize("data, bounds, error", [
    ({"latitude": [1.0]}, (0, 1, 0, 1), KeyError),
    ({"latitude": [1.0], "longitude": [1.0]}, (0, 1, 0), ValueError),
])
def test_has_stations_in_region_errors_reach_the_caller(st, root_log, data, bounds, error):
    with pytest.raises(error):
        st.has_stations_in_region(pd.DataFrame(data), bounds)
    assert messages(root_log) == [banner("Start", "has_stations_in_region")]


# ---------------------------------------------------------------------------------------------
# Station list files: CSV

CSV_HEADER = ["Site ID", "Site Name", "Latitude", "Longitude", "Altitude (m)"]
CSV_ROWS = [["101", "North Hill", "52.5", "13.25", "40"],
            ["102", "Lake, Shore", "", "13.5", "12"],     # no latitude: dropped
            ["103", "Valley", "51.0", "12.0", ""]]        # no altitude: NaN


def write_csv(path, sep, header=CSV_HEADER, rows=CSV_ROWS):
    quote = (lambda v: f'"{v}"' if sep in v else v)
    lines = [sep.join(quote(v) for v in r) for r in [header] + rows]
    path.write_text("\n".join(lines) + "\n")
    return str(path)


@pytest.mark.parametrize("sep", [",", ";", "\t"])
def test_csv_station_files_of_any_delimiter(st, tmp_path, sep):
    got = st.read_stations_from_csv(write_csv(tmp_path / "s.csv", sep))
    assert [list(r) for r in got] == [["lat", "lon", "site_id", "site_name", "elevation"]] * 2
    assert got[0] == {"lat": 52.5, "lon": 13.25, "site_id": 101, "site_name": "North Hill",
                      "elevation": 40.0}
    assert got[1]["site_id"] == 103 and np.isnan(got[1]["elevation"])
    assert type(got[0]["site_id"]) is int


def test_csv_header_cells_are_cleaned(st, tmp_path, root_log):
    header = ["# Site ID ", "#Site Name", " Latitude", "Longitude ", "Altitude (m)", "Extra"]
    rows = [r + ["x"] for r in CSV_ROWS]
    got = st.read_stations_from_csv(write_csv(tmp_path / "s.csv", ",", header, rows), debug=True)
    assert [r["site_name"] for r in got] == ["North Hill", "Valley"]
    assert messages(root_log, "DEBUG")[:4] == [
        banner("Start", "read_stations_from_csv"),
        f"Reading station metadata from CSV: {tmp_path / 's.csv'}",
        "Columns after cleaning: ['Site ID', 'Site Name', 'Latitude', 'Longitude', "
        "'Altitude (m)', 'Extra']",
        "Read 2 stations from CSV.",
    ]


@pytest.mark.parametrize("debug", [False, True])
def test_csv_missing_a_required_column(st, tmp_path, root_log, debug):
    header = ["Site ID", "Site Name", "latitude", "Longitude", "Altitude (m)"]
    path = write_csv(tmp_path / "s.csv", ",", header)
    assert st.read_stations_from_csv(path, debug=debug) == []
    assert messages(root_log, "ERROR") == [f"Missing required columns in station CSV: {path}"]
    assert "Found columns: ['Site ID', 'Site Name', 'latitude', 'Longitude', 'Altitude (m)']" \
        in messages(root_log, "DEBUG")
    assert banner("End", "read_stations_from_csv") not in messages(root_log)


def test_csv_header_only_and_unreadable_files(st, tmp_path, root_log):
    path = write_csv(tmp_path / "s.csv", ",", rows=[])
    assert st.read_stations_from_csv(path, True) == []
    assert "Read 0 stations from CSV." in messages(root_log, "DEBUG")
    missing = str(tmp_path / "none.csv")
    assert st.read_stations_from_csv(missing) == []
    (line,) = messages(root_log, "ERROR")
    assert line.startswith("Failed to read CSV: ") and "none.csv" in line


def test_csv_list_not_in_utf8_is_read_as_latin1(st, tmp_path, root_log):
    path = tmp_path / "s.csv"
    path.write_bytes(("Site ID,Site Name,Latitude,Longitude,Altitude (m)\n"
                      "AAA111,Z\u00fcrich,47.4,8.5,400\nBBB222,G\u00e9n\u00e8ve,46.2,6.1,375\n"
                      ).encode("latin-1"))
    got = st.read_stations_from_csv(str(path))
    assert [(r["site_id"], r["site_name"], r["lat"]) for r in got] == [
        ("AAA111", "Z\u00fcrich", 47.4), ("BBB222", "G\u00e9n\u00e8ve", 46.2)]
    assert root_log() == [("WARNING", f"Station list {path} is not UTF-8: read as Latin-1")]


@pytest.mark.parametrize("ids, expected", [
    (["007", "0080"], ["007", "0080"]),         # leading zeros keep their text
    (["7", "080"], ["7", "080"]),
    (["101", "103"], [101, 103]),               # plain integers read as numbers, as before
    (["AAA111", "103"], ["AAA111", "103"]),
    # Beyond 64 bits as texts: as floats both would be one station.
    (["123456789012345678901", "123456789012345678902"],
     ["123456789012345678901", "123456789012345678902"]),
    # A decimal is the float whose shortest text it is; one that a shorter text writes (an
    # underflow is "0") and a number read from beside its blanks are read no less exactly.
    (["0.30000000000000004", "7"], [0.30000000000000004, 7.0]),
    (["1e-400", "0"], ["1e-400", "0"]),
    ([" 9007199254740993", "1.5"], [" 9007199254740993", "1.5"]),
])
def test_csv_ids_as_written(st, tmp_path, ids, expected):
    rows = [[ids[0], "A", "52.5", "13.25", "40"], [ids[1], "B", "51.0", "12.0", "12"]]
    got = st.read_stations_from_csv(write_csv(tmp_path / "s.csv", ";", rows=rows))
    assert [r["site_id"] for r in got] == expected
    assert [type(r["site_id"]) for r in got] == [type(e) for e in expected]
    st.save_station_coordinates(got, str(tmp_path / "coords"), "csv")
    written = pd.read_csv(tmp_path / "coords.csv", dtype=str)
    assert written["site_id"].tolist() == [str(e) for e in expected]


# Coordinates written with a decimal comma are numbers where the list is separated by another
# character; a coordinate that is still no number leaves its station out, with one line naming
# it and the value, and never reaches the tables.
COMMA_CELLS = [
    (";", "40,5", "-100,25", "1000,5", (40.5, -100.25, 1000.5), None),
    ("\t", "40,5", "-100", "", (40.5, -100, None), None),
    (";", "40.5", "-100,25", "12", (40.5, -100.25, 12), None),
    (",", "40,5", "-100.25", "12", None, "its Latitude '40,5' is not a number"),
    (";", "40,5,1", "-100,25", "12", None, "its Latitude '40,5,1' is not a number"),
    (";", "north", "east", "12", None,
     "its Latitude 'north' and Longitude 'east' are not numbers"),
]


@pytest.mark.parametrize("sep, lat, lon, altitude, record, left_out", COMMA_CELLS)
def test_csv_coordinates_that_are_numbers_or_left_out(st, tmp_path, root_log, sep, lat, lon,
                                                      altitude, record, left_out):
    rows = [["AAA111", "Lake, Shore", lat, lon, altitude], ["BBB222", "B", "41", "-101", "1"]]
    path = write_csv(tmp_path / "s.csv", sep, rows=rows)
    got = st.read_stations_from_csv(path)
    assert got[-1] == {"lat": 41, "lon": -101, "site_id": "BBB222", "site_name": "B",
                       "elevation": 1}
    if record is None:
        assert len(got) == 1
        assert root_log() == [
            ("WARNING", f"Station list {path}: station AAA111 left out, {left_out}")]
        return
    assert len(got) == 2 and root_log() == []
    values = [got[0]["lat"], got[0]["lon"], got[0]["elevation"]]
    assert [None if pd.isna(v) else v for v in values] == list(record)
    assert all(isinstance(v, (int, float)) for v in values)


@pytest.mark.parametrize("content", [b"", b"\n\n", b"\xef\xbb\xbf",
                                     b"Site ID,Site Name,Latitude,Longitude,Altitude (m)\n"],
                         ids=["empty", "blank lines", "byte order mark", "header only"])
def test_csv_list_without_stations_names_the_file(st, tmp_path, root_log, content):
    path = tmp_path / "s.csv"
    path.write_bytes(content)
    assert st.read_stations_from_csv(str(path), debug=True) == []
    (warning,) = messages(root_log, "WARNING")
    assert warning.startswith(f"Station list {path} ")
    assert messages(root_log, "ERROR") == []
    assert messages(root_log, "DEBUG")[-1] == banner("End", "read_stations_from_csv")


TXT_STATIONS = "lat_con_emep_1 = [52.5, 51.0]\nlon_con_emep_1 = [13.25, 12.0]\n"


@pytest.mark.parametrize("kind, sep", [("csv", ","), ("csv", ";"), ("txt", None)])
def test_station_files_saved_with_a_byte_order_mark(st, tmp_path, root_log, kind, sep):
    """Spreadsheets start a UTF-8 file with a byte order mark: it belongs to no column name
    or key, and the file reads as it does without it."""
    def read(path):
        if kind == "csv":
            return st.read_stations_from_csv(str(path))
        return st.read_stations_from_txt(str(path), "emep", "1", "concentration")

    plain = tmp_path / f"plain.{kind}"
    if kind == "csv":
        write_csv(plain, sep)
    else:
        plain.write_text(TXT_STATIONS)
    marked = tmp_path / f"marked.{kind}"
    marked.write_bytes(b"\xef\xbb\xbf" + plain.read_bytes())
    want, got = read(plain), read(marked)
    assert len(want) == 2 and [list(r) for r in got] == [list(r) for r in want]
    assert same([list(r.values()) for r in got], [list(r.values()) for r in want])
    assert messages(root_log, "ERROR") == []


# ---------------------------------------------------------------------------------------------
# Station list files: TXT


def read_txt(st, tmp_path, text, network="emep", suffix="1", data_type="concentration", **kw):
    path = tmp_path / "stations.txt"
    path.write_text(textwrap.dedent(text))
    return st.read_stations_from_txt(str(path), network, suffix, data_type, **kw)


def test_txt_arrays_over_several_lines(st, tmp_path, root_log):
    got = read_txt(st, tmp_path, """\
        # station positions
        lat_con_emep_1 = [ 52.5, 48,   $
                           -3.25e1, $
                           +.5 ]
        lon_con_emep_1 = [13.0, 2, 7.5, 0.,]
    """, debug=True)
    assert got == [
        {"lat": 52.5, "lon": 13.0, "site_id": None, "site_name": None, "elevation": None},
        {"lat": 48, "lon": 2, "site_id": None, "site_name": None, "elevation": None},
        {"lat": -32.5, "lon": 7.5, "site_id": None, "site_name": None, "elevation": None},
        {"lat": 0.5, "lon": 0.0, "site_id": None, "site_name": None, "elevation": None},
    ]
    assert type(got[1]["lat"]) is int and type(got[3]["lon"]) is float
    assert messages(root_log, "DEBUG") == [
        banner("Start", "read_stations_from_txt"),
        f"Reading station coordinates from TXT: {tmp_path / 'stations.txt'}",
        "Expecting latitude key: lat_con_emep_1",
        "Expecting longitude key: lon_con_emep_1",
        "Read 4 stations from TXT.",
        banner("End", "read_stations_from_txt"),
    ]


@pytest.mark.parametrize("data_type, prefix", [
    ("Wet Deposition", "wet_"), ("concentration", "con_"), ("dry", ""),
])
def test_txt_key_prefix_follows_the_station_type(st, tmp_path, data_type, prefix):
    got = read_txt(st, tmp_path, f"""\
        lat_{prefix}emep_1 = [1.0]
        lon_{prefix}emep_1 = [2.0]
    """, data_type=data_type)
    assert [(r["lat"], r["lon"]) for r in got] == [(1.0, 2.0)]


def test_txt_keys_match_whole_and_the_last_line_wins(st, tmp_path):
    got = read_txt(st, tmp_path, """\
        lat_con_emep_1 = [1.0, 2.0]
        lat_con_emep_10 = [10.0]
        lon_con_emep_10 = [11.0]
        lon_con_emep_1 = [3.0]
        lon_con_emep_1\t= [4.0, 5.0]
    """)
    assert [(r["lat"], r["lon"]) for r in got] == [(1.0, 4.0), (2.0, 5.0)]


@pytest.mark.parametrize("text", [
    "lat_con_emep_1 = [1.0, 2.0]\n",
    "lat_con_emep_1 = []\nlon_con_emep_1 = []\n",
    "lat_con_emep_1 = [1.0]\nlon_con_emep_2 = [2.0]\n",
])
def test_txt_without_both_arrays(st, tmp_path, root_log, text):
    assert read_txt(st, tmp_path, text, debug=True) == []
    assert messages(root_log, "ERROR") == [
        f"No valid lat/lon arrays found in {tmp_path / 'stations.txt'}"]
    debug = messages(root_log, "DEBUG")
    listed = debug[debug.index("Available lines in file:") + 1:-1]
    assert listed == [line.strip() for line in text.splitlines()]


def test_txt_arrays_of_different_lengths_end_the_run(st, tmp_path, root_log):
    with pytest.raises(SystemExit) as excinfo:
        read_txt(st, tmp_path, "lat_con_emep_1 = [1, 2, 3]\nlon_con_emep_1 = [1, 2, 3, 4]\n")
    exits_with(excinfo)
    assert messages(root_log, "ERROR") == [
        f"Latitude and longitude arrays have different lengths in {tmp_path / 'stations.txt'}"]


@pytest.mark.parametrize("array", [
    "[1.0, 2.0",                    # never closed
    "[1.0, north]", "[1 2]", "[,]", "[1,,2]", "[1] x", "[[1]]", "[1e]", "[.]", "[-]",
    "[0x10]", "[1_000]", "(1, 2)", "[__import__('os').getcwd()]", "[1.0, nan]", "[+-1]",
    "[1.0; 2.0]",
])
def test_txt_arrays_that_are_no_number_list(st, tmp_path, root_log, array):
    got = read_txt(st, tmp_path, f"lat_con_emep_1 = {array}\nlon_con_emep_1 = [1.0]\n")
    assert got == []
    (line,) = messages(root_log, "ERROR")
    assert line.startswith("Failed to read TXT: invalid number list: ")


def test_a_faulty_entry_of_a_long_txt_array_is_named_alone(st, tmp_path, root_log):
    numbers = ", ".join(f"{i}.5" for i in range(3000))
    read_txt(st, tmp_path, f"lat_con_emep_1 = [{numbers}, 12.x5, {numbers}]\n"
                           "lon_con_emep_1 = [1.0]\n")
    (line,) = messages(root_log, "ERROR")
    assert line.startswith('Failed to read TXT: invalid number list: "12.x5" (entry 3001, ')
    assert "2999.5, 12.x5, 0.5" in line and len(line) < 200


def test_txt_read_errors(st, tmp_path, root_log):
    path = tmp_path / "stations.txt"
    path.write_bytes(b"lat_con_emep_1 = [1.0]\nlon_con_emep_1 = [\xff2.0]\n")
    assert st.read_stations_from_txt(str(path), "emep", "1", "concentration") == []
    assert messages(root_log, "ERROR")[-1].startswith(
        "Failed to read TXT: 'utf-8' codec can't decode byte 0xff")
    assert read_txt(st, tmp_path, "lat_con_emep_1\n[1.0]\nlon_con_emep_1 = [2]\n") == []
    assert messages(root_log, "ERROR")[-1] == \
        "Failed to read TXT: no '=' in the station key line: lat_con_emep_1"
    with pytest.raises(AttributeError):  # a station type that is no text fails before
        read_txt(st, tmp_path, "", data_type=None)


# ---------------------------------------------------------------------------------------------
# Stations from datasets


def coords_of(st, datasets, data_type="mod", bounds=(-90.0, 90.0, -180.0, 180.0), **kw):
    return st.get_station_coords_from_obs(datasets, data_type, bounds, "Globe", "PM2.5", **kw)


def test_model_grid_points_wrap_and_number_in_order(st):
    ds = grid(lat=np.arange(-12.0, 13.0), lon=np.arange(0.0, 360.0))
    got = coords_of(st, [ds], bounds=(-10.0, 10.0, -10.0, 20.0))
    assert len(got) == 21 * 31
    assert got[0] == {"lat": -10.0, "lon": 0.0, "site_id": "G0000", "site_name": None,
                      "elevation": None}
    lons = [r["lon"] for r in got[:31]]
    assert lons == [float(x) for x in range(0, 21)] + [float(x) for x in range(-10, 0)]
    assert got[-1]["site_id"] == "G0650" and got[-1]["lat"] == 10.0
    assert all(type(r["lat"]) is float and type(r["lon"]) is float for r in got)


@pytest.mark.parametrize("lon, expected", [
    ([170.0, 180.0], [170.0, 180.0]),       # 180 alone is no reason to wrap
    ([179.0, 181.0], [179.0, -179.0]),
    ([0.0, 180.0, 190.0], [0.0, -180.0, -170.0]),
])
def test_model_longitudes_wrap_only_beyond_180(st, lon, expected):
    got = coords_of(st, [grid(lat=[0.0], lon=lon)])
    assert [r["lon"] for r in got] == expected


def test_model_points_once_across_datasets(st):
    first = grid(lat=[0.0, 1.0], lon=[0.0])
    third = grid(lat=[1.0, 2.0], lon=[0.0])
    got = coords_of(st, [first, None, first, third])
    assert [(r["site_id"], r["lat"]) for r in got] == [("G0000", 0.0), ("G0001", 1.0),
                                                       ("G0002", 2.0)]


@pytest.mark.parametrize("lat, n", [
    ([10.000001, 10.000002], 1),
    ([0.000165, 0.00017], 2),   # numpy rounding of the values as read, not scale-and-round
])
def test_model_positions_are_keyed_by_rounded_values(st, lat, n):
    assert len(coords_of(st, [grid(lat=lat, lon=[5.0])])) == n


def test_model_dataset_that_cannot_be_read_is_skipped(st, root_log):
    bad = xr.Dataset(coords={"latitude": [1.0], "lon": [2.0]})
    two_d = xr.Dataset(coords={"lat": (("y", "x"), [[1.0]]), "lon": (("y", "x"), [[2.0]])})
    got = coords_of(st, [bad, two_d, grid(lat=[3.0], lon=[4.0])])
    assert [(r["lat"], r["site_id"]) for r in got] == [(3.0, "G0000")]
    warnings = messages(root_log, "WARNING")
    assert len(warnings) == 2
    assert all(w.startswith("[ModelCoordExtract] Skipping model dataset due to: ")
               for w in warnings)


@pytest.mark.parametrize("lon, bounds, expected", [
    pytest.param(np.arange(0.0, 360.0, 5.0), (0, 0, 170.0, -170.0),
                 [170.0, 175.0, -180.0, -175.0, -170.0], id="across the date line, 0..360"),
    pytest.param(np.arange(-180.0, 180.0, 5.0), (0, 0, 170.0, -170.0),
                 [-180.0, -175.0, -170.0, 170.0, 175.0], id="across the date line, -180..180"),
    pytest.param(np.arange(0.0, 360.0, 5.0), (0, 0, 170.0, 190.0),
                 [170.0, 175.0, -180.0, -175.0, -170.0], id="bounds beyond 180"),
    pytest.param(np.arange(0.0, 360.0, 90.0), (0, 0, -180.0, 180.0), [0.0, 90.0, -180.0, -90.0],
                 id="the whole circle"),
    pytest.param(np.arange(0.0, 360.0, 90.0), (0, 0, 0.0, 360.0), [0.0, 90.0, -180.0, -90.0],
                 id="the whole circle, 0..360 bounds"),
    pytest.param(np.arange(0.0, 360.0, 90.0), (0, 0, 180.0, -180.0),
                 [0.0, 90.0, -180.0, -90.0], id="the whole circle from the date line"),
    pytest.param(np.arange(-180.0, 180.0, 30.0), (0, 0, 110.0, 180.0),
                 [-180.0, 120.0, 150.0], id="a band to the date line, -180..180"),
])
def test_model_grid_regions_in_the_grid_convention(st, lon, bounds, expected):
    got = coords_of(st, [grid(lat=[0.0], lon=lon)], bounds=bounds)
    assert [r["lon"] for r in got] == expected


# Region bands in their spellings, with stations named by their meridians (in -180..180) and
# those on the band. A station file keeps them in either convention (0..360 writing the zero
# meridian as 360); every reader of the band keeps the stations on it, by the file's names.
REGION_BANDS = [
    (170.0, -170.0, [175.0, -175.0, 0.0, 179.9, -170.0, 169.9], [175.0, -175.0, 179.9, -170.0]),
    (170.0, -170.0, [0.0, 160.0, -160.0], []),
    # The Pacific: nothing of America, the Atlantic or the zero meridian.
    (120.0, -120.0, [150.0, -160.0, -60.0, -30.0, 0.0, 100.0], [150.0, -160.0]),
    # From 10 E round the globe to 10 W.
    (10.0, -10.0, [5.0, -5.0, 90.0, -170.0, 180.0], [90.0, -170.0, 180.0]),
    # One meridian from both sides, or a whole turn: the globe.
    (180.0, -180.0, [-170.0, 0.0, 170.0, 180.0], [-170.0, 0.0, 170.0, 180.0]),
    (0.0, 360.0, [-170.0, 0.0, 170.0, 180.0], [-170.0, 0.0, 170.0, 180.0]),
    # Bands in other spellings: the Pacific from 120 to 240, 110 to 180 from -250, and bounds
    # whole turns away (180 to 200, 320 to 340).
    (120.0, 240.0, [-170.0, 0.0, 150.0, 180.0, -100.0], [-170.0, 150.0, 180.0]),
    (-250.0, -180.0, [150.0, 0.0, -180.0, 120.0], [150.0, -180.0, 120.0]),
    (-540.0, -520.0, [170.0, -180.0, -170.0, -160.0, -150.0], [-180.0, -170.0, -160.0]),
    (-400.0, -380.0, [-50.0, -40.0, -30.0, -20.0, 0.0], [-40.0, -30.0, -20.0]),
]
CONVENTIONS = {"-180..180": lambda m: list(m),
               "0..360": lambda m: [x + 360.0 if x <= 0 else x for x in m]}


@pytest.mark.parametrize("convention", CONVENTIONS)
@pytest.mark.parametrize("west, east, meridians, on_band", REGION_BANDS)
def test_region_bands_keep_the_stations_on_them(st, tmp_path, convention, west, east,
                                                meridians, on_band):
    from zeb.py.ingest import load_observations

    lons, kept = CONVENTIONS[convention](meridians), CONVENTIONS[convention](on_band)
    bounds = (30.0, 60.0, west, east)
    ds = obs_dataset([45.0] * len(lons), lons, **{"PM2.5_density": np.ones(len(lons))})
    folder = tmp_path / "ebas" / "2018"
    folder.mkdir(parents=True)
    for day in range(len(lons)):  # a file of its own for each station
        ds.isel(station=[day]).to_netcdf(folder / f"ebas_201802{day + 1:02d}.nc")
    loaded = load_observations(str(tmp_path), dt.datetime(2018, 2, 1),
                               dt.datetime(2018, 2, 28), "ebas", bounds)
    for opened in loaded.values():
        opened.close()
    assert [lons[key.day - 1] for key in sorted(loaded)] == kept
    each = [st.has_stations_in_region(ds.isel(station=[i]), bounds) for i in range(len(lons))]
    assert [lon for lon, inside in zip(lons, each) if inside] == kept
    assert st.has_stations_in_region(ds, bounds) is bool(kept)
    assert [r["lon"] for r in coords_of(st, [ds], data_type="ebas", bounds=bounds)] == kept


@pytest.mark.parametrize("convention", CONVENTIONS)
@pytest.mark.parametrize("west, east, meridians, on_band", REGION_BANDS)
def test_region_bands_on_a_model_grid(st, convention, west, east, meridians, on_band):
    from zeb.py.processing import process_single_variable

    lons = sorted(CONVENTIONS[convention](meridians))
    kept = CONVENTIONS[convention](on_band)
    ds = grid(lat=[45.0], lon=lons, values=np.broadcast_to(lons, (72, 1, len(lons))),
              dtype=float)
    bounds = (30.0, 60.0, west, east)
    # The grid points inside, those of a 0..360 grid on -180..180 (180 as -180).
    if convention == "0..360":
        kept_points = [(x + 180.0) % 360.0 - 180.0 for x in kept]
    else:
        kept_points = kept
    points = coords_of(st, [ds], bounds=bounds)
    assert sorted(r["lon"] for r in points) == sorted(kept_points)
    # The field's mean over the region: the mean of the longitudes inside, as the grid has them.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)  # the mean of an empty cut
        (record,) = process_single_variable(ds, "d", [], bounds,
                                            {"mapped_name": "PM2.5", "unit": "ug/m3"}, "V", 0.1)
    assert record["V"] == pytest.approx(np.mean(kept) if kept else np.nan, nan_ok=True)


def obs_dataset(lats, lons, **variables):
    n = len(lats)
    data = {k: ("station", np.asarray(v)) for k, v in variables.items()}
    return xr.Dataset(data, coords={"latitude": ("station", np.asarray(lats)),
                                    "longitude": ("station", np.asarray(lons))})


def test_observation_stations_without_ids_are_numbered_by_position(st):
    lats = [1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 80.0, 9.0]
    got = coords_of(st, [obs_dataset(lats, [0.0] * 9)], data_type="ebas",
                    bounds=(0.0, 10.0, -1.0, 1.0))
    assert [r["site_id"] for r in got] == ["S000", "S001", "S002", "S003", "S004", "S005",
                                           "S006", "S008"]
    assert got[0] == {"lat": 1.0, "lon": 0.0, "site_id": "S000", "site_name": None,
                      "elevation": None}


def test_observation_station_records(st):
    ds = obs_dataset(
        np.array([52.0, "north", 10.0, 0.000155, 0.00016, 52.0], dtype=object),
        [13.0, 13.0, 13.0, 5.0, 5.0, 13.0],
        site_id=np.array([b"DE01 ", b"x", 123.0, 7, 8, b"DE02"], dtype=object),
        site_name=np.array([b"Berlin\xff", "x", "Ort %s", None, "b", "dup"], dtype=object),
        elevation=[40, 1, 2.5, 3, 4, 5],
    )
    got = coords_of(st, [ds], data_type="airbase", bounds=(0.0, 60.0, 0.0, 20.0))
    assert got == [
        {"lat": 52.0, "lon": 13.0, "site_id": "DE01", "site_name": "Berlin\ufffd",
         "elevation": 40.0},
        {"lat": 10.0, "lon": 13.0, "site_id": "123", "site_name": "Ort %s", "elevation": 2.5},
        {"lat": 0.000155, "lon": 5.0, "site_id": "7", "site_name": "", "elevation": 3.0},
        {"lat": 0.00016, "lon": 5.0, "site_id": "8", "site_name": "b", "elevation": 4.0},
    ]


# Stations of the networks that name their ids, names and elevations their own way: read
# through the mapping's coordinates, as the positions are; the plain names win where both exist.
NETWORK_RECORDS = [
    ("castnet", {"SITE_ID": ["AAA111", "BBB222"], "ELEVATION": [1000.0, 1100.0]},
     [("AAA111", None, 1000.0), ("BBB222", None, 1100.0)]),
    ("NNDMN", {"SITE_ID": np.array([b"NE98 ", 17.0], dtype=object),
               "SITE_NAME": np.array([b"Mead", "Z\u00fcrich"], dtype=object)},
     [("NE98", "Mead", None), ("17", "Z\u00fcrich", None)]),
    ("castnet", {"SITE_ID": ["AAA111", "BBB222"], "site_id": ["a", "b"],
                 "ELEVATION": [1.0, 2.0], "elevation": [3.0, 4.0]},
     [("a", None, 3.0), ("b", None, 4.0)]),
]


@pytest.mark.parametrize("data_type, variables, records", NETWORK_RECORDS)
def test_network_names_of_ids_names_and_elevations(st, data_type, variables, records):
    ds = xr.Dataset({k: ("s", v) for k, v in variables.items()},
                    coords={"LATITUDE": ("s", [41.0, 42.0]), "LONGITUDE": ("s", [-96.0, -97.0])})
    got = coords_of(st, [ds], data_type=data_type)
    assert [(r["site_id"], r["site_name"], r["elevation"]) for r in got] == records


# A file may give a station variable once, with no dimension (a file of one station): each of
# its records takes that value, here at two positions along the rows.
ONE_VALUE_PER_FILE = [
    ("castnet", {"SITE_ID": "AAA111"}, [("AAA111", None, None)] * 2),
    ("castnet", {"ELEVATION": 1000.0, "site_name": b"Mead"},
     [("S000", "Mead", 1000.0), ("S001", "Mead", 1000.0)]),
    ("castnet", {"site_id": np.array(b"X1 "), "elevation": np.float32(5.0)},
     [("X1", None, 5.0)] * 2),
]


@pytest.mark.parametrize("data_type, variables, records", ONE_VALUE_PER_FILE)
def test_station_variables_given_once_for_the_file(st, data_type, variables, records):
    ds = xr.Dataset({k: ((), v) for k, v in variables.items()},
                    coords={"LATITUDE": ("DATEON", [41.0, 42.0]),
                            "LONGITUDE": ("DATEON", [-96.0, -97.0])})
    got = coords_of(st, [ds], data_type=data_type)
    assert [(r["site_id"], r["site_name"], r["elevation"]) for r in got] == records


@pytest.mark.parametrize("layout", ["castnet rows", "records", "(time, site)", "(site, time)"])
def test_station_run_of_a_file_that_names_its_station_once(st, path, layout):
    """The run's stations and series from a file of one station whose id and elevation are
    given once: the station keeps them and its series holds the file's values."""
    times = pd.date_range("2018-02-01", periods=3, freq="D")
    if layout == "records":
        ds = records(["unused"] * 3, times, [1.0, 2.0, 6.0], 40.0, -100.0, name="PM2.5")
        ds["site_id"] = ((), "X1")
        ds["elevation"] = ((), 250.0)
        data_type, variable = "airbase", "PM2.5"
    elif layout.startswith("("):
        dims = tuple(layout.strip("()").split(", "))
        values = np.array([[1.0, 2.0, 6.0]])
        ds = xr.Dataset({"PM2.5": (dims, values.T if dims[0] == "time" else values),
                         "site_id": ((), "X1"), "elevation": ((), 250.0)},
                        coords={"time": times, "latitude": ("site", [40.0]),
                                "longitude": ("site", [-100.0])})
        data_type, variable = "airnow", "PM2.5"
    else:
        ds = xr.Dataset({"SO4_CONC": ("DATEON", [1.0, 2.0, 6.0]), "SITE_ID": ((), "X1"),
                         "ELEVATION": ((), 250.0)},
                        coords={"DATEON": times, "LATITUDE": ("DATEON", [40.0] * 3),
                                "LONGITUDE": ("DATEON", [-100.0] * 3)})
        data_type, variable = "castnet", "SO4"
    series, means = st.read_station_data(
        config={}, datasets=[ds], start_date=START, end_date=END,
        region_bounds=(20.0, 60.0, -130.0, -60.0), data_type=data_type, debug=False,
        variable=variable, exp=None)
    assert [(m["site_id"], m["elevation"], m[variable]) for m in means] == [("X1", 250.0, 3.0)]
    assert np.nansum(series[0][variable]) == 9.0


def write_castnet_day(tmp_path, day, rows):
    folder = tmp_path / "obs" / "castnet" / "2024"
    folder.mkdir(parents=True, exist_ok=True)
    frame = pd.DataFrame(rows, columns=["SITE_ID", "LATITUDE", "LONGITUDE", "ELEVATION",
                                        "SO4_CONC"])
    frame["DATEON"] = f"01/0{day}/2024 00:00:00"
    frame.to_csv(folder / f"castnet_2024010{day}.csv", index=False)


def test_stations_of_castnet_files_keep_their_ids(st, tmp_path):
    """Without a station list the stations come from the loaded files: each keeps its own id
    and elevation in the coordinate table, whichever file and row it first reports in."""
    from zeb.py.ingest import load_observations

    write_castnet_day(tmp_path, 1, [["AAA111", 40.0, -100.0, 1000.0, 1.0],
                                    ["BBB222", 41.0, -101.0, 1100.0, 2.0]])
    write_castnet_day(tmp_path, 2, [["CCC333", 42.0, -102.0, 1200.0, 3.0],
                                    ["AAA111", 40.0, -100.0, 1000.0, 4.0]])
    loaded = load_observations(str(tmp_path / "obs"), dt.datetime(2024, 1, 1),
                               dt.datetime(2024, 1, 2, 23), "castnet")
    datasets = [loaded[k] for k in sorted(loaded)]
    coords, means = st.read_station_data(
        config={}, datasets=datasets, start_date=dt.datetime(2024, 1, 1),
        end_date=dt.datetime(2024, 1, 2), region_bounds=(20.0, 60.0, -130.0, -60.0),
        data_type="castnet", debug=False, variable="SO4", exp=None)
    st.save_station_coordinates(means, str(tmp_path / "coords"), "csv")
    table, _ = st.read_data(str(tmp_path / "coords"), data_format="csv")
    assert table[["site_id", "elevation_m"]].values.tolist() == [
        ["AAA111", 1000.0], ["BBB222", 1100.0], ["CCC333", 1200.0]]


def test_datasets_without_ids_never_share_a_number(st):
    first = obs_dataset([1.0, 2.0, 3.0], [0.0] * 3)
    second = obs_dataset([4.0, 2.0, 5.0], [0.0] * 3)  # its 2.0 is the first's place
    named = obs_dataset([6.0], [0.0], site_id=["X1"])
    got = coords_of(st, [first, named, second], data_type="ebas", bounds=(0.0, 10.0, -1.0, 1.0))
    assert [r["site_id"] for r in got] == ["S000", "S001", "S002", "X1", "S003", "S005"]


def test_observation_mapping_and_its_line(st, root_log):
    ds = xr.Dataset(coords={"LATITUDE": ("s", [1.0]), "LONGITUDE": ("s", [2.0])})
    got = coords_of(st, [ds], data_type="castnet", debug=True)
    assert [(r["lat"], r["lon"]) for r in got] == [(1.0, 2.0)]
    assert ("[Mapping] data_type=castnet, variable=PM2.5 -> var_field=PM2.5, "
            "lat_field=LATITUDE, lon_field=LONGITUDE, unit=unknown, levels=unknown") \
        in messages(root_log, "DEBUG")
    got = st.get_station_coords_from_obs([ds, None], "AMoN", (0.0, 5.0, 0.0, 5.0), "US", None)
    assert len(got) == 1
    assert ("[Mapping] data_type=AMoN, variable=None -> var_field=None, lat_field=LATITUDE, "
            "lon_field=LONGITUDE, unit=unknown, levels=unknown") in messages(root_log, "DEBUG")


def test_unknown_data_type_uses_lat_and_lon(st, root_log):
    ds = xr.Dataset(coords={"lat": ("s", [1.0]), "lon": ("s", [2.0])})
    got = coords_of(st, [ds], data_type="nowhere")
    assert [(r["lat"], r["site_id"]) for r in got] == [(1.0, "S000")]
    assert any(m.startswith("No mapping found for data_type 'nowhere'")
               for m in messages(root_log, "WARNING"))


def test_datasets_of_none_only(st, root_log):
    assert coords_of(st, [None, None], data_type="ebas", debug=True) == []
    assert messages(root_log, "DEBUG")[-2:] == [
        "Extracted 0 station coords for region Globe",
        banner("End", "get_station_coords_from_obs")]


@pytest.mark.parametrize("mapping, error", [
    (lambda **kw: {"unit": "x"}, "'mapped_name'"),
    (lambda **kw: {"mapped_name": "x", "unit": 3}, "unit must be a str or None, not int"),
    (lambda **kw: 1 / 0, "division by zero"),
])
def test_mapping_failure_gives_an_empty_list(st, monkeypatch, root_log, mapping, error):
    monkeypatch.setattr(st, "get_variable_mapping", mapping)
    assert coords_of(st, [obs_dataset([1.0], [2.0])], data_type="ebas", debug=True) == []
    assert messages(root_log, "ERROR") == [
        "[MappingError] Could not resolve variable or coordinates for variable='PM2.5', "
        f"data_type='ebas': {error}"]
    assert banner("End", "get_station_coords_from_obs") not in messages(root_log)


@pytest.mark.parametrize("args, kwargs, error, text", [
    (((), "mod", (0, 1, 0, 1), "G", None), {}, TypeError,
     "Argument 'datasets' has incorrect type (expected list, got tuple)"),
    (([], "mod", [0, 1, 0, 1], "G", None), {}, TypeError,
     "Argument 'region_bounds' has incorrect type (expected tuple, got list)"),
    (([], "mod", (0, 1, 0, 1), None, None), {}, TypeError,
     "Argument 'region_name' has incorrect type (expected str, got NoneType)"),
    (([], "mod", (0, 1, 0, 1), "G", None), {"unit": 1}, TypeError,
     "Argument 'unit' has incorrect type (expected str, got int)"),
    (([], "mod", (0, 1, 0), "G", None), {}, ValueError,
     "not enough values to unpack (expected 4, got 3)"),
    (([], "mod", (0, 1, 0, 1), "G", None, None, False, 1), {}, TypeError,
     "get_station_coords_from_obs() takes at most 7 positional arguments (8 given)"),
])
def test_station_coords_entry_checks(st, args, kwargs, error, text):
    with pytest.raises(error) as excinfo:
        st.get_station_coords_from_obs(*args, **kwargs)
    assert str(excinfo.value) == text


def test_observation_record_errors_reach_the_caller(st):
    ds = obs_dataset([1.0, 2.0], [2.0, 2.0], elevation=np.array([3.0, "high"], dtype=object))
    with pytest.raises(ValueError, match="could not convert string to float: 'high'"):
        coords_of(st, [ds], data_type="ebas")


# ---------------------------------------------------------------------------------------------
# extract_station_timeseries


def series(st, ds, lat=10.0, lon=1.0, idx=None, time_field="time", var_field="PM2.5",
           site_id="S1", radius=0.5, start="2018-02-01", end="2018-02-03", **kw):
    lat_field = kw.pop("lat_field", "latitude")
    lon_field = kw.pop("lon_field", "longitude")
    return st.extract_station_timeseries(ds, idx, time_field, var_field, lat, lon, lat_field,
                                         lon_field, site_id, kw.pop("variable", "PM2.5"),
                                         radius, start, end, **kw)


def test_grid_series_covers_the_whole_time_axis(st, root_log):
    ds = grid(times=pd.date_range("2018-01-31", periods=24 * 5, freq="h"))
    got = series(st, ds, lat=10.9, lon=2.2, site_id=7, debug=True)
    assert list(got) == ["time", "site_id", "lat", "lon", "variable", "value"]
    assert isinstance(got, collections.defaultdict)
    assert len(got["time"]) == 120 and got["time"][0] == np.datetime64("2018-01-31T00:00")
    assert type(got["time"][0]) is np.datetime64
    expected = ds["PM2.5"].values[:, 1, 2].astype(float).tolist()
    assert got["value"] == expected and type(got["value"][0]) is float
    assert got["site_id"] == [7] * 120 and got["lat"] == [10.9] * 120
    assert got["variable"] == ["PM2.5"] * 120
    assert got["missing"] == []
    assert messages(root_log) == []


@pytest.mark.parametrize("level, expected", [(0, 0), (-1, 2), (1, 1)])
def test_level_grid_reads_the_level_position(st, level, expected):
    ds = grid(levels=[1000.0, 850.0, 500.0])
    got = series(st, ds, lat=10.0, lon=0.0, model_level=level)
    assert got["value"] == ds["PM2.5"].values[:, expected, 0, 0].astype(float).tolist()


def test_grid_with_a_further_dimension_gives_none(st):
    ds = xr.Dataset({"PM2.5": (("time", "step", "lat", "lon"), np.ones((3, 2, 1, 1)))},
                    coords={"time": pd.date_range("2018-02-01", periods=3, freq="h"),
                            "lat": [10.0], "lon": [1.0]})
    assert series(st, ds) is None


def test_grid_used_even_beside_a_record_dimension(st):
    ds = grid().assign(other=("record", [1, 2]))
    assert len(series(st, ds)["value"]) == 72


def test_records_of_the_station_in_the_window(st, root_log):
    times = ["2018-02-01 05:00", "2018-02-03 23:00", "2018-02-04 00:00", "2018-02-02 01:00",
             "2018-02-02 02:00"]
    ds = records(["A", "A", "A", "B", "A"], times, [1.0, 2.0, 3.0, 4.0, np.nan], 10.0, 1.0)
    got = series(st, ds, idx=4, var_field="PM2.5_density", site_id="A")
    assert got["value"][:2] == [1.0, 2.0] and np.isnan(got["value"][2])
    assert len(got["value"]) == 3
    assert got["time"] == [np.datetime64("2018-02-01T05:00:00"),
                           np.datetime64("2018-02-03T23:00:00"),
                           np.datetime64("2018-02-02T02:00:00")]
    assert series(st, ds.isel(record=[3, 4]), idx=1, var_field="PM2.5_density") is None
    assert messages(root_log) == []


def test_rows_within_the_radius_nearest_first(st, root_log):
    times = pd.date_range("2018-02-01", periods=2, freq="h").repeat(3)
    ds = rows(times, [1, 2, 3, 4, 5, 6], [10.03, 10.01, 10.5, 10.03, 10.01, 10.5], [1.0] * 6)
    near = dict(var_field="PM2.5_density", lat=10.0, lon=1.0)
    assert series(st, ds, radius=0.05, **near)["value"] == [2.0, 5.0, 1.0, 4.0]
    assert series(st, ds, radius=0.02, **near)["value"] == [2.0, 5.0]
    assert series(st, ds, radius=0.5, **near)["value"] == [2.0, 5.0, 1.0, 4.0, 3.0, 6.0]
    assert series(st, ds, radius=0.001, site_id="far %s", **near) is None
    assert messages(root_log, "WARNING") == [
        "[NO MATCH] No records within radius for station far %s"]


@pytest.mark.parametrize("ds, fields, line", [
    (xr.Dataset({"PM2.5": ("t", [1.0]), "time": ("t", pd.to_datetime(["2018-02-01"]))}),
     {}, "[FATAL] Cannot extract data for station S1 \u2014 unsupported coordinate structure."),
    (xr.Dataset({"PM2.5": ("t", [1.0]), "time": ("t", pd.to_datetime(["2018-02-01"]))},
                coords={"latitude": ("s", [1.0]), "longitude": ("s", [1.0])}),
     {}, "[FATAL] Missing lat/lon fields 'latitude', 'longitude' in dataset."),
])
def test_unusable_structures_end_the_run(st, root_log, ds, fields, line):
    with pytest.raises(SystemExit) as excinfo:
        series(st, ds, **fields)
    exits_with(excinfo)
    assert messages(root_log) == [line]


@pytest.mark.parametrize("ds, kw, error", [
    (grid(times=pd.date_range("2018-03-01", periods=3, freq="h")), {},
     "Expected time range not found in dataset."),
    (grid().rename(time="t"), {}, "Time field 'time' not found in dataset."),
    (xr.Dataset({"PM2.5": ("t", [1.0]), "time": ("t", [1.0])}), {},
     "Missing 'units' attribute on time field 'time', and no fallback in metadata."),
    (grid(), {"var_field": "NO2"},
     '"No variable named \'NO2\'. Variables on the dataset include [\'PM2.5\', \'time\', '
     '\'lat\', \'lon\']"'),
    (grid(levels=[1.0]), {"model_level": 5}, "index 5 is out of bounds for axis 0 with size 1"),
    (records(["A"], ["2018-02-01"], [1.0], 0.0, 0.0), {"var_field": "PM2.5_density"},
     "'NoneType' object cannot be interpreted as an integer"),
])
def test_failed_extraction_ends_the_run(st, root_log, ds, kw, error):
    with pytest.raises(SystemExit) as excinfo:
        series(st, ds, site_id="50%s", **kw)
    exits_with(excinfo)
    assert messages(root_log) == [
        f"Failed to extract time series for station 50%s (idx=None): {error}"]


def test_time_units_are_normalised_before_decoding(st, monkeypatch):
    seen = []
    decode = st.decode_obs_time

    def spy(raw, units):
        seen.append(units)
        return decode(raw, units)

    monkeypatch.setattr(st, "decode_obs_time", spy)
    base = xr.Dataset({"v": ("record", [1.0, 2.0]), "site_id": ("record", ["A", "A"]),
                       "time": ("record", [13950.0, 13951.0])})
    for units, expected in [("days since 1980-1-1", "days since 1980-01-01 00:00:00"),
                            ("days  since 1980-1-1", "days  since 1980-01-01 00:00:00")]:
        ds = base.copy()
        ds["time"].attrs["units"] = units
        got = series(st, ds, idx=0, var_field="v", start="2018-03-12", end="2018-03-13")
        assert got["value"] == [1.0, 2.0]
        assert seen[-1] == expected
    ds = base.copy()
    ds["time"].attrs["units"] = "days"
    with pytest.raises(SystemExit):
        series(st, ds, idx=0, var_field="v")
    assert seen[-1] == "days"


# References that the units' reading takes by their ISO fields without asking pandas and
# cftime, beside some it asks about: both ways give the units that the decoding is handed.
@pytest.mark.parametrize("reference", [
    "2024-03-05", "2024-03-05 06:07:08", "2024-03-05T06:07:08", "2024-03-05T06:07:08Z",
    "2024-03-05 06:07:08Z", "1678-01-01", "2261-12-31 23:59:59", "1677-12-31", "2262-01-01",
    "0001-01-01", "2024-02-29", "2023-02-29", "2024-13-01", "2024-03-05 24:00:00",
    "2024-03-05 06:07:60", "2024-3-5", "2024-03-05 06:07", "2024-03-05 06:07:08.5"])
@pytest.mark.parametrize("calendar", [None, "standard", "Gregorian", "proleptic_gregorian"])
def test_a_reference_read_by_its_iso_fields_reads_as_asking_does(reference, calendar):
    from zeb.py import _calendars

    units = f"hours since {reference}"
    _calendars._units_read.cache_clear()
    assert (_calendars.units_for_decoding(units, calendar)
            == _calendars._units_asked(units, calendar))


@pytest.mark.parametrize("kw, text", [
    ({"lat": None, "time_field": None}, "must be real number, not NoneType"),
    ({"lat": "10"}, "must be real number, not str"),
    ({"lon": None}, "must be real number, not NoneType"),
    ({"time_field": None, "var_field": 1},
     "Argument 'time_field' has incorrect type (expected str, got NoneType)"),
    ({"var_field": 1}, "Argument 'var_field' has incorrect type (expected str, got int)"),
    ({"lat_field": b"lat"}, "Argument 'lat_field' has incorrect type (expected str, got bytes)"),
    ({"variable": None, "model_level": 1.0},
     "Argument 'variable' has incorrect type (expected str, got NoneType)"),
    ({"model_level": True}, "Argument 'model_level' has incorrect type (expected int, got bool). "
                            "Subclasses of built-in types are not accepted here."),
])
def test_extraction_entry_checks_in_order(st, root_log, kw, text):
    with pytest.raises(TypeError) as excinfo:
        series(st, grid(), **kw)
    assert str(excinfo.value) == text
    assert messages(root_log) == []


# ---------------------------------------------------------------------------------------------
# extract_station_values


def values_of(st, datasets, stations, data_type="mod", start=START, end=END, variable="PM2.5",
              **kw):
    return st.extract_station_values(datasets, stations, variable, start, end, data_type, **kw)


@pytest.mark.parametrize("variable", [None, "", "None"])
def test_no_variable_returns_the_station_list_itself(st, root_log, variable):
    stations = [station(1.0, 2.0)]
    got, means = values_of(st, ["not a dataset"], stations, variable=variable, debug=True)
    assert got is stations and means == []
    assert messages(root_log) == [banner("Start", "extract_station_values"),
                                  "No variable given - returning station coordinates only."]


def test_hourly_series_and_means(st, root_log):
    ds = grid()
    stations = [station(10.2, 0.9, "G1", site_name="a"), station(None, 1.0, "G2"),
                station(12.0, 3.0, b"G3")]
    got, means = values_of(st, [ds], stations, debug=True)
    assert [e["site_id"] for e in got] == ["G1", "G3"] == [m["site_id"] for m in means]
    first = got[0]
    assert list(first) == ["lat", "lon", "site_id", "site_name", "elevation", "time", "PM2.5"]
    assert first["time"] == list(HOURS_72) and first["time"] is not got[1]["time"]
    expected = ds["PM2.5"].values[:72, 0, 1]
    assert first["PM2.5"] == expected.tolist()
    assert means[0]["time"] == pd.Timestamp("2018-02-02 12:00")
    assert means[0]["PM2.5"] == float(np.nanmean(expected)) and type(means[0]["PM2.5"]) is float
    assert stations[0] == station(10.2, 0.9, "G1", site_name="a")  # records are copied
    assert messages(root_log)[-2:] == ["Total stations processed: 2",
                                       banner("End", "extract_station_values")]


def test_one_day_and_empty_lists(st):
    got, means = values_of(st, [grid()], [station(10.0, 0.0)], start="2018-02-02",
                           end="2018-02-02")
    assert got[0]["time"] == list(pd.date_range("2018-02-02", periods=24, freq="h"))
    assert means[0]["time"] == pd.Timestamp("2018-02-02 12:00")
    assert values_of(st, [grid()], []) == ([], [])
    with pytest.raises(IndexError):  # no hours, so no middle time
        values_of(st, [], [station(10.0, 0.0)], start="2018-02-03", end="2018-02-01")


def test_later_datasets_override_hour_by_hour(st):
    times = pd.date_range("2018-02-01", periods=4, freq="h")
    early = grid(times=times, lat=[10.0], lon=[1.0], values=np.array([1, 2, 3, 4.0])[:, None, None])
    late = grid(times=times[[1, 2, 2, 3]], lat=[10.0], lon=[1.0],
                values=np.array([20, np.nan, 30, 40.0])[:, None, None])
    got, means = values_of(st, [early, late], [station(10.0, 1.0)], end=dt.date(2018, 2, 2))
    assert got[0]["PM2.5"][:4] == [1.0, 20.0, 3.0, 40.0]   # NaN keeps 3; first of repeats
    assert all(np.isnan(got[0]["PM2.5"][4:]))
    assert means[0]["PM2.5"] == pytest.approx(16.0)


@pytest.mark.parametrize("reopened", [False, True], ids=["in memory", "written and opened"])
@pytest.mark.parametrize("at, off_axis", [("06:00", False), ("06:30", True)])
def test_a_one_step_field_with_a_scalar_time_serves_every_station(st, tmp_path, root_log,
                                                                   reopened, at, off_axis):
    """A field of one step whose time is a scalar coordinate is one time: every station gets
    its value at that hour, or every station is left out with the one line."""
    field = grid(times=pd.DatetimeIndex([f"2018-02-01 {at}"]), lat=[10.0, 11.0],
                 lon=[0.0, 1.0], values=np.array([[[1.0, 2.0], [3.0, 4.0]]]))
    field = field.isel(time=0)
    field["time"].encoding["units"] = "minutes since 2018-02-01 00:00:00"
    source = "unknown"
    if reopened:
        source = str(tmp_path / "one_step.nc")
        field.to_netcdf(source)
        field = xr.open_dataset(source).load()
    stations = [station(10.0, 0.0, "ABT147"), station(11.0, 1.0, "XYZ")]
    got, _ = values_of(st, [field], stations, start=dt.date(2018, 2, 1),
                       end=dt.date(2018, 2, 1))
    at_six = [entry["PM2.5"][6] for entry in got]
    if off_axis:
        assert np.isnan(at_six).all()
        assert messages(root_log, "WARNING") == [
            f"Values of 'PM2.5' in dataset {source} left out: 1 time in the period lies off "
            "the hourly axis (first: 2018-02-01 06:30:00)"]
    else:
        assert at_six == [1.0, 4.0]
        assert messages(root_log, "WARNING") == []


def test_values_are_float32(st):
    ds = grid(lat=[10.0], lon=[1.0], values=np.full((72, 1, 1), 0.1), dtype=np.float64)
    got, means = values_of(st, [ds], [station(10.0, 1.0)])
    assert got[0]["PM2.5"][0] == float(np.float32(0.1)) != 0.1
    assert means[0]["PM2.5"] == float(np.nanmean(np.full(72, np.float32(0.1))))


@pytest.mark.parametrize("end, last", [
    (END, "2018-02-03 23:00"),
    ("2018-02-03", "2018-02-03 23:00"),
    (pd.Timestamp("2018-02-03"), "2018-02-03 23:00"),
    (dt.datetime(2018, 2, 3, 12), "2018-02-03 12:00"),   # a time of day is kept as given
])
def test_a_calendar_end_date_takes_in_its_whole_day(st, end, last):
    ds = grid()
    got, means = values_of(st, [ds], [station(10.0, 0.0)], end=end)
    hours = pd.date_range("2018-02-01", last, freq="h")
    assert got[0]["time"] == list(hours) and means[0]["time"] == hours[len(hours) // 2]
    # Every hour of the extraction window is kept, the last day's included.
    assert got[0]["PM2.5"] == ds["PM2.5"].values[:len(hours), 0, 0].tolist()
    if isinstance(end, str):
        model = series_entry("m", hours, np.arange(len(hours), dtype=float), lat=10.0, lon=0.0)
        paired, _, frames = st.collocate_station_data([], [model], [station(10.0, 0.0)],
                                                      "2018-02-01", end, None, "PM2.5")
        assert paired[0]["time"] == list(hours) and len(frames[0]) == len(hours)
        assert paired[0]["mod_values"][-1] == len(hours) - 1


# ---------------------------------------------------------------------------------------------
# Model calendars: dates taken by their fields

CAL_START, CAL_END = "2024-02-27", "2024-03-01"
CAL_VALUES = np.arange(72 * 9, dtype=np.float32).reshape(72, 3, 3)


def calendar_file(directory, calendar, start=CAL_START):
    """A 3 x 3 model grid of 72 hours from `start`, in `calendar`, written as a model does."""
    ds = xr.Dataset(
        {"PM2.5": (("time", "lat", "lon"), CAL_VALUES)},
        coords={"time": ("time", np.arange(72.0), {"units": f"hours since {start} 00:00:00",
                                                   "calendar": calendar}),
                "lat": [10.0, 11.0, 12.0], "lon": [0.0, 1.0, 2.0]})
    path = directory / f"{calendar}.nc"
    ds.to_netcdf(path)
    return path


def standard_twin(calendar, start=CAL_START):
    """The same values at the same date labels, in the standard calendar."""
    import cftime

    dates = cftime.num2date(np.arange(72.0), f"hours since {start} 00:00:00", calendar)
    labels = pd.DatetimeIndex([dt.datetime(d.year, d.month, d.day, d.hour) for d in dates])
    return grid(times=labels, lat=[10.0, 11.0, 12.0], lon=[0.0, 1.0, 2.0], values=CAL_VALUES)


CAL_STATIONS = [station(11.0, 1.0, "A"), station(10.2, 1.9, "B")]


@pytest.mark.parametrize("decode_times", [True, False], ids=["as-xarray-opens", "numbers"])
@pytest.mark.parametrize("calendar", ["noleap", "365_day", "all_leap", "366_day", "julian",
                                      "360_day"])
def test_model_calendar_values_at_their_hours(st, path, tmp_path, root_log, calendar,
                                              decode_times):
    with xr.open_dataset(calendar_file(tmp_path, calendar), decode_times=decode_times) as ds:
        got = values_of(st, [ds], CAL_STATIONS, start=CAL_START, end=CAL_END)
    want = values_of(st, [standard_twin(calendar)], CAL_STATIONS, start=CAL_START, end=CAL_END)
    for got_entries, want_entries in zip(got, want):
        assert len(got_entries) == 2
        for a, b in zip(got_entries, want_entries):
            assert list(a) == list(b)
            for key in a:
                assert same(a[key], b[key]), key
    assert np.isfinite(got[0][0]["PM2.5"]).sum() == 72
    assert messages(root_log) == []


def test_a_noleap_file_has_no_29_february(st, path, tmp_path):
    with xr.open_dataset(calendar_file(tmp_path, "noleap"), decode_times=False) as ds:
        got, _ = values_of(st, [ds], CAL_STATIONS[:1], start=CAL_START, end=CAL_END)
    hourly = pd.Series(got[0]["PM2.5"], index=pd.DatetimeIndex(got[0]["time"]))
    assert hourly["2024-02-29"].isna().all() and len(hourly["2024-02-29"]) == 24
    assert hourly[pd.Timestamp("2024-03-01 00:00")] == CAL_VALUES[48, 1, 1]   # hour 48
    assert hourly[pd.Timestamp("2024-02-28 23:00")] == CAL_VALUES[47, 1, 1]


@pytest.mark.parametrize("calendar, start, date", [
    ("360_day", "2024-02-28", "2024-02-30"),   # + 48 hours is 30 February in a 360-day year
    ("366_day", "2023-02-27", "2023-02-29"),   # named as the file names it, not 'all_leap'
])
@pytest.mark.parametrize("decode_times", [True, False], ids=["as-xarray-opens", "numbers"])
def test_a_date_the_standard_calendar_lacks_stops_the_run(st, path, tmp_path, root_log,
                                                          decode_times, calendar, start, date):
    file = calendar_file(tmp_path, calendar, start=start)
    end = (pd.Timestamp(start) + pd.Timedelta(days=2)).date()
    with xr.open_dataset(file, decode_times=decode_times) as ds:
        with pytest.raises(SystemExit) as excinfo:
            values_of(st, [ds], CAL_STATIONS, start=start, end=end)
    exits_with(excinfo)
    assert messages(root_log) == [
        f"Failed to extract time series for station A (idx=1): Time {date} 00:00:00 of the "
        f"'{calendar}' calendar is no date of the standard calendar"]


@pytest.mark.parametrize("calendar, units, expected", [
    ("noleap", "hours since 2024-02-27 00:00:00", ["2024-02-27T00", "2024-02-28T23",
                                                   "2024-03-01T00"]),
    ("standard", "hours since 2024-02-27 00:00:00", ["2024-02-27T00", "2024-02-28T23",
                                                     "2024-02-29T00"]),
    # Day counts since year 1: each hour only to some microseconds in a float64.
    ("noleap", "days since 0001-01-01 00:00:00", ["2024-02-27T00", "2024-02-27T01",
                                                  "2024-02-27T02"]),
    ("proleptic_gregorian", "days since 1-1-1", ["2024-02-27T00", "2024-02-27T01",
                                                 "2024-02-27T02"]),
])
@pytest.mark.parametrize("layout", ["records", "rows"])
def test_observation_times_as_numbers_in_their_calendar(st, layout, calendar, units, expected):
    """Observation files as the loader opens them: times undecoded, in their own calendar."""
    attrs = {"units": units, "calendar": calendar}
    numbers = model_numbers(expected, units, calendar)
    if layout == "records":
        ds = records(["A"] * 3, ["2000-01-01"] * 3, [1.0, 2.0, 3.0], 10.0, 1.0)
    else:
        ds = rows(["2000-01-01"] * 3, [1.0, 2.0, 3.0], [10.0] * 3, [1.0] * 3)
    ds["time"] = (ds["time"].dims, numbers, attrs)
    got = series(st, ds, idx=0, var_field="PM2.5_density", site_id="A", start=CAL_START,
                 end=CAL_END)
    assert got["time"] == [np.datetime64(t, "ns") for t in expected]
    assert got["value"] == [1.0, 2.0, 3.0]


# Long-running models count time in days since year 1, where a float64 places each hour only to
# some microseconds, and write references that pandas reads otherwise (year 1 as 2001) or not
# at all (year 0, 30 February).
LONG_RUN_HOURS = pd.date_range("2024-06-01", periods=48, freq="h")
LONG_RUN_VALUES = np.arange(48, dtype=np.float32).reshape(48, 1, 1)


@pytest.mark.parametrize("units, calendar", [
    ("days since 0001-01-01 00:00:00", "noleap"),
    ("days since 0001-01-01 00:00:00", "360_day"),
    ("days since 0001-01-01 00:00:00", "all_leap"),
    ("days since 0001-01-01 00:00:00", "julian"),
    ("days since 0001-01-01 00:00:00", "proleptic_gregorian"),
    ("days since 0001-01-01 00:00:00", "standard"),
    ("days since 1-1-1", "noleap"),
    ("days since 1-1-1", "proleptic_gregorian"),
    ("days since 0000-01-01 00:00:00", "noleap"),
    ("days since 0000-01-01 00:00:00", "360_day"),
    ("days since 0000-01-01 00:00:00", "proleptic_gregorian"),
    ("days since 2024-02-30", "360_day"),
])
@pytest.mark.parametrize("decode_times", [True, False], ids=["as-xarray-opens", "numbers"])
def test_model_times_of_long_runs_land_on_their_hours(st, path, tmp_path, root_log, units,
                                                      calendar, decode_times):
    file = tmp_path / "long.nc"
    times = model_numbers(LONG_RUN_HOURS, units, calendar)
    xr.Dataset({"PM2.5": (("time", "lat", "lon"), LONG_RUN_VALUES)},
               coords={"time": ("time", times, {"units": units, "calendar": calendar}),
                       "lat": [40.0], "lon": [255.0]}).to_netcdf(file)
    with warnings.catch_warnings():
        # xarray's own note, where it decodes the file, that it reads "1-1-1" as year 1
        warnings.filterwarnings("ignore", "Ambiguous reference date string")
        ds = xr.open_dataset(file, decode_times=decode_times)
    with ds:
        got, means = values_of(st, [ds], [station(40.0, -105.0, "A")], start="2024-06-01",
                               end="2024-06-02")
    assert got[0]["time"] == list(LONG_RUN_HOURS)
    assert got[0]["PM2.5"] == LONG_RUN_VALUES.ravel().tolist()
    assert means[0]["PM2.5"] == 23.5
    assert messages(root_log) == []


@pytest.mark.parametrize("units, calendar, name", [
    ("days since 2024-02-30", None, "standard"),
    ("days since 2024-02-30", "noleap", "noleap"),
    ("days since 0000-01-01 00:00:00", "julian", "julian"),   # no year 0
])
def test_a_reference_no_calendar_reads_stops_naming_units_and_calendar(st, root_log, units,
                                                                       calendar, name):
    attrs = {"units": units} | ({"calendar": calendar} if calendar else {})
    ds = grid().assign_coords(time=("time", np.arange(72.0), attrs))
    with pytest.raises(SystemExit) as excinfo:
        series(st, ds)
    exits_with(excinfo)
    (line,) = messages(root_log)
    assert line.startswith("Failed to extract time series for station S1 (idx=None): Time units "
                           f"'{units}' cannot be read in the '{name}' calendar: ")


def daily_360_day_file(directory):
    """A year of daily means in the "360_day" calendar, as several models write their daily
    output: day n of the year, at noon, holds n."""
    ds = xr.Dataset(
        {"PM2.5": (("time", "lat", "lon"), np.arange(360, dtype=np.float32).reshape(360, 1, 1))},
        coords={"time": ("time", np.arange(360) + 0.5, {"units": "days since 2023-01-01 00:00:00",
                                                         "calendar": "360_day"}),
                "lat": [10.0], "lon": [1.0]})
    path = directory / "daily_360.nc"
    ds.to_netcdf(path)
    return path


@pytest.mark.parametrize("start, end, days", [
    ("2023-06-01", "2023-06-03", {"2023-06-01": 150, "2023-06-02": 151, "2023-06-03": 152}),
    ("2023-03-01", "2023-03-02", {"2023-03-01": 60, "2023-03-02": 61}),   # after 30 February
])
@pytest.mark.parametrize("decode_times", [True, False], ids=["as-xarray-opens", "numbers"])
def test_a_360_day_year_gives_the_dates_of_the_period(st, path, tmp_path, root_log, decode_times,
                                                      start, end, days):
    with xr.open_dataset(daily_360_day_file(tmp_path), decode_times=decode_times) as ds:
        got, _ = values_of(st, [ds], [station(10.0, 1.0, "A")], start=start, end=end)
    hourly = pd.Series(got[0]["PM2.5"], index=pd.DatetimeIndex(got[0]["time"])).dropna()
    assert hourly.to_dict() == {pd.Timestamp(f"{day} 12:00"): n for day, n in days.items()}
    assert messages(root_log) == []


@pytest.mark.parametrize("decode_times", [True, False], ids=["as-xarray-opens", "numbers"])
def test_a_360_day_february_in_the_period_still_stops_the_run(st, path, tmp_path, root_log,
                                                              decode_times):
    with xr.open_dataset(daily_360_day_file(tmp_path), decode_times=decode_times) as ds:
        with pytest.raises(SystemExit) as excinfo:
            values_of(st, [ds], [station(10.0, 1.0, "A")], start="2023-02-27", end="2023-03-01")
    exits_with(excinfo)
    assert messages(root_log) == [
        "Failed to extract time series for station A (idx=0): Time 2023-02-29 12:00:00 of the "
        "'360_day' calendar is no date of the standard calendar"]


# ---------------------------------------------------------------------------------------------
# Stations on model grids: longitude conventions and the grid's edges


def field_of(lat, lon):
    """A model grid whose every value names its grid point, lon + 1000 * lat (the grid's own
    longitude), at each of the 72 hours of the period."""
    lat, lon = np.asarray(lat, float), np.asarray(lon, float)
    values = np.broadcast_to(lon + 1000.0 * lat[:, None], (72, lat.size, lon.size))
    return grid(lat=lat, lon=lon, values=values.copy())


def test_stations_of_a_0_360_grid_read_their_own_grid_points(st, path):
    ds = field_of([-10.0, 0.0, 10.0], [0.0, 90.0, 180.0, 270.0])
    globe = (-90.0, 90.0, -180.0, 180.0)
    coords = st.get_station_coords_from_obs([ds], "mod", globe, "Globe", None)
    assert [r["lon"] for r in coords[4:8]] == [0.0, 90.0, -180.0, -90.0]
    # The station run without a station file: the same stations, then their series.
    series, _ = st.read_station_data({}, [ds], START, LAST_HOUR, globe, "mod",
                                     variable="PM2.5")
    assert [e["site_id"] for e in series] == [r["site_id"] for r in coords]
    for entry, r in zip(series, coords):
        assert entry["PM2.5"] == [r["lon"] % 360 + 1000 * r["lat"]] * 72, r["site_id"]


@pytest.mark.parametrize("lon, station_lon, node_lon", [
    pytest.param(np.arange(0.0, 360.0, 1.0), -72.01, 288.0, id="global 0..360"),
    pytest.param(np.arange(230.0, 300.1, 0.5), -76.82, 283.0, id="regional 0..360"),
    pytest.param(np.arange(0.0, 360.0, 2.5), -0.4, 0.0, id="west of 0 on 0..360"),
    pytest.param(np.arange(0.0, 360.0, 2.5), 359.0, 0.0, id="in the seam of 0..360"),
    pytest.param(np.arange(-180.0, 180.0, 2.5), 179.5, -180.0, id="in the seam of -180..180"),
    pytest.param(np.arange(-180.0, 180.0, 2.5), 190.0, -170.0, id="east of 180 on -180..180"),
    pytest.param(np.arange(165.0, 180.1, 0.5), -179.9, 180.0, id="regional at the date line"),
])
def test_station_longitudes_in_the_grid_convention(st, path, lon, station_lon, node_lon):
    ds = field_of([40.0, 41.0, 42.0], lon)
    got, _ = values_of(st, [ds], [station(41.84, station_lon, "ABT147")], end=LAST_HOUR)
    assert got[0]["PM2.5"] == [node_lon + 1000 * 42.0] * 72


EUROPE = (np.arange(35.0, 70.5, 1.0), np.arange(-10.0, 30.5, 1.0))


@pytest.mark.parametrize("lat, lon, radius, at, node", [
    pytest.param(*EUROPE, 0.05, (-10.0, 5.0), None, id="6000 km south"),
    pytest.param(*EUROPE, 0.05, (34.5, 5.0), (35.0, 5.0), id="half a cell beyond the edge"),
    pytest.param(*EUROPE, 0.05, (34.4, 5.0), None, id="farther"),
    pytest.param(*EUROPE, 0.05, (50.0, 30.5), (50.0, 30.0), id="east edge"),
    pytest.param(*EUROPE, 0.05, (50.0, 30.6), None, id="beyond the east edge"),
    pytest.param(np.arange(-88.5, 89.0, 1.5), np.arange(0.0, 360.0, 1.5), 0.05, (-90.0, 0.0),
                 (-88.5, 0.0), id="the pole of a global grid"),
    pytest.param([50.0], [5.0], 0.5, (50.4, 5.3), (50.0, 5.0), id="one node, in the radius"),
    pytest.param([50.0], [5.0], 0.5, (51.0, 5.0), None, id="one node, beyond the radius"),
])
def test_stations_outside_the_grid_get_no_values(st, path, root_log, lat, lon, radius, at,
                                                 node):
    got, means = values_of(st, [field_of(lat, lon)], [station(*at, "far %s")],
                           end=LAST_HOUR, station_radius=radius)
    if node is None:
        assert np.isnan(got[0]["PM2.5"]).all() and np.isnan(means[0]["PM2.5"])
        assert messages(root_log, "WARNING") == [
            "No values for stations outside the grid (1): far %s"]
    else:
        assert got[0]["PM2.5"] == [node[1] + 1000 * node[0]] * 72
        assert messages(root_log, "WARNING") == []


def test_stations_outside_the_grid_are_named_once_per_call(st, path, root_log):
    ds = field_of(*EUROPE)
    outside = [station(-10.0 - k, 5.0, f"out{k}") for k in range(12)]
    got, _ = values_of(st, [ds, ds], outside[:3] + [station(50.0, 5.0, "in")] + outside[3:],
                       end=LAST_HOUR)
    assert got[3]["PM2.5"] == [50005.0] * 72
    assert messages(root_log, "WARNING") == [
        "No values for stations outside the grid (12): out0, out1, out2, out3, out4, out5, "
        "out6, out7, out8, out9 and 2 more"]
    assert series(st, ds, lat=-10.0, lon=5.0, site_id="S9") is None
    assert messages(root_log, "WARNING")[-1] == "No values for stations outside the grid (1): S9"


@pytest.mark.parametrize("lat, lon", [
    pytest.param(np.arange(70.0, 34.9, -0.25), np.arange(-10.0, 30.01, 0.25),
                 id="regional, north to south"),
    pytest.param(np.arange(-90.0, 90.1, 2.5), np.arange(-180.0, 180.0, 2.5), id="global"),
])
def test_grid_extraction_inside_a_180_grid_is_xarrays_nearest_sel(st, path, lat, lon):
    """Inside a -180..180 grid every station reads what sel(..., method="nearest") reads, bit
    for bit: random stations, stations midway between nodes and on the outer half cells."""
    rng = np.random.default_rng(11)
    values = rng.gamma(2.0, 5.0, (72, lat.size, lon.size)).astype(np.float32)
    values[rng.random(values.shape) < 0.1] = np.nan
    ds = grid(lat=lat, lon=lon, values=values)
    half_lat, half_lon = abs(lat[1] - lat[0]) / 2, (lon[1] - lon[0]) / 2
    lats = np.concatenate([rng.uniform(lat.min() - half_lat, lat.max() + half_lat, 150),
                           [lat[3] + half_lat, lat.min() - half_lat, lat.max() + half_lat]])
    lons = np.concatenate([rng.uniform(lon.min() - half_lon, lon.max() + half_lon, 150),
                           [lon[5] + half_lon, lon.min() - half_lon, lon.max() + half_lon]])
    stations = [station(float(a), float(o), f"s{i}") for i, (a, o) in enumerate(zip(lats, lons))]
    got, _ = values_of(st, [ds], stations, end=LAST_HOUR)
    for entry, a, o in zip(got, lats, lons):
        want = ds["PM2.5"].sel(lat=a, lon=o, method="nearest").to_series()
        want = want.reindex(HOURS_72).to_numpy(np.float32)
        np.testing.assert_array_equal(np.asarray(entry["PM2.5"], np.float32), want)


def observations(lat, lon):
    times = pd.date_range("2018-02-01", periods=3, freq="h")
    return records(["A"] * 3, times, [1.0, 2.0, 3.0], lat, lon)


@pytest.mark.parametrize("data_type, lat, radius, used", [
    ("ebas", 10.06, 0.05, False),
    ("mod", 10.06, 0.05, True),
    ("ebas", 10.5, 0.5, True),       # exactly at the radius
])
def test_observations_need_a_position_in_the_radius(st, data_type, lat, radius, used):
    ds = observations(lat, 1.0).rename({"PM2.5_density": "PM2.5" if data_type == "mod"
                                        else "PM2.5_density"})
    if data_type == "mod":
        ds = ds.rename(latitude="lat", longitude="lon")
    got, _ = values_of(st, [ds], [station(10.0, 1.0, "A")], data_type=data_type,
                       station_radius=radius)
    assert (got[0]["PM2.5"][:3] == [1.0, 2.0, 3.0]) is used


def test_nearest_position_is_handed_to_the_extraction(st, monkeypatch):
    calls = Spy(None)
    monkeypatch.setattr(st, "extract_station_timeseries", calls)
    three = records(["A", "B", "C"], ["2018-02-01"] * 3, [1.0, 2.0, 3.0],
                    [9.0, 10.5, 10.5], [1.0, 0.5, 1.5])
    one = xr.Dataset({"PM2.5_density": ("record", [1.0])},
                     coords={"latitude": 10.25, "longitude": 1.0})
    values_of(st, [three, one], [station(10.5, 1.0, b"X1")], data_type="ebas",
              station_radius=0.5, debug=1)
    (args1, kw1), (args2, kw2) = calls.calls
    assert args1[1] == 1 and type(args1[1]) is int   # the first of equal distances, at the radius
    assert args1[2:] == ("time", "PM2.5_density", 10.5, 1.0, "latitude", "longitude", b"X1",
                         "PM2.5", 0.5, START, END, 0)
    assert kw1 == {"debug": 1}
    assert args2[1] == 0                             # one position, in the radius


def test_dataset_skips_and_failures_are_per_dataset(st, root_log):
    ds = observations(10.0, 1.0)
    ds.encoding["source"] = "obs_20180201.nc"
    no_dim = xr.Dataset({"PM2.5_density": ((), 1.0)})
    other = xr.Dataset({"O3": ("record", [1.0])})
    stations = [station("north", 1.0, b"B%s"), station(10.0, 1.0, "A")]
    got, _ = values_of(st, [other, no_dim, ds], stations, data_type="ebas", debug=True)
    assert np.isnan(got[0]["PM2.5"]).all() and got[1]["PM2.5"][:3] == [1.0, 2.0, 3.0]
    lines = messages(root_log)
    assert "Skipping dataset - variable 'PM2.5_density' not found." in lines
    assert "No valid station dimension (None) for 'PM2.5_density': Frozen({})" in lines
    (warning,) = messages(root_log, "WARNING")
    assert warning.startswith("Could not process station B%s in dataset obs_20180201.nc: ")


def test_castnet_stations_carry_the_mapped_site_key(st):
    ds = xr.Dataset({"SO4_CONC": ("record", [1.0, 2.0]), "SITE_ID": ("record", ["A", "A"]),
                     "site_id": ("record", ["A", "A"]),
                     "DATEON": ("record", pd.date_range("2018-02-01", periods=2, freq="h"))},
                    coords={"LATITUDE": ("record", [10.0, 10.0]),
                            "LONGITUDE": ("record", [1.0, 1.0])})
    got, means = values_of(st, [ds], [station(10.0, 1.0, b"A")], data_type="castnet",
                           variable="SO4")
    assert got[0]["SITE_ID"] == "A" and got[0]["site_id"] == b"A"
    assert got[0]["SO4"][:2] == [1.0, 2.0] and means[0]["SO4"] == 1.5


def test_mapping_failure_ends_the_run(st, monkeypatch, root_log):
    monkeypatch.setattr(st, "get_variable_mapping", lambda **kw: {})
    with pytest.raises(SystemExit) as excinfo:
        values_of(st, [grid()], [station(10.0, 1.0)])
    exits_with(excinfo)
    assert messages(root_log, "ERROR") == [
        "Could not map variable 'PM2.5' for data_type 'mod': 'mapped_name'"]


@pytest.fixture(params=["whole datasets", "station by station"])
def path(request, st, monkeypatch):
    """Both ways through the datasets: the station module's own extraction, and a rebound one
    that the hourly extraction must ask station by station."""
    if request.param == "station by station":
        own = st.extract_station_timeseries
        monkeypatch.setattr(st, "extract_station_timeseries", lambda *a, **k: own(*a, **k))
    return request.param


def test_a_failing_dataset_names_the_first_station(st, root_log, path):
    late = grid(times=pd.date_range("2018-03-01", periods=3, freq="h"))
    stations = [station(None, 0.0, "skipped"), station(10.0, 0.0, "first %s"),
                station(11.0, 0.0, "second")]
    with pytest.raises(SystemExit):
        values_of(st, [grid(), late], stations)
    assert messages(root_log, "ERROR") == [
        "Failed to extract time series for station first %s (idx=None): "
        "Expected time range not found in dataset."]


def test_an_unsupported_structure_stops_the_run(st, root_log, path):
    flat = xr.Dataset({"PM2.5": ("time", [1.0, 2.0])},
                      coords={"time": pd.date_range("2018-02-01", periods=2, freq="h")})
    with pytest.raises(SystemExit):
        values_of(st, [grid(), flat], [station(10.0, 0.0, "S9")])
    assert messages(root_log) == [
        "[FATAL] Cannot extract data for station S9 \u2014 unsupported coordinate structure."]


def test_both_mapping_calls(st, monkeypatch):
    calls = []
    mapping = st.get_variable_mapping

    def spy(**kw):
        calls.append(kw)
        return mapping(**kw)

    monkeypatch.setattr(st, "get_variable_mapping", spy)
    values_of(st, [], [station(10.0, 0.0)], data_type="airnow")
    assert calls == [{"data_type": "airnow", "variable": "PM2.5"}, {"data_type": "airnow"}]


@pytest.mark.parametrize("kw, error, text", [
    ({"datasets": ()}, TypeError,
     "Argument 'datasets' has incorrect type (expected list, got tuple)"),
    ({"variable": 3}, TypeError, "Argument 'variable' has incorrect type (expected str, got int)"),
    ({"data_type": None}, TypeError,
     "Argument 'data_type' has incorrect type (expected str, got NoneType)"),
    ({"station_radius": "0.1"}, TypeError, "must be real number, not str"),
    ({"model_level": False}, TypeError,
     "Argument 'model_level' has incorrect type (expected int, got bool). "
     "Subclasses of built-in types are not accepted here."),
])
def test_values_entry_checks(st, kw, error, text):
    args = dict(datasets=[], station_coords=[], variable="PM2.5", start_date=START,
                end_date=END, data_type="mod")
    args.update(kw)
    with pytest.raises(error) as excinfo:
        st.extract_station_values(**args)
    assert str(excinfo.value) == text


# ---------------------------------------------------------------------------------------------
# The whole-dataset extraction against station-by-station calls


def same(a, b):
    """Equal values of equal types, NaN equal to NaN."""
    if type(a) is not type(b):
        return False
    if isinstance(a, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, float) and np.isnan(a):
        return np.isnan(b)
    return a == b


def mixed_inputs(tmp_path):
    rng = np.random.default_rng(5)
    times = pd.date_range("2018-01-31 18:00", periods=80, freq="h")
    lat32 = np.linspace(9.0, 13.0, 9).astype(np.float32)
    field = rng.random((80, 9, 7)).astype(np.float32)
    field[rng.random(field.shape) < 0.2] = np.nan
    model = grid(times=times, lat=lat32, lon=np.linspace(-1.0, 5.0, 7), values=field)
    repeated = grid(times=times[[0, 1, 1, 2, 40, 40, 41]], lat=[10.0, 11.0], lon=[1.0, 2.0],
                    values=rng.random((7, 2, 2)), dtype=np.float64)
    levels = grid(times=times[::3], lat=[10.0, 12.0], lon=[0.0, 4.0],
                  values=rng.random((27, 2, 2, 2)), levels=[1000.0, 500.0])
    (model * 2 + 1).isel(time=slice(30, 60)).to_netcdf(tmp_path / "model.nc")
    lazy = xr.open_dataset(tmp_path / "model.nc")
    stations = [station(10.2, 0.9, "a"), station(None, 1.0, "none"),
                station(np.float32(12.4), 3.3, "f32"), station(10, 2, b"int"),
                station(10.2, 0.9, "same"), station(40.0, 40.0, "far")]
    return [model, repeated, levels, lazy], stations


def obs_inputs(tmp_path):
    times = pd.date_range("2018-02-01", periods=30, freq="2h")
    recs = records(["a", "b", "a", "c", "a"] * 6, times, np.arange(30.0),
                   [10.2, 11.0, 10.2, 12.4, 10.2] * 6, [0.9, 2.0, 0.9, 3.3, 0.9] * 6)
    near = rows(times.repeat(2), np.arange(60.0), [10.21, 12.41] * 30, [0.9, 3.3] * 30,
                dim="time")
    stations = [station(10.2, 0.9, "a"), station(12.4, 3.3, "c"), station(11.0, 2.0, "b"),
                station(None, 1.0, "none")]
    return [recs, near], stations


def site_inputs(tmp_path):
    """Hourly files of station records: ids that two sites share, sites missing from a file,
    repeated times and times between the hours, NaN values, a site without a position, one file
    written as classic NetCDF and opened again."""
    rng = np.random.default_rng(50)
    sites = list(zip(["a", "b", "a", "c", "d", "e"], [10.0, 10.5, 11.0, 11.5, 12.0, NAN],
                     [1.0, 1.5, 2.0, 2.5, 3.0, 3.5]))
    datasets = []
    for hours in [[0, 1, 1, 2], [24, 24.5, 25, 25], [47, 48, 48, 70]]:
        kept = [site for site in sites if rng.random() < 0.8]
        values = rng.gamma(2.0, 1.0, (len(hours), len(kept)))
        values[rng.random(values.shape) < 0.2] = NAN
        datasets.append(site_file(kept, hours, values))
    datasets[1]["time"].encoding["dtype"] = "float64"
    datasets[1].to_netcdf(tmp_path / "sites.nc", format="NETCDF3_CLASSIC")
    datasets[1] = xr.open_dataset(tmp_path / "sites.nc")
    stations = [station(a, o, i) for i, a, o in sites[:5]]
    stations += [station(10.2, 1.0, "near a"), station(12.5, 3.5, "e"), station(None, 1.0, "none")]
    return datasets, stations


@pytest.mark.parametrize("inputs, data_type, variable", [
    (mixed_inputs, "mod", "PM2.5"), (obs_inputs, "ebas", "PM2.5"),
    (lambda tmp_path: network(), "castnet", "SO4"), (site_inputs, "airnow", "PM2.5")])
def test_whole_dataset_extraction_equals_station_by_station(st, monkeypatch, caplog, tmp_path,
                                                             inputs, data_type, variable):
    datasets, stations = inputs(tmp_path)
    caplog.set_level(logging.DEBUG)
    fast = values_of(st, datasets, stations, data_type=data_type, station_radius=0.3,
                     variable=variable, debug=True)
    fast_log = [(r.levelname, r.getMessage()) for r in caplog.records if r.name == "root"]
    caplog.clear()
    own = st.extract_station_timeseries
    monkeypatch.setattr(st, "extract_station_timeseries", lambda *a, **k: own(*a, **k))
    slow = values_of(st, datasets, stations, data_type=data_type, station_radius=0.3,
                     variable=variable, debug=True)
    slow_log = [(r.levelname, r.getMessage()) for r in caplog.records if r.name == "root"]
    assert fast_log == slow_log
    for fast_entries, slow_entries in zip(fast, slow):
        assert len(fast_entries) == len(slow_entries) > 0
        for a, b in zip(fast_entries, slow_entries):
            assert list(a) == list(b)
            for key in a:
                assert same(a[key], b[key]), key
    assert any(not np.isnan(v).all() for v in (e[variable] for e in fast[0]))


# ---------------------------------------------------------------------------------------------
# Observation records of a network: each station takes the records at positions near it


def castnet_file(records, day="2018-02-01"):
    """A daily castnet file as the observation loader returns it: records along DATEON, each
    with its site id, coordinates and SO4 value. `records` are (site, lat, lon, hour, value) in
    file order, the hour counted from `day` 00:00."""
    site, lat, lon, hour, value = zip(*records)
    times = pd.Timestamp(day) + pd.to_timedelta(np.asarray(hour, float), unit="h")
    ds = xr.Dataset({"SITE_ID": ("DATEON", np.asarray(site, object)),
                     "SO4_CONC": ("DATEON", np.asarray(value, float))},
                    coords={"DATEON": times.values.astype("datetime64[us]"),
                            "LATITUDE": ("DATEON", np.asarray(lat, float)),
                            "LONGITUDE": ("DATEON", np.asarray(lon, float))})
    ds["DATEON"].attrs.update(units="days since 1980-01-01 00:00:00", calendar="standard")
    return ds


def network_values(st, datasets, stations, **kw):
    got, means = values_of(st, datasets, stations, data_type="castnet", variable="SO4", **kw)
    assert [e["site_id"] for e in got] == [s["site_id"] for s in stations]
    return [e["SO4"] for e in got], [m["SO4"] for m in means]


def at_hours(values):
    """72 hourly values: those given by hour, NaN elsewhere."""
    row = np.full(72, np.nan, dtype=np.float32)
    row[list(values)] = list(values.values())
    return row


NAN = float("nan")
# Around a station at (10, 1): D nearest, then A, B and C all 0.25 away (record order decides
# among them, a NaN first at its hour included), E exactly at the radius 0.5, F just beyond.
TIES = [("A", 10.0, 1.25, 1, NAN), ("B", 10.0, 0.75, 1, 21.0), ("B", 10.0, 0.75, 5, 25.0),
        ("A", 10.0, 1.25, 0, 10.0), ("B", 10.0, 0.75, 0, 20.0), ("B", 10.0, 0.75, 2, 22.0),
        ("A", 10.0, 1.25, 2, 12.0), ("A", 10.0, 1.25, 5, 15.0), ("D", 10.125, 1.0, 2, 32.0),
        ("E", 10.0, 1.5, 3, 43.0), ("F", 10.0, 1.5000001, 4, 54.0), ("C", 10.25, 1.0, 4, 64.0)]


def farthest_first(lons):
    """Four positions at 10 N, in file order from the farthest: P4 (beyond 0.4 of the station),
    P3 with hours 0 to 2, P2 with hours 0 and 1, P1 (nearest) with hour 0."""
    p1, p2, p3, p4 = lons
    return [("P4", 10.0, p4, 3, 43.0)] + [("P3", 10.0, p3, h, 30.0 + h) for h in range(3)] + [
        ("P2", 10.0, p2, h, 20.0 + h) for h in range(2)] + [("P1", 10.0, p1, 0, 10.0)]


ACROSS = {0: 10.0, 1: 21.0, 2: 32.0}   # each hour from the nearest position that has it


@pytest.mark.parametrize("files, stations, radius, expected, lines", [
    pytest.param([TIES], [station(10.0, 1.0, "S")], 0.5,
                 [{0: 10.0, 2: 32.0, 3: 43.0, 4: 64.0, 5: 25.0}], [], id="ties in distance"),
    pytest.param([farthest_first([-179.95, 179.7, -179.75, -179.6])],
                 [station(10.0, 179.9, "W")], 0.4, [ACROSS], [], id="across the date line"),
    pytest.param([farthest_first([0.05, 359.7, 0.25, 359.4])],
                 [station(10.0, -0.1, "W"), station(10.0, 359.9, "E")], 0.4, [ACROSS, ACROSS], [],
                 id="across the zero meridian, positions in 0..360"),
    pytest.param([[("S", 10.0, 1.0, -1, 1.0), ("S", 10.0, 1.0, 0, 2.0), ("S", 10.0, 1.0, 71, 3.0),
                   ("S", 10.0, 1.0, 72, 4.0), ("T", 20.0, 5.0, -2, 5.0),
                   ("T", 20.0, 5.0, 72, 6.0)]],
                 [station(10.0, 1.0, "S"), station(20.0, 5.0, "T")], 0.05,
                 [{0: 2.0, 71: 3.0}, {}],
                 ["[NO MATCH] No records within radius for station T"], id="outside the period"),
    pytest.param([[("X", 10.0, 1.0, 0, 1.0), ("Y", 10.0, 1.0, 1, 12.0), ("X", 10.0, 1.0, 1, 2.0),
                   ("Y", 10.0, 1.0, 2, NAN), ("X", 10.0, 1.0, 2, 3.0),
                   ("Y", 10.0, 1.0, 3, 14.0)]],
                 [station(10.0, 1.0, "X"), station(10.0, 1.0, "Y")], 0.05,
                 [{0: 1.0, 1: 12.0, 3: 14.0}] * 2, [], id="two ids at one position"),
    pytest.param([[("S", 10.0, 1.0, 0, 1.0), ("Z", NAN, 2.0, 1, 9.0)],
                  [("S", 10.0, 1.0, 24, 2.0), ("Z", 11.0, NAN, 24, 9.0)],
                  [("S", 10.0, 1.0, 48, 3.0), ("Z", 11.0, 2.0, 48, 9.0)]],
                 [station(10.0, 1.0, "S"), station(11.0, 2.0, "Z")], 0.05,
                 [{0: 1.0, 24: 2.0, 48: 3.0}, {48: 9.0}],
                 ["Records of dataset unknown left out: 1 of 2 has no 'LATITUDE' or "
                  "'LONGITUDE'"] * 2, id="a record with NaN coordinates"),
    pytest.param([[("S", 10.0, 1.0, 0, 1.0)], [("T", 20.0, 5.0, 24, 2.0)],
                  [("S", 10.0, 1.0, 48, 3.0), ("T", 20.0, 5.0, 48, 4.0)]],
                 [station(10.0, 1.0, "S"), station(20.0, 5.0, "T"), station(40.0, 9.0, "far")],
                 0.05, [{0: 1.0, 48: 3.0}, {24: 2.0, 48: 4.0}, {}], [],
                 id="a dataset without the station"),
])
def test_network_records_by_position(st, root_log, files, stations, radius, expected, lines):
    """Each station takes, per file, the records within the radius in the period, nearest
    first (equal distances in record order), the first record of each hour; a file whose
    nearest position lies beyond the radius gives the station nothing, without a line. A record
    with a NaN coordinate has no position: it is never the nearest, never within the radius."""
    datasets = [castnet_file(records) for records in files]
    got, means = network_values(st, datasets, stations, station_radius=radius)
    for values, mean, want in zip(got, means, expected):
        np.testing.assert_array_equal(np.asarray(values, np.float32), at_hours(want))
        assert mean == pytest.approx(np.mean(list(want.values())) if want else NAN, nan_ok=True)
    assert messages(root_log, "WARNING") == lines


def test_a_model_station_without_rows_in_the_radius_is_named(st, root_log):
    """Model rows serve whatever the nearest distance, so a station far from all of them reaches
    the selection of its rows, which names it."""
    ds = mesh([10.0, 10.25], [1.0, 1.0])
    got, _ = values_of(st, [ds], [station(10.0, 1.0, "near"), station(12.0, 1.0, b"far")],
                       station_radius=0.3)
    assert got[0]["PM2.5"] == [float(h) for h in range(72)]
    assert np.isnan(got[1]["PM2.5"]).all()
    assert messages(root_log, "WARNING") == [
        "[NO MATCH] No records within radius for station b'far'"]


def network(seed=46, n_sites=40, files=3):
    """Daily castnet files of sites on a lattice of eighths of a degree near the date line (many
    exact ties, sites sharing a position, both names of the date line), each file's records
    shuffled, some missing, NaN, off the hour or outside the period, one record of the third
    file without a latitude; and the stations: the sites, integer, far and 0..360 ones."""
    rng = np.random.default_rng(seed)
    lats = 10.0 + 0.125 * rng.integers(0, 6, n_sites)
    lons = np.array([179.625, 179.75, 179.875, 180.0, -180.0, -179.875, -179.75])[
        rng.integers(0, 7, n_sites)]
    datasets = []
    for day in range(files):
        records = [(f"N{k:02d}", lats[k], lons[k], h + rng.choice([0.0, 0.0, 0.0, 0.5, 30.0]),
                    rng.gamma(2.0, 1.0)) for k in range(n_sites) for h in range(24)
                   if rng.random() > 0.1]
        records = [(s, a, o, h, NAN if rng.random() < 0.05 else v) for s, a, o, h, v in records]
        if day == 2:
            records[5] = ("N99", NAN) + records[5][2:]
        order = rng.permutation(len(records))
        datasets.append(castnet_file([records[i] for i in order],
                                     day=f"2018-02-{day + 1:02d}"))
    stations = [station(float(a), float(o), f"N{k:02d}") for k, (a, o) in
                enumerate(zip(lats, lons))]
    stations += [station(10, 180, "int"), station(10.25, 180.125, "east of 180"),
                 station(10.3, -179.8, "between"), station(40.0, 9.0, "far")]
    return datasets, stations


def literal_selection(datasets, stations, radius, hours):
    """Station by station and file by file, with plain numpy: the nearest of the positions
    (records with both coordinates) decides whether the file is read; then its records in the
    period within the radius, stably sorted by distance, the first of each time, a value that is
    not NaN going in."""
    out = np.full((len(stations), len(hours)), np.nan, dtype=np.float32)
    lines = []
    for i, s in enumerate(stations):
        for ds in datasets:
            lat, lon = ds["LATITUDE"].values, ds["LONGITUDE"].values
            apart = np.mod(np.abs(lon - s["lon"]), 360)
            distance = np.sqrt((lat - s["lat"]) ** 2 + np.minimum(apart, 360 - apart) ** 2)
            placed = ~np.isnan(distance)
            if not placed.any() or not distance[placed].min() <= radius:
                continue
            times = pd.DatetimeIndex(ds["DATEON"].values)
            inside = (times >= hours[0]) & (times < hours[-1] + pd.Timedelta(hours=1))
            near = np.flatnonzero(inside & (distance <= radius))
            near = near[np.argsort(distance[near], kind="stable")]
            if not near.size:
                lines.append(f"[NO MATCH] No records within radius for station {s['site_id']}")
            seen = set()
            for r in near:
                if times[r] in seen or times[r] not in hours:
                    continue
                seen.add(times[r])
                value = np.float32(ds["SO4_CONC"].values[r])
                if not np.isnan(value):
                    out[i, hours.get_loc(times[r])] = value
    return out, lines


@pytest.mark.parametrize("radius", [0.05, 0.125, 0.3])
def test_network_records_equal_a_literal_selection(st, root_log, radius):
    datasets, stations = network()
    got, _ = network_values(st, datasets, stations, station_radius=radius)
    want, lines = literal_selection(datasets, stations, radius, HOURS_72)
    np.testing.assert_array_equal(np.asarray(got, np.float32), want)
    assert [m for m in messages(root_log, "WARNING") if m.startswith("[NO MATCH]")] == lines
    assert 0 < np.isnan(want).mean() < 1


def site_file(sites, hours, values, day="2018-02-01", ids=lambda ids: np.asarray(ids, object),
              dtype=float):
    """An hourly network's file of station records: PM2.5 over (time, site), the site ids and
    coordinates along site. `sites` are (id, lat, lon) in file order, `hours` the file's times
    counted from `day` 00:00, `values` one row of site values per time."""
    site_ids, lats, lons = zip(*sites)
    times = pd.Timestamp(day) + pd.to_timedelta(np.asarray(hours, float), unit="h")
    ds = xr.Dataset({"PM2.5": (("time", "site"), np.asarray(values, float))},
                    coords={"time": times.values, "site_id": ("site", ids(site_ids)),
                            "latitude": ("site", np.asarray(lats, dtype)),
                            "longitude": ("site", np.asarray(lons, dtype))})
    ds["time"].encoding["units"] = f"hours since {day} 00:00:00"
    ds.encoding["source"] = f"airnow_{times[0]:%Y%m%d%H}.nc"
    return ds


def as_castnet(sites, hours, values, dtype=float):
    """The same records in a castnet file: one record per site and time, sites first."""
    ds = castnet_file([(site, lat, lon, hour, row[k]) for k, (site, lat, lon) in enumerate(sites)
                       for hour, row in zip(hours, values)])
    ds = ds.assign_coords(LATITUDE=ds["LATITUDE"].astype(dtype),
                          LONGITUDE=ds["LONGITUDE"].astype(dtype))
    ds.encoding["source"] = f"castnet_20180201_{hours[0]:02d}.csv"
    return ds


# Three files of the same four sites: T lacks its latitude and U its longitude in the first, Z
# its latitude in every one; the third has no site with both coordinates.
WITHOUT = [([("S", 10.0, 1.0), ("T", NAN, 2.0), ("U", 12.0, NAN), ("Z", NAN, 4.0)], [0],
            [[1.0, 2.0, 3.0, 9.0]]),
           ([("S", 10.0, 1.0), ("T", 11.0, 2.0), ("U", 12.0, 3.0), ("Z", NAN, 4.0)], [1],
            [[11.0, 12.0, 13.0, 19.0]]),
           ([("S", NAN, 1.0), ("T", 11.0, NAN), ("U", NAN, NAN), ("Z", NAN, 4.0)], [2],
            [[21.0, 22.0, 23.0, 29.0]])]


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("make, kw, names, source", [
    pytest.param(as_castnet, {"data_type": "castnet", "variable": "SO4"},
                 "'LATITUDE' or 'LONGITUDE'", "castnet_20180201_0{}.csv", id="castnet records"),
    pytest.param(site_file, {"data_type": "airnow"}, "'latitude' or 'longitude'",
                 "airnow_201802010{}.nc", id="hourly site records"),
])
def test_records_without_a_coordinate_are_never_the_nearest(st, path, root_log, make, kw, names,
                                                            source, dtype):
    """A record without a latitude or longitude neither costs its file the stations near the
    other records, nor is within any radius; each file says how many of its records it left
    out so, once."""
    datasets = [make(*f, dtype=dtype) for f in WITHOUT]
    stations = [station(10.0, 1.0, "S"), station(11.0, 2.0, "T"), station(12.0, 3.0, "U"),
                station(13.0, 4.0, "Z")]
    got, _ = values_of(st, datasets, stations, **kw)
    expected = [{0: 1.0, 1: 11.0}, {1: 12.0}, {1: 13.0}, {}]
    for entry, want in zip(got, expected):
        np.testing.assert_array_equal(np.asarray(entry[kw.get("variable", "PM2.5")], np.float32),
                                      at_hours(want))
    assert messages(root_log, "WARNING") == [
        f"Records of dataset {source.format(k)} left out: {n} of 4 {verb} no {names}"
        for k, n, verb in [(0, 3, "have"), (1, 1, "has"), (2, 4, "have")]]


def test_a_loaded_castnet_record_without_a_latitude_is_named_with_its_file(st, tmp_path,
                                                                           root_log):
    """Daily castnet files as the loader returns them, one record of the second day without a
    latitude: the other records of that day keep serving their stations, and the one line names
    the file."""
    from zeb.py.ingest import load_observations

    for day in (1, 2, 3):
        rows = [["AAA111", 40.0, -100.0, 1000.0, 10.0 + day],
                ["BBB222", 41.0, -101.0, 1100.0, 20.0 + day],
                ["CCC333", 42.0, -102.0, 1200.0, 30.0 + day]]
        if day == 2:
            rows[0][1] = None
        write_castnet_day(tmp_path, day, rows)
    loaded = load_observations(str(tmp_path / "obs"), dt.datetime(2024, 1, 1),
                               dt.datetime(2024, 1, 3, 23), "castnet")
    datasets = [loaded[k] for k in sorted(loaded)]
    stations = [station(40.0, -100.0, "AAA111"), station(41.0, -101.0, "BBB222"),
                station(42.0, -102.0, "CCC333")]
    got, _ = network_values(st, datasets, stations, start=dt.date(2024, 1, 1),
                            end=dt.date(2024, 1, 3))
    for values, want in zip(got, [{0: 11.0, 48: 13.0}, {0: 21.0, 24: 22.0, 48: 23.0},
                                  {0: 31.0, 24: 32.0, 48: 33.0}]):
        np.testing.assert_array_equal(np.asarray(values, np.float32), at_hours(want))
    day_two = tmp_path / "obs" / "castnet" / "2024" / "castnet_20240102.csv"
    assert messages(root_log, "WARNING") == [
        f"Records of dataset {day_two} left out: 1 of 3 has no 'LATITUDE' or 'LONGITUDE'"]


def test_a_model_site_without_a_coordinate_is_not_taken(st, path, root_log):
    """A model's station records serve whatever the distance, but never from a site that has no
    position."""
    ds = by_site()
    ds["lat"] = ("site", [NAN, 20.0, 30.0])
    got, _ = values_of(st, [ds], [station(20.2, 1.9, "B")], end=LAST_HOUR, station_radius=0.5)
    assert got[0]["PM2.5"] == (1000.0 + np.arange(72.0)).tolist()
    assert messages(root_log, "WARNING") == [
        "Records of dataset unknown left out: 1 of 3 has no 'lat' or 'lon'"]


def unplaced(make, source):
    ds = make()
    ds.encoding["source"] = source
    return ds


def left_out(n):
    return f"{n} of {n} {'has' if n == 1 else 'have'} no 'lat' or 'lon'"


# Model station files in which no record has both a latitude and a longitude, and how their
# line says so.
UNPLACED = [
    pytest.param(lambda: by_site().assign_coords(lat=("site", [NAN] * 3)), left_out(3),
                 id="(time, site)"),
    pytest.param(lambda: by_site().assign_coords(lat=("site", [NAN, 20.0, NAN]),
                                                 lon=("site", [1.0, NAN, NAN])), left_out(3),
                 id="each lacks one"),
    pytest.param(lambda: model_records(["A", "B"], [NAN, NAN], [1.0, 2.0]), left_out(6),
                 id="records"),
    pytest.param(lambda: model_records(["A", "B"], np.float32([NAN, NAN]), np.float32([1, 2])),
                 left_out(6), id="records, float32"),
    pytest.param(lambda: model_records(["A"], [0.0], [0.0]).assign_coords(lat=NAN, lon=1.0),
                 left_out(1), id="one position given once"),
    pytest.param(lambda: model_records(["A", "B"], [0.0, 0.0], [1.0, 2.0]).assign_coords(lat=NAN),
                 left_out(6), id="a missing latitude given once"),
    pytest.param(lambda: model_records(["A", "B"], [0.0, 0.0], [1.0, 2.0]).drop_vars("lon"),
                 "it has no 'lat' or 'lon'", id="no longitudes"),
    pytest.param(lambda: model_records(["A", "B"], [0.0, 0.0], [1.0, 2.0]).drop_vars(
                     ["lat", "lon"]), "it has no 'lat' or 'lon'", id="no coordinates"),
    pytest.param(lambda: by_site().assign_coords(lat=(("time", "site"), np.full((72, 3), 20.0))),
                 "its 'lat' and 'lon' give no position per record", id="positions over time"),
]


@pytest.mark.parametrize("bad_first", [True, False], ids=["bad first", "bad last"])
@pytest.mark.parametrize("make, line", UNPLACED)
def test_a_model_file_without_positions_gives_no_station_a_value(st, path, root_log, make, line,
                                                                  bad_first):
    """Such a file is named once and left out; the run goes on with the other model files."""
    good = unplaced(by_site, "good.nc")
    bad = unplaced(make, "bad.nc")
    stations = [station(20.2, 1.9, "B"), station(29.9, 3.0, "C")]
    got, means = values_of(st, [bad, good] if bad_first else [good, bad], stations,
                           end=LAST_HOUR, station_radius=0.5)
    assert [e["PM2.5"] for e in got] == [(1000.0 * k + np.arange(72.0)).tolist() for k in (1, 2)]
    assert [m["PM2.5"] for m in means] == [1035.5, 2035.5]
    assert messages(root_log, "WARNING") == [f"Records of dataset bad.nc left out: {line}"]


def test_a_model_latitude_given_once_is_every_records(st, path, root_log):
    """Records that each give their longitude beside one latitude for the file are placed."""
    ds = model_records(["A", "B"], [0.0, 0.0], [1.0, 2.0]).assign_coords(lat=20.0)
    got, _ = values_of(st, [ds], [station(20.2, 1.9, "B")], end=LAST_HOUR, station_radius=0.5)
    np.testing.assert_array_equal(got[0]["PM2.5"], at_hours({0: 100.0, 1: 101.0, 2: 102.0}))
    assert messages(root_log, "WARNING") == []


@pytest.mark.parametrize("lat, lines", [
    pytest.param(20.0, [], id="within the radius"),
    pytest.param(21.0, ["Station B: the model station used lies 1.00 degrees away, beyond "
                        "station_radius 0.5; its values are taken all the same"],
                 id="beyond it"),
])
def test_a_model_position_given_once_is_every_records(st, path, root_log, lat, lines):
    """A model file of one station whose position is given once serves whatever the distance,
    as the same records with a position each do."""
    ds = model_records(["A", "A"], [0.0, 0.0], [0.0, 0.0]).assign_coords(lat=lat, lon=2.0)
    got, _ = values_of(st, [ds], [station(20.0, 2.0, "B")], end=LAST_HOUR, station_radius=0.5)
    np.testing.assert_array_equal(got[0]["PM2.5"], at_hours({0: 0.0, 1: 1.0, 2: 2.0}))
    assert messages(root_log, "WARNING") == lines


# ---------------------------------------------------------------------------------------------
# Hourly files of station records: values over (time, site), the site ids and positions along
# site

# A and A2 share one id: a station near either takes both sites' values, A's first, the first
# value of each hour (A's NaN at hour 0 included). B is missing from the second file, whose
# first hour comes twice (the first value wins, a NaN too) and whose last time lies between the
# hours; the third file's value wins where it has one.
SITES = [([("A", 10.0, 1.0), ("B", 11.0, 2.0), ("C", 12.0, 3.0), ("A", 13.0, 4.0)], [0, 1],
          [[NAN, 2.0, 3.0, 5.0], [1.5, 2.5, 3.5, 5.5]]),
         ([("A", 10.0, 1.0), ("C", 12.0, 3.0)], [24, 24, 25.5],
          [[7.0, NAN], [8.0, 31.0], [9.0, 32.0]]),
         ([("A", 10.0, 1.0), ("B", 11.0, 2.0)], [1], [[100.0, NAN]])]
SITE_STATIONS = [station(10.0, 1.0, "A"), station(11.0, 2.0, "B"), station(12.0, 3.0, "C"),
                 station(13.0, 4.0, "A2"), station(40.0, 9.0, "far")]
SITE_VALUES = [{1: 100.0, 24: 7.0}, {0: 2.0, 1: 2.5}, {0: 3.0, 1: 3.5}, {1: 1.5}, {}]


@pytest.mark.parametrize("ids", [
    pytest.param(lambda ids: np.asarray(ids), id="text"),
    pytest.param(lambda ids: np.asarray(ids, object), id="text objects"),
    pytest.param(lambda ids: np.asarray([i.encode() for i in ids]), id="bytes"),
    pytest.param(lambda ids: np.asarray([i.encode() for i in ids], object), id="bytes objects"),
    pytest.param(lambda ids: np.asarray([ord(i[0]) for i in ids]), id="numbers"),
    pytest.param(lambda ids: np.asarray([ord(i[0]) + 0.5 for i in ids]), id="fractions"),
])
def test_hourly_site_records(st, path, root_log, ids):
    datasets = [site_file(*f, ids=ids) for f in SITES]
    got, means = values_of(st, datasets, SITE_STATIONS, data_type="airnow")
    for entry, mean, want in zip(got, means, SITE_VALUES):
        np.testing.assert_array_equal(np.asarray(entry["PM2.5"], np.float32), at_hours(want))
        assert mean["PM2.5"] == pytest.approx(np.mean(list(want.values())) if want else NAN,
                                              nan_ok=True)
    assert messages(root_log, "WARNING") == [
        "Values of 'PM2.5' in dataset airnow_2018020200.nc left out: 1 time in the period lies "
        "off the hourly axis (first: 2018-02-02 01:30:00)"]


def test_an_hourly_site_file_outside_the_period_stops_the_run(st, path, root_log):
    late = site_file(*SITES[2], day="2018-03-01")
    with pytest.raises(SystemExit) as excinfo:
        values_of(st, [site_file(*SITES[0]), late], SITE_STATIONS, data_type="airnow")
    exits_with(excinfo)
    assert messages(root_log) == ["Failed to extract time series for station A (idx=0): "
                                  "Expected time range not found in dataset."]


# ---------------------------------------------------------------------------------------------
# Model layouts: what the extraction reads, and the one line for what it leaves out


def mesh(lats, lons, dims=("ncol",), name="PM2.5", source="mesh.nc"):
    """Model values at positions with their own lat and lon (an unstructured mesh's columns,
    or a curvilinear grid when `dims` has two names): at hour h, position k holds
    1000 * k + h."""
    lats, lons = np.asarray(lats, float), np.asarray(lons, float)
    k = np.arange(lats.size).reshape(lats.shape)
    values = 1000.0 * k[None] + np.arange(72.0).reshape((72,) + (1,) * lats.ndim)
    ds = xr.Dataset({name: (("time",) + dims, values)},
                    coords={"time": HOURS_72, "lat": (dims, lats), "lon": (dims, lons)})
    ds.encoding["source"] = source
    return ds


def model_records(sites, lats, lons, hours=3):
    """A model's station file along "record": each site's first hours, site k holding
    100 * k + h."""
    n = len(sites)
    return xr.Dataset(
        {"PM2.5": ("record", [100.0 * k + h for k in range(n) for h in range(hours)]),
         "site_id": ("record", np.repeat(sites, hours)),
         "time": ("record", np.tile(HOURS_72[:hours].values, n))},
        coords={"lat": ("record", np.repeat(lats, hours)),
                "lon": ("record", np.repeat(lons, hours))})


def wrapped_apart(a, b):
    """Longitudes apart the short way, by the signed difference brought into [-180, 180)."""
    return np.abs((np.asarray(a, float) - b + 540.0) % 360.0 - 180.0)


def field_with(dims, sizes, coords, name="PM2.5", units=None):
    """A model field of ones over `dims`; the time axis of the period, lat 10 and 11, lon 1 and
    2 unless `coords` says otherwise."""
    coords = {"time": HOURS_72, "lat": [10.0, 11.0], "lon": [1.0, 2.0], **coords}
    shape = tuple(sizes.get(d, len(coords[d]) if d in coords else 1) for d in dims)
    ds = xr.Dataset({name: (dims, np.ones(shape), {"units": units} if units else {})},
                    coords={d: v for d, v in coords.items() if v is not None})
    ds.encoding["source"] = "model.nc"
    return ds


def off_axis(n, first):
    return (f"Values of 'PM2.5' in dataset model.nc left out: {n} times in the period lie off "
            f"the hourly axis (first: {first})")


def kept(dims):
    return (f"Values of 'PM2.5' in dataset model.nc left out: a station's selection keeps "
            f"{dims} beside time; levels are taken along 'plev', 'mlev' or 'ml' only")


HALF_PAST = field_with(("time", "lat", "lon"), {}, {"time": HOURS_72 + pd.Timedelta("30min")})
# Day one on its hours, the two days after stamped at their middle.
HALF_PAST_LATER = field_with(("time", "lat", "lon"), {}, {"time": HOURS_72[:24].append(
    HOURS_72[24:] + pd.Timedelta("30min"))})
LEV = field_with(("time", "lev", "lat", "lon"), {}, {"lev": [1000.0, 850.0, 500.0]})


def float32_days():
    """The period's hours as float32 day counts: most miss their hour by seconds."""
    days = ((HOURS_72 - pd.Timestamp("2018-01-01")) / pd.Timedelta("1D")).to_numpy()
    stored = days.astype(np.float32)
    ds = field_with(("time", "lat", "lon"), {}, {})
    ds = ds.assign_coords(time=("time", stored, {"units": "days since 2018-01-01"}))
    ds["PM2.5"].values[:] = np.arange(72.0)[:, None, None]
    # Each count lands on its nearest millisecond; those on a whole hour keep their value.
    landed = pd.Timestamp("2018-01-01") + pd.to_timedelta(
        np.round(stored.astype(np.float64) * 86_400_000).astype(np.int64), unit="ms")
    on_hour = np.asarray(landed == landed.floor("h"))
    expected = np.full(72, np.nan)
    expected[np.asarray(landed[on_hour].floor("h") - HOURS_72[0]) // np.timedelta64(1, "h")] = (
        np.arange(72.0)[on_hour])
    return ds, expected, off_axis((~on_hour).sum(), landed[~on_hour].min())


@pytest.mark.parametrize("make, stations, kw, expected, warnings", [
    pytest.param(lambda: field_with(("time", "lev", "lat", "lon"), {}, {"lev": [1.0, 2.0]}),
                 [station(10.0, 1.0, "A"), station(11.0, 2.0, "B")], {}, [np.nan, np.nan],
                 [kept("the dimension 'lev'")] * 2, id="lev"),
    pytest.param(lambda: field_with(("time", "level", "lat", "lon"), {"level": 3}, {}),
                 [station(10.0, 1.0, "A")], {}, [np.nan], [kept("the dimension 'level'")] * 2,
                 id="level without values"),
    pytest.param(lambda: field_with(("time", "z", "member", "lat", "lon"),
                                    {"z": 2, "member": 4}, {}),
                 [station(10.0, 1.0, "A")], {}, [np.nan],
                 [kept("the dimensions 'z', 'member'")] * 2, id="two dimensions"),
    pytest.param(lambda: HALF_PAST, [station(10.0, 1.0)], {}, [np.nan],
                 [off_axis(72, "2018-02-01 00:30:00")] * 2, id="half past every hour"),
    pytest.param(lambda: HALF_PAST_LATER, [station(10.0, 1.0)], {}, [[1.0] * 24 + [np.nan] * 48],
                 [off_axis(48, "2018-02-02 00:30:00")] * 2, id="half past, after the first day"),
    pytest.param(lambda: model_records(["A", "B"], [10.0, 20.0], [1.0, 2.0]),
                 [station(10.0, 121.0, "far"), station(10.0, 1.0, "near")],
                 {"station_radius": 0.5}, [[100.0, 101.0, 102.0], [0.0, 1.0, 2.0]],
                 [f"Station far: the model station used lies {np.hypot(10.0, 119.0):.2f} degrees "
                  "away, beyond station_radius 0.5; its values are taken all the same"],
                 id="model station records far away"),
    pytest.param(lambda: field_with(("time", "lat", "lon"), {}, {}, name="SO4", units="ug m-3"),
                 [station(10.0, 1.0, "A"), station(11.0, 2.0, "B")], {"variable": "SO4"},
                 [1.0, 1.0],
                 ["Values of 'SO4' in dataset model.nc are in 'ug m-3' by its units attribute; "
                  "the station tables take them as 'kg/kg', unconverted"],
                 id="unit the tables do not take"),
    # Layouts that give their values today, without a line.
    pytest.param(lambda: LEV.rename(lev="plev"), [station(10.0, 1.0)], {}, [1.0], [],
                 id="plev"),
    pytest.param(lambda: field_with(("time", "member", "lat", "lon"), {"member": 1}, {}),
                 [station(10.0, 1.0)], {}, [1.0], [], id="a further dimension of one step"),
    pytest.param(lambda: field_with(("time", "lat", "lon"), {}, {
        "time": pd.date_range("2018-01-31 00:00", periods=24 * 5, freq="h")}),
                 [station(10.0, 1.0)], {"end": dt.datetime(2018, 2, 3, 12)}, [1.0], [],
                 id="hours beyond the period"),
    pytest.param(lambda: model_records(["A", "B"], [10.0, 20.0], [1.0, 2.0]),
                 [station(10.3, 1.3, "A")], {"station_radius": 0.5}, [[0.0, 1.0, 2.0]], [],
                 id="model station records within the radius"),
    *[pytest.param(lambda u=units: field_with(("time", "lat", "lon"), {}, {}, name="SO4",
                                              units=u),
                   [station(10.0, 1.0)], {"variable": "SO4"}, [1.0], [], id=f"unit {units}")
      for units in ["kg/kg", "kg kg-1", "kg kg^-1", "1"]],
    pytest.param(lambda: records(["A"] * 3, HOURS_72[:3], [1.0, 2.0, 3.0], 10.0, 1.0).assign(
        {"PM2.5_density": lambda d: d["PM2.5_density"].assign_attrs(units="ug m-3")}),
                 [station(10.0, 1.0, "A")], {"data_type": "ebas"}, [[1.0, 2.0, 3.0]], [],
                 id="observations in ug m-3"),
])
def test_values_left_out_or_taken_from_afar_are_said_once(st, path, root_log, make, stations,
                                                          kw, expected, warnings):
    """Each layout gives the values it gave before, and the line that says what was left out
    (once per dataset) or taken as it is (once per station, or per call for a unit); the
    layouts that give their values say nothing."""
    ds = make()
    kw = {"end": LAST_HOUR, **kw}
    got, means = values_of(st, [ds, ds], stations, **kw)
    hours = len(got[0]["time"])
    for entry, want in zip(got, expected):
        want = np.asarray(want if np.ndim(want) else [want] * hours, float)
        want = np.concatenate([want, np.full(hours - want.size, np.nan)])
        np.testing.assert_array_equal(np.asarray(entry[kw.get("variable", "PM2.5")]),
                                      want.astype(np.float32))
    assert messages(root_log, "WARNING") == warnings


@pytest.mark.parametrize("data_type, variable, unit, said", [
    # The tables' own unit in the spellings networks and models write it.
    *[("airnow", "O3", unit, False) for unit in ["PPB", "ppbv", "PPBV", "Ppb"]],
    *[("ebas", "PM2.5", unit, False)
      for unit in ["µg/m³", "μg m⁻³", "µg m-3", "ug m⁻³", "microgram/m3", "micrograms m-3"]],
    # Other units, whatever their spelling.
    ("ebas", "PM2.5", "mg/m3", True),
    ("ebas", "PM2.5", "mg/m³", True),
    ("airnow", "O3", "mol/mol", True),
    ("airnow", "O3", "PPM", True),
])
def test_a_units_attribute_that_spells_the_tables_unit_otherwise_says_nothing(
        st, path, root_log, data_type, variable, unit, said):
    name, table = {"airnow": ("OZONE", "ppb"), "ebas": ("PM2.5_density", "ug/m3")}[data_type]
    ds = records(["A"] * 3, HOURS_72[:3], [1.0, 2.0, 3.0], 10.0, 1.0, name=name)
    ds[name].attrs["units"] = unit
    got, _ = values_of(st, [ds], [station(10.0, 1.0, "A")], data_type=data_type,
                       variable=variable, end=LAST_HOUR)
    assert got[0][variable][:3] == [1.0, 2.0, 3.0]  # unconverted either way
    line = (f"Values of '{name}' in dataset unknown are in '{unit}' by its units attribute; "
            f"the station tables take them as '{table}', unconverted")
    assert messages(root_log, "WARNING") == ([line] if said else [])


def test_times_stored_as_float32_days_keep_their_exact_hours_and_say_the_rest(st, path,
                                                                            root_log):
    ds, expected, line = float32_days()
    got, _ = values_of(st, [ds], [station(10.0, 1.0)], end=LAST_HOUR)
    assert 0 < np.isnan(expected).sum() < 72
    np.testing.assert_array_equal(np.asarray(got[0]["PM2.5"]), expected.astype(np.float32))
    assert messages(root_log, "WARNING") == [line]


def test_a_level_the_selection_keeps_is_said_per_call_of_one_station(st, root_log):
    assert series(st, LEV, lat=10.0, lon=1.0) is None
    assert series(st, LEV, lat=11.0, lon=2.0) is None
    assert messages(root_log, "WARNING") == [kept("the dimension 'lev'")] * 2


@pytest.mark.parametrize("make, lat_lon, kw", [
    pytest.param(lambda: mesh([40.0, 41.0, 10.0, 10.0], [260.0, 100.0, -179.9, 179.2]),
                 [(40.0, -100.0), (10.0, 179.95), (40.2, 259.9), (41.0, -260.0)], {},
                 id="mesh columns"),
    pytest.param(lambda: mesh([[40.0, 40.0], [41.0, 41.0]], [[259.5, 260.5], [259.5, 260.5]],
                              dims=("y", "x")),
                 [(40.1, -100.4), (41.0, -99.6)], {}, id="curvilinear grid in 0..360"),
    pytest.param(lambda: mesh([10.0, 10.0, 10.2], [-179.9, 179.7, 179.95]),
                 [(10.0, 179.95), (10.1, -179.95)], {}, id="both sides of the date line"),
    pytest.param(lambda: mesh([40.0, 10.0], [260.0, -179.9], name="PM2.5_density").rename(
        lat="latitude", lon="longitude"), [(40.0, -100.0), (10.0, 179.95)],
                 {"data_type": "ebas"}, id="observation rows in 0..360"),
])
def test_coordinate_rows_are_found_across_the_seam(st, path, root_log, make, lat_lon, kw):
    """Every row within the radius enters the series, nearest first: the distance in plain
    degrees, the longitudes apart the short way round."""
    ds = make()
    lat_name = "latitude" if "latitude" in ds.coords else "lat"
    lats = ds[lat_name].values.ravel()
    lons = ds["longitude" if lat_name == "latitude" else "lon"].values.ravel()
    stations = [station(a, o, f"s{i}") for i, (a, o) in enumerate(lat_lon)]
    got, _ = values_of(st, [ds], stations, station_radius=0.5, end=LAST_HOUR, **kw)
    for entry, (a, o) in zip(got, lat_lon):
        distance = np.hypot(lats - a, wrapped_apart(lons, o))
        near = np.flatnonzero(distance <= 0.5)
        assert near.size, "each station has a position in the radius"
        first = near[np.argsort(distance[near], kind="stable")][0]
        assert entry["PM2.5"] == (1000.0 * first + np.arange(72.0)).tolist()
    assert messages(root_log, "WARNING") == []


def test_rows_of_both_sides_of_the_date_line_come_nearest_first(st, root_log):
    ds = mesh([10.0, 10.0, 10.0, 10.0], [-179.9, 179.7, 179.95, 170.0])
    got = series(st, ds, lat=10.0, lon=179.95, time_field="time", var_field="PM2.5",
                 lat_field="lat", lon_field="lon", radius=0.4, end="2018-02-01")
    # 0 apart, then 0.15 across the seam, then 0.25; the fourth lies beyond.
    assert got["value"][:24 * 3:24] == [2000.0, 0.0, 1000.0]
    assert messages(root_log) == []


@pytest.mark.parametrize("lats, lons, dims, expected", [
    pytest.param([10.0, 20.0, 10.0, 30.0, 10.000001], [260.0, 100.0, 260.0, 5.0, 260.0],
                 ("ncol",), [(10.0, -100.0), (20.0, 100.0), (30.0, 5.0)], id="mesh columns"),
    pytest.param([50.0, 60.0, 70.0], [1.0, 2.0, 3.0], ("site",),
                 [(50.0, 1.0), (60.0, 2.0), (70.0, 3.0)], id="station positions"),
    pytest.param([-60.0, 0.0, 60.0], [0.0, 90.0, 200.0], None,
                 [(a, o) for a in (-60.0, 0.0, 60.0) for o in (0.0, 90.0, -160.0)],
                 id="a grid of as many lats as lons"),
])
def test_model_positions_along_one_dimension_are_one_station_each(st, lats, lons, dims,
                                                                    expected):
    if dims is None:
        ds = grid(lat=lats, lon=lons)
    else:
        ds = xr.Dataset(coords={"lat": (dims, lats), "lon": (dims, lons)})
    got = coords_of(st, [ds], bounds=(-90.0, 90.0, -180.0, 180.0))
    assert [(r["lat"], r["lon"]) for r in got] == expected
    assert [r["site_id"] for r in got] == [f"G{n:04d}" for n in range(len(expected))]
    assert all(type(r["lat"]) is float and type(r["lon"]) is float for r in got)
    inside = coords_of(st, [ds], bounds=(15.0, 90.0, -50.0, 120.0))
    assert [(r["lat"], r["lon"]) for r in inside] == [
        (a, o) for a, o in expected if a >= 15.0 and -50.0 <= o <= 120.0]


def dateline_grid(lon):
    """A regional grid whose values name their node's longitude, as written."""
    lon = np.asarray(lon, float)
    values = np.broadcast_to(lon, (72, 2, lon.size)).copy()
    return field_with(("time", "lat", "lon"), {}, {"lon": lon}).assign(
        {"PM2.5": (("time", "lat", "lon"), values)})


ACROSS_180 = np.concatenate([np.arange(170.0, 180.1, 2.5), np.arange(-177.5, -169.9, 2.5)])
ACROSS_0 = np.concatenate([np.arange(350.0, 359.9, 2.5), np.arange(0.0, 10.1, 2.5)])


def by_site(dims=("time", "site")):
    """A model's station file of values over (time, site): site k holds 1000 * k + h."""
    values = 1000.0 * np.arange(3.0)[None] + np.arange(72.0)[:, None]
    return xr.Dataset({"PM2.5": (dims, values if dims[0] == "time" else values.T),
                       "site_id": ("site", ["A", "B", "C"])},
                      coords={"time": HOURS_72, "lat": ("site", [10.0, 20.0, 30.0]),
                              "lon": ("site", [1.0, 2.0, 3.0])})


def nearest_on(lon, at):
    return float(lon[np.argmin(wrapped_apart(lon, at))])


@pytest.mark.parametrize("make, place, kw, want", [
    pytest.param(lambda: field_with(("time", "mlev", "lat", "lon"), {"mlev": 3}, {}).assign(
        {"PM2.5": (("time", "mlev", "lat", "lon"),
                   np.arange(3.0)[None, :, None, None] * np.ones((72, 3, 2, 2)))}),
                 (10.0, 1.0), {"model_level": level},
                 lambda level=level: float(np.arange(3)[level]),
                 id=f"mlev without values, level {level}")
    for level in (0, 2, -1)] + [
    pytest.param(by_site, (20.2, 1.9), {"station_radius": 0.5}, lambda: 1000.0 + np.arange(72.0),
                 id="(time, site)"),
    pytest.param(lambda: by_site(("site", "time")), (29.9, 3.0), {"station_radius": 0.5},
                 lambda: 2000.0 + np.arange(72.0), id="(site, time)"),
    *[pytest.param(lambda lon=lon: dateline_grid(lon), (10.0, at), {},
                   lambda lon=lon, at=at: nearest_on(lon, at), id=f"{name}, station at {at}")
      for name, lon in [("across 180 in -180..180", ACROSS_180),
                        ("across 0 in 0..360", ACROSS_0)]
      for at in (-175.0, 179.4, -179.4, 171.0, 355.0, -2.4, 7.6)
      if np.min(wrapped_apart(lon, at)) <= 1.25],
])
def test_layouts_that_stopped_in_a_library_s_words_are_read(st, path, root_log, make, place,
                                                           kw, want):
    got, _ = values_of(st, [make()], [station(*place, "B")], end=LAST_HOUR, **kw)
    np.testing.assert_array_equal(got[0]["PM2.5"], np.broadcast_to(want(), (72,)))
    assert messages(root_log, "WARNING") == []


@pytest.mark.parametrize("dims", [("time", "site"), ("site", "time")], ids=", ".join)
def test_an_id_given_once_is_every_sites(st, path, root_log, dims):
    """Sites over time under one id given for the file are one station: near any of them, it
    takes each hour's value of the first site, a NaN too, as a repeated time keeps its first
    value."""
    ds = by_site(dims).assign(site_id=((), "A"))
    ds["PM2.5"][{"site": 0, "time": 5}] = NAN
    got, _ = values_of(st, [ds], [station(20.2, 1.9, "B"), station(29.9, 3.0, "C")],
                       end=LAST_HOUR, station_radius=0.5)
    want = np.arange(72.0)
    want[5] = NAN
    for entry in got:
        np.testing.assert_array_equal(entry["PM2.5"], want)
    assert messages(root_log, "WARNING") == []


def test_a_station_beyond_a_date_line_grid_is_outside_it(st, root_log):
    got, _ = values_of(st, [dateline_grid(ACROSS_180)], [station(10.0, 0.0, "Greenwich")],
                       end=LAST_HOUR)
    assert np.isnan(got[0]["PM2.5"]).all()
    assert messages(root_log, "WARNING") == [
        "No values for stations outside the grid (1): Greenwich"]


UNORDERED = dateline_grid([0.0, 10.0, 5.0, 20.0])
NO_TIME = xr.Dataset({"PM2.5": (("lat", "lon"), np.ones((2, 3)))},
                     coords={"time": HOURS_72, "lat": [10.0, 11.0], "lon": [1.0, 2.0, 3.0]})


@pytest.mark.parametrize("ds, site_id, line", [
    pytest.param(NO_TIME, "S1", "Failed to extract time series for station S1 (idx=None): "
                 "Variable 'PM2.5' lacks the time dimension 'time'", id="no time dimension"),
    pytest.param(NO_TIME.rename(time="t").assign_coords(t=("t", HOURS_72)), "S1",
                 "Failed to extract time series for station S1 (idx=None): Time field 'time' "
                 "not found in dataset.", id="no time field"),
    pytest.param(UNORDERED, "S1", "Failed to extract time series for station S1 (idx=None): "
                 "Longitude coordinate 'lon' runs in order in neither convention (-180..180 "
                 "nor 0..360): no nearest grid point can be selected on it",
                 id="longitudes in no order"),
    pytest.param(by_site().assign({"PM2.5": by_site()["PM2.5"].expand_dims(member=2, axis=2)}),
                 "B",
                 "[FATAL] Cannot extract data for station B \u2014 unsupported coordinate "
                 "structure.", id="(time, site, member)"),
    pytest.param(by_site().assign(site_id=("other", ["A", "B", "C"])), "B",
                 "[FATAL] Cannot extract data for station B \u2014 unsupported coordinate "
                 "structure.", id="site ids along another dimension"),
])
def test_layouts_that_cannot_be_read_stop_with_a_line(st, path, root_log, ds, site_id, line):
    with pytest.raises(SystemExit) as excinfo:
        values_of(st, [ds], [station(10.0, 1.5, site_id)], station_radius=0.5)
    exits_with(excinfo)
    assert messages(root_log) == [line]


# ---------------------------------------------------------------------------------------------
# Station coordinate table


@pytest.fixture
def writes(st, monkeypatch):
    """save_data as the table writers call it: recorded, then done."""
    real, calls = st.save_data, []

    def spy(*args, **kwargs):
        calls.append((args, kwargs))
        return real(*args, **kwargs)

    monkeypatch.setattr(st, "save_data", spy)
    return calls


MIDDLE = pd.Timestamp("2018-02-02 00:00")
# A station mean with everything a mean entry carries, the same again, and a record that
# lacks its latitude, name and elevation.
COORD_RECORDS = [
    {"lat": 50.0, "lon": 7.0, "site_id": "A", "site_name": "Alpha", "elevation": 35.0,
     "SITE_ID": "A", "time": MIDDLE, "PM2.5": 3.0},
    {"lat": 50.0, "lon": 7.0, "site_id": "A", "site_name": "Alpha", "elevation": 35.0,
     "SITE_ID": "A", "time": MIDDLE, "PM2.5": 3.0},
    {"lon": 8.0, "site_id": "B"},
]
COORD_TABLE = pd.DataFrame({
    "station_number": [1, 2, 3], "site_id": ["A", "A", "B"],
    "site_name": ["Alpha", "Alpha", None], "lat": [50.0, 50.0, None],
    "lon": [7.0, 7.0, 8.0], "elevation_m": [35.0, 35.0, None]})


@pytest.mark.parametrize("suffix, name", [("", "run"), ("ebas_EU_station_locations",
                                                         "run_ebas_EU_station_locations")])
def test_coordinate_table(st, writes, tmp_path, root_log, suffix, name):
    attributes = {"subtitle": "Station Locations"}
    result = st.save_station_coordinates(COORD_RECORDS, str(tmp_path / "out" / "run"), "csv",
                                         debug=True, suffix=suffix,
                                         global_attributes=attributes, exp="e1")
    assert result is None
    (args, kwargs), = writes
    pd.testing.assert_frame_equal(args[0], COORD_TABLE)
    assert args[1:] == (str(tmp_path / "out" / name), "csv")
    assert kwargs == {"debug": True, "variable_units": None, "global_attributes": attributes}
    assert kwargs["global_attributes"] is attributes
    back, _ = st.read_data(str(tmp_path / "out" / name), data_format="csv")
    assert back["station_number"].tolist() == [1, 2, 3]
    log = messages(root_log)
    assert log[0] == banner("Start", "save_station_coordinates")
    assert log[-1] == banner("End", "save_station_coordinates")


def test_coordinate_table_reads_the_mapped_position_keys(st, writes, tmp_path):
    records = [{"latitude": 1.5, "longitude": 2.5, "lat": 9.0, "site_id": 7}]
    mapping = {"lat": "latitude", "lon": "longitude"}
    st.save_station_coordinates(records, str(tmp_path / "t"), "nc", coords_mapping=mapping,
                                variable_units={"lat": "degrees"})
    (args, kwargs), = writes
    assert list(args[0].columns) == ["station_number", "site_id", "site_name", "latitude",
                                     "longitude", "elevation_m"]
    assert args[0].iloc[0].tolist()[3:5] == [1.5, 2.5]
    assert kwargs["variable_units"] == {"lat": "degrees"}
    assert mapping == {"lat": "latitude", "lon": "longitude"}
    assert (tmp_path / "t.nc").is_file()


# ---------------------------------------------------------------------------------------------
# Both table writers: nothing to write, failing writers, where the file goes

WRITERS = {
    "coordinates": ("save_station_coordinates", "No station data to save.",
                    "Failed to save station coordinates to {base}: disk full", {}),
    "time series": ("save_station_time_series", "No station time series data to save.",
                    "Failed to save station time series to {base}: disk full",
                    {"variable": "PM2.5"}),
}


def hourly_entry(site_id="A", values=None, times=HOURS_49, **extra):
    values = np.arange(len(times), dtype=float) if values is None else values
    return {"lat": 50.0, "lon": 7.0, "site_id": site_id, "site_name": f"name {site_id}",
            "elevation": 35.0, "time": list(times), "PM2.5": list(values), **extra}


@pytest.mark.parametrize("writer", WRITERS)
def test_writers_given_nothing(st, tmp_path, root_log, writer):
    name, warning, _, kw = WRITERS[writer]
    base = tmp_path / "new" / "t"
    assert getattr(st, name)([], str(base), debug=True, suffix="s", **kw) is None
    assert messages(root_log) == [banner("Start", name)] + (
        ["Processing data_type: None ..."] if writer == "time series" else []) + [warning]
    assert not (tmp_path / "new").exists()


@pytest.mark.parametrize("writer", WRITERS)
def test_writer_failure_is_logged_not_raised(st, monkeypatch, tmp_path, root_log, writer):
    name, _, line, kw = WRITERS[writer]

    def full(*args, **kwargs):
        raise OSError("disk full")

    monkeypatch.setattr(st, "save_data", full)
    base = tmp_path / "new" / "t"
    assert getattr(st, name)([hourly_entry()], str(base), suffix="s", **kw) is None
    assert messages(root_log, "ERROR") == [line.format(base=f"{base}_s")]
    assert (tmp_path / "new").is_dir()


@pytest.mark.parametrize("writer", WRITERS)
def test_a_base_without_directory_writes_into_the_current_one(st, tmp_path, monkeypatch,
                                                              writer):
    name, _, _, kw = WRITERS[writer]
    monkeypatch.chdir(tmp_path)
    getattr(st, name)([hourly_entry()], "run", suffix="s", **kw)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["run_s.csv", "run_s.csv.meta.json"]

    # A directory that cannot be made is the caller's error.
    (tmp_path / "taken").write_text("a file")
    with pytest.raises(OSError):
        getattr(st, name)([hourly_entry()], str(tmp_path / "taken" / "run"), **kw)


# ---------------------------------------------------------------------------------------------
# Station time-series table

SERIES_COLUMNS = ["time", "site_id", "site_name", "lat", "lon", "elevation_m", "PM2.5",
                  "average_type", "n_valid"]


def written(writes):
    (args, kwargs), = writes
    return args[0], kwargs


@pytest.mark.parametrize("average", ["raw", "mean"])
def test_hourly_rows_one_per_time_step(st, writes, tmp_path, root_log, average):
    values = np.arange(49.0)
    values[[0, 5, 48]] = np.nan
    entries = [hourly_entry("A", values, variable="PM2.5"), hourly_entry("B", np.ones(49))]
    attributes = {"subtitle": "t"}
    st.save_station_time_series(entries, str(tmp_path / "t"), "csv", suffix="x",
                                time_average=average, data_type="ebas", variable="PM2.5",
                                variable_units={"PM2.5": "ppm"}, global_attributes=attributes,
                                debug=True)
    df, kwargs = written(writes)
    assert writes[0][0][1:] == (str(tmp_path / "t_x"), "csv")
    assert list(df.columns) == SERIES_COLUMNS
    assert df["site_id"].tolist() == ["A"] * 49 + ["B"] * 49
    a = df.iloc[:49]
    assert a["time"].iloc[0] == "2018-02-01 00:00:00"
    assert a["time"].iloc[-1] == "2018-02-03 00:00:00"
    assert a["n_valid"].tolist() == [0 if i in (0, 5, 48) else 1 for i in range(49)]
    np.testing.assert_array_equal(a["PM2.5"], values)
    assert (df["average_type"] == average).all()
    assert df.iloc[0, 1:6].tolist() == ["A", "name A", 50.0, 7.0, 35.0]
    # The units come from the variable catalogue, whatever the caller says.
    assert kwargs == {"debug": True, "variable_units": {"PM2.5": "ug/m3"},
                      "global_attributes": attributes}
    log = messages(root_log)
    assert log[:3] == [banner("Start", "save_station_time_series"),
                       "Processing data_type: ebas ...", f"Applying time averaging = {average}"]
    assert log[-1] == banner("End", "save_station_time_series")


@pytest.mark.parametrize("n_times, n_values, rows", [(49, 51, 49), (49, 10, 10), (0, 5, 0)])
def test_time_steps_pair_up_to_the_shorter_list(st, writes, tmp_path, n_times, n_values, rows):
    entry = hourly_entry(values=np.arange(float(n_values)), times=HOURS_49[:n_times])
    other = hourly_entry("B", np.ones(3), times=HOURS_49[:3])
    st.save_station_time_series([entry, other], str(tmp_path / "t"), variable="PM2.5")
    df, _ = written(writes)
    assert df["site_id"].tolist() == ["A"] * rows + ["B"] * 3


@pytest.mark.parametrize("times, fails", [
    ([HOURS_49[0], pd.NaT, HOURS_49[2]], True),    # a missing time among the pairs
    ([HOURS_49[0], HOURS_49[1], pd.NaT], False),   # past the last value: never formatted
    (["2018-02-01", "no time", "2018-02-03"], True),
])
def test_hourly_times_that_cannot_be_written_end_the_call(st, tmp_path, times, fails):
    entry = hourly_entry(values=[1.0, 2.0], times=times)
    base = tmp_path / "new" / "t"
    if fails:
        with pytest.raises(ValueError):
            st.save_station_time_series([entry], str(base), variable="PM2.5")
        assert not (tmp_path / "new").exists()
    else:
        st.save_station_time_series([entry], str(base), variable="PM2.5")
        assert pd.read_csv(f"{base}.csv")["n_valid"].tolist() == [1, 1]


def test_single_values_and_a_second_site_id_key(st, writes, tmp_path):
    hourly = hourly_entry("A", np.arange(3.0), times=HOURS_49[:3], SITE_ID="A")
    mean = {"lat": 51.0, "lon": 8.0, "site_id": "B", "site_name": None, "elevation": None,
            "SITE_ID": "B", "time": MIDDLE, "PM2.5": float("nan")}
    st.save_station_time_series([hourly, mean], str(tmp_path / "t"), time_average="raw",
                                data_type="castnet", variable="PM2.5")
    df, kwargs = written(writes)
    first, middle = "2018-02-01 00:00:00", "2018-02-02 00:00:00"
    expected = pd.DataFrame(
        [[t, "A", "name A", 50.0, 7.0, 35.0, v, None, "raw", 1]
         for t, v in zip(["2018-02-01 00:00:00", "2018-02-01 01:00:00",
                          "2018-02-01 02:00:00"], [0.0, 1.0, 2.0])]
        + [[first, "A", "name A", 50.0, 7.0, 35.0, None, "A", "mean", 1],
           [middle, "B", None, 51.0, 8.0, None, None, "B", "mean", 1],
           [middle, "B", None, 51.0, 8.0, None, float("nan"), None, "mean", 1]],
        columns=SERIES_COLUMNS[:7] + ["SITE_ID", "average_type", "n_valid"])
    expected["PM2.5"] = expected["PM2.5"].astype(float)
    pd.testing.assert_frame_equal(df, expected)
    assert set(kwargs["variable_units"]) == {"PM2.5", "SITE_ID"}


@pytest.mark.parametrize("time, text, warning", [
    ([MIDDLE, HOURS_49[0]], "2018-02-02 00:00:00", None),
    (pd.DatetimeIndex([MIDDLE]), "2018-02-02 00:00:00", None),
    ("2018-02-02 05:00", "2018-02-02 05:00:00", None),
    (dt.datetime(2018, 2, 2), "", None),          # another date-time type: no time
    ([], "", None),
    ([pd.NaT], "", None),
    (None, "", "Could not parse time for station A: 'time'"),     # no time key at all
    ("no time", "", "Could not parse time for station A: "),
])
def test_the_time_of_a_single_value(st, writes, tmp_path, root_log, time, text, warning):
    entry = {"site_id": "A", "PM2.5": 4.0}
    if time is not None:
        entry["time"] = time
    for debug in (False, True):
        writes.clear()
        st.save_station_time_series([entry], str(tmp_path / "t"), time_average="daily",
                                    variable="PM2.5", debug=debug)
        df, _ = written(writes)
        assert df[["time", "PM2.5", "average_type", "n_valid"]].values.tolist() == \
            [[text, 4.0, "mean", 1]]
    parse = [w for w in messages(root_log, "WARNING") if w.startswith("Could not parse time")]
    if warning is None:
        assert parse == []
    else:   # logged with debug only
        assert len(parse) == 1 and parse[0].startswith(warning)


def test_value_keys_are_lists_and_numpy_scalars(st, writes, tmp_path, root_log):
    entry = {"time": [MIDDLE], "site_id": "A", "site_name": "a", "lat": 1.0, "lon": 2.0,
             "elevation": 3.0, "variable": "PM2.5", "PM2.5": [1.0], "flag": True,
             "count": np.int64(3), "note": "text", "none": None, "array": np.ones(2),
             "stamp": MIDDLE, "extra": {"k": 1}}
    st.save_station_time_series([entry, {"site_id": "empty", "lat": 1.0}],
                                str(tmp_path / "t"), variable="PM2.5", debug=True)
    df, _ = written(writes)
    assert list(df.columns) == SERIES_COLUMNS[:7] + ["count", "flag", "note", "average_type",
                                                     "n_valid"]
    assert [df[key].iloc[i] for i, key in enumerate(["PM2.5", "flag", "count", "note"])] == \
        [1.0, True, 3, "text"]
    assert df["average_type"].tolist() == ["raw", "mean", "mean", "mean"]
    assert "No value keys found for station empty. Skipping." in messages(root_log, "WARNING")


def test_table_types_are_those_of_one_row_per_dictionary(st, writes, tmp_path):
    """Columns mixing kinds take the types a frame of the rows, one dictionary each, has."""
    t0, t1 = pd.Timestamp("2018-02-01 00:00"), pd.Timestamp("2018-02-01 01:00")
    entries = [
        {"lat": 50, "lon": 7.5, "site_id": 123, "site_name": None, "elevation": None,
         "time": [t0, t1], "PM2.5": [np.float32(1.5), None], "flag": True},
        {"lat": 51.0, "lon": 8, "site_id": 124, "site_name": None, "elevation": 2,
         "time": [t0], "PM2.5": [2]},
    ]
    st.save_station_time_series(entries, str(tmp_path / "t"), variable="PM2.5")
    df, _ = written(writes)
    rows = [
        {"time": "2018-02-01 00:00:00", "site_id": 123, "site_name": None, "lat": 50,
         "lon": 7.5, "elevation_m": None, "PM2.5": np.float32(1.5), "average_type": "raw",
         "n_valid": 1},
        {"time": "2018-02-01 01:00:00", "site_id": 123, "site_name": None, "lat": 50,
         "lon": 7.5, "elevation_m": None, "PM2.5": None, "average_type": "raw", "n_valid": 0},
        {"time": "2018-02-01 00:00:00", "site_id": 123, "site_name": None, "lat": 50,
         "lon": 7.5, "elevation_m": None, "flag": True, "average_type": "mean", "n_valid": 1},
        {"time": "2018-02-01 00:00:00", "site_id": 124, "site_name": None, "lat": 51.0,
         "lon": 8, "elevation_m": 2, "PM2.5": 2, "average_type": "raw", "n_valid": 1},
    ]
    expected = pd.DataFrame(rows)[SERIES_COLUMNS[:7] + ["flag"] + SERIES_COLUMNS[7:]]
    pd.testing.assert_frame_equal(df, expected)


def plain_rows(entries, average="raw"):
    """The rows of hourly entries, one dictionary per time step, as the table's rule says."""
    rows = []
    for e in entries:
        times = pd.to_datetime(e["time"])
        for t, v in zip(times, e["PM2.5"]):
            rows.append({"time": t.strftime("%Y-%m-%d %H:%M:%S"), "site_id": e["site_id"],
                         "site_name": e["site_name"], "lat": e["lat"], "lon": e["lon"],
                         "elevation_m": e["elevation"], "PM2.5": v, "average_type": average,
                         "n_valid": 0 if pd.isna(v) else 1})
    return pd.DataFrame(rows)[SERIES_COLUMNS]


@pytest.mark.parametrize("change", [
    None,                                                   # floats throughout
    lambda e: e[1].update({"PM2.5": [1, 2, 3, 4]}),         # a station of ints
    lambda e: e[0]["PM2.5"].__setitem__(2, None),           # a None among floats
    lambda e: e[1].update({"lat": 51, "elevation": None}),  # an int and a None position
    lambda e: e[0].update({"PM2.5": [float("nan")] * 4}),   # nothing but NaN
    lambda e: e[0].update({"PM2.5": [np.float64(2.5)] * 4}),  # numpy floats
], ids=["floats", "ints", "None", "positions", "all NaN", "numpy floats"])
def test_hourly_table_is_the_frame_of_its_rows(st, writes, tmp_path, change):
    entries = [hourly_entry("A", [1.5, float("nan"), 3.25, 4.0], times=HOURS_49[:4]),
               hourly_entry("B", [0.5, 0.25, float("nan"), 8.0], times=HOURS_49[:4])]
    if change:
        change(entries)
    st.save_station_time_series(entries, str(tmp_path / "t"), variable="PM2.5")
    df, _ = written(writes)
    pd.testing.assert_frame_equal(df, plain_rows(entries))


RAW_TABLE_IN_A_CHILD = """
    import json, resource, sys
    import numpy as np, pandas as pd
    import zeb.py.stations as stations

    rng = np.random.default_rng(3)
    n_stations, n_hours = 200, 8760
    hours = pd.date_range("2018-01-01", periods=n_hours, freq="h")
    values = rng.gamma(2.0, 5.0, (n_stations, n_hours))
    values[rng.random(values.shape) < 0.1] = np.nan
    ids = [f"ST{i:04d}" for i in range(n_stations)]
    lats, lons = rng.uniform(35, 70, n_stations), rng.uniform(-10, 30, n_stations)
    elevations = rng.uniform(0, 2000, n_stations)
    time_list = list(hours)
    entries = [{"lat": float(lats[i]), "lon": float(lons[i]), "site_id": ids[i],
                "site_name": f"Station {i}", "elevation": float(elevations[i]),
                "time": list(time_list), "PM2.5": values[i].tolist(), "variable": "PM2.5"}
               for i in range(n_stations)]
    built = []
    stations.save_data = lambda frame, *args, **kwargs: built.append(frame.shape)

    def own():
        stations.save_station_time_series(entries, sys.argv[2], "csv", time_average="raw",
                                          data_type="ebas", variable="PM2.5")
        return built[0]

    def with_pandas():
        texts = np.asarray(hours.strftime("%Y-%m-%d %H:%M:%S"), dtype=object)
        frame = pd.DataFrame({
            "time": np.tile(texts, n_stations),
            "site_id": np.repeat(np.array(ids, dtype=object), n_hours),
            "site_name": np.repeat(np.array([e["site_name"] for e in entries], dtype=object),
                                   n_hours),
            "lat": np.repeat(lats, n_hours), "lon": np.repeat(lons, n_hours),
            "elevation_m": np.repeat(elevations, n_hours),
            "PM2.5": values.ravel(), "average_type": "raw",
            "n_valid": (~np.isnan(values)).ravel().astype(np.int64)})
        return frame.shape

    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    shape = {"own": own, "pandas": with_pandas}[sys.argv[1]]()
    growth = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before
    print(json.dumps({"growth": growth * 1024, "shape": shape}))
"""


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="peak memory in bytes")
def test_raw_table_takes_no_more_memory_than_pandas_building_it(tmp_path):
    """The raw table of 200 stations x 8,760 hours (1.75 million rows) is built with at most
    the peak memory that building the same frame with pandas from arrays takes."""
    def peak(way):
        run = subprocess.run([sys.executable, "-c", textwrap.dedent(RAW_TABLE_IN_A_CHILD), way,
                              str(tmp_path / way)], capture_output=True, text=True, timeout=600)
        assert run.returncode == 0, run.stderr
        return json.loads(run.stdout.splitlines()[-1])

    own, with_pandas = peak("own"), peak("pandas")
    assert own["shape"] == with_pandas["shape"] == [200 * 8760, 9]
    assert own["growth"] <= with_pandas["growth"]


# Averaging: compute_time_average answers for a day of 24 hourly values, 4 of them NaN.
DAY = pd.date_range("2018-02-01", periods=24, freq="h")
DAY_VALUES = [float("nan") if i % 6 == 0 else float(i) for i in range(24)]
T1 = pd.Timestamp("2018-02-01")
UNEXPECTED = "Unexpected format returned by compute_time_average for A, var=PM2.5"


@pytest.mark.parametrize("answer, rows, warning", [
    (None, [], None),
    ([], [], None),
    ([{"time": T1, "value": 2.5}], [["2018-02-01 00:00:00", 2.5, 1]], None),
    ([{"time": T1, "value": float("nan")}], [["2018-02-01 00:00:00", None, 0]], None),
    ([{"time": T1, "value": 2.5, "n_valid": 7}, {"time": T1 + pd.Timedelta("1D"), "value": 3.0,
                                                 "n_valid": 9}],
     [["2018-02-01 00:00:00", 2.5, 7], ["2018-02-02 00:00:00", 3.0, 9]], None),
    (3.5, [["2018-02-01 11:30:00", 3.5, 20]], None),
    (np.float32(3.5), [["2018-02-01 11:30:00", 3.5, 20]], None),
    (4, [["2018-02-01 11:30:00", 4.0, 20]], None),
    ("3.5", [], UNEXPECTED),
    ({"time": T1, "value": 1.0}, [], UNEXPECTED),
    ([{"time": T1, "value": 1.0}, 5], [], UNEXPECTED),
])
def test_averaging_answers(st, writes, monkeypatch, tmp_path, root_log, answer, rows, warning):
    calls = Spy(answer)
    monkeypatch.setattr(st, "compute_time_average", calls)
    entry = hourly_entry(values=DAY_VALUES, times=DAY)
    for debug in (False, True):
        writes.clear()
        single = {"site_id": "B", "time": [T1], "PM2.5": 9.0}   # a row whatever the answer
        st.save_station_time_series([entry, single], str(tmp_path / "t"), time_average="daily",
                                    data_type="ebas", variable="PM2.5", debug=debug)
        df, _ = written(writes)
        got = df[df["site_id"] == "A"][["time", "PM2.5", "n_valid"]]
        assert got.astype(object).where(got.notna(), None).values.tolist() == rows
        assert df["average_type"].tolist() == ["daily"] * len(rows) + ["mean"]
    (series,), kwargs = calls.calls[0]
    assert kwargs == {"averaging": "daily", "data_type": "ebas", "debug": False}
    assert series["value"] is entry["PM2.5"]
    assert series["time"].equals(pd.DatetimeIndex(DAY))
    warnings = [w for w in messages(root_log, "WARNING") if "compute_time_average" in w]
    assert warnings == ([] if warning is None else [warning])   # with debug only


@pytest.mark.parametrize("values", [[1.0], [], [float("nan")] * 5])
def test_too_little_to_average(st, writes, monkeypatch, tmp_path, root_log, values):
    calls = Spy(3.0)
    monkeypatch.setattr(st, "compute_time_average", calls)
    entry = hourly_entry(values=values, times=DAY[:len(values)])
    st.save_station_time_series([entry, hourly_entry("B", [1.0, 2.0], times=DAY[:2])],
                                str(tmp_path / "t"), time_average="monthly", variable="PM2.5",
                                debug=True)
    assert len(calls.calls) == 1   # station B only
    df, _ = written(writes)
    assert df["site_id"].tolist() == ["B"]
    assert ("DEBUG", "Station A, var=PM2.5 has insufficient or NaN data for averaging.") in \
        root_log()


def test_a_failed_averaging_skips_its_key_only(st, writes, monkeypatch, tmp_path, root_log):
    def average(series, **kwargs):
        if series["value"][0] == 0.0:
            raise RuntimeError("boom")
        if series["value"][0] == 1.0:   # one good period, then one without a time
            return [{"time": T1, "value": 5.0}, {"value": 6.0}]
        return [{"time": T1, "value": 7.0, "n_valid": 2}]

    monkeypatch.setattr(st, "compute_time_average", average)
    entry = hourly_entry(values=[0.0, 1.0], times=DAY[:2], NO2=[1.0, 2.0], O3=[2.0, 2.0])
    st.save_station_time_series([entry], str(tmp_path / "t"), time_average="daily",
                                variable="NO2")
    df, _ = written(writes)
    assert list(df.columns) == SERIES_COLUMNS[:6] + ["NO2", "O3", "average_type", "n_valid"]
    assert df[["NO2", "O3", "n_valid"]].fillna(-1).values.tolist() == [[5.0, -1, 1],
                                                                        [-1, 7.0, 2]]
    assert [w for w in messages(root_log, "WARNING") if w.startswith("Failed")] == [
        "Failed averaging for station A, var=PM2.5: boom",
        "Failed averaging for station A, var=NO2: 'time'"]


def test_averaging_through_the_package_rule(st, writes, tmp_path):
    values = np.r_[np.full(24, 2.0), np.full(24, np.nan), [4.0]]
    st.save_station_time_series([hourly_entry(values=values)], str(tmp_path / "t"),
                                time_average="daily", data_type="ebas", variable="PM2.5")
    df, _ = written(writes)
    got = df[["time", "PM2.5", "n_valid"]].fillna(-1).values.tolist()
    assert got == [["2018-02-01 00:00:00", 2.0, 24], ["2018-02-02 00:00:00", -1, 0],
                   ["2018-02-03 00:00:00", 4.0, 1]]


@pytest.mark.parametrize("keys, variable, collocation, order", [
    (["PM2.5", "NO2"], "PM2.5", None, ["PM2.5", "NO2"]),
    (["O3_b", "O3_obs", "O3_a"], "O3", True, ["O3_obs", "O3_a", "O3_b"]),
    (["o3", "O3_obs", "NO2", "Z"], "O3", 1, ["O3_obs", "NO2", "Z", "o3"]),  # code point order
])
def test_value_column_order_and_units(st, writes, tmp_path, keys, variable, collocation, order):
    entry = {"site_id": "A", "time": list(DAY[:2]), **{k: [1.0, 2.0] for k in keys}}
    st.save_station_time_series([entry], str(tmp_path / "t"), data_type="ebas",
                                variable=variable, use_collocation=collocation)
    df, kwargs = written(writes)
    assert list(df.columns) == SERIES_COLUMNS[:6] + order + SERIES_COLUMNS[7:]
    units = {"PM2.5": "ug/m3", "NO2": "ug/m3", "O3_obs": "ug/m3", "O3_a": "ug/m3",
             "O3_b": "ug/m3", "o3": "unknown", "Z": "unknown"}
    assert kwargs["variable_units"] == {k: units[k] for k in keys}


def test_units_that_cannot_be_resolved_are_empty(st, writes, monkeypatch, tmp_path, root_log):
    def mapping(**kwargs):
        if kwargs["variable"] == "NO2":
            raise KeyError("NO2")
        return {"unit": "ppb"} if kwargs["variable"] == "PM2.5" else {}

    monkeypatch.setattr(st, "get_variable_mapping", mapping)
    entry = hourly_entry(NO2=[1.0], O3=[2.0])
    st.save_station_time_series([entry], str(tmp_path / "t"), variable="PM2.5", debug=True)
    assert written(writes)[1]["variable_units"] == {"PM2.5": "ppb", "NO2": "", "O3": ""}
    assert "Could not resolve unit for 'NO2'" in messages(root_log, "WARNING")


@pytest.mark.parametrize("entries, kw", [
    ([hourly_entry()], {}),                                          # no variable
    ([hourly_entry()], {"variable": "NO2"}),                         # not among the columns
    ([hourly_entry()], {"variable": "PM2.5", "use_collocation": True}),  # no PM2.5_obs
    ([hourly_entry(**{"1": 2.0}), {"site_id": "B", 1: [1.0], "time": [T1]}],
     {"variable": "PM2.5"}),                                         # names of two kinds
    ([{"site_id": "A", "time": [T1]}], {"variable": "PM2.5"}),       # no rows at all
])
def test_tables_that_cannot_be_laid_out_are_not_written(st, tmp_path, root_log, entries, kw):
    base = tmp_path / "new" / "t"
    assert st.save_station_time_series(entries, str(base), **kw) is None
    errors = messages(root_log, "ERROR")
    assert len(errors) == 1 and errors[0].startswith(f"Failed to save station time series to "
                                                     f"{base}: ")
    assert (tmp_path / "new").is_dir() and list((tmp_path / "new").iterdir()) == []


@pytest.mark.parametrize("entries, rows", [
    # Every station has fewer than two hours, or none valid, in the period: nothing to average.
    ([hourly_entry("A", [1.0], times=HOURS_49[:1]),
      hourly_entry("B", [np.nan, np.nan], times=HOURS_49[:2])], []),
    # The observations' second site-id key still gives its rows; the variable stays beside it.
    ([hourly_entry("A", [1.0], times=HOURS_49[:1], SITE_ID="A")], [["A", "A", "mean"]]),
])
def test_a_period_with_nothing_to_average_keeps_the_variable(st, writes, tmp_path, root_log,
                                                             entries, rows):
    base = tmp_path / "t"
    st.save_station_time_series(entries, str(base), "csv", time_average="daily",
                                variable="PM2.5")
    assert messages(root_log, "ERROR") == []
    df, _ = written(writes)
    extra = ["SITE_ID"] if rows else []
    assert list(df.columns) == SERIES_COLUMNS[:7] + extra + SERIES_COLUMNS[7:]
    assert df[["site_id", *extra, "average_type"]].values.tolist() == rows
    assert df["PM2.5"].isna().all()
    back, _ = st.read_data(str(base), data_format="csv")
    assert list(back.columns) == list(df.columns) and len(back) == len(rows)


def test_shared_hourly_times_and_table_round_trip(st, tmp_path):
    """Stations sharing one time axis (as the extraction gives them), and stations with a time
    axis of their own, read back alike in both formats."""
    shared = list(HOURS_49)
    entries = [dict(hourly_entry("A"), time=list(shared)),
               dict(hourly_entry("B"), time=list(shared)),
               hourly_entry("C", np.ones(24), times=pd.date_range("2018-03-01", periods=24,
                                                                  freq="h")),
               dict(hourly_entry("D"), time=list(shared), site_id=None, site_name=None)]
    for fmt in ("csv", "nc"):
        st.save_station_time_series(entries, str(tmp_path / "t"), fmt, variable="PM2.5",
                                    data_type="ebas")
        df, units = st.read_data(str(tmp_path / "t"), data_format=fmt)
        assert len(df) == 49 * 3 + 24
        assert df["time"].iloc[[0, 49, 98, 122]].dt.strftime("%Y-%m-%d %H").tolist() == \
            ["2018-02-01 00", "2018-02-01 00", "2018-03-01 00", "2018-02-01 00"]
        assert df["site_id"].iloc[[0, 49, 98]].tolist() == ["A", "B", "C"]
        assert df["site_id"].iloc[122:].isna().all()
        assert units == {"PM2.5": "ug/m3"}


# ---------------------------------------------------------------------------------------------
# Station runs


class Calls:
    """Stand-ins for module globals, recording every call in one list, in order."""

    def __init__(self, st, monkeypatch, **results):
        self.log = []
        for name, result in results.items():
            monkeypatch.setattr(st, name, self._recorder(name, result))

    def _recorder(self, name, result):
        def record(*args, **kwargs):
            self.log.append((name, args, kwargs))
            return result

        return record

    def names(self):
        return [name for name, _, _ in self.log]

    def of(self, name):
        return [(args, kwargs) for n, args, kwargs in self.log if n == name]


BOUNDS = (30.0, 60.0, -10.0, 20.0)
RUN_CONFIG = {"load_station_timeseries_obs": True, "show_station_timeseries_obs": False,
              "show_station_map": True}
ATTRS = {"subtitle": "from get_global_attributes"}


@pytest.fixture
def run(st, monkeypatch):
    """The callees of the station runs, each giving a marker result."""
    series, means = [{"site_id": "A"}], [{"site_id": "A", "time": MIDDLE}]
    calls = Calls(st, monkeypatch, read_station_data=(series, means),
                  get_global_attributes=ATTRS, save_station_coordinates=None,
                  station_location_map_plot_from_file=None, save_and_plot_station_data=None)
    calls.series, calls.means = series, means
    return calls


def station_run(st, **kw):
    args = dict(show_station_timeseries=True, var="PM2.5", config=dict(RUN_CONFIG),
                datasets=["ds"], output_base="/out/run", save_data_format="nc", region="EU",
                data_type="ebas", region_bounds=BOUNDS, readable_region="Europe",
                suffix="ebas_EU_station_locations", save_plot_formats=["png"],
                start_date=dt.datetime(2018, 2, 1, 6, 30), end_date=dt.date(2018, 2, 3),
                time_averages=["raw", "daily"], debug=True)
    args.update(kw)
    return st.process_station_variable(**args)


@pytest.mark.parametrize("exp, who", [(None, "ebas"), ("exp1", "exp1"), ("", "")])
def test_station_run(st, run, root_log, exp, who):
    config = dict(RUN_CONFIG)
    start = dt.datetime(2018, 2, 1, 6, 30)
    result = station_run(st, config=config, exp=exp, start_date=start)
    assert result == (run.series, run.means) and type(result) is tuple
    assert result[0] is run.series and result[1] is run.means
    assert run.names() == ["read_station_data", "get_global_attributes",
                           "save_station_coordinates", "station_location_map_plot_from_file",
                           "save_and_plot_station_data", "save_and_plot_station_data"]
    (args, kwargs), = run.of("read_station_data")
    assert args == () and kwargs == dict(
        config=config, datasets=["ds"], start_date=start, end_date=dt.date(2018, 2, 3),
        region_bounds=BOUNDS, data_type="ebas", debug=True, variable="PM2.5", exp=exp)
    title = f"Station Locations ({who}): PM2.5 - Europe [20180201 to 20180203]"
    assert run.of("get_global_attributes") == [((config,), {"subtitle": title})]
    assert run.of("save_station_coordinates") == [
        ((run.means, "/out/run", "nc"), dict(debug=True, suffix="ebas_EU_station_locations",
                                             global_attributes=ATTRS, exp=exp))]
    base = "/out/run_ebas_EU_station_locations"
    assert run.of("station_location_map_plot_from_file") == [
        ((base, "nc", "EU", "ebas", BOUNDS, base, ["png"], title),
         dict(start_date="20180201", end_date="20180203", variable="PM2.5", debug=True,
              exp=exp))]
    suffix1 = "ebas_EU_station_locations_stations_PM2.5_20180201-20180203"
    assert run.of("save_and_plot_station_data") == [
        ((run.series, "/out/run", "nc", "EU", "ebas", tavg, f"{suffix1}_{tavg}", BOUNDS,
          ["png"], "Europe", "20180201", "20180203", "PM2.5", True, config), {"exp": exp})
        for tavg in ("raw", "daily")]
    assert config == RUN_CONFIG
    assert messages(root_log) == [banner("Start", "process_station_variable"),
                                  "Processing variable PM2.5 ...",
                                  banner("End", "process_station_variable")]


@pytest.mark.parametrize("kw, calls, warning", [
    ({"show_station_timeseries": 0}, ["read_station_data"],
     "No station time series to be shown for ebas (None). Switch on if needed!"),
    ({"config": dict(RUN_CONFIG, show_station_map=False)},
     ["read_station_data", "get_global_attributes", "save_station_coordinates"],
     "No station time series available after reading/extraction for ebas and PM2.5."),
    ({"time_averages": []}, ["read_station_data", "get_global_attributes",
                             "save_station_coordinates", "station_location_map_plot_from_file"],
     None),
])
def test_station_run_switches(st, run, root_log, kw, calls, warning):
    result = station_run(st, **kw)
    assert result == (run.series, run.means)
    assert run.names() == calls
    assert [w for w in messages(root_log, "WARNING")] == ([warning] if warning else [])
    ended = banner("End", "process_station_variable") in messages(root_log)
    assert ended == ("show_station_timeseries" not in kw)


def test_station_run_without_stations(st, run, monkeypatch):
    monkeypatch.setattr(st, "read_station_data", lambda **kw: ([], []))
    assert station_run(st) == ([], [])
    assert "save_station_coordinates" not in run.names()
    assert run.names().count("station_location_map_plot_from_file") == 1
    assert [args[0] for args, _ in run.of("save_and_plot_station_data")] == [[], []]


def test_station_run_without_reading(st, monkeypatch, tmp_path, root_log):
    """Nothing read: no series, so each time average has nothing to save."""
    calls = Calls(st, monkeypatch, read_station_data=None,
                  station_location_map_plot_from_file=None,
                  station_value_map_plot_from_file=None, process_time_series_plot_from_file=None)
    config = dict(RUN_CONFIG, load_station_timeseries_obs=0)
    result = station_run(st, config=config, output_base=str(tmp_path / "run"), debug=False)
    assert result == ([], []) and type(result) is tuple
    assert "read_station_data" not in calls.names()
    assert messages(root_log, "WARNING") == ["No station time series data to save."] * 2
    assert calls.names() == ["station_location_map_plot_from_file"] + [
        "station_value_map_plot_from_file", "process_time_series_plot_from_file"] * 2
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("config, start, error", [
    ({"load_station_timeseries_obs": 1, "show_station_map": 1}, dt.date(2018, 2, 1), KeyError),
    ({"show_station_timeseries_obs": 1, "show_station_map": 1}, dt.date(2018, 2, 1), KeyError),
    (RUN_CONFIG, "20180201", AttributeError),
])
def test_station_run_stops_before_reading(st, run, config, start, error):
    with pytest.raises(error):
        station_run(st, config=config, start_date=start)
    assert run.log == []
    with pytest.raises(error):
        st.handle_station_map_without_variable(config, [], start, dt.date(2018, 2, 3), BOUNDS,
                                               "Europe", "/out/run", "csv", "s", "EU", "ebas",
                                               ["png"])
    assert run.log == []


def test_station_run_file_names(st, run):
    """The variable and the time average are one part of a file name each; the output base
    and the run's suffix are taken as given, an empty suffix naming the base itself."""
    station_run(st, var="NO2/x\\y", suffix="", output_base="/out/run",
                time_averages=["raw", "../up"])
    (args, kwargs), = run.of("station_location_map_plot_from_file")
    assert args[0] == args[5] == "/out/run" and kwargs["variable"] == "NO2/x\\y"
    assert [args[6] for args, _ in run.of("save_and_plot_station_data")] == [
        "_stations_NO2_x_y_20180201-20180203_raw", "_stations_NO2_x_y_20180201-20180203_.._up"]
    assert [args[12] for args, _ in run.of("save_and_plot_station_data")] == ["NO2/x\\y"] * 2

    run.log.clear()
    station_run(st, suffix="a/b")
    assert run.of("station_location_map_plot_from_file")[0][0][0] == "/out/run_a/b"


PER_AVERAGE = dict(station_timeseries=None, output_base="/out/run", save_data_format="csv",
                   region="EU", data_type="ebas", tavg="raw", suffix2="s_raw",
                   region_bounds=BOUNDS, save_plot_formats=["png"], readable_region="Europe",
                   sdate="20180201", edate="20180203", var="PM2.5", debug=True, config=RUN_CONFIG)


@pytest.fixture
def per_average(st, monkeypatch):
    return Calls(st, monkeypatch, get_global_attributes=ATTRS, save_station_time_series=None,
                 station_value_map_plot_from_file=None, process_time_series_plot_from_file=None)


def test_per_average_step(st, per_average, root_log):
    records = [{"site_id": "A"}, {"site_id": "B", "variable": "O3"}]
    result = st.save_and_plot_station_data(**dict(PER_AVERAGE, station_timeseries=records),
                                           exp="exp1")
    assert result is None
    assert records == [{"site_id": "A", "variable": "PM2.5"}, {"site_id": "B", "variable": "O3"}]
    assert per_average.of("get_global_attributes") == [
        ((RUN_CONFIG,), {"subtitle": "Europe: PM2.5 Measurements - [20180201 to 20180203] "
                                     "(exp1 raw)"})]
    assert per_average.of("save_station_time_series") == [
        ((records, "/out/run", "csv"),
         dict(debug=True, suffix="s_raw", time_average="raw", global_attributes=ATTRS,
              data_type="ebas", variable="PM2.5", use_collocation=None))]
    base = "/out/run_s_raw"
    assert per_average.of("station_value_map_plot_from_file") == [
        ((base, "csv", "EU", "ebas", "raw", BOUNDS, base, ["png"], "", "20180201", "20180203"),
         dict(variable="PM2.5", exp="exp1", debug=True))]
    assert per_average.of("process_time_series_plot_from_file") == [
        ((base, "csv"), dict(model_files_dict="", plot_file_base=base, save_plot_formats=["png"],
                             config=RUN_CONFIG, plot_title="", variable="PM2.5", tavg="raw",
                             debug=True, use_collocation=None))]
    assert messages(root_log) == [banner("Start", "save_and_plot_station_data"),
                                  banner("End", "save_and_plot_station_data")]


@pytest.mark.parametrize("suffix2, base", [("s_raw", "/out/run_s_raw"), ("", "/out/run")])
def test_per_average_plots_read_the_table_where_it_was_written(st, per_average, suffix2, base):
    st.save_and_plot_station_data(**dict(PER_AVERAGE, station_timeseries=[], suffix2=suffix2))
    assert per_average.of("save_station_time_series")[0][1]["suffix"] == suffix2
    value_map, = per_average.of("station_value_map_plot_from_file")
    series, = per_average.of("process_time_series_plot_from_file")
    assert (value_map[0][0], value_map[0][6]) == (base, base)
    assert (series[0][0], series[1]["plot_file_base"]) == (base, base)


@pytest.mark.parametrize("tavg, data_type, collocation, table, figures", [
    ("raw", "ebas", None, True, True),
    ("mean", "ebas", None, True, False),
    ("mean", "mod_tavg", None, False, False),
    ("daily", "mod_tavg", None, True, False),
    ("daily", "mod", 1, False, True),
    ("Mean", "mod", None, True, True),
])
def test_per_average_step_rules(st, per_average, tavg, data_type, collocation, table, figures):
    st.save_and_plot_station_data(**dict(PER_AVERAGE, tavg=tavg, data_type=data_type,
                                         station_timeseries=[]), use_collocation=collocation)
    assert per_average.names() == ["get_global_attributes"] + (
        ["save_station_time_series"] if table else []) + [
        "station_value_map_plot_from_file"] + (
        ["process_time_series_plot_from_file"] if figures else [])
    if figures:
        assert per_average.of("process_time_series_plot_from_file")[0][1]["use_collocation"] == \
            collocation
    title = per_average.of("get_global_attributes")[0][1]["subtitle"]
    assert title.endswith(f"({tavg})")


@pytest.mark.parametrize("var", [None, 5])
def test_records_learn_a_text_variable_only(st, per_average, var):
    records = [{"site_id": "A"}]
    st.save_and_plot_station_data(**dict(PER_AVERAGE, station_timeseries=records, var=var))
    assert records == [{"site_id": "A"}]


def test_plot_title_and_attributes(st):
    config = {"plot_region": "EU", "start_date": "20180201"}
    title, attributes = st.get_plot_title_and_attrs(config, "Europe", None, "20180201",
                                                    20180203, "PM2.5", "exp1 daily")
    assert title == "Europe: PM2.5 Measurements - [20180201 to 20180203] (exp1 daily)"
    assert attributes["subtitle"] == title and attributes["plot_region"] == "EU"
    assert config == {"plot_region": "EU", "start_date": "20180201"}
    with pytest.raises(TypeError):
        st.get_plot_title_and_attrs(config, "Europe", None, "a", "b", "PM2.5")


# ---------------------------------------------------------------------------------------------
# Station map run without a variable


def map_run(st, **kw):
    args = dict(config=dict(RUN_CONFIG), datasets=["ds"], start_date=dt.date(2018, 2, 1),
                end_date=dt.datetime(2018, 2, 3, 12), region_bounds=BOUNDS,
                readable_region="Europe", output_base="/out/run", save_data_format="csv",
                suffix="ebas_EU_station_locations", region="EU", data_type="ebas",
                save_plot_formats=["png"], debug=True)
    args.update(kw)
    return st.handle_station_map_without_variable(**args)


def test_map_run_without_a_variable(st, run, root_log):
    config = dict(RUN_CONFIG)
    result = map_run(st, config=config)
    assert result == {} and map_run(st) is not result
    del run.log[4:]   # the second run's calls
    assert run.names() == ["read_station_data", "get_global_attributes",
                           "save_station_coordinates", "station_location_map_plot_from_file"]
    assert run.of("read_station_data")[0] == ((), dict(
        config=config, datasets=["ds"], start_date=dt.date(2018, 2, 1),
        end_date=dt.datetime(2018, 2, 3, 12), region_bounds=BOUNDS, data_type="ebas",
        debug=True, variable=None))
    title = "Station Locations (ebas) - Europe [20180201 to 20180203]"
    assert run.of("get_global_attributes")[0] == ((config,), {"subtitle": title})
    assert run.of("save_station_coordinates")[0] == (
        (run.series, "/out/run", "csv"),
        dict(debug=True, suffix="ebas_EU_station_locations", global_attributes=ATTRS))
    base = "/out/run_ebas_EU_station_locations"
    assert run.of("station_location_map_plot_from_file")[0] == (
        (base, "csv", "EU", "ebas", BOUNDS, base, ["png"], title),
        dict(start_date="20180201", end_date="20180203", variable=None, debug=True, exp=None))
    assert messages(root_log)[:2] == [banner("Start", "handle_station_map_without_variable"),
                                      "No variable(s) selected. Skipping further analysis ..."]
    assert messages(root_log)[2] == banner("End", "handle_station_map_without_variable")
    assert st.handle_station_map_without_variable.__doc__.endswith(
        "\n\nGenerate and save station coordinate maps when no variables are selected.")


@pytest.mark.parametrize("config, suffix, calls, warnings", [
    (dict(RUN_CONFIG, show_station_map=0), "s",
     ["read_station_data", "get_global_attributes", "save_station_coordinates"],
     ["No stations available after reading/extraction for ebas.",
      "No variable(s) selected. Skipping further analysis ..."]),
    (dict(RUN_CONFIG, load_station_timeseries_obs=None), "",
     ["get_global_attributes", "station_location_map_plot_from_file"],
     ["No variable(s) selected. Skipping further analysis ..."]),
])
def test_map_run_switches(st, run, root_log, config, suffix, calls, warnings):
    assert map_run(st, config=config, suffix=suffix, debug=False) == {}
    assert run.names() == calls
    assert messages(root_log) == warnings
    if "station_location_map_plot_from_file" in calls:
        assert run.of("station_location_map_plot_from_file")[0][0][0] == "/out/run"


def test_map_run_writes_the_station_list_of_a_file(st, monkeypatch, tmp_path):
    """The stations of a TXT list: positions only, all of them, region or not."""
    txt = tmp_path / "stations.txt"
    txt.write_text("lat_con_emep_1 = [50.0, 10.0]\nlon_con_emep_1 = [7.0, 100.0]\n")
    config = dict(RUN_CONFIG, station_file=str(txt), station_network="emep",
                  station_suffix="1", station_type="concentration")
    calls = Calls(st, monkeypatch, station_location_map_plot_from_file=None)
    map_run(st, config=config, output_base=str(tmp_path / "out" / "run"), datasets=[])
    base = tmp_path / "out" / "run_ebas_EU_station_locations"
    table, _ = st.read_data(str(base), data_format="csv")
    assert table[["station_number", "lat", "lon"]].values.tolist() == [[1, 50.0, 7.0],
                                                                      [2, 10.0, 100.0]]
    assert table["site_id"].isna().all()
    assert calls.of("station_location_map_plot_from_file")[0][0][0] == str(base)


# ---------------------------------------------------------------------------------------------
# Merging observation and model station tables


def table_rows(site, values, start="2024-01-01", name=None, variable="SO4"):
    """Rows of a station time-series table for one station, hour by hour from `start`."""
    times = pd.date_range(start, periods=len(values), freq="h").strftime("%Y-%m-%d %H:%M:%S")
    return pd.DataFrame({"time": times, "site_id": site, "site_name": name or site.lower(),
                         "lat": 40.0, "lon": -75.0, "elevation_m": 10.0, variable: values,
                         "average_type": "raw", "n_valid": 1})


def write_tables(folder, tables):
    """Station tables written with the package's writer; their file names, in order. None
    names a table that is not there, an empty list an empty file."""
    from zeb.py.io import save_data

    folder.mkdir(exist_ok=True)
    names = []
    for name, frames in tables.items():
        if frames is None:   # no file at all
            names.append(str(folder / f"{name}.csv"))
            continue
        table = pd.concat(frames, ignore_index=True) if frames else pd.DataFrame()
        if table.empty:
            (folder / f"{name}.csv").write_text("")
        else:
            save_data(table, str(folder / name), "csv")
        names.append(str(folder / f"{name}.csv"))
    return names


NAN = float("nan")
# Observations of A and B; experiment e1 has A (under another name), B without values and C,
# which only it has; e2 has A's last hour twice, the first time without a value, and D, whose
# values are all missing.
MERGE_TABLES = {
    "obs": [table_rows("A", [1.0, NAN, 3.0]), table_rows("B", [5.0, 6.0], name="Bravo")],
    "e1": [table_rows("A", [1e-9, 2e-9, 3e-9], name="model A"), table_rows("B", [NAN, NAN]),
           table_rows("C", [4e-9], name="charlie")],
    "e2": [table_rows("A", [NAN, 7e-9]).assign(time="2024-01-01 02:00:00"),
           table_rows("D", [NAN])],
}
MERGED_COLUMNS = ["site_id", "time", "site_name", "lat", "lon", "elevation_m", "SO4_obs",
                  "average_type", "SO4_e1", "SO4_e2"]


@pytest.fixture
def merge_spies(st, monkeypatch):
    """read_data, save_data and every CSV write, recorded and passed on to the real ones."""
    record = types.SimpleNamespace(reads=[], saves=[], writes=[])
    read_data, save_data, to_csv = st.read_data, st.save_data, pd.DataFrame.to_csv

    def read(*args, **kwargs):
        record.reads.append((args, kwargs))
        return read_data(*args, **kwargs)

    def save(**kwargs):
        record.saves.append(kwargs)
        record.writes.append("save_data")
        return save_data(**kwargs)

    def write(frame, path, **kwargs):
        # A table is written beside its place under a hidden name that ends in the table's own.
        name = Path(written_name(path)).name
        if "out" in name:   # the merge's files, not the inputs
            record.writes.append(name[name.index("out"):])
        return to_csv(frame, path, **kwargs)

    monkeypatch.setattr(st, "read_data", read)
    monkeypatch.setattr(st, "save_data", save)
    monkeypatch.setattr(pd.DataFrame, "to_csv", write)
    return record


def merge(st, files, out, experiments=("e1", "e2"), **kw):
    args = dict(input_file_list=files, output_file_base=str(out), read_data_format="csv",
                save_data_format="csv", global_attributes={"subtitle": "run"}, variable="SO4",
                obs_type="castnet", mod_type="mod", experiments=list(experiments),
                suffix="m1_US_stations_SO4_20240101-20240102_raw")
    args.update(kw)
    st.merge_obs_mod(**args)
    return args


def test_merge_of_station_tables(st, tmp_path, merge_spies, root_log):
    files = write_tables(tmp_path / "in", MERGE_TABLES)
    attributes = {"subtitle": "run"}
    merge(st, files, tmp_path / "out", global_attributes=attributes, debug=True)

    assert [args for args, _ in merge_spies.reads] == [(f[:-4],) for f in files]
    assert [list(kw.items()) for _, kw in merge_spies.reads] == [
        [("data_format", "csv"), ("return_units", True), ("debug", True)]] * 3
    (saved,) = merge_spies.saves
    assert list(saved) == ["df", "output_file_base", "save_data_format", "debug",
                           "variable_units", "global_attributes"]
    assert saved["variable_units"] == {"SO4_obs": "ug/m3", "SO4_e1": "ug/m3", "SO4_e2": "ug/m3"}
    assert saved["global_attributes"] is attributes
    # A, B and C have values; D has none and is not counted, though it stays in the table.
    assert attributes == {"subtitle": "run", "valid_station_count": "3 Sites"}
    assert ("INFO", "valid stations after collocation: 3") in root_log()
    assert merge_spies.writes == ["out_SO4_obs.csv", "out_SO4_e1.csv", "out_SO4_e2.csv",
                                  "out_SO4_collocated.csv", "save_data", "out.csv"]

    merged, units = st.read_data(str(tmp_path / "out"), data_format="csv")
    assert list(merged.columns) == MERGED_COLUMNS
    assert units == saved["variable_units"]
    rows = merged.set_index(["site_id", merged["time"].dt.strftime("%H")])
    assert list(rows.index) == [("A", "00"), ("A", "01"), ("A", "02"), ("B", "00"), ("B", "01"),
                                ("C", "00"), ("D", "00")]
    # Each column from its own source, metadata from the observation row where there is one.
    assert rows.loc[("A", "00"), "site_name"] == "a" and rows.loc[("C", "00"), "site_name"] == (
        "charlie")
    assert rows.loc[("B", "01"), "site_name"] == "Bravo"
    np.testing.assert_allclose(rows["SO4_obs"], [1.0, NAN, 3.0, 5.0, 6.0, NAN, NAN])
    np.testing.assert_allclose(rows["SO4_e1"], np.array([1, 2, 3, NAN, NAN, 4, NAN]) * 1.225,
                               rtol=1e-12)
    # The first value of the hour in e2 is missing: the second one counts.
    np.testing.assert_allclose(rows["SO4_e2"], [NAN, NAN, 7 * 1.225, NAN, NAN, NAN, NAN],
                               rtol=1e-12)
    assert "n_valid" not in merged

    obs_dump = pd.read_csv(tmp_path / "out_SO4_obs.csv")
    assert list(obs_dump.columns) == ["time", "site_id", "site_name", "lat", "lon",
                                      "elevation_m", "SO4_obs", "average_type"]
    assert len(obs_dump) == 5
    stacked = pd.read_csv(tmp_path / "out_SO4_collocated.csv", keep_default_na=False)
    assert list(stacked.columns) == ["time", "site_id", "site_name", "lat", "lon",
                                     "elevation_m", "SO4_obs", "average_type", "SO4_e1",
                                     "SO4_e2"]
    assert len(stacked) == 5 + 6 + 3
    # Each row fills only its own source's value column; missing values are empty fields.
    filled = stacked[["SO4_obs", "SO4_e1", "SO4_e2"]].ne("")
    assert filled.sum(axis=1).le(1).all() and stacked.loc[1, "SO4_obs"] == ""

    debug = messages(root_log, "DEBUG")
    assert debug[:5] == [banner("Start", "merge_obs_mod"), f"Files to merge: {files}",
                         "Experiments: ['e1', 'e2']",
                         "Suffix: m1_US_stations_SO4_20240101-20240102_raw",
                         f"Reading file 1/3: {files[0]}"]
    assert "[e2] Converted from kg/kg to ug/m3" in debug
    assert debug[-1] == banner("End", "merge_obs_mod")


@pytest.mark.parametrize("skipped, how", [("obs", "missing"), ("obs", "empty"),
                                          ("e1", "missing"), ("e1", "empty")])
def test_empty_or_missing_tables_are_skipped(st, tmp_path, merge_spies, root_log, skipped, how):
    tables = dict(MERGE_TABLES, **{skipped: None if how == "missing" else []})
    files = write_tables(tmp_path, tables)
    merge(st, files, tmp_path / "out")
    skipped_file = files[list(tables).index(skipped)]
    assert f"{skipped_file} is empty or unreadable." in messages(root_log, "WARNING")
    merged, units = st.read_data(str(tmp_path / "out"), data_format="csv")
    column = f"SO4_{skipped}"
    assert column not in merged and column not in merge_spies.saves[0]["variable_units"]
    # The models are converted all the same.
    np.testing.assert_allclose(merged["SO4_e2"].dropna(), [7 * 1.225], rtol=1e-12)
    assert not (tmp_path / f"out_{column}.csv").exists()


def test_nothing_to_merge(st, tmp_path, merge_spies, root_log):
    files = write_tables(tmp_path, {"obs": [], "e1": None})
    with pytest.raises(ValueError, match=r"^No valid input frames to merge\.$"):
        merge(st, files, tmp_path / "out")
    assert messages(root_log, "WARNING")[-1] == f"{files[1]} is empty or unreadable."
    assert merge_spies.writes == []


@pytest.mark.parametrize("kw, error, line", [
    ({"input_file_list": []}, "At least one input file (obs) is required", None),
    ({"input_file_list": None}, "At least one input file (obs) is required", None),
    ({"save_data_format": "netcdf", "read_data_format": "nc"},
     "Unsupported save_data_format: netcdf", "read_data_format [nc] unknown!"),
])
def test_merge_refuses_before_reading(st, tmp_path, merge_spies, root_log, kw, error, line):
    files = write_tables(tmp_path, {"obs": MERGE_TABLES["obs"]})
    with pytest.raises(ValueError) as excinfo:
        merge(st, files, tmp_path / "out", **kw)
    assert str(excinfo.value) == error
    assert messages(root_log, "ERROR") == ([line] if line else [])
    assert merge_spies.reads == [] and merge_spies.writes == []


@pytest.mark.parametrize("experiments, columns", [
    (None, ["SO4_exp0", "SO4_exp1"]),
    (["e1"], ["SO4_e1", "SO4_exp1"]),
    ({"e1": 1}, ["SO4_exp0", "SO4_exp1"]),
    (["x", "y", "z"], ["SO4_x", "SO4_y"]),
])
def test_model_columns_are_named_by_experiment(st, tmp_path, merge_spies, experiments, columns):
    files = write_tables(tmp_path, MERGE_TABLES)
    st.merge_obs_mod(files, str(tmp_path / "out"), "csv", "csv", None, "SO4", "castnet", "mod",
                     experiments, "s")
    (saved,) = merge_spies.saves
    assert list(saved["df"].columns)[-2:] == columns
    assert saved["global_attributes"] is None
    assert [f"out_{c}.csv" in merge_spies.writes for c in columns] == [True, True]


def mapping_of(units):
    """get_variable_mapping answering with a unit per data type, or raising what it holds."""
    def mapping(data_type, variable):
        unit = units[data_type]
        if isinstance(unit, Exception):
            raise unit
        return {"mapped_name": variable, "unit": unit}

    return mapping


@pytest.mark.parametrize("units, unit, warning", [
    # The lookup fails: the unit is unknown, and the values stay as they are.
    ({"obs": "ug/m3", "mod": RuntimeError("no catalogue")}, "",
     "[PM2.5_e1] unit conversion failed: no catalogue"),
    # The conversion fails: the column keeps its unit.
    ({"obs": "ug/m3", "mod": "ppb"}, "ppb",
     "[PM2.5_e1] unit conversion failed: No molar mass defined for variable 'PM2.5' \u2014 "
     "cannot convert from ppb to ug/m3"),
])
def test_a_model_conversion_failure_is_logged(st, tmp_path, monkeypatch, merge_spies, root_log,
                                              units, unit, warning):
    files = write_tables(tmp_path, {
        "obs": [table_rows("A", [1.0, 2.0], variable="PM2.5")],
        "e1": [table_rows("A", [3.0, 4.0], variable="PM2.5")]})
    monkeypatch.setattr(st, "get_variable_mapping", mapping_of(units))
    merge(st, files, tmp_path / "out", variable="PM2.5", obs_type="obs", experiments=["e1"])
    assert messages(root_log, "WARNING") == [warning]
    (saved,) = merge_spies.saves
    assert saved["variable_units"] == {"PM2.5_obs": "ug/m3", "PM2.5_e1": unit}
    assert saved["df"]["PM2.5_e1"].tolist() == [3.0, 4.0]
    assert "out_PM2.5_e1.csv" not in merge_spies.writes


@pytest.mark.parametrize("unit, error", [
    ("ppb", "No molar mass defined for variable 'PM2.5'"),
    (RuntimeError("no catalogue"), "no catalogue"),
])
def test_an_observation_unit_failure_ends_the_merge(st, tmp_path, monkeypatch, merge_spies,
                                                    unit, error):
    files = write_tables(tmp_path, {"obs": [table_rows("A", [1.0], variable="PM2.5")]})
    monkeypatch.setattr(st, "get_variable_mapping", mapping_of({"obs": unit}))
    with pytest.raises((ValueError, RuntimeError), match=error):
        merge(st, files, tmp_path / "out", variable="PM2.5", obs_type="obs")
    assert merge_spies.writes == []


@pytest.mark.parametrize("blocked", ["out_SO4_obs.csv", "out_SO4_e1.csv"])
def test_a_side_table_that_cannot_be_written_ends_the_merge(st, tmp_path, merge_spies, root_log,
                                                            blocked):
    # A folder where the side table goes: the write fails as a full disk would. It is no unit
    # conversion failure, and a merge that went on would leave a collocated table whose side
    # tables are missing.
    files = write_tables(tmp_path, {"obs": [table_rows("A", [1.0])],
                                    "e1": [table_rows("A", [1e-9])]})
    (tmp_path / blocked).mkdir()
    with pytest.raises(IsADirectoryError, match=blocked):
        merge(st, files, tmp_path / "out", experiments=["e1"])
    assert merge_spies.saves == []
    assert messages(root_log, "WARNING") == []


SIDE_TABLES = ["run_SO4_obs.csv", "run_SO4_e1.csv", "run_SO4_e2.csv", "run_SO4_collocated.csv"]


@pytest.mark.parametrize("stopped", range(len(SIDE_TABLES)), ids=SIDE_TABLES)
def test_a_failed_side_table_write_keeps_the_old_file_and_leaves_no_other(st, tmp_path,
                                                                          monkeypatch, stopped):
    files = write_tables(tmp_path / "in", MERGE_TABLES)
    out = tmp_path / "out"
    out.mkdir()
    (out / SIDE_TABLES[stopped]).write_bytes(OLD_TABLE)
    write_then_interrupt(monkeypatch, pd.DataFrame, "to_csv", SIDE_TABLES[stopped])
    with pytest.raises(KeyboardInterrupt):
        merge(st, files, out / "run")
    written = files_under(out)
    # The side tables before it are written whole; nothing after it is.
    assert sorted(written) == sorted(SIDE_TABLES[:stopped + 1])
    assert written[SIDE_TABLES[stopped]] == OLD_TABLE


def test_observations_without_the_value_column(st, tmp_path, merge_spies, root_log):
    files = write_tables(tmp_path, {
        "obs": [table_rows("A", [1.0, 2.0]).rename(columns={"SO4": "NO2"})],
        "e1": [table_rows("A", [1e-9], name="model A")]})
    merge(st, files, tmp_path / "out", experiments=["e1"])
    assert messages(root_log, "WARNING") == [
        f"Expected column 'SO4' not found in file: {files[0]}"]
    (saved,) = merge_spies.saves
    assert saved["variable_units"] == {"SO4_obs": "ug/m3", "SO4_e1": "ug/m3"}
    assert list(saved["df"].columns) == ["site_id", "time", "site_name", "lat", "lon",
                                         "elevation_m", "NO2", "average_type", "SO4_e1"]
    assert saved["df"]["site_name"].tolist() == ["a", "a"]   # from the observation rows
    assert merge_spies.writes[:2] == ["out_SO4_e1.csv", "out_SO4_collocated.csv"]


# Tables whose times carry zones, written and read back by the package's table writer: the
# observations hour by hour from 03:00 to 13:00 UTC on 3 November 2024 (New York changes its
# clock at 06:00 UTC), the model from 05:00 to 15:00 UTC, each in its own zone or none.
@pytest.mark.parametrize("obs_zone, mod_zone", [
    ("America/New_York", None), ("Europe/Paris", "America/New_York"), ("+05:30", None)])
def test_tables_of_other_zones_merge_on_their_instants(st, tmp_path, obs_zone, mod_zone):
    def zoned(values, start, zone):
        utc = pd.date_range(start, periods=len(values), freq="h", tz="UTC")
        return table_rows("A", values).assign(
            time=utc.tz_localize(None) if zone is None else utc.tz_convert(zone))

    obs, mod = np.arange(1.0, 12.0), np.arange(1.0, 12.0) * 1e-9
    files = write_tables(tmp_path, {"obs": [zoned(obs, "2024-11-03 03:00", obs_zone)],
                                    "e1": [zoned(mod, "2024-11-03 05:00", mod_zone)]})
    merge(st, files, tmp_path / "out", experiments=["e1"])
    merged, _ = st.read_data(str(tmp_path / "out"), data_format="csv")

    # By hand, on the UTC instants.
    hours = pd.date_range("2024-11-03 03:00", "2024-11-03 15:00", freq="h")
    expected = pd.DataFrame({"SO4_obs": pd.Series(obs, hours[:11]),
                             "SO4_e1": pd.Series(mod * 1.225e9, hours[2:])}, index=hours)
    assert list(merged["time"]) == list(hours)
    np.testing.assert_allclose(merged[["SO4_obs", "SO4_e1"]], expected, rtol=1e-12)
    assert merged["site_name"].tolist() == ["a"] * 13


def test_rows_without_time_or_site_are_dropped(st, tmp_path, merge_spies, root_log):
    bad = table_rows("A", [1.0, 2.0, 3.0])
    bad.loc[1, "time"] = "not a time"
    bad.loc[2, "site_id"] = None
    files = write_tables(tmp_path, {"obs": [bad], "e1": [table_rows("B", [NAN])]})
    merge(st, files, tmp_path / "out", experiments=["e1"])
    stacked = pd.read_csv(tmp_path / "out_SO4_collocated.csv")
    assert stacked[["time", "site_id"]].values.tolist() == [["2024-01-01", "A"],
                                                           ["2024-01-01", "B"]]
    assert merge_spies.saves[0]["df"]["site_id"].tolist() == ["A", "B"]
    assert ("INFO", "valid stations after collocation: 1") in root_log()


# Site ids meet by the number or the text they name, whatever dtype each table holds them in.
@pytest.mark.parametrize("obs_ids, mod_ids, rows", [
    pytest.param([7], pd.Series(["7"], dtype=object), [(7, 1.0, 1.0)], id="int64-text"),
    pytest.param(pd.Series([2**63], dtype="uint64"), [2**63 - 1],
                 [(2**63 - 1, None, 1.0), (2**63, 1.0, None)], id="uint64-int64"),
    pytest.param([9007199254740993], [9007199254740992.0],
                 [("9007199254740992.0", None, 1.0), ("9007199254740993", 1.0, None)],
                 id="int64-float64"),
    pytest.param(["7", "S1"], ["S1", " 7.0"], [("7", 1.0, 2.0), ("S1", 2.0, 1.0)],
                 id="texts-of-one-number"),
    pytest.param(["007"], [7], [("7", None, 1.0), ("007", 1.0, None)], id="leading-zero"),
])
def test_site_ids_meet_by_the_number_or_text_they_name(st, tmp_path, obs_ids, mod_ids, rows):
    def table(ids):  # one hour, the values 1, 2, ... for the ids in order
        return table_rows("A", np.arange(1.0, len(ids) + 1)).assign(
            time="2024-01-01 00:00:00", site_id=pd.Series(ids))

    files = write_tables(tmp_path, {"obs": [table(obs_ids)], "e1": [table(mod_ids)]})
    attributes = {}
    merge(st, files, tmp_path / "out", experiments=["e1"], mod_type="castnet",
          global_attributes=attributes)
    merged, _ = st.read_data(str(tmp_path / "out"), data_format="csv")
    got = merged[["site_id", "SO4_obs", "SO4_e1"]].astype(object).values.tolist()
    assert [tuple(None if pd.isna(v) else v for v in row) for row in got] == rows
    assert attributes["valid_station_count"] == f"{len(rows)} Sites"


def test_side_tables_stay_beside_the_merged_table(st, tmp_path, monkeypatch, merge_spies):
    """A variable or experiment holding a path separator is one part of a side table's name;
    the value columns keep the names as given."""
    files = write_tables(tmp_path, {"obs": [table_rows("A", [1.0], variable="NO2/x")],
                                    "e1": [table_rows("A", [2.0], variable="NO2/x")]})
    monkeypatch.setattr(st, "get_variable_mapping", mapping_of({"obs": "ug/m3",
                                                                "mod": "ug/m3"}))
    merge(st, files, tmp_path / "out", variable="NO2/x", obs_type="obs", experiments=["e\\1"])
    assert merge_spies.writes[:3] == ["out_NO2_x_obs.csv", "out_NO2_x_e_1.csv",
                                      "out_NO2_x_collocated.csv"]
    assert list(merge_spies.saves[0]["df"].columns)[-3:] == ["NO2/x_obs", "average_type",
                                                             "NO2/x_e\\1"]


@pytest.mark.parametrize("name, fmt, base", [
    ("dir.csv/obs.csv", "csv", "dir.csv/obs"),
    ("obs.nc.csv", "csv", "obs.nc"),
    ("obs", "csv", "obs"),
    ("run.csv/obs.nc", "nc", "run.csv/obs"),
])
def test_only_the_trailing_extension_is_removed(st, monkeypatch, tmp_path, name, fmt, base):
    reads = []
    monkeypatch.setattr(st, "read_data", lambda *args, **kw: reads.append(args) or None)
    with pytest.raises(ValueError, match="No valid input frames"):
        st.merge_obs_mod([name], str(tmp_path / "out"), "csv", fmt, None, "SO4", "castnet",
                         "mod", [], "s")
    assert reads == [(base,)]


@pytest.mark.parametrize("answer, error", [
    ((pd.DataFrame({"x": [1]}), {}, "extra"), ValueError),
    (OSError("disk gone"), OSError),
])
def test_read_errors_end_the_merge(st, monkeypatch, tmp_path, answer, error):
    def read_data(*args, **kwargs):
        if isinstance(answer, Exception):
            raise answer
        return answer

    monkeypatch.setattr(st, "read_data", read_data)
    with pytest.raises(error):
        st.merge_obs_mod(["obs.csv"], str(tmp_path / "out"), "csv", "csv", None, "SO4",
                         "castnet", "mod", [], "s")
    assert list(tmp_path.iterdir()) == []


# ---------------------------------------------------------------------------------------------
# The collocation run

COLLOCATION_CALLEES = ("get_plot_title_and_attrs", "get_global_attributes", "merge_obs_mod",
                       "station_location_map_plot_from_file", "station_value_map_plot_from_file",
                       "process_time_series_plot_from_file")


@pytest.fixture
def colloc(st, monkeypatch):
    """The callees of the collocation run, recording their calls in order."""
    results = dict.fromkeys(COLLOCATION_CALLEES)
    results["get_plot_title_and_attrs"] = ("the title", {"dropped": True})
    results["get_global_attributes"] = ATTRS
    return Calls(st, monkeypatch, **results)


def collocation(st, **kw):
    args = dict(show_station_timeseries=True, config={"plot_region": "EU"}, data_type="ebas",
                output_base="out/run", suffix="ignored", region="EU", readable_region="Europe",
                region_bounds=BOUNDS, read_data_format="csv", save_data_format="csv",
                save_plot_formats=["png"], start_date=dt.date(2024, 1, 1),
                end_date=dt.date(2024, 1, 31), obs_type="ebas", mod_type="mod",
                time_averages=["daily"], use_tavg=False, station_suffix="", model="m1", var="O3",
                experiments=["a1", "b2"], debug=True, use_collocation=True)
    args.update(kw)
    return st.collocate_datasets(**args)


def test_collocation_run(st, colloc, root_log):
    config = {"plot_region": "EU"}
    assert collocation(st, config=config) is None
    assert colloc.names() == list(COLLOCATION_CALLEES)
    assert colloc.of("get_plot_title_and_attrs") == [
        ((config, "Europe", "ebas", "20240101", "20240131", "O3", "b2 daily"), {})]
    assert colloc.of("get_global_attributes") == [((config,), {"subtitle": "the title"})]
    base = "out/run_m1_EU_stations_O3_20240101-20240131_daily_ebas_mod_a1_b2_daily"
    (args, kwargs), = colloc.of("merge_obs_mod")
    assert args == () and list(kwargs.items()) == [
        ("input_file_list", [
            "out/run_ebas_EU_station_locations_stations_O3_20240101-20240131_daily.csv",
            "out/run_a1_m1_EU_stations_O3_20240101-20240131_daily.csv",
            "out/run_b2_m1_EU_stations_O3_20240101-20240131_daily.csv"]),
        ("output_file_base", base), ("read_data_format", "csv"), ("save_data_format", "csv"),
        ("global_attributes", ATTRS), ("variable", "O3"), ("obs_type", "ebas"),
        ("mod_type", "mod"), ("experiments", ["a1", "b2"]),
        ("suffix", "m1_EU_stations_O3_20240101-20240131_daily"), ("debug", True)]
    assert [list(kw.items()) for _, kw in colloc.of("station_location_map_plot_from_file")] == [[
        ("data_file_base", base), ("data_format", "csv"), ("region", "EU"),
        ("obs_type", "ebas"), ("region_bounds", BOUNDS), ("plot_file_base", base),
        ("save_plot_formats", ["png"]),
        ("plot_title", "Station Locations (collocated): O3 - Europe [20240101 to 20240131]"),
        ("start_date", "20240101"), ("end_date", "20240131"), ("variable", "O3"),
        ("debug", True), ("exp", "com")]]
    assert [list(kw.items()) for _, kw in colloc.of("station_value_map_plot_from_file")] == [[
        ("data_file_base", base), ("data_format", "csv"), ("region", "EU"),
        ("obs_type", "ebas"), ("time_avg", "daily"), ("region_bounds", BOUNDS),
        ("plot_file_base", base), ("save_plot_formats", ["png"]), ("plot_title", ""),
        ("start_date", "20240101"), ("end_date", "20240131"), ("variable", "O3"),
        ("exp", "com"), ("debug", True)]]
    assert [list(kw.items()) for _, kw in colloc.of("process_time_series_plot_from_file")] == [[
        ("data_file_base", base), ("data_format", "csv"), ("model_files_dict", ""),
        ("plot_file_base", base), ("save_plot_formats", ["png"]), ("config", config),
        ("plot_title", ""), ("variable", "O3"), ("tavg", "daily"), ("debug", True),
        ("use_collocation", True)]]
    assert messages(root_log) == [
        banner("Start", "collocate_datasets"),
        "Collocate datasets: ebas for variable O3 and experiment ['a1', 'b2'] ...",
        "[COLLOCATE] \u2192 mode: mod_a1_b2_daily", banner("End", "collocate_datasets")]


@pytest.mark.parametrize("kw, inputs, base", [
    # The model part carries the time average and the station suffix, which then comes twice.
    ({"use_tavg": True, "station_suffix": "_x", "experiments": ["a1"]},
     ["out/run_ebas_EU_station_locations_stations_O3_20240101-20240131_daily.csv",
      "out/run_a1_m1_daily_x_EU_x_stations_O3_20240101-20240131_daily.csv"],
     "out/run_m1_daily_x_EU_x_stations_O3_20240101-20240131_daily_ebas_mod_a1_daily"),
    ({"model": None, "station_suffix": None, "experiments": ("a1",),
      "read_data_format": "nc"},
     ["out/run_ebas_EU_station_locations_stations_O3_20240101-20240131_daily.csv",
      "out/run_a1_None_EUNone_stations_O3_20240101-20240131_daily.csv"],
     "out/run_None_EUNone_stations_O3_20240101-20240131_daily_ebas_mod_a1_daily"),
    # Each value is one part of a name; the output base is taken as it is.
    ({"var": "NO2/x", "region": "E\\U", "time_averages": ["../up"], "experiments": ["a/1"],
      "obs_type": "eb/as", "data_type": "d/t", "model": "m/1", "output_base": "../out/run"},
     ["../out/run_eb_as_E_U_station_locations_stations_NO2_x_20240101-20240131_.._up.csv",
      "../out/run_a_1_m_1_E_U_stations_NO2_x_20240101-20240131_.._up.csv"],
     "../out/run_m_1_E_U_stations_NO2_x_20240101-20240131_.._up_d_t_mod_a_1_.._up"),
])
def test_collocation_names(st, colloc, kw, inputs, base):
    collocation(st, **kw)
    (_, kwargs), = colloc.of("merge_obs_mod")
    assert kwargs["input_file_list"] == inputs and kwargs["output_file_base"] == base
    assert kwargs["read_data_format"] == kw.get("read_data_format", "csv")
    assert colloc.of("station_value_map_plot_from_file")[0][1]["plot_file_base"] == base


@pytest.mark.parametrize("kw, figures", [
    ({"time_averages": ["mean"]}, 0),
    ({"mod_type": "mod_tavg", "time_averages": ["raw", "daily"]}, 0),
    ({"time_averages": ["raw", "Mean"]}, 2),
    ({"time_averages": []}, 0),
])
def test_collocation_run_rules(st, colloc, root_log, kw, figures):
    collocation(st, debug=False, **kw)
    averages = kw["time_averages"]
    assert colloc.names().count("merge_obs_mod") == len(averages)
    assert colloc.names().count("station_value_map_plot_from_file") == len(averages)
    assert colloc.names().count("process_time_series_plot_from_file") == figures
    # The mode line is a debug line whatever debug says.
    assert messages(root_log) == [f"[COLLOCATE] \u2192 mode: mod_a1_b2_{t}" for t in averages]


@pytest.mark.parametrize("experiments", [[], None, ["a1", 5], "a1", {"a1": 1}])
def test_collocation_needs_experiment_names(st, colloc, experiments):
    with pytest.raises(ValueError) as excinfo:
        collocation(st, experiments=experiments)
    assert str(excinfo.value) == "experiments must be a non-empty list of experiment names"
    assert colloc.log == []


def test_collocation_stops_at_a_failing_average(st, tmp_path, monkeypatch, root_log):
    """The tables of the averages done stay; a later average without tables ends the run."""
    for name in COLLOCATION_CALLEES[3:]:
        monkeypatch.setattr(st, name, lambda **kw: None)
    out = tmp_path / "run"
    period = "stations_SO4_20240101-20240102_raw"
    write_tables(tmp_path, {f"run_castnet_US_station_locations_{period}": MERGE_TABLES["obs"],
                            f"run_e1_m1_US_{period}": MERGE_TABLES["e1"]})
    with pytest.raises(ValueError, match="No valid input frames to merge"):
        collocation(st, output_base=str(out), data_type="castnet", obs_type="castnet",
                    region="US", var="SO4", model="m1", experiments=["e1"],
                    start_date=dt.date(2024, 1, 1), end_date=dt.date(2024, 1, 2),
                    time_averages=["raw", "daily"], config={})
    merged = tmp_path / f"run_m1_US_{period}_castnet_mod_e1_raw.csv"
    assert merged.is_file()
    assert [w for w in messages(root_log, "WARNING") if "unreadable" in w] == [
        f"{out}_castnet_US_station_locations_stations_SO4_20240101-20240102_daily.csv is empty "
        "or unreadable.",
        f"{out}_e1_m1_US_stations_SO4_20240101-20240102_daily.csv is empty or unreadable."]


def test_collocation_with_an_unknown_table_format(st, tmp_path, monkeypatch, root_log):
    for name in COLLOCATION_CALLEES[3:]:
        monkeypatch.setattr(st, name, lambda **kw: None)
    with pytest.raises(ValueError) as excinfo:
        collocation(st, output_base=str(tmp_path / "run"), save_data_format="netcdf",
                    read_data_format="nc", config={})
    assert str(excinfo.value) == "Unsupported save_data_format: netcdf"
    assert messages(root_log, "ERROR") == ["read_data_format [nc] unknown!"]
    assert list(tmp_path.iterdir()) == []


# ---------------------------------------------------------------------------------------------
# Observation and model series paired in memory


def series_entry(site_id, times, values, **extra):
    return {"site_id": site_id, "time": list(times), "values": list(values), **extra}


def hourly_array(length, **values):
    array = np.full(length, np.nan, np.float32)
    for hour, value in values.items():
        array[int(hour[1:])] = value
    return array


def test_in_memory_collocation(st, root_log):
    hours = list(HOURS_72)
    obs = [series_entry("A", hours[:3], [9.0, 9.0, 9.0]),
           # A later record of a station replaces an earlier one. Of repeated times the first
           # counts; times off the hourly grid or outside the period are left out.
           series_entry("A", [hours[1], hours[1], hours[2], pd.Timestamp("2018-02-01 02:30"),
                              pd.Timestamp("2018-03-01")], [0.1, 5.0, None, 7.0, 8.0]),
           series_entry("B", hours[:1], [3.0])]
    mod = [series_entry("far", hours, [1.0] * 72, lat=10.25, lon=1.0),
           series_entry("m1", hours[:2], [2.0, "x"], lat=10.0, lon=1.125),
           series_entry("m2", hours[:1], [4.0], lat=9.875, lon=1.0),   # as near as m1
           series_entry("m3", hours[5:6], [6.0], lat=50.0, lon=1.0)]
    coords = [{"lat": 10.0, "lon": 1.0, "site_id": b"A", "site_name": "Alpha"},
              {"lat": 30.0, "lon": 1.0, "site_id": "B"},
              {"lat": 50.5, "lon": 1.0}]   # m3 lies exactly at the radius
    paired, means, frames = st.collocate_station_data(
        obs, mod, coords, "2018-02-01", "2018-02-03", "exp1", "PM2.5", station_radius=0.5,
        debug=True)

    assert [p["site_id"] for p in paired] == ["A", "unknown"]
    a, unknown = paired
    assert list(a) == ["lat", "lon", "site_id", "site_name", "time", "obs_values", "mod_values"]
    assert a["time"] == hours and a["site_name"] == "Alpha"
    np.testing.assert_array_equal(np.float32(a["obs_values"]), hourly_array(72, h1=0.1))
    np.testing.assert_array_equal(np.float32(a["mod_values"]), hourly_array(72, h0=2.0))
    assert type(a["obs_values"][1]) is float
    np.testing.assert_array_equal(np.float32(unknown["obs_values"]), hourly_array(72))
    np.testing.assert_array_equal(np.float32(unknown["mod_values"]), hourly_array(72, h5=6.0))
    assert means[0] == {"lat": 10.0, "lon": 1.0, "site_id": "A", "site_name": "Alpha",
                        "time": pd.Timestamp("2018-02-02 12:00"),
                        "PM2.5_obs": float(np.float32(0.1)), "PM2.5_mod": 2.0}
    assert list(means[1]) == ["lat", "lon", "site_id", "time", "PM2.5_obs", "PM2.5_mod"]
    assert np.isnan(means[1]["PM2.5_obs"]) and means[1]["PM2.5_mod"] == 6.0
    frame = frames[0]
    assert list(frame.columns) == ["time", "obs", "experiment", "site_id", "lat", "lon"]
    assert list(frame.index) == list(range(72)) and list(frame["time"]) == hours
    np.testing.assert_array_equal(frame["experiment"], hourly_array(72, h0=2.0))
    assert frame["site_id"].eq("A").all() and frame["lat"].eq(10.0).all()
    assert messages(root_log) == [
        banner("Start", "collocate_station_data"),
        "No model grid match within radius for station B",
        "Collocated 2 stations.", banner("End", "collocate_station_data")]


def test_in_memory_collocation_without_model_series(st, root_log):
    coords = [{"lat": 1.0, "lon": 2.0, "site_id": "A"}, {"lat": 3.0, "lon": 4.0}]
    result = st.collocate_station_data([], [], coords, "2018-02-01", "2018-02-01", None, None,
                                       debug=True)
    assert result == ([], [], []) and type(result) is tuple
    assert messages(root_log, "WARNING") == [
        "No model grid match within radius for station A",
        "No model grid match within radius for station unknown"]
    assert "Collocated 0 stations." in messages(root_log, "DEBUG")
    # Without a variable the means are named after None.
    _, means, _ = st.collocate_station_data(
        [], [series_entry("m", [], [], lat=1.0, lon=2.0)], coords[:1], "2018-02-01",
        "2018-02-01", None, None)
    assert list(means[0])[-2:] == ["None_obs", "None_mod"]


@pytest.mark.parametrize("obs, coords, end, error", [
    # The period has no hours: no middle time for the first matched station.
    ([], [{"lat": 1.0, "lon": 2.0}], "2018-01-31", IndexError),
    ([series_entry("A", HOURS_49[:1], [1.0, 2.0])], [{"lat": 1.0, "lon": 2.0, "site_id": "A"}],
     "2018-02-03", ValueError),
    ([{"time": [], "values": []}], [], "2018-02-03", KeyError),
    ([], [{"lat": 1.0, "site_id": "A"}], "2018-02-03", KeyError),
])
def test_in_memory_collocation_errors(st, obs, coords, end, error):
    mod = [series_entry("m", HOURS_49[:1], [1.0], lat=1.0, lon=2.0)]
    with pytest.raises(error):
        st.collocate_station_data(obs, mod, coords, "2018-02-01", end, None, "PM2.5")


@pytest.mark.parametrize("kw, text", [
    ({"station_timeseries_obs": ()},
     "Argument 'station_timeseries_obs' has incorrect type (expected list, got tuple)"),
    ({"station_coords": None},
     "Argument 'station_coords' has incorrect type (expected list, got NoneType)"),
    ({"start_date": dt.date(2018, 2, 1)},
     "Argument 'start_date' has incorrect type (expected str, got date)"),
    ({"experiment": 1}, "Argument 'experiment' has incorrect type (expected str, got int)"),
    ({"station_radius": "0.1"}, "must be real number, not str"),
])
def test_in_memory_collocation_entry_checks(st, kw, text):
    args = dict(station_timeseries_obs=[], station_timeseries_mod=[], station_coords=[],
                start_date="2018-02-01", end_date="2018-02-03", experiment=None,
                variable="PM2.5")
    args.update(kw)
    with pytest.raises(TypeError) as excinfo:
        st.collocate_station_data(**args)
    assert str(excinfo.value) == text


# ---------------------------------------------------------------------------------------------
# Observation and model series merged in memory


def merged_by_rows(obs, mods, variable):
    """The merge as rows of dictionaries filled pair by pair, observations first: what the
    whole-array merge must give."""
    rows = {}

    def walk(entries, key, convert):
        for entry in entries:
            fields = {"site_id": entry["site_id"], "site_name": entry.get("site_name", ""),
                      "lat": entry.get("lat", np.nan), "lon": entry.get("lon", np.nan),
                      "elevation_m": entry.get("elevation", np.nan)}
            for time, value in zip(entry["time"], entry[variable]):
                time = pd.to_datetime(time)
                row = rows.setdefault((fields["site_id"], time),
                                      dict(fields, time=time, average_type="mean"))
                row[key] = convert(value)

    def to_ug(value):
        try:
            return value * 1.225 * 1e9
        except Exception:
            return np.nan

    walk(obs, f"{variable}_obs", lambda value: value)
    for exp, entries in mods.items():
        walk(entries, f"{variable}_{exp}", to_ug)
    table = pd.DataFrame(list(rows.values())).sort_values(["site_id", "time"])
    series, means, frames = [], [], []
    for site_id in table["site_id"].unique():
        frame = table[table["site_id"] == site_id].copy().set_index("time")
        first = frame.iloc[0]
        fields = {"site_id": first["site_id"], "site_name": first["site_name"],
                  "lat": first["lat"], "lon": first["lon"], "elevation": first["elevation_m"]}
        columns = [c for c in frame.columns if c.startswith(variable)]
        series.append(dict(fields, time=list(frame.index),
                           **{c: frame[c].tolist() for c in columns}))
        means.append(dict(fields, time=frame.index.mean(), **{
            c: float(np.nanmean(frame[c])) if (~np.isnan(frame[c].to_numpy())).any() else np.nan
            for c in columns}))
        frames.append(frame)
    return series, means, frames


SIX = list(pd.date_range("2018-02-01", periods=6, freq="h"))
MEMORY_OBS = [
    {"site_id": "B", "site_name": "Bravo", "lat": 2.0, "lon": 3.0, "elevation": 4.0,
     "time": SIX[::-1], "PM": [1.0, NAN, 3.0, 4.0, 5.0, 6.0]},
    # A time given twice: the later value stays.
    {"site_id": "A", "time": SIX[:3] + SIX[1:2], "PM": [1.0, 2.0, 3.0, 9.0]},
    # More times than values: the pairs end with the values. Numbers of another type.
    {"site_id": "A", "site_name": "later", "time": SIX[2:5], "PM": [7, 8]},
    {"site_id": "Z", "time": [], "PM": []},
]
MEMORY_MODELS = {
    # Times of two layouts in one list; values that cannot be multiplied.
    "e1": [{"site_id": "A", "lat": 1.0, "time": ["2018-02-01", "2018-02-01 01:00:00",
                                                  SIX[2], SIX[3]], "PM": [2e-9, None, "x", 1e-9]},
           {"site_id": "C", "site_name": "only e1", "time": SIX[3:],
            "PM": np.float32([1e-9, 2e-9, 3e-9])}],
    "e2": [],
    5: [{"site_id": "B", "time": SIX[:2], "PM": [True, 3]}],
}


def same_results(a, b):
    series_a, means_a, frames_a = a
    series_b, means_b, frames_b = b
    for x, y in zip(series_a + means_a, series_b + means_b, strict=True):
        assert list(x) == list(y)
        for key in x:
            assert same(x[key], y[key]) or x[key] == y[key], key
    for x, y in zip(frames_a, frames_b, strict=True):
        pd.testing.assert_frame_equal(x, y)


def test_in_memory_merge(st, root_log):
    result = st.merge_obs_model_experiments(MEMORY_OBS, MEMORY_MODELS, "2018-02-01",
                                            "2018-02-02", "PM", debug=True)
    assert type(result) is tuple
    same_results(result, merged_by_rows(MEMORY_OBS, MEMORY_MODELS, "PM"))
    series, means, frames = result
    assert [s["site_id"] for s in series] == ["A", "B", "C"]
    a, b, c = series
    # Columns in the order the rows first hold them: B's second hour, made before A, holds
    # PM_5 before any row holds PM_e1.
    assert list(a) == ["site_id", "site_name", "lat", "lon", "elevation", "time", "PM_obs",
                       "PM_5", "PM_e1"]
    assert a["time"] == SIX[:4] and a["site_name"] == ""
    assert same(a["PM_obs"], [1.0, 9.0, 7.0, 8.0])
    # kg/kg to ug/m3; a value that cannot be multiplied is missing, its row stays.
    np.testing.assert_allclose(a["PM_e1"], [2.45, NAN, NAN, 1.225], rtol=1e-12)
    assert b["time"] == SIX and same(b["PM_obs"], [6.0, 5.0, 4.0, 3.0, NAN, 1.0])
    np.testing.assert_allclose(b["PM_5"][:2], [1.225e9, 3.675e9])
    assert c["site_name"] == "only e1" and np.isnan(c["PM_obs"]).all()
    assert np.isnan(means[0]["PM_5"]) and means[0]["time"] == pd.Timestamp("2018-02-01 01:30")
    assert means[1]["PM_obs"] == pytest.approx(19 / 5)
    assert frames[0].index.name == "time"
    assert list(frames[0].columns) == ["site_id", "site_name", "lat", "lon", "elevation_m",
                                       "average_type", "PM_obs", "PM_5", "PM_e1"]
    assert frames[2].loc[SIX[3], "site_name"] == "only e1"
    assert messages(root_log) == [banner("Start", "merge_obs_model_experiments"),
                                  "Merged 3 stations across 3 experiments.",
                                  banner("End", "merge_obs_model_experiments")]


def test_in_memory_merge_of_many_stations_equals_the_rows(st):
    """Stations given in any order, some series unsorted, on shared and own time axes."""
    rng = np.random.default_rng(11)
    hours = list(pd.date_range("2018-02-01", periods=30, freq="h"))

    def entries(n, scale):
        made = []
        for k in rng.permutation(n):
            times = hours if k % 3 else list(rng.permutation(np.array(hours, dtype=object)))
            values = rng.random(30) * scale
            values[rng.random(30) < 0.2] = np.nan
            made.append({"site_id": f"S{k:02d}", "lat": float(k), "lon": 1.0,
                         "time": times[: 20 + k % 10], "PM": values.tolist()})
        return made

    obs, mods = entries(12, 10.0), {"e1": entries(15, 1e-8), "e2": entries(9, 1e-8)}
    same_results(st.merge_obs_model_experiments(obs, mods, "a", "b", "PM"),
                 merged_by_rows(obs, mods, "PM"))


def test_in_memory_merge_with_nothing_to_merge(st, root_log):
    result = st.merge_obs_model_experiments([{"site_id": "A", "time": [], "PM": [1.0]}],
                                            {"e1": []}, "a", "b", "PM", debug=True)
    assert result == ([], [], []) and type(result) is tuple
    assert "Merged 0 stations across 1 experiments." in messages(root_log)


@pytest.mark.parametrize("obs, error", [
    ([{"time": [], "PM": []}], KeyError),
    ([{"site_id": "A", "time": []}], KeyError),
    ([{"site_id": "A", "time": ["no time"], "PM": [1.0]}], ValueError),
])
def test_in_memory_merge_errors(st, obs, error):
    with pytest.raises(error):
        st.merge_obs_model_experiments(obs, {}, "a", "b", "PM")


@pytest.mark.parametrize("kw, text", [
    ({"station_timeseries_obs": ()},
     "Argument 'station_timeseries_obs' has incorrect type (expected list, got tuple)"),
    ({"station_timeseries_mod_by_exp": []},
     "Argument 'station_timeseries_mod_by_exp' has incorrect type (expected dict, got list)"),
    ({"end_date": None}, "Argument 'end_date' has incorrect type (expected str, got NoneType)"),
    ({"variable": None}, "Argument 'variable' has incorrect type (expected str, got NoneType)"),
])
def test_in_memory_merge_entry_checks(st, kw, text):
    args = dict(station_timeseries_obs=[], station_timeseries_mod_by_exp={},
                start_date="a", end_date="b", variable="PM")
    args.update(kw)
    with pytest.raises(TypeError) as excinfo:
        st.merge_obs_model_experiments(**args)
    assert str(excinfo.value) == text


# ---------------------------------------------------------------------------------------------
# Series with and without a time zone, paired and merged in memory alike: a time with a zone is
# taken as its UTC time, a time without one as a UTC time already.

FIVE = pd.date_range("2018-02-01", periods=5, freq="h")
FIVE_UTC = FIVE.tz_localize("UTC")
ZONED = {
    "obs-utc": (FIVE_UTC, FIVE),
    "model-utc": (FIVE, FIVE_UTC),
    "obs-berlin": (FIVE_UTC.tz_convert("Europe/Berlin"), FIVE),
    "two-zones": (FIVE_UTC, FIVE_UTC.tz_convert("Europe/Berlin")),
    "both-in-one-series": ([*FIVE_UTC[:2], *FIVE[2:]], FIVE),
}


@pytest.mark.parametrize("obs_times, mod_times", ZONED.values(), ids=ZONED)
def test_times_with_a_zone_pair_and_merge_as_their_utc_times(st, obs_times, mod_times):
    obs_values, mod_values = [1.0, 2.0, 3.0, 4.0, 5.0], [10.0, 20.0, 30.0, 40.0, 50.0]
    paired, means, _ = st.collocate_station_data(
        [series_entry("S", obs_times, obs_values)],
        [series_entry("m", mod_times, mod_values, lat=0.0, lon=0.0)],
        [{"site_id": "S", "lat": 0.0, "lon": 0.0}], "2018-02-01", "2018-02-01", "e", "PM")
    (pair,) = paired
    np.testing.assert_array_equal(pair["obs_values"][:5], obs_values)
    np.testing.assert_array_equal(pair["mod_values"][:5], mod_values)
    assert (means[0]["PM_obs"], means[0]["PM_mod"]) == (3.0, 30.0)

    series, _, _ = st.merge_obs_model_experiments(
        [{"site_id": "S", "time": list(obs_times), "PM": obs_values}],
        {"e": [{"site_id": "S", "time": list(mod_times), "PM": [v * 1e-9 for v in mod_values]}]},
        "2018-02-01", "2018-02-01", "PM")
    (merged,) = series
    assert merged["time"] == list(FIVE)
    assert merged["PM_obs"] == obs_values
    np.testing.assert_allclose(merged["PM_e"], np.multiply(mod_values, 1.225), rtol=1e-12)


# ---------------------------------------------------------------------------------------------
# End to end: the observation run and one model run per experiment, as a driver makes them,
# with the real maps and time-series figures.

E2E_SITES = pd.DataFrame({"Site ID": ["ABT147", "BEL116", "CAT175"],
                          "Site Name": ["Abington", "Beltsville", "Claryville"],
                          "Latitude": [41.84, 39.03, 42.11],
                          "Longitude": [-72.01, -76.82, -74.12],
                          "Altitude (m)": [209.0, 46.0, 783.0]})
E2E_START, E2E_END = dt.date(2024, 1, 1), dt.date(2024, 1, 2)
E2E_PERIOD = "20240101-20240102"


def e2e_observation_files(root):
    """Two days of hourly CASTNET records: station i at hour h holds i + h / 100."""
    folder = root / "castnet" / "2024"
    folder.mkdir(parents=True)
    for day in (1, 2):
        times = pd.date_range(f"2024-01-0{day}", periods=24, freq="h")
        frame = E2E_SITES.loc[E2E_SITES.index.repeat(24)].reset_index(drop=True)
        hours = np.tile(np.arange(24), len(E2E_SITES)) + 24 * (day - 1)
        pd.DataFrame({
            "SITE_ID": frame["Site ID"],
            "DATEON": np.tile(times.strftime("%m/%d/%Y %H:%M:%S"), len(E2E_SITES)),
            "LATITUDE": frame["Latitude"], "LONGITUDE": frame["Longitude"],
            "ELEVATION": frame["Altitude (m)"],
            "SO4_CONC": np.repeat(np.arange(len(E2E_SITES)), 24) + hours / 100,
        }).to_csv(folder / f"castnet_202401{day:02d}.csv", index=False)


def e2e_model(scale):
    """A model field, the same everywhere, rising by the hour; decoded times."""
    times = pd.date_range("2024-01-01", periods=48, freq="h")
    lat, lon = np.arange(35.0, 45.01, 0.5), np.arange(-80.0, -69.99, 0.5)
    values = (scale * (1 + np.arange(48.0)) * 1e-9)[:, None, None] * np.ones((1, lat.size,
                                                                              lon.size))
    ds = xr.Dataset({"SO4": (("time", "lat", "lon"), values.astype(np.float32))},
                    coords={"time": times, "lat": lat, "lon": lon})
    ds["time"].encoding["units"] = "hours since 2024-01-01 00:00:00"
    return ds


def e2e_station_runs(st, tmp_path):
    """The observation run, then one model run per experiment (ctl, exp1), on one station
    file, below tmp_path / "out" with the base "run"."""
    from zeb.py.ingest import load_observations
    from zeb.py.style import get_readable_region_name, get_region_bounds

    station_file = tmp_path / "stations.csv"
    E2E_SITES.to_csv(station_file, index=False)
    e2e_observation_files(tmp_path / "obs")
    run = types.SimpleNamespace(out=tmp_path / "out")
    run.config = {"station_file": str(station_file), "plot_region": "US",
                  "load_station_timeseries_obs": True, "show_station_timeseries_obs": True,
                  "show_station_map": True}
    run.bounds, run.readable = get_region_bounds("US"), get_readable_region_name("US")
    # The observation run.
    datasets = load_observations(str(tmp_path / "obs"), dt.datetime(2024, 1, 1),
                                 dt.datetime(2024, 1, 2, 23), "castnet", run.bounds)
    _, run.means = st.process_station_variable(
        True, "SO4", run.config, list(datasets.values()), str(run.out / "run"), "csv", "US",
        "castnet", run.bounds, run.readable, "castnet_US_station_locations", ["png"], E2E_START,
        E2E_END, ["raw", "daily"], False, exp=None)
    # One model run per experiment, on the same station file.
    for exp, scale in (("ctl", 1.0), ("exp1", 2.0)):
        st.process_station_variable(
            True, "SO4", run.config, [e2e_model(scale)], str(run.out / f"run_{exp}"), "csv",
            "US", "mod", run.bounds, run.readable, "m1_US", ["png"], E2E_START, E2E_END,
            ["raw", "daily"], False, exp=exp)
    return run


def test_station_runs_end_to_end(st, tmp_path, offline_cartopy, no_network):
    run = e2e_station_runs(st, tmp_path)
    out = run.out
    assert [m["site_id"] for m in run.means] == ["ABT147", "BEL116", "CAT175"]

    bases = {"obs": "run_castnet_US_station_locations", "ctl": "run_ctl_m1_US",
             "exp1": "run_exp1_m1_US"}
    expected = set()
    for base in bases.values():
        expected |= {f"{base}.csv", f"{base}.csv.meta.json", f"{base}.png"}
        for tavg in ("raw", "daily"):
            table = f"{base}_stations_SO4_{E2E_PERIOD}_{tavg}"
            expected |= {f"{table}.csv", f"{table}.csv.meta.json", f"{table}_val.png",
                         f"{table}_regional_mean.png"}
    assert {p.name for p in out.iterdir()} == expected

    coordinates, _ = st.read_data(str(out / bases["obs"]), data_format="csv")
    assert coordinates.to_dict("list") == {
        "station_number": [1, 2, 3], "site_id": ["ABT147", "BEL116", "CAT175"],
        "site_name": ["Abington", "Beltsville", "Claryville"], "lat": [41.84, 39.03, 42.11],
        "lon": [-72.01, -76.82, -74.12], "elevation_m": [209.0, 46.0, 783.0]}

    raw, units = st.read_data(str(out / f"{bases['obs']}_stations_SO4_{E2E_PERIOD}_raw"),
                              data_format="csv")
    assert list(raw.columns) == ["time", "site_id", "site_name", "lat", "lon", "elevation_m",
                                 "SO4", "SITE_ID", "average_type", "n_valid"]
    assert units == {"SO4": "ug/m3", "SITE_ID": "unknown"}
    values = raw.dropna(subset=["SO4"])
    assert len(values) == 3 * 48   # 1 January 00:00 to 2 January 23:00, hour by hour
    at = values[(values["site_id"] == "BEL116") & (values["time"] == "2024-01-01 05:00")]
    np.testing.assert_allclose(at["SO4"], [1.05], rtol=1e-6)   # station 1, hour 5

    daily, _ = st.read_data(str(out / f"{bases['ctl']}_stations_SO4_{E2E_PERIOD}_daily"),
                            data_format="csv")
    assert list(daily.columns) == ["time", "site_id", "site_name", "lat", "lon", "elevation_m",
                                   "SO4", "average_type", "n_valid"]
    first = daily[(daily["site_id"] == "ABT147")].sort_values("time")
    # Means of 1..24 and 25..48: the last day is a whole day.
    np.testing.assert_allclose(first["SO4"], [12.5e-9, 36.5e-9], rtol=1e-6)
    assert first["n_valid"].tolist() == [24, 24]

    for name in (f"{bases['obs']}.png", f"{bases['exp1']}_stations_SO4_{E2E_PERIOD}_raw_val.png"):
        rgb = (matplotlib.image.imread(out / name)[..., :3] * 255).round().astype(np.int64)
        packed = (rgb[..., 0] << 16 | rgb[..., 1] << 8 | rgb[..., 2]).ravel()
        assert np.count_nonzero(np.bincount(packed)) > 20, name   # more than a flat fill


def test_station_run_on_a_noleap_model_file(st, tmp_path, offline_cartopy, no_network,
                                            root_log):
    """A model run as a driver makes it, on a model's own file in the "noleap" calendar."""
    lat, lon = np.arange(35.0, 45.01, 0.5), np.arange(-80.0, -69.99, 0.5)
    values = ((1 + np.arange(72.0)) * 1e-9)[:, None, None] * np.ones((1, lat.size, lon.size))
    xr.Dataset({"SO4": (("time", "lat", "lon"), values.astype(np.float32))},
               coords={"time": ("time", np.arange(72.0),
                                {"units": "hours since 2024-02-28 00:00:00",
                                 "calendar": "noleap"}),
                       "lat": lat, "lon": lon}).to_netcdf(tmp_path / "model.nc")
    station_file = tmp_path / "stations.csv"
    E2E_SITES.to_csv(station_file, index=False)
    config = {"station_file": str(station_file), "plot_region": "US",
              "load_station_timeseries_obs": True, "show_station_timeseries_obs": True,
              "show_station_map": True}
    from zeb.py.style import get_readable_region_name, get_region_bounds

    out = tmp_path / "out"
    with xr.open_dataset(tmp_path / "model.nc") as ds:
        st.process_station_variable(
            True, "SO4", config, [ds], str(out / "run_ctl"), "csv", "US", "mod",
            get_region_bounds("US"), get_readable_region_name("US"), "m1_US", ["png"],
            dt.date(2024, 2, 28), dt.date(2024, 3, 1), ["raw", "daily"], False, exp="ctl")
    assert messages(root_log, "ERROR") == []
    table = "run_ctl_m1_US_stations_SO4_20240228-20240301"
    raw, _ = st.read_data(str(out / f"{table}_raw"), data_format="csv")
    one = raw[raw["site_id"] == "ABT147"].set_index("time")["SO4"]
    assert len(one) == 72 and one["2024-02-29"].isna().all()
    # Hours 0 to 23 of the file on 28 February, hours 24 to 47 on 1 March.
    np.testing.assert_allclose(one["2024-02-28"], np.arange(1, 25) * 1e-9, rtol=1e-6)
    np.testing.assert_allclose(one["2024-03-01"], np.arange(25, 49) * 1e-9, rtol=1e-6)
    daily, _ = st.read_data(str(out / f"{table}_daily"), data_format="csv")
    first = daily[daily["site_id"] == "ABT147"].sort_values("time")
    assert first["time"].dt.day.tolist() == [28, 29, 1]
    np.testing.assert_allclose(first["SO4"], [12.5e-9, np.nan, 36.5e-9], rtol=1e-6)
    assert first["n_valid"].tolist() == [24, 0, 24]
    assert (out / f"{table}_raw_regional_mean.png").exists()
    assert (out / f"{table}_daily_val.png").exists()


def test_collocation_end_to_end(st, tmp_path, offline_cartopy, no_network, root_log):
    """The collocation run over the tables of the station runs above, as a driver makes it."""
    run = e2e_station_runs(st, tmp_path)
    before = {p.name for p in run.out.iterdir()}
    st.collocate_datasets(
        True, dict(run.config, show_stations=False), "castnet", str(run.out / "run"), "",
        "US", run.readable, run.bounds, "csv", "csv", ["png"], E2E_START, E2E_END, "castnet",
        "mod", ["raw", "daily"], station_suffix="", model="m1", var="SO4",
        experiments=["ctl", "exp1"], use_collocation=True)

    bases = {t: f"run_m1_US_stations_SO4_{E2E_PERIOD}_{t}_castnet_mod_ctl_exp1_{t}"
             for t in ("raw", "daily")}
    expected = set()
    for base in bases.values():
        expected |= {f"{base}{part}" for part in (
            ".csv", ".csv.meta.json", "_SO4_obs.csv", "_SO4_ctl.csv", "_SO4_exp1.csv",
            "_SO4_collocated.csv", ".png", "_val.png", "_regional_mean_minmax.png",
            "_regional_bias.png", "_stats.csv", "_stats_plot_Correlation_Metrics.png",
            "_stats_plot_Descriptive_Statistics.png", "_stats_plot_Error_Metrics.png")}
    assert {p.name for p in run.out.iterdir()} - before == expected

    merged, units = st.read_data(str(run.out / bases["raw"]), data_format="csv")
    assert list(merged.columns) == ["site_id", "time", "site_name", "lat", "lon",
                                    "elevation_m", "SO4_obs", "SITE_ID", "average_type",
                                    "SO4_ctl", "SO4_exp1"]
    assert units == {"SO4_obs": "ug/m3", "SO4_ctl": "ug/m3", "SO4_exp1": "ug/m3"}
    assert merged.groupby("site_id").size().to_dict() == {"ABT147": 48, "BEL116": 48,
                                                          "CAT175": 48}
    at = merged[(merged["site_id"] == "BEL116") & (merged["time"] == "2024-01-01 05:00")]
    np.testing.assert_allclose(at["SO4_obs"], [1.05], rtol=1e-6)
    # The model's kg/kg at hour 5, (1 + 5) x 1e-9, in ug/m3.
    np.testing.assert_allclose(at["SO4_ctl"], [6e-9 * 1.225e9], rtol=1e-6)
    np.testing.assert_allclose(at["SO4_exp1"], [12e-9 * 1.225e9], rtol=1e-6)
    assert messages(root_log, "INFO").count("valid stations after collocation: 3") == 2
    stats = pd.read_csv(run.out / f"{bases['raw']}_stats.csv")
    assert stats["Experiment"].tolist() == ["obs", "ctl", "exp1"]
