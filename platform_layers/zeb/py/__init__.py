"""zeb.py: the evaluation core, one extension module per subsystem.

Maps draw offline from the Natural Earth data installed with the package, or from the folder
``ZEB_NATURALEARTH`` names (see ``zeb.py._offline_maps``); nothing is downloaded.
"""
from . import _offline_maps

_offline_maps.install()
