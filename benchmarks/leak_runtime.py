"""Reference-leak check: calls every runtime function 100,000 times with good and bad
arguments and prints the resident-memory growth of each loop (flat means no leak).

    python benchmarks/leak_runtime.py
"""
import contextlib
import io
import logging
import os
import resource
import sys
import tempfile
import tracemalloc

import zeb.py.addons as addons
import zeb.py.announce as announce
import zeb.py.chartdefaults as chartdefaults
import zeb.py.launcher as launcher

N = 100_000


def rss_kb():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * resource.getpagesize() // 1024


def swallow(fn, *args, **kwargs):
    try:
        fn(*args, **kwargs)
    except Exception:
        pass


def measure(label, body):
    for _ in range(N // 10):  # warm caches and free lists first
        body()
    tracemalloc.start()
    before_rss, before_py = rss_kb(), tracemalloc.get_traced_memory()[0]
    for _ in range(N):
        body()
    after_py, after_rss = tracemalloc.get_traced_memory()[0], rss_kb()
    tracemalloc.stop()
    print(f"{label:<44} rss {after_rss - before_rss:+6d} KiB   python heap {after_py - before_py:+8d} B",
          file=sys.__stdout__)


def main():
    logging.basicConfig(level=logging.CRITICAL)
    plugin_dir = tempfile.mkdtemp()
    with open(os.path.join(plugin_dir, "leakcheck_plugin.py"), "w") as f:
        f.write("X = 1\n")
    addons.PLUGIN_MODULE_PATH = plugin_dir
    config = {"use_mod": 1, "mod_path": "/m", "use_obs": 0}
    sink = io.StringIO()
    with contextlib.redirect_stdout(sink):
        measure("launcher.main()", lambda: (launcher.main(), sink.seek(0), sink.truncate()))
    measure("launcher.main(1) / main(x=1)", lambda: (swallow(launcher.main, 1), swallow(launcher.main, x=1)))
    measure("announce.log_zeb_banner()", announce.log_zeb_banner)
    measure("announce.log_input_availability(config)", lambda: announce.log_input_availability(config))
    measure(
        "announce.log_input_availability bad calls",
        lambda: (swallow(announce.log_input_availability), swallow(announce.log_input_availability, {"use_mod": 1}),
                 swallow(announce.log_input_availability, config, config)),
    )
    measure("addons.try_import_plugin_module(absent)", lambda: addons.try_import_plugin_module("absent"))
    measure("addons.try_import_plugin_module(plugin)", lambda: addons.try_import_plugin_module("leakcheck_plugin"))
    measure("addons.try_import_plugin_module bad calls", lambda: (swallow(addons.try_import_plugin_module),
                                                                  swallow(addons.try_import_plugin_module, "../x")))
    measure("chartdefaults.set_zeb_plot_style()", chartdefaults.set_zeb_plot_style)
    measure("chartdefaults.set_zeb_plot_style(1)", lambda: swallow(chartdefaults.set_zeb_plot_style, 1))
    return 0


if __name__ == "__main__":
    sys.exit(main())
