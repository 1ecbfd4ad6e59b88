"""What the tests read from a drawn map's frame."""
import cartopy.crs as ccrs
import pytest


def band_of(ax):
    """The map's west and east edges as longitudes (-180..180), its width, and its latitudes."""
    x0, x1, y0, y1 = ax.get_extent()
    west = ccrs.PlateCarree().transform_point(x0, 0.0, ax.projection)[0]
    east = ccrs.PlateCarree().transform_point(x1, 0.0, ax.projection)[0]
    return pytest.approx((west, east, x1 - x0, y0, y1))


def landed(ax, points):
    """Where the points of a collection stand in the map's own coordinates (one row per point):
    the place the map draws them, whatever coordinates they were given in."""
    display = points.get_offset_transform().transform(points.get_offsets())
    return ax.transData.inverted().transform(display)


def text_landed(ax, text):
    """Where a text stands in the map's own coordinates."""
    return ax.transData.inverted().transform(text.get_transform().transform(text.get_position()))


# Regions and longitudes in several spellings, with the map x each is drawn at: a map whose
# region ends at 180 shows -180 (and every longitude a whole turn away) at that edge; a map
# centred on the date line shows 175 E 5 degrees left of its middle however it is written; bounds
# naming 180 from both sides, or a whole turn apart, span the globe; a band is the same band
# whichever spelling its bounds take.
SPELLINGS = [
    ("ends at 180", (-50.0, 10.0, 110.0, 180.0), [150.0, -180.0, 180.0, 540.0, -540.0, 510.0],
     [150.0, 180.0, 180.0, 180.0, 180.0, 150.0]),
    ("across the date line", (-60.0, 60.0, 120.0, -120.0), [175.0, 535.0, -185.0, -175.0, 185.0],
     [-5.0, -5.0, -5.0, 5.0, 5.0]),
    ("round the globe", (-90.0, 90.0, 180.0, -180.0), [-120.0, 0.0, 360.0, 180.0, -300.0],
     [-120.0, 0.0, 0.0, 180.0, 60.0]),
    ("a whole turn from 0", (-90.0, 90.0, 0.0, 360.0), [-120.0, 0.0, 360.0, 180.0, 300.0],
     [-120.0, 0.0, 0.0, 180.0, -60.0]),
    ("ends at 180, spelled west of -180", (-50.0, 10.0, -250.0, -180.0),
     [150.0, -180.0, 180.0, -210.0, 110.0], [150.0, 180.0, 180.0, 150.0, 110.0]),
    ("across the date line, spelled 120 to 240", (-60.0, 60.0, 120.0, 240.0),
     [175.0, -175.0, 190.0, 120.0, 240.0], [-5.0, 5.0, 10.0, -60.0, 60.0]),
]
SPELLING_IDS = [case[0] for case in SPELLINGS]
SPELLING_CASES = [case[1:] for case in SPELLINGS]
