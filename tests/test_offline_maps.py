"""Maps drawn through the package read Natural Earth files from disk and never download."""
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from conftest import NATURALEARTH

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


def draw(tmp_path, settings, cartopy_first=False, late_setting=""):
    empty = tmp_path / "empty"
    empty.mkdir()
    env = {k: v for k, v in os.environ.items() if k not in ("ZEB_NATURALEARTH", "CARTOPY_DATA_DIR")}
    # cartopy's own data folder is empty too: only what the setting names can be found.
    env.update(MPLBACKEND="Agg", XDG_DATA_HOME=str(empty))
    env.update({k: v.format(empty=empty) for k, v in settings.items()})
    code = textwrap.dedent(SCRIPT.format(cartopy_first=cartopy_first, late_setting=late_setting))
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                            env=env, cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert "network used" not in result.stdout + result.stderr
    assert list(empty.iterdir()) == []  # nothing fetched into cartopy's data folder
    return result.stdout.strip(), empty


@pytest.mark.parametrize(
    "settings, cartopy_first, late_setting",
    [
        ({"ZEB_NATURALEARTH": str(NATURALEARTH)}, False, ""),
        ({"ZEB_NATURALEARTH": str(NATURALEARTH)}, True, ""),
        ({}, False, str(NATURALEARTH)),
        ({"CARTOPY_DATA_DIR": str(NATURALEARTH)}, False, ""),
    ],
    ids=["setting", "cartopy-imported-first", "set-after-import", "cartopy-own-folder"],
)
def test_map_draws_offline(tmp_path, offline_cartopy, settings, cartopy_first, late_setting):
    import matplotlib.image

    out, _ = draw(tmp_path, settings, cartopy_first, late_setting)
    assert out == "saved"
    image = (matplotlib.image.imread(tmp_path / "map.png")[..., :3] * 255).round()
    share = lambda rgb: np.mean(np.all(np.abs(image - rgb) <= 2, axis=-1))  # noqa: E731
    assert share((211, 211, 211)) >= 0.05 and share((173, 216, 230)) >= 0.15  # land and ocean


@pytest.mark.parametrize(
    "settings, missing",
    [
        ({}, "ne_110m_land.shp (looked for "),
        ({"ZEB_NATURALEARTH": "{empty}"}, "{empty}/shapefiles/natural_earth/physical/ne_110m_land.shp "
                                          "(from ZEB_NATURALEARTH="),
    ],
    ids=["unset", "empty-folder"],
)
def test_missing_data_names_file_and_setting(tmp_path, settings, missing):
    out, empty = draw(tmp_path, settings)
    assert out.startswith(f"FileNotFoundError Map data file not found: {missing.format(empty=empty)}")
    assert "ZEB_NATURALEARTH" in out and "nothing is downloaded" in out
    assert not (tmp_path / "map.png").exists()
