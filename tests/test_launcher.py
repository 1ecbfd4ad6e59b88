"""The entry module: imported it only defines main(); run as the program it sets up a mode."""
import os
import subprocess
import sys
import textwrap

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
    env = dict(os.environ, ZEB_HOME=str(tmp_path))
    result = subprocess.run(
        [sys.executable, "-m", "zeb.py", "--test"], capture_output=True, text=True, env=env
    )
    assert result.returncode == 0, result.stderr
    assert (tmp_path / "test" / "input" / "obs").is_dir()
    assert (tmp_path / "plugin").is_dir()
    assert not (tmp_path / "brev").exists()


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
