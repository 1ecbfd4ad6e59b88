"""Reference counts and memory of every module function over many calls: with good arguments,
with arguments that fail binding, and with arguments that make the body raise.

Every function of a built module has an entry in FUNCTIONS; a new module adds its own.
"""
import collections
import ctypes
import datetime as dt
import importlib
import importlib.machinery
import inspect
import pkgutil
import socket
import sys
import dataclasses
from dataclasses import dataclass

import cftime
import matplotlib
import matplotlib.pyplot as plt
import netCDF4
import numpy as np
import pandas as pd
import pytest
import xarray as xr

from model_times import model_numbers, time_table
from refcheck import Call, call, check_steady, fails

NAN = float("nan")


# ---------------------------------------------------------------------------------------------
# Arguments that misbehave inside a body


class Unformattable:
    """Has no text form."""

    def __format__(self, spec):
        raise ValueError("no text form")


class Incomparable:
    """Refuses every comparison."""

    __hash__ = object.__hash__

    def __eq__(self, other):
        raise ValueError("not comparable")


class RefusingStream:
    encoding = "utf-8"

    def write(self, text):
        raise OSError("stream closed")

    def flush(self):
        pass


class RefusingSettings(dict):
    def update(self, *args, **kwargs):
        raise RuntimeError("settings are read-only")


# ---------------------------------------------------------------------------------------------
# The table


@dataclass
class Case:
    """How to call one function well and badly; each part builds its calls from an Env.

    `raises` is None only for a function whose body cannot fail. `binding` adds binding
    failures the signature alone does not suggest (declared parameter types). `figures`:
    "closes" when the function must close what it draws, "returns" when the caller closes
    what it gets (every figure is closed after each call).
    """

    good: object
    raises: object
    binding: object = None
    runs: int = 300
    figures: str = None
    memory_limit: int = 16 * 1024
    own_memory_limit: int = 1024


class Env:
    """Temporary files, replaced globals and the standard output of one row."""

    def __init__(self, request, tmp_path, monkeypatch):
        self.request, self.tmp, self.monkeypatch = request, tmp_path, monkeypatch
        self.stdout = None

    def maps(self):
        self.request.getfixturevalue("offline_cartopy")

        def refuse(*args, **kwargs):
            raise AssertionError("network access while setting up a map")

        self.monkeypatch.setattr(socket.socket, "connect", refuse)
        self.monkeypatch.setattr(socket, "create_connection", refuse)


def module(name):
    return importlib.import_module(f"zeb.py.{name}")


# -- runtime


def plugins(env):
    directory = env.tmp / "plugin"
    directory.mkdir(exist_ok=True)
    (directory / "zeb_refcheck_ok.py").write_text("VALUE = 1\n")
    (directory / "zeb_refcheck_broken.py").write_text("raise RuntimeError('broken plug-in')\n")
    (directory / "zeb_refcheck_exit.py").write_text("raise SystemExit(3)\n")
    (env.tmp / "outside.py").write_text("VALUE = 2\n")
    env.monkeypatch.setattr(module("addons"), "PLUGIN_MODULE_PATH", str(directory))
    for name in ("zeb_refcheck_ok", "zeb_refcheck_broken", "zeb_refcheck_exit"):
        env.request.addfinalizer(lambda name=name: sys.modules.pop(name, None))
    return directory


def plugin_calls(env):
    plugins(env)
    return [Call(("zeb_refcheck_ok",), result_refs=3),  # also held by sys.modules
            call("zeb_refcheck_broken"), call("absent"), call("../outside")]


def plugin_failures(env):
    plugins(env)
    return [fails(SystemExit, "zeb_refcheck_exit"), fails(ValueError, Unformattable())]


def refusing_stdout(env):
    env.stdout = RefusingStream()
    return [fails(OSError)]


def unformattable_version(env):
    env.monkeypatch.setattr(module("announce"), "ZEB_VERSION", Unformattable())
    return [fails(ValueError)]


def read_only_settings(env):
    env.monkeypatch.setattr(plt, "rcParams", RefusingSettings())
    return [fails(RuntimeError)]


CONFIG = {"use_mod": True, "mod_path": "/data/mod", "use_obs": "yes", "obs_path": "/o",
          "use_station_file": 1, "station_file": "s.csv"}

# -- style

def map_calls(env):
    env.maps()
    return [call((20.0, 70.0, -10.0, 40.0)), call((1, 2, 3, 4), "EU")]


def map_failures(env):
    env.maps()
    return [fails(ValueError, (1, 2, 3)), fails(ValueError, iter(range(10)), "EU"),
            fails(TypeError, 5), fails(TypeError, ("a", "b", "c", "d"))]


def map1_calls(env):
    env.maps()
    # As given, in another spelling, across the date line, the whole globe.
    return [call([48.75, 49.05, 2.1, 2.45]), call((-50.0, 10.0, -250.0, -180.0)),
            call((-50.0, 10.0, 120.0, 240.0)), call((-90.0, 90.0, 180.0, -180.0))]


def map1_failures(env):
    env.maps()
    return [fails(ValueError, (1, 2, 3)), fails(TypeError, 5)]


def norm_calls(env):
    return [call(np.array([2e-9, 5e-8, NAN]), "O3", "kg/kg", debug=True),
            call([10.0, 50.0, 120.0], "PM2.5", "ug/m3"),
            call(pd.Series([0.1, 600.0]), "T", "K", True),
            call(np.array([NAN, NAN]), "O3", "kg/kg")]


def norm_failures(env):
    return [fails(ValueError, np.array([]), "PM2.5", "ug/m3", debug=True),
            fails(AttributeError, [1.0], "O3", None)]


def convert_calls(env):
    return [call(10.0, "ppb", "ug/m3", "o3"),
            call(np.array([1e-9, NAN]), "kg/kg", "ug/m3", "O3"),
            call(pd.Series([1.0, 2.0]), "ug/m3", "ug/m3", "pm2.5"),  # the series itself
            call(xr.DataArray([1.0, NAN], dims="t"), "\u00b5g N/m3", "ug/m3", "nh4_as")]


def convert_failures(env):
    values = np.ones(2)
    return [fails(ValueError, values, "ppb", "ug/m3", None),
            fails(ValueError, values, "ppb", "ug/m3", "PM2.5"),
            fails(ValueError, values, "PPB", "ug/m3", "O3"),
            fails(AttributeError, values, None, "ug/m3", "O3"),
            fails(TypeError, [1, 2], "ppb", "ug/m3", "O3")]


# -- statistics

def hours(n, first="2024-01-01"):
    return pd.date_range(first, periods=n, freq="h")


def pair_frame():
    return pd.DataFrame({"time": hours(6).astype(str), "O3_obs": [1.0, 2.0, NAN, 3.0, 5.0, 4.0],
                         "O3_a": [1.0, 2.0, 4.0, NAN, 4.0, 6.0],
                         "O3_b": [2.0, 2.5, 3.0, 3.5, 4.0, 4.5]})


META = {"SID": "S1", "NAME": "Here", "LAT": 1.5, "LON": 2.5, "ELE": 3, "SDATE": "a",
        "EDATE": "b"}


def frame_calls(env):
    return [call(pair_frame(), META, "O3", ["a", "b"], "daily"),
            call(pair_frame(), {}, "O3", ["a", "missing"], "h", debug=True)]


def frame_failures(env):
    return [fails(KeyError, pd.DataFrame({"O3_obs": [1.0]}), {}, "O3", ["a"], "h"),
            fails(ValueError, pd.DataFrame({"time": ["not a time"], "O3_obs": [1.0]}), {}, "O3",
                  ["a"], "h", True),
            fails(ValueError, pd.DataFrame({"time": ["2024-01-01"], "O3_a": [1.0]}), {}, "O3",
                  ["a"], "h")]


def frame_type_failures(env):
    frame = pair_frame()
    return [fails(TypeError, frame, collections.OrderedDict(), "O3", ["a"], "h"),
            fails(TypeError, frame, {}, None, ["a"], "h"),
            fails(TypeError, frame, {}, "O3", ("a",), "h"),
            fails(TypeError, frame, {}, "O3", ["a"], b"h")]


def frame_failures_with_obs_entry(env):
    return frame_failures(env)[:2] + [
        fails(ValueError, pd.DataFrame({"time": ["2024-01-01"], "O3_a": [1.0]}), {}, "O3",
              ["a"], "h", True)]


def region():
    rng = np.random.default_rng(3)

    def values(n):
        v = rng.normal(20, 5, n)
        v[::4] = NAN
        return list(v)

    return {
        "A": {"site_id": "A", "time": list(hours(8, "2024-03-02")), "V_obs": values(8),
              "V_a": values(8), "V_b": values(8)},
        "B": {"site_id": "B", "time": [str(t) for t in hours(6, "2024-03-01 12:00")],
              "V_obs": values(6), "V_b": values(6)},
        "Z": {"site_id": "Z", "time": list(hours(3)), "V_a": values(3)},
    }


def timeless_region():
    """Stations whose lists hold no times: nothing to pool."""
    return {"A": {"time": [], "V_obs": [], "V_a": []}, "B": {"time": [], "V_obs": []}}


def texts_region():
    """Numeric texts among the values: the pooled frame's reading of them answers."""
    return {"A": {"time": list(hours(4)), "V_obs": ["1.5", 2.0, "3", 4.0],
                  "V_a": [2.0, "1", 4.0, "3.5"]}}


def regional_calls(env):
    return [call(region(), "V", "weekly"), call(data=region(), variable="V", tavg="h", debug=1),
            call(texts_region(), "V", "h")]


def regional_failures(env):
    return [fails(KeyError, {"s": {"V_obs": [1.0]}}, "V", "h"),
            fails(ValueError, {"s": {"time": ["2024-01-01", "2024-01-02"], "V_obs": [1.0]}}, "V",
                  "h"),
            fails(ValueError, {"s": {"time": ["2024-01-01 00:00:00", "2024-01-01"],
                                     "V_obs": [1.0, 2.0]}}, "V", "h", True)]


def pooled_frame_failures(env):
    """Failures that the pooled frame answers for the direct reading: a text that is no
    number, times of two zones."""
    utc = [t.tz_localize("UTC") for t in hours(2)]
    return [fails(ValueError, {"s": {"time": list(hours(2)), "V_obs": [1.0, "n/a"]}}, "V", "h"),
            fails(ValueError, {"s": {"time": list(hours(2)), "V_obs": [1.0, 2.0]},
                               "t": {"time": utc, "V_obs": [1.0, 2.0]}}, "V", "h")]


def regional_type_failures(env):
    return [fails(TypeError, collections.defaultdict(dict), "V", "h"),
            fails(TypeError, {}, "V", None),
            fails(TypeError, [], "V", "h")]


STATS_ROW = {"Experiment": "a", "R": 0.5, "R2": 0.25, "RMSE": 1.0, "MB": 0.1, "Bias": -0.1,
             "STD_dev": 1.0, "Mean": 2.0, "Min": 1.0, "Max": 3.0, "Average": 2.0, "Median": 2.0,
             "Count": 7}


def stats_file(env):
    path = env.tmp / "run_stats.csv"
    pd.DataFrame([STATS_ROW | {"Experiment": "obs", "R": NAN}, STATS_ROW]).to_csv(path,
                                                                                  index=False)
    return str(path)


def chart_calls(env):
    partial = env.tmp / "partial.csv"
    pd.DataFrame([{"Experiment": "a", "R": 1.0}]).to_csv(partial, index=False)
    out = str(env.tmp / "chart")
    # One call draws (its only format is skipped, so nothing is saved); the others stop
    # before drawing.
    return [call(str(env.tmp / "absent.csv"), out, ["png"], True),
            call(str(partial), out, ["png"], False),
            call(stats_file(env), out, ["/../escaped"], True)]


def chart_failures(env):
    return [fails(ValueError, stats_file(env), str(env.tmp / "chart"), ["no-such-format"],
                  False)]


def month_series():
    obs = pd.Series([1.0, 2.0, 4.0], name="obs",
                    index=pd.to_datetime(["2024-01-31", "2024-02-29", "2024-03-31"]))
    mod = pd.Series([10.0, 30.0, 20.0, 99.0], name="mod",
                    index=pd.to_datetime(["2024-02-29", "2024-03-29", "2024-04-30",
                                          "2024-01-31"]))
    return obs, mod


SUMMARY = {"R": 0.5, "R_squared": NAN, "RMSE": 1.0, "MB": NAN, "Bias": NAN, "STD_dev": NAN}


def summary_calls(env):
    (env.tmp / "d").mkdir(exist_ok=True)
    return [call(pd.Series(SUMMARY), str(env.tmp / "d" / "PM2.5.csv")),
            call(SUMMARY, output_csv=str(env.tmp / "d" / "summary.txt"))]


def summary_failures(env):
    return [fails(KeyError, {"R": 1.0}, str(env.tmp / "s.csv")),
            fails(OSError, SUMMARY, str(env.tmp / "no" / "such" / "s.csv"))]


# -- input

START = dt.datetime(2024, 1, 1)
END = dt.datetime(2024, 1, 31, 23, 59, 59)


def observation_tree(env):
    base = env.tmp / "obs"
    times = pd.date_range("2024-01-15", periods=4, freq="h")
    (base / "castnet" / "a").mkdir(parents=True, exist_ok=True)
    pd.DataFrame({"SITE_ID": "ABC124", "DATEON": times.strftime("%m/%d/%Y %H:%M:%S"),
                  "LATITUDE": 40.5, "LONGITUDE": -105.25, "SO4_CONC": np.arange(4.0)}).to_csv(
        base / "castnet" / "a" / "castnet_20240115.csv", index=False)
    (base / "castnet" / "a" / "castnet_20240116.csv").write_text("SITE_ID,when\nA,1\n")
    (base / "castnet" / "a" / "castnet_20240117.csv").write_text(  # one time without seconds
        "SITE_ID,DATEON,SO4_CONC\nA,01/17/2024 00:00,1.5\nA,01/17/2024 01:00:00,2.5\n")
    (base / "ebas" / "x").mkdir(parents=True, exist_ok=True)
    station = xr.Dataset({"PM2.5_density": (("station", "time"), np.ones((2, 3)))},
                         coords={"latitude": ("station", [10.0, 20.0]),
                                 "longitude": ("station", [170.0, -170.0]),
                                 "time": ("time", [0.0, 3600.0, 7200.0],
                                          {"units": "seconds since 2024-01-15 00:00:00"})})
    station.to_netcdf(base / "ebas" / "x" / "ebas_20240115.nc")  # NETCDF4: read whole
    station.to_netcdf(base / "ebas" / "x" / "ebas_20240117.nc", format="NETCDF3_CLASSIC")
    xr.Dataset({"v": ("x", np.arange(100.0))}).to_netcdf(base / "classic.nc",
                                                         format="NETCDF3_CLASSIC")
    (base / "ebas" / "x" / "ebas_20240116.nc").write_bytes(  # cut short: refused
        (base / "classic.nc").read_bytes()[:500])
    # Undated, inside the second region: a variable whose text is not in its encoding is left
    # out of the dataset.
    left_out = base / "ebas" / "x" / "ebas_station.nc"
    station.isel(station=[1]).to_netcdf(left_out)
    with netCDF4.Dataset(left_out, "a") as nc:
        nc.createDimension("name_length", 6)
        name = nc.createVariable("station_name", "S1", ("name_length",))
        name._Encoding = "utf-8"
        name[:] = np.frombuffer("Zürich".encode("latin-1"), dtype="S1")
    # AMoN's times in startDate, held against the period by their numbers, decoded near a
    # bound, or decoded whole where a number lies beyond what the package holds or the
    # calendar is none it knows; the last file holds none of the period.
    (base / "amon" / "n").mkdir(parents=True, exist_ok=True)
    for day, (hours, calendar) in enumerate([([1.0, 2.0], "noleap"), ([-0.4 / 3.6e6], ""),
                                             ([-1.0, 3e6], None), ([1.0], "no such"),
                                             ([-30.0], None)]):
        attrs = {"units": "hours since 2024-01-01"} | ({} if calendar is None
                                                       else {"calendar": calendar})
        xr.Dataset({"NH3": ("startDate", np.ones(len(hours)))},
                   coords={"startDate": ("startDate", hours, attrs),
                           "time": ("startDate", np.full(len(hours), -5000.0),
                                    {"units": "hours since 2024-01-01"}),
                           "LATITUDE": ((), 41.0), "LONGITUDE": ((), -96.5)}).to_netcdf(
            base / "amon" / "n" / f"amon_2024010{day + 2}.nc")
    return str(base)


def observation_calls(env):
    base = observation_tree(env)
    return [call(base, START, END, "castnet", max_workers=2),
            call(base, START, END, "ebas", (0.0, 30.0, -180.0, -175.0), True, 1),  # skipped
            call(base, START, END, "ebas", (0.0, 30.0, 185.0, 195.0), False, 1),  # 0..360
            call(base, START, END, "ebas", (0.0, 30.0, 160.0), False, 1),  # bad bounds
            call(base, START, END, "airnow", debug=True),
            call(base, "2024-01-15", dt.date(2024, 1, 16), "castnet", max_workers=2),
            call(base, pd.Timestamp("2024-01-15", tz="UTC"), np.datetime64("2024-01-16"),
                 "castnet", max_workers=2),
            call(base, cftime.DatetimeNoLeap(2024, 1, 15), "2024-01-16T00:00+01:00", "ebas",
                 max_workers=1),
            call(base, START, dt.datetime(2024, 1, 12), "AMoN", max_workers=1)]


def observation_failures(env):
    base = observation_tree(env)
    return [fails(AttributeError, base, START, END, 5),
            fails(ValueError, base, START, END, "castnet", max_workers=0),
            fails(TypeError, base, START, 20240131, "castnet"),
            fails(ValueError, base, "first of January", END, "castnet"),
            fails(ValueError, base, pd.NaT, END, "castnet"),
            fails(ValueError, base, START, np.datetime64(5, "ps"), "castnet"),
            fails(ValueError, base, cftime.Datetime360Day(2024, 2, 30), END, "castnet"),
            fails(ValueError, base, END, START, "castnet")]


T0 = pd.Timestamp("2024-01-01 00:00")
T1 = pd.Timestamp("2024-01-01 01:00")
RECORDS = [{"station_id": "B", "time": T0, "no2": 4.0}, {"station_id": "A", "time": T1, "o3": 2.0},
           {"station_id": "A", "time": T0, "o3": 1.0}]


def factorize_texts():
    pd.factorize(np.array(["A", "B"], dtype=object))


def churns_none(c):
    """The call builds a station/time index: pandas' factorizing of texts adds references to
    None each time (pandas 3.1)."""
    c.none_leak = factorize_texts
    return c


def save_matched_calls(env):
    keyless = [{"station_id": None, "time": T0, "o3": 3.0}, {"station_id": "C", "time": pd.NaT}]
    return [call(RECORDS, str(env.tmp / "m"), "csv", True),
            churns_none(call(RECORDS, env.tmp / "grid", "nc")),
            churns_none(call(RECORDS + keyless, env.tmp / "grid", "nc")),  # left out, a line
            call([], str(env.tmp / "none"), "nc", True)]


def save_matched_failures(env):
    return [fails(KeyError, [{"station_id": "A", "o3": 1.0}], str(env.tmp / "bad"), "netcdf"),
            churns_none(fails(ValueError, RECORDS + RECORDS[:1], str(env.tmp / "bad"),
                              "netcdf")),
            # The write itself fails: the hidden files beside the table go again.
            churns_none(fails(ValueError, [{"station_id": "A", "time": T0, "no2/nox": 1.0}],
                              str(env.tmp / "bad"), "netcdf")),
            fails(FileNotFoundError, RECORDS, str(env.tmp / "absent" / "m"), "csv")]


def matched_files(env):
    save = module("matched").save_matched_data
    save(RECORDS, str(env.tmp / "m"), "csv")
    save(RECORDS, str(env.tmp / "m"), "nc")
    return str(env.tmp / "m")


def model_calendar_table(path, calendar):
    """A matched station x time table with its times in a model calendar."""
    import cftime

    dates = cftime.num2date([0.0, 2.0], "days since 2024-02-28", calendar)
    xr.Dataset({"o3": (("station_id", "time"), [[1.0, 2.0]])},
               coords={"station_id": ["A"], "time": dates}).to_netcdf(path)
    return str(path)


def load_matched_calls(env):
    base = matched_files(env)
    (env.tmp / "upper.CSV").write_text("station_id,time\nA,2024-01-01\n")
    (env.tmp / "ids.csv").write_text("station_id,time\n060370002,2024-01-01\n7,2024-01-01\n")
    (env.tmp / "numbers.csv").write_text("station_id,time\n12,2024-01-01\n,2024-01-01\n")
    # Ids that the numbers would take for others stay texts.
    (env.tmp / "long.csv").write_text("station_id,time\n123456789012345678901,2024-01-01\n"
                                      "12345678901234567,2024-01-01\n,2024-01-01\n")
    (env.tmp / "decimals.csv").write_text("station_id,time\n1.5,2024-01-01\n"
                                          "12345678901234567,2024-01-01\n")
    # Floats of 17 digits and a missing id: a float64 column.
    (env.tmp / "floats.csv").write_text("station_id,time\n0.30000000000000004,2024-01-01\n"
                                        "1.2345678901234568e+16,2024-01-01\n,2024-01-01\n")
    hours = pd.date_range("2024-02-28", periods=3, freq="h")
    return [call(base + ".csv"), churns_none(call(base + ".nc", debug=True)),
            call(str(env.tmp / "missing.nc"), True), call(str(env.tmp / "upper.CSV")),
            call(str(env.tmp / "ids.csv")),  # ids with a leading zero stay texts
            call(str(env.tmp / "numbers.csv")),  # plain numeric ids are numbers
            call(str(env.tmp / "long.csv")), call(str(env.tmp / "decimals.csv")),
            call(str(env.tmp / "floats.csv")),
            churns_none(call(model_calendar_table(env.tmp / "noleap.nc", "noleap"))),
            # read again from the file's numbers: a missing time, hours since year 1
            call(str(time_table(env.tmp / "masked.nc", "noleap", "days since 0001-01-01",
                                hours, missing_first=True)))]


def load_matched_failures(env):
    (env.tmp / "broken.nc").write_bytes(b"not a netcdf file")
    (env.tmp / "empty.csv").write_text("")
    xr.Dataset({"o3": ("time", np.arange(100.0))}).to_netcdf(env.tmp / "classic.nc",
                                                             format="NETCDF3_64BIT")
    (env.tmp / "cut.nc").write_bytes((env.tmp / "classic.nc").read_bytes()[:500])
    return [fails(OSError, str(env.tmp / "broken.nc")),
            fails(OSError, str(env.tmp / "cut.nc")),
            fails(pd.errors.EmptyDataError, str(env.tmp / "empty.csv")),
            churns_none(fails(ValueError,
                              model_calendar_table(env.tmp / "360.nc", "360_day")))]


# -- maps


def station_table(env):
    from zeb.py.io import save_data

    base = str(env.tmp / "stations")
    save_data(pd.DataFrame({"site_id": ["a", "b"], "lat": [45.0, 46.0], "lon": [5.0, 6.0],
                            "O3": [1.0, 2.0]}), base, "csv")
    return base


BOUNDS = (44, 47, 4, 7)


def location_map_calls(env):
    env.maps()
    base = station_table(env)
    # adjustText draws the whole figure: one real map, then the failed-read path.
    return [call(base, "csv", "EU", "ebas", BOUNDS, str(env.tmp / "p"), [], ""),
            call(str(env.tmp / "missing"), "csv", "EU", "ebas", BOUNDS, str(env.tmp / "p"), [],
                 "")]


def location_map_failures(env):
    env.maps()
    return [fails(ValueError, station_table(env), "csv", "EU", "ebas", (1, 2, 3),
                  str(env.tmp / "p"), [], "")]


def value_map_calls(env):
    env.maps()
    return [call(station_table(env), "csv", "EU", "ebas", "raw", BOUNDS, str(env.tmp / "p"), [],
                 "", None, None, "O3")]


def value_map_failures(env):
    env.maps()
    return [fails(ValueError, station_table(env), "csv", "EU", "ebas", "raw", (1, 2, 3),
                  str(env.tmp / "p"), [], "", None, None, "O3")]


def bias_table(env):
    path = env.tmp / "b.csv"
    pd.DataFrame({"lon_obs": [5.0], "lat_obs": [45.0], "bias": [3.0]}).to_csv(path, index=False)
    return str(path)


def bias_map_calls(env):
    env.maps()
    across = env.tmp / "across.csv"  # closer together the short way across 180 degrees
    pd.DataFrame({"lon_obs": [179.0, -179.0], "lat_obs": [0.0, 1.0],
                  "bias": [1.0, 2.0]}).to_csv(across, index=False)
    empty = env.tmp / "empty.csv"  # saved with a warning that it holds no values
    pd.DataFrame({"lon_obs": [5.0], "lat_obs": [45.0], "bias": [NAN]}).to_csv(empty, index=False)
    return [call(bias_table(env), "O3", str(env.tmp / "p"), []),
            call(str(across), "O3", str(env.tmp / "p"), []),
            call(str(empty), "O3", str(env.tmp / "p"), ["png"])]


def bias_map_failures(env):
    env.maps()
    classic = env.tmp / "classic_bias.nc"  # cut short: refused before drawing
    xr.Dataset({"bias": ("station", np.arange(100.0))},
               coords={"lon_obs": ("station", np.arange(100.0)),
                       "lat_obs": ("station", np.zeros(100))}
               ).to_netcdf(classic, format="NETCDF3_CLASSIC")
    cut = env.tmp / "cut_bias.nc"
    cut.write_bytes(classic.read_bytes()[:500])
    return [fails(TypeError, bias_table(env), "O3", str(env.tmp / "p"), 5),
            fails(OSError, str(cut), "O3", str(env.tmp / "p"))]


# -- matched data


class Untestable:
    """Refuses the truth test."""

    def __bool__(self):
        raise ValueError("no truth value")


def model_field():
    return xr.Dataset({"o3": (("latitude", "longitude"), np.ones((2, 2)))},
                      coords={"latitude": [0.0, 1.0], "longitude": [0.0, 1.0]})


MAPPED = {"mapped_name": "o3", "unit": "ug/m3"}
AT_ORIGIN = [{"lat": 0.0, "lon": 0.0}]


def matched_pair(env):
    """A matched observation file and one experiment's file (the same table)."""
    base = env.tmp / "obs"
    module("matched").save_matched_data(
        [{"station_id": "A", "time": "t", "lat": 0.0, "lon": 0.0, "V": 1.0}], str(base))
    obs = f"{base}.csv"
    return obs, {"e": obs}, str(env.tmp / "o")


def dated_pair(env):
    """Observations written with midnights only ("2024-01-01") and a model table with one other
    time ("2024-01-01 00:00:00"), whose value column holds a text."""
    save = module("matched").save_matched_data
    days = [pd.Timestamp("2024-01-01"), pd.Timestamp("2024-01-02")]
    save([{"station_id": "A", "time": t, "lat": 0.0, "lon": 0.0, "V": 1.0} for t in days],
         str(env.tmp / "dated_obs"))
    save([{"station_id": "A", "time": t, "lat": 0.0, "lon": 0.0, "V": v}
          for t, v in zip(days + [pd.Timestamp("2024-01-02 12:00")], [2.0, "n/d", 3.0])],
         str(env.tmp / "dated_mod"))
    return str(env.tmp / "dated_obs.csv"), {"e": str(env.tmp / "dated_mod.csv")}


def mixed_pair(env):
    """Observations as CSV with ids as texts (one has a leading zero), the model as NetCDF with
    numeric ids: both keys are read before they meet."""
    save = module("matched").save_matched_data
    t0 = pd.Timestamp("2024-01-01")
    save([{"station_id": s, "time": t0, "lat": 0.0, "lon": 0.0, "V": 1.0} for s in ("007", "7")],
         str(env.tmp / "mixed_obs"))
    save([{"station_id": 7, "time": t0, "lat": 0.0, "lon": 0.0, "V": 2.0}],
         str(env.tmp / "mixed_mod"), "nc")
    return str(env.tmp / "mixed_obs.csv"), {"e": str(env.tmp / "mixed_mod.nc")}


def long_pair(env):
    """Observations as CSV with ids as texts of every form (beyond 64 bits, beyond the digits
    the interpreter reads as an int, decimals, a leading zero), the model as NetCDF with numeric
    ids."""
    save = module("matched").save_matched_data
    t0 = pd.Timestamp("2024-01-01")
    save([{"station_id": s, "time": t0, "lat": 0.0, "lon": 0.0, "V": 1.0}
          for s in ("123456789012345678901", "1" * 5000, "1.5", "0.30000000000000004", "007",
                    "-7")], str(env.tmp / "long_obs"))
    save([{"station_id": -7, "time": t0, "lat": 0.0, "lon": 0.0, "V": 2.0}],
         str(env.tmp / "long_mod"), "nc")
    return str(env.tmp / "long_obs.csv"), {"e": str(env.tmp / "long_mod.nc")}


def typed_pair(env):
    """Both as NetCDF, the observations' ids int64, the model's float64: met as numbers."""
    save = module("matched").save_matched_data
    t0 = pd.Timestamp("2024-01-01")
    save([{"station_id": s, "time": t0, "lat": 0.0, "lon": 0.0, "V": 1.0}
          for s in (7, 9007199254740993)], str(env.tmp / "typed_obs"), "nc")
    save([{"station_id": 7.0, "time": t0, "lat": 0.0, "lon": 0.0, "V": 2.0}],
         str(env.tmp / "typed_mod"), "nc")
    return str(env.tmp / "typed_obs.nc"), {"e": str(env.tmp / "typed_mod.nc")}


def pairs_calls(env):
    obs, models, out = matched_pair(env)
    dated_obs, dated_models = dated_pair(env)
    mixed_obs, mixed_models = mixed_pair(env)
    long_obs, long_models = long_pair(env)
    typed_obs, typed_models = typed_pair(env)
    return [churns_none(call(obs, models, "R", "V", "raw", out)),  # merges on text keys
            churns_none(call(dated_obs, dated_models, "R", "V", "raw", out)),
            churns_none(call(mixed_obs, mixed_models, "R", "V", "raw", out)),
            churns_none(call(long_obs, long_models, "R", "V", "raw", out)),
            churns_none(call(typed_obs, typed_models, "R", "V", "raw", out))]


def pairs_failures(env):
    obs, _, out = matched_pair(env)
    return [fails(AttributeError, obs, None, "R", "V", "raw", out)]


def obs_mod_failures(env):
    obs, models, out = matched_pair(env)
    return pairs_failures(env) + [fails(ValueError, obs, models, "R", "X", "raw", out)]


def matched_plot_calls(env):
    obs, models, out = matched_pair(env)
    dated_obs, dated_models = dated_pair(env)
    mixed_obs, mixed_models = mixed_pair(env)
    return [churns_none(call(obs, models, "R", "V", "raw", out, [])),  # merges on text keys
            churns_none(call(dated_obs, dated_models, "R", "V", "raw", out, [])),
            churns_none(call(mixed_obs, mixed_models, "R", "V", "raw", out, []))]


def matched_plot_failures(env):
    obs, models, out = matched_pair(env)
    return [fails(ValueError, obs, models, "R", "X", "raw", out, [])]


def model_map_field():
    return xr.Dataset({"V": (("lat", "lon"), np.ones((2, 2)))},
                      coords={"lat": [0.0, 1.0], "lon": [0.0, 1.0]})


def model_map_calls(env):
    env.maps()
    missing = model_map_field().assign(V=(("lat", "lon"), np.full((2, 2), NAN)))
    return [call(model_map_field(), "EU", "V", "mod", "raw", str(env.tmp / "o"), [], None, None,
                 (0, 1, 0, 1)),
            # across the date line, with a station
            call(model_map_field(), "EU", "V", "mod", "raw", str(env.tmp / "o"), [], None, None,
                 (0, 1, 170, -170), [{"lat": 0.5, "lon": 179.0}]),
            # no value: saved with a warning
            call(missing, "EU", "V", "mod", "raw", str(env.tmp / "o"), ["png"], None, None,
                 (0, 1, 0, 1))]


def model_map_failures(env):
    env.maps()
    point = model_map_field().isel(lat=[0], lon=[0])
    steps = model_map_field().expand_dims(time=3)
    return [fails(ValueError, model_map_field(), "EU", "V", "mod", "raw", str(env.tmp / "o"), [],
                  None, None, (0, 1, 0)),
            fails(ValueError, point, "EU", "V", "mod", "raw", str(env.tmp / "o"), [], None, None,
                  (0, 1, 0, 1)),
            fails(TypeError, steps, "EU", "V", "mod", "raw", str(env.tmp / "o"), [], None, None,
                  (0, 1, 0, 1))]


# -- time-series plots

SERIES_TIMES = list(pd.date_range("2024-01-01", periods=3, freq="h"))


def collocated():
    return {"S1": {"site_id": "S1", "site_name": "A", "time": list(SERIES_TIMES),
                   "O3_obs": [1.0, 2.0, 3.0], "O3_a": [2.0, 2.0, 2.0]}}


def uneven():
    """A station whose value lists are shorter than its times."""
    return {"S1": {"site_id": "S1", "time": list(SERIES_TIMES), "O3_obs": [1.0, 2.0],
                   "O3_a": [2.0, 2.0]}}


def plain():
    return {"S1": {"time": pd.Series(SERIES_TIMES), "value": pd.Series([1.0, 2.0, 3.0])}}


def plot_args(env):
    return ("", "csv", "", str(env.tmp / "p"), [], "")


def series_table(env):
    from zeb.py.io import save_data

    base = str(env.tmp / "series")
    save_data(pd.DataFrame({"site_id": ["S1"] * 3, "time": SERIES_TIMES,
                            "site_name": ["A"] * 3, "lat": [45.0] * 3, "lon": [5.0] * 3,
                            "elevation_m": [1.0] * 3, "O3": [1.0, 2.0, 3.0]}), base, "csv")
    return base


def collocated_table(env):
    """A collocated table with a text cell in its model column and a repeated row."""
    from zeb.py.io import save_data

    base = str(env.tmp / "collocated")
    save_data(pd.DataFrame({"site_id": ["S1"] * 4, "time": SERIES_TIMES + SERIES_TIMES[-1:],
                            "O3_obs": [1.0, 2.0, 3.0, 4.0],
                            "O3_a": ["2.0", "n/a", "2.5", "3.0"]}), base, "csv")
    return base


def dispatch_calls(env):
    # Regrouping the table per station factorizes its text site ids.
    return [churns_none(call(series_table(env), "csv", None, str(env.tmp / "p"), [], {}, "",
                             variable="O3")),
            call(str(env.tmp / "missing"), "csv", None, str(env.tmp / "p"), [], {}, "",
                 variable="O3"),
            churns_none(call(collocated_table(env), "csv", None, str(env.tmp / "p"), [], {}, "",
                             variable="O3", tavg="raw", use_collocation=True))]


def dispatch_failures(env):
    return [churns_none(fails(AttributeError, series_table(env), "csv", None,
                              str(env.tmp / "p"), [], None, "", variable="O3"))]


def grouped_calls(env):
    return [call({}, plain(), *plot_args(env), "O3")]


def grouped_failures(env):
    return [fails(ZeroDivisionError, {"station_plot_group_size": 0}, plain(), *plot_args(env),
                  "O3")]


def collocated_calls(env):
    return [call({"show_stations": False}, collocated(), *plot_args(env), "O3")]


def collocated_failures(env):
    return [fails(ValueError, {}, uneven(), *plot_args(env), "O3")]


def bias3_calls(env):
    repeated = {"S1": collocated()["S1"] | {"time": SERIES_TIMES[:2] + SERIES_TIMES[1:2]}}
    return collocated_calls(env) + [call({"show_stations": True}, repeated, *plot_args(env),
                                         "O3")]


def bias2_calls(env):
    return [call({}, collocated(), *plot_args(env), "O3")]


def bias2_failures(env):
    data = collocated() | {"S2": {"time": list(SERIES_TIMES), "O3_obs": [1.0, 2.0, 3.0]}}
    return [fails(ValueError, {}, data, *plot_args(env), "O3")]


def stats_output_calls(env):
    no_obs = {"S1": {"time": list(SERIES_TIMES), "O3_a": [1.0, 2.0, 3.0]}}
    return [call(str(env.tmp / "s"), "O3", "raw", False, True, [], no_obs)]


def stats_output_failures(env):
    return [fails(TypeError, str(env.tmp / "s"), "O3", None, False, True, [], collocated())]


def stats_output2_calls(env):
    timeless = collocated() | {"S2": {"time": [], "O3_obs": [], "O3_a": []}}
    return [call(str(env.tmp / "s2"), "O3", "raw", False, True, timeless)]


def stats_output2_failures(env):
    return [fails(TypeError, str(env.tmp / "s2"), "O3", None, False, True, collocated())]


# -- stations


ST_GRID = xr.Dataset({"PM2.5": (("time", "lat", "lon"), np.ones((24, 2, 2), np.float32))},
                     coords={"time": pd.date_range("2018-02-01", periods=24, freq="h"),
                             "lat": [10.0, 11.0], "lon": [1.0, 2.0]})
# The same grid as a model in the "noleap" calendar writes it, undecoded; and a 360-day one
# that reaches 30 February.
ST_NOLEAP = ST_GRID.assign_coords(time=("time", np.arange(24.0), {
    "units": "hours since 2018-02-01 00:00:00", "calendar": "noleap"}))
ST_360 = ST_NOLEAP.assign_coords(time=("time", np.arange(24.0) * 4, {
    "units": "hours since 2018-02-28 00:00:00", "calendar": "360_day"}))
# Hours counted in days since year 1 (each only to some microseconds); a "360_day" grid from
# 29 February on, whose March period leaves out the two days the standard calendar lacks; a
# reference no calendar reads.
ST_YEAR_ONE = ST_GRID.assign_coords(time=("time", model_numbers(
    ST_GRID["time"].values, "days since 1-1-1", "noleap"), {
    "units": "days since 1-1-1", "calendar": "noleap"}))
ST_360_MARCH = ST_GRID.assign_coords(time=("time", np.arange(24.0) * 6 + 58 * 24, {
    "units": "hours since 2018-01-01 00:00:00", "calendar": "360_day"}))
ST_UNREADABLE = ST_GRID.assign_coords(time=("time", np.arange(24.0), {
    "units": "days since 2018-02-30"}))
# Layouts whose values the extraction leaves out and says so (a level dimension it does not
# know, times off the hourly axis), takes from afar (a model's station records), takes in a unit
# the tables do not name, or reads: a level dimension without values, a (time, site) station
# file, a regional grid across the date line, mesh columns in 0..360; and two it cannot read.
ST_LEV = ST_GRID.expand_dims(lev=[1.0, 2.0], axis=1)
ST_MLEV = ST_GRID.expand_dims(mlev=2, axis=1)
ST_HALF_PAST = ST_GRID.assign_coords(time=ST_GRID["time"] + np.timedelta64(30, "m"))
ST_UG = ST_GRID.assign({"PM2.5": ST_GRID["PM2.5"].assign_attrs(units="ug m-3")})
# One step with its time a scalar coordinate, on the hour and off it.
ST_ONE_STEP = ST_GRID.isel(time=6)
ST_ONE_STEP_OFF = ST_HALF_PAST.isel(time=6)
ST_DATELINE = xr.Dataset({"PM2.5": (("time", "lat", "lon"), np.ones((24, 1, 3)))},
                         coords={"time": ST_GRID["time"], "lat": [10.0],
                                 "lon": [177.5, -180.0, -177.5]})
ST_UNORDERED = ST_DATELINE.assign_coords(lon=[0.0, 10.0, 5.0])
ST_BY_SITE = xr.Dataset({"PM2.5": (("time", "site"), np.ones((24, 2))),
                         "site_id": ("site", ["A", "B"])},
                        coords={"time": ST_GRID["time"], "lat": ("site", [10.0, 50.0]),
                                "lon": ("site", [1.0, 2.0])})
# Model station files: one whose sites have no position, one without coordinates, one whose id
# is given once for the file, and one whose position is given once, far from the station.
ST_UNPLACED = ST_BY_SITE.assign_coords(lat=("site", [NAN, NAN]))
ST_NO_PLACES = ST_BY_SITE.drop_vars(["lat", "lon"])
ST_ONE_ID = ST_BY_SITE.assign(site_id=((), "A"))
ST_ONE_PLACE = xr.Dataset({"PM2.5": ("record", np.ones(24)), "site_id": ("record", ["A"] * 24),
                           "time": ("record", ST_GRID["time"].values)},
                          coords={"lat": 50.0, "lon": 2.0})
ST_MESH = xr.Dataset({"PM2.5": (("time", "ncol"), np.ones((24, 2)))},
                     coords={"time": ST_GRID["time"], "lat": ("ncol", [10.0, 40.0]),
                             "lon": ("ncol", [359.9, 260.0])})
# A daily castnet file as the loader returns it: two sites' hourly records along DATEON.
ST_CASTNET = xr.Dataset({"SO4_CONC": ("DATEON", np.arange(48.0)),
                         "SITE_ID": ("DATEON", np.repeat(np.array(["S1", "S2"], object), 24))},
                        coords={"DATEON": np.tile(ST_GRID["time"].values, 2),
                                "LATITUDE": ("DATEON", np.repeat([10.0, 10.02], 24)),
                                "LONGITUDE": ("DATEON", np.repeat([1.0, 1.0], 24))})
# An hourly network's file of station records: ids of objects, two sites of one id, one site
# without a latitude.
ST_SITES = xr.Dataset({"PM2.5": (("time", "site"), np.ones((24, 3)))},
                      coords={"time": ST_GRID["time"],
                              "site_id": ("site", np.array(["S2", "S1", "S1"], object)),
                              "latitude": ("site", [NAN, 10.0, 10.02]),
                              "longitude": ("site", [1.0, 1.0, 1.0])})
# A castnet file of one station, its id and elevation given once for the file.
ST_ONE_SITE = ST_CASTNET.drop_vars("SITE_ID").assign(SITE_ID=((), "S1"), ELEVATION=((), 5.0))
ST_NO_TIME = ST_GRID.isel(time=0, drop=True).assign_coords(time=ST_GRID["time"])
ST_OBS = xr.Dataset(coords={"latitude": ("s", [10.0]), "longitude": ("s", [1.0])})
ST_BOUNDS = (0.0, 20.0, 0.0, 5.0)
ST_RECORDS = [{"lat": 10.0, "lon": 1.0, "site_id": "S1", "site_name": None, "elevation": None}]
ST_DAY = list(pd.date_range("2018-02-01", periods=24, freq="h"))
ST_SERIES = [dict(ST_RECORDS[0], time=list(ST_DAY), SITE_ID="S1",
                  **{"PM2.5": [1.0, NAN] * 12}) for _ in range(2)]
ST_MEANS = [dict(ST_RECORDS[0], time=ST_DAY[12], **{"PM2.5": 1.0})]
ST_CONFIG = {"load_station_timeseries_obs": True, "show_station_timeseries_obs": False,
             "show_station_map": False}
ST_DATES = (dt.date(2018, 2, 1), dt.date(2018, 2, 1))


def station_files(env):
    (env.tmp / "s.csv").write_text("Site ID,Site Name,Latitude,Longitude,Altitude (m)\n"
                                   "1,a,10.0,1.0,5\n")
    (env.tmp / "s.txt").write_text("lat_n_1 = [10.0]\nlon_n_1 = [1.0]\n")
    (env.tmp / "s.json").write_text("{}")
    (env.tmp / "taken").write_text("a file, not a folder")
    return env.tmp


def read_station_calls(env):
    station_files(env)
    return [call({}, [ST_GRID], "2018-02-01", "2018-02-01", ST_BOUNDS, "mod"),
            call({"station_file": str(env.tmp / "s.csv")}, [], None, None, ST_BOUNDS, "ebas",
                 variable=None)]


def read_station_failures(env):
    station_files(env)
    return [fails(SystemExit, {"station_file": str(env.tmp / "s.json")}, [], None, None,
                  (0, 1, 0, 1), "ebas")]


def series_table_calls(env):
    base = str(env.tmp / "t")
    return [call(ST_SERIES, base, "csv", suffix="raw", variable="PM2.5", data_type="castnet"),
            call(ST_SERIES, base, "nc", False, "daily", "daily", variable="PM2.5"),
            call(ST_MEANS, base, variable="PM2.5", use_collocation=True),  # not laid out
            call([], base)]


def series_table_failures(env):
    times = [ST_DAY[0], pd.NaT]
    return [fails(ValueError, [dict(ST_RECORDS[0], time=times, v=[1.0, 2.0])],
                  str(env.tmp / "t"), variable="v"),
            fails(AttributeError, ["no record"], str(env.tmp / "t")),
            fails(FileExistsError, ST_SERIES, str(env.tmp / "taken" / "t"))]


def per_average_calls(env):
    env.maps()
    return [call(ST_SERIES, str(env.tmp / "r"), "csv", "EU", "ebas", "mean", "s_mean",
                 ST_BOUNDS, [], "Europe", "20180201", "20180201", "PM2.5", False, ST_CONFIG,
                 exp="e1")]


def station_run_calls(env):
    base = str(env.tmp / "r")
    return [call(True, "PM2.5", ST_CONFIG, [ST_GRID], base, "csv", "EU", "mod", ST_BOUNDS,
                 "Europe", "s", [], *ST_DATES, ["raw"], False),
            call(False, "PM2.5", ST_CONFIG, [ST_GRID], base, "csv", "EU", "mod", ST_BOUNDS,
                 "Europe", "s", [], *ST_DATES, ["raw"], True, "e1")]


def station_run_failures(env):
    return [fails(KeyError, True, "PM2.5", {}, [ST_GRID], str(env.tmp / "r"), "csv", "EU",
                  "mod", ST_BOUNDS, "Europe", "s", [], *ST_DATES, ["raw"], False),
            fails(AttributeError, True, "PM2.5", ST_CONFIG, [ST_GRID], str(env.tmp / "r"),
                  "csv", "EU", "mod", ST_BOUNDS, "Europe", "s", [], None, None, ["raw"], False)]


def map_run_calls(env):
    return [call(ST_CONFIG, [ST_GRID], *ST_DATES, ST_BOUNDS, "Europe", str(env.tmp / "r"),
                 "csv", "s", "EU", "mod", []),
            call(dict(ST_CONFIG, load_station_timeseries_obs=0), [], *ST_DATES, ST_BOUNDS,
                 "Europe", str(env.tmp / "r"), "csv", "", "EU", "mod", [], True)]


def map_run_failures(env):
    return [fails(KeyError, {}, [], *ST_DATES, ST_BOUNDS, "Europe", str(env.tmp / "r"), "csv",
                  "s", "EU", "mod", []),
            fails(AttributeError, ST_CONFIG, [], None, None, ST_BOUNDS, "Europe",
                  str(env.tmp / "r"), "csv", "s", "EU", "mod", [])]


def collocation_tables(env):
    """An observation and one model station table as the station runs write them; the base
    of the runs."""
    from zeb.py.io import save_data

    table = pd.DataFrame({"time": [str(t) for t in ST_DAY[:3]], "site_id": "S1",
                          "site_name": "a", "lat": 10.0, "lon": 1.0, "elevation_m": 5.0,
                          "PM2.5": [1.0, NAN, 2.0], "average_type": "raw", "n_valid": 1})
    base = env.tmp / "r"
    save_data(table, f"{base}_ebas_EU_station_locations_{ST_PERIOD}", "csv")
    save_data(table.assign(**{"PM2.5": [1e-9, 2e-9, 3e-9]}), f"{base}_e1_m1_EU_{ST_PERIOD}",
              "csv")
    return str(base)


ST_PERIOD = "stations_PM2.5_20180201-20180201_raw"


def merge_calls(env):
    base = collocation_tables(env)
    files = [f"{base}_ebas_EU_station_locations_{ST_PERIOD}.csv",
             f"{base}_e1_m1_EU_{ST_PERIOD}.csv", str(env.tmp / "missing.csv")]
    out = str(env.tmp / "m")
    # Merges on text keys.
    # Observation times with a zone beside the model's naive ones: met as UTC times.
    from zeb.py.io import save_data

    zoned = str(env.tmp / "zoned")
    times = pd.date_range("2018-02-01", periods=3, freq="h", tz="UTC").tz_convert("+05:30")
    save_data(pd.DataFrame({"time": times, "site_id": "S1", "PM2.5": [1.0, NAN, 2.0]}), zoned,
              "csv")
    # Site ids as numbers in one table and as texts in the other: grouped by their keys.
    numbered, spelled = str(env.tmp / "numbered"), str(env.tmp / "spelled")
    hour = pd.Timestamp("2018-02-01")
    save_data(pd.DataFrame({"time": hour, "site_id": [7, 8], "PM2.5": [1.0, 2.0]}), numbered,
              "csv")
    save_data(pd.DataFrame({"time": hour, "site_id": ["7", "S1"], "PM2.5": [3.0, 4.0]}),
              spelled, "csv")
    return [churns_none(call(files, out, "csv", "csv", {}, "PM2.5", "ebas", "mod", ["e1"], "s")),
            churns_none(call(files[:1], out, "csv", "csv", None, "PM2.5", "ebas", "mod", None,
                             "s", True)),
            churns_none(call([f"{zoned}.csv", files[1]], out, "csv", "csv", None, "PM2.5",
                             "ebas", "mod", ["e1"], "s")),
            churns_none(call([f"{numbered}.csv", f"{spelled}.csv"], out, "csv", "csv", None,
                             "PM2.5", "ebas", "mod", ["e1"], "s"))]


def merge_failures(env):
    out = str(env.tmp / "m")
    obs = f"{collocation_tables(env)}_ebas_EU_station_locations_{ST_PERIOD}.csv"
    return [fails(ValueError, [], out, "csv", "csv", None, "PM2.5", "ebas", "mod", [], "s"),
            fails(ValueError, [str(env.tmp / "missing.csv")], out, "csv", "csv", None, "PM2.5",
                  "ebas", "mod", [], "s"),
            fails(ValueError, [obs], out, "csv", "netcdf", None, "PM2.5", "ebas", "mod", [],
                  "s")]


def collocation_run_args(env, **kw):
    args = (True, {}, "ebas", collocation_tables(env), "", "EU", "Europe", ST_BOUNDS, "csv",
            "csv", [], *ST_DATES, "ebas", "mod", ["raw"])
    return args, dict(dict(station_suffix="", model="m1", var="PM2.5", experiments=["e1"]), **kw)


def collocation_run_calls(env):
    env.maps()
    args, kwargs = collocation_run_args(env)
    return [churns_none(call(*args, **kwargs))]  # merges on text keys


def collocation_run_failures(env):
    args, kwargs = collocation_run_args(env)
    return [fails(ValueError, *args, **dict(kwargs, experiments=[])),
            fails(ValueError, *args[:9], "netcdf", *args[10:], **kwargs),
            fails(AttributeError, *args[:11], None, None, *args[13:], **kwargs)]


ST_OBS_SERIES = [{"site_id": "S1", "time": ST_DAY[:3], "values": [1.0, None, 2.0]}]
ST_MOD_SERIES = [{"lat": 10.0, "lon": 1.0, "time": ST_DAY[:3], "values": [0.5, "x", 1.5]},
                 {"lat": 50.0, "lon": 1.0, "time": [], "values": []}]
ST_MERGE_MODELS = {"e1": [dict(ST_SERIES[0], **{"PM2.5": [1e-9, None] * 12})], "e2": []}
# Observation times with a zone: taken as their UTC times beside the models' naive ones.
ST_ZONED_DAY = list(pd.DatetimeIndex(ST_DAY).tz_localize("UTC"))
ST_ZONED_OBS_SERIES = [dict(ST_OBS_SERIES[0], time=ST_ZONED_DAY[:3])]
ST_ZONED_SERIES = [dict(ST_SERIES[0], time=ST_ZONED_DAY)]


# Library code keeps some memory per call on the arguments it is given and in its caches
# (pandas' weak references to views, matplotlib's and cartopy's caches) and prunes it in its
# own time; the rows that run it, a few times each, allow for that (a figure or a dataset
# kept per call still shows).
LIBRARY_HEAVY = dict(memory_limit=128 * 1024, own_memory_limit=4096)


def const(*calls):
    return lambda env: list(calls)


FUNCTIONS = {
    # runtime
    "zeb.py.launcher.main": Case(const(call()), refusing_stdout),
    "zeb.py.announce.log_zeb_banner": Case(const(call()), unformattable_version),
    "zeb.py.announce.log_input_availability": Case(
        const(call(CONFIG), call({}), call({"use_obs": 0, "obs_path": "/o"})),
        const(fails(AttributeError, []), fails(KeyError, {"use_mod": 1}),
              fails(ValueError, {"use_obs": 1, "obs_path": Unformattable()}))),
    "zeb.py.addons.try_import_plugin_module": Case(plugin_calls, plugin_failures, runs=60),
    "zeb.py.chartdefaults.set_zeb_plot_style": Case(const(call()), read_only_settings),
    # style
    "zeb.py.style.load_variable_columns": Case(
        const(call(pd.DataFrame(columns=["time", "PM2.5", "PM2.5_obs", "PM2.5_e1"]), "PM2.5"),
              call(pd.DataFrame(columns=["time"]), "PM2.5")),
        const(fails(AttributeError, {"O3": []}, "O3"),
              fails(AttributeError, pd.DataFrame(columns=[1, "O3"]), "O3"))),
    "zeb.py.style.setup_cartopy_map": Case(map_calls, map_failures, runs=6, figures="returns",
                                           **LIBRARY_HEAVY),
    "zeb.py.style.setup_cartopy_map1": Case(map1_calls, map1_failures, runs=6,
                                            figures="returns", **LIBRARY_HEAVY),
    "zeb.py.style.get_marker_style": Case(
        const(call("obs", 7), call("e1", 3), call("e1", np.int64(13)), call("base", None)),
        const(fails(TypeError, "e1", 1.0), fails(TypeError, "e1", "1"),
              fails(IndexError, "e1", -11))),
    "zeb.py.style.calculate_color_norm": Case(norm_calls, norm_failures, runs=100),
    "zeb.py.style.calculate_color_norm1": Case(norm_calls, norm_failures, runs=100),
    "zeb.py.style.get_readable_region_name": Case(
        const(call("eu"), call("Ca-Us"), call("Region")), const(fails(AttributeError, None))),
    "zeb.py.style.get_region_bounds": Case(
        const(call("sa"), call("atlantis")), const(fails(AttributeError, 5))),
    "zeb.py.style.get_observation_type": Case(
        const(call("/data/EBAS/2020/f.nc"), call("/obs/AMoN/x.csv")),
        const(fails(AttributeError, None))),
    "zeb.py.style.get_cmap_and_norm": Case(
        const(call("pm25", "EU"), call("benzene", region="China"), call("O3")),
        const(fails(AttributeError, 5))),
    # Returns a constant: nothing in its body can fail.
    "zeb.py.style.get_interpolation_method": Case(const(call()), None),
    "zeb.py.style.get_variable_colorbar_limits": Case(
        const(call("PM2.5", "ug/m3"), call("O3", "ppb"), call("x", "hPa"), call("PM2.5")),
        const(fails(ValueError, "PM2.5", Incomparable()), fails(TypeError, ["x"], "ppb"))),
    "zeb.py.style.get_variable_colorbar_limits2": Case(
        const(call("PM2.5"), call("PM1")), const(fails(TypeError, ["PM1"]))),
    "zeb.py.style.get_variable_mapping": Case(
        const(call("castnet", variable="SO4"), call("ebas", variable="pm2.5"),
              call("nowhere"), call("mod", default_coords={"time": "t"}),
              call(data_type="airnow", variable="O3", unit="ppb", levels=2)),
        const(fails(TypeError, ["ebas"]), fails(TypeError, "ebas", variable=5),
              fails(TypeError, "ebas", variable={})), runs=150),
    "zeb.py.style.resolve_variable": Case(
        const(call("mod", variable="O3"), call("ebas", variable="PM2.5", unit="ppb"),
              call("castnet")),
        const(fails(ValueError, "ebas", variable=5), fails(ValueError, ["ebas"], variable="O3"))),
    "zeb.py.style.resolve_variable_tuv3k": Case(
        const(call("mod_tuv3k", "O3"), call("airbase", "pm10")),
        const(fails(ValueError, "ebas", None), fails(ValueError, "ebas", ""),
              fails(TypeError, "ebas", 5))),
    "zeb.py.style.convert_units": Case(convert_calls, convert_failures),
    # statistics
    "zeb.py.statistics.plot_statistics": Case(chart_calls, chart_failures, runs=5,
                                              figures="closes", **LIBRARY_HEAVY),
    "zeb.py.statistics.compute_regional_statistics": Case(
        lambda env: regional_calls(env) + [call(timeless_region(), "V", "h", True)],
        lambda env: regional_failures(env) + pooled_frame_failures(env),
        regional_type_failures, runs=10, **LIBRARY_HEAVY),
    "zeb.py.statistics.compute_regional_statistics_from_collocated_dict": Case(
        regional_calls,
        lambda env: regional_failures(env) + [fails(ValueError, {}, "V", "h"),
                                              fails(ValueError, timeless_region(), "V", "h")],
        regional_type_failures, runs=6, **LIBRARY_HEAVY),
    "zeb.py.statistics.compute_statistics_from_collocated_df": Case(
        frame_calls, frame_failures, frame_type_failures, runs=10, **LIBRARY_HEAVY),
    "zeb.py.statistics.compute_statistics_from_collocated_df_with_obs_entry": Case(
        frame_calls, frame_failures_with_obs_entry, frame_type_failures, runs=10,
        **LIBRARY_HEAVY),
    "zeb.py.statistics.compute_pearson_r": Case(
        const(call([1.0, 2.0, 3.0], [1.0, 3.0, 2.0]), call(obs=[1.0], mod=[1.0, 2.0])),
        const(fails(ValueError, [1.0, 2.0, 3.0], [1.0, 2.0])), runs=40),
    "zeb.py.statistics.compute_pearson_r_with_shift": Case(
        lambda env: [call(*month_series(), 1), call(*month_series()),
                     call(*month_series(), shift=0.0)],
        lambda env: [fails(TypeError, None, month_series()[1]),
                     fails(ValueError, *month_series(), "x")],
        runs=12, **LIBRARY_HEAVY),
    "zeb.py.statistics.compute_pearson_r_with_shift2": Case(
        const(call([0, 2, 0, 2], [1, 3, 1, 3]), call([1.0, 2.0, NAN, 3.0, 4.0],
                                                     [9.0, 1.0, 0.0, 2.0, 3.0], shift=1),
              call([1.0, 2.0, 3.0], [5.0, 1.0, 7.0], -3), call([5.0] * 4, [1, 2, 3, 4])),
        const(fails(TypeError, [1.0, 2.0, 3.0, 4.0], [1.0, 2.0, 4.0, 3.0], 1.5),
              fails(TypeError, ["a", "b", "c"], [1, 2, 3]))),
    "zeb.py.statistics.compute_pearson_r2": Case(
        const(call(np.array([0.0, 2.0, 0.0, 2.0]), [1, 3, 1, 3]), call([5.0] * 4, [1, 2, 3, 4])),
        const(fails(TypeError, ["a", "b", "c"], [1, 2, 3]), fails(IndexError, [1.0, 2.0], [1.0]))),
    "zeb.py.statistics.save_stats": Case(summary_calls, summary_failures, runs=12,
                                         **LIBRARY_HEAVY),
    # input
    "zeb.py.ingest.load_observations": Case(observation_calls, observation_failures, runs=6,
                                            **LIBRARY_HEAVY),
    "zeb.py.matched.save_matched_data": Case(save_matched_calls, save_matched_failures, runs=8,
                                             **LIBRARY_HEAVY),
    "zeb.py.matched.load_matched_data": Case(load_matched_calls, load_matched_failures,
                                             runs=8, **LIBRARY_HEAVY),
    # time-series plots
    "zeb.py.trendcharts.process_time_series_plot_from_file": Case(
        dispatch_calls, dispatch_failures, runs=5, figures="closes", **LIBRARY_HEAVY),
    "zeb.py.trendcharts.plot_station_timeseries_grouped_or_subplots": Case(
        grouped_calls, grouped_failures, runs=5, figures="closes", **LIBRARY_HEAVY),
    "zeb.py.trendcharts.plot_station_timeseries_collocation": Case(
        collocated_calls, collocated_failures, runs=5, figures="closes", **LIBRARY_HEAVY),
    "zeb.py.trendcharts.plot_station_timeseries_bias3": Case(
        bias3_calls, collocated_failures, runs=5, figures="closes", **LIBRARY_HEAVY),
    "zeb.py.trendcharts.plot_station_timeseries_bias1": Case(
        collocated_calls, collocated_failures, runs=5, figures="closes", **LIBRARY_HEAVY),
    "zeb.py.trendcharts.plot_station_bias_collocation": Case(
        collocated_calls, collocated_failures, runs=5, figures="closes", **LIBRARY_HEAVY),
    "zeb.py.trendcharts.plot_station_timeseries_bias2": Case(
        bias2_calls, bias2_failures, runs=5, figures="closes", **LIBRARY_HEAVY),
    "zeb.py.trendcharts.extend_process_time_series_with_stats": Case(
        stats_output_calls, stats_output_failures, runs=8, **LIBRARY_HEAVY),
    "zeb.py.trendcharts.extend_process_time_series_with_stats2": Case(
        stats_output2_calls, stats_output2_failures, runs=5, figures="closes", **LIBRARY_HEAVY),
    # maps
    "zeb.py.geocharts.station_location_map_plot_from_file": Case(
        location_map_calls, location_map_failures, runs=5, figures="closes", **LIBRARY_HEAVY),
    "zeb.py.geocharts.station_value_map_plot_from_file": Case(
        value_map_calls, value_map_failures, runs=5, figures="closes", **LIBRARY_HEAVY),
    "zeb.py.deltacharts.plot_bias_from_file": Case(bias_map_calls, bias_map_failures, runs=5,
                                                  figures="closes", **LIBRARY_HEAVY),
    # stations
    "zeb.py.stations.read_station_data": Case(read_station_calls, read_station_failures,
                                              runs=10, **LIBRARY_HEAVY),
    "zeb.py.stations.has_stations_in_region": Case(
        const(call(ST_OBS, ST_BOUNDS), call(ST_OBS, [30.0, 40.0, 0.0, 5.0]),
              call(ST_OBS, (0.0, 20.0, 180.0, -180.0)), call(ST_OBS, (0.0, 20.0, -10.0, 180.0)),
              call(ST_OBS, (0.0, 20.0, 340.0, 365.0))),
        const(fails(ValueError, ST_OBS, (0.0, 20.0, 0.0)), fails(KeyError, ST_GRID, ST_BOUNDS)),
        runs=100),
    "zeb.py.stations.read_stations_from_csv": Case(
        lambda env: [call(str(station_files(env) / "s.csv")),
                     call(str(env.tmp / "missing.csv"), True)],  # logged, not raised
        const(fails(ValueError, Unformattable(), True)), runs=20, **LIBRARY_HEAVY),
    "zeb.py.stations.read_stations_from_txt": Case(
        lambda env: [call(str(station_files(env) / "s.txt"), "n", "1", "other"),
                     call(str(env.tmp / "s.csv"), "n", "1", "concentration", True)],
        lambda env: [fails(AttributeError, str(station_files(env) / "s.txt"), "n", "1", None)],
        runs=40),
    "zeb.py.stations.get_station_coords_from_obs": Case(
        const(call([ST_GRID], "mod", ST_BOUNDS, "Globe", "PM2.5"),
              call([ST_OBS, None], "ebas", ST_BOUNDS, "Globe", None, debug=True),
              call([ST_MESH, ST_BY_SITE], "mod", (-90.0, 90.0, -180.0, 180.0), "Globe", "PM2.5"),
              call([ST_ONE_SITE], "castnet", ST_BOUNDS, "Globe", "SO4"),
              call([ST_OBS, ST_GRID], "ebas", (0.0, 20.0, 180.0, -180.0), "Globe", None),
              call([ST_GRID], "mod", (0.0, 20.0, 340.0, 365.0), "Globe", "PM2.5")),
        const(fails(ValueError, [ST_GRID], "mod", (0.0, 20.0, 0.0), "Globe", "PM2.5")),
        const(fails(TypeError, (ST_GRID,), "mod", ST_BOUNDS, "Globe", "PM2.5")),
        runs=20, **LIBRARY_HEAVY),
    "zeb.py.stations.extract_station_timeseries": Case(
        const(call(ST_GRID, None, "time", "PM2.5", 10.0, 1.0, "lat", "lon", "S1", "PM2.5", 0.5,
                   "2018-02-01", "2018-02-01"),
              call(ST_NOLEAP, None, "time", "PM2.5", 10.0, 1.0, "lat", "lon", "S1", "PM2.5",
                   0.5, "2018-02-01", "2018-02-01"),
              call(ST_YEAR_ONE, None, "time", "PM2.5", 10.0, 1.0, "lat", "lon", "S1", "PM2.5",
                   0.5, "2018-02-01", "2018-02-01"),
              call(ST_360_MARCH, None, "time", "PM2.5", 10.0, 1.0, "lat", "lon", "S1", "PM2.5",
                   0.5, "2018-03-01", "2018-03-02"),
              *[call(ds, idx, "time", "PM2.5", 10.0, lon, "lat", "lon", "S1", "PM2.5", 0.5,
                     "2018-02-01", "2018-02-01", level)
                for ds, idx, lon, level in [(ST_LEV, None, 1.0, 0), (ST_MLEV, None, 1.0, -1),
                                            (ST_DATELINE, None, -179.0, 0),
                                            (ST_BY_SITE, 0, 1.0, 0), (ST_ONE_ID, 1, 1.0, 0),
                                            (ST_MESH, None, -0.1, 0)]]),
        const(fails(SystemExit, ST_GRID, None, "time", "PM2.5", 10.0, 1.0, "lat", "lon", "S1",
                    "PM2.5", 0.5, "2019-02-01", "2019-02-01"),
              *[fails(SystemExit, ds, 0, "time", "PM2.5", 10.0, 1.0, "lat", "lon", "S1", "PM2.5",
                      0.5, "2018-02-01", "2018-02-01")
                for ds in [ST_NO_TIME, ST_UNORDERED,
                           ST_BY_SITE.assign({"PM2.5": ST_BY_SITE["PM2.5"].expand_dims(m=2)})]],
              fails(SystemExit, ST_UNREADABLE, None, "time", "PM2.5", 10.0, 1.0, "lat", "lon",
                    "S1", "PM2.5", 0.5, "2018-02-01", "2018-02-01"),
              fails(SystemExit, ST_360, None, "time", "PM2.5", 10.0, 1.0, "lat", "lon", "S1",
                    "PM2.5", 0.5, "2018-02-28", "2018-03-01")),
        const(fails(TypeError, ST_GRID, None, None, "PM2.5", 10.0, 1.0, "lat", "lon", "S1",
                    "PM2.5", 0.5, "2018-02-01", "2018-02-01")),
        runs=20, **LIBRARY_HEAVY),
    "zeb.py.stations.extract_station_values": Case(
        const(call([ST_GRID], ST_RECORDS, "PM2.5", "2018-02-01", "2018-02-01", "mod"),
              call([ST_NOLEAP], ST_RECORDS, "PM2.5", "2018-02-01", "2018-02-01", "mod"),
              call([ST_YEAR_ONE], ST_RECORDS, "PM2.5", "2018-02-01", "2018-02-01", "mod"),
              call([ST_360_MARCH], ST_RECORDS, "PM2.5", "2018-03-01", "2018-03-02", "mod"),
              call([ST_ONE_STEP, ST_ONE_STEP_OFF], ST_RECORDS, "PM2.5", "2018-02-01",
                   "2018-02-01", "mod"),
              call([ST_LEV, ST_HALF_PAST, ST_UG, ST_DATELINE, ST_MESH, ST_BY_SITE],
                   ST_RECORDS + [dict(ST_RECORDS[0], lat=-60.0, lon=-179.0, site_id="far")],
                   "PM2.5", "2018-02-01", "2018-02-01", "mod", 0.5),
              call([ST_CASTNET, ST_CASTNET.isel(DATEON=slice(0, 3))],
                   ST_RECORDS + [dict(ST_RECORDS[0], lat=10.03, site_id="S2"),
                                 dict(ST_RECORDS[0], lat=-60.0, site_id="far")],
                   "SO4", "2018-02-01", "2018-02-01", "castnet"),
              call([ST_SITES, ST_SITES.assign_coords(latitude=("site", [NAN] * 3))],
                   ST_RECORDS, "PM2.5", "2018-02-01", "2018-02-01", "airnow"),
              call([ST_UNPLACED, ST_NO_PLACES, ST_ONE_ID, ST_ONE_PLACE], ST_RECORDS, "PM2.5", "2018-02-01",
                   "2018-02-01", "mod", 0.5)),
        const(fails(KeyError, [ST_GRID], [{"lon": 1.0}], "PM2.5", "2018-02-01", "2018-02-01",
                    "mod"),
              fails(SystemExit, [ST_NO_TIME], ST_RECORDS, "PM2.5", "2018-02-01", "2018-02-01",
                    "mod")),
        const(fails(TypeError, (ST_GRID,), ST_RECORDS, "PM2.5", "2018-02-01", "2018-02-01",
                    "mod")),
        runs=20, **LIBRARY_HEAVY),
    "zeb.py.stations.save_station_coordinates": Case(
        lambda env: [call(ST_MEANS * 2, str(env.tmp / "c"), "csv", suffix="s"),
                     call(ST_RECORDS, str(env.tmp / "c"), "xlsx", True),  # logged, not raised
                     call([], str(env.tmp / "c"))],
        lambda env: [fails(AttributeError, ["no record"], str(env.tmp / "c")),
                     fails(FileExistsError, ST_RECORDS, str(station_files(env) / "taken" / "c"))],
        runs=10, **LIBRARY_HEAVY),
    "zeb.py.stations.save_station_time_series": Case(
        series_table_calls,
        lambda env: (station_files(env), series_table_failures(env))[1],
        runs=8, **LIBRARY_HEAVY),
    "zeb.py.stations.get_plot_title_and_attrs": Case(
        const(call(CONFIG, "Europe", "ebas", "20180201", "20180203", "PM2.5", "e1 raw")),
        const(fails(AttributeError, None, "Europe", "ebas", "a", "b", "PM2.5", "raw"),
              fails(ValueError, {}, "Europe", "ebas", "a", "b", Unformattable(), "raw"))),
    "zeb.py.stations.save_and_plot_station_data": Case(
        per_average_calls,
        const(fails(AttributeError, ST_SERIES, "/r", "csv", "EU", "ebas", "raw", "s", ST_BOUNDS,
                    [], "Europe", "a", "b", "PM2.5", False, None)),
        runs=5, figures="closes", **LIBRARY_HEAVY),
    "zeb.py.stations.process_station_variable": Case(station_run_calls, station_run_failures,
                                                     runs=8, **LIBRARY_HEAVY),
    "zeb.py.stations.handle_station_map_without_variable": Case(
        map_run_calls, map_run_failures, runs=8, **LIBRARY_HEAVY),
    "zeb.py.stations.collocate_datasets": Case(
        collocation_run_calls, collocation_run_failures, runs=5, figures="closes",
        **LIBRARY_HEAVY),
    "zeb.py.stations.collocate_station_data": Case(
        const(call(ST_OBS_SERIES, ST_MOD_SERIES,
                   ST_RECORDS + [dict(ST_RECORDS[0], lat=30.0, site_id=b"S2")], "2018-02-01",
                   "2018-02-01", "e1", "PM2.5", debug=True),
              call([], [], ST_RECORDS, "2018-02-01", "2018-02-01", None, None),
              call(ST_ZONED_OBS_SERIES, ST_MOD_SERIES, ST_RECORDS, "2018-02-01", "2018-02-01",
                   "e1", "PM2.5")),
        const(fails(KeyError, [{"time": []}], [], [], "2018-02-01", "2018-02-01", None, None),
              fails(IndexError, [], ST_MOD_SERIES, ST_RECORDS, "2018-02-02", "2018-02-01",
                    None, "PM2.5")),
        const(fails(TypeError, (), [], [], "a", "b", None, None),
              fails(TypeError, [], [], [], "a", "b", None, None, "x")),
        runs=20, **LIBRARY_HEAVY),
    "zeb.py.stations.merge_obs_model_experiments": Case(
        const(churns_none(call(ST_SERIES, ST_MERGE_MODELS, "a", "b", "PM2.5", True)),
              churns_none(call(ST_ZONED_SERIES, ST_MERGE_MODELS, "a", "b", "PM2.5")),
              call([], {}, "a", "b", "PM2.5")),   # factorizes the site ids
        const(fails(KeyError, [{"time": [], "PM2.5": []}], {}, "a", "b", "PM2.5"),
              fails(ValueError, [{"site_id": "S1", "time": ["no time"], "PM2.5": [1.0]}], {},
                    "a", "b", "PM2.5")),
        const(fails(TypeError, (), {}, "a", "b", "PM2.5"),
              fails(TypeError, [], [], "a", "b", "PM2.5")),
        runs=20, **LIBRARY_HEAVY),
    "zeb.py.stations.merge_obs_mod": Case(merge_calls, merge_failures, runs=8, **LIBRARY_HEAVY),
    # matched data
    "zeb.py.processing.process_time_series": Case(
        const(call(False), call(True)), const(fails(ValueError, Untestable()))),
    "zeb.py.processing.process_map_plot": Case(
        const(call(True)), const(fails(ValueError, Untestable()))),
    "zeb.py.processing.process_single_variable": Case(
        const(call(model_field(), "d", AT_ORIGIN, None, MAPPED, "O3", 0.5),
              call(model_field().rename(latitude="lat", longitude="lon"), "d", AT_ORIGIN,
                   (0, 1, 0, 1), MAPPED, "O3", 0.5),
              call(model_field().rename(latitude="y", longitude="x"), "d", AT_ORIGIN, None,
                   MAPPED, "O3", 0.5)),  # neither pair: the whole field, with a warning
        const(fails(KeyError, model_field(), "d", AT_ORIGIN, None, {"mapped_name": "o3"}, "O3",
                    0.5)), runs=10, **LIBRARY_HEAVY),
    "zeb.py.processing.process_obs_mod": Case(pairs_calls, obs_mod_failures, runs=8,
                                              **LIBRARY_HEAVY),
    "zeb.py.plotting.process_time_series": Case(pairs_calls, pairs_failures, runs=8,
                                                **LIBRARY_HEAVY),
    # Their first maps fill cartopy's and matplotlib's caches for a few rounds more.
    "zeb.py.plotting.process_bias_plot": Case(matched_plot_calls, matched_plot_failures,
                                              runs=12, figures="closes", **LIBRARY_HEAVY),
    "zeb.py.plotting.process_scatter_plot": Case(matched_plot_calls, matched_plot_failures,
                                                 runs=12, figures="closes", **LIBRARY_HEAVY),
    "zeb.py.plotting.process_model_map_plot": Case(model_map_calls, model_map_failures, runs=5,
                                                   figures="closes", **LIBRARY_HEAVY),
}


# ---------------------------------------------------------------------------------------------
# Which functions there are


def built_modules():
    """Every extension module of the package (private ones, built for tests, aside)."""
    import zeb.py

    modules = []
    for info in pkgutil.iter_modules(zeb.py.__path__, "zeb.py."):
        if info.name.rpartition(".")[2].startswith("_"):
            continue
        spec = info.module_finder.find_spec(info.name)
        if isinstance(spec.loader, importlib.machinery.ExtensionFileLoader):
            modules.append(importlib.import_module(info.name))
    return modules


def module_functions():
    """Full name -> function, each function once (an imported one belongs to its module)."""
    found = {}
    for mod in built_modules():
        for value in vars(mod).values():
            if type(value).__name__ == "zeb_function":
                found[f"{value.__module__}.{value.__qualname__}"] = value
    return found


def test_every_module_function_is_in_the_table():
    built = {m.__name__ for m in built_modules()}
    # A development tree may hold only some modules, but always these.
    assert {"zeb.py.launcher", "zeb.py.announce", "zeb.py.addons",
            "zeb.py.chartdefaults"} <= built
    found = module_functions()
    assert sorted(set(found) - set(FUNCTIONS)) == [], "functions missing from FUNCTIONS"
    listed = {name for name in FUNCTIONS if name.rpartition(".")[0] in built}
    assert sorted(listed - set(found)) == [], "FUNCTIONS names no function of its module"


# ---------------------------------------------------------------------------------------------
# Calls that fail binding, from the signature


def parameters(fn):
    """Parameter names and the number of required ones, from the function's signature (its
    doc's first line may carry annotations and defaults whose text holds ", ")."""
    names = list(inspect.signature(fn).parameters)
    return names, len(names) - len(fn.__defaults__ or ())


def binding_failures(fn, good):
    """Too many arguments, an unknown keyword, none at all (when some are required) and the
    first parameter given twice, around the first good call."""
    names, required = parameters(fn)
    sample = good[0]
    calls = [fails(TypeError, *[None] * (len(names) + 1)),
             fails(TypeError, *sample.args, **sample.kwargs, no_such_parameter=None)]
    if required:
        calls.append(fails(TypeError))
    if names and sample.args:
        calls.append(fails(TypeError, *sample.args, **sample.kwargs, **{names[0]: None}))
    return calls


def keyword_form(fn, good):
    """The first good call with every argument given by name."""
    names, _ = parameters(fn)
    sample = good[0]
    if not sample.args:
        return []
    return [dataclasses.replace(sample, args=(),
                                kwargs=dict(zip(names, sample.args)) | sample.kwargs)]


# ---------------------------------------------------------------------------------------------
# The check


@pytest.fixture
def figures_and_style():
    """No figure open at the start; the plot style as it was afterwards (several functions
    set it)."""
    plt.close("all")
    saved = matplotlib.rcParams.copy()
    yield
    plt.close("all")
    matplotlib.rcParams.update(saved)


ROWS = [(name, kind) for name, case in FUNCTIONS.items()
        for kind in ("good", "binding", "raises") if kind != "raises" or case.raises is not None]


@pytest.mark.parametrize("name, kind", ROWS, ids=[f"{n.split('.', 2)[2]}-{k}" for n, k in ROWS])
def test_calls_keep_reference_counts_and_memory_steady(name, kind, request, tmp_path,
                                                       monkeypatch, figures_and_style):
    case = FUNCTIONS[name]
    module_name, _, function = name.rpartition(".")
    try:
        fn = getattr(importlib.import_module(module_name), function)
    except ModuleNotFoundError:
        pytest.skip(f"{module_name} is not built here")
    env = Env(request, tmp_path, monkeypatch)
    good = case.good(env)
    if kind == "good":
        calls = good + keyword_form(fn, good)
    elif kind == "binding":
        calls = binding_failures(fn, good) + (case.binding(env) if case.binding else [])
    else:
        calls = case.raises(env)
    # Binding fails before any work is done, so every function affords many rounds of it.
    runs = case.runs if kind != "binding" else 300
    after_each = (lambda: plt.close("all")) if case.figures == "returns" else None
    problems = check_steady(fn, calls, runs, case.memory_limit, case.own_memory_limit,
                            stdout=env.stdout, name=function, after_each=after_each)
    assert not problems, "\n".join(problems)
    assert plt.get_fignums() == []


# ---------------------------------------------------------------------------------------------
# The check itself: each fault it is meant to find, made on purpose in a Python function


class Held:
    """An argument whose count only the calls move."""


def incref(obj):
    ctypes.pythonapi.Py_IncRef(ctypes.py_object(obj))


def decref(obj):
    ctypes.pythonapi.Py_DecRef(ctypes.py_object(obj))


KEPT = []


def leaks_none(x):
    incref(None)


def leaks_argument(x):
    incref(x)


def releases_argument(x):
    decref(x)
    x.released += 1


def result_with_extra_reference(x):
    result = [x]
    incref(result)
    return result


def keeps_memory(x):
    KEPT.append(bytearray(4000))


def returns_new_list(x):
    return [x]


CACHE = []


def fills_a_cache(x):
    # Full after 14 calls: 2 warm-up rounds, 10 filling rounds, then 2 of the 10 measured.
    if len(CACHE) < 14:
        CACHE.append(bytearray(20000))


ZEROS = (0,) * 100


@pytest.mark.parametrize(
    "fault, argument, finding",
    [
        (leaks_none, None, "references to None moved by +"),
        (leaks_argument, None, "references to <test_refcounts.Held"),
        (releases_argument, None, "references to <test_refcounts.Held"),
        (result_with_extra_reference, None, "a new result arrives with 3 references, not 2"),
        (keeps_memory, None, "traced memory grew"),
        # A built-in called directly: what it keeps is counted as its own allocation.
        (KEPT.extend, ZEROS, "memory allocated by the function itself grew"),
        (returns_new_list, None, None),
        # Grows by more than the limit, but stops: a cache, not a leak.
        (fills_a_cache, None, None),
    ],
    ids=["none", "argument", "over-release", "result", "memory", "own-memory", "clean",
         "cache-that-fills"],
)
def test_the_check_finds_each_fault(fault, argument, finding):
    held = Held()
    held.released = 0
    guard = [held] * 100  # real holders of the references an over-release takes away
    try:
        problems = check_steady(fault, [call(argument or held)], 20, 16 * 1024, 1024)
    finally:
        for _ in range(held.released):
            incref(held)
        KEPT.clear()
        CACHE.clear()
    if finding is None:
        assert problems == []
    else:
        assert any(finding in p for p in problems), problems
    del guard
