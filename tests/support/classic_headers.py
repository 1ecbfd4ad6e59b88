"""Classic-format NetCDF headers written byte by byte, as a bit flip or a bad writer leaves
them."""
import struct


def one_variable(ndims, length, version=1, name_length=1):
    """A file of one dimension of `length` and one double variable whose `ndims` dimension ids
    all name it, its data said to start right after the header; the file ends 64 bytes later.
    Returns (bytes, where the variable's data starts)."""
    count = ">Q" if version == 5 else ">I"
    header = {1: b"CDF\x01", 2: b"CDF\x02", 5: b"CDF\x05"}[version] + struct.pack(count, 0)
    header += struct.pack(">I", 0x0A) + struct.pack(count, 1)  # one dimension
    header += struct.pack(count, 1) + b"d\0\0\0" + struct.pack(count, length)
    header += struct.pack(">I", 0) + struct.pack(count, 0)  # no global attributes
    header += struct.pack(">I", 0x0B) + struct.pack(count, 1)  # one variable
    header += struct.pack(count, name_length) + b"v" * name_length + b"\0" * (-name_length % 4)
    header += struct.pack(count, ndims) + struct.pack(count, 0) * ndims
    header += struct.pack(">I", 0) + struct.pack(count, 0)  # no attributes
    header += struct.pack(">I", 6) + struct.pack(count, 8)  # double, vsize
    offset = ">I" if version == 1 else ">Q"
    begin = len(header) + struct.calcsize(offset)
    return header + struct.pack(offset, begin) + b"\0" * 64, begin
