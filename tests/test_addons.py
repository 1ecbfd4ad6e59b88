"""Import of user plug-ins from the plug-in directory."""
import os
import sys

import pytest

import zeb.py.addons as addons


@pytest.fixture
def plugins(tmp_path, monkeypatch):
    directory = tmp_path / "plugin"
    directory.mkdir()
    monkeypatch.setattr(addons, "PLUGIN_MODULE_PATH", str(directory))
    names = []

    def write(name, code):
        (directory / f"{name}.py").write_text(code)
        names.append(name)
        return directory

    yield write
    for name in names:
        sys.modules.pop(name, None)


def messages(root_log):
    return [m for level, m in root_log() if level == "INFO"]


def test_plugin_directory_is_expanded_home():
    assert addons.PLUGIN_MODULE_PATH == os.path.expanduser("~/zeb/plugin")


def test_loads_plugin_and_registers_it(plugins, root_log):
    plugins("zeb_plugin_ok", "VALUE = 41 + 1\n")
    module = addons.try_import_plugin_module("zeb_plugin_ok")
    assert module.VALUE == 42
    assert sys.modules["zeb_plugin_ok"] is module
    assert messages(root_log) == ["[PLUGIN] Loaded plugin module: zeb_plugin_ok"]
    # Each call runs the file again and gives a new module.
    again = addons.try_import_plugin_module("zeb_plugin_ok")
    assert again is not module and sys.modules["zeb_plugin_ok"] is again


def test_failing_plugin_stays_registered(plugins, root_log):
    plugins("zeb_plugin_bad", "PARTIAL = 1\nraise RuntimeError('boom here')\n")
    assert addons.try_import_plugin_module("zeb_plugin_bad") is None
    assert sys.modules["zeb_plugin_bad"].PARTIAL == 1
    assert messages(root_log) == [
        "[PLUGIN] Failed to load plugin module 'zeb_plugin_bad': boom here"
    ]


def test_exit_request_passes_through(plugins, root_log):
    plugins("zeb_plugin_exit", "raise SystemExit(3)\n")
    with pytest.raises(SystemExit):
        addons.try_import_plugin_module("zeb_plugin_exit")
    assert messages(root_log) == []


@pytest.mark.parametrize(
    "name",
    ["absent", "dir_plugin", "", "..", "../outside", "sub/inner", "/abs/olute", "link"],
)
def test_not_found_or_refused(plugins, root_log, tmp_path, name):
    directory = plugins("ignored", "")
    (directory / "dir_plugin.py").mkdir()
    (directory / "sub").mkdir()
    (directory / "sub" / "inner.py").write_text("raise AssertionError('ran')\n")
    (tmp_path / "outside.py").write_text("raise AssertionError('ran')\n")
    (directory / "link.py").symlink_to(tmp_path / "outside.py")
    before = set(sys.modules)
    assert addons.try_import_plugin_module(name) is None
    assert messages(root_log) == [f"[PLUGIN] Module '{name}' not found in {directory}"]
    assert set(sys.modules) == before


def test_rebinding_directory_redirects_lookup(monkeypatch, tmp_path, root_log):
    monkeypatch.setattr(addons, "PLUGIN_MODULE_PATH", str(tmp_path / "elsewhere"))
    assert addons.try_import_plugin_module("x") is None
    assert messages(root_log) == [f"[PLUGIN] Module 'x' not found in {tmp_path / 'elsewhere'}"]


def test_wrong_argument_count():
    with pytest.raises(TypeError) as excinfo:
        addons.try_import_plugin_module()
    assert str(excinfo.value) == (
        "try_import_plugin_module() takes exactly 1 positional argument (0 given)"
    )
    assert addons.try_import_plugin_module.__doc__ == (
        "try_import_plugin_module(module_name)\n\n"
        "Dynamically import a plugin module from ~/zeb/plugin if available."
    )
