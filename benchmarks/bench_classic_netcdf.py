"""The length check of classic NetCDF files: its cost on a station file, and on hostile headers.

1. header_check of one CDF-1 and one NETCDF4 station file of the ingest benchmark's "example
   size" (8 stations, a day): best and median of --rounds rounds of 2,000 calls, in
   microseconds a call. Every NetCDF file a reader opens is checked.
2. Headers that a bit flip or a bad writer leaves, each checked once: the answer, the wall time
   and how far the resident size rose at its peak.
   - one CDF-1 variable of 500 dimensions, each of length 2**32 - 1 (a size of ~4,800 digits);
   - one variable whose 40,000 and 160,000 dimension ids all name a dimension of 2**32 - 1
     (headers of 160 KB and 640 KB);
   - a dimension name whose length reaches the end of a 512 MB file (sparse);
   - a variable of 2**32 - 1 dimensions in a 128 MB file (sparse).
Run it under two builds to compare them (a build that grows the size with every id takes tens
of seconds on the 160,000 ids); it sets no target.

    python benchmarks/bench_classic_netcdf.py [--rounds 15]
"""
import argparse
import os
import statistics
import struct
import sys
import tempfile
import time
from pathlib import Path

from harness import with_peak_growth
from bench_ingest import NETCDF_KINDS, write_netcdf_files

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "support"))
from classic_headers import one_variable  # noqa: E402

from zeb.py._classic_netcdf import header_check  # noqa: E402


def per_call_us(path, rounds, calls=2000):
    times = []
    for _ in range(rounds):
        start = time.perf_counter()
        for _ in range(calls):
            header_check(path)
        times.append((time.perf_counter() - start) / calls * 1e6)
    return min(times), statistics.median(times)


def answer_of(path):
    try:
        return repr(header_check(path))
    except Exception as error:  # a build that raises on such a header
        return f"raised {type(error).__name__}: {str(error)[:30]}"


def sparse(path, head, size):
    """`head`, then zeros up to `size` bytes, written without the zeros taking disk space."""
    with open(path, "wb") as f:
        f.write(head)
        f.truncate(size)


def hostile_files(directory):
    """(name, path) of each hostile header."""
    files = []
    for label, ndims in (("500 dims of 2**32-1", 500), ("40,000 ids of 2**32-1", 40_000),
                         ("160,000 ids of 2**32-1", 160_000)):
        path = os.path.join(directory, f"{ndims}.nc")
        Path(path).write_bytes(one_variable(ndims, 2**32 - 1)[0])
        files.append((label, path))
    # The dimension name's length field lies at byte 16 of a CDF-1 header and its bytes start at
    # 20; the dimension's length is then the file's last four bytes.
    head = bytearray(one_variable(1, 2)[0])
    size = 512 << 20
    head[16:20] = struct.pack(">I", size - 24)
    files.append(("name to the end of 512 MB", os.path.join(directory, "name.nc")))
    sparse(files[-1][1], bytes(head), size)
    # The variable's dimension count follows its name: 2**32 - 1 ids, 16 GB, in 128 MB.
    head = bytearray(one_variable(1, 2)[0])
    at = head.index(b"v\0\0\0") + 4
    head[at:at + 4] = struct.pack(">I", 2**32 - 1)
    files.append(("2**32-1 dims in 128 MB", os.path.join(directory, "dims.nc")))
    sparse(files[-1][1], bytes(head[:at + 4]), 128 << 20)
    return files


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=15)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as base:
        print("station file (example size)    best      median   (us a call)")
        for fmt, kind in (("NETCDF3_CLASSIC", "CDF-1"), ("NETCDF4", "NETCDF4")):
            _, stations, hours, variables = NETCDF_KINDS[f"example size, {kind}"]
            directory = os.path.join(base, kind)
            write_netcdf_files(directory, 1, fmt, stations, hours, variables)
            [path] = Path(directory).rglob("*.nc")
            assert header_check(str(path)) == (kind == "CDF-1", None)
            best, median = per_call_us(str(path), args.rounds)
            print(f"  {kind:<28} {best:8.1f} {median:10.1f}")

        print("hostile header                  answer" + " " * 36 + "time     peak rise")
        for label, path in hostile_files(base):
            measured, peaks = with_peak_growth(lambda: answer_of(path))
            start = time.perf_counter()
            answer = measured()
            spent = time.perf_counter() - start
            peak = f"{peaks[0]:7.1f} MiB" if peaks else "   n/a"
            print(f"  {label:<28} {answer[:40]:<42} {spent:7.3f} s {peak}")


if __name__ == "__main__":
    main()
