"""zeb.py: the evaluation core, one extension module per subsystem.

Maps draw offline: set ``ZEB_NATURALEARTH`` to a folder of Natural Earth shapefiles (see
``zeb.py._offline_maps``); nothing is downloaded.
"""
from . import _offline_maps

_offline_maps.install()
