"""The package's global plot style."""
import subprocess
import sys

import pytest

import zeb.py.chartdefaults as chartdefaults

STYLE = {
    "figure.dpi": 150,
    "savefig.dpi": 300,
    "font.size": 12,
    "axes.titlesize": 14,
    "axes.labelsize": 12,
    "legend.fontsize": 10,
    "xtick.labelsize": 10,
    "ytick.labelsize": 10,
    "figure.facecolor": "white",
    "axes.edgecolor": "black",
    "axes.linewidth": 0.8,
    "legend.frameon": False,
}


@pytest.fixture
def rc():
    import matplotlib

    saved = matplotlib.rcParams.copy()
    yield matplotlib.rcParams
    matplotlib.rcParams.update(saved)


def test_loading_does_not_load_pyplot():
    code = (
        "import sys, zeb.py.chartdefaults as c; a = 'matplotlib.pyplot' in sys.modules; "
        "c.set_zeb_plot_style(); print(a, 'matplotlib.pyplot' in sys.modules)"
    )
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert result.stdout.strip() == "False True", result.stderr


def test_sets_twelve_parameters_and_nothing_else(rc):
    figsize = list(rc["figure.figsize"])
    rc["font.size"] = 20
    assert chartdefaults.set_zeb_plot_style() is None
    chartdefaults.set_zeb_plot_style()
    assert {key: rc[key] for key in STYLE} == STYLE
    assert list(rc["figure.figsize"]) == figsize


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: chartdefaults.set_zeb_plot_style(1), "set_zeb_plot_style() takes no arguments (1 given)"),
        (lambda: chartdefaults.set_zeb_plot_style(a=1), "set_zeb_plot_style() takes no keyword arguments"),
    ],
)
def test_rejects_arguments(call, message):
    with pytest.raises(TypeError) as excinfo:
        call()
    assert str(excinfo.value) == message
