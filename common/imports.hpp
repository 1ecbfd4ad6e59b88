// common/imports.hpp: the import statements most module bodies open with, written once.
#pragma once

#include "frame.hpp"

namespace zeb {

// `import os`, `re`, `csv`, `sys`, `glob`, `time`, `cftime`, `logging`, then `import numpy as
// np`, `pandas as pd`, `xarray as xr`, in that order. A failing import names the caller's line.
inline void data_imports(Body &b, Loc loc = Loc::current()) {
    b.imports({"os", "re", "csv", "sys", "glob", "time", "cftime", "logging"}, loc);
    b.imports_as({{"numpy", "np"}, {"pandas", "pd"}, {"xarray", "xr"}}, loc);
}

// The plot modules' opening: data_imports, then `import seaborn as sns`, `cartopy.crs as ccrs`,
// `cartopy.feature as cfeature`, `matplotlib.colors as mcolors` and `as colors`,
// `matplotlib.ticker as ticker`, `matplotlib.dates as mdates`, `matplotlib.pyplot as plt`.
inline void plot_imports(Body &b, Loc loc = Loc::current()) {
    data_imports(b, loc);
    b.imports_as({{"seaborn", "sns"}, {"cartopy.crs", "ccrs"}, {"cartopy.feature", "cfeature"},
                  {"matplotlib.colors", "mcolors"}, {"matplotlib.colors", "colors"},
                  {"matplotlib.ticker", "ticker"}, {"matplotlib.dates", "mdates"},
                  {"matplotlib.pyplot", "plt"}},
                 loc);
}

}  // namespace zeb
