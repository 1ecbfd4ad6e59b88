"""Maps drawn through the package read Natural Earth files from disk (the package's own, or the
folder ZEB_NATURALEARTH names) and never download."""
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from zeb.py._offline_maps import PACKAGED

# A user's own script: sockets refused, a map set up by the package and saved.
SCRIPT = """
import os, socket, sys
def refuse(*args, **kwargs):
    raise OSError("network used")
socket.socket.connect = refuse
socket.create_connection = refuse
if {cartopy_first}:
    import cartopy
import zeb.py.style as style
if {packaged!r}:
    import pathlib, zeb.py._offline_maps
    zeb.py._offline_maps.PACKAGED = pathlib.Path({packaged!r})
if {late_setting!r}:
    os.environ["ZEB_NATURALEARTH"] = {late_setting!r}
fig, ax = style.setup_cartopy_map((-90.0, 90.0, -180.0, 180.0))
try:
    fig.savefig("map.png", dpi=40)
except Exception as error:
    print(type(error).__name__, error)
else:
    print("saved")
"""


def draw(tmp_path, settings, cartopy_first=False, late_setting="", packaged=""):
    empty = tmp_path / "empty"
    empty.mkdir()
    env = {k: v for k, v in os.environ.items() if k not in ("ZEB_NATURALEARTH", "CARTOPY_DATA_DIR")}
    # cartopy's own data folders are empty: only the package's data or the setting's can serve.
    env.update(MPLBACKEND="Agg", XDG_DATA_HOME=str(empty), CARTOPY_DATA_DIR=str(empty))
    env.update({k: v.format(empty=empty) for k, v in settings.items()})
    code = textwrap.dedent(SCRIPT.format(cartopy_first=cartopy_first, late_setting=late_setting,
                                         packaged=packaged.format(empty=empty)))
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                            env=env, cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert "network used" not in result.stdout + result.stderr
    assert list(empty.iterdir()) == []  # nothing fetched into cartopy's data folder
    return result.stdout.strip(), empty


@pytest.fixture
def own_folder(tmp_path):
    """A folder of the user's own holding the same files as the package, by symbolic link."""
    folder = tmp_path / "own"
    for shp in PACKAGED.rglob("ne_*"):
        target = folder / shp.relative_to(PACKAGED)
        target.parent.mkdir(parents=True, exist_ok=True)
        target.symlink_to(shp)
    return folder


@pytest.mark.parametrize(
    "setting, cartopy_first, late",
    [
        (False, False, False),
        (False, True, False),
        (True, False, False),
        (True, True, False),
        (True, False, True),
    ],
    ids=["packaged", "packaged-cartopy-imported-first", "setting", "setting-cartopy-imported-first",
         "set-after-import"],
)
def test_map_draws_offline(tmp_path, own_folder, setting, cartopy_first, late):
    import matplotlib.image

    settings = {"ZEB_NATURALEARTH": str(own_folder)} if setting and not late else {}
    # With the setting, the package's own data is out of reach: only the setting's can serve.
    out, _ = draw(tmp_path, settings, cartopy_first, str(own_folder) if late else "",
                  packaged="{empty}" if setting else "")
    assert out == "saved"
    image = (matplotlib.image.imread(tmp_path / "map.png")[..., :3] * 255).round()
    share = lambda rgb: np.mean(np.all(np.abs(image - rgb) <= 2, axis=-1))  # noqa: E731
    assert share((211, 211, 211)) >= 0.05 and share((173, 216, 230)) >= 0.15  # land and ocean


def test_package_holds_every_file_the_maps_use():
    wanted = {f"{category}/ne_{scale}_{name}.{ext}"
              for scale in ("110m", "50m", "10m") for ext in ("shp", "shx", "dbf")
              for category, name in [("physical", "land"), ("physical", "ocean"),
                                     ("physical", "coastline"), ("physical", "lakes"),
                                     ("physical", "rivers_lake_centerlines"),
                                     ("cultural", "admin_0_boundary_lines_land")]}
    folder = PACKAGED / "shapefiles" / "natural_earth"
    assert wanted <= {str(p.relative_to(folder)) for p in folder.rglob("ne_*")}


@pytest.mark.parametrize(
    "settings, packaged, missing",
    [
        ({}, "{empty}", "{empty}/shapefiles/natural_earth/physical/ne_110m_land.shp (the map data "
                        "installed with the package)"),
        ({"ZEB_NATURALEARTH": "{empty}"}, "", "{empty}/shapefiles/natural_earth/physical/"
                                              "ne_110m_land.shp (from ZEB_NATURALEARTH="),
    ],
    ids=["packaged-file-missing", "setting-names-an-empty-folder"],
)
def test_missing_data_names_file_and_setting(tmp_path, settings, packaged, missing):
    out, empty = draw(tmp_path, settings, packaged=packaged)
    assert out.startswith(f"FileNotFoundError Map data file not found: {missing.format(empty=empty)}")
    assert "ZEB_NATURALEARTH" in out and "nothing is downloaded" in out
    assert not (tmp_path / "map.png").exists()
