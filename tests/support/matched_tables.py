"""Small matched tables of three stations, written through the package's own writer, for the
tests that pair and draw them (processing's pairs, plotting's bias and scatter plots)."""
import pandas as pd

from zeb.py.matched import save_matched_data

STATIONS = {"A": (45.0, 5.0), "B": (47.0, 9.0), "C": (43.0, 2.0)}
MIDNIGHTS = [pd.Timestamp(day) for day in ("2024-01-01", "2024-01-02", "2024-01-03")]
NOON = pd.Timestamp("2024-01-03 12:00")


def three_stations(values=(10.0, 20.0, 30.0), times=MIDNIGHTS[:1]):
    """Records of stations A, B and C (in this order) at each time, with `values` under
    "PM2.5" at every time."""
    return [{"station_id": s, "time": t, "lat": lat, "lon": lon, "PM2.5": v}
            for t in times for (s, (lat, lon)), v in zip(STATIONS.items(), values)]


def write_table(path_base, records, drop=(), rename=None):
    """The records saved as a matched CSV table, without the columns `drop` and with those of
    `rename` renamed; returns the file's path."""
    rename = rename or {}
    save_matched_data([{rename.get(k, k): v for k, v in r.items() if k not in drop}
                       for r in records], str(path_base), "csv")
    return f"{path_base}.csv"
