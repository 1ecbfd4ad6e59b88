"""Shared test set-up: headless plotting, offline map data, log capture helpers."""
import logging
import os
import sys
from pathlib import Path

import pytest

os.environ.setdefault("MPLBACKEND", "Agg")

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE / "support"))

# Natural Earth shapefiles shipped beside the checkout, so that maps draw with no network.
NATURALEARTH = Path(
    os.environ.get("ZEB_NATURALEARTH", HERE.parent.parent / "shared" / "naturalearth")
)


@pytest.fixture(scope="session")
def offline_cartopy():
    """Points cartopy at the offline map data; fails rather than downloading."""
    import cartopy

    if not (NATURALEARTH / "shapefiles").is_dir():
        pytest.fail(f"offline Natural Earth data not found in {NATURALEARTH}")
    cartopy.config["pre_existing_data_dir"] = str(NATURALEARTH)
    cartopy.config["data_dir"] = str(NATURALEARTH)
    return NATURALEARTH


@pytest.fixture
def root_log(caplog):
    """Captures the root logger at every level; returns the list of (level, message)."""
    caplog.set_level(logging.DEBUG)

    def records():
        return [(r.levelname, r.getMessage()) for r in caplog.records if r.name == "root"]

    return records
