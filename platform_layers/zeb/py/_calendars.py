"""Times of the calendars climate models write ("noleap", "360_day", ...) as standard date-times.

A model date is taken by its date fields (year, month, day, hour, minute, second, microsecond):
hour 48 of a "noleap" file that starts on 2024-02-27 is 2024-03-01 00:00, and its days hold no
29 February, so a standard hourly axis has a gap there. Lengths of time are not kept across such
days; labels are, and labels are what observations are matched by. A model date that the standard
calendar does not have (30 February of "360_day") has no such label: it raises, unless it lies
outside the period that the caller asks for, where nobody looks at it.

Times decoded from floating-point numbers, and model dates, are put on their nearest
millisecond: a day count near 739,000 ("days since 0001-01-01") places an hour only to some
microseconds (00:59:59.999997), while no model or observation time step is finer than a
millisecond. Units are read as the file writes them, in the file's calendar; cftime reads the
references that pandas reads otherwise or cannot hold ("1-1-1" is year 1, year 0, 30 February
of "360_day").

The table reader (``zeb.py.io``), the matched tables, the time decoding of ``zeb.py.utils``, the
station extraction and the observation loader's test of a file's times share this module.
"""
import datetime
import functools
import re

import cftime
import numpy as np
import pandas as pd

STANDARD_CALENDARS = ("standard", "gregorian", "proleptic_gregorian")
# What CF reads when a file names no calendar.
DEFAULT_CALENDARS = ("standard", "gregorian")

_DAYS_IN_MONTH = np.array([31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31])
_US_PER_DAY = 86_400_000_000
_NS_PER_DAY = _US_PER_DAY * 1000
# The whole days that datetime64[ns] holds on either side of 1970-01-01, with a day to spare
# for the time of day.
_DAY_LIMIT = np.iinfo(np.int64).max // _NS_PER_DAY - 1
# The years of references that pandas' decoding takes; cftime reads the others.
PANDAS_YEARS = range(1678, 2262)
# Per datetime64 unit finer than a millisecond, its ticks in a millisecond.
_TICKS_PER_MS = {"us": 1000, "ns": 1_000_000}
# How far either side of a bound of a period a time is decoded rather than placed by its number:
# beyond the decoding's rounding (to the millisecond) and the numbers' own.
_NEAR = pd.Timedelta(milliseconds=2)
# Times that every decoding takes without fail, with room to spare: datetime64[ns] ends in 1677
# and 2262.
_SAFE_TIMES = (pd.Timestamp("1678-01-01"), pd.Timestamp("2262-01-01"))
# A reference that pandas and cftime read alike (_units_read).
_ISO_REFERENCE = re.compile(r"(\d{4})-(\d\d)-(\d\d)(?:[ T](\d\d):(\d\d):(\d\d)Z?)?")
# Units that pandas' decoding reads as cftime does: a unit both know, and a reference written
# out in full (as units_for_decoding writes one that both read alike).
_READ_ALIKE = re.compile(
    r" *(?P<unit>day|hour|minute|second|millisecond|microsecond)s? +since +"
    r"(?P<reference>\d{4}-\d\d-\d\d \d\d:\d\d:\d\d) *", re.IGNORECASE)
# Their lengths in nanoseconds, as pandas' decoding takes them.
_UNIT_NS = {"day": 86_400 * 10**9, "hour": 3_600 * 10**9, "minute": 60 * 10**9,
            "second": 10**9, "millisecond": 10**6, "microsecond": 10**3}


def is_standard_calendar(calendar):
    """Whether numbers in ``calendar`` decode as standard (proleptic Gregorian) times: None,
    or one of the standard names in any case."""
    return calendar is None or str(calendar).strip().lower() in STANDARD_CALENDARS


def decoding_calendar(calendar):
    """The calendar that a decoding must be told: None where it is the one CF assumes without
    a name (None, "standard", "gregorian"), the name as given otherwise. "proleptic_gregorian"
    differs from the default before 1582, model calendars everywhere."""
    if calendar is None or str(calendar).strip().lower() in DEFAULT_CALENDARS:
        return None
    return calendar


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


def _fields(dates):
    return np.array(
        [(d.year, d.month, d.day, d.hour, d.minute, d.second, d.microsecond) for d in dates],
        dtype=np.int64,
    ).reshape(-1, 7)


def _order_key(year, month, day, clock):
    """One number per date that orders dates as their fields do, valid or not."""
    return ((year * 13 + month) * 32 + day) * _US_PER_DAY + clock


def _bound_key(bound):
    bound = pd.Timestamp(bound)
    clock = ((bound.hour * 60 + bound.minute) * 60 + bound.second) * 1_000_000
    return _order_key(bound.year, bound.month, bound.day, clock + bound.microsecond)


def on_milliseconds(times):
    """The datetime64 array ``times`` on its nearest millisecond; NaT stays NaT. An array
    without a finer part (of a millisecond or coarser unit among them) is returned as it is."""
    ticks = _TICKS_PER_MS.get(np.datetime_data(times.dtype)[0])
    if ticks is None:
        return times
    counts = times.view(np.int64)
    part = counts % ticks
    off = (part != 0) & ~np.isnat(times)
    if not off.any():
        return times
    step = np.where(part >= ticks // 2, ticks - part, -part)
    return np.where(off, counts + step, counts).view(times.dtype)


def standard_datetimes(dates, calendar=None, period=None):
    """The model dates of the flat object array ``dates`` as datetime64[ns], by their fields,
    each on its nearest millisecond (reached in the date's own calendar).

    None and NaN give NaT. A date that the standard calendar does not have, and a date beyond
    what datetime64[ns] holds, raise ValueError naming the date and ``calendar`` (the file's
    name for it; the date's own where None). With ``period`` (start, end), only the dates whose
    fields lie within it, both ends included, must be such dates: outside it they give NaT.
    Anything other than a model date or a missing value raises TypeError.
    """
    out = np.full(len(dates), np.datetime64("NaT", "ns"))
    present = np.array([not _missing(d) for d in dates], dtype=bool)
    kept = dates[present]
    for value in kept:
        if not isinstance(value, cftime.datetime):
            raise TypeError(f"Time {value!r} is neither a date nor missing")
    if kept.size == 0:
        return out
    fields = _fields(kept)
    clock = ((fields[:, 3] * 60 + fields[:, 4]) * 60 + fields[:, 5]) * 1_000_000 + fields[:, 6]
    clock = (clock + 500) // 1000 * 1000
    # A time that rounds up to midnight: the next day of the date's own calendar.
    carry = np.flatnonzero(clock >= _US_PER_DAY)
    if carry.size:
        kept = kept.copy()
        kept[carry] = [d.replace(hour=0, minute=0, second=0, microsecond=0)
                       + datetime.timedelta(days=1) for d in kept[carry]]
        fields[carry] = _fields(kept[carry])
        clock[carry] = 0
    year, month, day = fields[:, 0], fields[:, 1], fields[:, 2]
    month_length = _DAYS_IN_MONTH[np.clip(month, 1, 12) - 1] + ((month == 2) & _leap(year))
    bad = (month < 1) | (month > 12) | (day < 1) | (day > month_length)
    # Whole days since 1970-01-01 of the standard date with these fields.
    days = (
        (year - 1970).astype("datetime64[Y]").astype("datetime64[M]")
        + (np.clip(month, 1, 12) - 1).astype("timedelta64[M]")
    ).astype("datetime64[D]").astype(np.int64) + (day - 1)
    beyond = ~bad & ((days < -_DAY_LIMIT) | (days > _DAY_LIMIT))
    if period is None:
        looked_at = np.ones(len(kept), dtype=bool)
    else:
        key = _order_key(year, month, day, clock)
        looked_at = (key >= _bound_key(period[0])) & (key <= _bound_key(period[1]))
    for faulty, what in ((bad, "is no date of the standard calendar"),
                         (beyond, "lies beyond the date-times this package holds (1677 to 2262)")):
        found = np.flatnonzero(faulty & looked_at)
        if found.size:
            at = found[0]
            seconds, micro = divmod(int(clock[at]), 1_000_000)
            date = kept[at].replace(hour=seconds // 3600, minute=seconds // 60 % 60,
                                    second=seconds % 60, microsecond=micro)
            name = date.calendar if calendar is None else calendar
            raise ValueError(f"Time {date} of the '{name}' calendar {what}")
    usable = ~(bad | beyond)
    times = np.full(len(kept), np.datetime64("NaT", "ns"))
    times[usable] = (days[usable] * _NS_PER_DAY + clock[usable] * 1000).astype("datetime64[ns]")
    out[present] = times
    return out


def reference_date(units, calendar):
    """The reference date of the CF time units ``units`` ("<unit> since <date>") as cftime reads
    it in ``calendar``; raises ValueError or TypeError where cftime cannot read them."""
    return cftime.num2date(0, units, calendar=str(calendar).strip().lower())


def unreadable_units(units, calendar, error):
    """The error of units whose reference no calendar reading can take."""
    return ValueError(f"Time units {units!r} cannot be read in the {calendar!r} calendar: {error}")


def decode_in_calendar(raw, units, calendar, period=None):
    """Numbers ``raw`` (a flat array) in ``units`` ("<unit> since <date>", as the file writes
    them) of ``calendar``, decoded there by cftime and then taken by their fields as
    datetime64[ns] (see ``standard_datetimes`` for ``period`` and the errors, which name the
    calendar as given). Values that are not finite give NaT. Units that cftime cannot read in
    that calendar raise ValueError naming the units and the calendar."""
    try:
        reference_date(units, calendar)
    except (ValueError, TypeError) as error:
        raise unreadable_units(units, calendar, error) from error
    finite = np.isfinite(raw)
    dates = np.full(raw.shape, None, dtype=object)
    if finite.any():
        dates[finite] = cftime.num2date(
            raw[finite], units, calendar=str(calendar).strip().lower(),
            only_use_cftime_datetimes=True,
        )
    return standard_datetimes(dates, calendar, period)


def units_for_decoding(units, calendar=None):
    """The time units as a reading of the file hands them on: "<unit> since <reference>" with the
    reference written out in full ("days since 1980-1-1" gives "days since 1980-01-01 00:00:00")
    where the calendar is a standard one and pandas reads the reference as cftime does, to the
    second; the units as the file writes them otherwise (model calendars, and references pandas
    reads otherwise or not at all: "1-1-1" is year 1, not 2001)."""
    if not isinstance(units, str) or "since" not in units:
        return units
    if calendar is None or isinstance(calendar, str):
        return _units_read(units, calendar)
    return _units_read.__wrapped__(units, calendar)


# Many files of one run share their units, and reading a reference takes both pandas and
# cftime: each distinct pair is read once. A reference written as an ISO date, or date and time
# to the second (in UTC where it says "Z"), within pandas' years, is read alike by both: its
# fields are taken as they stand, as asking them would take them.
@functools.lru_cache(maxsize=256)
def _units_read(units, calendar):
    parts = units.split(" since ")
    if len(parts) != 2 or not is_standard_calendar(calendar):
        return units
    iso = _ISO_REFERENCE.fullmatch(parts[1])
    if iso:
        fields = tuple(int(f or 0) for f in iso.groups())
        try:
            datetime.datetime(*fields)
        except ValueError:
            return units
        if fields[0] in PANDAS_YEARS:
            return "{} since {:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}".format(parts[0], *fields)
    return _units_asked(units, calendar)


def _units_asked(units, calendar):
    """units_for_decoding of standard ``units`` "<unit> since <reference>", pandas and cftime
    asked how they read the reference."""
    parts = units.split(" since ")
    try:
        read = pd.Timestamp(pd.to_datetime(parts[1]))
        reference = reference_date("days since " + parts[1], calendar or "standard")
    except (ValueError, TypeError, OverflowError):
        return units
    fields = (read.year, read.month, read.day, read.hour, read.minute, read.second)
    if (read.microsecond or read.nanosecond or fields != (
            reference.year, reference.month, reference.day, reference.hour, reference.minute,
            reference.second) or reference.microsecond):
        return units
    return "{} since {:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}".format(parts[0], *fields)


def file_times(ds, undecoded):
    """The dataset ``ds``, as xarray opened a file and loaded it, with its times as the package
    takes them: model dates as the standard date-times of their fields (a date the standard
    calendar lacks raises), and date-times decoded from floating-point numbers on their nearest
    millisecond. A missing time stays missing: xarray's own decoding of a model calendar gives it
    the units' reference date, so those variables are decoded again from the file's numbers:
    ``undecoded(names)`` gives the same open file as xarray opens it without decoding times,
    holding (at least) the variables ``names``, whose values are then read (the file is never
    opened a second time). ``ds`` itself is left as it is."""
    replaced, model = {}, []
    for name, variable in ds.variables.items():
        values = variable.values
        if holds_model_dates(values.ravel()):
            model.append(name)
        elif (np.issubdtype(variable.dtype, np.datetime64)
              and np.dtype(variable.encoding.get("dtype", np.int64)).kind == "f"):
            rounded = on_milliseconds(values)
            if rounded is not values:
                replaced[name] = variable.copy(data=rounded)
    raw = undecoded(model) if model else None
    for name in model:
        variable = ds.variables[name]
        numbers = np.asarray(raw.variables[name].values)
        decoded = decode_in_calendar(
            numbers.ravel(), variable.encoding["units"],
            variable.encoding.get("calendar", "standard"))
        replaced[name] = variable.copy(data=decoded.reshape(numbers.shape))
    if not replaced:
        return ds
    coords = {n: v for n, v in replaced.items() if n in ds.coords}
    data = {n: v for n, v in replaced.items() if n not in ds.coords}
    return ds.assign_coords(coords).assign(data)


def _date_in(time, calendar, later):
    """The date of ``calendar`` with the fields of the standard date-time ``time``; where that
    calendar has no such date (29 February of "noleap", 31 January of "360_day"), the last one
    it has before it, or with ``later`` the first one after it."""
    try:
        return cftime.datetime(time.year, time.month, time.day, time.hour, time.minute,
                               time.second, time.microsecond, calendar=calendar)
    except ValueError:
        first = cftime.datetime(time.year, time.month, 1, calendar=calendar)
        following = (first + datetime.timedelta(days=32)).replace(day=1)
        return following if later else following - datetime.timedelta(microseconds=1)


def window_in_numbers(units, calendar, start, end):
    """The period ``start`` .. ``end`` (Timestamps, both included) in the numbers that
    ``decode_obs_time(numbers, units, calendar, ...)`` decodes, so that numbers can be held
    against it without decoding them: the floats (lowest, below_start, above_start,
    below_end, above_end, highest), of which a number below ``below_start`` decodes to a time
    before ``start``, one above ``above_start`` to a time after it (likewise for ``end``), and
    every number from ``lowest`` to ``highest`` decodes without fail. A number from ``below``
    to ``above`` of a bound lies within rounding distance of it: decoding alone tells on which
    side; so does it for numbers outside ``lowest`` .. ``highest``, which may fail.

    A model calendar's dates are placed by their fields, as the decoding takes them: a bound
    that the calendar lacks (29 February of "noleap") lies between its neighbours.

    None where these numbers may not be the decoding's own: units that cftime cannot read in
    the calendar (nor then place a bound by), or that the decoding reads through pandas in a
    form of which pandas' reading is not known to be cftime's.
    """
    if not isinstance(units, str) or not (calendar is None or isinstance(calendar, str)):
        return None
    return _window_in_numbers(units, calendar, _window_points(start, end))


# The times that window_in_numbers places: the safe ones, and each bound's two sides.
@functools.lru_cache(maxsize=16)
def _window_points(start, end):
    start, end = pd.Timestamp(start), pd.Timestamp(end)
    return (_SAFE_TIMES[0], start - _NEAR, start + _NEAR, end - _NEAR, end + _NEAR,
            _SAFE_TIMES[1])


# The files of one load share the period, and often their units.
@functools.lru_cache(maxsize=256)
def _window_in_numbers(units, calendar, points):
    name = "standard" if calendar is None else str(calendar).strip().lower()
    alike = _READ_ALIKE.fullmatch(units)
    try:
        if is_standard_calendar(calendar):
            if alike and int(alike["reference"][:4]) in PANDAS_YEARS:
                # Lengths of the unit since the reference, as pandas decodes them.
                reference = np.datetime64(alike["reference"].replace(" ", "T"), "ns")
                unit = _UNIT_NS[alike["unit"].lower()]
                return tuple((point.value - int(reference.astype(np.int64))) / unit
                             for point in points)
            if not alike and reference_date(units, name).year in PANDAS_YEARS:
                return None
        # cftime's decoding: a model calendar, or a reference beyond pandas' years.
        # Lowest and the points above a bound go to a later date, the others to an earlier one.
        dates = [_date_in(point, name, later=k % 2 == 0) for k, point in enumerate(points)]
        numbers = cftime.date2num(dates, units, calendar=name)
    except (ValueError, TypeError, KeyError, OverflowError):
        return None
    return tuple(float(n) for n in np.ravel(numbers))
