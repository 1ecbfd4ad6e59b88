"""Matched tables whose station ids are stored as the tools that write NetCDF store text:
strings of variable length (NETCDF4, as xarray writes them), character arrays (NC_CHAR, as
classic-format files and many other tools hold text) padded with NULs or blanks, with a declared
encoding or none; or as numbers; and the same table as CSV."""
import netCDF4
import numpy as np
import xarray as xr

T0 = np.datetime64("2024-01-01T00:00")

# storage: (format, how the ids are written: "strings", "numbers" or the padding of characters)
STORAGES = {
    "netcdf4-strings": ("NETCDF4", "strings"),
    "netcdf3-xarray": ("NETCDF3_CLASSIC", "strings"),  # characters, "_Encoding" utf-8
    "netcdf4-chars": ("NETCDF4", b"\0"),
    "netcdf3-chars": ("NETCDF3_CLASSIC", b" "),
    "numbers": ("NETCDF4", "numbers"),
}


def char_variable(f, name, dims, texts, pad=b"\0", encoding=None):
    """The byte strings `texts` as the character array `name` of the open netCDF4 dataset `f`,
    over `dims` and a length dimension of its own, each padded to that length with `pad`;
    `encoding` as its "_Encoding" attribute."""
    width = max(map(len, texts)) + 2
    f.createDimension(f"{name}_length", width)
    variable = f.createVariable(name, "S1", (*dims, f"{name}_length"))
    chars = np.array([t.ljust(width, pad) for t in texts], dtype=f"S{width}")
    variable[:] = chars.view("S1").reshape(len(texts), width)
    if encoding:
        variable.setncattr("_Encoding", encoding)


def matched_table(base, ids, storage, values):
    """A matched table of the stations `ids` (texts) at one time, station k with values[k],
    the ids stored as `storage` (a key of STORAGES, or "csv"); returns its path."""
    if storage == "csv":
        with open(f"{base}.csv", "w") as f:
            f.write("station_id,time,PM2.5\n" + "".join(
                f"{i},2024-01-01,{v}\n" for i, v in zip(ids, values)))
        return f"{base}.csv"
    path = f"{base}.nc"
    fmt, written = STORAGES[storage]
    if written in ("strings", "numbers"):
        xr.Dataset({"station_id": ("station", list(map(int, ids)) if written == "numbers"
                                   else list(ids)),
                    "PM2.5": (("station", "time"), np.array(values)[:, None])},
                   coords={"time": [T0]}).to_netcdf(path, format=fmt)
        return path
    with netCDF4.Dataset(path, "w", format=fmt) as f:
        f.createDimension("station", len(ids))
        f.createDimension("time", 1)
        time = f.createVariable("time", "f8", ("time",))
        time.units = "hours since 2024-01-01"
        time[:] = [0.0]
        char_variable(f, "station_id", ("station",), [i.encode() for i in ids], written)
        f.createVariable("PM2.5", "f8", ("station", "time"))[:] = np.array(values)[:, None]
    return path
