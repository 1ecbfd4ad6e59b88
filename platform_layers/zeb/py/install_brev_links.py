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

A set-up that cannot be made stops with one error line that names the path and the problem,
and ``SystemExit(1)``: a file (or anything else that is no folder) where one of the folders
goes, found before anything is made, or a folder that cannot be written (a read-only home).
The user's files are left as they are.
"""
import errno
import logging
import os
from pathlib import Path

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
    plugins = addons.PLUGIN_MODULE_PATH
    folders = [os.path.join(root, sub) for sub in SUBDIRS] + [plugins]
    for folder in folders:
        _stop_at_what_is_in_the_way(folder)
    for folder in folders:
        try:
            os.makedirs(folder, exist_ok=True)
        except OSError as error:
            # Something appeared in the way since it was looked for, or the folder cannot be
            # written.
            _stop_at_what_is_in_the_way(folder)
            _stop(_unwritable(folder, error))
    logging.info("Working structure for mode '%s' ready in %s", mode, root)
    logging.info("Plug-ins are read from %s", plugins)
    return root


def _stop(problem):
    logging.error("Cannot set up the working structure: %s", problem)
    raise SystemExit(1) from None


def _stop_at_what_is_in_the_way(folder):
    """Stops when a part of the path ``folder``, from its root on, is there but no folder."""
    path = Path(folder)
    for part in reversed([path, *path.parents]):
        if not os.path.lexists(part):
            return
        if not os.path.isdir(part):
            kind = "a file" if os.path.isfile(part) else "no folder"
            _stop(f"{part} is {kind}, where a folder is needed")


def _unwritable(folder, error):
    """The problem of a folder that could not be made: the folder above it that cannot be
    written, or else what the system said."""
    reason = error.strerror or str(error)
    if not isinstance(error, PermissionError) and error.errno != errno.EROFS:
        return f"cannot make the folder {folder} ({reason})"
    parent = Path(folder)
    while not os.path.lexists(parent) and parent != parent.parent:
        parent = parent.parent
    return f"the folder {parent} cannot be written ({reason})"
