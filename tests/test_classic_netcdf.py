"""The length check of classic-format NetCDF files: what their header asks for against what they
hold."""
import io

import netCDF4
import numpy as np
import pytest

from classic_headers import one_variable
from zeb.py._classic_netcdf import header_check

FORMATS = ["NETCDF3_CLASSIC", "NETCDF3_64BIT_OFFSET", "NETCDF3_64BIT_DATA"]


STEPS = 100


def write(path, fmt, layout):
    """A small file of one layout; returns how many bytes at its end are only padding."""
    with netCDF4.Dataset(path, "w", format=fmt) as ds:
        ds.title = "three stations"
        ds.createDimension("station", 3)
        ds.createVariable("lat", "f4", ("station",))[:] = [40.0, 41.0, 42.0]
        if layout == "fixed":
            ds.createDimension("time", STEPS)
            ds.createVariable("o3", "f8", ("time", "station"))[:] = np.ones((STEPS, 3))
            return 0
        ds.createDimension("time", None)
        if layout == "records":  # a record holds a slab of each, the short one padded to 4
            ds.createVariable("o3", "f8", ("time", "station"))[:] = np.ones((STEPS, 3))
            ds.createVariable("flag", "i2", ("time",))[:] = np.arange(STEPS)
            return 2
        # One record variable: its records follow each other unpadded.
        ds.createVariable("flag", "i2", ("time", "station"))[:] = np.ones((STEPS, 3))
        return 0


@pytest.mark.parametrize("fmt", FORMATS)
@pytest.mark.parametrize("layout", ["fixed", "records", "one short record variable"])
def test_files_shorter_than_their_header_says(tmp_path, fmt, layout):
    path = tmp_path / "whole.nc"
    padding = write(path, fmt, layout)
    data = path.read_bytes()
    needed = len(data) - padding
    cut = tmp_path / "cut.nc"

    def cut_to(n):
        cut.write_bytes(data[:n])
        classic, reason = header_check(str(cut))
        assert classic is True
        return reason

    assert header_check(str(path)) == header_check(path) == (True, None)
    assert cut_to(needed) is None  # only the last slab's padding is gone: no value is lost
    assert cut_to(needed - 1) == f"file is truncated ({needed - 1} of {needed} bytes)"
    assert cut_to(len(data) // 2) == f"file is truncated ({len(data) // 2} of {needed} bytes)"
    assert cut_to(30) == "file is truncated (30 bytes, within its header)"


def test_an_open_record_count_checks_the_fixed_variables_only(tmp_path):
    path = tmp_path / "streaming.nc"
    write(path, "NETCDF3_CLASSIC", "records")
    data = bytearray(path.read_bytes())
    data[4:8] = b"\xff\xff\xff\xff"  # numrecs "streaming": the library counts the records
    path.write_bytes(bytes(data[:-20]))
    assert header_check(str(path)) == (True, None)
    lat_end = data.index(b"\x42\x20\x00\x00\x42\x24\x00\x00\x42\x28\x00\x00") + 12
    path.write_bytes(bytes(data[:lat_end - 1]))
    assert header_check(str(path)) == (
        True, f"file is truncated ({lat_end - 1} of {lat_end} bytes)")


@pytest.mark.parametrize("source, classic", [
    ("netcdf4", False), ("text", False), ("garbled header", True), ("missing", False),
    ("buffer", False)])
def test_anything_else_is_left_to_the_library(tmp_path, source, classic):
    path = tmp_path / "f.nc"
    if source == "netcdf4":
        with netCDF4.Dataset(path, "w", format="NETCDF4") as ds:
            ds.createDimension("x", 2)
            ds.createVariable("v", "f8", ("x",))[:] = [1.0, 2.0]
        path.write_bytes(path.read_bytes()[:100])
    elif source == "text":
        path.write_text("station_id,time\n")
    elif source == "garbled header":
        path.write_bytes(b"CDF\x01" + b"\x00\x00\x00\x00" + b"\x00\x00\x00\x99" + b"\x00" * 64)
    arg = io.BytesIO(b"CDF\x01") if source == "buffer" else str(path)
    assert header_check(arg) == (classic, None)


@pytest.mark.parametrize("header", [
    # A dimension name said to be 4 GiB long, in a file of a few bytes.
    b"CDF\x01" + b"\x00" * 4 + b"\x00\x00\x00\x0a\x00\x00\x00\x01" + b"\xff\xff\xff\xf0",
    # The same in CDF-5, 2**62 bytes: past anything a file or an index can hold.
    b"CDF\x05" + b"\x00" * 8 + b"\x00\x00\x00\x0a" + b"\x00" * 7 + b"\x01" + b"\x40" + b"\x00" * 7,
], ids=["4 GiB name", "2**62 byte name"])
def test_a_header_that_reaches_past_the_file_is_cut_short_without_reading_on(tmp_path, header):
    path = tmp_path / "f.nc"
    path.write_bytes(header + b"\x00" * 40)
    n = len(header) + 40
    assert header_check(str(path)) == (True, f"file is truncated ({n} bytes, within its header)")


@pytest.mark.parametrize("fmt, classic", [(fmt, True) for fmt in FORMATS] + [
    ("NETCDF4", False), ("NETCDF4_CLASSIC", False)])
def test_the_check_tells_a_classic_file_from_an_hdf5_one(tmp_path, fmt, classic):
    path = tmp_path / "f.nc"
    write(path, fmt, "fixed")
    assert header_check(str(path)) == (classic, None)
    if classic:
        path.write_bytes(path.read_bytes()[:200])
        assert header_check(str(path))[0] is True and header_check(str(path))[1]


@pytest.mark.parametrize("version", [1, 5])
@pytest.mark.parametrize("ndims, length, named", [
    (500, 2**32 - 1, False),  # a size of some 4,800 digits, more than text takes
    (1025, 1, False),         # more dimensions than the library takes for a variable
    (2000, 2, False),         # both
    (3, 2**32 - 1, True),     # a size beyond any file, still named exactly
    (1024, 1, False),         # the most dimensions the library takes: a sound file
])
def test_hostile_headers_are_answered(tmp_path, version, ndims, length, named):
    data, begin = one_variable(ndims, length, version)
    path = tmp_path / "f.nc"
    path.write_bytes(data)
    reason = f"file is truncated ({len(data)} of {begin + 8 * length ** ndims} bytes)" if named \
        else None
    assert header_check(str(path)) == (True, reason)


@pytest.mark.parametrize("ndims, length", [(500, 2**32 - 1), (1025, 1)])
def test_the_library_refuses_what_the_check_leaves_to_it(tmp_path, ndims, length):
    path = tmp_path / "f.nc"
    path.write_bytes(one_variable(ndims, length)[0])
    with pytest.raises(OSError, match="NetCDF: ") as refused:
        netCDF4.Dataset(path)
    assert str(path) in str(refused.value)
