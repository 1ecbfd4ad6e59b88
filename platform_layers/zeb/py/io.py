"""Table reader and writer of the package: data frames to and from CSV or NetCDF files.

``save_data(df, base, fmt)`` writes the frame to "<base>.<fmt>" and ``read_data(base,
data_format=fmt)`` reads that same file back as ``(frame, units)``: the same columns in the same
order, a fresh row numbering (the frame's index is not written), and the units that were handed
over for the frame's columns.

Format words: "csv" selects CSV; "nc" and "netcdf" select NetCDF (the case of the word does not
matter). The word itself is the file extension, so "nc" gives "<base>.nc". Any other word is a
ValueError.

CSV files
    "<base>.csv" is a plain comma-separated table that any CSV reader understands: a header row
    with the column names, one line per row, no index column, missing values as empty fields,
    date-times as ISO text ("2024-03-01 13:00:00").
    Beside it lies the sidecar "<base>.csv.meta.json", a JSON object with these members:
    ``"units"`` (column name -> unit text), ``"dtypes"`` (column name -> how it reads back:
    "text", so that ids such as "000123" keep their leading zeros and "NA" stays a text;
    "datetime"; or the name of a numeric or boolean dtype such as "float64", "int64", "bool"),
    ``"attributes"``, the global attributes (name -> text or number, as in NetCDF files),
    ``"table"``, which names the table it was written with, and ``"replaces"``, the same
    members of the table that the save replaced (``zeb.py._beside`` says how they are read). A
    CSV file without a sidecar reads with the CSV library's defaults and no units.

NetCDF files
    "<base>.nc" (NETCDF4) holds one dimension, "row" ("row_" and so on when a column already
    bears that name), and one variable per column over it, in column order. Date-time columns
    are CF times ("<unit> since <date>" with a calendar); a column's unit is its CF "units"
    attribute; the global attributes are the file's attributes (texts and numbers as they are,
    any other value as its text form). Text columns are strings; a missing text is written as
    the empty text. A NetCDF file of another layout reads as its flat table (coordinates, then
    variables), with the "units" attributes of its variables. Its date-times in a model
    calendar ("noleap", "360_day", ...) come back as the standard date-times with the same
    fields (2024-03-01 of a "noleap" file is 2024-03-01), a missing one as NaT; a date that the
    standard calendar does not have (30 February) raises. Date-times stored as floating-point
    numbers come back on their nearest millisecond (a day count since year 1 places an hour
    only to some microseconds).

Both formats
    - A column named "time" comes back as date-times whenever its values parse as such, also
      when it was handed over as text; other date-time columns come back as date-times too, at
      the resolution that the frame library gives to parsed text.
    - Missing text and the empty text are the same thing in a file: both come back missing.
      A column of nothing but missing values (such as the ids of stations listed without one)
      has no type to keep and comes back as a text column of missing values; numeric columns
      (station ids that are numbers among them) keep their dtype.
    - The global attributes are kept in the file (NetCDF) or in its sidecar (CSV); reading
      does not return them.
    - Units are kept for the frame's own columns only; a NetCDF date-time column's units are its
      CF time units and are not returned.
    - A time column whose texts carry different UTC offsets (local times across a change of
      clock) comes back as the same instants in UTC.
    - Writing and reading follow the package's rules for the files it writes, stated in
      ``zeb.py._beside``: each file is written beside its place and takes it only when whole;
      a CSV table is read with the sidecar written with it. A table changed since its save
      (edited by hand) is read as its sidecar says, with a warning; a value that no longer fits
      the type its sidecar records is refused with a ValueError that names the column and the
      value.
    - A missing file reads as None for the frame (``(None, {})`` with units) and logs a warning;
      an empty file (no bytes, or a table without columns) reads as an empty frame; every other
      failure raises. A classic-format NetCDF file shorter than its header says it must be is
      such a failure: an OSError "<file>: file is truncated (N of M bytes)". So is a table or
      sidecar that names no regular file (links followed), refused unread in either format
      (``zeb.py._regular``): an OSError "<file>: a character device, not a regular file" (a
      link to /dev/zero, which would be read until memory runs out), "a FIFO", "a folder",
      "a socket".
"""
import logging
import os

import numpy as np
import pandas as pd
import xarray as xr

from zeb.py._beside import SIDECAR, read_pair, to_csv, write_beside, write_pair
from zeb.py._netcdf_files import load_netcdf
from zeb.py._regular import open_regular

CSV_WORDS = ("csv",)
NETCDF_WORDS = ("nc", "netcdf")
META_SUFFIX = SIDECAR
ROW_DIMENSION = "row"

# Date-time columns come back at the resolution that parsed text gets, whatever the file held.
_DATETIME_DTYPE = pd.to_datetime(pd.Series(["2000-01-01 00:00:00"])).dtype


def _kind(data_format):
    word = data_format.lower() if isinstance(data_format, str) else None
    if word in CSV_WORDS:
        return "csv"
    if word in NETCDF_WORDS:
        return "netcdf"
    raise ValueError(
        f"Unsupported data format {data_format!r}: expected 'csv', 'nc' or 'netcdf'"
    )


def _file_name(base, data_format):
    return f"{base}.{data_format}"


def _is_text(series):
    return not (
        pd.api.types.is_numeric_dtype(series)
        or pd.api.types.is_bool_dtype(series)
        or pd.api.types.is_datetime64_any_dtype(series)
    )


def _iso_times(series, mixed_offsets=False):
    """Texts as date-times. With ``mixed_offsets``, texts whose UTC offsets differ (local
    times across a change of clock, which no one zone of the frame library can hold) are
    read as the same instants in UTC."""
    try:
        return pd.to_datetime(series, format="ISO8601")
    except ValueError as error:
        if not mixed_offsets:
            raise
        try:
            return pd.to_datetime(series, format="ISO8601", utc=True)
        except ValueError:
            raise error from None  # no time at all: the first reading's words


def _as_times(series, mixed_offsets=False):
    """The series as date-times, or None when its values are not all date-times."""
    if pd.api.types.is_datetime64_any_dtype(series):
        return series
    if not _is_text(series):
        return None  # numbers are no date-times by themselves: their epoch is unknown
    try:
        return _iso_times(series, mixed_offsets)
    except (ValueError, TypeError, OverflowError):
        return None


def _finish_times(frame, time_columns, misfit=None):
    """The frame with its date-times parsed: the ``time_columns`` (``misfit(name, column)`` gives
    the error where one of them does not parse), and a column "time" that parses."""
    for name in frame.columns:
        column = original = frame[name]
        if name in time_columns:
            try:
                column = _iso_times(column, mixed_offsets=True)
            except (ValueError, TypeError, OverflowError) as error:
                raise misfit(name, column) from error
        elif name == "time":
            column = _as_times(column, mixed_offsets=True)
            if column is None:
                continue
        if pd.api.types.is_datetime64_dtype(column) and column.dtype != _DATETIME_DTYPE:
            column = column.astype(_DATETIME_DTYPE)
        if column is not original:
            frame[name] = column
    return frame


def _clean_units(df, variable_units):
    columns = {str(name) for name in df.columns}
    return {
        str(name): str(unit)
        for name, unit in (variable_units or {}).items()
        if str(name) in columns and unit is not None
    }


# ---------------------------------------------------------------------------------------------
# CSV


def _csv_dtype(series):
    """How a column is read back from CSV: "text", "datetime" or a numeric dtype name."""
    if pd.api.types.is_datetime64_any_dtype(series):
        return "datetime"
    if _is_text(series):
        return "text"
    return str(series.dtype)


def _write_csv(df, path, units, attributes):
    meta = {
        "units": units,
        "dtypes": {str(c): _csv_dtype(df[c]) for c in df.columns},
        "attributes": attributes,
    }
    write_pair(path, lambda table: to_csv(df, table, index=False), meta)


def _misfits(texts, kind):
    """Per text of a column: whether a column of the dtype ``kind`` cannot hold it."""
    dtype = pd.api.types.pandas_dtype(kind)
    if pd.api.types.is_bool_dtype(dtype):
        return ~texts.isin(["True", "False", "true", "false", "TRUE", "FALSE"])
    numbers = pd.to_numeric(texts, errors="coerce")
    misfit = numbers.isna() & texts.notna()
    if pd.api.types.is_integer_dtype(dtype):
        limits = np.iinfo(dtype.numpy_dtype if hasattr(dtype, "numpy_dtype") else dtype)
        misfit |= (numbers % 1 != 0) | (numbers < limits.min) | (numbers > limits.max)
        if isinstance(dtype, np.dtype):
            misfit |= texts.isna()
    return misfit


def _misfit_error(path, table, kinds, changed):
    """The error that names the first column and value that no longer fit the types the sidecar
    records; None where none is found."""
    table.seek(0)
    texts = pd.read_csv(table, dtype=str, keep_default_na=False, na_values=[""])
    for name, kind in kinds.items():
        if name not in texts.columns or kind in ("text", "datetime"):
            continue
        misfit = _misfits(texts[name], kind)
        if misfit.any():
            value = texts[name][misfit].iloc[0]
            return _refusal(path, name, "an empty field" if pd.isna(value) else repr(value),
                            kind, changed)
    return None


def _refusal(path, name, value, kind, changed):
    since = " (the table changed since its sidecar was written)" if changed else ""
    return ValueError(f"{path}: column {name!r} holds {value}, which its sidecar "
                      f"{path}{META_SUFFIX} records as {kind}{since}: correct the value, or "
                      "save the table again")


def _parse_csv(path, entry, table, changed):
    """(frame, entry): the table as the sidecar's ``entry`` says (the CSV library's defaults and
    no units where there is none); a value that no longer fits the type it records is refused,
    naming its column."""
    try:
        if entry is None:
            return _finish_times(pd.read_csv(table), ()), {}
        kinds = entry.get("dtypes", {})
        frame = pd.read_csv(
            table,
            dtype={name: (str if kind == "text" else kind)
                   for name, kind in kinds.items() if kind != "datetime"},
            # Our own files write missing values as empty fields only: "NA" is a text.
            keep_default_na=False,
            na_values=[""],
        )
    except pd.errors.EmptyDataError:  # no bytes, or a table without columns
        return pd.DataFrame(), {}
    except (ValueError, TypeError, OverflowError) as error:
        if entry is None or (named := _misfit_error(path, table, kinds, changed)) is None:
            raise
        raise named from error

    def misfit(name, column):
        parsed = pd.to_datetime(column, format="ISO8601", errors="coerce", utc=True)
        value = column[parsed.isna() & column.notna()]
        return _refusal(path, name, repr(value.iloc[0]) if len(value) else "a time it cannot read",
                        "datetime", changed)

    times = {name for name, kind in kinds.items() if kind == "datetime"}
    return _finish_times(frame, times, misfit), entry


def _read_csv(path):
    frame, entry = read_pair(path, lambda *args: _parse_csv(path, *args))
    return frame, dict(entry.get("units", {}))


# ---------------------------------------------------------------------------------------------
# NetCDF


def _row_dimension(columns):
    names = {str(c) for c in columns}
    dim = ROW_DIMENSION
    while dim in names:
        dim += "_"
    return dim


def _netcdf_values(name, column):
    if name == "time" and not pd.api.types.is_datetime64_any_dtype(column):
        times = _as_times(column)
        if times is not None:
            column = times
    if not _is_text(column):
        return column.to_numpy()
    missing = column.isna().to_numpy()
    text = column.astype(object).to_numpy()
    return np.where(missing, "", text).astype(str)


def _attribute(value):
    if isinstance(value, np.generic):
        value = value.item()  # also a plain number for the JSON sidecar
    if isinstance(value, (str, int, float)) and not isinstance(value, bool):
        return value
    return str(value)


def _attributes(global_attributes):
    return {str(k): _attribute(v) for k, v in (global_attributes or {}).items()}


def _write_netcdf(df, path, units, attributes):
    dim = _row_dimension(df.columns)
    data_vars = {}
    for name in df.columns:
        key = str(name)
        values = _netcdf_values(key, df[name])
        attrs = {}
        if key in units and not np.issubdtype(values.dtype, np.datetime64):
            attrs["units"] = units[key]
        data_vars[key] = xr.Variable((dim,), values, attrs)
    dataset = xr.Dataset(data_vars, attrs=attributes)
    with write_beside(path) as (temporary,):
        dataset.to_netcdf(temporary)


def _read_netcdf_table(path):
    with open_regular(path) as handle:
        if os.fstat(handle.fileno()).st_size == 0:
            return pd.DataFrame(), {}
    ds = load_netcdf(path, package_times=True, decode_timedelta=False)
    units = {
        str(name): str(var.attrs["units"])
        for name, var in ds.variables.items()
        if "units" in var.attrs
    }
    if not ds.variables:  # a table without columns
        return pd.DataFrame(), units
    frame = ds.to_dataframe()
    has_coords = any(name in ds.coords for name in frame.index.names)
    frame = frame.reset_index(drop=not has_coords)
    for name in frame.columns:
        column = frame[name]
        if _is_text(column):
            frame[name] = column.where(column != "")
    return _finish_times(frame, ()), units


# ---------------------------------------------------------------------------------------------


def save_data(
    df,
    output_file_base,
    save_data_format,
    debug=False,
    variable_units=None,
    global_attributes=None,
):
    """Write ``df`` to "<output_file_base>.<save_data_format>"; return the file name.

    ``variable_units`` maps column names to unit texts; ``global_attributes`` are file-level
    attributes (in the NetCDF file, or in the CSV file's sidecar). The file conventions are in
    the module documentation.
    """
    kind = _kind(save_data_format)
    path = _file_name(output_file_base, save_data_format)
    units = _clean_units(df, variable_units)
    attributes = _attributes(global_attributes)
    if kind == "csv":
        _write_csv(df, path, units, attributes)
    else:
        _write_netcdf(df, path, units, attributes)
    if debug:
        logging.debug(f"Saved {len(df)} rows to {path}")
    return path


def read_data(input_file_base, data_format="csv", return_units=True, debug=False):
    """Read "<input_file_base>.<data_format>" back as written by ``save_data``.

    Returns ``(frame, units)`` (or the frame alone when ``return_units`` is false). A missing
    file gives None for the frame, an empty file an empty frame; other failures raise.
    """
    kind = _kind(data_format)
    path = _file_name(input_file_base, data_format)
    try:
        frame, units = (_read_csv if kind == "csv" else _read_netcdf_table)(path)
    except FileNotFoundError as error:
        if error.filename != path:
            raise
        logging.warning(f"Data file not found: {path}")
        frame, units = None, {}
    if debug and frame is not None:
        logging.debug(f"Read {len(frame)} rows from {path}")
    return (frame, units) if return_units else frame
