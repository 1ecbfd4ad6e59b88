"""The example driver end to end on a small sample, with sockets refused."""
import os
import re
import runpy
import shutil
import stat
import subprocess
import sys
from pathlib import Path

import numpy as np
import pandas as pd
import pytest

REPO = Path(__file__).resolve().parent.parent
DRIVER = REPO / "examples" / "driver.py"
SCRIPT = DRIVER.parent / "run_example.sh"
# A bound against a run that hangs, not a measure of its speed: a small example takes some 80 s
# of processor time, which a machine busy with other work stretches several times over.
EXAMPLE_LIMIT = 900

RUN = """
import runpy, socket, sys
def refuse(*args, **kwargs):
    raise OSError("network used")
socket.socket.connect = refuse
socket.create_connection = refuse
sys.argv = [{driver!r}, "--out", "out", *{args!r}]
runpy.run_path({driver!r}, run_name="__main__")
"""

DATA = "out/zeb/brev/output/data/castnet_SO4_US_"
PLOTS = "out/zeb/brev/output/plots/castnet_SO4_US_"
MATCHED_DATA = "out/zeb/brev/output/data/matched_US_SO4_daily_"
MATCHED_PLOTS = "out/zeb/brev/output/plots/matched_US_SO4_daily_"
# The station runs: the observations, then each experiment's model files.
STATIONS = "out/zeb/brev/output/stations/SO4_"
STATION_RUNS = ("castnet_US_station_locations", "ctl_synth_US", "exp1_synth_US")
PERIOD = "_stations_SO4_20240101-20240102_"
# The collocation run after them, per time average: the collocated table and its side tables,
# maps, figures and statistics.
COLLOCATED = [f"{STATIONS}synth_US{PERIOD}{tavg}_castnet_mod_ctl_exp1_{tavg}"
              for tavg in ("daily", "raw")]
SITES = ("ABT147", "BEL116", "CAT175")
CHARTS = ("Correlation_Metrics", "Descriptive_Statistics", "Error_Metrics")
WRITTEN = {
    "tables": [
        f"{DATA}raw_collocated.csv",
        f"{DATA}raw_collocated.csv.meta.json",
        f"{DATA}raw_collocated_stats.csv",
        f"{DATA}matched.nc",
        f"{DATA}obs_matched.csv",
        *[f"{MATCHED_DATA}{kind}" for kind in
          ("ctl_mod.csv", "exp1_mod.csv", "obs_mod_ctl.csv", "obs_mod_exp1.csv")],
        "out/zeb/brev/output/data/mod_SO4_US_ctl_matched.csv",
        "out/zeb/brev/output/data/mod_SO4_US_exp1_matched.csv",
        *[f"{STATIONS}{run}{part}{ext}" for run in STATION_RUNS
          for part in ("", f"{PERIOD}daily", f"{PERIOD}raw") for ext in (".csv", ".csv.meta.json")],
        *[f"{base}{part}" for base in COLLOCATED
          for part in (".csv", ".csv.meta.json", "_SO4_collocated.csv", "_SO4_ctl.csv",
                       "_SO4_exp1.csv", "_SO4_obs.csv", "_stats.csv")],
    ],
    "plots": [
        # The statistics charts are named from the table they were computed from.
        *[f"{DATA}raw_collocated_stats_plot_{group}.png" for group in
          ("Correlation_Metrics", "Descriptive_Statistics", "Error_Metrics")],
        *[f"{PLOTS}raw_{site}_logFalse_minmax.png" for site in SITES],
        f"{PLOTS}raw_regional_bias.png",
        f"{PLOTS}raw_regional_mean_minmax.png",
        *[f"{MATCHED_PLOTS}{kind}_{exp}.png" for kind in ("BIAS", "SCATTER")
          for exp in ("ctl", "exp1")],
        *[f"{STATIONS}{run}{PERIOD}{tavg}_regional_mean.png" for run in STATION_RUNS
          for tavg in ("daily", "raw")],
        *[f"{base}{part}" for base in COLLOCATED
          for part in (*[f"_{site}_logFalse_minmax.png" for site in SITES], "_regional_bias.png",
                       "_regional_mean_minmax.png", *[f"_stats_plot_{c}.png" for c in CHARTS])],
    ],
    "maps": [
        f"{PLOTS}raw_stations.png",
        f"{PLOTS}raw_val.png",
        "out/zeb/brev/output/plots/matched_model_US_SO4_ctl.png",
        "out/zeb/brev/output/plots/matched_model_US_SO4_exp1.png",
        *[f"{STATIONS}{run}{part}.png" for run in STATION_RUNS
          for part in ("", f"{PERIOD}daily_val", f"{PERIOD}raw_val")],
        *[f"{base}{part}" for base in COLLOCATED for part in (".png", "_val.png")],
    ],
}


def listing(stdout):
    """The closing list of files, as {group: [path, ...]}."""
    lines = re.split(r"^Files written.*:\n", stdout, maxsplit=1, flags=re.M)[1].splitlines()
    groups = {}
    for line in lines:
        if line.startswith("    "):
            groups[group].append(line.strip())
        else:
            group = line.strip().rstrip(":")
            groups[group] = []
    return groups


def run_example(tmp_path, *args):
    env = dict(os.environ, HOME=str(tmp_path / "home"), MPLBACKEND="Agg")
    env.pop("ZEB_HOME", None)
    return subprocess.run(
        [sys.executable, "-c", RUN.format(driver=str(DRIVER), args=list(args))],
        capture_output=True, text=True, env=env, cwd=tmp_path, timeout=EXAMPLE_LIMIT,
    )


def files_below(folder, root):
    return sorted(str(p.relative_to(root)) for p in folder.rglob("*") if p.is_file())


def test_example_runs_on_a_small_sample(tmp_path, offline_cartopy):
    result = run_example(tmp_path, "--stations", "3", "--days", "2", "--plot-formats", "png")
    assert result.returncode == 0, result.stderr[-3000:]
    assert listing(result.stdout) == WRITTEN

    written = sorted(p for paths in WRITTEN.values() for p in paths)
    assert all((tmp_path / p).stat().st_size > 0 for p in written)
    output = tmp_path / "out" / "zeb" / "brev" / "output"
    assert sorted(str(p.relative_to(tmp_path)) for p in output.rglob("*") if p.is_file()) == written
    # Plug-ins live where addons reads them, not in the example's folder.
    assert (tmp_path / "home" / "zeb" / "plugin").is_dir()
    assert not (tmp_path / "out" / "zeb" / "plugin").exists()
    # Written to a pipe, the progress bar leaves one line and no redrawn frames.
    assert "\r" not in result.stdout
    assert sum("Loading observation datasets" in line for line in result.stdout.splitlines()) == 1

    # The reduced sample went through: 3 stations, 2 days of hours, every experiment.
    table = pd.read_csv(tmp_path / f"{DATA}raw_collocated.csv")
    assert table.groupby("site_id").size().to_dict() == {"ABT147": 48, "BEL116": 48, "CAT175": 48}
    stats = pd.read_csv(tmp_path / f"{DATA}raw_collocated_stats.csv")
    assert stats["Experiment"].tolist() == ["obs", "ctl", "exp1"]
    assert stats["Count"].eq(table["SO4_obs"].notna().sum()).all()
    assert stats.set_index("Experiment").loc["ctl", "R"] > 0.9

    # The station runs cover the period the loaded files cover: the same 3 stations on every
    # side, hour by hour from the first day 00:00 to the last day 23:00, and per day one row a
    # station holding every hour the input holds (the models have no gaps).
    observed = pd.concat(pd.read_csv(f) for f in sorted(
        (tmp_path / "out/zeb/brev/input/obs/castnet/2024").glob("castnet_*.csv")))
    observed["day"] = pd.to_datetime(observed["DATEON"]).dt.strftime("%Y-%m-%d 00:00:00")
    present = observed.groupby(["SITE_ID", "day"])["SO4_CONC"].count()
    for run in STATION_RUNS:
        coordinates = pd.read_csv(tmp_path / f"{STATIONS}{run}.csv")
        assert coordinates["site_id"].tolist() == ["ABT147", "BEL116", "CAT175"]
        raw = pd.read_csv(tmp_path / f"{STATIONS}{run}{PERIOD}raw.csv")
        hourly = raw[raw["average_type"] == "raw"]
        assert hourly.groupby("site_id").size().to_dict() == {"ABT147": 48, "BEL116": 48,
                                                              "CAT175": 48}
        assert hourly.groupby("site_id")["time"].max().eq("2024-01-02 23:00:00").all()
        daily = pd.read_csv(tmp_path / f"{STATIONS}{run}{PERIOD}daily.csv")
        daily = daily[daily["average_type"] == "daily"].set_index(["site_id", "time"])
        assert sorted(daily.index) == sorted(present.index)
        wanted = present if run.startswith("castnet") else present * 0 + 24
        assert daily["n_valid"].sort_index().tolist() == wanted.sort_index().tolist()
    model = pd.read_csv(tmp_path / f"{STATIONS}ctl_synth_US{PERIOD}raw.csv")
    assert model["SO4"].between(1e-10, 1e-8).all()   # the model's kg/kg, as the files hold it
    assert model["n_valid"].eq(1).all()

    # The collocation run: observations and both experiments side by side, the models in ug/m3
    # (the model files hold kg/kg), and the statistics of each experiment.
    collocated = pd.read_csv(tmp_path / f"{COLLOCATED[1]}.csv")
    assert collocated.groupby("site_id").size().to_dict() == {site: 48 for site in SITES}
    assert collocated[["SO4_ctl", "SO4_exp1"]].stack().between(0.1, 20).all()
    stats = pd.read_csv(tmp_path / f"{COLLOCATED[1]}_stats.csv")
    assert stats["Experiment"].tolist() == ["obs", "ctl", "exp1"]

    # A second, shorter run in the same folder starts from what it writes itself: the earlier
    # run's files are gone, and every output is in the run's own list. One day is enough for
    # every step, the daily tables and figures included, with no raw warning from the libraries
    # (a daily bias series of one value draws no line and leaves the legend empty).
    earlier = len(files_below(tmp_path / "out", tmp_path)) - 1  # all but the list of them
    assert earlier == len((tmp_path / "out" / ".example-files").read_text().splitlines())
    again = run_example(tmp_path, "--stations", "2", "--days", "1")
    assert again.returncode == 0, again.stderr[-3000:]
    assert (f"INFO Output folder out: cleared the {earlier} files of the previous example "
            "run") in again.stdout
    assert "ERROR" not in again.stdout
    listed = sorted(p for paths in listing(again.stdout).values() for p in paths)
    assert files_below(output, tmp_path) == listed
    one_day = "_stations_SO4_20240101-20240101_"
    daily = pd.read_csv(tmp_path / f"{STATIONS}ctl_synth_US{one_day}daily.csv")
    assert daily.loc[daily["average_type"] == "daily", "n_valid"].tolist() == [24, 24]
    collocated = f"{STATIONS}synth_US{one_day}daily_castnet_mod_ctl_exp1_daily"
    assert {f"{collocated}{part}.png" for part in ("_regional_bias", "_regional_mean_minmax")} \
        <= set(listing(again.stdout)["plots"])
    assert "Warning" not in again.stderr, again.stderr


@pytest.mark.parametrize("formats", ["bogus", "png,jpg,nope"])
def test_unknown_plot_format_is_refused_before_any_work(tmp_path, formats):
    result = run_example(tmp_path, "--plot-formats", formats)
    assert result.returncode == 2
    assert "--plot-formats: matplotlib cannot write" in result.stderr
    assert "png" in result.stderr.splitlines()[-1]  # the formats it can write
    assert not (tmp_path / "out").exists()


def test_files_the_example_did_not_write_are_left_alone_or_named_when_replaced(
        tmp_path, offline_cartopy):
    # Beside the generated inputs, but at names the example neither writes nor loads.
    mine = ["out/notes.txt", "out/zeb/brev/input/mod/ctl/synth_20250101.nc",
            "out/zeb/brev/input/stations/my_stations.csv"]
    # At the names of outputs: a table, a plot, a map.
    replaced = [f"{DATA}obs_matched.csv", f"{MATCHED_PLOTS}BIAS_ctl.png", f"{PLOTS}raw_val.png"]
    for name in mine + replaced:
        (tmp_path / name).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / name).write_text("mine")
    result = run_example(tmp_path, "--stations", "2", "--days", "1")
    assert result.returncode == 0, result.stderr[-3000:]
    lines = result.stdout.splitlines()
    assert lines[0] == (
        "INFO Output folder out: cleared the 0 files of the previous example run; of the 6 files "
        "it did not write, this run names each one it replaces")
    assert sorted(line for line in lines if line.startswith("WARNING Replaced")) == sorted(
        f"WARNING Replaced {name}, which the example did not write" for name in replaced)
    assert "Files written (3 of them in place of files the example did not write):" in lines
    assert set(replaced) <= {p for paths in listing(result.stdout).values() for p in paths}
    assert all((tmp_path / name).read_text() == "mine" for name in mine)
    assert all((tmp_path / name).read_bytes() != b"mine" for name in replaced)
    listed = (tmp_path / "out" / ".example-files").read_text().splitlines()
    assert not {name.removeprefix("out/") for name in mine} & set(listed)
    assert {name.removeprefix("out/") for name in replaced} <= set(listed)
    # The generated inputs are in the list, so the next run clears them.
    assert {"zeb/brev/input/obs/castnet/2024/castnet_20240101.csv",
            "zeb/brev/input/mod/ctl/synth_20231231.nc",
            "zeb/brev/input/stations/castnet_US_stations.csv"} <= set(listed)


@pytest.mark.parametrize("name", [
    "input/obs/castnet/2024/castnet_20240101.csv",   # a sample observation file's name
    "input/obs/castnet/2023/castnet_20240101_v2.csv",  # one the loader would take beside them
    "input/mod/exp1/synth_20231231.nc",               # the model file of the day before
    "input/stations/castnet_US_stations.csv",          # the station list
])
def test_a_file_of_others_among_the_sample_inputs_stops_the_run(tmp_path, name):
    path = tmp_path / "out" / "zeb" / "brev" / name
    path.parent.mkdir(parents=True)
    path.write_text("mine")
    result = run_example(tmp_path, "--stations", "2", "--days", "1")
    assert result.returncode == 1
    [line] = result.stdout.splitlines()
    assert line.startswith(f"ERROR Output folder out: out/zeb/brev/{name} was not written by the "
                           "example but lies where it writes or loads its sample inputs")
    assert files_below(tmp_path / "out", tmp_path) == [f"out/zeb/brev/{name}"]
    assert path.read_text() == "mine"


@pytest.mark.parametrize("calendar", ["noleap", "all_leap", "julian", "360_day", "standard"])
def test_model_files_meet_the_period_by_their_dates_in_every_calendar(tmp_path, calendar):
    import datetime as dt

    import cftime
    import xarray as xr

    open_models = runpy.run_path(str(DRIVER))["open_models"]
    # A day of hours from each start; the period is 1 March 2024. Hour 24 from noon on 28
    # February is 1 March only in a calendar without 29 February.
    starts = {"before": (2, 28), "straddling": (2, 28, 12), "in": (3, 1), "after": (3, 2)}
    paths = []
    for name, start in starts.items():
        first = cftime.datetime(2024, *start, calendar=calendar)
        times = [first + dt.timedelta(hours=h) for h in range(24)]
        path = tmp_path / f"{name}.nc"
        xr.Dataset({"v": ("time", np.arange(24.0))}, coords={"time": times},
                   attrs={"name": name}).to_netcdf(
            path, encoding={"time": {"units": "hours since 2024-01-01", "calendar": calendar}})
        paths.append(path)
    datasets = open_models(paths, dt.date(2024, 3, 1), dt.datetime(2024, 3, 1, 23))
    assert [ds.attrs["name"] for ds in datasets] == (
        ["straddling", "in"] if calendar == "noleap" else ["in"])


def stub(path, text):
    """An executable file of the given text, its folders made."""
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text)
    path.chmod(path.stat().st_mode | stat.S_IXUSR)


@pytest.fixture
def repo(tmp_path):
    """The script and the driver in a repository of their own, whose install is done and whose
    interpreter is this one: only how the script runs the driver is tried there."""
    repo = tmp_path / "repo"
    (repo / "examples").mkdir(parents=True)
    shutil.copy(SCRIPT, repo / "examples")
    shutil.copy(DRIVER, repo / "examples")
    stub(repo / "tools/install-venv.sh", "#!/bin/sh\n")
    stub(repo / ".venv/bin/python", f'#!/bin/sh\nexec "{sys.executable}" "$@"\n')
    return repo


@pytest.mark.parametrize("command, prog", [
    (["bash", "examples/run_example.sh"], "run_example.sh"),
    ([sys.executable, "examples/driver.py"], "driver.py"),
], ids=["script", "driver"])
def test_help_names_the_command_and_the_default_out(tmp_path, repo, command, prog):
    # Typed in another folder: the default is the repository's out/ all the same.
    command = [command[0], str(repo / command[1]), "--help"]
    result = subprocess.run(command, capture_output=True, text=True, cwd=tmp_path, timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith(f"usage: {prog} [-h] [--out OUT]")
    assert f"(default: {repo / 'out'}, the repository's out/)" in " ".join(result.stdout.split())


def test_a_relative_out_is_taken_from_the_callers_folder(tmp_path, repo, offline_cartopy):
    caller = tmp_path / "caller"
    caller.mkdir()
    env = dict(os.environ, HOME=str(tmp_path / "home"))
    env.pop("ZEB_HOME", None)
    cases = [(["--out", "runs/a"], caller / "runs/a", "runs/a"),
             (["--out=runs/b"], caller / "runs/b", "runs/b"),
             ([], repo / "out", str(repo / "out"))]  # the repository's, as before
    # Three folders of their own: the runs go side by side.
    runs = [subprocess.Popen(
        ["bash", str(repo / "examples" / "run_example.sh"), "--stations", "2", "--days", "1",
         *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env, cwd=caller)
        for args, _, _ in cases]
    try:
        results = [run.communicate(timeout=EXAMPLE_LIMIT) for run in runs]
    finally:
        for run in runs:
            run.kill()
            run.wait()
    for run, (stdout, stderr), (_, out, shown) in zip(runs, results, cases):
        assert run.returncode == 0, stderr[-3000:]
        assert f"INFO Output folder {shown}: cleared the 0 files" in stdout
        listed = [p for paths in listing(stdout).values() for p in paths]
        assert listed and all(p.startswith(f"{shown}/zeb/brev/output/") for p in listed)
        assert all((caller / p).is_file() for p in listed)
        assert (out / ".example-files").is_file()
    assert sorted(p.name for p in caller.iterdir()) == ["runs"]
    assert sorted(p.name for p in repo.iterdir()) == [".venv", "examples", "out", "tools"]


def readme_section(title):
    text = (REPO / "README.md").read_text(encoding="utf-8")
    return text.split(f"\n## {title}\n", 1)[1].split("\n## ", 1)[0]


def test_readme_says_where_the_files_of_the_example_go():
    section = readme_section("Two commands")
    rows = dict(re.findall(r"^\| `(out/[^`]*)` \| (.*) \|$", section, re.M))
    formats = {".csv": "csv", ".json": ".meta.json", ".nc": "netcdf", ".png": "png"}
    for path in (p for paths in WRITTEN.values() for p in paths):
        row = rows[max((f for f in rows if path.startswith(f)), key=len)]
        assert formats[Path(path).suffix] in row.lower(), path
        if "_stats_plot_" in path:
            assert "bar charts" in row and "_stats_plot_" in row, path
    # The run writes its sample inputs too, and lists only its outputs.
    [closing] = re.findall(r"The run ends by listing[^.]*\.", " ".join(section.split()))
    assert "not the generated inputs" in closing


def test_readme_development_recipe_tests_with_the_venv(tmp_path):
    # The recipe as written, in a fresh clone with no environment active. The install and the
    # build are stubs; the environment's python notes how the tests were run.
    recipe = [line[4:] for line in readme_section("Development").splitlines()
              if line.startswith("    ")]
    clone, template, log = tmp_path / "clone", tmp_path / "venv", tmp_path / "log"
    (template / "bin").mkdir(parents=True)
    (template / "bin" / "activate").write_text('PATH="$PWD/.venv/bin:$PATH"\n')
    stub(template / "bin" / "python", f'#!/bin/sh\necho "$0 $PYTHONPATH $*" >>"{log}"\n')
    stub(clone / "tools/install-venv.sh", f'#!/bin/sh\ncp -r "{template}" .venv\n')
    stub(clone / "tools/dev-build.sh",
         f'#!/bin/sh\necho "dev-build $(command -v python) $*" >>"{log}"\n')
    result = subprocess.run(["bash", "-e", "-c", "\n".join(recipe)], capture_output=True,
                            text=True, cwd=clone, env={"PATH": "/usr/bin:/bin"}, timeout=60)
    assert result.returncode == 0, result.stderr
    python = clone / ".venv" / "bin" / "python"
    build, tests = log.read_text().splitlines()
    assert re.fullmatch(rf"dev-build {python} (\S+) \w+", build)
    tree = build.split()[2]
    assert re.fullmatch(rf"{python} {tree} -m pytest tests/test_\w+\.py", tests)
