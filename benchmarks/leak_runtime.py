"""Reference-leak check: calls every runtime function 100,000 times with good and bad
arguments and prints the resident-memory growth of each loop (flat means no leak).

    python benchmarks/leak_runtime.py
"""
import contextlib
import io
import logging
import os
import sys
import tempfile

from memcheck import leak, swallow  # noqa: E402
import zeb.py.addons as addons
import zeb.py.announce as announce
import zeb.py.chartdefaults as chartdefaults
import zeb.py.launcher as launcher

def main():
    logging.basicConfig(level=logging.CRITICAL)
    plugin_dir = tempfile.mkdtemp()
    with open(os.path.join(plugin_dir, "leakcheck_plugin.py"), "w") as f:
        f.write("X = 1\n")
    addons.PLUGIN_MODULE_PATH = plugin_dir
    config = {"use_mod": 1, "mod_path": "/m", "use_obs": 0}
    sink = io.StringIO()
    with contextlib.redirect_stdout(sink):
        leak("launcher.main()", lambda: (launcher.main(), sink.seek(0), sink.truncate()))
    leak("launcher.main(1) / main(x=1)", lambda: (swallow(launcher.main, 1), swallow(launcher.main, x=1)))
    leak("announce.log_zeb_banner()", announce.log_zeb_banner)
    leak("announce.log_input_availability(config)", lambda: announce.log_input_availability(config))
    leak(
        "announce.log_input_availability bad calls",
        lambda: (swallow(announce.log_input_availability), swallow(announce.log_input_availability, {"use_mod": 1}),
                 swallow(announce.log_input_availability, config, config)),
    )
    leak("addons.try_import_plugin_module(absent)", lambda: addons.try_import_plugin_module("absent"))
    leak("addons.try_import_plugin_module(plugin)", lambda: addons.try_import_plugin_module("leakcheck_plugin"))
    leak("addons.try_import_plugin_module bad calls", lambda: (swallow(addons.try_import_plugin_module),
                                                                  swallow(addons.try_import_plugin_module, "../x")))
    leak("chartdefaults.set_zeb_plot_style()", chartdefaults.set_zeb_plot_style)
    leak("chartdefaults.set_zeb_plot_style(1)", lambda: swallow(chartdefaults.set_zeb_plot_style, 1))
    return 0

if __name__ == "__main__":
    sys.exit(main())
