"""Statistics: per-experiment, observation-row and regional tables, Pearson helpers, bar charts
and the summary file."""
import collections
import copy
import functools
import glob
import json
import math
import os
import re
import subprocess
import sys
import textwrap
from fractions import Fraction

import matplotlib.pyplot as plt
import numpy as np
import pandas as pd
import pytest
import scipy.stats
import xarray as xr
from PIL import Image

import zeb.py.statistics as statistics
from zeb.py.statistics import (
    compute_pearson_r,
    compute_pearson_r2,
    compute_pearson_r_with_shift,
    compute_pearson_r_with_shift2,
    compute_regional_statistics,
    compute_regional_statistics_from_collocated_dict,
    compute_statistics_from_collocated_df,
    compute_statistics_from_collocated_df_with_obs_entry,
    plot_statistics,
    save_stats,
)
from failing_writes import OLD_TABLE, UNWRITABLE, files_under, write_then_interrupt
from unprivileged import run_unprivileged

NAN = float("nan")
COLUMNS = ["Experiment", "R", "R2", "RMSE", "MB", "Bias", "STD_dev", "Mean", "Min", "Max",
           "Average", "Median", "Count", "SID", "NAME", "LAT", "LON", "ELE", "Variable",
           "SDATE", "EDATE", "plAVG"]
SHORT_COLUMNS = ["Experiment", "Count"] + COLUMNS[1:12] + COLUMNS[13:]
NUMBERS = ["R", "R2", "RMSE", "MB", "Bias", "STD_dev", "Mean", "Min", "Max", "Average",
           "Median", "Count"]
STAR = "*" * 24


def is_datetime(column):
    return pd.api.types.is_datetime64_any_dtype(column)


def start(name):
    return ("DEBUG", f"Start: {STAR} {name} {STAR}")


def end(name):
    return ("DEBUG", f"End:   {STAR} {name} {STAR}")


def hours(n, first="2024-01-01"):
    return pd.date_range(first, periods=n, freq="h")


def reference(obs, mod, has_time=None):
    """The statistics of one experiment, straight from numpy."""
    obs, mod = np.asarray(obs, float), np.asarray(mod, float)
    keep = ~np.isnan(obs) & ~np.isnan(mod)
    if has_time is not None:
        keep &= has_time
    x, y = obs[keep], mod[keep]
    n = len(x)
    if n < 3:
        return dict.fromkeys(NUMBERS[:-1], NAN) | {"Count": n}
    constant = np.all(x == x[0]) or np.all(y == y[0])
    r = NAN if constant else np.corrcoef(x, y)[0, 1]
    return {"R": r, "R2": r * r, "RMSE": np.sqrt(np.mean((y - x) ** 2)), "MB": np.mean(y - x),
            "Bias": np.mean(x - y), "STD_dev": np.std(x - y), "Mean": np.mean(y),
            "Min": np.min(y), "Max": np.max(y), "Average": np.mean(y), "Median": np.median(y),
            "Count": n}


def obs_reference(obs, has_time=None):
    obs = np.asarray(obs, float)
    keep = ~np.isnan(obs) if has_time is None else ~np.isnan(obs) & has_time
    v = obs[keep]
    return dict.fromkeys(["R", "R2", "RMSE", "MB", "Bias"], NAN) | {
        "STD_dev": np.std(v), "Mean": np.mean(v), "Min": np.min(v), "Max": np.max(v),
        "Average": np.mean(v), "Median": np.median(v), "Count": len(v)}


def assert_numbers(row, expected, rel=1e-12):
    for name, want in expected.items():
        got = row[name]
        if np.isnan(want):
            assert np.isnan(got), name
        else:
            assert got == pytest.approx(want, rel=rel, abs=1e-12), name
    assert row["Count"] == expected["Count"] and float(row["Count"]).is_integer()


# ---------------------------------------------------------------------------------------------
# Module surface

FUNCTIONS = ["plot_statistics", "compute_regional_statistics",
             "compute_regional_statistics_from_collocated_dict",
             "compute_statistics_from_collocated_df",
             "compute_statistics_from_collocated_df_with_obs_entry", "compute_pearson_r",
             "compute_pearson_r_with_shift", "compute_pearson_r_with_shift2",
             "compute_pearson_r2", "save_stats"]


def test_module_binds_its_imports_and_ten_functions_in_order():
    import cftime
    import csv
    import glob as glob_module
    import logging
    import time

    functions = [k for k, v in vars(statistics).items() if type(v).__name__ == "zeb_function"]
    assert functions == FUNCTIONS
    assert (statistics.os, statistics.re, statistics.csv, statistics.sys) == (os, re, csv, sys)
    assert (statistics.glob, statistics.time, statistics.cftime) == (glob_module, time, cftime)
    assert (statistics.logging, statistics.np, statistics.pd) == (logging, np, pd)
    assert (statistics.xr, statistics.plt) == (xr, plt)
    assert statistics.pearsonr is scipy.stats.pearsonr


DOCS = {
    "compute_statistics_from_collocated_df": [
        "compute_statistics_from_collocated_df(df: pd.DataFrame, dict station_metadata: dict, "
        "str variable: str, list experiments: list, str tavg: str, debug: bool = False) -> "
        "pd.DataFrame",
        "",
        "Compute statistics from collocated observation-model DataFrame (already merged and "
        "saved).",
        "",
        "Args:",
        "    df (pd.DataFrame): DataFrame containing at least 'time', 'variable_obs', and "
        "'variable_<exp>' columns.",
        "    station_metadata (dict): Metadata for the station, including SID, NAME, LAT, LON, "
        "ELE, SDATE, EDATE.",
        '    variable (str): Variable name (e.g., "NH4_CONC").',
        "    experiments (list): List of experiment names corresponding to columns.",
        "    tavg (str): Averaging period used (e.g., 'hourly', 'daily').",
        "    debug (bool): Enable verbose logging.",
        "",
        "Returns:",
        "    pd.DataFrame: DataFrame with computed statistics per experiment.",
    ],
    "compute_statistics_from_collocated_df_with_obs_entry": [
        "compute_statistics_from_collocated_df_with_obs_entry(df: pd.DataFrame, dict "
        "station_metadata: dict, str variable: str, list experiments: list, str tavg: str, "
        "debug: bool = False) -> pd.DataFrame",
        "",
        "Extension of compute_statistics_from_collocated_df that includes a separate row for "
        "observations (obs).",
        "Observation stats include univariate metrics only.",
        "",
        "Returns:",
        "    pd.DataFrame: Statistics including a row for 'obs' and one per model experiment.",
    ],
    "compute_regional_statistics": [
        "compute_regional_statistics(dict data: dict, str variable: str, str tavg: str, debug: "
        "bool = False) -> pd.DataFrame",
        "",
        "Computes regional (merged across all stations) statistics while preserving the output "
        "format",
        "of compute_statistics_from_collocated_df.",
        "",
        "Args:",
        "    data (dict): site_id \u2192 station data dictionary.",
        "    variable (str): Variable name (e.g., 'HNO3').",
        "    tavg (str): Averaging string (e.g., 'weekly').",
        "    debug (bool): Enable logging.",
        "",
        "Returns:",
        "    pd.DataFrame: DataFrame with one row per experiment (regional stats).",
    ],
    "compute_regional_statistics_from_collocated_dict": [
        "compute_regional_statistics_from_collocated_dict(dict data: dict, str variable: str, "
        "str tavg: str, debug: bool = False) -> pd.DataFrame",
        "",
        "Compute regional statistics from collocated site-wise data dictionary.",
        "Each experiment is aggregated across all stations.",
        "",
        "Args:",
        "    data (dict): site_id \u2192 station data (with obs and model time series).",
        "    variable (str): Variable name prefix.",
        "    tavg (str): Averaging descriptor (e.g. 'weekly').",
        "    debug (bool): Enable debug logging.",
        "",
        "Returns:",
        "    pd.DataFrame: One row per experiment with regional statistics.",
    ],
    "plot_statistics": [
        "plot_statistics(stats_file, output_file, save_plot_formats, debug)",
        "",
        "Plots grouped model statistics from the computed statistics file.",
        "",
        "Parameters:",
        "    stats_file (str): Path to the CSV file containing computed statistics.",
        "    output_file (str): Base path of the output file (without suffix), to append "
        "_<group>.ext.",
        "    save_plot_formats (str): File extension for the plots (e.g., 'png').",
    ],
    "compute_pearson_r": ["compute_pearson_r(obs, mod)"],
    "compute_pearson_r_with_shift": [
        "compute_pearson_r_with_shift(obs_series, mod_series, shift=0)",
        "",
        "Shift obs time series and recompute Pearson R.",
    ],
    "compute_pearson_r_with_shift2": [
        "compute_pearson_r_with_shift2(obs_vals, mod_vals, shift=0)",
        "",
        "Computes Pearson correlation coefficient manually with an optional time shift.",
        "",
        "Parameters:",
        "    obs_vals (array): Observed values.",
        "    mod_vals (array): Modeled values.",
        "    shift (int): Number of time steps to shift (positive shifts forward, negative "
        "shifts backward).",
        "",
        "Returns:",
        "    float: Pearson correlation coefficient",
    ],
    "compute_pearson_r2": [
        "compute_pearson_r2(obs_vals, mod_vals)",
        "",
        "Computes Pearson correlation coefficient manually.",
    ],
    "save_stats": [
        "save_stats(stats, output_csv)",
        "",
        "Saves statistics of model values and observations for selected stations to a CSV "
        "file.",
    ],
}

DEFAULTS = {
    "plot_statistics": None,
    "compute_regional_statistics": (False,),
    "compute_regional_statistics_from_collocated_dict": (False,),
    "compute_statistics_from_collocated_df": (False,),
    "compute_statistics_from_collocated_df_with_obs_entry": (False,),
    "compute_pearson_r": None,
    "compute_pearson_r_with_shift": (0,),
    "compute_pearson_r_with_shift2": (0,),
    "compute_pearson_r2": None,
    "save_stats": None,
}


@pytest.mark.parametrize("name", FUNCTIONS)
def test_function_identity(name):
    fn = getattr(statistics, name)
    assert fn.__doc__ == "\n".join(DOCS[name])
    assert fn.__defaults__ == DEFAULTS[name]
    assert (fn.__name__, fn.__qualname__, fn.__module__) == (name, name, "zeb.py.statistics")


def small_frame():
    return pd.DataFrame({"time": hours(3).astype(str), "O3_obs": [1.0, 2.0, 3.0],
                         "O3_a": [1.0, 2.0, 4.0]})


@pytest.mark.parametrize(
    "fn, args, message",
    [
        (compute_statistics_from_collocated_df,
         lambda: (small_frame(), collections.OrderedDict(), "O3", ["a"], "h"),
         "Argument 'station_metadata' has incorrect type (expected dict, got OrderedDict). "
         "Subclasses of built-in types are not accepted here."),
        (compute_statistics_from_collocated_df, lambda: (small_frame(), {}, None, ["a"], "h"),
         "Argument 'variable' has incorrect type (expected str, got NoneType)"),
        (compute_statistics_from_collocated_df_with_obs_entry,
         lambda: (small_frame(), {}, "O3", ("a",), "h"),
         "Argument 'experiments' has incorrect type (expected list, got tuple)"),
        (compute_statistics_from_collocated_df_with_obs_entry,
         lambda: (small_frame(), {}, "O3", ["a"], b"h"),
         "Argument 'tavg' has incorrect type (expected str, got bytes)"),
        (compute_regional_statistics, lambda: (collections.defaultdict(dict), "O3", "h"),
         "Argument 'data' has incorrect type (expected dict, got defaultdict). "
         "Subclasses of built-in types are not accepted here."),
        (compute_regional_statistics, lambda: ({}, "O3", None),
         "Argument 'tavg' has incorrect type (expected str, got NoneType)"),
        (compute_regional_statistics_from_collocated_dict, lambda: ([], "O3", "h"),
         "Argument 'data' has incorrect type (expected dict, got list)"),
    ],
)
def test_declared_types_are_checked_before_any_work(fn, args, message, root_log):
    values = args()
    frame = values[0] if isinstance(values[0], pd.DataFrame) else None
    with pytest.raises(TypeError) as err:
        fn(*values, debug=True)
    assert str(err.value) == message
    assert root_log() == []
    if frame is not None:
        assert not is_datetime(frame["time"])  # time column not converted


# ---------------------------------------------------------------------------------------------
# Per-experiment statistics: numbers against numpy


def series_case(kind, rng):
    n = 40
    obs = rng.normal(30, 8, n)
    mod = obs * 0.8 + rng.normal(5, 4, n)
    has_time = np.ones(n, bool)
    if kind == "gaps in obs":
        obs[rng.random(n) < 0.3] = np.nan
    elif kind == "gaps in model":
        mod[rng.random(n) < 0.3] = np.nan
    elif kind == "gaps in both":
        obs[rng.random(n) < 0.25] = np.nan
        mod[rng.random(n) < 0.25] = np.nan
        has_time[[2, 17]] = False
    elif kind == "constant model":
        mod[:] = 7.5
    elif kind == "constant obs":
        obs[:] = 3.0
    elif kind == "single pair":
        obs[1:] = np.nan
    elif kind == "two pairs":
        mod[2:] = np.nan
    elif kind == "three pairs":
        obs[3:] = np.nan
    elif kind == "all obs missing":
        obs[:] = np.nan
    elif kind == "all model missing":
        mod[:] = np.nan
    elif kind == "no time":
        has_time[:] = False
    return obs, mod, has_time


CASES = ["complete", "gaps in obs", "gaps in model", "gaps in both", "constant model",
         "constant obs", "single pair", "two pairs", "three pairs", "all obs missing",
         "all model missing", "no time"]


@pytest.mark.filterwarnings("ignore::scipy.stats.ConstantInputWarning")
@pytest.mark.parametrize("kind", CASES)
def test_numbers_match_numpy(kind):
    rng = np.random.default_rng(CASES.index(kind))
    obs, mod, has_time = series_case(kind, rng)
    times = pd.Series(hours(len(obs)))
    times[~has_time] = pd.NaT
    df = pd.DataFrame({"time": times, "O3_obs": obs, "O3_exp": mod}).sample(frac=1,
                                                                           random_state=1)
    table = compute_statistics_from_collocated_df(df, {}, "O3", ["exp"], "daily")
    assert len(table) == 1
    assert_numbers(table.iloc[0], reference(obs, mod, has_time))

    table = compute_statistics_from_collocated_df_with_obs_entry(df, {}, "O3", ["exp"], "daily")
    if np.any(~np.isnan(obs) & has_time):
        assert list(table.columns) == COLUMNS
        assert list(table["Experiment"]) == ["obs", "exp"]
        assert_numbers(table.iloc[0], obs_reference(obs, has_time))
    else:  # no observation row: the experiment's short row leads
        assert list(table.columns) == SHORT_COLUMNS
        assert list(table["Experiment"]) == ["exp"]
    assert_numbers(table.iloc[-1], reference(obs, mod, has_time))


def test_constant_series_warns_like_pearsonr():
    df = pd.DataFrame({"time": hours(4), "O3_obs": [1.0, 2.0, 3.0, 5.0],
                       "O3_flat": [2.0] * 4})
    with pytest.warns(scipy.stats.ConstantInputWarning):
        row = compute_statistics_from_collocated_df(df, {}, "O3", ["flat"], "h").iloc[0]
    assert np.isnan(row["R"]) and np.isnan(row["R2"])
    assert row["Min"] == row["Max"] == row["Mean"] == row["Median"] == 2.0
    assert row["RMSE"] == pytest.approx(np.sqrt(np.mean((2.0 - df["O3_obs"]) ** 2)))


def test_statistics_stay_accurate_far_from_zero():
    # A spread of about 1 on values of 1e8: sums of squares would lose every digit.
    rng = np.random.default_rng(5)
    obs = 1e8 + rng.normal(0, 1, 20_000)
    mod = obs + rng.normal(0.5, 0.3, obs.size)
    df = pd.DataFrame({"time": hours(obs.size), "X_obs": obs, "X_m": mod})
    table = compute_statistics_from_collocated_df_with_obs_entry(df, {}, "X", ["m"], "h")
    assert_numbers(table.iloc[0], obs_reference(obs), rel=1e-9)
    assert_numbers(table.iloc[1], reference(obs, mod), rel=1e-9)


FAR_APART = ["equal differences", "random", "observations far from zero"]


@functools.cache
def far_apart(kind, n):
    """Observations and model values that lie far apart against their spread (a mean of
    about 1e6 with a spread of 1e-9, within some 10 units in the last place), with what
    their statistics must be: the means as fsum gives them and the spreads worked out
    exactly before the root."""
    rng = np.random.default_rng([FAR_APART.index(kind), n])
    if kind == "equal differences":
        obs, mod = np.full(n, 0.001), np.full(n, 1e6)
    else:
        obs = 0.001 + 1e-9 * rng.standard_normal(n)
        mod = 1e6 + 1e-9 * rng.standard_normal(n)
        if kind == "observations far from zero":
            obs, mod = mod, obs

    def spread(v):
        exact = [Fraction(x) for x in v]
        mean = sum(exact) / n
        return math.sqrt(sum((x - mean) ** 2 for x in exact) / n)

    return obs, mod, {"MB": math.fsum(mod - obs) / n, "Mean": math.fsum(mod) / n,
                      "STD_dev": spread(obs - mod), "obs Mean": math.fsum(obs) / n,
                      "obs STD_dev": spread(obs)}


def assert_spread(got, exact, mean):
    if exact == 0:  # every value equal: no spread but the rounding of the mean's
        assert got <= 1e-15 * abs(mean)
    else:
        assert got == pytest.approx(exact, rel=0.01)


def assert_within_ulps(got, want, ulps=2):
    assert abs(got - want) <= ulps * math.ulp(want), (got, want)


@pytest.mark.filterwarnings("ignore::scipy.stats.ConstantInputWarning")
@pytest.mark.filterwarnings("ignore::scipy.stats.NearConstantInputWarning")
@pytest.mark.parametrize("n", [1_000, 30_000])
@pytest.mark.parametrize("kind", FAR_APART)
@pytest.mark.parametrize("route", ["frame", "frame with obs row", "region",
                                   "region through the builders", "dictionary variant"])
def test_means_keep_their_digits_far_from_the_spread(route, kind, n, monkeypatch):
    """Every mean that a spread is formed around keeps its digits where the values lie far
    from each other against their spread: summed plainly, MB and the means drift by tens of
    units in the last place and STD_dev, formed around them, comes out several times too
    large, or not zero where every difference is equal."""
    obs, mod, want = far_apart(kind, n)
    if route.startswith("frame"):
        df = pd.DataFrame({"time": hours(n), "V_obs": obs, "V_m": mod})
        builder = (compute_statistics_from_collocated_df_with_obs_entry if "obs" in route
                   else compute_statistics_from_collocated_df)
        table = builder(df, {}, "V", ["m"], "h")
    else:
        if route == "region through the builders":
            original = statistics.compute_pearson_r
            monkeypatch.setattr(statistics, "compute_pearson_r", lambda o, m: original(o, m))
        regional = (compute_regional_statistics_from_collocated_dict
                    if route == "dictionary variant" else compute_regional_statistics)
        table = regional({"s": station(hours(n), obs, m=mod)}, "V", "h")
    with_obs = route in ("frame with obs row", "region", "region through the builders")
    assert list(table["Experiment"]) == (["obs", "m"] if with_obs else ["m"])
    row = table.iloc[-1]
    assert_within_ulps(row["MB"], want["MB"])
    assert row["Bias"] == -row["MB"]
    assert_within_ulps(row["Mean"], want["Mean"])
    assert_spread(row["STD_dev"], want["STD_dev"], row["MB"])
    if with_obs:
        assert_within_ulps(table.loc[0, "Mean"], want["obs Mean"])
        assert_spread(table.loc[0, "STD_dev"], want["obs STD_dev"], table.loc[0, "Mean"])

EXTREME = {
    "an outlier of 1e200": ([1e200, 1.0, 2.0, 3.0, 4.0], [1.0, 2.0, 3.0, 5.0, 4.0]),
    "near 1e160": ([1e160, 2e160, 3e160, 5e160], [1.0, 2.0, 3.0, 4.0]),
    "near 1e-170": ([1e-170, 2e-170, 3e-170, 5e-170], [1.0, 2.0, 3.0, 4.0]),
    "1e-170 against 1e200": ([1e-170, 2e-170, 3e-170, 5e-170], [1e200, 3e200, 2e200, 4e200]),
    # The library's own norm overflows here: it is given the values scaled by 2**-1000.
    "near the largest double": ([1.5e308, -1.5e308, 1e308, -1e308], [1.0, -2.0, 0.5, -1.0]),
    "ordinary": (list(np.random.default_rng(4).normal(30, 8, 60)),
                 list(np.random.default_rng(5).normal(25, 9, 60))),
}


@pytest.mark.parametrize("route", ["frame", "region"])
@pytest.mark.parametrize("case", EXTREME)
def test_correlation_at_any_magnitude(case, route):
    """R stays scipy's where the squares of the deviations leave the range of doubles."""
    obs, mod = EXTREME[case]
    scale = 2.0 ** -1000 if case == "near the largest double" else 1.0
    expected = scipy.stats.pearsonr(np.multiply(obs, scale), mod)[0]
    if route == "frame":
        df = pd.DataFrame({"time": hours(len(obs)), "V_obs": obs, "V_m": mod})
        row = compute_statistics_from_collocated_df(df, {}, "V", ["m"], "h").iloc[0]
    else:
        row = compute_regional_statistics({"s": station(hours(len(obs)), obs, m=mod)}, "V",
                                          "h").iloc[1]
    assert row["R"] == pytest.approx(expected, rel=1e-12)
    assert row["R2"] == pytest.approx(expected ** 2, rel=1e-12)


def test_full_row_identities():
    rng = np.random.default_rng(2)
    df = pd.DataFrame({"time": hours(50), "O3_obs": rng.normal(size=50),
                       "O3_m": rng.normal(size=50)})
    row = compute_statistics_from_collocated_df(df, {}, "O3", ["m"], "h").iloc[0]
    assert row["MB"] == -row["Bias"]
    assert row["RMSE"] ** 2 == pytest.approx(row["MB"] ** 2 + row["STD_dev"] ** 2)
    assert row["Mean"] == row["Average"]


def many_values(kind, n, rng):
    """n values of a kind that takes the median of a long series down one of its routes."""
    if kind == "normal":
        return rng.normal(40, 15, n)
    if kind == "ties":
        return rng.integers(0, 50, n).astype(float)
    if kind == "two clusters":  # the middle ranks fall in buckets far apart
        v = np.concatenate([rng.normal(-100, 1, n // 2), rng.normal(100, 1, n - n // 2)])
        return rng.permutation(v)
    if kind == "one outlier":  # nearly every value in one bucket
        v = rng.normal(40, 15, n)
        v[7] = 1e300
        return v
    if kind == "infinite":
        v = rng.normal(40, 15, n)
        v[[3, 9]] = [np.inf, -np.inf]
        return v
    if kind == "constant":
        return np.full(n, 2.5)
    if kind == "signed zeros in the middle":
        v = np.concatenate([-rng.random(n // 3) - 1, np.zeros(n // 6), -np.zeros(n // 6),
                            rng.random(n - n // 3 - 2 * (n // 6)) + 1])
        return rng.permutation(v)
    raise ValueError(kind)


@pytest.mark.filterwarnings("ignore::scipy.stats.ConstantInputWarning")
@pytest.mark.parametrize("n", [40_001, 40_000])
@pytest.mark.parametrize("kind", ["normal", "ties", "two clusters", "one outlier", "infinite",
                                  "constant", "signed zeros in the middle"])
@pytest.mark.parametrize("route", ["frame", "region"])
def test_median_of_a_long_series_is_numpys(route, kind, n):
    """Long series take their median from value buckets where they can; it is numpy's median
    exactly, whatever the distribution."""
    rng = np.random.default_rng(n)
    obs = many_values(kind, n, rng)
    mod = rng.permutation(obs)
    mod[rng.random(n) < 0.02] = np.nan
    if route == "frame":
        df = pd.DataFrame({"time": hours(n), "V_obs": obs, "V_m": mod})
        table = compute_statistics_from_collocated_df_with_obs_entry(df, {}, "V", ["m"], "h")
    else:
        table = compute_regional_statistics({"s": station(hours(n), obs, m=mod)}, "V", "h")
    assert list(table["Experiment"]) == ["obs", "m"]
    with np.errstate(invalid="ignore"):  # numpy's mean of -inf and inf
        assert table.loc[0, "Median"] == np.median(obs)
        assert table.loc[1, "Median"] == np.median(mod[~np.isnan(mod)])
    assert table["Count"].tolist() == [n, np.count_nonzero(~np.isnan(mod))]


# ---------------------------------------------------------------------------------------------
# Per-experiment statistics: table layout


def test_short_first_experiment_puts_count_second():
    df = pd.DataFrame({"time": hours(10), "V_obs": np.arange(10.0),
                       "V_few": [1.0, 2.0] + [NAN] * 8, "V_many": np.arange(10.0) ** 2})
    meta = {"SID": "S1", "NAME": "Here", "LAT": 1.5, "LON": 2.5, "ELE": 3, "SDATE": "a",
            "EDATE": "b", "other": "ignored"}
    table = compute_statistics_from_collocated_df(df, meta, "V", ["few", "many"], "monthly")
    assert list(table.columns) == SHORT_COLUMNS
    assert list(table["Count"]) == [2, 10]
    assert table["R"].isna().tolist() == [True, False]
    assert table.loc[0, ["SID", "NAME", "LAT", "LON", "ELE", "Variable", "SDATE", "EDATE",
                         "plAVG"]].tolist() == ["S1", "Here", 1.5, 2.5, 3, "V", "a", "b",
                                                "monthly"]

    table = compute_statistics_from_collocated_df_with_obs_entry(df, meta, "V", ["few", "many"],
                                                                 "monthly")
    assert list(table.columns) == COLUMNS
    assert list(table.index) == [0, 1, 2]
    assert list(table["Experiment"]) == ["obs", "few", "many"]
    assert list(table["Count"]) == [10, 2, 10]


def test_empty_metadata_gives_none_and_number_experiment_names():
    df = pd.DataFrame({"time": hours(4), "V_obs": [1.0, 2.0, 3.0, 5.0],
                       "V_3": [1.0, 3.0, 2.0, 4.0]})
    table = compute_statistics_from_collocated_df(df, {}, "V", [3, 3], "h")
    assert list(table["Experiment"]) == [3, 3]
    for key in ["SID", "NAME", "LAT", "LON", "ELE", "SDATE", "EDATE"]:
        assert table[key].tolist() == [None, None]
    assert table["Variable"].tolist() == ["V", "V"] and table["plAVG"].tolist() == ["h", "h"]


def test_missing_model_columns_are_skipped_with_a_warning(root_log):
    df = pd.DataFrame({"time": hours(3), "V_obs": [1.0, 2.0, 3.0]})
    table = compute_statistics_from_collocated_df(df, {}, "V", ["x", "y"], "h")
    assert table.shape == (0, 0)
    assert root_log() == [("WARNING", "V_x not found in DataFrame. Skipping."),
                          ("WARNING", "V_y not found in DataFrame. Skipping.")]
    table = compute_statistics_from_collocated_df_with_obs_entry(df, {}, "V", [], "h")
    assert list(table.columns) == COLUMNS and list(table["Experiment"]) == ["obs"]
    row = compute_statistics_from_collocated_df_with_obs_entry(
        df.iloc[:1], {}, "V", [], "h").iloc[0]
    assert (row["STD_dev"], row["Min"], row["Max"], row["Median"], row["Count"]) == (
        0.0, 1.0, 1.0, 1.0, 1)


def test_time_column_is_converted_in_place_and_rows_keep_their_order():
    df = pd.DataFrame({"time": ["2024-01-03", "2024-01-01", "2024-01-02"],
                       "V_obs": [1.0, 2.0, 3.0], "V_a": [2.0, 1.0, 5.0]})
    before = df.drop(columns="time").copy()
    compute_statistics_from_collocated_df_with_obs_entry(df, {}, "V", ["a"], "h")
    assert df["time"].tolist() == [pd.Timestamp("2024-01-03"), pd.Timestamp("2024-01-01"),
                                   pd.Timestamp("2024-01-02")]
    pd.testing.assert_frame_equal(df.drop(columns="time"), before)


@pytest.mark.parametrize(
    "frame, error, converted",
    [
        (pd.DataFrame({"V_obs": [1.0]}), KeyError, False),
        (pd.DataFrame({"time": ["not a time"], "V_obs": [1.0]}), ValueError, False),
        (pd.DataFrame({"time": ["2024-01-01"], "V_a": [1.0]}), ValueError, True),
    ],
)
def test_builder_failures(frame, error, converted, root_log):
    with pytest.raises(error) as err:
        compute_statistics_from_collocated_df_with_obs_entry(frame, {}, "V", ["a"], "h", True)
    if error is ValueError and converted:
        assert str(err.value) == "Observation column 'V_obs' not found in DataFrame."
        assert root_log() == [start("compute_statistics_from_collocated_df_with_obs_entry"),
                              start("compute_statistics_from_collocated_df")]
    if "time" in frame:
        assert is_datetime(frame["time"]) == converted


def test_replaced_correlation_gets_the_pairs_in_time_order(monkeypatch):
    seen = []

    def spy(obs, mod):
        seen.append((list(obs), list(mod)))
        return 0.5

    monkeypatch.setattr(statistics, "compute_pearson_r", spy)
    df = pd.DataFrame({"time": ["2024-01-04", "2024-01-02", None, "2024-01-01", "2024-01-03"],
                       "V_obs": [4.0, 2.0, 9.0, 1.0, NAN], "V_a": [40.0, 20.0, 90.0, 10.0, 30.0]})
    row = compute_statistics_from_collocated_df(df, {}, "V", ["a"], "h").iloc[0]
    assert seen == [([1.0, 2.0, 4.0], [10.0, 20.0, 40.0])]
    assert (row["R"], row["R2"], row["Count"]) == (0.5, 0.25, 3)


# ---------------------------------------------------------------------------------------------
# Regional statistics


def station(times, obs=None, **experiments):
    record = {"site_id": "x", "site_name": "", "lat": NAN, "lon": NAN, "elevation_m": NAN,
              "time": list(times), "n_valid": 1}
    if obs is not None:
        record["V_obs"] = list(obs)
    for name, values in experiments.items():
        record[f"V_{name}"] = list(values)
    return record


@pytest.fixture
def region():
    """Three stations with gaps, interleaved times and different experiment sets, and one
    station without observations."""
    rng = np.random.default_rng(11)

    def values(n, gaps=0.2):
        v = rng.normal(20, 5, n)
        v[rng.random(n) < gaps] = np.nan
        return v

    t1, t2, t3 = hours(30, "2024-03-02"), hours(20, "2024-03-01 12:00"), hours(25, "2024-03-03")
    return {
        "A": station(t1, values(30), a=values(30), b=values(30)),
        "B": station(t2, values(20), b=values(20), c=values(20)),
        "Z": station(hours(5, "2020-01-01"), None, a=values(5)),
        "C": station(t3, values(25), a=values(25)),
    }


def pooled(region):
    """Pooled arrays of the stations with observations, NaN where one lacks a key."""
    stations = [s for s in region.values() if "V_obs" in s]
    pool = {"V_obs": np.concatenate([s["V_obs"] for s in stations])}
    for key in ["V_a", "V_b", "V_c"]:
        pool[key] = np.concatenate([s.get(key, [NAN] * len(s["time"])) for s in stations])
    pool["time"] = pd.to_datetime(np.concatenate([s["time"] for s in stations]))
    return pool


def test_regional_numbers_match_numpy(region):
    before = copy.deepcopy(region)
    table = compute_regional_statistics(data=region, variable="V", tavg="weekly")
    pool = pooled(region)
    assert list(table.columns) == COLUMNS
    assert list(table["Experiment"]) == ["obs", "a", "b", "c"]
    assert_numbers(table.iloc[0], obs_reference(pool["V_obs"]))
    for i, key in enumerate(["V_a", "V_b", "V_c"], start=1):
        assert_numbers(table.iloc[i], reference(pool["V_obs"], pool[key]))
    assert table.loc[0, ["SID", "NAME", "Variable", "SDATE", "EDATE", "plAVG"]].tolist() == [
        "REGIONAL", "Regional Mean", "V", "2024-03-01", "2024-03-04", "weekly"]
    assert table[["LAT", "LON", "ELE"]].isna().all().all()
    # The station dictionaries are read, never changed.
    assert region.keys() == before.keys()
    for site in region:
        assert region[site].keys() == before[site].keys()
        for key, value in region[site].items():
            np.testing.assert_equal(value, before[site][key])

    table = compute_regional_statistics_from_collocated_dict(region, "V", "weekly")
    assert list(table["Experiment"]) == ["a", "b", "c"]
    for i, key in enumerate(["V_a", "V_b", "V_c"]):
        assert_numbers(table.iloc[i], reference(pool["V_obs"], pool[key]))


def test_regional_work_matches_calling_the_builders(region, monkeypatch, root_log):
    """Replacing the correlation function makes the regional statistics call the builders on
    the pooled frame; the table and the log lines are those of the direct computation."""
    direct = compute_regional_statistics(region, "V", "h", debug=True)
    direct_log = root_log()
    original = statistics.compute_pearson_r
    monkeypatch.setattr(statistics, "compute_pearson_r", lambda o, m: original(o, m))
    called = compute_regional_statistics(region, "V", "h", debug=True)
    pd.testing.assert_frame_equal(direct, called, rtol=1e-12)
    assert root_log()[len(direct_log):] == direct_log
    assert direct_log == [
        start("compute_regional_statistics"),
        end("compute_regional_statistics"),
        start("compute_statistics_from_collocated_df_with_obs_entry"),
        start("compute_statistics_from_collocated_df"),
        ("DEBUG", f"a: After dropna: {direct.loc[1, 'Count']} rows"),
        ("DEBUG", f"b: After dropna: {direct.loc[2, 'Count']} rows"),
        ("DEBUG", f"c: After dropna: {direct.loc[3, 'Count']} rows"),
        end("compute_statistics_from_collocated_df"),
        end("compute_statistics_from_collocated_df_with_obs_entry"),
    ]


def regional_outcome(data, replaced=False):
    """The table of compute_regional_statistics on the route it takes (the pooled frame handed
    to the builders where the correlation function is replaced), or its error's type and
    text; and the log lines."""
    original = statistics.compute_pearson_r
    if replaced:
        statistics.compute_pearson_r = lambda o, m: original(o, m)
    try:
        return compute_regional_statistics(data, "V", "h", debug=True)
    except Exception as error:
        return type(error), str(error)
    finally:
        statistics.compute_pearson_r = original


def zoned(times, zone):
    return [t.tz_localize(zone) for t in times]


ROUTE_CASES = {
    "numeric texts": lambda t: [station(t, ["1.5", 2.0, "3", 4.0], m=["2", "1.0", 4.0, "3.5"]),
                                station(t, ["2.5", "0.5", "1e1", "nan"], m=[1.0] * 4)],
    "texts only": lambda t: [station(t, ["1.5", "2.0", "3", "4.0"], m=["2", "1", "4", "3"])],
    "a text that is no number": lambda t: [station(t, [1.0, 2.0, 3.0, 4.0], m=[1.0] * 4),
                                           station(t, [1.0, "n/a", 3.0, 4.0], m=[1.0] * 4)],
    "naive, then UTC": lambda t: [station(t, [1.0, 2.0, 3.0, 4.0], m=[2.0, 1.0, 4.0, 3.0]),
                                  station(zoned(t, "UTC"), [1.0, 2.0, 3.0, 4.0],
                                          m=[2.0, 1.0, 4.0, 3.0])],
    "UTC, then naive": lambda t: [station(zoned(t, "UTC"), [1.0, 2.0, 3.0, 4.0],
                                          m=[2.0, 1.0, 4.0, 3.0]),
                                  station([str(x) for x in t], [1.0, 2.0, 3.0, 4.0],
                                          m=[2.0, 1.0, 4.0, 3.0])],
    "UTC and New York": lambda t: [station(zoned(t, "UTC"), [1.0, 2.0, 3.0, 4.0],
                                           m=[2.0, 1.0, 4.0, 3.0]),
                                   station(zoned(t, "America/New_York"), [1.0, 2.0, 3.0, 4.0],
                                           m=[2.0, 1.0, 4.0, 3.0])],
    "UTC twice": lambda t: [station(zoned(t, "UTC"), [1.0, 2.0, 3.0, 4.0], m=[2.0, 1.0, 4.0,
                                                                               3.0])] * 2,
}


@pytest.mark.parametrize("case", ROUTE_CASES)
def test_both_routes_give_one_answer(case, root_log):
    """Numeric texts convert as the pooled frame converts them, and times of different zones
    fail as its time column fails: the same table, or the same error, and the same log."""
    data = dict(enumerate(ROUTE_CASES[case](hours(4, "2024-02-01 22:00"))))
    direct = regional_outcome(data)
    direct_log = root_log()
    called = regional_outcome(data, replaced=True)
    if isinstance(called, tuple):
        assert direct == called
    else:
        assert isinstance(direct, pd.DataFrame), direct
        pd.testing.assert_frame_equal(direct, called, rtol=1e-12)
    assert root_log()[len(direct_log):] == direct_log


@pytest.mark.parametrize("stations, samples", [(2, 5_000), (2, 30_000), (3, 50_000)],
                         ids=["one thread", "statistics on threads", "reading beside them"])
def test_spreading_the_work_changes_no_bit(stations, samples):
    """Large regions are read with a helper thread and their statistics worked out on several:
    the table is bit for bit the builder's for the pooled frame in station order, which
    works on the calling thread alone, on either side of the sizes where that starts."""
    rng = np.random.default_rng(samples)
    region, frames = {}, []
    for s in range(stations):
        times = hours(samples, f"2024-0{s + 1}-01")
        obs = rng.normal(30, 8, samples)
        obs[rng.random(samples) < 0.1] = np.nan
        models = {"a": obs + rng.normal(1, 3, samples), "c": rng.normal(25, 9, samples)}
        if s != 1:
            models["b"] = rng.normal(31, 2, samples)
        if s == 0:  # "c" is first met at the second station
            del models["c"]
        for values in models.values():
            values[rng.random(samples) < 0.05] = np.nan
        region[f"S{s}"] = station(times, obs, **models)
        frames.append(pd.DataFrame({"time": times, "V_obs": obs}
                                   | {f"V_{k}": v for k, v in models.items()}))
    table = compute_regional_statistics(region, "V", "h")

    pooled = pd.concat(frames, ignore_index=True)
    metadata = {"SID": "REGIONAL", "NAME": "Regional Mean", "LAT": NAN, "LON": NAN, "ELE": NAN,
                "SDATE": table.loc[0, "SDATE"], "EDATE": table.loc[0, "EDATE"]}
    expected = compute_statistics_from_collocated_df_with_obs_entry(
        pooled, metadata, "V", ["a", "b", "c"], "h")
    pd.testing.assert_frame_equal(table, expected, check_exact=True)
    assert list(np.signbit(table[NUMBERS[:-1]].to_numpy(float)).ravel()) == list(
        np.signbit(expected[NUMBERS[:-1]].to_numpy(float)).ravel())


class Number:
    """A number that only the interpreter's float conversion reads."""

    def __init__(self, value, on_read):
        self.value, self.on_read = value, on_read

    def __float__(self):
        self.on_read()
        return self.value


@pytest.mark.parametrize("samples", [20, 40_000], ids=["one thread", "on threads"])
@pytest.mark.parametrize("where", ["obs", "model"])
def test_values_read_after_python_code_ran_are_read_afresh(samples, where):
    """Lists are read ahead for several stations at once; when a value's own conversion runs
    Python code that changes a later station's list, that station counts as changed, as in a
    reading one station after the other."""
    rng = np.random.default_rng(3)
    region = {f"S{s}": station(hours(samples, f"2024-0{s + 1}-01"),
                               rng.normal(30, 8, samples), m=rng.normal(31, 8, samples))
              for s in range(4)}
    target = region["S2"]["V_obs" if where == "obs" else "V_m"]
    expected_target = [v + 1000.0 for v in target]

    def rewrite():
        target[:] = expected_target

    region["S1"]["V_m"][5] = Number(7.5, rewrite)
    table = compute_regional_statistics(region, "V", "h")
    assert target == expected_target

    plain = {k: dict(v) for k, v in region.items()}
    plain["S1"]["V_m"] = list(region["S1"]["V_m"])
    plain["S1"]["V_m"][5] = 7.5
    pd.testing.assert_frame_equal(table, compute_regional_statistics(plain, "V", "h"),
                                  check_exact=True)


class Growing(Number):
    """A number whose conversion appends another such number to its own list (up to a bound,
    so that a reading that follows the list ends all the same)."""

    def __init__(self, value, values, most=10_000):
        super().__init__(value, lambda: len(values) < most and values.append(
            Growing(value + 1.0, values, most)))


@pytest.mark.parametrize("where", ["obs", "model"])
def test_a_list_that_grows_while_it_is_read(where):
    """A list is read over the length it had when its reading began, as the pooled frame's copy
    of it is: the numbers appended meanwhile take no part."""
    obs, mod = [1.0, 2.0, 4.0, 3.0, 5.0], [2.0, 1.0, 3.0, 5.0, 4.0]
    expected = compute_regional_statistics({"s": station(hours(5), obs, m=mod)}, "V", "h")
    record = station(hours(5), obs, m=mod)
    values = record["V_obs" if where == "obs" else "V_m"]
    values[:] = [Growing(v, values) for v in values]
    table = compute_regional_statistics({"s": record}, "V", "h")
    pd.testing.assert_frame_equal(table, expected, check_exact=True)
    assert len(values) == 10  # each number of the reading converted once


def test_errors_come_in_station_order_when_lists_are_read_ahead():
    """A later station whose key cannot be read does not overtake an earlier station's error."""
    region = {f"S{s}": station(hours(4), [1.0, 2.0, 3.0, 4.0], m=[1.0, 2.0, 3.0, 4.0])
              for s in range(3)}
    region["S0"]["V_m"].append(5.0)
    region["S2"]["V_\udc80"] = [1.0, 2.0, 3.0, 4.0]  # no UTF-8 form
    with pytest.raises(ValueError, match=r"Length of values \(5\) does not match"):
        compute_regional_statistics(region, "V", "h")
    region["S0"]["V_m"].pop()
    with pytest.raises(UnicodeEncodeError):
        compute_regional_statistics(region, "V", "h")


def test_regional_statistics_hand_the_pooled_frame_to_the_builder(region, monkeypatch):
    calls = []

    def spy(**kwargs):
        calls.append(kwargs)
        return "table"

    monkeypatch.setattr(statistics, "compute_statistics_from_collocated_df_with_obs_entry", spy)
    assert compute_regional_statistics(region, "V", "h", 1) == "table"
    (kwargs,) = calls
    assert list(kwargs) == ["df", "station_metadata", "variable", "experiments", "tavg",
                            "debug"]
    df = kwargs["df"]
    assert list(df.columns) == ["time", "V_obs", "V_a", "V_b", "V_c"]
    assert df["time"].is_monotonic_increasing and len(df) == 75
    assert kwargs["experiments"] == ["a", "b", "c"]
    assert kwargs["station_metadata"] == {
        "SID": "REGIONAL", "NAME": "Regional Mean", "LAT": pytest.approx(NAN, nan_ok=True),
        "LON": pytest.approx(NAN, nan_ok=True), "ELE": pytest.approx(NAN, nan_ok=True),
        "SDATE": "2024-03-01", "EDATE": "2024-03-04"}
    assert (kwargs["variable"], kwargs["tavg"], kwargs["debug"]) == ("V", "h", 1)


@pytest.mark.parametrize(
    "keys, names",
    [
        (["V_O3_ctl"], ["O3_ctl"]),
        (["V_V_ctl"], ["V_ctl"]),
        (["V_a_V_b"], ["a_V_b"]),
        (["V_"], [""]),
        (["V_obs_x", "V_m"], ["obs_x", "m"]),
        ([], []),
    ],
)
def test_experiment_name_is_the_key_less_its_leading_variable(keys, names):
    record = {"time": hours(4), "V_obs": [1.0, 2.0, 4.0, 3.0], "W_x": [1.0] * 4}
    for i, key in enumerate(keys):
        record[key] = [1.0 + i, 3.0, 2.0, 5.0 * i]
    table = compute_regional_statistics({"s": record}, "V", "h")
    assert list(table["Experiment"]) == ["obs"] + names
    assert list(table["Count"]) == [4] * (len(names) + 1)


@pytest.mark.parametrize(
    "form",
    ["timestamps", "iso texts", "iso texts with T", "dates only", "datetimes", "numpy array",
     "other texts", "with missing", "timestamps with NaT"],
)
def test_time_forms_pool_alike(form):
    stamps = hours(6, "2023-12-31 21:00")
    values = {
        "timestamps": list(stamps),
        "iso texts": [str(t) for t in stamps],
        "iso texts with T": [t.isoformat() for t in stamps],
        "dates only": [str(t.date()) for t in stamps],
        "datetimes": [t.to_pydatetime() for t in stamps],
        "numpy array": stamps.values,
        "other texts": [t.strftime("%m/%d/%Y %H:%M") for t in stamps],
        "with missing": [None] + [str(t) for t in stamps[1:]],
        "timestamps with NaT": list(stamps[:3]) + [pd.NaT] + list(stamps[4:]),
    }[form]
    obs = [1.0, 2.0, 3.0, 4.0, 5.0, 6.0]
    record = {"time": values, "V_obs": obs, "V_m": [2.0, 1.0, 4.0, 3.0, 6.0, 5.0]}
    table = compute_regional_statistics({"s": record}, "V", "h")
    first = "2023-12-31"
    counts = [5, 5] if form in ("with missing", "timestamps with NaT") else [6, 6]
    assert list(table["Count"]) == counts
    assert (table.loc[0, "SDATE"], table.loc[0, "EDATE"]) == (first, "2024-01-01")


@pytest.mark.parametrize(
    "convert",
    [np.array, pd.Series, lambda v: [None if np.isnan(x) else x for x in v],
     lambda v: [pd.NA if np.isnan(x) else np.float32(x) for x in v],
     lambda v: [NAN if np.isnan(x) else int(x) for x in v]],
    ids=["array", "series", "None for missing", "NA and float32", "ints"],
)
def test_value_forms_pool_alike(convert):
    obs = [1.0, NAN, 3.0, 4.0, 7.0]
    mod = [2.0, 5.0, NAN, 1.0, 6.0]
    expected = compute_regional_statistics({"s": station(hours(5), obs, m=mod)}, "V", "h")
    record = {"time": list(hours(5)), "V_obs": convert(obs), "V_m": convert(mod)}
    pd.testing.assert_frame_equal(compute_regional_statistics({"s": record}, "V", "h"),
                                  expected)


def test_texts_of_mixed_layout_fail_as_pandas_does():
    record = {"time": ["2024-01-01 00:00:00", "2024-01-01"], "V_obs": [1.0, 2.0]}
    with pytest.raises(ValueError, match="doesn't match format"):
        compute_regional_statistics({"s": record}, "V", "h")


@pytest.mark.parametrize(
    "data, error, match",
    [
        ({"s": {"V_obs": [1.0]}}, KeyError, "time"),
        ({"s": {"time": ["2024-01-01", "2024-01-02"], "V_obs": [1.0]}}, ValueError,
         "All arrays must be of the same length"),
        ({"s": {"time": ["2024-01-01"], "V_obs": [1.0], "V_a": [1.0, 2.0]}}, ValueError,
         r"Length of values \(2\) does not match length of index \(1\)"),
        # A station without observations is converted all the same.
        ({"s": {"time": ["2024-01-01"], "V_obs": [1.0]}, "t": {"time": ["soon"]}},
         ValueError, "soon"),
        ({"s": {"time": [None, None], "V_obs": [1.0, 2.0]}}, ValueError, "NaT"),
    ],
)
def test_regional_failures(data, error, match):
    with pytest.raises(error, match=match):
        compute_regional_statistics(data, "V", "h")


@pytest.mark.parametrize("data", [{}, {"s": {"time": ["2024-01-01"], "W_obs": [1.0]}}])
def test_no_station_with_observations(data, root_log):
    table = compute_regional_statistics(data, "V", "h", debug="yes")
    assert table.shape == (0, 0)
    assert root_log() == [start("compute_regional_statistics"),
                          ("WARNING", "No valid station data found for regional statistics.")]
    with pytest.raises(ValueError, match="No objects to concatenate"):
        compute_regional_statistics_from_collocated_dict(data, "V", "h")


@pytest.mark.parametrize("model", [False, True], ids=["observations only", "with a model"])
@pytest.mark.parametrize("replaced", [False, True], ids=["pooled", "through the builders"])
def test_stations_without_times_pool_nothing(replaced, model, root_log):
    """Stations whose lists hold no times (as lists, or as arrays, which pandas converts) give
    the warning and the empty frame of a region without stations, on both routes; the
    dictionary variant fails as it does for a region without stations."""
    lists = {"time": [], "V_obs": []} | ({"V_m": []} if model else {})
    arrays = {"time": np.array([], "datetime64[ns]")} | {
        key: np.array([]) for key in lists if key != "time"}
    data = {"a": lists, "b": arrays}
    table = regional_outcome(data, replaced)
    assert isinstance(table, pd.DataFrame) and table.shape == (0, 0)
    assert root_log() == [start("compute_regional_statistics"),
                          ("WARNING", "No valid station data found for regional statistics.")]
    with pytest.raises(ValueError, match="No objects to concatenate"):
        compute_regional_statistics_from_collocated_dict(data, "V", "h")


def test_only_observations_give_the_obs_row_alone():
    table = compute_regional_statistics({"s": station(hours(3), [1.0, NAN, 2.0])}, "V", "h")
    assert list(table.columns) == COLUMNS
    assert table["Experiment"].tolist() == ["obs"] and table["Count"].tolist() == [2]


def test_dictionary_variant_spans_only_rows_with_observations():
    data = {"s": station(hours(48, "2024-05-01"), [NAN] * 24 + list(range(23)) + [NAN],
                         a=np.arange(48.0))}
    wide = compute_regional_statistics(data, "V", "h")
    narrow = compute_regional_statistics_from_collocated_dict(data, "V", "h")
    assert (wide.loc[0, "SDATE"], wide.loc[0, "EDATE"]) == ("2024-05-01", "2024-05-02")
    assert (narrow.loc[0, "SDATE"], narrow.loc[0, "EDATE"]) == ("2024-05-02", "2024-05-02")
    assert narrow["Experiment"].tolist() == ["a"] and narrow["Count"].tolist() == [23]


CLEARING_STATION = """
    import json, sys
    import zeb.py.statistics as statistics

    class Station(dict):
        \"\"\"Empties the region whenever one of its values is read.\"\"\"

        def __getitem__(self, key):
            region.clear()
            return dict.__getitem__(self, key)

    route = sys.argv[1]
    if route == "replaced correlation":
        statistics.compute_pearson_r = lambda obs, mod: 0.5
    function = (statistics.compute_regional_statistics_from_collocated_dict
                if route == "dictionary variant" else statistics.compute_regional_statistics)
    region = {site: Station(json.loads(sys.argv[2])) for site in ("s", "t")}
    print(json.dumps(function(region, "V", "h")["Count"].tolist()))
"""


@pytest.mark.parametrize("route", ["pooled", "replaced correlation", "dictionary variant"])
def test_station_that_empties_the_region_while_read(route):
    """The stations are held while they are read: a station whose reading empties the region
    (and so drops the region's hold on every station) is neither freed under the loop nor
    stops it. Freed memory is filled, so that reading it would crash."""
    record = {"time": ["2024-01-01", "2024-01-02", "2024-01-03"], "V_obs": [1.0, 2.0, 4.0],
              "V_a": [1.0, 3.0, 2.0]}
    function = (compute_regional_statistics_from_collocated_dict
                if route == "dictionary variant" else compute_regional_statistics)
    expected = function({"s": dict(record), "t": dict(record)}, "V", "h")["Count"].tolist()
    run = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(CLEARING_STATION), route, json.dumps(record)],
        capture_output=True, text=True, env=os.environ | {"PYTHONMALLOC": "debug"}, timeout=120)
    assert run.returncode == 0, run.stderr
    assert json.loads(run.stdout) == expected == ([6] if route == "dictionary variant" else
                                                  [6, 6])


# ---------------------------------------------------------------------------------------------
# Regional statistics: memory

REGION_IN_A_CHILD = """
    import json, resource, sys
    import numpy as np, pandas as pd
    import zeb.py.statistics as statistics

    def region(case):
        if case == "one long station, then stations of one minute":
            # 4,096 one-minute samples and 100 experiment keys, then 1,023 single samples.
            first = {"time": list(pd.date_range("2024-01-01", periods=4096, freq="min")),
                     "V_obs": [float(i % 7) for i in range(4096)]}
            for k in range(100):
                first[f"V_e{k}"] = [float(i * (k + 1) % 11) for i in range(4096)]
            data = {"s0": first}
            for s in range(1, 1024):
                data[f"s{s}"] = {"time": [pd.Timestamp("2024-02-01") + pd.Timedelta(hours=s)],
                                 "V_obs": [1.0 + s % 5]}
                data[f"s{s}"].update({f"V_e{k}": [2.0 + s * k % 3] for k in range(100)})
            return data
        if case == "ten years, then stations of one hour":
            n = 87_600
            data = {"s0": {"time": list(pd.date_range("2010-01-01", periods=n, freq="h")),
                           "V_obs": [float(i % 13) for i in range(n)],
                           "V_m": [float(i % 7) for i in range(n)]}}
            for s in range(1, 4000):
                data[f"s{s}"] = {"time": [pd.Timestamp("2020-06-01")], "V_obs": [float(s % 5)],
                                 "V_m": [float(s % 3)]}
            return data
        # Stations sharing one list of 10,000 samples: 40 million pooled samples.
        times = list(pd.date_range("2024-01-01", periods=10_000, freq="min"))
        values = [float(i % 17) for i in range(10_000)]
        return {f"s{s}": {"time": times, "V_obs": values} for s in range(4000)}

    def builders(data):
        original = statistics.compute_pearson_r
        statistics.compute_pearson_r = lambda o, m: original(o, m)
        try:
            return statistics.compute_regional_statistics(data, "V", "h")
        finally:
            statistics.compute_pearson_r = original

    def size(key):
        with open("/proc/self/status") as f:
            return next(int(line.split()[1]) for line in f if line.startswith(key)) * 1024

    case, room = sys.argv[1], int(sys.argv[2])
    data = region(case)
    statistics.compute_regional_statistics(
        {"s": {"time": ["2024-01-01", "2024-01-02", "2024-01-03"], "V_obs": [1.0, 2.0, 4.0],
               "V_m": [1.0, 3.0, 2.0]}}, "V", "h")  # whatever loads on a first call
    if room:  # the address space this process may still take
        limit = size("VmSize:") + room
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    try:
        table = statistics.compute_regional_statistics(data, "V", "h")
    except MemoryError as error:
        print(json.dumps({"memory error": str(error)}))
        sys.exit()
    growth = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before
    pd.testing.assert_frame_equal(table, builders(data), rtol=1e-12)
    print(json.dumps({"growth": growth * 1024, "counts": table["Count"].tolist()}))
"""

MiB = 1 << 20


def region_in_a_child(case, room=0):
    """Runs one regional call in a fresh process, its address space limited to `room` bytes
    more than it holds once its data is built (none: unlimited), and returns what it reports:
    the growth of its peak resident memory over the call, or the MemoryError's text. A table
    is checked against the builders' route there."""
    run = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(REGION_IN_A_CHILD), case, str(room)],
        capture_output=True, text=True, timeout=600,
        # One malloc arena: threads do not reserve address space of their own.
        env=os.environ | {"MALLOC_ARENA_MAX": "1"})
    assert run.returncode == 0, run.stderr
    return json.loads(run.stdout.splitlines()[-1])


linux_only = pytest.mark.skipif(not sys.platform.startswith("linux"),
                                reason="reads /proc and limits the address space")


@linux_only
def test_memory_grows_with_the_samples_read_not_with_the_keys():
    """The pooled series take room for what has been read: a first station of 4,096 samples
    and 100 keys, then 1,023 stations of one sample, pool 5,119 samples per key (about
    4 MB in all), not room for 4,096 samples per station and key."""
    report = region_in_a_child("one long station, then stations of one minute")
    assert "counts" in report, report
    assert report["counts"] == [5119] * 101
    assert report["growth"] < 300 * MiB


@linux_only
def test_a_long_first_station_needs_no_room_for_every_station():
    """Ten years of hourly samples, then 3,999 stations of one sample: 91,599 samples pooled
    in an address space far too small for 87,600 samples per station."""
    report = region_in_a_child("ten years, then stations of one hour", room=2048 * MiB)
    assert "counts" in report, report
    assert report["counts"] == [91_599, 91_599]


@linux_only
@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="the address sanitizer's own allocations fail first and abort")
def test_pooling_past_the_memory_there_is_says_what_it_was_for():
    report = region_in_a_child("forty million samples", room=192 * MiB)
    assert re.fullmatch(r"Out of memory (pooling the samples of 'V_obs'|reading a station's "
                        r"lists) for the regional statistics.*", report["memory error"])


# ---------------------------------------------------------------------------------------------
# Bar charts


def write_table(path, rows):
    pd.DataFrame(rows).to_csv(path, index=False)
    return str(path)


def stats_rows():
    base = dict.fromkeys(NUMBERS, 1.0)
    return [base | {"Experiment": "obs", "R": NAN, "Count": 24.0, "Min": -3.0},
            base | {"Experiment": "a", "Count": 10},
            base | {"Experiment": "a", "Count": 7}]


@pytest.fixture
def captured_charts(monkeypatch):
    """The title and count labels of each chart as it is saved."""
    charts = []
    save = plt.savefig

    def spy(file, **kwargs):
        ax = plt.gca()
        charts.append((os.path.basename(file), ax.get_title(), ax.get_xlabel(), ax.get_ylabel(),
                       [(t.get_text(), t.get_position()) for t in ax.texts], ax.get_ylim()[0],
                       kwargs))
        save(file, **kwargs)

    monkeypatch.setattr(plt, "savefig", spy)
    return charts


def test_three_charts_per_format(tmp_path, captured_charts, root_log):
    stats = write_table(tmp_path / "run_stats.csv", stats_rows())
    out = tmp_path / "run_stats_plot.png.pdf"
    assert plot_statistics(stats, str(out), ["png", "pdf"], True) is None
    root = str(tmp_path / "run_stats_plot.png")
    names = [f"{root}_{g}.{f}" for g in ["Correlation_Metrics", "Error_Metrics",
                                         "Descriptive_Statistics"] for f in ["png", "pdf"]]
    assert sorted(glob.glob(str(tmp_path / "*_plot*"))) == sorted(names)
    assert root_log() == [start("plot_statistics")] + [("INFO", f"Saved: {n}") for n in names] + [
        end("plot_statistics")]
    assert plt.get_fignums() == []
    with Image.open(names[0]) as img:
        assert img.info["dpi"] == pytest.approx((300, 300), abs=0.1)

    titles = [c[1:4] for c in captured_charts[::2]]
    assert titles == [(f"{g} across Model Experiments", "Model Experiment", "Value")
                      for g in ["Correlation Metrics", "Error Metrics", "Descriptive Statistics"]]
    assert all(c[6] == {"dpi": 300, "bbox_inches": "tight"} for c in captured_charts)
    assert [c[4] for c in captured_charts[:4]] == [[]] * 4
    labels, low = captured_charts[4][4], captured_charts[4][5]
    # The later row of a repeated name gives both groups their count; labels sit at the
    # lower limit, below zero here.
    assert labels == [("24", (0, low)), ("7", (1, low)), ("7", (2, low))] and low < 0


def test_format_words_with_a_path_separator_are_skipped(tmp_path, root_log):
    stats = write_table(tmp_path / "s.csv", stats_rows())
    (tmp_path / "out").mkdir()
    plot_statistics(stats, str(tmp_path / "out" / "chart"), ["png", "/../../escaped"], False)
    assert sorted(os.listdir(tmp_path / "out")) == [
        "chart_Correlation_Metrics.png", "chart_Descriptive_Statistics.png",
        "chart_Error_Metrics.png"]
    assert not glob.glob(str(tmp_path / "**" / "*escaped*"), recursive=True)
    warnings = [m for level, m in root_log() if level == "WARNING"]
    assert warnings == ["Plot format '/../../escaped' contains a path separator. "
                        "Skipping this format..."] * 3


@pytest.mark.parametrize(
    "prepare, message",
    [
        (lambda p: str(p / "absent.csv"), "File {} not found. Skipping statistics plot..."),
        (lambda p: write_table(p / "s.csv", [{"Experiment": "a", "R": 1.0, "Count": 2}]),
         "Missing columns in stats file: ['R2', 'RMSE', 'MB', 'Bias', 'STD_dev', 'Mean', "
         "'Min', 'Max', 'Average', 'Median']. Skipping statistics plot..."),
    ],
)
def test_unusable_statistics_files_draw_nothing(tmp_path, prepare, message, root_log):
    stats = prepare(tmp_path)
    plot_statistics(stats, str(tmp_path / "c.png"), ["png"], True)
    assert root_log() == [start("plot_statistics"), ("WARNING", message.format(stats))]
    assert plt.get_fignums() == [] and not glob.glob(str(tmp_path / "c_*"))


@pytest.mark.parametrize(
    "formats, error, saved",
    [
        ([], None, 0),
        (["png", "no-such-format"], ValueError, 1),
    ],
)
def test_charts_are_closed_whatever_happens(tmp_path, formats, error, saved, root_log):
    stats = write_table(tmp_path / "s.csv", stats_rows())
    if error:
        with pytest.raises(error):
            plot_statistics(stats, str(tmp_path / "c"), formats, False)
    else:
        plot_statistics(stats, str(tmp_path / "c"), formats, False)
    assert plt.get_fignums() == []
    assert len(glob.glob(str(tmp_path / "c_*"))) == saved
    assert len(root_log()) == saved


def test_regional_table_round_trips_into_the_charts(tmp_path, region):
    """The table of the regional statistics, written as the time-series plots write it,
    draws its charts (the row "obs" has no correlation bars)."""
    table = compute_regional_statistics(region, "V", "h")
    stats = tmp_path / "base_stats.csv"
    table.to_csv(stats, index=False)
    plot_statistics(str(stats), str(tmp_path / "base_stats_plot.png"), ["png"], False)
    assert len(glob.glob(str(tmp_path / "base_stats_plot_*.png"))) == 3


# ---------------------------------------------------------------------------------------------
# Pearson helpers


@pytest.mark.parametrize(
    "obs, mod, expected",
    [
        ([0, 2, 0, 2], [1, 3, 1, 3], 1.0),
        ([0, 2, 0, 2], [3, 1, 3, 1], -1.0),
        ([1, 2, 3, 4], [2, 4, 6, 8], 0.9999999999999998),
        ([1, 2, NAN, 4], [2, NAN, 6, 8], NAN),
        ([5.0, 5.0, 5.0, 5.0], [1, 2, 3, 4], NAN),
    ],
)
def test_manual_coefficient(obs, mod, expected, capsys):
    for fn in (compute_pearson_r_with_shift2, compute_pearson_r2):
        r = fn(obs, mod)
        if np.isnan(expected):
            assert np.isnan(r)
        else:
            assert r == expected and isinstance(r, np.float64)
    printed = capsys.readouterr().out
    assert (printed == "") == bool(np.isnan(expected))


def test_manual_coefficient_prints_its_terms(capsys):
    compute_pearson_r2(np.array([0.0, 2.0, 0.0, 2.0]), [1, 3, 1, 3])
    assert capsys.readouterr().out == (
        "Mean(obs)=1.0, Mean(mod)=2.0\nNumerator=4.0, Denominator=4.0\n"
        "Pearson R=1.0\nFlipped Pearson R=-1.0\n")


@pytest.mark.parametrize(
    "obs, mod, shift, expected",
    [
        # After the lag fewer than three pairs are left: no coefficient.
        ([1.0, 2.0, 3.0], [5.0, 1.0, 7.0], 1, NAN),
        ([1.0, 2.0, 3.0], [5.0, 1.0, 7.0], -1, NAN),
        ([1.0, 2.0, 3.0], [5.0, 1.0, 7.0], 3, NAN),
        ([1.0, 2.0, 3.0], [5.0, 1.0, 7.0], -3, NAN),
        # Observation i pairs with model value i + shift, counted after the gaps are dropped.
        ([1.0, 2.0, NAN, 3.0, 4.0], [9.0, 1.0, 0.0, 2.0, 3.0], 1, 1.0),
        ([1.0, 2.0, 3.0, 4.0], [6.0, 4.0, 2.0, 0.0], -1, -1.0),
        ([3.0, 1.0, 2.0, 5.0, 4.0], [0.0, 3.0, 1.0, 2.0, 5.0], 1,
         np.corrcoef([3.0, 1.0, 2.0, 5.0], [3.0, 1.0, 2.0, 5.0])[0, 1]),
    ],
)
def test_lagged_manual_coefficient(obs, mod, shift, expected):
    r = compute_pearson_r_with_shift2(obs, mod, shift=shift)
    if np.isnan(expected):
        assert np.isnan(r)
    else:
        assert r == pytest.approx(expected, rel=1e-12)


def test_lag_must_be_whole():
    with pytest.raises(TypeError):
        compute_pearson_r_with_shift2([1.0, 2.0, 3.0, 4.0], [1.0, 2.0, 4.0, 3.0], 1.5)


@pytest.mark.parametrize(
    "obs, mod, expected",
    [
        ([1.0], [1.0, 2.0], NAN),
        ([1.0, 2.0], [1.0], NAN),
        ([1.0, 2.0], [4.0, 3.0], -1.0),
        ([1.0, 2.0, 3.0], [1.0, 3.0, 2.0], 0.5),
    ],
)
def test_pearson_r(obs, mod, expected):
    r = compute_pearson_r(obs=obs, mod=mod)
    assert (np.isnan(r) and np.isnan(expected)) or r == pytest.approx(expected)


def test_pearson_r_passes_library_errors():
    with pytest.raises(ValueError):
        compute_pearson_r([1.0, 2.0, 3.0], [1.0, 2.0])


def test_month_shift_pairs_by_calendar_month(monkeypatch):
    obs = pd.Series([1.0, 2.0, 4.0], name="obs",
                    index=pd.to_datetime(["2024-01-31", "2024-02-29", "2024-03-31"]))
    mod = pd.Series([10.0, 30.0, 20.0, 99.0], name="mod",
                    index=pd.to_datetime(["2024-02-29", "2024-03-29", "2024-04-30",
                                          "2024-01-31"]))
    seen = []
    original = statistics.compute_pearson_r
    monkeypatch.setattr(statistics, "compute_pearson_r",
                        lambda o, m: seen.append((list(o), list(m))) or original(o, m))
    r = compute_pearson_r_with_shift(obs, mod, 1)
    assert seen == [([1.0, 2.0, 4.0], [10.0, 30.0, 20.0])]
    assert r == pytest.approx(scipy.stats.pearsonr([1.0, 2.0, 4.0], [10.0, 30.0, 20.0])[0])
    assert list(obs.index.day) == [31, 29, 31]  # the caller's series is not moved

    assert compute_pearson_r_with_shift(obs, mod, 0.0) == pytest.approx(
        scipy.stats.pearsonr([1.0, 2.0], [99.0, 10.0])[0])
    assert np.isnan(compute_pearson_r_with_shift(obs, mod.iloc[:1], 1))


# ---------------------------------------------------------------------------------------------
# Summary file

SUMMARY = {"R": 0.5, "R_squared": NAN, "RMSE": NAN, "MB": NAN, "Bias": NAN, "STD_dev": NAN,
           "extra": 1}


@pytest.mark.parametrize(
    "given, written",
    [
        ("d/PM2.5.csv", "d/PM2.5_stats.csv"),
        ("out.csv/table.csv", "out.csv/table_stats.csv"),
        ("d/summary.txt", "d/summary.txt"),
    ],
)
def test_summary_file(tmp_path, given, written, capsys):
    os.makedirs(tmp_path / os.path.dirname(given))
    save_stats(pd.Series(SUMMARY), str(tmp_path / given))
    assert (tmp_path / written).read_text() == (
        ",R,R_squared,RMSE,MB,Bias,STD_dev\ndateTime,0.5,,,,,\n")
    assert capsys.readouterr().out == f"Statistics saved to {tmp_path / written}\n"


@pytest.mark.parametrize("suffix, magic", [(".gz", b"\x1f\x8b"), (".zip", b"PK"),
                                           (".bz2", b"BZh"), (".xz", b"\xfd7zXZ")])
def test_a_summary_named_for_compression_is_written_compressed(tmp_path, suffix, magic):
    # The table is written under a hidden name and through a handle: the name it takes must
    # still decide the compression, as it does for pandas.
    save_stats(pd.Series(SUMMARY), str(tmp_path / f"s.csv{suffix}"))
    written = tmp_path / f"s_stats.csv{suffix}"
    assert written.read_bytes().startswith(magic)
    assert pd.read_csv(written, index_col=0).loc["dateTime", "R"] == 0.5


def test_summary_keeps_its_column_order_and_values(tmp_path):
    stats = {"STD_dev": 6, "Bias": 5, "MB": 4, "RMSE": 3, "R_squared": 2, "R": 1}
    save_stats(stats, output_csv=str(tmp_path / "s.csv"))
    frame = pd.read_csv(tmp_path / "s_stats.csv", index_col=0)
    assert list(frame.columns) == ["R", "R_squared", "RMSE", "MB", "Bias", "STD_dev"]
    assert frame.loc["dateTime"].tolist() == [1, 2, 3, 4, 5, 6]


def test_summary_needs_every_key(tmp_path, capsys):
    with pytest.raises(KeyError):
        save_stats({k: v for k, v in SUMMARY.items() if k != "RMSE"}, str(tmp_path / "s.csv"))
    assert os.listdir(tmp_path) == [] and capsys.readouterr().out == ""


@pytest.mark.parametrize("stats, interrupt, error", [
    pytest.param(dict(SUMMARY, MB=UNWRITABLE), None, UnicodeEncodeError, id="unwritable-value"),
    pytest.param(SUMMARY, (pd.DataFrame, "to_csv"), KeyboardInterrupt, id="interrupt"),
])
def test_a_failed_summary_write_keeps_the_old_file_and_leaves_no_other(tmp_path, monkeypatch,
                                                                      capsys, stats, interrupt,
                                                                      error):
    (tmp_path / "s_stats.csv").write_bytes(OLD_TABLE)
    if interrupt:
        write_then_interrupt(monkeypatch, *interrupt)
    with pytest.raises(error):
        save_stats(stats, str(tmp_path / "s.csv"))
    assert files_under(tmp_path) == {"s_stats.csv": OLD_TABLE}
    assert capsys.readouterr().out == ""


def rewrite_summary(folder, read_only):
    """As the caller: the summary written, `read_only` (its file or the folder) made read-only,
    the summary written anew. Gives the second write's error (type and text, or None) and the
    folder's files before and after it."""
    save_stats(SUMMARY, os.path.join(folder, "s.csv"))
    os.chmod(os.path.join(folder, read_only), 0o555 if read_only == "." else 0o444)
    before = files_under(folder)
    try:
        save_stats(dict(SUMMARY, R=0.75), os.path.join(folder, "s.csv"))
        error = None
    except OSError as failure:
        error = (type(failure), str(failure))
    finally:
        os.chmod(folder, 0o755)
    return error, before, files_under(folder)


def test_a_summary_the_caller_may_not_write_is_refused(user_folder):
    (error, before, after), printed = run_unprivileged(rewrite_summary, str(user_folder),
                                                       "s_stats.csv")

    file = user_folder / "s_stats.csv"
    assert error == (PermissionError, f"[Errno 13] Permission denied: '{file}'")
    assert after == before
    assert printed == f"Statistics saved to {file}\n"  # the first write's line only


def test_a_summary_in_a_read_only_folder_is_written_in_place(user_folder):
    (error, _, after), printed = run_unprivileged(rewrite_summary, str(user_folder), ".")

    assert error is None
    assert after == {"s_stats.csv": b",R,R_squared,RMSE,MB,Bias,STD_dev\ndateTime,0.75,,,,,\n"}
    assert printed == f"Statistics saved to {user_folder / 's_stats.csv'}\n" * 2
