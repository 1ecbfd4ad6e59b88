"""Set-up of the working structure that a run reads from and writes to.

The structure lives under a base directory, taken from the environment variable ``ZEB_HOME``
(default ``~/zeb``), one tree per mode::

    <base>/<mode>/input/obs       observation files, one sub-directory per network
    <base>/<mode>/input/mod       model output
    <base>/<mode>/input/stations  station lists
    <base>/<mode>/output/data     tables written by a run
    <base>/<mode>/output/plots    plot files
    <base>/<mode>/logs            log files

It also makes the plug-in folder, ``~/zeb/plugin`` in the user's home directory whatever
``ZEB_HOME`` says: the folder that ``zeb.py.addons`` imports plug-ins from
(``addons.PLUGIN_MODULE_PATH``). A plug-in ``<name>.py`` placed there is what
``try_import_plugin_module("<name>")`` loads.

Setting up is idempotent: existing directories and their files are left as they are.
"""
import logging
import os

from . import addons

MODES = ("brev", "test")
SUBDIRS = (
    "input/obs",
    "input/mod",
    "input/stations",
    "output/data",
    "output/plots",
    "logs",
)


def base_directory():
    """The base directory of the working structure."""
    return os.path.expanduser(os.environ.get("ZEB_HOME") or "~/zeb")


def setup_structure(mode):
    """Create the working structure for ``mode`` ("brev" or "test"); return its root."""
    if mode not in MODES:
        raise ValueError(f"Unknown mode {mode!r}: expected one of {', '.join(MODES)}")
    base = base_directory()
    root = os.path.join(base, mode)
    for sub in SUBDIRS:
        os.makedirs(os.path.join(root, sub), exist_ok=True)
    plugins = addons.PLUGIN_MODULE_PATH
    os.makedirs(plugins, exist_ok=True)
    logging.info("Working structure for mode '%s' ready in %s", mode, root)
    logging.info("Plug-ins are read from %s", plugins)
    return root
