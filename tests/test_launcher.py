"""The entry module: imported it only defines main(); run as the program it sets up a mode."""
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import zeb.py.launcher as launcher


def test_imported_module_defines_main_only(capsys):
    assert not hasattr(launcher, "mode")
    assert launcher.main.__doc__ == "main()"
    assert launcher.main() is None
    assert capsys.readouterr().out == "ZEB binary invoked\n"


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: launcher.main(1), "main() takes no arguments (1 given)"),
        (lambda: launcher.main(x=1), "main() takes no keyword arguments"),
    ],
)
def test_main_rejects_arguments(call, message):
    with pytest.raises(TypeError, match=f"^{message}$".replace("(", r"\(").replace(")", r"\)")):
        call()


# Runs the launcher as the program with setup_structure replaced by a recorder, so the mode it
# chose is visible.
RECORDING_HOST = """
import sys
import zeb.py.install_brev_links as links
calls = []
links.setup_structure = calls.append
sys.argv = ["zeb"] + {args!r}
from zeb.py._host import main
main()
module = sys.modules["__main__"]
print(calls, module.mode, sys.modules["zeb.py.launcher"] is module)
"""


@pytest.mark.parametrize(
    "args, mode",
    [
        (["--test"], "test"),
        (["a", "--test", "b"], "test"),
        (["--test", "--test"], "test"),
        ([], "brev"),
        (["--testing"], "brev"),
        (["--TEST"], "brev"),
        (["-t"], "brev"),
        # Only "--help" alone is answered by the host; the launcher sees every other line.
        (["--help", "--test"], "test"),
        (["--help", "x"], "brev"),
        (["-h"], "brev"),
        (["--HELP"], "brev"),
    ],
)
def test_run_as_program_chooses_mode(args, mode):
    result = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(RECORDING_HOST.format(args=args))],
        capture_output=True,
        text=True,
    )
    assert result.stdout.strip() == f"['{mode}'] {mode} True", result.stderr


def test_command_sets_up_test_structure(tmp_path):
    home = tmp_path / "home"
    env = dict(os.environ, ZEB_HOME=str(tmp_path / "base"), HOME=str(home))
    result = subprocess.run(
        [sys.executable, "-m", "zeb.py", "--test"], capture_output=True, text=True, env=env
    )
    assert result.returncode == 0, result.stderr
    assert (tmp_path / "base" / "test" / "input" / "obs").is_dir()
    assert not (tmp_path / "base" / "brev").exists()
    # The set-up lines reach standard error; standard output stays free.
    plugins = home / "zeb" / "plugin"
    assert result.stderr.splitlines() == [
        f"INFO Working structure for mode 'test' ready in {tmp_path / 'base' / 'test'}",
        f"INFO Plug-ins are read from {plugins}",
    ]
    assert result.stdout == ""
    # The plug-in folder made is the one addons imports from, not one below ZEB_HOME.
    assert plugins.is_dir() and not (tmp_path / "base" / "plugin").exists()
    (plugins / "extra.py").write_text("VALUE = 42\n")
    probe = "from zeb.py.addons import try_import_plugin_module as t; print(t('extra').VALUE)"
    result = subprocess.run([sys.executable, "-c", probe], capture_output=True, text=True, env=env)
    assert result.stdout.strip() == "42", result.stderr


@pytest.mark.parametrize("program", ["zeb", "python -m zeb.py"])
def test_help_prints_usage_and_sets_up_nothing(tmp_path, program):
    command = [sys.executable, "-m", "zeb.py", "--help"]
    if program == "zeb":
        command = [str(Path(sys.executable).with_name("zeb")), "--help"]
        if not Path(command[0]).exists():
            pytest.skip("the zeb command is there only when the package is installed")
    env = dict(os.environ, ZEB_HOME=str(tmp_path), HOME=str(tmp_path))
    result = subprocess.run(command, capture_output=True, text=True, env=env)
    assert result.returncode == 0 and result.stderr == ""
    assert result.stdout.startswith("usage: zeb [--test]")
    assert list(tmp_path.iterdir()) == []


def test_setup_failure_reaches_the_runner():
    code = textwrap.dedent(
        """
        import sys, traceback
        import zeb.py.install_brev_links as links
        def broken(mode):
            raise OSError("disk full")
        links.setup_structure = broken
        sys.argv = ["zeb"]
        from zeb.py._host import main
        try:
            main()
        except OSError as e:
            names = [f.name for f in traceback.extract_tb(e.__traceback__)]
            print(e, "init zeb.py.launcher" in names, "zeb.py.launcher" in sys.modules)
        """
    )
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert result.stdout.strip() == "disk full True False", result.stderr
