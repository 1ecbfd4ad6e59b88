"""Style module: load time after the libraries, throughput of the variable mapping (one thread
and eight, as the observation loader calls it), unit conversion overhead, and a reference-leak
check of the non-drawing functions (resident-memory growth over 100,000 calls; flat means no
leak).

    PYTHONPATH=<tree> python benchmarks/style_bench.py
"""
import logging
import sys
import time
from concurrent.futures import ThreadPoolExecutor

import cartopy.crs  # noqa: F401  (libraries first: the load time is the module's own)
import cartopy.feature  # noqa: F401
import matplotlib.pyplot  # noqa: F401
import numpy as np
import pandas as pd

t0 = time.perf_counter()
from memcheck import leak, swallow  # noqa: E402
import zeb.py.style as style  # noqa: E402

LOAD = time.perf_counter() - t0
N = 100_000




def rate(label, body, n=N):
    t = time.perf_counter()
    for _ in range(n):
        body()
    dt = time.perf_counter() - t
    print(f"{label:<52} {dt / n * 1e6:8.2f} us/call")




def main():
    logging.basicConfig(level=logging.CRITICAL)
    print(f"{'import zeb.py.style (libraries loaded)':<52} {LOAD * 1e3:8.2f} ms")

    rate("get_variable_mapping('ebas', variable='PM2.5')",
         lambda: style.get_variable_mapping("ebas", variable="PM2.5"))
    rate("get_variable_mapping('ebas', variable='Temperature')",
         lambda: style.get_variable_mapping("ebas", variable="Temperature"))
    rate("get_variable_mapping(data_type='castnet')",
         lambda: style.get_variable_mapping(data_type="castnet"))
    rate("get_variable_mapping('ebas', variable='pm2.5') (close match)",
         lambda: style.get_variable_mapping("ebas", variable="pm2.5"), n=N // 10)

    def worker(_):
        for _ in range(N // 8):
            style.get_variable_mapping(data_type="castnet")

    t = time.perf_counter()
    with ThreadPoolExecutor(8) as pool:
        list(pool.map(worker, range(8)))
    dt = time.perf_counter() - t
    print(f"{'get_variable_mapping, 8 threads':<52} {dt / N * 1e6:8.2f} us/call")

    values = np.random.default_rng(0).random(1_000_000)
    t = time.perf_counter()
    style.convert_units(values, "ppb", "ug/m3", "O3")
    dt_mod = time.perf_counter() - t
    t = time.perf_counter()
    values * (48.0 / 24.45)
    dt_np = time.perf_counter() - t
    print(f"{'convert_units ppb->ug/m3, 1e6 values':<52} {dt_mod * 1e3:8.2f} ms "
          f"(numpy product alone {dt_np * 1e3:.2f} ms)")

    series = pd.Series([1.0, 2.0, 3.0])
    arr = np.array([2e-9, 5e-8])
    frame = pd.DataFrame(columns=["time", "O3", "O3_obs", "O3_e1"])
    leak("get_variable_mapping (hit, miss, type only)",
         lambda: (style.get_variable_mapping("ebas", variable="PM2.5"),
                  style.get_variable_mapping("airbase", variable="pm10"),
                  style.get_variable_mapping("nowhere"), style.get_variable_mapping("NNDMN")))
    leak("resolve_variable / resolve_variable_tuv3k",
         lambda: (style.resolve_variable("mod", variable="O3"),
                  swallow(style.resolve_variable, "ebas", variable=5),
                  swallow(style.resolve_variable_tuv3k, "ebas", None)))
    leak("convert_units (all paths)",
         lambda: (style.convert_units(series, "ppb", "ug/m3", "O3"),
                  style.convert_units(2.0, "ug/m3", "ug/m3", "O3"),
                  swallow(style.convert_units, 1.0, "ppb", "ug/m3", "PM2.5"),
                  swallow(style.convert_units, 1.0, "x", "y", "O3")))
    leak("region lookups", lambda: (style.get_readable_region_name("eu"),
                                    style.get_region_bounds("x"),
                                    style.get_observation_type("/a/ebas/b")))
    leak("colour limits, markers, value columns",
         lambda: (style.get_variable_colorbar_limits("O3", "ppb"),
                  style.get_variable_colorbar_limits2("PM1"), style.get_marker_style("e", 12),
                  swallow(style.get_marker_style, "e", -20),
                  style.load_variable_columns(frame, "O3")))
    leak("calculate_color_norm / calculate_color_norm1",
         lambda: (style.calculate_color_norm(arr, "O3", "kg/kg", True),
                  style.calculate_color_norm1(arr, "CO", "ug/m3", True)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
