"""Classic-format NetCDF files (CDF-1, CDF-2 "64-bit offset", CDF-5) that end before their data.

The netCDF library reads a classic file that was cut short (a copy that stopped, a full disk)
as if the missing bytes were there: its values read as zeros or fill values, and the file loads
as good data. (NETCDF4 files are HDF5 files, which the library refuses when cut.) A classic
file's header says where every variable's data lies: each variable's offset and shape, and the
number of records. So the length the file must have is known from the header alone, before any
data is read.

``header_check(path)`` compares the two, and tells also whether the file is of a classic
format at all: a file of the HDF5-based formats is read from an image of its bytes, a classic
file from the file itself. Every reader of the package that opens a user's NetCDF file asks it
first: the observation loader before it opens the file (through ``zeb.py._netcdf_files``), and
the table reader, the matched-data reader and the bias map through ``zeb.py._netcdf_files``,
which asks it for them.

The check is lenient where a file is sound: the last variable's padding to four bytes may be
missing, and a file whose record count is left open ("streaming") is checked for its fixed-size
variables only.
Anything that is not a classic header it can read (another format, a header it does not know)
is left to the netCDF library to judge.

A header that a bit flip or a bad writer has corrupted costs no more than a sound header of its
size: names and attribute values are skipped, never read, so a length that jumps deep into the
file reads nothing there, and a field past the file's end is found from the file's size alone.
What is read is held in one window of the file at a time. A variable of more dimensions than the
library takes (1,024) is left to the library, which refuses it. A variable's size is followed
exactly only as far as the answer can name it: a length of more digits than the interpreter
turns into text stands beyond any file, and its header too is left to the library.
"""
import array
import os
import struct

_VERSIONS = {b"CDF\x01": 1, b"CDF\x02": 2, b"CDF\x05": 5}
_DIMENSION, _VARIABLE, _ATTRIBUTE = 0x0A, 0x0B, 0x0C
# Bytes per value of each external type: byte, char, short, int, float, double, and the CDF-5
# types ubyte, ushort, uint, int64, uint64.
_TYPE_SIZES = {1: 1, 2: 1, 3: 2, 4: 4, 5: 4, 6: 8, 7: 1, 8: 2, 9: 4, 10: 8, 11: 8}
# The first read of a file, and the window that is read where a field lies past the one held.
_FIRST, _CHUNK = 1 << 12, 1 << 16
# The most dimensions the netCDF library takes for one variable (NC_MAX_VAR_DIMS).
_MAX_VAR_DIMS = 1024
# The first length with more digits (4,301) than the interpreter turns into text by default.
_BEYOND = 10 ** 4300


def _padded(n):
    return (n + 3) & ~3


class _Short(Exception):
    """A field of the header lies past the end of the file."""


def _required_length(read, data, size, version):
    """The length the header of a file of ``size`` bytes asks for; ``data`` holds its first
    bytes and ``read(pos, n)`` gives (at least) n bytes from ``pos`` on. _Short where a field
    lies past the end, ValueError where the header is not one this module knows or lies beyond
    the library's limits. At least ``_BEYOND`` where the length cannot be named.

    Every observation file a load opens is checked, so the header is read forward, field after
    field, from a window of the file: a field past the window's end moves the window there."""
    wide = version == 5  # counts, lengths and sizes are 8 bytes in CDF-5
    n_size, id_code = (8, "Q") if wide else (4, "I")
    number = struct.Struct(">" + id_code)  # a count, a length or a size
    listed = struct.Struct(">I" + id_code)  # a list's tag and its count
    word = struct.Struct(">I")  # a type
    offset = struct.Struct(">I" if version == 1 else ">Q")  # where a variable's data begins
    type_sizes, beyond = _TYPE_SIZES, _BEYOND
    base, limit = 0, len(data)  # the window: the file's bytes from `base` up to `limit`
    pos = 4  # the next field, after the magic number

    def take(kind):
        """The values of the field of ``kind`` (a struct.Struct) at ``pos``; moves past it."""
        nonlocal data, base, limit, pos
        start = pos
        pos = end = start + kind.size
        if end > limit:
            if end > size:
                raise _Short
            data, base = read(start, max(kind.size, _CHUNK)), start
            limit = start + len(data)
            if limit < end:  # the file has shrunk meanwhile
                raise _Short
        return kind.unpack_from(data, start - base)

    def count_of(expected):
        """The count of the list (of dimensions, attributes or variables) at ``pos``."""
        tag, n = take(listed)
        if tag not in (0, expected) or (tag == 0 and n):
            raise ValueError("list")
        return n

    def skip_counted(value_size=1):
        """Moves past the count at ``pos`` and its values (a name's bytes, an attribute's
        values of ``value_size`` bytes), padded to four bytes."""
        nonlocal pos
        n = take(number)[0]
        pos += _padded(n * value_size)

    def skip_attributes():
        for _ in range(count_of(_ATTRIBUTE)):
            skip_counted()  # the name
            value_size = type_sizes.get(take(word)[0])
            if value_size is None:
                raise ValueError("attribute type")
            skip_counted(value_size)

    numrecs = take(number)[0]
    streaming = numrecs == (1 << (64 if wide else 32)) - 1
    lengths = array.array("Q")
    for _ in range(count_of(_DIMENSION)):
        skip_counted()  # the name
        lengths.append(take(number)[0])
    skip_attributes()  # the global attributes

    # The end of the fixed-size variables' data; of the record variables: how many, the first
    # one's size, the sum of their sizes padded to four bytes, the end of their first record.
    fixed_end, records, first_record, record_sum, record_end = 0, 0, 0, 0, None
    for _ in range(count_of(_VARIABLE)):
        skip_counted()  # the name
        ndims = take(number)[0]
        if pos + ndims * n_size > size:
            raise _Short
        if ndims > _MAX_VAR_DIMS:
            raise ValueError("dimensions")
        dimids = take(struct.Struct(f">{ndims}{id_code}"))
        skip_attributes()
        size_of = type_sizes.get(take(word)[0])
        if size_of is None or (dimids and max(dimids) >= len(lengths)):
            raise ValueError("variable")
        # vsize is skipped: the library works it out from the shape, and so does this.
        pos += n_size
        begin = take(offset)[0]
        shape = [lengths[d] for d in dimids]
        is_record = bool(shape) and shape[0] == 0
        factors = shape[1:] if is_record else shape
        for length in factors:
            size_of *= length
            if size_of >= beyond:  # past naming: only a zero length can bring it back
                size_of = 0 if 0 in factors else beyond
                break
        if is_record:
            first_record = first_record if records else size_of
            records += 1
            record_sum = min(record_sum + _padded(size_of), beyond)
            if size_of:
                record_end = max(record_end or 0, begin + size_of)
        elif size_of:
            fixed_end = max(fixed_end, begin + size_of)

    required = fixed_end
    if records and not streaming and numrecs and record_end is not None:
        # One record holds a slab of every record variable, each padded to four bytes, except
        # where there is only one record variable: its records follow each other unpadded.
        record_size = first_record if records == 1 else record_sum
        required = max(required, record_end + (numrecs - 1) * record_size)
    return required


def header_check(path):
    """(classic, reason): whether ``path`` names a file of a classic NetCDF format (CDF-1, CDF-2
    or CDF-5), and why it cannot hold what its header describes: "file is truncated (N of M
    bytes)", or "file is truncated (N bytes, within its header)", else None. (False, None) for a
    file of another format or anything that is not a file path. ``path`` may also be a
    descriptor open for reading, which is left open."""
    if isinstance(path, int):
        return _checked(path)
    if not isinstance(path, (str, bytes, os.PathLike)):
        return False, None
    try:
        fd = os.open(path, os.O_RDONLY)
    except (OSError, ValueError):
        return False, None
    try:
        return _checked(fd)
    finally:
        os.close(fd)


def _checked(fd):
    try:
        data = os.pread(fd, _FIRST, 0)
        version = _VERSIONS.get(data[:4])
        if version is None:
            return False, None
        size = os.fstat(fd).st_size
        try:
            required = _required_length(lambda pos, n: os.pread(fd, n, pos), data, size,
                                        version)
        except _Short:
            return True, f"file is truncated ({size} bytes, within its header)"
        except ValueError:  # a header this module does not know: the library judges
            return True, None
    except OSError:
        return False, None
    if size < required < _BEYOND:
        return True, f"file is truncated ({size} of {required} bytes)"
    return True, None
