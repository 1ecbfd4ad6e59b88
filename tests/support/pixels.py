"""What the tests read from a saved image."""
import matplotlib.image
import numpy as np


def non_blank(path, min_colours=20):
    """More than a flat fill: what a figure draws (lines, dots, bands, labels, legend, colour
    bar) gives many colours."""
    rgb = (matplotlib.image.imread(path)[..., :3] * 255).round().astype(np.int64)
    packed = (rgb[..., 0] << 16 | rgb[..., 1] << 8 | rgb[..., 2]).ravel()
    return np.count_nonzero(np.bincount(packed)) > min_colours
