"""Station maps: module load, the station location map and the station value map."""
import logging
import subprocess
import sys

import matplotlib
import matplotlib.colors as mcolors
import cartopy.crs as ccrs
import matplotlib.pyplot as plt
import numpy as np
import pandas as pd
import pytest
from matplotlib.collections import PathCollection

import zeb.py.geocharts as geocharts
import zeb.py.io as zio
from loading import failed_load_script
from map_frames import SPELLING_CASES, SPELLING_IDS, band_of, landed, text_landed
from pixels import non_blank

EM = "\u2014"
LOC = geocharts.station_location_map_plot_from_file
VAL = geocharts.station_value_map_plot_from_file
BOUNDS = (38.0, 46.0, -2.0, 6.0)
START = "Start: ************************ {} ************************"
END = "End:   ************************ {} ************************"

pytestmark = pytest.mark.usefixtures("no_figure_left_open")


@pytest.fixture(autouse=True)
def offline(offline_cartopy, no_network):
    """Every map here draws from the offline map data with sockets refused."""


@pytest.fixture
def write_table(tmp_path):
    """Writes a station table through the package's writer; returns its base path."""

    def write(df, fmt="csv", units=None, name="table"):
        base = str(tmp_path / name)
        zio.save_data(df, base, fmt, variable_units=units)
        return base

    return write


@pytest.fixture
def record(recorder):
    """record(name, fn=None): the calls of the module global `name`, recorded."""
    return recorder(geocharts)


def stations(n=10, times=1, site_prefix="S"):
    """A station table: n stations along a line, `times` rows each (a merged table repeats)."""
    ids = [f"{site_prefix}{i}" for i in range(n)]
    frame = pd.DataFrame(
        {
            "site_id": np.repeat(ids, times),
            "time": np.tile(pd.date_range("2024-01-01", periods=times, freq="h"), n),
            "lat": np.repeat(np.linspace(39.0, 45.0, n), times),
            "lon": np.repeat(np.linspace(-1.0, 5.0, n), times),
        }
    )
    return frame


def loc_args(base, **kwargs):
    args = dict(data_file_base=base, data_format="csv", region="EU", obs_type="ebas",
                region_bounds=BOUNDS, plot_file_base="/nonexistent/plot", save_plot_formats=[],
                plot_title="")
    args.update(kwargs)
    return args


def val_args(base, **kwargs):
    args = dict(data_file_base=base, data_format="csv", region="EU", obs_type="ebas",
                time_avg="daily", region_bounds=BOUNDS, plot_file_base="/nonexistent/plot",
                save_plot_formats=[], plot_title="", start_date="20240101", end_date="20240131",
                variable="O3")
    args.update(kwargs)
    return args


def scatters(ax):
    return [c for c in ax.collections if isinstance(c, PathCollection)]


# ---------------------------------------------------------------------------------------------
# Module


def test_module_binds_its_imports_in_order():
    import cartopy.crs
    import cartopy.feature
    import datetime

    import adjustText
    import cftime
    import matplotlib.dates
    import matplotlib.ticker
    import seaborn
    import xarray
    from mpl_toolkits.axes_grid1 import make_axes_locatable

    import zeb.py.chartdefaults as chartdefaults
    import zeb.py.style as style
    import zeb.py.utils as utils

    names = [n for n in vars(geocharts) if not n.startswith("__")]
    style_names = ["get_readable_region_name", "get_variable_colorbar_limits",
                   "get_variable_mapping", "load_variable_columns", "calculate_color_norm",
                   "setup_cartopy_map", "setup_cartopy_map1", "get_marker_style",
                   "convert_units"]
    assert names == [
        "os", "re", "csv", "sys", "glob", "time", "cftime", "logging", "np", "pd", "xr", "sns",
        "ccrs", "cfeature", "mcolors", "colors", "ticker", "mdates", "plt", "datetime",
        "adjust_text", "make_axes_locatable", "read_data", "save_data",
        "select_label_stations_by_density", "set_zeb_plot_style", *style_names,
        "station_location_map_plot_from_file", "station_value_map_plot_from_file",
    ]
    bound = {
        "cftime": cftime, "logging": logging, "np": np, "pd": pd, "xr": xarray, "sns": seaborn,
        "ccrs": cartopy.crs, "cfeature": cartopy.feature, "mcolors": mcolors, "colors": mcolors,
        "ticker": matplotlib.ticker, "mdates": matplotlib.dates, "plt": plt,
        "datetime": datetime.datetime, "adjust_text": adjustText.adjust_text,
        "make_axes_locatable": make_axes_locatable, "read_data": zio.read_data,
        "save_data": zio.save_data,
        "select_label_stations_by_density": utils.select_label_stations_by_density,
        "set_zeb_plot_style": chartdefaults.set_zeb_plot_style,
        **{n: getattr(style, n) for n in style_names},
    }
    for name, obj in bound.items():
        assert getattr(geocharts, name) is obj, name
    assert geocharts.__test__ == {}


@pytest.mark.parametrize(
    "fn, signature, defaults",
    [
        (LOC, "station_location_map_plot_from_file(data_file_base, data_format, region, "
              "obs_type, region_bounds, plot_file_base, save_plot_formats, plot_title, "
              "start_date=None, end_date=None, variable=None, debug=False, exp=None)",
         (None, None, None, False, None)),
        (VAL, "station_value_map_plot_from_file(data_file_base, data_format, region, "
              "obs_type, time_avg, region_bounds, plot_file_base, save_plot_formats, "
              "plot_title, start_date, end_date, variable=None, exp=None, debug=False)",
         (None, None, False)),
    ],
)
def test_signatures(fn, signature, defaults):
    assert fn.__doc__ == signature
    assert fn.__defaults__ == defaults
    assert [type(d) for d in fn.__defaults__] == [type(d) for d in defaults]
    assert fn.__module__ == "zeb.py.geocharts"
    assert fn.__qualname__ == fn.__name__


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: LOC(*range(7)),
         "station_location_map_plot_from_file() takes at least 8 positional arguments "
         "(7 given)"),
        (lambda: LOC(*range(14)),
         "station_location_map_plot_from_file() takes at most 13 positional arguments "
         "(14 given)"),
        (lambda: VAL(*range(15)),
         "station_value_map_plot_from_file() takes at most 14 positional arguments (15 given)"),
        (lambda: VAL(*range(3), time_avg=1, region_bounds=1, plot_file_base=1,
                     save_plot_formats=1, plot_title=1, start_date=1, end_date=1),
         "station_value_map_plot_from_file() takes at least 11 positional arguments "
         "(3 given)"),
        (lambda: LOC(*range(8), title="x"),
         "station_location_map_plot_from_file() got an unexpected keyword argument 'title'"),
        (lambda: VAL(*range(11), data_format="csv"),
         "station_value_map_plot_from_file() got multiple values for keyword argument "
         "'data_format'"),
    ],
)
def test_argument_errors(call, message, record):
    reads = record("read_data")
    with pytest.raises(TypeError) as excinfo:
        call()
    assert str(excinfo.value) == message
    assert reads == []


def test_twelfth_and_thirteenth_positional_arguments(record, closed, root_log):
    table = stations(3).assign(O3=[1.0, 2.0, 3.0])
    record("read_data", lambda *a, **k: (table, {}))
    LOC("base", "csv", "EU", "ebas", BOUNDS, "p", [], "", "s", "e", "O3", True, "expX")
    VAL("base", "csv", "EU", "ebas", "daily", BOUNDS, "p", [], "", "s", "e", "O3", "expX", True)
    loc_fig, val_fig = closed
    assert loc_fig.axes[0].get_title() == "Station Locations - Europe (expX) [s to e]"
    assert val_fig.axes[0].get_title() == f"Europe: O3 (expX) {EM} [s to e] (daily)"
    logged = [m for level, m in root_log() if level == "DEBUG"]
    for name in ("station_location_map_plot_from_file", "station_value_map_plot_from_file"):
        assert START.format(name) in logged and END.format(name) in logged


LOAD = failed_load_script(
    "zeb.py.geocharts",
    """
    import zeb.py.geocharts as g
    print(callable(g.station_location_map_plot_from_file), g.__test__)
    """,
)


@pytest.mark.parametrize(
    "blocked, stripped, error",
    [
        ("", "zeb.py.io:save_data", "ImportError cannot import name save_data"),
        ("", "zeb.py.style:get_variable_mapping",
         "ImportError cannot import name get_variable_mapping"),
        ("", "zeb.py.chartdefaults:set_zeb_plot_style",
         "ImportError cannot import name set_zeb_plot_style"),
        ("seaborn", "", "ModuleNotFoundError No module named 'seaborn'"),
        # The first failing import decides the error.
        ("adjustText,zeb.py.utils", "", "ModuleNotFoundError No module named 'adjustText'"),
    ],
)
def test_load_failures_and_retry(blocked, stripped, error):
    result = subprocess.run([sys.executable, "-c", LOAD, blocked, stripped],
                            capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    # The failed load names the import and the module's init; a later import starts afresh.
    assert result.stdout.splitlines() == [error, "True", "True {}"]


# ---------------------------------------------------------------------------------------------
# Reading the table back (both maps)

class Boom(Exception):
    pass


def raising():
    raise Boom("disk on fire")


READS = [
    (raising, "disk on fire"),
    (lambda: (pd.DataFrame({"lat": [1.0]}), {}, "extra"), "too many values to unpack (expected 2)"),
    (lambda: (pd.DataFrame({"lat": [1.0]}),), "not enough values to unpack (expected 2, got 1)"),
    (lambda: None, "no table at base.nc"),
    (lambda: (None, {}), "no table at base.nc"),
]


@pytest.mark.parametrize("fn", [LOC, VAL], ids=["location", "value"])
@pytest.mark.parametrize("result, reason", READS,
                         ids=["raises", "3-tuple", "1-tuple", "none", "none-pair"])
def test_failed_reads_log_and_draw_nothing(fn, result, reason, record, root_log):
    reads = record("read_data", lambda *a, **k: result())
    setups = record("setup_cartopy_map1")
    args = (loc_args if fn is LOC else val_args)("base", data_format="nc", debug=True)
    assert fn(**args) is None
    assert reads == [(("base",), {"data_format": "nc", "debug": True, "return_units": True})]
    assert ("ERROR", f"Could not load station data for plotting: {reason}") in root_log()
    assert setups == []
    assert not [m for _, m in root_log() if m.startswith("End:")]


@pytest.mark.parametrize("fn", [LOC, VAL], ids=["location", "value"])
def test_missing_table_through_the_real_reader(fn, tmp_path, root_log):
    base = str(tmp_path / "absent")
    args = (loc_args if fn is LOC else val_args)(base)
    assert fn(**args) is None
    assert root_log()[-1] == ("ERROR", "Could not load station data for plotting: "
                                       f"no table at {base}.csv")


@pytest.mark.parametrize("fn", [LOC, VAL], ids=["location", "value"])
def test_interrupts_are_not_caught(fn, record):
    def interrupted(*args, **kwargs):
        raise KeyboardInterrupt

    record("read_data", interrupted)
    with pytest.raises(KeyboardInterrupt):
        fn(**(loc_args if fn is LOC else val_args)("base"))


# ---------------------------------------------------------------------------------------------
# Station location map


@pytest.mark.parametrize(
    "frame, warning",
    [
        (pd.DataFrame(), "No valid station coordinates found in data."),
        (pd.DataFrame({"site_id": ["a"], "lon": [1.0]}),
         "No valid station coordinates found in data."),
        (pd.DataFrame({"site_id": ["a"], "lat": [1.0]}),
         "No valid station coordinates found in data."),
        (pd.DataFrame({"site_id": ["a", "b"], "lat": [np.nan, np.nan], "lon": [1.0, 2.0]}),
         "All station entries missing lat/lon."),
        (pd.DataFrame({"site_id": ["a", "b"], "lat": [1.0, 2.0], "lon": [np.nan, np.nan]}),
         "All station entries missing lat/lon."),
    ],
    ids=["empty", "no-lat", "no-lon", "lat-missing", "lon-missing"],
)
def test_location_map_coordinate_exits(frame, warning, write_table, record, saves, root_log):
    setups = record("setup_cartopy_map1")
    base = write_table(frame)
    assert LOC(**loc_args(base, save_plot_formats=["png"], debug=True)) is None
    assert ("WARNING", warning) in root_log()
    assert setups == [] and saves == []
    assert END.format("station_location_map_plot_from_file") not in [m for _, m in root_log()]


@pytest.fixture
def labelled(record):
    """Selector recorder choosing the rows 0, 4 and 9; adjust_text recorder."""
    chosen = record("select_label_stations_by_density",
                    lambda *, station_df, **kw: station_df.loc[[0, 4, 9]])
    placed = []

    def place(texts, **kwargs):
        placed.append(([(t.get_text(), t.get_position()) for t in texts], kwargs))

    record("adjust_text", place)
    return chosen, placed


@pytest.mark.parametrize("duplicated", [True, False])
def test_deduplicated_stations_and_their_numbers(duplicated, labelled, write_table, closed,
                                                 root_log):
    chosen, placed = labelled
    table = stations(10, times=24)
    if duplicated:  # a second id at the place of S3: one dot, numbered after S3
        twin = table[table.site_id == "S3"].assign(site_id="T3")
        table = pd.concat([table, twin], ignore_index=True)
    base = write_table(table, name="merged")
    LOC(**loc_args(base, debug=True))

    [(args, kwargs)] = chosen
    assert args == () and set(kwargs) == {"station_df", "density", "min_labels", "max_labels"}
    assert (kwargs["density"], kwargs["min_labels"], kwargs["max_labels"]) == (0.4, 1, 100)
    station_df = kwargs["station_df"]
    assert list(station_df.columns) == ["site_id", "lat", "lon"]
    assert list(station_df.index) == list(range(10))
    assert list(station_df.site_id) == [f"S{i}" for i in range(10)]

    [(texts, adjust_kwargs)] = placed
    lons, lats = np.linspace(-1.0, 5.0, 10), np.linspace(39.0, 45.0, 10)
    assert [t for t, _ in texts] == ["1", "5", "10"]
    np.testing.assert_allclose([p for _, p in texts], [(lons[i], lats[i]) for i in (0, 4, 9)])
    assert set(adjust_kwargs) == {"ax", "expand_text", "expand_points", "arrowprops"}
    assert adjust_kwargs["expand_text"] == adjust_kwargs["expand_points"] == (1.05, 1.2)
    assert adjust_kwargs["arrowprops"] is None

    [fig] = closed
    ax = fig.axes[0]
    assert adjust_kwargs["ax"] is ax
    [dots] = scatters(ax)
    np.testing.assert_allclose(dots.get_offsets(), np.column_stack((lons, lats)))
    assert dots.get_label() == "Stations"
    np.testing.assert_allclose(dots.get_facecolor()[0], mcolors.to_rgba("red", 0.8))
    assert [t.get_text() for t in ax.get_legend().get_texts()] == ["Stations"]
    rows = 264 if duplicated else 240
    line = f"Reduced from {rows} to 10 stations after deduplication"
    assert [m for _, m in root_log() if m.startswith("Reduced")] == [line]


def test_no_duplicates_log_no_reduction(labelled, write_table, root_log):
    LOC(**loc_args(write_table(stations(10)), debug=True))
    assert not [m for _, m in root_log() if m.startswith("Reduced")]


def test_adjust_text_is_called_without_labels(record, write_table):
    record("select_label_stations_by_density", lambda *, station_df, **kw: station_df.iloc[:0])
    placed = record("adjust_text", lambda texts, **kw: None)
    LOC(**loc_args(write_table(stations(3))))
    [((texts,), _)] = placed
    assert texts == []


@pytest.mark.parametrize(
    "kwargs, title",
    [
        (dict(plot_title="", region="XX"), "Station Locations - XX (None) [None to None]"),
        (dict(plot_title=None, region="EU", exp="com", start_date=20240101,
              end_date="20240131"),
         "Station Locations - Europe (com) [20240101 to 20240131]"),
        (dict(plot_title="My own title", region="EU"), "My own title"),
    ],
)
def test_location_map_title(kwargs, title, write_table, closed):
    LOC(**loc_args(write_table(stations(3)), **kwargs))
    [fig] = closed
    assert fig.axes[0].get_title() == title


@pytest.mark.parametrize("formats", [["png", "pdf"], [], ("svg",)])
def test_location_map_saves_each_format(formats, write_table, saves, closed, root_log):
    LOC(**loc_args(write_table(stations(3)), plot_file_base="/out/map",
                   save_plot_formats=formats))
    assert [(f, k) for f, k, _ in saves] == [
        (f"/out/map.{fmt}", {"dpi": 300, "bbox_inches": "tight"}) for fmt in formats
    ]
    assert [m for _, m in root_log() if m.startswith("Saved")] == [
        f"Saved: /out/map.{fmt}" for fmt in formats
    ]
    [fig] = closed  # the map figure, once, after its last format
    assert all(saved is fig for _, _, saved in saves)


def test_location_map_needs_site_ids(write_table):
    with pytest.raises(KeyError, match="site_id"):
        LOC(**loc_args(write_table(stations(3).drop(columns="site_id"))))


# ---------------------------------------------------------------------------------------------
# Failures after the figure exists: the figure is closed and the error reaches the caller


def failing_save(monkeypatch, error):
    real = plt.savefig

    def save(fname, **kwargs):
        if str(fname).endswith(".pdf"):
            raise error
        real(fname, dpi=20)

    monkeypatch.setattr(plt, "savefig", save)


@pytest.mark.parametrize("step", ["setup", "selector", "adjust_text", "save"])
def test_location_map_failures_close_the_figure(step, write_table, tmp_path, record,
                                                monkeypatch, root_log):
    error = Boom(step)

    def fail(*args, **kwargs):
        raise error

    def setup_fails_after_its_figure(*args, **kwargs):
        plt.figure()
        raise error

    if step == "setup":
        record("setup_cartopy_map1", setup_fails_after_its_figure)
    elif step == "selector":
        record("select_label_stations_by_density", fail)
    elif step == "adjust_text":
        record("adjust_text", fail)
    else:
        failing_save(monkeypatch, error)
    plot = str(tmp_path / "map")
    with pytest.raises(Boom) as excinfo:
        LOC(**loc_args(write_table(stations(3)), plot_file_base=plot,
                       save_plot_formats=["png", "pdf"], debug=True))
    assert excinfo.value is error
    assert (tmp_path / "map.png").exists() == (step == "save")  # earlier formats stay
    assert END.format("station_location_map_plot_from_file") not in [m for _, m in root_log()]


def test_bad_region_bounds_leave_no_figure(write_table):
    with pytest.raises(ValueError, match="not enough values to unpack"):
        LOC(**loc_args(write_table(stations(3)), region_bounds=(1, 2, 3)))


# ---------------------------------------------------------------------------------------------
# Station value map


def merged(columns, n=4, values=None):
    """A table of n stations with the given value columns (values 1..n, or `values`)."""
    frame = stations(n).drop(columns="time")
    for name in columns:
        frame[name] = values[name] if values and name in values else np.arange(1.0, n + 1)
    return frame


def legend_of(fig):
    legend = fig.axes[0].get_legend()
    return [(t.get_text(), h.get_marker(), mcolors.to_rgba(h.get_markerfacecolor()))
            for t, h in zip(legend.get_texts(), legend.legend_handles)]


def test_merged_table_markers_title_and_legend(write_table, record, closed, root_log):
    markers = record("get_marker_style")
    base = write_table(merged(["O3_obs", "O3_B", "O3_A"]),
                       units={"O3_obs": "ug/m3", "O3_B": "ppb", "O3_A": "ppb"})
    VAL(**val_args(base, exp="com"))
    assert [a for a, _ in markers] == [("obs", 0), ("B", 1), ("A", 2)]
    [fig] = closed
    ax = fig.axes[0]
    assert ax.get_title() == f"Europe: O3 [obs vs A, B] {EM} [20240101 to 20240131] (daily)"
    tab = plt.get_cmap("tab10", 3)
    assert legend_of(fig) == [("Obs", "o", tab(0)), ("A", "*", tab(2)), ("B", "v", tab(1))]
    layers = scatters(ax)
    assert len(layers) == 3
    assert [layer.get_sizes()[0] for layer in layers] == [150, 90, 50]
    cmap = layers[0].get_cmap()
    assert cmap.name == "turbo" and cmap is not matplotlib.colormaps["turbo"]
    assert all(layer.get_cmap() is cmap and layer.norm is layers[0].norm for layer in layers)
    assert tuple(cmap.get_under()) == mcolors.to_rgba("grey")
    assert tuple(cmap.get_over()) == mcolors.to_rgba("darkred")
    assert tuple(cmap.get_bad()) == mcolors.to_rgba("white")
    cbar = layers[-1].colorbar
    assert cbar.extend == "both" and cbar.ax is fig.axes[1]
    assert cbar.ax.get_ylabel() == "O3 [ppb]"  # the unit of the last drawn column


@pytest.mark.parametrize(
    "columns, exp, labels, title",
    [
        (["O3"], None, ["Obs"], "Europe: Observation (ebas)"),
        (["O3"], "ctl", ["ctl"], "Europe: O3 (ctl)"),
        (["O3_exp1"], None, ["exp1"], "Europe: O3 (ebas)"),
        (["O3_exp1"], "com", ["exp1"], "Europe: O3 (com)"),
        (["O3_B", "O3_A"], None, ["A", "B"], "Europe: O3 [obs vs A, B]"),
        (["O3_base", "O3_obs"], "com", ["Obs", "base"], "Europe: O3 [obs vs ]"),
    ],
)
def test_value_map_title_forms(columns, exp, labels, title, write_table, closed):
    VAL(**val_args(write_table(merged(columns)), exp=exp))
    [fig] = closed
    assert fig.axes[0].get_title() == f"{title} {EM} [20240101 to 20240131] (daily)"
    assert [text for text, _, _ in legend_of(fig)] == labels


def test_given_title_is_used_word_for_word(write_table, closed):
    VAL(**val_args(write_table(merged(["O3_obs", "O3_A"])), plot_title="Ozone, as given"))
    assert closed[0].axes[0].get_title() == "Ozone, as given"


def test_skipped_columns_keep_their_index(write_table, record, closed, root_log):
    record("load_variable_columns",
           lambda df, var: (["O3_obs", "O3_ghost", "O3_B", "O3_A"], "O3_obs", ["ghost", "B", "A"]))
    markers = record("get_marker_style")
    norms = record("calculate_color_norm")
    frame = merged(["O3_obs", "O3_B", "O3_A"],
                   values={"O3_obs": [np.nan] * 4, "O3_B": [5.0, 6.0, np.nan, 8.0]})
    VAL(**val_args(write_table(frame, units={"O3_B": "ppb", "O3_A": "ug/m3"}), debug=True))
    warnings = [m for level, m in root_log() if level == "WARNING"]
    assert warnings == ["No valid data in 'O3_obs' after dropping NaNs.",
                        "Column 'O3_ghost' not found in data."]
    assert [a for a, _ in markers] == [("B", 2), ("A", 3)]
    # The scale comes from the first drawn column alone, with that column's unit.
    [(args, kwargs)] = norms
    np.testing.assert_array_equal(args[0], [5.0, 6.0, 8.0])
    assert args[1:] == ("O3", "ppb") and kwargs == {"debug": True}
    [fig] = closed
    tab = plt.get_cmap("tab10", 4)
    assert legend_of(fig) == [("A", "^", tab(3)), ("B", "*", tab(2))]
    assert [len(layer.get_offsets()) for layer in scatters(fig.axes[0])] == [3, 4]
    assert fig.axes[1].get_ylabel() == "O3 [ug/m3]"


def test_values_beyond_the_shared_scale_take_the_end_colours(write_table, closed):
    frame = merged(["O3_obs", "O3_A"], values={"O3_obs": [10.0, 20.0, 30.0, 40.0],
                                               "O3_A": [1.0, 25.0, 90.0, np.nan]})
    VAL(**val_args(write_table(frame)))
    obs, model = scatters(closed[0].axes[0])
    colours = model.to_rgba(model.get_array())
    assert tuple(colours[0]) == mcolors.to_rgba("grey")
    assert tuple(colours[2]) == mcolors.to_rgba("darkred")


@pytest.mark.parametrize("fmt", ["csv", "nc"])
def test_bare_frame_gives_an_empty_unit(fmt, write_table, record, closed):
    record("read_data", lambda base, **kw: zio.read_data(base, data_format=kw["data_format"],
                                                         return_units=False))
    VAL(**val_args(write_table(merged(["O3_obs"]), fmt=fmt, units={"O3_obs": "ppb"}),
                   data_format=fmt))
    assert closed[0].axes[1].get_ylabel() == "O3 []"


def test_dpi_rule_and_file_names(write_table, saves, closed, root_log):
    formats = ["png", "PNG", "pdf", "svg"]
    VAL(**val_args(write_table(merged(["O3_obs"])), plot_file_base="/out/map",
                   save_plot_formats=formats))
    assert [(f, k) for f, k, _ in saves] == [
        ("/out/map_val.png", {"dpi": 300, "bbox_inches": "tight"}),
        ("/out/map_val.PNG", {"dpi": 300, "bbox_inches": "tight"}),
        ("/out/map_val.pdf", {"dpi": None, "bbox_inches": "tight"}),
        ("/out/map_val.svg", {"dpi": None, "bbox_inches": "tight"}),
    ]
    assert [m for _, m in root_log() if m.startswith("Saved")] == [
        f"Saved: /out/map_val.{fmt}" for fmt in formats
    ]
    [fig] = closed
    assert all(saved is fig for _, _, saved in saves)


@pytest.mark.parametrize(
    "frame, kwargs, level, message",
    [
        (pd.DataFrame(), {}, "WARNING", "No data found in file."),
        (merged(["O3_obs"]), {"variable": None}, "ERROR", "No base variable provided."),
        (merged(["O3_obs"]), {"variable": ""}, "ERROR", "No base variable provided."),
        (merged(["NO2_obs"]), {}, "WARNING", "No matching variable columns found for base 'O3'."),
    ],
    ids=["empty", "no-variable", "empty-variable", "no-columns"],
)
def test_value_map_early_exits(frame, kwargs, level, message, write_table, record, saves,
                               root_log):
    setups = record("setup_cartopy_map1")
    VAL(**val_args(write_table(frame), save_plot_formats=["png"], debug=True, **kwargs))
    assert (level, message) in root_log()
    assert setups == [] and saves == []
    assert END.format("station_value_map_plot_from_file") not in [m for _, m in root_log()]


def test_nothing_drawable_closes_the_figure(write_table, saves, closed, root_log):
    frame = merged(["O3_obs", "O3_A"], values={"O3_obs": [np.nan] * 4, "O3_A": [np.nan] * 4})
    VAL(**val_args(write_table(frame), save_plot_formats=["png"], debug=True))
    assert root_log()[-1] == ("WARNING", "No valid variables plotted. Skipping plot.")
    assert saves == [] and len(closed) == 1


@pytest.mark.parametrize("step", ["norm", "marker", "save"])
def test_value_map_failures_close_the_figure(step, write_table, tmp_path, record, monkeypatch):
    error = Boom(step)

    def fail(*args, **kwargs):
        raise error

    if step == "save":
        failing_save(monkeypatch, error)
    else:
        record("calculate_color_norm" if step == "norm" else "get_marker_style", fail)
    with pytest.raises(Boom) as excinfo:
        VAL(**val_args(write_table(merged(["O3_obs"])), plot_file_base=str(tmp_path / "map"),
                       save_plot_formats=["png", "pdf"]))
    assert excinfo.value is error
    assert (tmp_path / "map_val.png").exists() == (step == "save")


def test_value_map_needs_coordinates(write_table):
    with pytest.raises(KeyError):
        VAL(**val_args(write_table(merged(["O3_obs"]).drop(columns="lon"))))


# ---------------------------------------------------------------------------------------------
# A region across the date line

PAC = (-60.0, 60.0, 120.0, -120.0)
# Tokyo, 175 E, 175 W, Honolulu: west to east across the date line.
PACIFIC = pd.DataFrame({"site_id": ["TYO", "E175", "W175", "HNL"],
                        "lat": [35.7, -10.0, 10.0, 21.3], "lon": [139.7, 175.0, -175.0, -157.9],
                        "time": "2024-01-01 00:00:00", "O3": [10.0, 20.0, 30.0, 40.0]})


@pytest.mark.parametrize("fn, args", [(LOC, loc_args), (VAL, val_args)],
                         ids=["location", "value"])
def test_station_maps_of_a_region_across_the_date_line(fn, args, write_table, saves, closed):
    fn(**args(write_table(PACIFIC), region="PAC", region_bounds=PAC, save_plot_formats=["png"]))
    ((_, _, fig),) = saves
    ax = fig.axes[0]
    # The region's span, in one piece from its west bound eastwards.
    assert band_of(ax) == (120.0, -120.0, 120.0, -60.0, 60.0)
    # The stations in their order from west to east, those beside the date line side by side in
    # the middle of the map.
    (dots,) = scatters(ax)
    x = dots.get_offset_transform().transform(dots.get_offsets())[:, 0]
    assert ax.bbox.x0 < x[0] < x[1] < x[2] < x[3] < ax.bbox.x1
    middle, width = (ax.bbox.x0 + ax.bbox.x1) / 2, ax.bbox.width
    assert abs(x[1] - middle) < 0.05 * width and abs(x[2] - middle) < 0.05 * width
    for label in ax.texts:  # the station numbers stand on the map
        lx, ly = label.get_transform().transform(label.get_position())
        assert ax.bbox.x0 < lx < ax.bbox.x1 and ax.bbox.y0 < ly < ax.bbox.y1


@pytest.mark.parametrize("fn, args", [(LOC, loc_args), (VAL, val_args)],
                         ids=["location", "value"])
@pytest.mark.parametrize("bounds, lons, shown", SPELLING_CASES, ids=SPELLING_IDS)
def test_each_station_stands_where_its_region_shows_its_longitude(fn, args, bounds, lons, shown,
                                                                  write_table, closed, record):
    record("select_label_stations_by_density", lambda *, station_df, **kw: station_df)
    record("adjust_text", lambda texts, **kw: None)  # each number where it was put
    lats = np.linspace(-40.0, 0.0, len(lons))
    table = pd.DataFrame({"site_id": [f"S{i}" for i in range(len(lons))], "lat": lats,
                          "lon": lons, "time": "2024-01-01 00:00:00", "O3": 10.0})
    fn(**args(write_table(table), region="XX", region_bounds=bounds))
    ax = closed[0].axes[0]
    (dots,) = scatters(ax)
    np.testing.assert_allclose(landed(ax, dots), np.column_stack((shown, lats)), atol=1e-9)
    x0, x1 = ax.get_xlim()
    assert x0 - 1e-9 <= min(shown) and max(shown) <= x1 + 1e-9
    # Each station's number stands at its own dot.
    assert len(ax.texts) == (len(lons) if fn is LOC else 0)
    for label in ax.texts:
        np.testing.assert_allclose(text_landed(ax, label),
                                   landed(ax, dots)[int(label.get_text()) - 1], atol=1e-9)


# Stations off the map, west and east of it: each dot where cartopy draws a point beyond the
# map's edge (within half a turn of the central meridian), its number beside it.
OFF_MAP = [
    pytest.param((35.0, 70.0, -10.0, 40.0), [-179.0, 10.0, 179.0], [50.0, 45.0, 55.0],
                 [-179.0, 10.0, 179.0], id="europe"),
    pytest.param((-60.0, 60.0, 120.0, -120.0), [10.0, 180.0, -10.0], [0.0, 10.0, -10.0],
                 [-170.0, 0.0, 170.0], id="pacific"),
]


@pytest.mark.parametrize("moved", [False, True], ids=["as placed", "moved apart"])
@pytest.mark.parametrize("bounds, lons, lats, x", OFF_MAP)
def test_numbers_of_stations_off_the_map_stand_on_their_dots_side(bounds, lons, lats, x, moved,
                                                                  write_table, closed, record):
    record("select_label_stations_by_density", lambda *, station_df, **kw: station_df)
    if not moved:
        record("adjust_text", lambda texts, **kw: None)
    table = pd.DataFrame({"site_id": ["W", "IN", "E"], "lat": lats, "lon": lons})
    LOC(**loc_args(write_table(table), region="XX", region_bounds=bounds))
    ax = closed[0].axes[0]
    (dots,) = scatters(ax)
    np.testing.assert_allclose(landed(ax, dots), np.column_stack((x, lats)), atol=1e-9)
    numbers = {int(t.get_text()) - 1: text_landed(ax, t) for t in ax.texts}
    assert sorted(numbers) == [0, 1, 2]
    if not moved:
        for i, at in numbers.items():
            np.testing.assert_allclose(at, landed(ax, dots)[i], atol=1e-9)
        return
    # Moved onto the map, each number of a station off it stays on its own dot's side.
    x0, x1 = ax.get_xlim()
    middle = (x0 + x1) / 2
    assert x0 <= numbers[0][0] < middle < numbers[2][0] <= x1


def cartopys_own_map(region_bounds):
    """The map set up as cartopy reads the bounds itself, its extent as given without a crs: for
    bounds from -250 to -180 its x runs from -180 to 179.99997, an edge with float noise."""
    min_lat, max_lat, min_lon, max_lon = region_bounds
    fig = plt.figure(figsize=(10, 7))
    ax = plt.axes(projection=ccrs.PlateCarree())
    ax.set_extent([min_lon, max_lon, min_lat, max_lat])
    return fig, ax


@pytest.mark.parametrize("fn, args", [(LOC, loc_args), (VAL, val_args)],
                         ids=["location", "value"])
def test_a_station_within_float_noise_of_an_edge_stays_at_it(fn, args, write_table, closed,
                                                             record):
    record("setup_cartopy_map1", cartopys_own_map)
    record("select_label_stations_by_density", lambda *, station_df, **kw: station_df)
    record("adjust_text", lambda texts, **kw: None)
    table = pd.DataFrame({"site_id": ["S0", "S1", "S2"], "lat": [-20.0, -30.0, -40.0],
                          "lon": [180.0, 150.0, -180.0], "time": "2024-01-01 00:00:00",
                          "O3": 10.0})
    fn(**args(write_table(table), region="XX", region_bounds=(-50.0, 10.0, -250.0, -180.0)))
    ax = closed[0].axes[0]
    x0, x1 = ax.get_xlim()
    assert x0 == -180.0 and 180.0 - 1e-4 < x1 < 180.0  # the noise at the east edge
    (dots,) = scatters(ax)
    # 180 at the east edge, where the map shows it, and -180 at the west edge, where it shows it.
    np.testing.assert_allclose(landed(ax, dots)[:, 0], [180.0, 150.0, -180.0], atol=1e-9)
    for label in ax.texts:
        np.testing.assert_allclose(text_landed(ax, label),
                                   landed(ax, dots)[int(label.get_text()) - 1], atol=1e-9)


# Bounds in every reading, and a station every 5 degrees round the globe.
REGION_TESTS = [(-10.0, 40.0), (120.0, -120.0), (180.0, -180.0), (-180.0, 180.0), (0.0, 360.0),
                (120.0, 240.0), (-250.0, -180.0), (340.0, 355.0), (110.0, 180.0),
                (-180.0, -170.0), (170.0, 190.0), (330.0, 40.0), (350.0, 10.0), (200.0, 100.0)]
ROUND = np.arange(-180.0, 180.1, 5.0)


@pytest.mark.parametrize("west, east", REGION_TESTS)
def test_the_region_test_keeps_the_stations_the_map_shows(west, east, write_table, closed,
                                                          record):
    import xarray as xr

    import zeb.py.stations as stations

    record("select_label_stations_by_density", lambda *, station_df, **kw: station_df.iloc[:0])
    bounds = (-30.0, 30.0, west, east)
    table = pd.DataFrame({"site_id": [f"S{i}" for i in range(ROUND.size)], "lat": 0.0,
                          "lon": ROUND})
    LOC(**loc_args(write_table(table), region="XX", region_bounds=bounds))
    ax = closed[0].axes[0]
    (dots,) = scatters(ax)
    x = landed(ax, dots)[:, 0]
    x0, x1 = ax.get_xlim()
    shown = ROUND[(x >= x0 - 1e-9) & (x <= x1 + 1e-9)].tolist()
    assert shown  # every band here shows some station

    records = xr.Dataset(coords={"latitude": ("s", np.zeros(ROUND.size)),
                                 "longitude": ("s", ROUND)})
    kept = stations.get_station_coords_from_obs([records], "ebas", bounds, "XX", None)
    assert [r["lon"] for r in kept] == shown
    each = [stations.has_stations_in_region(records.isel(s=[i]), bounds)
            for i in range(ROUND.size)]
    assert ROUND[each].tolist() == shown
    # A model grid in 0..360 gives its points inside on -180..180, 180 as -180.
    grid = xr.Dataset({"PM2.5": (("lat", "lon"), np.zeros((1, 72)))},
                      coords={"lat": [0.0], "lon": np.arange(0.0, 360.0, 5.0)})
    points = stations.get_station_coords_from_obs([grid], "mod", bounds, "XX", "PM2.5")
    assert sorted(r["lon"] for r in points) == [lon for lon in shown if lon != 180.0]


# ---------------------------------------------------------------------------------------------
# Real maps: real reader, map set-up, label selection and placement, offline map data


@pytest.mark.parametrize("fmt", ["csv", "nc"])
def test_real_maps(fmt, write_table, tmp_path, caplog):
    caplog.set_level(logging.INFO)  # the map libraries' debug records would cost seconds
    table = stations(12, times=3)
    table["O3_obs"] = np.linspace(10.0, 60.0, len(table))
    table["O3_ctl"] = table["O3_obs"] * 1.1
    base = write_table(table, fmt=fmt, units={"O3_obs": "ug/m3", "O3_ctl": "ug/m3"})
    plot = str(tmp_path / "stations")
    LOC(**loc_args(base, data_format=fmt, plot_file_base=plot, save_plot_formats=["png"],
                   exp="com"))
    VAL(**val_args(base, data_format=fmt, plot_file_base=plot, save_plot_formats=["png"],
                   exp="com"))
    for name in ("stations.png", "stations_val.png"):
        assert non_blank(tmp_path / name), name
    image = matplotlib.image.imread(tmp_path / "stations.png")[..., :3]
    red = np.all(np.abs(image - mcolors.to_rgb("red")) < 0.25, axis=-1)
    assert red.mean() > 0.001  # the station dots are there
    saved = [r.getMessage() for r in caplog.records if r.getMessage().startswith("Saved")]
    assert saved == [f"Saved: {plot}.png", f"Saved: {plot}_val.png"]
