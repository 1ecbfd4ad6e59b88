"""The working-structure set-up used by the launcher."""
import pytest

from zeb.py.install_brev_links import SUBDIRS, setup_structure


@pytest.mark.parametrize("mode", ["brev", "test"])
def test_setup_is_idempotent_and_keeps_files(tmp_path, monkeypatch, mode):
    monkeypatch.setenv("ZEB_HOME", str(tmp_path))
    root = setup_structure(mode)
    kept = tmp_path / mode / "logs" / "run.log"
    kept.write_text("keep")
    assert setup_structure(mode) == root == str(tmp_path / mode)
    assert all((tmp_path / mode / sub).is_dir() for sub in SUBDIRS)
    assert kept.read_text() == "keep"


@pytest.mark.parametrize("mode", ["", "BREV", "../brev", None])
def test_unknown_mode_is_refused(tmp_path, monkeypatch, mode):
    monkeypatch.setenv("ZEB_HOME", str(tmp_path))
    with pytest.raises(ValueError, match="Unknown mode"):
        setup_structure(mode)
    assert list(tmp_path.iterdir()) == []
