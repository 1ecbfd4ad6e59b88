"""Shared by the benchmark scripts: memory growth of a repeated call."""
import resource
import sys
import tracemalloc


def rss_kb():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * resource.getpagesize() // 1024


def swallow(fn, *args, **kwargs):
    """Calls fn and drops any ordinary exception (for the bad-argument loops)."""
    try:
        fn(*args, **kwargs)
    except Exception:
        pass


def leak(label, body, n=100_000):
    """Runs body n times after a warm-up; prints resident and Python-heap growth."""
    for _ in range(n // 10):  # warm caches and free lists first
        body()
    tracemalloc.start()
    before_rss, before_py = rss_kb(), tracemalloc.get_traced_memory()[0]
    for _ in range(n):
        body()
    after_py, after_rss = tracemalloc.get_traced_memory()[0], rss_kb()
    tracemalloc.stop()
    print(f"leak {label:<47} rss {after_rss - before_rss:+6d} KiB   "
          f"python heap {after_py - before_py:+8d} B", file=sys.__stdout__)
