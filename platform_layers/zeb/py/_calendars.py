"""Times of the calendars climate models write ("noleap", "360_day", ...) as standard date-times.

A model date is taken by its date fields (year, month, day, hour, minute, second, microsecond):
hour 48 of a "noleap" file that starts on 2024-02-27 is 2024-03-01 00:00, and its days hold no
29 February, so a standard hourly axis has a gap there. Lengths of time are not kept across such
days; labels are, and labels are what observations are matched by. A model date that the standard
calendar does not have (30 February of "360_day") has no such label: it raises.

The table reader (``zeb.py.io``) and the time decoding of ``zeb.py.utils`` share this module.
"""
import cftime
import numpy as np

STANDARD_CALENDARS = ("standard", "gregorian", "proleptic_gregorian")

_DAYS_IN_MONTH = np.array([31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31])
_NS_PER_DAY = 86_400_000_000_000
# The whole days that datetime64[ns] holds on either side of 1970-01-01, with a day to spare
# for the time of day.
_DAY_LIMIT = np.iinfo(np.int64).max // _NS_PER_DAY - 1


def is_standard_calendar(calendar):
    """Whether numbers in ``calendar`` decode as standard (proleptic Gregorian) times: None,
    or one of the standard names in any case."""
    return calendar is None or str(calendar).strip().lower() in STANDARD_CALENDARS


def _missing(value):
    return value is None or (isinstance(value, float) and value != value)


def holds_model_dates(values):
    """Whether the flat array ``values`` holds model dates (``cftime.datetime``), as its first
    value that is not missing tells: a column holds one kind of value."""
    if values.dtype != object:
        return False
    for value in values:
        if not _missing(value):
            return isinstance(value, cftime.datetime)
    return False


def _leap(years):
    return (years % 4 == 0) & ((years % 100 != 0) | (years % 400 == 0))


def standard_datetimes(dates):
    """The model dates of the flat object array ``dates`` as datetime64[ns], by their fields.

    None and NaN give NaT. A date that the standard calendar does not have, and a date beyond
    what datetime64[ns] holds, raise ValueError naming the date and its calendar; anything
    other than a model date or a missing value raises TypeError.
    """
    out = np.full(len(dates), np.datetime64("NaT", "ns"))
    present = np.array([not _missing(d) for d in dates], dtype=bool)
    kept = dates[present]
    for value in kept:
        if not isinstance(value, cftime.datetime):
            raise TypeError(f"Time {value!r} is neither a date nor missing")
    if kept.size == 0:
        return out
    fields = np.array(
        [(d.year, d.month, d.day, d.hour, d.minute, d.second, d.microsecond) for d in kept],
        dtype=np.int64,
    ).reshape(-1, 7)
    year, month, day = fields[:, 0], fields[:, 1], fields[:, 2]
    month_length = _DAYS_IN_MONTH[np.clip(month, 1, 12) - 1] + ((month == 2) & _leap(year))
    bad = (month < 1) | (month > 12) | (day < 1) | (day > month_length)
    if bad.any():
        date = kept[np.flatnonzero(bad)[0]]
        raise ValueError(
            f"Time {date} of the '{date.calendar}' calendar is no date of the standard "
            "calendar"
        )
    # Whole days since 1970-01-01 of the standard date with these fields.
    days = (
        (year - 1970).astype("datetime64[Y]").astype("datetime64[M]")
        + (month - 1).astype("timedelta64[M]")
    ).astype("datetime64[D]").astype(np.int64) + (day - 1)
    beyond = (days < -_DAY_LIMIT) | (days > _DAY_LIMIT)
    if beyond.any():
        date = kept[np.flatnonzero(beyond)[0]]
        raise ValueError(
            f"Time {date} of the '{date.calendar}' calendar lies beyond the date-times this "
            "package holds (1677 to 2262)"
        )
    clock = ((fields[:, 3] * 60 + fields[:, 4]) * 60 + fields[:, 5]) * 1_000_000 + fields[:, 6]
    out[present] = (days * _NS_PER_DAY + clock * 1000).astype("datetime64[ns]")
    return out


def decode_in_calendar(raw, units, calendar):
    """Numbers ``raw`` (a flat array) in ``units`` ("<unit> since <date>") of the model calendar
    ``calendar``, decoded there and then taken by their fields as datetime64[ns]. Values that
    are not finite give NaT."""
    finite = np.isfinite(raw)
    dates = np.full(raw.shape, None, dtype=object)
    if finite.any():
        dates[finite] = cftime.num2date(
            raw[finite], units, calendar=str(calendar).strip().lower(),
            only_use_cftime_datetimes=True,
        )
    return standard_datetimes(dates)
