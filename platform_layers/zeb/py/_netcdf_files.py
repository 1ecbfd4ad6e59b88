"""A user's NetCDF file, opened as every reader of the package opens it.

HDF5, which reads the files of the HDF5-based formats (NETCDF4, NETCDF4_CLASSIC), ends the
process when a file that holds text of variable length is open through two of its handles at
once. The caller may hold such a handle on the very file a reader is given (a notebook that
looks at it through xarray), and the package cannot know. So no reader opens a handle of its own
on such a file: it reads the file's bytes and opens them as an image in memory, which HDF5 reads
without going back to the file. The image is held while its values are read and let go when the
dataset is closed; the file itself is closed as soon as its bytes are in.

Classic-format files (CDF-1, CDF-2, CDF-5), which HDF5 never reads, are opened from the file as
xarray opens them, once the length check of ``zeb.py._classic_netcdf`` has passed them: a file
shorter than its header says would read its missing part as zeros.

Before either, a path that names no regular file (links followed) is refused, naming what it
is, as every reader refuses it (``zeb.py._regular``): a character device (a link to /dev/zero)
would be read into an image until memory runs out, and the library cannot read a FIFO. The kind
and the header are tested on the descriptor whose bytes become the image. ``check(path)`` gives
both answers, as the readers take them.

Every reader comes through here: the observation loader (``open_netcdf``: it tests a file's
region before reading its values, reads a file of the HDF5-based formats whole and returns a
classic one open), the table reader, the matched-data reader and the bias map (``load_netcdf``:
opened, read whole and closed, as ``xarray.load_dataset`` does).
A reader that also needs a model calendar's raw numbers reads them from the same open file.

A table that ``load_netcdf`` reads holds its character arrays (NC_CHAR, how classic-format files
and many tools store text) as texts, as it holds text of variable length; the blanks and NULs
that pad a character array to its length are no part of its text. So a station id stored so
meets the same id written in any other table ("DE01", "007", or "101", which the id rule reads
as the number). Bytes without a declared encoding are read as UTF-8, or, where they are not, as
Latin-1, in which every byte reads, with one warning that names the file and the variable; text
that is not in the encoding its ``_Encoding`` declares is refused, naming both. The observation
loader's datasets keep character arrays as xarray gives them: the station extraction reads each
id's text itself (``utils.normalize_site_id``).
"""
import logging
import os

import netCDF4
import numpy as np
import pandas as pd
import xarray as xr
from xarray.backends.netCDF4_ import NETCDF4_PYTHON_LOCK

from zeb.py._calendars import file_times
from zeb.py._classic_netcdf import header_check
from zeb.py._regular import descriptor, open_regular


def check(path):
    """(classic, reason): whether ``path`` names a classic-format file (``header_check``), and
    why it is refused: it names no regular file ("a FIFO, not a regular file"), or it is a
    classic file shorter than its header says ("file is truncated (N of M bytes)"); else None.
    A path that cannot be opened gives (False, None): its reader then says why."""
    try:
        fd, reason = descriptor(path)
    except (OSError, TypeError, ValueError):
        return False, None
    if reason is not None:
        return False, reason
    try:
        return header_check(fd)
    finally:
        os.close(fd)


def _store(path, classic, image=None):
    if classic:
        return xr.backends.NetCDF4DataStore.open(path)
    if image is None:
        with open_regular(path) as handle:
            image = handle.read()
    # Under the lock that xarray holds wherever it calls the netCDF library, as it does when it
    # opens a file itself: the library is not safe to call from two threads at once.
    with NETCDF4_PYTHON_LOCK:
        opened = netCDF4.Dataset(os.fsdecode(os.fspath(path)), memory=image)
    return xr.backends.NetCDF4DataStore(opened)


def _dataset(store, path, options):
    ds = xr.open_dataset(store, **options)
    # Where the file lies, as xarray records it for a dataset it opens from a path.
    ds.encoding["source"] = os.path.abspath(os.path.expanduser(os.fsdecode(os.fspath(path))))
    return ds


def open_netcdf(path, classic, **options):
    """The NetCDF file ``path`` as ``xr.open_dataset(path, **options)`` opens it, its values
    not read yet: from the file where ``classic`` (a classic-format file, as
    ``check(path)`` tells), else from an image of its bytes. Closing the dataset closes
    the file, or lets the image go."""
    store = _store(path, classic)
    try:
        return _dataset(store, path, options)
    except BaseException:
        store.close()
        raise


_PADDING = " \x00"  # what pads a text to the length of its character array


def _text_of_chars(values, name, path):
    """The values of a character array as an object array of texts, their padding taken off;
    a missing value (where the array has a fill value) stays as it is."""
    missing = pd.isna(values) if values.dtype == object else np.zeros(values.shape, bool)
    present = values[~missing]
    if values.dtype.kind == "S" or (present.size and isinstance(present.flat[0], bytes)):
        raw = np.strings.rstrip(np.where(missing, b"", values).astype(bytes),
                                _PADDING.encode())
        try:
            texts = np.strings.decode(raw, "utf-8")
        except UnicodeDecodeError:
            logging.warning(f"{path}: the text of {name!r} is not UTF-8; read as Latin-1")
            texts = np.strings.decode(raw, "latin-1")
    else:  # decoded by xarray as its _Encoding declares
        texts = np.strings.rstrip(np.where(missing, "", values).astype(str), _PADDING)
    texts = texts.astype(object)
    texts[missing] = values[missing]
    return texts


def _char_texts(ds, path):
    """``ds`` with its character arrays as texts (see the module documentation)."""
    replaced = {
        name: variable.copy(data=_text_of_chars(variable.values, name, path))
        for name, variable in ds.variables.items()
        if variable.dtype.kind == "S" or "char_dim_name" in variable.encoding
    }
    if not replaced:
        return ds
    coords = {n: v for n, v in replaced.items() if n in ds.coords}
    data = {n: v for n, v in replaced.items() if n not in ds.coords}
    return ds.assign_coords(coords).assign(data)


def _load(ds, path):
    """``ds.load()``, variable by variable, so that text that is not in its declared encoding
    is refused naming the file and the variable."""
    for name, variable in ds.variables.items():
        try:
            variable.load()
        except UnicodeDecodeError as error:
            raise ValueError(f"{path}: the text of {name!r} is not in its declared encoding "
                             f"({error})") from error


def load_netcdf(path, package_times=False, **options):
    """The NetCDF file ``path`` as ``xr.open_dataset(path, **options)`` opens it, read whole
    and closed, its character arrays as texts (see the module documentation). With
    ``package_times``, its times as the package takes them (``_calendars.file_times``). A path
    that ``check`` refuses raises OSError "<path>: <reason>" before anything is read: "<path>:
    a FIFO, not a regular file", "<path>: file is truncated (N of M bytes)"."""
    with open_regular(path) as handle:
        classic, reason = header_check(handle.fileno())
        if reason is not None:
            raise OSError(f"{path}: {reason}")
        image = None if classic else handle.read()
    store = _store(path, classic, image)
    try:
        ds = _dataset(store, path, options)
    except BaseException:
        store.close()
        raise
    with ds:
        _load(ds, path)
        if not package_times:
            return _char_texts(ds, path)

        def undecoded(names):
            others = [name for name in ds.variables if name not in names]
            return _dataset(store, path,
                            {**options, "decode_times": False, "drop_variables": others})

        return _char_texts(file_times(ds, undecoded), path)
