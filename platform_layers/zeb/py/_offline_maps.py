"""Maps draw from Natural Earth files on disk; nothing is ever downloaded.

Cartopy fetches a missing Natural Earth shapefile from the network the moment a map feature is
drawn. The package replaces that fetch with a lookup on disk, in a folder laid out as
``shapefiles/natural_earth/{physical,cultural}/ne_<scale>_<name>.shp``:

- with ``ZEB_NATURALEARTH`` set, every file is read from the folder it names;
- without it, from the map data installed with the package (``zeb/py/naturalearth``: land,
  ocean, coastline, borders, lakes and rivers at the three scales cartopy picks from).

A file that is not there fails the drawing (usually ``savefig``) with a FileNotFoundError that
names the file and the setting. The setting is read each time a file is looked up, so it may be
set after the package is imported.

Importing cartopy is slow, and most of the package never draws a map, so the lookup is put in
place when cartopy itself is imported rather than by importing it here.
"""
import importlib.util
import os
import sys
from pathlib import Path

SETTING = "ZEB_NATURALEARTH"
_KEY = ("shapefiles", "natural_earth")


PACKAGED = Path(__file__).resolve().parent / "naturalearth"


class OfflineNaturalEarth:
    """Stands in for cartopy's Natural Earth downloader: finds files, never fetches them."""

    def path(self, format_dict):
        relative = Path(*_KEY, format_dict["category"],
                        "ne_{resolution}_{name}.shp".format(**format_dict))
        folder = os.environ.get(SETTING)
        if folder:
            candidate = Path(folder).expanduser() / relative
            if candidate.exists():
                return candidate
            raise FileNotFoundError(
                f"Map data file not found: {candidate} (from {SETTING}={folder!r}). Maps are "
                "drawn offline; nothing is downloaded."
            )
        candidate = PACKAGED / relative
        if candidate.exists():
            return candidate
        raise FileNotFoundError(
            f"Map data file not found: {candidate} (the map data installed with the package). "
            f"Set {SETTING} to a folder that holds the Natural Earth shapefiles laid out as "
            f"{relative}. Maps are drawn offline; nothing is downloaded."
        )


def configure(cartopy):
    """Puts the offline lookup in place of cartopy's Natural Earth downloader."""
    downloaders = cartopy.config["downloaders"]
    if not isinstance(downloaders.get(_KEY), OfflineNaturalEarth):
        downloaders[_KEY] = OfflineNaturalEarth()


class _ConfiguringLoader:
    """Runs cartopy's own loader, then configure()."""

    def __init__(self, loader):
        self._loader = loader

    def __getattr__(self, name):
        return getattr(self._loader, name)

    def create_module(self, spec):
        return self._loader.create_module(spec)

    def exec_module(self, module):
        self._loader.exec_module(module)
        configure(module)


class _OnCartopyImport:
    """An import finder that only wraps the loader of the first import of cartopy."""

    def find_spec(self, fullname, path=None, target=None):
        if fullname != "cartopy":
            return None
        if self in sys.meta_path:
            sys.meta_path.remove(self)
        spec = importlib.util.find_spec(fullname)
        if spec is not None and spec.loader is not None:
            spec.loader = _ConfiguringLoader(spec.loader)
        return spec


def install():
    """Makes every map drawn in this process use the offline lookup."""
    cartopy = sys.modules.get("cartopy")
    if cartopy is not None:
        configure(cartopy)
    elif not any(isinstance(finder, _OnCartopyImport) for finder in sys.meta_path):
        sys.meta_path.insert(0, _OnCartopyImport())
