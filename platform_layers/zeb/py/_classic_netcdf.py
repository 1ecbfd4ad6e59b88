"""Classic-format NetCDF files (CDF-1, CDF-2 "64-bit offset", CDF-5) that end before their data.

The netCDF library reads a classic file that was cut short (a copy that stopped, a full disk)
as if the missing bytes were there: its values read as zeros or fill values, and the file loads
as good data. (NETCDF4 files are HDF5 files, which the library refuses when cut.) A classic
file's header says where every variable's data lies: each variable's offset and shape, and the
number of records. So the length the file must have is known from the header alone, before any
data is read.

``truncation(path)`` compares the two. Every reader of the package that opens a user's NetCDF
file asks it first: the observation loader, the table reader, the matched-data reader and the
bias map. It is lenient where a file is sound: the last variable's padding to four bytes may be
missing, and a file whose record count is left open ("streaming") is checked for its fixed-size
variables only.
Anything that is not a classic header it can read (another format, a header it does not know)
is left to the netCDF library to judge.
"""
import os

_VERSIONS = {b"CDF\x01": 1, b"CDF\x02": 2, b"CDF\x05": 5}
_DIMENSION, _VARIABLE, _ATTRIBUTE = 0x0A, 0x0B, 0x0C
# Bytes per value of each external type: byte, char, short, int, float, double, and the CDF-5
# types ubyte, ushort, uint, int64, uint64.
_TYPE_SIZES = {1: 1, 2: 1, 3: 2, 4: 4, 5: 4, 6: 8, 7: 1, 8: 2, 9: 4, 10: 8, 11: 8}
_CHUNK = 1 << 16


def _padded(n):
    return (n + 3) & ~3


def _header_reader(handle, version):
    """Functions reading the header's fields in order; EOFError where the file ends first,
    ValueError where the header is not one this module knows."""
    data = bytearray()
    pos = 0
    wide = version == 5  # counts, lengths and sizes are 8 bytes in CDF-5
    offset_size = 4 if version == 1 else 8

    def take(n):
        nonlocal pos
        while len(data) < pos + n:
            more = handle.read(max(_CHUNK, pos + n - len(data)))
            if not more:
                raise EOFError
            data.extend(more)
        pos += n
        return bytes(data[pos - n:pos])

    def integer(size):
        return int.from_bytes(take(size), "big")

    def count():
        return integer(8 if wide else 4)

    def name():
        length = count()
        take(_padded(length))

    def attributes():
        tag, n = integer(4), count()
        if tag not in (0, _ATTRIBUTE) or (tag == 0 and n):
            raise ValueError("attribute list")
        for _ in range(n):
            name()
            size = _TYPE_SIZES.get(integer(4))
            if size is None:
                raise ValueError("attribute type")
            take(_padded(count() * size))

    return take, integer, count, name, attributes, offset_size, wide


def _required_length(handle, version):
    """The length the file's header asks for."""
    take, integer, count, name, attributes, offset_size, wide = _header_reader(handle, version)
    take(4)  # the magic number
    numrecs = count()
    streaming = numrecs == (1 << (64 if wide else 32)) - 1

    tag, n = integer(4), count()
    if tag not in (0, _DIMENSION) or (tag == 0 and n):
        raise ValueError("dimension list")
    lengths = []
    for _ in range(n):
        name()
        lengths.append(count())
    attributes()  # the global attributes

    tag, n = integer(4), count()
    if tag not in (0, _VARIABLE) or (tag == 0 and n):
        raise ValueError("variable list")
    fixed, records = [], []  # (begin, bytes of the variable or of one record of it)
    for _ in range(n):
        name()
        dimids = [count() for _ in range(count())]
        attributes()
        size = _TYPE_SIZES.get(integer(4))
        if size is None or any(d >= len(lengths) for d in dimids):
            raise ValueError("variable")
        count()  # vsize: the library works it out from the shape, and so does this
        begin = integer(offset_size)
        shape = [lengths[d] for d in dimids]
        is_record = bool(shape) and shape[0] == 0
        for length in shape[1:] if is_record else shape:
            size *= length
        (records if is_record else fixed).append((begin, size))

    required = max([end for end in (b + s for b, s in fixed if s)] + [0])
    if records and not streaming and numrecs:
        # One record holds a slab of every record variable, each padded to four bytes, except
        # where there is only one record variable: its records follow each other unpadded.
        record_size = records[0][1] if len(records) == 1 else sum(
            _padded(s) for _, s in records)
        required = max([required] + [b + (numrecs - 1) * record_size + s
                                     for b, s in records if s])
    return required


def truncation(path):
    """Why the classic-format NetCDF file at ``path`` cannot hold what its header describes:
    "file is truncated (N of M bytes)", or "file is truncated (N bytes, within its header)";
    None for a whole file, a file of another format or anything that is not a file path."""
    if not isinstance(path, (str, bytes, os.PathLike)):
        return None
    try:
        with open(path, "rb") as handle:
            version = _VERSIONS.get(handle.read(4))
            if version is None:
                return None
            handle.seek(0)
            size = os.fstat(handle.fileno()).st_size
            try:
                required = _required_length(handle, version)
            except EOFError:
                return f"file is truncated ({size} bytes, within its header)"
    except (OSError, ValueError):
        return None
    if size < required:
        return f"file is truncated ({size} of {required} bytes)"
    return None
