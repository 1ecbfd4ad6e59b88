"""Shared by the benchmark scripts: best-of timing, peak resident memory, and the stations
module where the plot modules it imports are not built."""
import resource
import sys
import time
import types


def import_stations():
    """zeb.py.stations, with stand-ins for the plot modules where they are not built yet."""
    for name, functions in {
        "zeb.py.geocharts": ("station_location_map_plot_from_file",
                             "station_value_map_plot_from_file"),
        "zeb.py.trendcharts": ("process_time_series_plot_from_file",),
    }.items():
        try:
            __import__(name)
        except ImportError:
            stand_in = types.ModuleType(name)
            for function in functions:
                setattr(stand_in, function, lambda *args, **kwargs: None)
            sys.modules[name] = stand_in
            print(f"(stand-in for {name}: not built here)")
    import zeb.py.stations as stations

    return stations


def peak_rss_mib():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def best(fn, repeat):
    """The shortest time of `repeat` calls of fn, and what the last call returned."""
    times, result = [], None
    for _ in range(repeat):
        result = None  # the previous run's result is freed before the next one
        start = time.perf_counter()
        result = fn()
        times.append(time.perf_counter() - start)
    return min(times), result
