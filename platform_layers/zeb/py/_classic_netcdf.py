"""Classic-format NetCDF files (CDF-1, CDF-2 "64-bit offset", CDF-5) that end before their data.

The netCDF library reads a classic file that was cut short (a copy that stopped, a full disk)
as if the missing bytes were there: its values read as zeros or fill values, and the file loads
as good data. (NETCDF4 files are HDF5 files, which the library refuses when cut.) A classic
file's header says where every variable's data lies: each variable's offset and shape, and the
number of records. So the length the file must have is known from the header alone, before any
data is read.

``truncation(path)`` compares the two. Every reader of the package that opens a user's NetCDF
file asks it first: the observation loader, the table reader, the matched-data reader and the
bias map. ``header_check(path)`` tells also whether the file is of a classic format at all: the
observation loader reads a file of the HDF5-based formats whole (HDF5 does not bear a second
handle to a file that one still holds open), and returns a classic file open.

The check is lenient where a file is sound: the last variable's padding to four bytes may be
missing, and a file whose record count is left open ("streaming") is checked for its fixed-size
variables only.
Anything that is not a classic header it can read (another format, a header it does not know)
is left to the netCDF library to judge.
"""
import os
import struct

_VERSIONS = {b"CDF\x01": 1, b"CDF\x02": 2, b"CDF\x05": 5}
_DIMENSION, _VARIABLE, _ATTRIBUTE = 0x0A, 0x0B, 0x0C
# Bytes per value of each external type: byte, char, short, int, float, double, and the CDF-5
# types ubyte, ushort, uint, int64, uint64.
_TYPE_SIZES = {1: 1, 2: 1, 3: 2, 4: 4, 5: 4, 6: 8, 7: 1, 8: 2, 9: 4, 10: 8, 11: 8}
_CHUNK = 1 << 16


def _padded(n):
    return (n + 3) & ~3


class _Short(Exception):
    """The bytes read end within the header, at the latest at ``at``: the field there or a jump
    to it lies beyond them."""

    def __init__(self, at):
        super().__init__(at)
        self.at = at


def _required_length(data, version):
    """The length the header at the start of ``data`` asks for. _Short where ``data`` ends
    first, ValueError where the header is not one this module knows.

    Every observation file a load opens is checked, so the fields are read in place, in one
    pass; a jump past the end of ``data`` (a name, an attribute's values) is caught by the
    next field read."""
    wide = version == 5  # counts, lengths and sizes are 8 bytes in CDF-5
    count = struct.Struct(">Q" if wide else ">I").unpack_from
    n_size = 8 if wide else 4
    offset = struct.Struct(">I" if version == 1 else ">Q").unpack_from
    o_size = 4 if version == 1 else 8
    word = struct.Struct(">I").unpack_from
    type_sizes = _TYPE_SIZES

    def attributes(pos):
        try:
            tag, n = word(data, pos)[0], count(data, pos + 4)[0]
            pos += 4 + n_size
            if tag not in (0, _ATTRIBUTE) or (tag == 0 and n):
                raise ValueError("attribute list")
            for _ in range(n):
                pos += n_size + _padded(count(data, pos)[0])  # the name
                size = type_sizes.get(word(data, pos)[0])
                if size is None:
                    raise ValueError("attribute type")
                pos += 4 + n_size + _padded(count(data, pos + 4)[0] * size)
        except (struct.error, OverflowError):
            raise _Short(pos) from None
        return pos

    pos = 4  # the magic number
    try:
        numrecs = count(data, pos)[0]
        pos += n_size
        streaming = numrecs == (1 << (64 if wide else 32)) - 1

        tag, n = word(data, pos)[0], count(data, pos + 4)[0]
        pos += 4 + n_size
        if tag not in (0, _DIMENSION) or (tag == 0 and n):
            raise ValueError("dimension list")
        lengths = []
        for _ in range(n):
            pos += n_size + _padded(count(data, pos)[0])  # the name
            lengths.append(count(data, pos)[0])
            pos += n_size
        pos = attributes(pos)  # the global attributes

        tag, n = word(data, pos)[0], count(data, pos + 4)[0]
        pos += 4 + n_size
        if tag not in (0, _VARIABLE) or (tag == 0 and n):
            raise ValueError("variable list")
        fixed, records = [], []  # (begin, bytes of the variable or of one record of it)
        for _ in range(n):
            pos += n_size + _padded(count(data, pos)[0])  # the name
            ndims = count(data, pos)[0]
            pos += n_size
            dimids = [count(data, pos + k * n_size)[0] for k in range(ndims)]
            pos = attributes(pos + ndims * n_size)
            size = type_sizes.get(word(data, pos)[0])
            if size is None or any(d >= len(lengths) for d in dimids):
                raise ValueError("variable")
            # vsize (after the type) is skipped: the library works it out from the shape, and
            # so does this.
            begin = offset(data, pos + 4 + n_size)[0]
            pos += 4 + n_size + o_size
            shape = [lengths[d] for d in dimids]
            is_record = bool(shape) and shape[0] == 0
            for length in shape[1:] if is_record else shape:
                size *= length
            (records if is_record else fixed).append((begin, size))
    except (struct.error, OverflowError):
        raise _Short(pos) from None

    required = max([end for end in (b + s for b, s in fixed if s)] + [0])
    if records and not streaming and numrecs:
        # One record holds a slab of every record variable, each padded to four bytes, except
        # where there is only one record variable: its records follow each other unpadded.
        record_size = records[0][1] if len(records) == 1 else sum(
            _padded(s) for _, s in records)
        required = max([required] + [b + (numrecs - 1) * record_size + s
                                     for b, s in records if s])
    return required


def header_check(path):
    """(classic, reason): whether ``path`` names a file of a classic NetCDF format (CDF-1, CDF-2
    or CDF-5), and why it cannot hold what its header describes (see ``truncation``), else
    None. (False, None) for a file of another format or anything that is not a file path."""
    if not isinstance(path, (str, bytes, os.PathLike)):
        return False, None
    try:
        with open(path, "rb") as handle:
            data = handle.read(4)
            version = _VERSIONS.get(data)
            if version is None:
                return False, None
            data += handle.read(_CHUNK)
            size = os.fstat(handle.fileno()).st_size
            while True:
                try:
                    required = _required_length(data, version)
                    break
                except _Short as short:  # a header larger than what is read yet, or the file
                    more = b"" if short.at >= size else handle.read(
                        max(len(data), short.at + _CHUNK - len(data)))
                    if not more:
                        return True, f"file is truncated ({size} bytes, within its header)"
                    data += more
                except ValueError:  # a header this module does not know: the library judges
                    return True, None
    except (OSError, ValueError):
        return False, None
    if size < required:
        return True, f"file is truncated ({size} of {required} bytes)"
    return True, None


def truncation(path):
    """Why the classic-format NetCDF file at ``path`` cannot hold what its header describes:
    "file is truncated (N of M bytes)", or "file is truncated (N bytes, within its header)";
    None for a whole file, a file of another format or anything that is not a file path."""
    return header_check(path)[1]
