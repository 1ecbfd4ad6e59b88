"""The entry module: imported it only defines main(); run as the program it sets up a mode."""
import ctypes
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


def run_as_program(env, preexec_fn=None):
    return subprocess.run([sys.executable, "-m", "zeb.py"], capture_output=True, text=True,
                          env=env, preexec_fn=preexec_fn)


@pytest.mark.parametrize("in_the_way", ["home/zeb/brev/input/obs", "home/zeb/plugin", "base"],
                         ids=["a structure folder", "the plug-in folder", "ZEB_HOME"])
def test_a_file_where_a_folder_goes_stops_with_one_line(tmp_path, in_the_way):
    env = {k: v for k, v in os.environ.items() if k != "ZEB_HOME"}
    env["HOME"] = str(tmp_path / "home")
    if in_the_way == "base":
        env["ZEB_HOME"] = str(tmp_path / "base")
    mine = tmp_path / in_the_way
    mine.parent.mkdir(parents=True, exist_ok=True)
    mine.write_text("the user's own file\n")
    before = sorted(p.relative_to(tmp_path) for p in tmp_path.rglob("*"))
    result = run_as_program(env)
    assert (result.returncode, result.stdout) == (1, "")
    assert result.stderr == (f"ERROR Cannot set up the working structure: {mine} is a file, "
                             "where a folder is needed\n")
    # The file is kept, and nothing is made before the stop.
    assert mine.read_text() == "the user's own file\n"
    assert sorted(p.relative_to(tmp_path) for p in tmp_path.rglob("*")) == before


def as_a_user_without_override():
    """Run in the child before the program: root gives up the capabilities that let it write
    where a folder's mode says no (CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH), for the program it
    runs next, so that a read-only folder is read-only to it as to any user."""
    libc = ctypes.CDLL(None, use_errno=True)
    for capability in (1, 2):
        if libc.prctl(24, capability, 0, 0, 0) != 0:  # PR_CAPBSET_DROP
            raise OSError(ctypes.get_errno(), "cannot drop a capability")


def test_a_home_that_cannot_be_written_stops_with_one_line(tmp_path):
    home = tmp_path / "home"
    home.mkdir()
    home.chmod(0o555)
    try:
        preexec_fn = None
        if os.geteuid() == 0:
            preexec_fn = as_a_user_without_override
            try:
                make = "import os, sys; os.mkdir(sys.argv[1])"
                probe = subprocess.run([sys.executable, "-c", make, str(home / "probe")],
                                       preexec_fn=preexec_fn, capture_output=True)
            except subprocess.SubprocessError:
                probe = None
            if probe is None or probe.returncode == 0:
                pytest.skip("run as root, which writes into read-only folders here")
        env = {k: v for k, v in os.environ.items() if k != "ZEB_HOME"}
        env["HOME"] = str(home)
        result = run_as_program(env, preexec_fn)
        assert (result.returncode, result.stdout) == (1, "")
        assert result.stderr == (f"ERROR Cannot set up the working structure: the folder {home} "
                                 "cannot be written (Permission denied)\n")
        assert list(home.iterdir()) == []
    finally:
        home.chmod(0o755)
