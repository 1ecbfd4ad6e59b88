"""Helpers shared by the zeb.py modules: file-name dates and dataset summaries."""
import logging
import os
import re
from datetime import datetime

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
    """The leftmost valid day-precision date of the name, with its time where it has one."""
    found = []
    for m in _COMPACT.finditer(name):
        stamp = _build(*m.groups())
        if stamp is not None:
            found.append((m.start(), stamp))
    for m in _SEPARATED.finditer(name):
        year, _sep, month, day, hour, minute, second = m.groups()
        stamp = _build(year, month, day, hour, minute, second)
        if stamp is None and hour is not None:
            stamp = _build(year, month, day)  # "_12" after the date was no hour after all
        if stamp is not None:
            found.append((m.start(), stamp))
    if found:
        return min(found, key=lambda item: item[0])[1]
    return None


def extract_date_from_filename(name, debug=False):
    """Date of an observation file from its name, or None when the name carries none.

    Day-precision stamps win ("..._20240115.csv", "...2024-01-15...", "...2024011512..." with
    the hour); failing those, a month stamp ("..._202401.csv", "..._2024-01...") gives the
    first of that month. Only the base name is looked at. The result is a naive datetime.
    """
    base = os.path.basename(name)
    stamp = _first_date(base)
    if stamp is None:
        for m in _MONTH.finditer(base):
            stamp = _build(*m.groups())
            if stamp is not None:
                break
    if debug:
        logging.debug(f"extract_date_from_filename: {base} -> {stamp}")
    return stamp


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
