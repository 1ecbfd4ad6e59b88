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


def with_peak_growth(fn):
    """fn, and a list that gets, per call, how far the resident size rose above its level
    before the call at its peak, in MiB (the kernel's high-water mark, reset first; Linux).
    The list stays empty where the mark cannot be reset."""
    peaks = []

    def measured():
        try:
            with open("/proc/self/clear_refs", "w") as f:
                f.write("5")
            with open("/proc/self/status") as f:
                before = next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))
        except OSError:
            return fn()
        result = fn()
        with open("/proc/self/status") as f:
            hwm = next(int(line.split()[1]) for line in f if line.startswith("VmHWM:"))
        peaks.append((hwm - before) / 1024)
        return result

    return measured, peaks

