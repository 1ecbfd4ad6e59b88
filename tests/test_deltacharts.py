"""Bias map from a bias table: module load, readers, colours, files, failures."""
import logging
import subprocess
import sys
from pathlib import Path

import matplotlib
import matplotlib.colors as mcolors
import matplotlib.pyplot as plt
import numpy as np
import pandas as pd
import pytest
import xarray as xr
from matplotlib.collections import PathCollection

from held_open import run_holding, text_id_table
from not_files import KINDS, make, run_bounded
import zeb.py.deltacharts as deltacharts
import zeb.py.io as zio

PLOT = deltacharts.plot_bias_from_file
START = "Start: ************************ plot_bias_from_file ************************"
END = "End:   ************************ plot_bias_from_file ************************"
POINTS = pd.DataFrame({"lon_obs": [-3.0, 2.0, 8.0, 14.0], "lat_obs": [40.0, 45.0, 50.0, 55.0],
                       "bias": [-60.0, 0.0, 50.0, 80.0]})

pytestmark = pytest.mark.usefixtures("no_figure_left_open")


@pytest.fixture(autouse=True)
def offline(offline_cartopy, no_network):
    """The bias map draws real coastlines and borders from the offline data, sockets refused."""


@pytest.fixture
def bias_csv(tmp_path):
    path = tmp_path / "bias.csv"
    POINTS.to_csv(path, index=False)
    return str(path)


@pytest.fixture
def bias_nc(tmp_path):
    """The same points, "lon_obs" and "lat_obs" as coordinates of "bias" along "station"."""
    path = tmp_path / "bias.nc"
    ds = xr.Dataset(
        {"bias": ("station", POINTS["bias"].to_numpy(), {"units": "ug/m3"})},
        coords={"lon_obs": ("station", POINTS["lon_obs"].to_numpy()),
                "lat_obs": ("station", POINTS["lat_obs"].to_numpy())},
    )
    ds.to_netcdf(path)
    return str(path)


def points_of(fig):
    [ax] = [a for a in fig.axes if hasattr(a, "projection")]
    [sc] = [c for c in ax.collections if isinstance(c, PathCollection)]
    return ax, sc


def messages(caplog):
    return [r.getMessage() for r in caplog.records if r.name == "root"]


# ---------------------------------------------------------------------------------------------
# Module


def test_module_binds_its_imports_in_order():
    import cartopy.crs
    import cartopy.feature
    import datetime

    import seaborn
    from mpl_toolkits.axes_grid1 import make_axes_locatable

    names = [n for n in vars(deltacharts) if not n.startswith("__")]
    assert names == [
        "os", "re", "csv", "sys", "glob", "time", "cftime", "logging", "np", "pd", "xr", "sns",
        "ccrs", "cfeature", "mcolors", "colors", "ticker", "mdates", "plt", "datetime",
        "make_axes_locatable", "read_data", "save_data", "plot_bias_from_file",
    ]
    bound = {"pd": pd, "xr": xr, "sns": seaborn, "ccrs": cartopy.crs,
             "cfeature": cartopy.feature, "mcolors": mcolors, "colors": mcolors, "plt": plt,
             "datetime": datetime.datetime, "make_axes_locatable": make_axes_locatable,
             "read_data": zio.read_data, "save_data": zio.save_data}
    for name, obj in bound.items():
        assert getattr(deltacharts, name) is obj, name
    assert deltacharts.__test__ == {}


# The shared opening (zeb::plot_imports, which starts with zeb::data_imports) is one statement
# of the body: an import failing anywhere inside it names that statement's line.
INIT_LINES = """
import sys, traceback

class Block:
    def find_spec(self, name, path=None, target=None):
        if name == sys.argv[1]:
            raise ModuleNotFoundError(f"No module named {name!r}", name=name)

sys.meta_path.insert(0, Block())
try:
    import zeb.py.deltacharts
except ModuleNotFoundError as e:
    tb = traceback.extract_tb(e.__traceback__)
    print([(f.filename, f.lineno) for f in tb if f.name == "init zeb.py.deltacharts"])
"""


@pytest.mark.parametrize("blocked", ["cftime", "xarray", "seaborn"])
def test_a_failing_shared_import_names_the_body_statement(blocked):
    source = Path(__file__).parents[1] / "maps" / "deltacharts.cpp"
    [line] = [n for n, text in enumerate(source.read_text().splitlines(), 1)
              if text.strip() == "zeb::plot_imports(b);"]
    result = subprocess.run([sys.executable, "-c", INIT_LINES, blocked], capture_output=True,
                            text=True)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == repr([("zeb/py/deltacharts", line)])


def test_signature_and_shared_default_list(bias_csv, saves, closed):
    assert PLOT.__doc__ == ("plot_bias_from_file(bias_file, var, output_base, "
                            "save_formats=['png', 'pdf'])")
    assert PLOT.__module__ == "zeb.py.deltacharts" and PLOT.__qualname__ == "plot_bias_from_file"
    [default] = PLOT.__defaults__
    assert default == ["png", "pdf"] and type(default) is list
    PLOT(bias_csv, "O3", "/out/a")
    PLOT(bias_csv, "O3", "/out/b")
    assert PLOT.__defaults__[0] is default and default == ["png", "pdf"]
    assert [f for f, _, _ in saves] == [
        f"/out/{b}_region_O3_time_avg_BIAS_exp.{fmt}" for b in "ab" for fmt in ("png", "pdf")
    ]


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        (("a", "b"), {}, "plot_bias_from_file() takes at least 3 positional arguments (2 given)"),
        (("a", "b", "c", [], "e"), {},
         "plot_bias_from_file() takes at most 4 positional arguments (5 given)"),
        (("a", "b"), {"save_formats": []},
         "plot_bias_from_file() takes at least 3 positional arguments (2 given)"),
        (("a", "b", "c"), {"formats": []},
         "plot_bias_from_file() got an unexpected keyword argument 'formats'"),
        (("a", "b", "c"), {"var": "x"},
         "plot_bias_from_file() got multiple values for keyword argument 'var'"),
    ],
)
def test_argument_errors(args, kwargs, message, caplog):
    caplog.set_level(logging.DEBUG)
    with pytest.raises(TypeError) as excinfo:
        PLOT(*args, **kwargs)
    assert str(excinfo.value) == message
    assert messages(caplog) == []  # nothing ran


def test_missing_save_data_fails_the_load():
    code = (
        "import sys, types\n"
        "import zeb.py.io as real\n"
        "fake = types.ModuleType('zeb.py.io')\n"
        "fake.read_data = real.read_data\n"
        "sys.modules['zeb.py.io'] = fake\n"
        "try:\n"
        "    import zeb.py.deltacharts\n"
        "except ImportError as e:\n"
        "    print(e)\n"
        "sys.modules['zeb.py.io'] = real\n"
        "import zeb.py.deltacharts as d\n"
        "print(d.plot_bias_from_file.__defaults__)\n"
    )
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["cannot import name save_data", "(['png', 'pdf'],)"]


# ---------------------------------------------------------------------------------------------
# The map


def test_csv_and_netcdf_give_the_same_map(bias_csv, bias_nc, saves, closed, caplog):
    caplog.set_level(logging.DEBUG, logger="root")
    PLOT(bias_csv, "O3", "/out/csv", save_formats=["png"])
    PLOT(bias_nc, "O3", "/out/nc", save_formats=["png"])
    maps = []
    for fig in closed:
        ax, sc = points_of(fig)
        cax = [a for a in fig.axes if a is not ax][0]
        maps.append((sc.get_offsets().tolist(), sc.get_array().tolist(), ax.get_title(),
                     cax.get_ylabel(), tuple(fig.get_size_inches())))
    csv_map, nc_map = maps
    assert csv_map[:3] == nc_map[:3]
    assert csv_map[0] == POINTS[["lon_obs", "lat_obs"]].to_numpy().tolist()
    assert csv_map[2] == "Bias exp - O3 - region (time_avg)"
    assert csv_map[4] == nc_map[4] == (10.0, 6.0)
    # Only the NetCDF table carries a unit for its bias.
    assert (csv_map[3], nc_map[3]) == ("O3 Bias ()", "O3 Bias (ug/m3)")
    assert [f for f, _, _ in saves] == ["/out/csv_region_O3_time_avg_BIAS_exp.png",
                                        "/out/nc_region_O3_time_avg_BIAS_exp.png"]
    assert all(k == {} for _, k, _ in saves)  # the library's own resolution and bounding box
    assert messages(caplog) == [
        START, "Saved bias plot: /out/csv_region_O3_time_avg_BIAS_exp.png", END,
        START, "Saved bias plot: /out/nc_region_O3_time_avg_BIAS_exp.png", END,
    ]


def test_netcdf_dataset_is_closed_once_flattened(bias_nc, monkeypatch, saves, closed):
    closes = []
    original = xr.Dataset.close
    monkeypatch.setattr(xr.Dataset, "close", lambda self: closes.append(self) or original(self))
    PLOT(bias_nc, "O3", "/out/b", save_formats=[])
    assert len(closes) == 1


def test_a_bias_table_that_the_caller_holds_open_is_drawn_again(tmp_path):
    # A bias per station and hour, the stations named by text ids.
    place = np.repeat([[1.0], [2.0]], 24, axis=1)
    path = text_id_table(tmp_path / "bias.nc", "standard", bias=np.full((2, 24), 5.0),
                         lon_obs=place, lat_obs=place + 44.0)
    run = run_holding(path, f"""
        import matplotlib
        matplotlib.use("Agg")
        from zeb.py.deltacharts import plot_bias_from_file
        for _ in range(2):
            plot_bias_from_file(path, "O3", {str(tmp_path / "map")!r}, save_formats=["png"])
        print("drawn")
    """)
    assert run.returncode == 0, run.stderr[-2000:]
    assert run.stdout.splitlines()[-1] == "drawn"
    assert (tmp_path / "map_region_O3_time_avg_BIAS_exp.png").is_file()


def test_colours_of_the_diverging_scale(bias_csv, closed):
    PLOT(bias_csv, "O3", "/out/b", save_formats=[])
    _, sc = points_of(closed[0])
    assert sc.get_cmap().name == "RdBu_r"
    assert (sc.norm.vmin, sc.norm.vcenter, sc.norm.vmax) == (-50, 0, 50)
    below, centre, top, beyond = sc.to_rgba(sc.get_array())
    rdbu = matplotlib.colormaps["RdBu_r"]
    assert tuple(centre) == rdbu(0.5)
    assert tuple(beyond) == tuple(top) == rdbu(rdbu.N - 1)
    assert tuple(below) == rdbu(0)


@pytest.mark.parametrize("name", ["bias.CSV", "bias.netcdf", "bias.nc4", "bias.txt", "bias"])
def test_other_file_names_are_refused(name, tmp_path, capsys, caplog):
    caplog.set_level(logging.DEBUG, logger="root")
    path = tmp_path / name
    POINTS.to_csv(path, index=False)
    assert PLOT(str(path), "O3", str(tmp_path / "out")) is None
    assert capsys.readouterr().out == f"[ERROR] Could not load bias file: {path}\n"
    assert messages(caplog) == [START]
    assert sorted(p.name for p in tmp_path.iterdir()) == [name]


def test_empty_formats_still_close_and_end(bias_csv, saves, closed, caplog):
    caplog.set_level(logging.DEBUG, logger="root")
    PLOT(bias_csv, "O3", "/out/b", save_formats=[])
    assert saves == [] and len(closed) == 1
    assert messages(caplog) == [START, END]


def lon_band(ax):
    """The map's west and east edges as longitudes (-180..180), its width, and its latitudes."""
    import cartopy.crs as ccrs

    x0, x1, y0, y1 = ax.get_extent()
    west = ccrs.PlateCarree().transform_point(x0, 0.0, ax.projection)[0]
    east = ccrs.PlateCarree().transform_point(x1, 0.0, ax.projection)[0]
    return west, east, x1 - x0, y0, y1


# Point sets and the map around them: west and east edge, width, south and north edge. The
# margins are the plotting library's 5 % of the span on each side (a single point's span is 5 %
# of its value each way), cut at the map's edge; only points closer together the short way
# across 180 degrees are drawn that way.
EXTENTS = {
    "across 180": ([175, 179, -179, -175], [0, 1, 2, 3], (174.5, -174.5, 11, -0.15, 3.15)),
    "across 180, 0..360": ([175, 179, 181, 185], [0, 1, 2, 3], (174.5, -174.5, 11, -0.15, 3.15)),
    "two across 180": ([170, -170], [0, 1], (169, -169, 22, -0.05, 1.05)),
    "Europe": ([0, 4, 8, 10], [40, 41, 45, 50], (-0.5, 10.5, 11, 39.5, 50.5)),
    "across 0": ([-10, 10], [0, 1], (-11, 11, 22, -0.05, 1.05)),
    "three thirds of the globe": ([-120, 0, 120], [0, 1, 2], (-132, 132, 264, -0.1, 2.1)),
    "one point": ([179], [45], (169.155, 180, 10.845, 42.525, 47.475)),
    "one point with missing places": ([179, np.nan, -179], [45, 1.0, np.nan],
                                      (169.155, 180, 10.845, 42.525, 47.475)),
}


@pytest.mark.parametrize("lons, lats, extent", EXTENTS.values(), ids=EXTENTS.keys())
def test_extent_around_the_points(lons, lats, extent, tmp_path, closed):
    path = tmp_path / "bias.csv"
    pd.DataFrame({"lon_obs": lons, "lat_obs": lats, "bias": 1.0}).to_csv(path, index=False)
    PLOT(str(path), "O3", str(tmp_path / "run"), save_formats=[])
    ax, sc = points_of(closed[0])
    assert lon_band(ax) == pytest.approx(extent, abs=1e-9)
    # The points in place: from west to east as their longitudes go east from the west edge.
    shown = np.isfinite(lons) & np.isfinite(lats)
    x, y = sc.get_offset_transform().transform(sc.get_offsets()[shown]).T
    east_of_west = (np.asarray(lons)[shown] - extent[0]) % 360
    assert list(np.argsort(x)) == list(np.argsort(east_of_west))
    assert list(np.argsort(y, kind="stable")) == list(np.argsort(np.asarray(lats)[shown],
                                                                 kind="stable"))
    assert all(ax.bbox.x0 <= v <= ax.bbox.x1 for v in x)


@pytest.mark.parametrize("table, warned", [
    (POINTS.assign(bias=np.nan), True),
    (POINTS.iloc[:0], True),
    (POINTS.assign(bias=[np.nan, np.nan, np.nan, 1.0]), False),
], ids=["no bias", "no row", "one bias"])
def test_a_map_without_values_is_saved_with_a_warning(table, warned, tmp_path, saves, caplog):
    caplog.set_level(logging.DEBUG, logger="root")
    path = tmp_path / "bias.csv"
    table.to_csv(path, index=False)
    PLOT(str(path), "O3", "/out/b")
    files = [f"/out/b_region_O3_time_avg_BIAS_exp.{fmt}" for fmt in ("png", "pdf")]
    assert [f for f, _, _ in saves] == files
    warning = (f"Bias map saved with no values (no point of {path} has a bias): "
               f"{files[0]}, {files[1]}")
    assert messages(caplog) == [START, *(f"Saved bias plot: {f}" for f in files),
                                *([warning] if warned else []), END]
    assert [r.levelname for r in caplog.records if r.getMessage() == warning] == (
        ["WARNING"] if warned else [])


# ---------------------------------------------------------------------------------------------
# Failures: the error reaches the caller, the figure is closed, earlier files stay


@pytest.mark.parametrize("missing", ["lon_obs", "lat_obs", "bias"])
def test_table_without_a_column(missing, tmp_path, caplog):
    caplog.set_level(logging.DEBUG, logger="root")
    path = tmp_path / "bias.csv"
    POINTS.drop(columns=missing).to_csv(path, index=False)
    with pytest.raises(KeyError, match=missing):
        PLOT(str(path), "O3", str(tmp_path / "out"))
    assert messages(caplog) == [START]


def test_netcdf_without_bias_variable(tmp_path):
    path = tmp_path / "bias.nc"
    xr.Dataset({"difference": ("station", [1.0])},
               coords={"lon_obs": ("station", [1.0]), "lat_obs": ("station", [1.0])}
               ).to_netcdf(path)
    with pytest.raises(KeyError, match="bias"):
        PLOT(str(path), "O3", str(tmp_path / "out"))


@pytest.mark.parametrize("name, error", [("absent.csv", FileNotFoundError),
                                         ("absent.nc", FileNotFoundError)])
def test_missing_file(name, error, tmp_path):
    with pytest.raises(error):
        PLOT(str(tmp_path / name), "O3", str(tmp_path / "out"))


@pytest.mark.parametrize("fmt", ["NETCDF3_CLASSIC", "NETCDF3_64BIT"])
def test_classic_netcdf_cut_short_is_refused_before_drawing(fmt, tmp_path, saves):
    whole = tmp_path / "whole.nc"
    xr.Dataset({"bias": ("station", np.linspace(-40.0, 40.0, 500))},
               coords={"lon_obs": ("station", np.linspace(-10.0, 30.0, 500)),
                       "lat_obs": ("station", np.linspace(35.0, 60.0, 500))}
               ).to_netcdf(whole, format=fmt)
    data = whole.read_bytes()
    path = tmp_path / "bias.nc"
    path.write_bytes(data[:len(data) // 2])
    with pytest.raises(OSError) as caught:
        PLOT(str(path), "O3", str(tmp_path / "out"))
    assert str(caught.value) == (
        f"{path}: file is truncated ({len(data) // 2} of {len(data)} bytes)")
    assert saves == []


NOT_FILE_MAP = """
import sys
from zeb.py.deltacharts import plot_bias_from_file

try:
    plot_bias_from_file(sys.argv[1], "O3", sys.argv[2])
except OSError as error:
    print(error)
"""


@pytest.mark.parametrize("kind", ["zero", "fifo"])
def test_a_path_that_names_no_regular_file_is_refused_unread(kind, tmp_path):
    path = make(tmp_path / "bias.nc", kind)
    run = run_bounded(NOT_FILE_MAP, path, tmp_path / "out")
    assert run.returncode == 0, run.stderr[-2000:]
    assert run.stdout.splitlines() == [f"{path}: {KINDS[kind]}, not a regular file"]
    assert list(tmp_path.iterdir()) == [path]

def test_failing_save_keeps_earlier_files(bias_csv, tmp_path, monkeypatch, caplog):
    caplog.set_level(logging.INFO, logger="root")
    real = plt.savefig
    error = OSError("disk full")

    def save(fname, **kwargs):
        if str(fname).endswith(".pdf"):
            raise error
        real(fname, dpi=20)

    monkeypatch.setattr(plt, "savefig", save)
    base = str(tmp_path / "run")
    with pytest.raises(OSError) as excinfo:
        PLOT(bias_csv, "O3", base)
    assert excinfo.value is error
    assert (tmp_path / "run_region_O3_time_avg_BIAS_exp.png").exists()
    assert messages(caplog) == [f"Saved bias plot: {base}_region_O3_time_avg_BIAS_exp.png"]


@pytest.mark.parametrize("var, part", [("NO2/NOx", "NO2_NOx"), ("a\\b/c", "a_b_c")])
def test_a_variable_is_one_part_of_the_file_name(bias_csv, tmp_path, monkeypatch, closed, var,
                                                 part):
    real = plt.savefig
    monkeypatch.setattr(plt, "savefig", lambda fname, **kwargs: real(fname, dpi=20))
    PLOT(bias_csv, var, str(tmp_path / "run"), save_formats=["png"])
    assert [p.name for p in tmp_path.iterdir() if p.suffix == ".png"] == [
        f"run_region_{part}_time_avg_BIAS_exp.png"]
    (fig,) = closed
    assert points_of(fig)[0].get_title() == f"Bias exp - {var} - region (time_avg)"


# ---------------------------------------------------------------------------------------------
# A real map from the offline data


def test_real_bias_map(bias_nc, tmp_path):
    PLOT(bias_nc, "NO2", str(tmp_path / "run"), save_formats=["png"])
    path = tmp_path / "run_region_NO2_time_avg_BIAS_exp.png"
    rgb = (matplotlib.image.imread(path)[..., :3] * 255).round().astype(np.int64)
    packed = (rgb[..., 0] << 16 | rgb[..., 1] << 8 | rgb[..., 2]).ravel()
    assert np.count_nonzero(np.bincount(packed)) > 20
    dark = np.all(rgb < 60, axis=-1).mean()
    assert 0.001 < dark < 0.5  # coastlines, borders and labels, not a filled frame
