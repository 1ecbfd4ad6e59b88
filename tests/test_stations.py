"""Station data: station sources, station list files, stations from datasets, and the
single-station and hourly station series."""
import collections
import datetime as dt
import logging
import subprocess
import sys
import textwrap
import types
from pathlib import Path

import numpy as np
import pandas as pd
import pytest
import xarray as xr

# The plot modules the station module imports by name when it loads. Where they are not built
# yet, stand-ins carrying those names take their place (nothing here calls them).
PLOT_MODULES = {
    "zeb.py.geocharts": ("station_location_map_plot_from_file",
                         "station_value_map_plot_from_file"),
    "zeb.py.trendcharts": ("process_time_series_plot_from_file",),
}

STAND_INS = textwrap.dedent("""
    import importlib.util, sys, types
    for name, functions in {plot_modules!r}.items():
        if importlib.util.find_spec(name) is None:
            module = types.ModuleType(name)
            for function in functions:
                setattr(module, function, lambda *args, **kwargs: None)
            sys.modules[name] = module
""").format(plot_modules=PLOT_MODULES)


@pytest.fixture(scope="module")
def st():
    exec(STAND_INS, {})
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
HOURS_49 = pd.date_range("2018-02-01", "2018-02-03", freq="h")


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
        "get_time_units", "read_station_data", "has_stations_in_region",
        "read_stations_from_csv", "read_stations_from_txt", "get_station_coords_from_obs",
        "extract_station_timeseries", "extract_station_values",
    ]
    import zeb.py.utils as utils

    assert st.defaultdict is utils.defaultdict
    assert st.get_time_units is utils.get_time_units
    assert st.extract_station_values.__doc__.startswith(
        "extract_station_values(datasets: List[xr.Dataset], station_coords: "
        "List[Dict[str, Any]], variable: Optional[str]")


def run_python(code, tmp_path):
    script = tmp_path / "run.py"
    script.write_text(STAND_INS + textwrap.dedent(code))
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
    assert first["time"] == list(HOURS_49) and first["time"] is not got[1]["time"]
    expected = ds["PM2.5"].values[:49, 0, 1]
    assert first["PM2.5"] == expected.tolist()
    assert means[0]["time"] == pd.Timestamp("2018-02-02")
    assert means[0]["PM2.5"] == float(np.nanmean(expected)) and type(means[0]["PM2.5"]) is float
    assert stations[0] == station(10.2, 0.9, "G1", site_name="a")  # records are copied
    assert messages(root_log)[-2:] == ["Total stations processed: 2",
                                       banner("End", "extract_station_values")]


def test_one_day_and_empty_lists(st):
    got, means = values_of(st, [grid()], [station(10.0, 0.0)], start="2018-02-02",
                           end="2018-02-02")
    assert got[0]["time"] == [pd.Timestamp("2018-02-02")] == [means[0]["time"]]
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


def test_values_are_float32(st):
    ds = grid(lat=[10.0], lon=[1.0], values=np.full((72, 1, 1), 0.1), dtype=np.float64)
    got, means = values_of(st, [ds], [station(10.0, 1.0)])
    assert got[0]["PM2.5"][0] == float(np.float32(0.1)) != 0.1
    assert means[0]["PM2.5"] == float(np.nanmean(np.full(49, np.float32(0.1))))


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


@pytest.mark.parametrize("inputs, data_type", [(mixed_inputs, "mod"), (obs_inputs, "ebas")])
def test_whole_dataset_extraction_equals_station_by_station(st, monkeypatch, caplog, tmp_path,
                                                             inputs, data_type):
    datasets, stations = inputs(tmp_path)
    caplog.set_level(logging.DEBUG)
    fast = values_of(st, datasets, stations, data_type=data_type, station_radius=0.3,
                     debug=True)
    fast_log = [(r.levelname, r.getMessage()) for r in caplog.records if r.name == "root"]
    caplog.clear()
    own = st.extract_station_timeseries
    monkeypatch.setattr(st, "extract_station_timeseries", lambda *a, **k: own(*a, **k))
    slow = values_of(st, datasets, stations, data_type=data_type, station_radius=0.3,
                     debug=True)
    slow_log = [(r.levelname, r.getMessage()) for r in caplog.records if r.name == "root"]
    assert fast_log == slow_log
    for fast_entries, slow_entries in zip(fast, slow):
        assert len(fast_entries) == len(slow_entries) > 0
        for a, b in zip(fast_entries, slow_entries):
            assert list(a) == list(b)
            for key in a:
                assert same(a[key], b[key]), key
    assert any(not np.isnan(v).all() for v in (e["PM2.5"] for e in fast[0]))
