"""Helpers shared by the zeb.py modules.

File-name dates and dataset summaries (observation loading); station label selection (maps);
time-axis formats, line styles, log-axis units and value keys (time-series plots); variable
checks, time units and decoding, station-id and name texts (station extraction); file
attributes and time averages (station tables).
"""
import hashlib
import logging
import math
import numbers
import os
import re
import string
from collections import defaultdict  # noqa: F401  (the stations module takes it from here)
from collections.abc import Mapping
from datetime import datetime, timedelta

import matplotlib.dates as mdates
import numpy as np
import pandas as pd
from pandas.errors import OutOfBoundsTimedelta
from xarray.coding.times import decode_cf_datetime

from zeb.py._calendars import (
    PANDAS_YEARS,
    decode_in_calendar,
    holds_model_dates,
    is_standard_calendar,
    on_milliseconds,
    reference_date,
    standard_datetimes,
    unreadable_units,
)
from zeb.py.version import ZEB_VERSION

# Plausible observation years; keeps station codes and counters from passing as dates.
_YEARS = range(1900, 2101)

# Compact stamps bounded by non-digits: YYYYMMDD, YYYYMMDDHH, YYYYMMDDHHMM, YYYYMMDDHHMMSS.
_COMPACT = re.compile(r"(?<!\d)(\d{4})(\d{2})(\d{2})(\d{2})?(\d{2})?(\d{2})?(?!\d)")
# Separated dates: 2024-01-15, 2024_01_15, 2024.01.15, optionally followed by an hour
# (2024-01-15T12, 2024-01-15_12, 2024-01-15 12:30, 2024-01-15T12:30:00).
_SEPARATED = re.compile(
    r"(?<!\d)(\d{4})([-_.])(\d{2})\2(\d{2})"
    r"(?:[T_ ](\d{2})(?::?(\d{2})(?::?(\d{2}))?)?)?(?!\d)"
)
# Month stamps for monthly files: 202401, 2024-01, 2024_01.
_MONTH = re.compile(r"(?<!\d)(\d{4})[-_]?(\d{2})(?!\d)")


def _build(year, month, day=1, hour=None, minute=None, second=None):
    year = int(year)
    if year not in _YEARS:
        return None
    try:
        return datetime(year, int(month), int(day), int(hour or 0), int(minute or 0),
                        int(second or 0))
    except ValueError:
        return None


def _first_date(name):
    """The leftmost valid day-precision date of the name, with its time where it has one, and
    whether it has one; None when there is none."""
    found = []
    for m in _COMPACT.finditer(name):
        stamp = _build(*m.groups())
        if stamp is not None:
            found.append((m.start(), stamp, m.group(4) is not None))
    for m in _SEPARATED.finditer(name):
        year, _sep, month, day, hour, minute, second = m.groups()
        stamp = _build(year, month, day, hour, minute, second)
        timed = hour is not None
        if stamp is None and timed:
            stamp = _build(year, month, day)  # "_12" after the date was no hour after all
            timed = False
        if stamp is not None:
            found.append((m.start(), stamp, timed))
    if found:
        return min(found, key=lambda item: item[0])[1:]
    return None


def _file_stamp(base):
    """The date stamp of a base name and the unit it is written to ("hour", "day", "month"),
    or None."""
    first = _first_date(base)
    if first is not None:
        return first[0], "hour" if first[1] else "day"
    for m in _MONTH.finditer(base):
        stamp = _build(*m.groups())
        if stamp is not None:
            return stamp, "month"
    return None


def extract_date_from_filename(name, debug=False):
    """Date of an observation file from its name, or None when the name carries none.

    Day-precision stamps win ("..._20240115.csv", "...2024-01-15...", "...2024011512..." with
    the hour); failing those, a month stamp ("..._202401.csv", "..._2024-01...") gives the
    first of that month. Only the base name is looked at. The result is a naive datetime.
    """
    base = os.path.basename(name)
    found = _file_stamp(base)
    stamp = None if found is None else found[0]
    if debug:
        logging.debug(f"extract_date_from_filename: {base} -> {stamp}")
    return stamp


def date_span_from_filename(name):
    """The span of time a file's name stands for, as (start, end), or None without a date.

    The start is what ``extract_date_from_filename`` gives; the end (not included) closes the
    unit the stamp is written to: the month of a month stamp, the day of a date, and the hour
    of a date with a time of day (a stamp with minutes or seconds runs to the end of its hour).
    A daily file thus stands for its whole day, whatever hour a period starts at.
    """
    found = _file_stamp(os.path.basename(name))
    if found is None:
        return None
    stamp, unit = found
    if unit == "month":
        end = datetime(stamp.year + stamp.month // 12, stamp.month % 12 + 1, 1)
    elif unit == "day":
        end = stamp + timedelta(days=1)
    else:
        end = stamp.replace(minute=0, second=0) + timedelta(hours=1)
    return stamp, end


def summarize_observation_dataset(ds, path, debug=False):
    """Logs a short summary of an observation dataset at debug level (only with `debug`)."""
    if not debug:
        return
    name = os.path.basename(str(path))
    dims = ", ".join(f"{dim}={size}" for dim, size in ds.sizes.items())
    logging.debug(f"Summary of {name}: dimensions {dims or 'none'}")
    logging.debug(f"{name}: data variables {list(ds.data_vars)}")
    logging.debug(f"{name}: coordinates {list(ds.coords)}")
    for coord in ds.coords:
        if ds[coord].ndim == 1 and coord in ds.dims and ds.sizes[coord] > 0:
            values = ds[coord].values
            logging.debug(f"{name}: {coord} from {values[0]} to {values[-1]}")
    metadata = ds.attrs.get("metadata")
    if metadata is not None:
        logging.debug(f"{name}: metadata {metadata}")


# ---------------------------------------------------------------------------------------------
# Station labels on maps


def _count_argument(name, value):
    if isinstance(value, bool) or not isinstance(value, numbers.Integral):
        raise TypeError(f"{name} must be an integer, got {type(value).__name__}")
    if value < 0:
        raise ValueError(f"{name} must not be negative, got {value}")
    return int(value)


def select_label_stations_by_density(*, station_df, density, min_labels, max_labels):
    """The rows of ``station_df`` that carry a number label on a station map.

    How many: round(density x n) rounded half up, raised to ``min_labels``, lowered to
    ``max_labels`` and to n, where n is the number of rows with a finite "lat" and "lon"
    (rows without a position are never labelled).

    Which: greedy farthest-point selection in the map plane (degrees of longitude and latitude,
    as a plate carree map shows them). The first label goes to the station nearest the centre
    of all stations; every further label goes to the station farthest from all labelled ones,
    the first row winning a tie. Isolated stations are thus labelled before crowded ones, and
    crowded areas get few labels, spread over them. The choice depends on the positions and
    the row order only. Each step is one pass over all stations (no per-row Python), so the
    cost grows with labels x stations; labels are meant to be few.

    Returns the chosen rows with their index and all columns, in the frame's row order. An
    empty frame gives an empty frame. A ``density`` that is not a finite number above 0,
    negative counts and ``min_labels`` > ``max_labels`` raise ValueError (TypeError for a
    value of the wrong type), naming the argument.
    """
    if isinstance(density, bool) or not isinstance(density, numbers.Real):
        raise TypeError(f"density must be a number, got {type(density).__name__}")
    if not (math.isfinite(density) and density > 0):
        raise ValueError(f"density must be a finite number above 0, got {density}")
    min_labels = _count_argument("min_labels", min_labels)
    max_labels = _count_argument("max_labels", max_labels)
    if min_labels > max_labels:
        raise ValueError(
            f"min_labels ({min_labels}) must not exceed max_labels ({max_labels})"
        )
    if station_df.empty:
        return station_df.copy()

    lat = pd.to_numeric(station_df["lat"], errors="coerce").to_numpy(dtype=float)
    lon = pd.to_numeric(station_df["lon"], errors="coerce").to_numpy(dtype=float)
    placed = np.flatnonzero(np.isfinite(lat) & np.isfinite(lon))
    n = placed.size
    wanted = min(max(math.floor(density * n + 0.5), min_labels), max_labels, n)
    if wanted == n:
        return station_df.iloc[placed].copy()

    points = np.column_stack((lon[placed], lat[placed]))
    centre = points.mean(axis=0)
    chosen = np.empty(wanted, dtype=np.intp)
    if wanted:
        chosen[0] = np.argmin(((points - centre) ** 2).sum(axis=1))
        nearest = ((points - points[chosen[0]]) ** 2).sum(axis=1)
        nearest[chosen[0]] = -1.0  # a chosen station is never chosen again
        for step in range(1, wanted):
            pick = np.argmax(nearest)
            chosen[step] = pick
            np.minimum(nearest, ((points - points[pick]) ** 2).sum(axis=1), out=nearest)
            nearest[pick] = -1.0
    return station_df.iloc[np.sort(placed[chosen])].copy()


# ---------------------------------------------------------------------------------------------
# Time-series plots

# (longest span in days, major tick locator for the span, tick label format)
_TIME_AXIS_STEPS = (
    (2, lambda years: mdates.HourLocator(byhour=range(0, 24, 6)), "%d %b\n%H:%M"),
    (15, lambda years: mdates.DayLocator(), "%d %b"),
    (62, lambda years: mdates.WeekdayLocator(byweekday=mdates.MO), "%d %b"),
    (366, lambda years: mdates.MonthLocator(), "%b\n%Y"),
    (3 * 366, lambda years: mdates.MonthLocator(bymonth=(1, 4, 7, 10)), "%b\n%Y"),
    (math.inf, lambda years: mdates.YearLocator(base=max(1, math.ceil(years / 8))), "%Y"),
)


def apply_time_axis_format(ax, time_index, force_full_year):
    """Sets the date ticks and labels of ``ax``'s x axis for the span of ``time_index``.

    The span is from the earliest to the latest time (repeats and missing times do not
    matter). Ticks by span: up to 2 days every 6 hours ("01 Mar" over "06:00"); up to 15 days
    daily ("01 Mar"); up to 62 days on Mondays ("04 Mar"); up to a year monthly ("Mar" over
    "2024"); up to three years quarterly; beyond that yearly, at most about eight labels.
    With a true ``force_full_year`` the x axis shows whole calendar years: it runs from
    1 January of the first year to 1 January after the last, and the ticks follow that span.
    An empty index, or one without any time, leaves the axis as it is. Returns None.
    """
    times = pd.DatetimeIndex(pd.to_datetime(time_index))
    times = times[times.notna()]
    if times.empty:
        return
    first, last = times.min(), times.max()
    if force_full_year:
        first = pd.Timestamp(year=first.year, month=1, day=1, tz=first.tz)
        last = pd.Timestamp(year=last.year + 1, month=1, day=1, tz=last.tz)
        ax.set_xlim(first.to_pydatetime(), last.to_pydatetime())
    days = (last - first) / pd.Timedelta(days=1)
    for longest, locator, label_format in _TIME_AXIS_STEPS:
        if days <= longest:
            break
    ax.xaxis.set_major_locator(locator(days / 365.25))
    ax.xaxis.set_major_formatter(mdates.DateFormatter(label_format, tz=first.tz))


# Experiment colours: the default matplotlib cycle without its grey, which the bands use.
_EXPERIMENT_COLORS = (
    "#1f77b4", "#ff7f0e", "#2ca02c", "#d62728", "#9467bd",
    "#8c564b", "#e377c2", "#bcbd22", "#17becf",
)
_EXPERIMENT_LINESTYLES = ("-", "--", "-.", ":")
_OBSERVATION_STYLE = {"color": "black", "linestyle": "-", "linewidth": 2.0}


def get_line_style(key):
    """Line keyword arguments for the series ``key``: a new dictionary on every call.

    "obs" (and any key ending in "_obs") is drawn black and solid, 2 points wide. Any other
    key, as a rule "<variable>_<experiment>", gets one of nine colours and one of four line
    styles, both picked from an MD5 digest of the key's text: the same key looks the same in
    every plot and every process; different keys differ as a rule, not always. The width is
    1.5 points. The dictionary holds "color", "linestyle" and "linewidth" only.
    """
    text = str(key)
    if text == "obs" or text.endswith("_obs"):
        return dict(_OBSERVATION_STYLE)
    digest = int.from_bytes(hashlib.md5(text.encode("utf-8")).digest()[:8], "big")
    colors = len(_EXPERIMENT_COLORS)
    return {
        "color": _EXPERIMENT_COLORS[digest % colors],
        "linestyle": _EXPERIMENT_LINESTYLES[digest // colors % len(_EXPERIMENT_LINESTYLES)],
        "linewidth": 1.5,
    }


# Number concentrations, which span orders of magnitude, in the spelling after _unit_key.
LOG_UNITS = frozenset({
    "#/cm3", "1/cm3", "/cm3", "cm-3", "#cm-3",
    "#/cc", "1/cc", "/cc",
    "#/m3", "1/m3", "/m3", "m-3", "#m-3",
    "particles/cm3", "particles/m3", "particlescm-3",
    "molec/cm3", "molecules/cm3", "moleccm-3", "moleculescm-3",
})


def _unit_key(unit):
    # "cm^-3", "cm**-3", "cm⁻³", "molec cm-3" and "#/CM3" spell the same units.
    text = unit.strip().lower().replace("⁻", "-").replace("³", "3")
    return re.sub(r"\s+|\^|\*\*", "", text)


def is_log_unit(unit):
    """True when values in ``unit`` are best shown on a logarithmic axis.

    These are the number concentrations of ``LOG_UNITS`` (particles or molecules per cm3 or
    per m3), compared without case, blanks, "^" or "**" ("cm^-3" is "cm-3"). Mass
    concentrations and mixing ratios ("ug/m3", "ppb"), the empty text and anything that is
    not a text give False. The result is a bool.
    """
    return isinstance(unit, str) and _unit_key(unit) in LOG_UNITS


def extract_keys(data, variable):
    """The observation key and the experiment keys of ``variable`` among the keys of ``data``.

    ``data`` is one station's dictionary, a dictionary of such dictionaries (their keys are
    pooled) or anything whose iteration gives column names (a data frame). The keys looked at
    are those beginning with "<variable>_". Returns (obs_key, exp_keys): obs_key is
    "<variable>_obs" when present, else None; exp_keys are the other keys, sorted.
    """
    values = list(data.values()) if isinstance(data, Mapping) else []
    if values and all(isinstance(v, Mapping) for v in values):
        keys = set().union(*(v.keys() for v in values))
    else:
        keys = set(data)
    prefix = f"{variable}_"
    found = {k for k in keys if isinstance(k, str) and k.startswith(prefix)}
    obs_key = f"{variable}_obs" if f"{variable}_obs" in found else None
    return obs_key, sorted(found - {obs_key})


# ---------------------------------------------------------------------------------------------
# Datasets: variables, times and station records


def check_variable_exists(ds, mapped_name, var_requested, debug=False):
    """True when ``ds`` holds the variable (or coordinate) ``mapped_name``.

    Otherwise logs the error "Variable '<mapped_name>' (requested '<var_requested>') not found
    in dataset" and returns False. With ``debug`` a found variable is logged at debug level.
    """
    if mapped_name in ds.variables:
        if debug:
            logging.debug(f"Variable '{mapped_name}' found in dataset")
        return True
    logging.error(
        f"Variable '{mapped_name}' (requested '{var_requested}') not found in dataset"
    )
    return False


_DATETIME_UNIT_NAMES = {
    "D": "days", "h": "hours", "m": "minutes", "s": "seconds",
    "ms": "milliseconds", "us": "microseconds", "ns": "nanoseconds",
}



def get_time_units(ds, time_field):
    """The units of the time variable ``time_field`` of ``ds``, as "<unit> since <date>".

    Looked up in this order, the first non-empty text winning: the variable's "units"
    attribute, its encoding (where a decoding reader keeps the file's units), the entry for
    the variable in the "units" of the dataset's "metadata" attribute. Times already decoded
    to datetime64 without any of these get the units of their own storage, such as
    "nanoseconds since 1970-01-01 00:00:00", and model dates (``cftime``) "microseconds since
    1970-01-01 00:00:00". None when nothing is known.
    """
    variable = ds[time_field]
    metadata = ds.attrs.get("metadata")
    metadata_units = metadata.get("units") if isinstance(metadata, Mapping) else None
    candidates = (
        variable.attrs.get("units"),
        variable.encoding.get("units"),
        metadata_units.get(time_field) if isinstance(metadata_units, Mapping) else None,
    )
    for candidate in candidates:
        if isinstance(candidate, bytes):
            candidate = candidate.decode("utf-8", errors="replace")
        if isinstance(candidate, str) and candidate.strip():
            return candidate.strip()
    if np.issubdtype(variable.dtype, np.datetime64):
        unit = np.datetime_data(variable.dtype)[0]
        return f"{_DATETIME_UNIT_NAMES.get(unit, 'nanoseconds')} since 1970-01-01 00:00:00"
    if variable.dtype == object and holds_model_dates(np.asarray(variable.values).ravel()):
        return "microseconds since 1970-01-01 00:00:00"  # what model dates resolve
    return None


def decode_obs_time(raw_times, units, calendar=None, period=None):
    """CF times as a flat numpy datetime64[ns] array, one per value, in order.

    ``units`` is "<unit> since <date>", read as the file writes it; ``calendar`` is the time
    variable's CF calendar, None for the standard one. Numbers in a model calendar ("noleap",
    "360_day", ...) are decoded in it, and model dates (``cftime`` dates, as xarray decodes such
    files) are taken as they are; either way a model date becomes the standard date-time with
    the same fields (year, month, day, hour, minute, second), so that hour 48 of a "noleap" file
    that starts on 2024-02-27 is 2024-03-01 00:00. Standard references that pandas cannot hold
    (before 1678: "days since 0001-01-01") are read by cftime, as the model calendars are; the
    others give every time datetime64[ns] holds, however far from the reference ("days since
    1700-01-01" in 2024). Times decoded from floating-point numbers, and model dates, come on
    their nearest millisecond: a day count since year 1 places an hour only to some
    microseconds. Missing values give NaT.
    Values that are already datetime64 are returned flat as they are.

    With ``period`` (start, end), only the model dates within it, both ends included, must be
    dates of the standard calendar that datetime64[ns] holds; outside it such a date gives NaT.

    Units without a reference date, units whose reference no calendar reading can take (the
    error names the units and the calendar), values that are no numbers, times outside
    datetime64[ns] and model dates that the standard calendar does not have (30 February of
    "360_day"; the error names the calendar as given) raise.
    """
    raw = np.asarray(raw_times).ravel()
    if np.issubdtype(raw.dtype, np.datetime64):
        return raw
    if holds_model_dates(raw):
        return standard_datetimes(raw, calendar, period)
    if not isinstance(units, str) or " since " not in units:
        raise ValueError(
            f"Time units {units!r} name no reference date ('<unit> since <date>')"
        )
    if raw.size == 0:
        return np.array([], dtype="datetime64[ns]")
    if raw.dtype.kind not in "iuf":
        raw = raw.astype(float)
    if not is_standard_calendar(calendar):
        return decode_in_calendar(raw, units, calendar, period)
    name = "standard" if calendar is None else calendar
    unread = None
    try:
        pandas_range = reference_date(units, name).year in PANDAS_YEARS
    except (ValueError, TypeError) as error:  # pandas reads a few forms cftime does not
        pandas_range, unread = True, error
    if not pandas_range:
        return decode_in_calendar(raw, units, name, period)
    try:
        decoded = _standard_times(raw, units)
    except (ValueError, OverflowError) as error:
        if unread is not None:
            raise unreadable_units(units, name, unread) from error
        raise
    return on_milliseconds(decoded) if raw.dtype.kind == "f" else decoded


def _standard_times(raw, units):
    """Numbers in ``units`` of the standard calendar as pandas' decoding reads them, whatever
    their span from the reference. pandas holds spans of 292 years only, so that numbers further
    from it ("days since 1700-01-01" in 2024) are counted from the whole unit nearest before
    1970 instead, within 292 years of every time datetime64[ns] holds. Times beyond those raise
    the first decoding's error."""
    missing = np.isnan(raw) if raw.dtype.kind == "f" else None
    if missing is not None and missing.any():
        # xarray tells numbers beyond what it holds by their least and greatest, which a NaN
        # hides: it then gives NaT, or another time, for them. Missing ones are decoded as a
        # present one instead, and set missing after.
        present = raw[~missing]
        decoded = _standard_times(np.where(missing, present[0] if present.size else 0, raw),
                                  units)
        return np.where(missing, np.datetime64("NaT", "ns"), decoded)
    try:
        return decode_cf_datetime(raw, units, calendar="standard", use_cftime=False)
    except (OutOfBoundsTimedelta, OverflowError) as error:
        first = error
    ends = decode_cf_datetime(np.array([0, 1]), units, calendar="standard", use_cftime=False)
    reference, step = (int(n) for n in ends.astype("datetime64[ns]").view(np.int64))
    step -= reference
    shift = -reference // step
    if shift == 0:
        raise first
    if raw.dtype.kind == "f":
        moved = raw.astype(np.float64) - shift
    else:
        # Whole numbers stay whole, and xarray's missing time (the smallest int64) missing; a
        # number that int64 cannot hold once moved (a uint64 above it) lies beyond every time.
        lowest = np.iinfo(np.int64).min
        missing = raw == lowest if raw.dtype.kind == "i" else np.zeros(raw.shape, dtype=bool)
        present = raw[~missing]
        if not lowest < int(present.min()) - shift <= int(present.max()) - shift < -lowest:
            raise first
        moved = np.where(missing, lowest, raw.astype(np.int64) - shift)
    base = pd.Timestamp(reference + shift * step).isoformat()
    try:
        return decode_cf_datetime(moved, f"{units.partition(' since ')[0]} since {base}",
                                  calendar="standard", use_cftime=False)
    except (OutOfBoundsTimedelta, OverflowError):
        raise first from None


def _single_value(value):
    array = np.asarray(value)
    if array.size != 1:
        raise ValueError(f"Expected a single value, got {array.size} values")
    return array.item()


_BLANKS = string.whitespace + "\x00"  # NetCDF character arrays pad with NUL or blanks


def _as_text(value):
    if isinstance(value, bytes):
        value = value.decode("utf-8", errors="replace")
    if value is None or (not isinstance(value, str) and pd.isna(value)):
        return ""
    return str(value).strip(_BLANKS)


def safe_decode(value):
    """Text of a station name or similar value, given as a zero-dimensional array or scalar.

    Byte strings are decoded as UTF-8 (an invalid byte becomes U+FFFD); blanks and NUL
    padding around the text are removed; numbers give their text form; a missing value (None,
    NaN, NaT) gives the empty text.
    """
    return _as_text(_single_value(value))


def normalize_site_id(value):
    """A station id, given as a zero-dimensional array or scalar, as text.

    As ``safe_decode``, except that a whole floating-point number gives its integer text: ids
    stored as numbers with missing values read as floats (123.0 gives "123").
    """
    value = _single_value(value)
    if isinstance(value, float) and value.is_integer() and abs(value) < 2**53:
        return str(int(value))
    return _as_text(value)


# ---------------------------------------------------------------------------------------------
# Station runs: file attributes and time averages


def _attribute_value(value):
    if isinstance(value, np.generic):
        value = value.item()
    if isinstance(value, (str, int, float)) and not isinstance(value, bool):
        return value
    return str(value)


# Run facts copied from the configuration into the file attributes, under the same names.
GLOBAL_ATTRIBUTE_KEYS = ("start_date", "end_date", "plot_region")


def get_global_attributes(config, subtitle=None):
    """File-level attributes of a run's tables: a new dictionary on every call.

    It holds "subtitle" (the given title as text, empty when None), "zeb_version" (the
    package version) and, where ``config`` has them and they are not None, the run facts
    "start_date", "end_date" and "plot_region" under the same names. Texts and numbers stay
    as they are, any other value becomes its text form. ``config`` is only read, through its
    ``get``.
    """
    attributes = {
        "subtitle": "" if subtitle is None else str(subtitle),
        "zeb_version": str(ZEB_VERSION),
    }
    for key in GLOBAL_ATTRIBUTE_KEYS:
        value = config.get(key)
        if value is not None:
            attributes[key] = _attribute_value(value)
    return attributes


# Averaging label -> pandas period (each labelled by its first instant; weeks start on Monday).
TIME_AVERAGE_PERIODS = {"daily": "D", "weekly": "W-MON", "monthly": "MS", "yearly": "YS"}


def compute_time_average(series, averaging=None, data_type=None, debug=False):
    """Period means of one station series {"time": times, "value": values}.

    ``averaging`` is "daily", "weekly" (Monday to Sunday), "monthly" or "yearly". Returns a list
    with one dictionary per period from the period of the first time to that of the last:
    "time" (the period's start, a Timestamp), "value" (the mean of the values present, NaN
    when none) and "n_valid" (how many were present). Values that are None count as missing,
    rows without a time are left out; no time at all gives an empty list. Any other label
    logs the warning "Unsupported time average '<label>': no averaging done" and returns None.
    Times and values of different lengths raise ValueError. ``data_type`` is accepted for the
    callers' sake: the rule is the same for every data type.
    """
    period = TIME_AVERAGE_PERIODS.get(averaging) if isinstance(averaging, str) else None
    if period is None:
        logging.warning(f"Unsupported time average '{averaging}': no averaging done")
        return None
    times = pd.DatetimeIndex(pd.to_datetime(series["time"]))
    values = np.asarray(series["value"], dtype=float).ravel()
    if len(times) != len(values):
        raise ValueError(f"Series has {len(times)} times but {len(values)} values")
    present = times.notna()
    frame = pd.Series(values[present], index=times[present]).sort_index(kind="stable")
    if frame.empty:
        return []
    periods = frame.resample(period, label="left", closed="left")
    means, counts = periods.mean(), periods.count()
    if debug:
        logging.debug(f"compute_time_average: {averaging} gives {len(means)} periods")
    return [
        {"time": start, "value": value, "n_valid": count}
        for start, value, count in zip(means.index, means.tolist(), counts.tolist())
    ]
