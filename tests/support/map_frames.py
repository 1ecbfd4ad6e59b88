"""What the tests read from a drawn map's frame."""
import cartopy.crs as ccrs
import pytest


def band_of(ax):
    """The map's west and east edges as longitudes (-180..180), its width, and its latitudes."""
    x0, x1, y0, y1 = ax.get_extent()
    west = ccrs.PlateCarree().transform_point(x0, 0.0, ax.projection)[0]
    east = ccrs.PlateCarree().transform_point(x1, 0.0, ax.projection)[0]
    return pytest.approx((west, east, x1 - x0, y0, y1))
