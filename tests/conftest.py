"""Shared test set-up: headless plotting, the package's own map data with sockets refused, log
capture."""
import contextlib
import io
import logging
import os
import socket
import sys
from pathlib import Path

import pytest
import tqdm

os.environ.setdefault("MPLBACKEND", "Agg")

# tqdm starts a monitor thread with a process's first progress bar, and the thread then wakes
# every 10 seconds for the rest of the process: what it does then lands in the memory check of
# whichever reference-count row is running (a test worker that loaded observations before
# checking the figure functions fails that check now and then). The tests' bars are short.
tqdm.tqdm.monitor_interval = 0

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE / "support"))

# Maps draw from the Natural Earth data installed with the package, as on a user's machine: a
# folder named by the developer's own setting would hide data missing from the package.
os.environ.pop("ZEB_NATURALEARTH", None)


@pytest.fixture(scope="session")
def offline_cartopy():
    """The map data installed with the package; fails early when it is not there."""
    from zeb.py import _offline_maps

    if not (_offline_maps.PACKAGED / "shapefiles" / "natural_earth").is_dir():
        pytest.fail(f"the package's map data is not installed in {_offline_maps.PACKAGED}")
    return _offline_maps.PACKAGED


@pytest.fixture
def root_log(caplog):
    """Captures the root logger at every level; returns the list of (level, message)."""
    caplog.set_level(logging.DEBUG)

    def records():
        return [(r.levelname, r.getMessage()) for r in caplog.records if r.name == "root"]

    return records


@pytest.fixture
def no_network(monkeypatch):
    """Refuses every socket connection, so that a test fails rather than downloading."""
    def refuse(*args, **kwargs):
        raise AssertionError("network access while drawing a map")

    monkeypatch.setattr(socket.socket, "connect", refuse)
    monkeypatch.setattr(socket, "create_connection", refuse)


@pytest.fixture
def no_figure_left_open():
    """Starts without an open pyplot figure and fails a test that leaves one open."""
    import matplotlib.pyplot as plt

    plt.close("all")
    yield
    left = plt.get_fignums()
    plt.close("all")
    assert left == [], "a call left a figure open"


@pytest.fixture
def closed(monkeypatch):
    """Every pyplot close, its argument recorded; the figures stay inspectable afterwards."""
    import matplotlib.pyplot as plt

    seen = []
    real = plt.close

    def spy(*args):
        seen.append(args[0] if args else None)
        return real(*args)

    monkeypatch.setattr(plt, "close", spy)
    return seen


@pytest.fixture
def saves(monkeypatch):
    """Every pyplot savefig as (file, keywords, current figure); nothing is written."""
    import matplotlib.pyplot as plt

    seen = []

    def spy(fname, **kwargs):
        seen.append((fname, kwargs, plt.gcf()))

    monkeypatch.setattr(plt, "savefig", spy)
    return seen


@pytest.fixture
def recorder(monkeypatch):
    """recorder(module) gives record(name, fn=None): it replaces the global `name` of `module`
    by a recorder that calls `fn` (default: the original) and returns the list of (args,
    kwargs) it was called with."""

    def for_module(module):
        def install(name, fn=None):
            calls = []
            target = fn or getattr(module, name)

            def spy(*args, **kwargs):
                calls.append((args, kwargs))
                return target(*args, **kwargs)

            monkeypatch.setattr(module, name, spy)
            return calls

        return install

    return for_module


@pytest.fixture
def user_folder(tmp_path):
    """A folder that a user without root rights owns (for code run through
    unprivileged.run_unprivileged), with the table writers already used once in this process:
    the unprivileged child may not import what they import."""
    import pandas as pd

    from unprivileged import unprivileged_folder
    from zeb.py.io import read_data, save_data
    from zeb.py.matched import save_matched_data
    from zeb.py.statistics import save_stats

    frame = pd.DataFrame({"station_id": ["A"], "time": ["2024-01-01"], "v": [1.0]})
    for fmt in ("csv", "nc"):
        save_data(frame, str(tmp_path / "warm"), fmt)
        read_data(str(tmp_path / "warm"), data_format=fmt)
        save_matched_data(frame.to_dict("records"), str(tmp_path / "warm_matched"), fmt)
    with contextlib.redirect_stdout(io.StringIO()):
        save_stats(dict.fromkeys(["R", "R_squared", "RMSE", "MB", "Bias", "STD_dev"], 1.0),
                   str(tmp_path / "warm.csv"))
    for name in os.listdir(tmp_path):
        os.unlink(tmp_path / name)
    with unprivileged_folder(tmp_path) as folder:
        yield Path(folder)
