"""Times as long-running models write them: numbers of a model calendar counted from a
reference date, built from the standard date-times they stand for."""
import cftime
import numpy as np
import pandas as pd
import xarray as xr


def model_numbers(labels, units, calendar):
    """The numbers a model writes in `units` of `calendar` for the date-times `labels` (the
    dates with the same fields), as floats."""
    dates = [cftime.datetime(t.year, t.month, t.day, t.hour, t.minute, t.second,
                             calendar=calendar) for t in pd.DatetimeIndex(labels)]
    return np.asarray(cftime.date2num(dates, units, calendar=calendar), dtype=float)


# Tables of model times: (calendar, units, whether the first time is missing).
TABLE_TIMES = [
    ("noleap", "days since 0001-01-01 00:00:00", False),   # each hour only to some microseconds
    ("noleap", "days since 0001-01-01 00:00:00", True),
    ("360_day", "days since 0001-01-01 00:00:00", True),
    ("julian", "hours since 2024-02-28 00:00:00", True),
    ("proleptic_gregorian", "days since 0001-01-01 00:00:00", False),
    ("standard", "hours since 2024-02-28 00:00:00", True),  # decoded by xarray, as before
]


def time_table(path, calendar, units, labels, missing_first=False):
    """A NetCDF table along "row": "time" holds the numbers of `labels`, the first one masked
    with a _FillValue when `missing_first`, and "o3" holds 1, 2, ..."""
    numbers = model_numbers(labels, units, calendar)
    if missing_first:
        numbers[0] = np.nan
    ds = xr.Dataset({"time": ("row", numbers, {"units": units, "calendar": calendar}),
                     "o3": ("row", np.arange(1.0, len(numbers) + 1))})
    ds["time"].encoding["_FillValue"] = -999.0
    ds.to_netcdf(path)
    return path
