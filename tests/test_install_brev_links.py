"""The working-structure set-up used by the launcher."""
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
