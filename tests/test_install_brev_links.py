"""The working-structure set-up used by the launcher."""
import errno
import logging
import os

import pytest

import zeb.py.addons as addons
from zeb.py.install_brev_links import SUBDIRS, setup_structure


@pytest.fixture
def plugins(tmp_path, monkeypatch):
    """Where addons reads plug-ins from, moved out of the real home directory."""
    folder = tmp_path / "home" / "zeb" / "plugin"
    monkeypatch.setattr(addons, "PLUGIN_MODULE_PATH", str(folder))
    return folder


@pytest.mark.parametrize("mode", ["brev", "test"])
def test_setup_is_idempotent_and_keeps_files(tmp_path, monkeypatch, plugins, mode):
    monkeypatch.setenv("ZEB_HOME", str(tmp_path / "base"))
    root = setup_structure(mode)
    kept = tmp_path / "base" / mode / "logs" / "run.log"
    kept.write_text("keep")
    (plugins / "mine.py").write_text("")
    assert setup_structure(mode) == root == str(tmp_path / "base" / mode)
    assert all((tmp_path / "base" / mode / sub).is_dir() for sub in SUBDIRS)
    assert kept.read_text() == "keep"
    # The one plug-in folder is the one addons reads; none is made below ZEB_HOME.
    assert (plugins / "mine.py").is_file()
    assert sorted(p.name for p in (tmp_path / "base").iterdir()) == [mode]


@pytest.mark.parametrize("mode", ["", "BREV", "../brev", None])
def test_unknown_mode_is_refused(tmp_path, monkeypatch, plugins, mode):
    monkeypatch.setenv("ZEB_HOME", str(tmp_path))
    with pytest.raises(ValueError, match="Unknown mode"):
        setup_structure(mode)
    assert list(tmp_path.iterdir()) == []


def refuse_below(monkeypatch, folder, error):
    """os.makedirs fails with `error` for every path below `folder` that is not there yet."""
    real = os.makedirs

    def makedirs(path, exist_ok=False):
        if str(path).startswith(str(folder)) and not os.path.isdir(path):
            raise OSError(error, os.strerror(error), str(path))
        return real(path, exist_ok=exist_ok)

    monkeypatch.setattr(os, "makedirs", makedirs)


@pytest.mark.parametrize("case, problem", [
    ("file at a structure folder", "{base}/brev/output/plots is a file, where a folder is needed"),
    ("file above the structure", "{base}/brev is a file, where a folder is needed"),
    ("file at the plug-in folder", "{plugins} is a file, where a folder is needed"),
    ("link to nothing", "{base}/brev/logs is no folder, where a folder is needed"),
    ("read-only base", "the folder {base} cannot be written (Permission denied)"),
    ("read-only file system", "the folder {base} cannot be written (Read-only file system)"),
    ("disk full", "cannot make the folder {base}/brev/input/obs (No space left on device)"),
])
def test_a_structure_that_cannot_be_made_stops_with_one_error(tmp_path, monkeypatch, plugins,
                                                              caplog, case, problem):
    base = tmp_path / "base"
    base.mkdir()
    monkeypatch.setenv("ZEB_HOME", str(base))
    if case.startswith("file"):
        mine = {"file at a structure folder": base / "brev" / "output" / "plots",
                "file above the structure": base / "brev",
                "file at the plug-in folder": plugins}[case]
        mine.parent.mkdir(parents=True, exist_ok=True)
        mine.write_text("mine")
    elif case == "link to nothing":
        (base / "brev").mkdir()
        (base / "brev" / "logs").symlink_to(tmp_path / "nowhere")
    else:
        error = {"read-only base": errno.EACCES, "read-only file system": errno.EROFS,
                 "disk full": errno.ENOSPC}[case]
        refuse_below(monkeypatch, base, error)
    before = sorted(p.relative_to(tmp_path) for p in tmp_path.rglob("*"))
    caplog.set_level(logging.INFO)
    with pytest.raises(SystemExit) as excinfo:
        setup_structure("brev")
    assert excinfo.value.code == 1
    message = problem.format(base=base, plugins=plugins)
    assert [(r.levelname, r.getMessage()) for r in caplog.records] == [
        ("ERROR", f"Cannot set up the working structure: {message}")]
    # What was in the way is kept; a folder in the way stops the set-up before it makes any.
    after = sorted(p.relative_to(tmp_path) for p in tmp_path.rglob("*"))
    assert after == before
