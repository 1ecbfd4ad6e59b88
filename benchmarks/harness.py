"""Shared by the benchmark scripts: best-of timing and peak resident memory."""
import resource
import time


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
