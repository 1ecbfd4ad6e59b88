"""The scripts of tools/ and the two commands of the README on the interpreters users have:
which Python they choose, what they say when there is none to choose, and the environments they
keep or make anew. Stand-in interpreters on a PATH of the system's commands without its Pythons;
nothing is built or downloaded."""
import os
import shutil
import stat
import subprocess
import sys
import time
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parent.parent
BASH = shutil.which("bash")
# A real CPython 3.11: the one under the interpreter running the tests.
REAL = os.path.realpath(sys.executable)
NEEDS = "zeb.py needs CPython 3.11: "
INSTALL_IT = "; install it or set PYTHON=/path/to/python3.11"
UNSET_IT = "; set PYTHON to a CPython 3.11, or unset it"


def executable(path, text):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text)
    path.chmod(path.stat().st_mode | stat.S_IXUSR)
    return path


def stand_in(path, answer):
    """An interpreter that answers what tools/python.sh asks it (implementation, version, base
    prefix) with `answer`, such as "3.12.1" or "PyPy 3.11.9"; None: one that does not run."""
    if answer is None:
        return executable(path, "#!/bin/sh\nexit 3\n")
    impl, version = answer.split() if " " in answer else ("CPython", answer)
    return executable(path, f'#!/bin/sh\necho "{impl} {version} /opt/{impl.lower()}-{version}"\n')


@pytest.fixture(scope="session")
def system_bin(tmp_path_factory):
    """The system's commands, without its Pythons."""
    folder = tmp_path_factory.mktemp("system-bin")
    for source in ("/bin", "/usr/bin"):
        for entry in os.scandir(source):
            if not entry.name.startswith("python") and not os.path.lexists(folder / entry.name):
                (folder / entry.name).symlink_to(entry.path)
    return folder


@pytest.fixture
def pythons(tmp_path, system_bin):
    """pythons({"python3": "3.13.0", ...}, PYTHON=...) gives the environment of a PATH on which
    these stand-ins come before the system's commands."""
    folder = tmp_path / "pythons"
    folder.mkdir()

    def make(found, **env):
        for name, answer in found.items():
            stand_in(folder / name, answer)
        return {"PATH": f"{folder}:{system_bin}", "HOME": str(tmp_path), **env}

    return make


@pytest.fixture
def repo(tmp_path):
    """The scripts in a repository of their own."""
    repo = tmp_path / "repo"
    for part in ("tools", ".ci"):
        shutil.copytree(REPO / part, repo / part)
    (repo / "examples").mkdir()
    shutil.copy(REPO / "examples" / "run_example.sh", repo / "examples")
    shutil.copy(REPO / "pyproject.toml", repo)
    return repo


def choose(env):
    return subprocess.run([BASH, "-c", 'source tools/python.sh; zeb_python; echo "$python"'],
                          capture_output=True, text=True, cwd=REPO, env=env, timeout=30)


def files(folder):
    return sorted(str(p.relative_to(folder)) for p in folder.rglob("*"))


@pytest.mark.parametrize("found, explicit, chosen", [
    ({"python3": "3.11.2"}, None, "pythons/python3"),  # the system's own
    ({"python3": "3.12.1", "python3.11": "3.11.9"}, None, "pythons/python3.11"),
    ({"python3": "3.11.2", "python3.11": "3.11.9"}, None, "pythons/python3.11"),
    ({"python3.11": "3.12.1", "python3": "3.11.2"}, None, "pythons/python3"),  # a name that lies
    # A choice that is made wins: a name on PATH, or a path.
    ({"python3": "3.11.2", "python3.11": "3.11.9"}, "python3", "pythons/python3"),
    ({"python3.11": "3.11.9"}, "{tmp}/elsewhere/python", "elsewhere/python"),
], ids=["system", "python3.11-beside", "both-3.11", "lying-name", "PYTHON-name", "PYTHON-path"])
def test_the_interpreter_is_chosen_by_its_name_and_what_it_says(
        tmp_path, pythons, found, explicit, chosen):
    stand_in(tmp_path / "elsewhere" / "python", "3.11.4")
    env = pythons(found, **({"PYTHON": explicit.format(tmp=tmp_path)} if explicit else {}))
    result = choose(env)
    assert (result.returncode, result.stderr) == (0, "")
    assert result.stdout == f"{tmp_path / chosen}\n"


@pytest.mark.parametrize("found, explicit, line", [
    ({"python3": "3.13.0"}, None,
     "python3 on PATH is 3.13.0 and there is no python3.11" + INSTALL_IT),
    ({}, None, "there is no python3.11 or python3 on PATH" + INSTALL_IT),
    ({"python3.11": "3.12.1", "python3": "3.13.0"}, None,
     "python3.11 on PATH is 3.12.1 and python3 is 3.13.0" + INSTALL_IT),
    ({"python3.11": "3.12.1"}, None,
     "python3.11 on PATH is 3.12.1 and there is no python3" + INSTALL_IT),
    ({"python3": "PyPy 3.11.9"}, None,
     "python3 on PATH is PyPy 3.11.9 and there is no python3.11" + INSTALL_IT),
    ({"python3.11": None, "python3": "3.12.1"}, None,
     "python3.11 on PATH does not run and python3 is 3.12.1" + INSTALL_IT),
    # A choice that is made is kept to, even with a CPython 3.11 on PATH.
    ({"python3.11": "3.11.9", "python3.12": "3.12.1"}, "python3.12",
     "PYTHON=python3.12 is 3.12.1" + UNSET_IT),
    ({"python3.11": "3.11.9"}, "/nowhere/python3.11",
     "PYTHON=/nowhere/python3.11 is not a command" + UNSET_IT),
], ids=["python3-3.13", "none", "lying-name", "lying-name-alone", "pypy", "does-not-run",
        "PYTHON-3.12", "PYTHON-missing"])
def test_without_a_cpython_311_the_install_stops_on_one_line(repo, pythons, found, explicit, line):
    env = pythons(found, **({"PYTHON": explicit} if explicit else {}))
    before = files(repo)
    start = time.monotonic()
    result = subprocess.run([BASH, "tools/install-venv.sh"], capture_output=True, text=True,
                            cwd=repo, env=env, timeout=60)
    assert time.monotonic() - start < 5
    assert (result.returncode, result.stdout, result.stderr) == (1, "", f"{NEEDS}{line}\n")
    assert files(repo) == before


@pytest.mark.parametrize("command", [
    "examples/run_example.sh", ".ci/run", "tools/oldest-venv.sh", "tools/dev-build.sh out",
    "tools/sanitize.sh",
])
def test_each_command_stops_on_the_one_line_before_any_work(repo, pythons, command):
    env = pythons({"python3": "3.13.0"})
    before = files(repo)
    start = time.monotonic()
    result = subprocess.run([BASH, *command.split()], capture_output=True, text=True, cwd=repo,
                            env=env, timeout=60)
    assert time.monotonic() - start < 5
    line = f"{NEEDS}python3 on PATH is 3.13.0 and there is no python3.11{INSTALL_IT}\n"
    assert (result.returncode, result.stdout, result.stderr) == (1, "", line)
    assert files(repo) == before


@pytest.mark.parametrize("venv_python, said", [
    ("3.11.9", None),  # made by the chosen interpreter: kept
    ("3.12.1", "was made by CPython 3.12.1 of /opt/cpython-3.12.1, not by {python} "
               "(CPython 3.11.9 of /opt/cpython-3.11.9): making it anew"),
    ("3.11.2", "was made by CPython 3.11.2 of /opt/cpython-3.11.2, not by {python} "
               "(CPython 3.11.9 of /opt/cpython-3.11.9): making it anew"),
    ("missing", "has no Python that runs: making it anew with {python} "
                "(CPython 3.11.9 of /opt/cpython-3.11.9)"),
], ids=["same", "3.12", "another-3.11", "half-made"])
def test_an_environment_of_another_python_is_removed_with_one_line(
        tmp_path, pythons, venv_python, said):
    env = pythons({"python3.11": "3.11.9"})
    venv = tmp_path / "env"
    (venv / "bin").mkdir(parents=True)
    (venv / "lib-of-its-own").write_text("")
    if venv_python != "missing":
        stand_in(venv / "bin" / "python", venv_python)
    result = subprocess.run(
        [BASH, "-c", f'source tools/python.sh; zeb_python; zeb_python_venv "{venv}"'],
        capture_output=True, text=True, cwd=REPO, env=env, timeout=30)
    assert result.returncode == 0, result.stderr
    if said is None:
        assert result.stderr == ""
        assert (venv / "lib-of-its-own").exists()
    else:
        python = tmp_path / "pythons" / "python3.11"
        assert result.stderr == f"{venv} {said.format(python=python)}\n"
        assert not venv.exists()


def pip(path, log, short_option):
    """A pip that notes its arguments in `log`; without `short_option` it knows no -C, like pip
    before 23.1 (that of a venv of Debian 12's Python)."""
    refuse = "" if short_option else """for arg in "$@"; do
  if [ "$arg" = -C ]; then echo "no such option: -C" >&2; exit 2; fi
done
"""
    return executable(path, f'#!/bin/sh\n{refuse}echo "$*" >>"{log}"\n')


@pytest.fixture
def install(tmp_path, repo, pythons):
    """Runs tools/install-venv.sh in `repo` with python3 and python3.11 on PATH that run a real
    CPython 3.11, whose venv is a link to it and a pip (knowing -C) that notes its arguments in
    pip.log."""
    env = pythons({})
    made_pip = pip(tmp_path / "made-pip", tmp_path / "pip.log", True)
    for name in ("python3", "python3.11"):
        executable(tmp_path / "pythons" / name, f"""#!/bin/sh
if [ "$1 $2" = "-m venv" ]; then
  mkdir -p "$3/bin" && ln -s "{REAL}" "$3/bin/python" && cp "{made_pip}" "$3/bin/pip"
  exit
fi
exec "{REAL}" "$@"
""")

    def run():
        return subprocess.run([BASH, "tools/install-venv.sh"], capture_output=True, text=True,
                              cwd=repo, env=env, timeout=60)

    return run


def pip_calls(tmp_path):
    """pip's calls: its arguments, the build settings taken out as (settings, the rest)."""
    calls = []
    for line in (tmp_path / "pip.log").read_text().splitlines():
        args, settings = line.split(), []
        while set(args) & {"-C", "--config-settings"}:
            at = next(i for i, arg in enumerate(args) if arg in ("-C", "--config-settings"))
            settings.append(args[at + 1])
            del args[at:at + 2]
        calls.append((settings, args))
    return calls


UP_TO_DATE = "zeb.py in .venv is up to date with the sources; no rebuild.\n"


@pytest.mark.parametrize("short_option", [False, True], ids=["pip-23.0.1", "recent-pip"])
def test_install_rebuilds_with_the_pip_of_its_venv_then_skips_while_unchanged(
        tmp_path, repo, install, short_option):
    venv = repo / ".venv"
    (venv / "bin").mkdir(parents=True)
    (venv / "bin" / "python").symlink_to(REAL)
    pip(venv / "bin" / "pip", tmp_path / "pip.log", short_option)
    (venv / ".zeb-install-stamp").write_text("of older sources\n")
    first = install()
    assert first.returncode == 0, first.stderr
    assert first.stderr.splitlines()[0] == (
        "Sources changed since the last install: rebuilding what changed into .venv ...")
    (_, requirements), build = pip_calls(tmp_path)
    assert requirements[:3] == ["install", "-q", "-r"]
    assert build == (["cmake.define.ZEB_BUILD_TEST_PROBE=ON"],
                     ["install", "-v", "--no-build-isolation", ".[test]"])
    again = install()
    assert (again.returncode, again.stderr) == (0, UP_TO_DATE)
    assert len(pip_calls(tmp_path)) == 2


def test_install_makes_anew_a_venv_another_python_made(tmp_path, repo, install):
    # Left by a 3.12 that was python3: installed, stamp and all.
    venv = repo / ".venv"
    stand_in(venv / "bin" / "python", "3.12.1")
    pip(venv / "bin" / "pip", tmp_path / "pip.log", True)
    (venv / ".zeb-install-stamp").write_text("of the 3.12\n")
    first = install()
    assert first.returncode == 0, first.stderr
    real = subprocess.run([REAL, "-c", "import platform, sys; "
                                       "print(platform.python_version(), sys.base_prefix)"],
                          capture_output=True, text=True, check=True)
    version, prefix = real.stdout.split()
    assert first.stderr.splitlines()[:2] == [
        f".venv was made by CPython 3.12.1 of /opt/cpython-3.12.1, not by "
        f"{tmp_path / 'pythons' / 'python3.11'} (CPython {version} of {prefix}): making it anew",
        "Building zeb.py into .venv (the first build takes a minute or two) ..."]
    assert os.readlink(venv / "bin" / "python") == REAL
    assert len(pip_calls(tmp_path)) == 2
    again = install()
    assert (again.returncode, again.stderr) == (0, UP_TO_DATE)
