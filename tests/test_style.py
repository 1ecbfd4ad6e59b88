"""Style conventions: variable catalogue, regions, units, colour scales, markers, map set-up."""
import math
import subprocess
import sys
import threading
import types
from concurrent.futures import ThreadPoolExecutor

import matplotlib
import matplotlib.colors as mcolors
import matplotlib.pyplot as plt
import numpy as np
import pandas as pd
import pytest
import xarray as xr

import zeb.py.chartdefaults as chartdefaults
import zeb.py.style as style
from map_frames import band_of

EM = "\u2014"

# ---------------------------------------------------------------------------------------------
# The variable catalogue as the data sources define it

AOD_WAVES = ("368 367.6 367.7 367.8 368.3 380 400 411.4 411.9 412 412.4 500.5 500.6 500.9 501 "
             "501.4 675 812 861.6 862 862.2 862.5 863 868").split()
ABS_WAVES = "370 450 467 470 520 528 590 637 652 660 670 880 950 522".split()
SCATT_WAVES = "450 550 525 635 700".split()

EBAS_MASS = {
    "PM1": "PM1_density", "PM2.5": "PM2.5_density", "PM10": "PM10_density",
    "NO2": "nitrogen_dioxide_density", "SO2": "sulphur_dioxide_density",
    "SO4": "dry_aerosol_sulphate_corrected_density",
    "SO4_as": "dry_aerosol_sulphate_corrected_density",
    "SO42m": "dry_aerosol_sulphate_corrected_density", "HNO3": "nitric_acid_density",
    "NO3": "dry_aerosol_nitrate_density", "NO3_as": "dry_aerosol_nitrate_density",
    "NO3m": "dry_aerosol_nitrate_density", "NH3": "ammonia_density",
    "NH4": "dry_aerosol_ammonium_density", "NH4_as": "dry_aerosol_ammonium_density",
    "NH4p": "dry_aerosol_ammonium_density", "NO": "nitrogen_monoxide_density",
    "O3": "ozone_density", "ethanal": "ethanal_density", "HONO": "nitrous_acid_density",
    "benzene": "benzene_density", "ethylbenzene": "ethylbenzene_density",
    "m-p-xylene": "m-p-xylene_density", "o-xylene": "o-xylene_density",
    "toluene": "toluene_density", "Dry_Nitrate": "dry_aerosol_nitrate_density",
    "Dry_Ammonium": "dry_aerosol_ammonium_density",
    "Dry_Chloride": "dry_aerosol_chloride_density",
    "Dry_Calcium": "dry_aerosol_calcium_density", "Dry_Sodium": "dry_aerosol_sodium_density",
    "Dry_Iron": "dry_aerosol_iron_density",
    "Dry_Sulphate_Corrected": "dry_aerosol_sulphate_corrected_density",
    "PM2.5_Nitrate": "PM2.5_nitrate_density", "PM2.5_Sodium": "PM2.5_sodium_density",
    "PM2.5_Calcium": "PM2.5_calcium_density", "PM2.5_Ammonium": "PM2.5_ammonium_density",
    "PM2.5_Chloride": "PM2.5_chloride_density",
    "PM2.5_Total_Sulphate": "PM2.5_total_sulphate_density",
    "PM2.5_Sulphate_Corrected": "PM2.5_sulphate_corrected_density",
    "PM10_Nitrate": "PM10_nitrate_density", "PM10_Sodium": "PM10_sodium_density",
    "PM10_Calcium": "PM10_calcium_density", "PM10_Ammonium": "PM10_ammonium_density",
    "PM10_Chloride": "PM10_chloride_density", "PM10_Lead": "PM10_lead_density",
    "PM10_Iron": "PM10_iron_density", "PM10_Manganese": "PM10_manganese_density",
    "PM10_Total_Sulphate": "PM10_total_sulphate_density",
    "PM10_Sulphate_Corrected": "PM10_sulphate_corrected_density",
}
EBAS_MOLE_FRACTIONS = {
    "SO2_mf": "sulphur_dioxide", "NH3_mf": "ammonia", "NO_mf": "nitrogen_monoxide",
    "NO2_mf": "nitrogen_dioxide", "NOx_mf": "NOx", "O3_mf": "ozone",
    "CO_mf": "carbon_monoxide", "CO": "carbon_monoxide", "ethanal_mf": "ethanal",
    "methanol_mf": "methanol", "ethene_mf": "ethene", "ethyne_mf": "ethyne",
    "propene_mf": "propene", "CCl4_mf": "carbon_tetrachloride", "CH3Cl_mf": "chloromethane",
    "CH2Br2_mf": "dibromomethane", "CH2Cl2_mf": "dichloromethane",
    "CHCl3_mf": "trichloromethane", "benzene_mf": "benzene", "ethane_mf": "ethane",
    "propane_mf": "propane", "ethylbenzene_mf": "ethylbenzene", "m-p-xylene_mf": "m-p-xylene",
    "o-xylene_mf": "o-xylene", "toluene_mf": "toluene", "carbon_dioxide_mf": "carbon_dioxide",
    "methane_mf": "methane", "hydrogen_mf": "hydrogen", "nitrous_oxide_mf": "nitrous_oxide",
}
EBAS_OTHER = {
    "NOx": ("NOx_as_nitrogen_density", "ug N/m3"),
    "Dry_Nitrate_N": ("dry_aerosol_nitrate_as_nitrogen_density", "ug N/m3"),
    "PM2.5_Nitrate_N": ("PM2.5_nitrate_as_nitrogen_density", "ug N/m3"),
    "PM10_Nitrate_N": ("PM10_nitrate_as_nitrogen_density", "ug N/m3"),
    "Dry_Sulphate_Corrected_S": ("dry_aerosol_sulphate_corrected_as_sulphur_density", "ug S/m3"),
    "Dry_Total_Sulphate_S": ("dry_aerosol_total_sulphate_as_sulphur_density", "ug S/m3"),
    "PM2.5_Total_Sulphate_S": ("PM2.5_total_sulphate_as_sulphur_density", "ug S/m3"),
    "PM2.5_Sulphate_Corrected_S": ("PM2.5_sulphate_corrected_as_sulphur_density", "ug S/m3"),
    "PM10_Total_Sulphate_S": ("PM10_total_sulphate_as_sulphur_density", "ug S/m3"),
    "PM10_Sulphate_Corrected_S": ("PM10_sulphate_corrected_as_sulphur_density", "ug S/m3"),
    "PM2.5_EC": ("PM2.5_elemental_carbon_as_carbon_density", "ug C/m3"),
    "PM2.5_OC": ("PM2.5_organic_carbon_as_carbon_density", "ug C/m3"),
    "PM2.5_TC": ("PM2.5_total_carbon_as_carbon_density", "ug C/m3"),
    "PM10_EC": ("PM10_elemental_carbon_as_carbon_density", "ug C/m3"),
    "PM10_OC": ("PM10_organic_carbon_as_carbon_density", "ug C/m3"),
    "PM10_TC": ("PM10_total_carbon_as_carbon_density", "ug C/m3"),
    "Dry_NA_NumConc": ("dry_aerosol_number_concentration", "1/cm3"),
    "Pressure": ("pressure", "hPa"),
    "Temperature": ("temperature", "K"),
}
EBAS = {
    **{f"AOD_{w}": (f"aerosol_optical_depth_{w}nm", "") for w in AOD_WAVES},
    **{f"Abs_{w}": (f"aerosol_absorption_coefficient_{w}nm", "1/Mm") for w in ABS_WAVES},
    **{f"Scatt_{w}": (f"aerosol_light_scattering_coefficient_{w}nm", "1/Mm") for w in SCATT_WAVES},
    "Backscatt_700": ("aerosol_light_backscattering_coefficient_700nm", "1/Mm"),
    **{k: (v, "ug/m3") for k, v in EBAS_MASS.items()},
    **{k: (v + "_mole_fraction", "nmol/mol") for k, v in EBAS_MOLE_FRACTIONS.items()},
    **EBAS_OTHER,
}
SIX = {v: (v, "ug/m3") for v in ("PM2.5", "PM10", "O3", "NO2", "SO2", "CO")}
AIRNOW = {
    "Pressure": ("BARPR", "millibar"), "BC": ("BC", "ug/m3"), "CO": ("CO", "ppm"),
    "NO": ("NO", "ppb"), "NO2": ("NO2", "ppb"), "NO2Y": ("NO2Y", "ppb"), "NOX": ("NOX", "ppb"),
    "NOY": ("NOY", "ppb"), "O3": ("OZONE", "ppb"), "PM10": ("PM10", "ug/m3"),
    "PM2.5": ("PM2.5", "ug/m3"), "Precipitation": ("PRECIP", "mm"), "RH": ("RHUM", "%"),
    "SO2": ("SO2", "ppb"), "SolarRadiation": ("SRAD", "W/m2"), "Temperature": ("TEMP", "C"),
    "UV_Aethalometer": ("UV-AETH", "ug/m3"), "WindDirection": ("WD", "degrees"),
    "WindSpeed": ("WS", "m/s"),
}
CASTNET = {k: (v, "ug/m3") for k, v in {
    "SO2": "SO2_CONC", "SO4": "SO4_CONC", "SO4_as": "SO4_CONC", "NO3": "NO3_CONC",
    "NO3_as": "NO3_CONC", "HNO3": "HNO3_CONC", "TNO3": "TNO3_CONC", "NH4": "NH4_CONC",
    "NH4_as": "NH4_CONC", "Ca": "CA_CONC", "Na": "NA_CONC", "Mg": "MG_CONC", "K": "K_CONC",
    "Cl": "CL_CONC"}.items()}
NNDMN = {
    **{k: (v, "\u00b5g N/m3") for k, v in {
        "NH3": "Con_NH3", "NO2": "Con_NO2", "HNO3": "Con_HNO3", "NH4": "Con_pNH4",
        "NH4_as": "Con_pNH4", "NO3": "Con_pNO3", "NO3_as": "Con_pNO3"}.items()},
    **{k: (v, "kg N/ha/yr") for k, v in {
        "D_NH3": "DDEP_NH3", "D_NO2": "DDEP_NO2", "D_HNO3": "DDEP_HNO3", "D_NH4": "DDEP_pNH4",
        "D_NO3": "DDEP_pNO3", "B_NH4": "BDEP_NH4", "B_NO3": "BDEP_NO3"}.items()},
    "Precip": ("Precip", "mm/month"),
}
MODEL = {
    **{v: (v, "kg/m3") for v in ("PM2.5", "PM10", "PM1")},
    "N": ("N", "ug/m3"),
    **{v: (v, "N/m3") for v in ("N_ks", "N_as", "N_cs")},
    **{v: (v, "kg/kg") for v in (
        "SO4 SO4_ks SO4_as SO4_cs NH3 NH4 NH4_ks NH4_as NH4_cs NO3_ks NO3_as NO3_cs NO3a "
        "NO3b HNO3 NO2 SO2 CO O3").split()},
    "NO3": ("NO3a", "kg/kg"),
}
TUV3K = {
    "T": ("t_ml137", "K"), "LNSP": ("lnsp", "~"), "PM2.5": ("pm2p5", "kg/m3"),
    "PM10": ("pm10", "kg/m3"), "NO2": ("no2", "kg/kg"), "SO2": ("so2", "kg/kg"),
    "CO": ("co", "kg/kg"), "HCHO": ("hcho", "kg/kg"), "O3": ("go3", "kg/kg"),
    "NO": ("no", "kg/kg"),
}

OBS_COORDS = {"time": "time", "lat": "latitude", "lon": "longitude", "lev": "unknown"}
DEFAULT_COORDS = {"time": "time", "lat": "lat", "lon": "lon", "lev": "plev"}
CASTNET_COORDS = {"lat": "LATITUDE", "lon": "LONGITUDE", "lev": "unknown",
                  "elevation": "ELEVATION", "site_id": "SITE_ID", "time": "DATEON"}
AMON_COORDS = {**CASTNET_COORDS, "time": "startDate"}
NNDMN_COORDS = {"lat": "LATITUDE", "lon": "LONGITUDE", "site_id": "SITE_ID",
                "site_name": "SITE_NAME", "time": "Date"}
TUV3K_COORDS = {"site_id": "site_ids", "lat": "site_lats", "lon": "site_lons", "lev": "sfc",
                "step": "steps", "time": "time"}
TIME_UNITS = "days since 1980-01-01 00:00:00"

# data type: (variable table, its size, coordinates, time format or None, levels from caller)
CATALOGUE = {
    "ebas": (EBAS, 141, OBS_COORDS, None, False),
    "ebas_hourly": (EBAS, 141, OBS_COORDS, None, False),
    "ebas_daily": (EBAS, 141, OBS_COORDS, None, False),
    "airbase": (SIX, 6, OBS_COORDS, None, False),
    "airbase_ineris": (SIX, 6, OBS_COORDS, None, False),
    "airnow": (AIRNOW, 19, OBS_COORDS, None, False),
    "castnet": (CASTNET, 14, CASTNET_COORDS, "%m/%d/%Y %H:%M:%S", False),
    "AMoN": ({"NH3": ("CONC", "ug/m3")}, 1, AMON_COORDS, "%Y-%m-%d %H:%M", False),
    "NNDMN": (NNDMN, 15, NNDMN_COORDS, "%Y-%m-%d", False),
    "china_gsv": (SIX, 6, OBS_COORDS, None, False),
    "china_aq": (SIX, 6, OBS_COORDS, None, False),
    "mod": (MODEL, 27, DEFAULT_COORDS, None, True),
    "mod_tavg": (MODEL, 27, DEFAULT_COORDS, None, True),
    "mod_tuv3k": (TUV3K, 10, TUV3K_COORDS, None, True),
}


def warnings_of(records):
    return [m for level, m in records() if level == "WARNING"]


# ---------------------------------------------------------------------------------------------
# Module body


def test_body_binds_imports_table_and_functions_in_order():
    import cartopy.crs
    import cartopy.feature
    import difflib
    import logging
    import matplotlib.dates
    import matplotlib.ticker

    names = [n for n in vars(style) if not n.startswith("__")]
    assert names == [
        "logging", "difflib", "np", "ccrs", "cfeature", "mcolors", "colors", "ticker", "mdates",
        "plt", "set_zeb_plot_style", "load_variable_columns", "setup_cartopy_map",
        "setup_cartopy_map1", "get_marker_style", "calculate_color_norm",
        "calculate_color_norm1", "REGION_METADATA", "get_readable_region_name",
        "get_region_bounds", "get_observation_type", "get_cmap_and_norm",
        "get_interpolation_method", "get_variable_colorbar_limits",
        "get_variable_colorbar_limits2", "get_variable_mapping", "resolve_variable",
        "resolve_variable_tuv3k", "convert_units",
    ]
    bound = {
        "logging": logging, "difflib": difflib, "np": np, "ccrs": cartopy.crs,
        "cfeature": cartopy.feature, "mcolors": mcolors, "colors": mcolors,
        "ticker": matplotlib.ticker, "mdates": matplotlib.dates, "plt": plt,
        "set_zeb_plot_style": chartdefaults.set_zeb_plot_style,
    }
    for name, obj in bound.items():
        assert getattr(style, name) is obj, name


SIGNATURES = [
    ("load_variable_columns", "load_variable_columns(df, var_base)", None),
    ("setup_cartopy_map", "setup_cartopy_map(region_bounds, region=None)", (None,)),
    ("setup_cartopy_map1", "setup_cartopy_map1(region_bounds)", None),
    ("get_marker_style", "get_marker_style(label, index)", None),
    ("calculate_color_norm", "calculate_color_norm(var_values, var_base, unit, debug=False)",
     (False,)),
    ("calculate_color_norm1", "calculate_color_norm1(var_values, var_base, unit, debug=False)",
     (False,)),
    ("get_readable_region_name", "get_readable_region_name(region_code)", None),
    ("get_region_bounds", "get_region_bounds(region_code)", None),
    ("get_observation_type", "get_observation_type(obs_path)", None),
    ("get_cmap_and_norm", "get_cmap_and_norm(var_name, region=None)", (None,)),
    ("get_interpolation_method", "get_interpolation_method()", None),
    ("get_variable_colorbar_limits", "get_variable_colorbar_limits(variable, unit=None)",
     (None,)),
    ("get_variable_colorbar_limits2", "get_variable_colorbar_limits2(variable)", None),
    ("get_variable_mapping", "get_variable_mapping(data_type, region=None, variable=None, "
     "unit=None, levels=None, default_coords=None)", (None,) * 5),
    ("resolve_variable",
     "resolve_variable(data_type, region=None, variable=None, unit=None, levels=None)",
     (None,) * 4),
    ("resolve_variable_tuv3k", "resolve_variable_tuv3k(data_type, variable, region=None)",
     (None,)),
    ("convert_units", "convert_units(data_var, unit_from, unit_to, variable)", None),
]


@pytest.mark.parametrize("name, signature, defaults", SIGNATURES)
def test_function_signatures(name, signature, defaults):
    fn = getattr(style, name)
    assert fn.__name__ == fn.__qualname__ == name
    assert fn.__module__ == "zeb.py.style"
    assert fn.__doc__.split("\n")[0] == signature
    assert fn.__defaults__ == defaults
    if defaults:
        assert all(type(d) is type(e) for d, e in zip(fn.__defaults__, defaults))


DOCS = {
    "get_variable_colorbar_limits": [
        "get_variable_colorbar_limits(variable, unit=None)", "",
        "Dynamically determine sensible colorbar limits depending on variable and unit.", "",
        "Args:", "    variable (str): The variable short name (e.g., PM2.5, NO2, etc.).",
        "    unit (str): The unit of the variable, defaults to 'ug/m3'.", "", "Returns:",
        "    tuple: (vmin, vmax)"],
    "get_interpolation_method": [
        "get_interpolation_method()", "", "Define default interpolation method.",
        "Options: 'nearest', 'bilinear'"],
    "get_variable_mapping": [
        "get_variable_mapping(data_type, region=None, variable=None, unit=None, levels=None, "
        "default_coords=None)", "",
        "Returns a standardized mapping dict for a given data_type, variable, and region.",
        "Includes optional unit, vertical level info, and coordinate fields."],
    "resolve_variable": [
        "resolve_variable(data_type, region=None, variable=None, unit=None, levels=None)", "",
        "Resolve variable name and unit for 'mod_tuv3k' or other special formats.",
        f"For mod/mod_tavg/mod_tuv3k data types, no mapping needed {EM} returns default "
        "structure.",
        "For other types, uses get_variable_mapping and adapts return format."],
    "resolve_variable_tuv3k": [
        "resolve_variable_tuv3k(data_type, variable, region=None)", "",
        "Resolve a variable name for a given data_type to its NetCDF/internal representation "
        "and unit.", "", "Returns:", "    mapped_name (str): the NetCDF variable name",
        "    unit (str): variable unit (if available)"],
}


def test_multi_line_docs():
    for name, lines in DOCS.items():
        assert getattr(style, name).__doc__ == "\n".join(lines), name
    single = [n for n, _, _ in SIGNATURES if n not in DOCS]
    for name in single:
        assert "\n" not in getattr(style, name).__doc__, name


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: style.get_interpolation_method(1),
         "get_interpolation_method() takes no arguments (1 given)"),
        (lambda: style.convert_units(1, "ppb", "ug/m3"),
         "convert_units() takes exactly 4 positional arguments (3 given)"),
        (lambda: style.get_variable_mapping(),
         "get_variable_mapping() takes at least 1 positional argument (0 given)"),
        (lambda: style.get_region_bounds("EU", "x"),
         "get_region_bounds() takes exactly 1 positional argument (2 given)"),
        (lambda: style.setup_cartopy_map((0, 1, 2, 3), None, 1),
         "setup_cartopy_map() takes at most 2 positional arguments (3 given)"),
    ],
)
def test_argument_errors(call, message):
    with pytest.raises(TypeError) as excinfo:
        call()
    assert str(excinfo.value) == message


def test_import_needs_no_network():
    # Every socket refused: loading must neither download nor touch map data.
    code = (
        "import socket\n"
        "def refuse(*a, **k): raise OSError('network used')\n"
        "socket.socket.connect = refuse\n"
        "socket.create_connection = refuse\n"
        "import zeb.py.style as s\n"
        "print(len(s.REGION_METADATA))\n"
    )
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "75"


# ---------------------------------------------------------------------------------------------
# Variable mapping


@pytest.mark.parametrize("data_type", CATALOGUE)
def test_catalogue_tables_map_every_variable(data_type, root_log):
    table, size, coords, time_format, _ = CATALOGUE[data_type]
    assert len(table) == size  # the expectation itself is complete
    got = {}
    for variable in table:
        record = style.get_variable_mapping(data_type=data_type, variable=variable)
        assert list(record) == ["mapped_name", "unit", "levels", "coords"]
        assert record["coords"] == coords and list(record["coords"]) == list(coords)
        assert record["levels"] == "unknown"
        got[variable] = (record["mapped_name"], record["unit"])
    assert got == table
    assert warnings_of(root_log) == []


@pytest.mark.parametrize("data_type", CATALOGUE)
def test_data_type_alone(data_type):
    _, _, coords, time_format, _ = CATALOGUE[data_type]
    record = style.get_variable_mapping(data_type)
    expected = {"mapped_name": None, "unit": "unknown", "levels": "unknown", "coords": coords}
    if time_format:
        expected.update(time_format=time_format, time_units=TIME_UNITS, calendar="standard")
    assert record == expected
    assert list(record) == list(expected)


@pytest.mark.parametrize(
    "kwargs, expected",
    [
        # table values win over the caller's unit and levels
        (dict(data_type="ebas", variable="PM2.5", unit="ppb", levels=3),
         ("PM2.5_density", "ug/m3", "unknown")),
        (dict(data_type="castnet", variable="SO4", region="EU"), ("SO4_CONC", "ug/m3", "unknown")),
        (dict(data_type="mod", variable="O3", levels=5), ("O3", "kg/kg", 5)),
        (dict(data_type="mod_tuv3k", variable="T", levels=[1, 2]), ("t_ml137", "K", [1, 2])),
        # bookkeeping columns pass through with the caller's unit
        (dict(data_type="ebas", variable="n_valid", unit="count"), ("n_valid", "count", "unknown")),
        (dict(data_type="airnow", variable="station_number", levels=2),
         ("station_number", "unknown", 2)),
        (dict(data_type="mod", variable="average_type"), ("average_type", "unknown", "unknown")),
        # a variable outside the table keeps the caller's values
        (dict(data_type="mod", variable="XYZ", unit="ppm", levels=4), ("XYZ", "ppm", 4)),
    ],
)
def test_mapping_values(kwargs, expected):
    record = style.get_variable_mapping(**kwargs)
    assert (record["mapped_name"], record["unit"], record["levels"]) == expected
    assert "time_format" not in record and "variables" not in record


@pytest.mark.parametrize(
    "data_type, variable, warnings, mapped",
    [
        ("ebas", "pm2.5",
         ["Variable 'pm2.5' not found for 'ebas'. Did you mean 'PM2.5'?"], "pm2.5"),
        ("airbase", "NOx", ["Variable 'NOx' not found for 'airbase'. Did you mean 'NO2'?"], "NOx"),
        ("airbase", "pm10",
         ["Variable 'pm10' not found for 'airbase'. Using as-is.", "mapped_name 'pm10'"], "pm10"),
        ("EBAS", "PM2.5",
         [f"No mapping found for data_type 'EBAS' {EM} check for typos or load ordering."],
         "PM2.5"),
        ("nowhere", None,
         [f"No mapping found for data_type 'nowhere' {EM} check for typos or load ordering."],
         None),
        # an unknown data type has no table to search: a number is no error there
        (7, 5, [f"No mapping found for data_type '7' {EM} check for typos or load ordering."], 5),
    ],
)
def test_close_match_and_missing_data_type_warnings(data_type, variable, warnings, mapped,
                                                     root_log):
    record = style.get_variable_mapping(data_type, variable=variable)
    assert warnings_of(root_log) == warnings
    assert record["mapped_name"] == mapped
    assert record["unit"] == "unknown" and record["levels"] == "unknown"


def test_unknown_data_type_and_models_use_default_coords():
    mine = {"time": "t"}
    for data_type in ("mod", "mod_tavg", "Mod"):
        assert style.get_variable_mapping(data_type, default_coords=mine)["coords"] is mine
        assert style.get_variable_mapping(data_type)["coords"] == DEFAULT_COORDS
    assert style.get_variable_mapping("ebas", default_coords=mine)["coords"] == OBS_COORDS


def test_every_call_returns_new_objects():
    first = style.get_variable_mapping("castnet", variable="SO4")
    first["coords"]["lat"] = "changed"
    first["unit"] = "changed"
    again = style.get_variable_mapping("castnet", variable="SO4")
    assert again["coords"]["lat"] == "LATITUDE" and again["unit"] == "ug/m3"
    a, b = style.get_variable_mapping("mod"), style.get_variable_mapping("mod")
    assert a["coords"] is not b["coords"]


@pytest.mark.parametrize(
    "kwargs, error",
    [
        (dict(data_type=["ebas"]), TypeError),        # unhashable key
        (dict(data_type="ebas", variable={}), TypeError),
        (dict(data_type="ebas", variable=5), TypeError),  # close-match search needs text
    ],
)
def test_lookup_errors_pass_through(kwargs, error):
    with pytest.raises(error):
        style.get_variable_mapping(**kwargs)


def test_concurrent_calls_from_worker_threads(root_log):
    cases = [("ebas", "PM2.5"), ("castnet", None), ("mod", "NO3"), ("NNDMN", None),
             ("airnow", "O3"), ("airbase", "pm10"), ("unknown_type", "X")]
    expected = {case: style.get_variable_mapping(case[0], variable=case[1]) for case in cases}
    start = threading.Barrier(8)

    def work(seed):
        start.wait()
        seen = []
        for i in range(300):
            case = cases[(seed + i) % len(cases)]
            record = style.get_variable_mapping(data_type=case[0], variable=case[1])
            assert record == expected[case]
            record["coords"]["lat"] = seed  # must not leak into other calls
            seen.append(record)
        return len({id(r) for r in seen})

    with ThreadPoolExecutor(8) as pool:
        assert list(pool.map(work, range(8))) == [300] * 8


# ---------------------------------------------------------------------------------------------
# Variable resolution


@pytest.mark.parametrize("data_type", ["mod", "mod_tavg", "mod_tuv3k"])
def test_resolve_model_types_skip_catalogue(data_type, root_log):
    for variable in ("O3", "not_a_table_variable"):
        record = style.resolve_variable(data_type, variable=variable)
        assert record == {"mapped_name": variable, "unit": None, "levels": None,
                          "coords": {"lat": "lat", "lon": "lon", "lev": "lev"}}
    record = style.resolve_variable(data_type, "EU", "X", "ppb", 3)
    assert (record["unit"], record["levels"]) == ("ppb", 3)
    assert root_log() == []


def test_resolve_other_types_returns_the_mapping(root_log):
    assert style.resolve_variable("ebas", variable="PM2.5", unit="ppb", levels=2) == \
        style.get_variable_mapping("ebas", variable="PM2.5")
    assert style.resolve_variable("castnet")["time_format"] == "%m/%d/%Y %H:%M:%S"
    assert style.resolve_variable("nowhere", variable="V")["coords"] == DEFAULT_COORDS
    assert len(warnings_of(root_log)) == 1


@pytest.mark.parametrize("data_type, variable, cause", [("ebas", 5, TypeError),
                                                         (["ebas"], "O3", TypeError)])
def test_resolve_wraps_failures_keeping_context(data_type, variable, cause):
    with pytest.raises(ValueError) as excinfo:
        style.resolve_variable(data_type, variable=variable)
    err = excinfo.value
    assert isinstance(err.__context__, cause)
    assert err.__cause__ is None and not err.__suppress_context__
    assert str(err) == (f"[resolve_variable] Cannot resolve variable '{variable}' for "
                        f"data_type '{data_type}': {err.__context__}")


def test_resolve_tuv3k(root_log):
    assert style.resolve_variable_tuv3k("mod_tuv3k", "O3") == ("go3", "kg/kg")
    assert style.resolve_variable_tuv3k("airbase", "pm10") == ("pm10", "unknown")
    assert len(warnings_of(root_log)) == 2
    for variable in (None, ""):
        with pytest.raises(ValueError) as excinfo:
            style.resolve_variable_tuv3k("ebas", variable)
        assert str(excinfo.value) == f"Cannot resolve variable '{variable}' for data_type 'ebas'"
    with pytest.raises(TypeError):  # unwrapped here
        style.resolve_variable_tuv3k("ebas", 5)


# ---------------------------------------------------------------------------------------------
# Regions


def test_region_table():
    table = style.REGION_METADATA
    assert type(table) is dict and len(table) == 75
    codes = list(table)
    assert codes[:4] == ["Globe", "ASIA", "AFRICA", "EU"]
    assert codes[-4:] == ["BW-DE", "B-DE", "HH-DE", "FR-DE"]
    assert [c for c in codes if c != c.upper()] == ["Globe"]
    for entry in table.values():
        assert list(entry) == ["name", "bounds"]
        assert type(entry["bounds"]) is tuple and len(entry["bounds"]) == 4
        assert all(type(v) is float for v in entry["bounds"])
    spots = {
        "Globe": ("Global", (-90.0, 90.0, -180.0, 180.0)),
        "PAC": ("Pacific Ocean", (-60.0, 60.0, 120.0, -120.0)),
        "GB": ("Great Britain", (49.9, 59.0, -8.2, 2.0)),
        "CA-US": ("California, USA", (32.0, 42.0, -124.4, -114.1)),
        "MENA": ("Middle East and North Africa", (10.0, 40.0, -20.0, 60.0)),
        "NYC-US": ("New York City, USA", (40.4, 40.95, -74.3, -73.6)),
        "FR-PAR": ("Paris, France", (48.75, 49.05, 2.1, 2.45)),
        "BW-DE": ("Baden-W\u00fcrttemberg, Germany", (47.3, 49.8, 7.5, 10.5)),
        "FR-DE": ("Freiburg im Breisgau, Germany", (47.9, 48.1, 7.75, 7.9)),
    }
    for code, (name, bounds) in spots.items():
        assert table[code] == {"name": name, "bounds": bounds}


@pytest.mark.parametrize(
    "code, name",
    [("eu", "Europe"), ("cn", "China"), ("Ca-Us", "California, USA"), ("sa", "Saudi Arabia"),
     ("Globe", "Globe"), ("globe", "globe"), ("Region", "Region"), ("", "")],
)
def test_readable_region_name(code, name):
    assert style.get_readable_region_name(code) == name


@pytest.mark.parametrize(
    "code, bounds",
    [("sa", (16.0, 32.0, 34.0, 56.0)), ("pac", (-60.0, 60.0, 120.0, -120.0)),
     ("Globe", (-90.0, 90.0, -180.0, 180.0)), ("globe", (-90.0, 90.0, -180.0, 180.0)),
     ("atlantis", (-90.0, 90.0, -180.0, 180.0))],
)
def test_region_bounds(code, bounds):
    assert style.get_region_bounds(code) == bounds


def test_region_bounds_are_the_stored_tuples():
    assert style.get_region_bounds("eu") is style.REGION_METADATA["EU"]["bounds"]
    assert style.get_region_bounds("x") is style.REGION_METADATA["Globe"]["bounds"]


@pytest.mark.parametrize("call", [style.get_readable_region_name, style.get_region_bounds,
                                  style.get_observation_type])
@pytest.mark.parametrize("bad", [None, 5])
def test_region_lookups_need_text(call, bad):
    with pytest.raises(AttributeError):
        call(bad)


@pytest.mark.parametrize(
    "path, network",
    [
        ("/data/EBAS/2020/f.nc", "ebas"),
        ("/obs/airbase/ebas/x.csv", "ebas"),
        ("/obs/airbase_ineris/x.csv", "airbase"),
        ("/obs/AirNow/x.csv", "airnow"),
        ("/obs/castnet/x.csv", "castnet"),
        ("/obs/china_aq/x.csv", "china_aq"),
        ("/obs/china_gsv/x.csv", "unknown"),
        ("/obs/AMoN/x.csv", "unknown"),
        ("/home/rebase/airnow/x.csv", "ebas"),
    ],
)
def test_observation_type(path, network):
    assert style.get_observation_type(path) == network


# ---------------------------------------------------------------------------------------------
# Unit conversion

MOLAR_MASSES = {"O3": 48.0, "NO2": 46.0055, "SO2": 64.066, "SO4": 96.061, "SO4_as": 96.061,
                "H2SO4": 98.061, "CO": 28.01, "NH3": 17.031, "HNO3": 63.0128, "NO3": 62.0049,
                "NO3_as": 62.0049, "NH4": 18.0385, "NH4_as": 18.0385}


@pytest.mark.parametrize(
    "unit_from, unit_to, variable, factor",
    [
        ("ppb", "ug/m3", "o3", 48.0 / 24.45),
        ("kg/kg", "ug/m3", "O3", 1.225 * 1e9),
        ("ug/m3", "kg/kg", "O3", 1 / 1225000000.0),
        ("kg/m3", "ug/m3", "PM2.5", 1e9),
        ("mg/m3", "ug/m3", "PM2.5", 1000.0),
        ("ng/m3", "ug/m3", "PM2.5", 0.001),
        ("ug N/m3", "ug/m3", "NO3", 62.0049 / 14.0067),
        ("\u00b5g N/m3", "ug/m3", "nh4_as", 18.0385 / 14.0067),
        ("ug S/m3", "ug/m3", "SO4", 96.061 / 32.0065),
        ("\u03bcg S/m3", "ug/m3", "so4_AS", 96.061 / 32.0065),
    ],
)
def test_every_conversion_row(unit_from, unit_to, variable, factor, root_log):
    assert style.convert_units(10.0, unit_from, unit_to, variable) == pytest.approx(10 * factor,
                                                                                   rel=1e-14)
    normalised = unit_from.replace("\u00b5", "u").replace("\u03bc", "u")
    assert root_log() == [("INFO", f"Unit conversion: {normalised} \u2192 {unit_to} for "
                                   f"variable '{variable.upper()}'")]


def test_molar_mass_table():
    for key, mass in MOLAR_MASSES.items():
        for name in (key, key.lower()):
            assert style.convert_units(24.45, "ppb", "ug/m3", name) == pytest.approx(mass)
    assert style.convert_units(1.0, "ug N/m3", "ug/m3", "nh4_as") == 18.0385 / 14.0067


@pytest.mark.parametrize(
    "values",
    [
        np.array([1.0, np.nan, 3.0]),
        pd.Series([1.0, np.nan, 3.0], index=list("abc"), name="O3"),
        xr.DataArray([1.0, np.nan, 3.0], dims="time", attrs={"units": "ppb"}),
        2.0,
        np.float32(2.0),
        float("nan"),
    ],
    ids=["numpy", "pandas", "xarray", "float", "float32", "nan"],
)
def test_conversion_keeps_the_type_and_nan(values):
    for unit_from, variable in (("ppb", "O3"), ("kg/kg", "O3"), ("ug N/m3", "NO3"),
                                ("ng/m3", "X")):
        out = style.convert_units(values, unit_from, "ug/m3", variable)
        assert type(out) is type(values * 1.0)
        assert np.array_equal(np.isnan(np.asarray(out)), np.isnan(np.asarray(values)))
    if isinstance(values, pd.Series):
        assert out.index.tolist() == ["a", "b", "c"] and out.name == "O3"


def test_round_trip_kg_per_kg():
    values = np.array([1e-9, 2.5e-8, np.nan])
    back = style.convert_units(style.convert_units(values, "kg/kg", "ug/m3", "O3"),
                               "ug/m3", "kg/kg", "O3")
    np.testing.assert_allclose(back, values, rtol=1e-15)


@pytest.mark.parametrize(
    "unit_from, unit_to",
    [("ug/m3", "ug/m3"), ("\u00b5g/m3", "ug/m3"), ("\u03bcg/m3", "ug/m3"), ("", "ppb"),
     ("", "nonsense")],
)
def test_same_or_empty_unit_returns_the_object_itself(unit_from, unit_to, root_log):
    values = pd.Series([1.0, 2.0])
    assert style.convert_units(values, unit_from, unit_to, "pm2.5") is values
    assert len(root_log()) == 1
    if unit_from.endswith("g/m3"):
        assert root_log()[0][1] == "Unit conversion: ug/m3 \u2192 ug/m3 for variable 'PM2.5'"


@pytest.mark.parametrize(
    "unit_from, unit_to, variable, error, message, logged",
    [
        ("ppb", "ug/m3", None, ValueError,
         "Variable name is required for conversion involving molecular mass.", False),
        ("ppb", "ug/m3", "PM2.5", ValueError,
         f"No molar mass defined for variable 'PM2.5' {EM} cannot convert from ppb to ug/m3",
         True),
        ("\u00b5g N/m3", "ug/m3", "pm10", ValueError,
         f"No molar mass defined for variable 'PM10' {EM} cannot convert from 'ug N/m3' to "
         "'ug/m3'", True),
        ("ug S/m3", "ug/m3", "x", ValueError,
         f"No molar mass defined for variable 'X' {EM} cannot convert from 'ug S/m3' to "
         "'ug/m3'", True),
        ("ppb", "", "O3", ValueError, "Unsupported unit conversion: ppb -> ", True),
        ("PPB", "ug/m3", "O3", ValueError, "Unsupported unit conversion: PPB -> ug/m3", True),
        ("ugN/m3", "ug/m3", "NO3", ValueError, "Unsupported unit conversion: ugN/m3 -> ug/m3",
         True),
        ("ug/m3", "ppb", "O3", ValueError, "Unsupported unit conversion: ug/m3 -> ppb", True),
        ("kg/m3", "kg/kg", "O3", ValueError, "Unsupported unit conversion: kg/m3 -> kg/kg", True),
        (None, "ug/m3", "O3", AttributeError, None, False),
        ("ppb", "ug/m3", 3, AttributeError, None, False),
    ],
)
def test_conversion_errors(unit_from, unit_to, variable, error, message, logged, root_log):
    with pytest.raises(error) as excinfo:
        style.convert_units(np.ones(2), unit_from, unit_to, variable)
    if message is not None:
        assert str(excinfo.value) == message
    assert (len(root_log()) == 1) == logged


def test_arithmetic_errors_pass_through():
    with pytest.raises(TypeError):
        style.convert_units([1, 2], "ppb", "ug/m3", "O3")


# ---------------------------------------------------------------------------------------------
# Colour limits, colour maps, markers, value columns

MASS_RANGES = {"PM1": (0, 50), "PM2.5": (0, 50), "PM10": (0, 80), "NO2": (0, 100),
               "SO2": (0, 50), "O3": (0, 120), "NH3": (0, 20), "HNO3": (0, 20),
               "Dry_Nitrate": (0, 10), "Dry_Sulphate": (0, 10), "EC": (0, 5), "OC": (0, 10)}
PPB_RANGES = {"O3": (0, 150), "NO2": (0, 80), "SO2": (0, 50), "CO": (0, 5000)}


def test_colorbar_limit_tables():
    for unit in ("ug/m3", "ug N/m3", "ug S/m3", "ug C/m3"):
        for variable, limits in MASS_RANGES.items():
            assert style.get_variable_colorbar_limits(variable, unit) == limits
    for variable, limits in PPB_RANGES.items():
        assert style.get_variable_colorbar_limits(variable, "ppb") == limits


@pytest.mark.parametrize(
    "variable, unit, limits",
    [
        ("CO", "ug/m3", (0, 50)),            # mass-concentration fallback
        ("ec", "ug/m3", (0, 50)),            # keys are case-sensitive
        ("PM2.5", "ppb", (0, 100)),
        ("PM2.5", None, (0, 100)),           # no unit is not ug/m3
        ("PM2.5", "\u00b5g/m3", (0, 100)),   # the micro sign is not normalised here
        ("anything", "hPa", (950, 1050)),
        (None, "K", (250, 320)),
        ("O3", "kg/kg", (0, 100)),
    ],
)
def test_colorbar_limit_fallbacks(variable, unit, limits):
    result = style.get_variable_colorbar_limits(variable, unit)
    assert result == limits and type(result) is tuple
    assert all(type(v) is int for v in result)


def test_colorbar_limits2():
    table = {"PM2.5": (0, 50), "PM10": (0, 100), "O3": (0, 150), "NO2": (0, 100),
             "SO2": (0, 50), "CO": (0, 5)}
    for variable, limits in table.items():
        assert style.get_variable_colorbar_limits2(variable) == limits
    assert style.get_variable_colorbar_limits2("PM1") == (None, None)
    with pytest.raises(TypeError):
        style.get_variable_colorbar_limits2(["PM1"])


@pytest.mark.parametrize(
    "name, region, limits",
    [
        ("PM2.5", None, (0, 60)), ("pm25", "EU", (0, 60)), ("PM25", "China", (0, 150)),
        ("pm2.5", "China", (0, 150)), ("pm2.5", "CN", (0, 60)), ("PM10", "China", (0, 80)),
        ("O3", None, (0, 120)), ("no2", None, (0, 60)), ("So2", None, (0, 40)),
        ("CO", None, (0, 2000)), ("benzene", "China", (None, None)),
    ],
)
def test_cmap_and_norm(name, region, limits):
    cmap, norm = style.get_cmap_and_norm(name, region)
    assert cmap is plt.cm.viridis
    assert type(norm) is mcolors.Normalize
    assert (norm.vmin, norm.vmax) == limits
    assert style.get_cmap_and_norm(name, region)[1] is not norm


@pytest.mark.parametrize(
    "label, index, style_",
    [("obs", 7, ("o", 150)), ("obs", "any", ("o", 150)), ("base", None, ("X", 25)),
     ("e1", 0, ("o", 150)), ("e1", 1, ("v", 90)), ("e1", 2, ("*", 50)), ("e1", 3, ("^", 45)),
     ("e1", 4, ("X", 40)), ("e1", 5, ("<", 35)), ("e1", 6, (">", 35)), ("e1", 7, ("P", 30)),
     ("e1", 8, ("s", 30)), ("e1", 9, ("D", 25)), ("e1", 12, ("*", 25)),
     ("e1", -1, ("D", 25)), ("e1", -10, ("o", 150)), ("e1", np.int64(13), ("^", 25))],
)
def test_marker_cycles(label, index, style_):
    assert style.get_marker_style(label, index) == style_


@pytest.mark.parametrize("index, error", [(1.0, TypeError), ("1", TypeError),
                                          (-11, IndexError)])
def test_marker_index_errors(index, error):
    with pytest.raises(error):
        style.get_marker_style("e1", index)


@pytest.mark.parametrize(
    "columns, base, expected",
    [
        (["time", "PM2.5", "PM2.5_obs", "PM2.5_e1", "PM2.5_e2", "PM10_obs"], "PM2.5",
         (["PM2.5", "PM2.5_obs", "PM2.5_e1", "PM2.5_e2"], "PM2.5_obs", ["e1", "e2"])),
        (["time", "site_id"], "PM2.5", ([], None, [])),
        (["PM2.5_obs_2", "PM2.5x", "PM2.5_obs"], "PM2.5",
         (["PM2.5_obs_2", "PM2.5_obs"], "PM2.5_obs", ["obs_2"])),
        (["O3_obs", "O3_a", "O3_obs"], "O3", (["O3_obs", "O3_a", "O3_obs"], "O3_obs", ["a"])),
    ],
)
def test_value_columns(columns, base, expected):
    df = pd.DataFrame(columns=columns)
    assert style.load_variable_columns(df, base) == expected


def test_value_columns_errors():
    with pytest.raises(AttributeError):
        style.load_variable_columns(pd.DataFrame(columns=[1, "O3"]), "O3")
    with pytest.raises(AttributeError):
        style.load_variable_columns({"O3": []}, "O3")


def test_interpolation_method():
    assert style.get_interpolation_method() == "nearest"


# ---------------------------------------------------------------------------------------------
# Colour normalisation

LOG, LIN = mcolors.LogNorm, mcolors.Normalize


@pytest.mark.parametrize(
    "values, var_base, unit, kind, limits, line",
    [
        ([2e-9, 5e-8, np.nan], "O3", "kg/kg", LOG, (1e-9, 1e-7),
         "[LOG] kg/kg: vmin=1e-9, vmax=1e-7"),
        ([2e-9, 5e-8], "O3", " KG/KG ", LOG, (1e-9, 1e-7),
         "[LOG]  KG/KG : vmin=1e-9, vmax=1e-7"),
        ([2e-9, 5e-8], "O3", "kgkg", LOG, (1e-9, 1e-7), "[LOG] kgkg: vmin=1e-9, vmax=1e-7"),
        ([1e-9, 1e-9], "O3", "kg/kg", LOG, (1e-9, 1e-9), "[LOG] kg/kg: vmin=1e-9, vmax=1e-9"),
        ([0.2, 0.5], "O3", "kg/kg", LOG, (0.1, 1.0), "[LOG] kg/kg: vmin=1e-1, vmax=1e-0"),
        ([1e-9, np.inf], "O3", "kg/kg", LOG, (1e-9, np.inf), "[LOG] kg/kg: vmin=1e-9, vmax=1einf"),
        # a zero minimum leaves the log branch; kg/kg falls back to (0, 100)
        ([0.0, 2e-9], "O3", "kg/kg", LIN, (0.0, 2e-9), "[LIN] kg/kg: vmin=0, vmax=2e-09"),
        ([1e-9, 5e-8], "O3", "kg kg-1", LIN, (1e-9, 5e-8), "[LIN] kg kg-1: vmin=1e-09, vmax=5e-08"),
        ([10, 50, 120], "PM2.5", "ug/m3", LIN, (10, 75.0), "[LIN] ug/m3: vmin=10, vmax=75"),
        ([-5.0, 30.0], "PM2.5", "ug/m3", LIN, (0.0, 30.0), "[LIN] ug/m3: vmin=0, vmax=30"),
        ([100.0, 600.0], "T", "K", LIN, (125.0, 480.0), "[LIN] K: vmin=125, vmax=480"),
        ([20.0, 20.0], "PM2.5", "ug/m3", LIN, (16.0, 24.0), "[LIN] ug/m3: vmin=16, vmax=24"),
        ([0.0, 0.0], "PM2.5", "ug/m3", LIN, (0.0, 0.0), "[LIN] ug/m3: vmin=0, vmax=0"),
        ([1e-6, 1e-6], "PM2.5", "ug/m3", LIN, (1e-6, 1e-6), "[LIN] ug/m3: vmin=1e-06, vmax=1e-06"),
        ([10.0, np.inf], "PM2.5", "ug/m3", LIN, (10.0, 75.0), "[LIN] ug/m3: vmin=10, vmax=75"),
        ([1234.5, 1500.0], "P", "hPa", LIN, (1234.5, 1500.0),
         "[LIN] hPa: vmin=1.23e+03, vmax=1.5e+03"),
    ],
)
def test_color_norm(values, var_base, unit, kind, limits, line, root_log):
    norm = style.calculate_color_norm(np.array(values), var_base, unit, debug=True)
    assert type(norm) is kind
    assert (norm.vmin, norm.vmax) == pytest.approx(limits, rel=1e-12)
    assert root_log() == [("DEBUG", line)]


@pytest.mark.parametrize(
    "values, var_base, unit, limits, line",
    [
        # clipping would give 200 and 75: the data's own limits instead
        ([200.0, 300.0], "CO", "ug/m3", (200.0, 300.0), "[LIN] ug/m3: vmin=200, vmax=300"),
        # all values beside the band, below it
        ([100.0, 110.0], "T", "K", (100.0, 110.0), "[LIN] K: vmin=100, vmax=110"),
        # a tiny span keeps its widening
        ([200.0, 200.0], "CO", "ug/m3", (160.0, 240.0), "[LIN] ug/m3: vmin=160, vmax=240"),
    ],
)
def test_color_norm_never_inverts_the_limits(values, var_base, unit, limits, line, root_log):
    norm = style.calculate_color_norm(values, var_base, unit, debug=True)
    assert type(norm) is LIN and (norm.vmin, norm.vmax) == pytest.approx(limits)
    assert norm.vmin <= norm.vmax
    assert root_log() == [("DEBUG", line)]
    norm1 = style.calculate_color_norm1(values, var_base, unit)
    assert norm1.vmin <= norm1.vmax and (norm1.vmin, norm1.vmax) == pytest.approx(limits)
    # and the norm draws
    norm(np.array(values))


@pytest.mark.parametrize(
    "values, var_base, unit, kind, limits, line",
    [
        ([0.01, 50.0], "PM2.5", "ug/m3", LOG, (0.01, 50.0),
         "Color scale: vmin=0.01, vmax=50, scale=log"),
        ([2e-9, 3e-9], "O3", "kg/kg", LOG, (2e-9, 3e-9),
         "Color scale: vmin=2e-09, vmax=3e-09, scale=log"),
        # the lower limit is raised to 1e-12 for the log norm only
        ([1e-13, 1e-10], "O3", "kg/kg", LOG, (1e-12, 1e-10),
         "Color scale: vmin=1e-13, vmax=1e-10, scale=log"),
        ([0.0, 5e-8], "O3", "kg/kg", LIN, (0.0, 5e-8),
         "Color scale: vmin=0, vmax=5e-08, scale=linear"),
        ([10.0, 120.0], "PM2.5", "ug/m3", LIN, (10.0, 75.0),
         "Color scale: vmin=10, vmax=75, scale=linear"),
        ([0.0, 600.0], "T", "K", LIN, (125.0, 480.0),
         "Color scale: vmin=125, vmax=480, scale=linear"),
        # the unclipped data span more than three decades
        ([0.1, 600.0], "T", "K", LOG, (125.0, 480.0),
         "Color scale: vmin=125, vmax=480, scale=log"),
        ([20.0, 20.0], "PM2.5", "ug/m3", LIN, (16.0, 24.0),
         "Color scale: vmin=16, vmax=24, scale=linear"),
    ],
)
def test_color_norm1(values, var_base, unit, kind, limits, line, root_log):
    norm = style.calculate_color_norm1(pd.Series(values), var_base, unit, True)
    assert type(norm) is kind
    assert (norm.vmin, norm.vmax) == pytest.approx(limits, rel=1e-12)
    assert root_log() == [("DEBUG", line)]


@pytest.mark.parametrize("fn", [style.calculate_color_norm, style.calculate_color_norm1])
def test_color_norm_edges(fn, root_log):
    assert fn([1.0, 2.0], "PM2.5", "ug/m3").vmin == 1.0 and root_log() == []  # debug off
    with pytest.raises(ValueError):
        fn(np.array([]), "PM2.5", "ug/m3", debug=True)
    with pytest.warns(RuntimeWarning):
        norm = fn(np.array([np.nan, np.nan]), "O3", "kg/kg")
    assert type(norm) is LIN and math.isnan(norm.vmin) and math.isnan(norm.vmax)
    with pytest.raises(AttributeError):
        fn([1.0], "O3", None)
    assert root_log() == []


def test_color_norm_falls_back_when_a_norm_refuses_its_limits(monkeypatch, root_log):
    def refuse(**kwargs):
        raise ValueError("refused")

    monkeypatch.setattr(style, "mcolors", types.SimpleNamespace(LogNorm=refuse,
                                                                Normalize=mcolors.Normalize))
    norm = style.calculate_color_norm([2e-9, 5e-8], "O3", "kg/kg")
    assert type(norm) is LIN and (norm.vmin, norm.vmax) == pytest.approx((1e-9, 1e-7))
    norm = style.calculate_color_norm1([0.01, 50.0], "PM2.5", "ug/m3", debug=True)
    assert type(norm) is LIN and (norm.vmin, norm.vmax) == (0.01, 50.0)
    assert root_log() == [("DEBUG", "Color scale: vmin=0.01, vmax=50, scale=log")]

    monkeypatch.setattr(style, "mcolors", types.SimpleNamespace(
        Normalize=lambda **kw: refuse() if kw else mcolors.Normalize()))
    norm = style.calculate_color_norm([10.0, 20.0], "PM2.5", "ug/m3", debug=True)
    assert norm.vmin is None and norm.vmax is None
    assert root_log()[-1] == ("DEBUG", "[LIN] ug/m3: vmin=10, vmax=20")


def test_color_norm_reads_the_current_default_limits(monkeypatch):
    monkeypatch.setattr(style, "get_variable_colorbar_limits", lambda var, unit: (20, 40))
    norm = style.calculate_color_norm([0.0, 100.0], "X", "ug/m3")
    assert (norm.vmin, norm.vmax) == (10.0, 60.0)


# ---------------------------------------------------------------------------------------------
# Map set-up


@pytest.fixture
def calls(monkeypatch):
    """Records the map calls made on cartopy axes, letting each through."""
    from cartopy.mpl.geoaxes import GeoAxes

    seen = {"set_extent": [], "add_feature": [], "gridlines": []}
    for name in seen:
        original = getattr(GeoAxes, name)

        def spy(self, *args, _name=name, _original=original, **kwargs):
            result = _original(self, *args, **kwargs)
            seen[_name].append((args, kwargs, result))
            return result

        monkeypatch.setattr(GeoAxes, name, spy)
    yield seen
    plt.close("all")


def features(seen):
    import cartopy.feature as cf

    names = {id(getattr(cf, n)): n for n in ("LAND", "OCEAN", "COASTLINE", "BORDERS", "RIVERS",
                                              "LAKES")}
    return [(names[id(args[0])], kwargs) for args, kwargs, _ in seen["add_feature"]]


GRID = {"draw_labels": True, "linewidth": 0.5, "color": "gray", "alpha": 0.5, "linestyle": "--"}


@pytest.mark.parametrize(
    "bounds, region, projection, params, extent, size",
    [
        ((1, 2, 3, 4), "EU", "NorthPolarStereo", {"lon_0": 15.0}, [-30, 45, 20, 85], (9, 9)),
        ((35.0, 70.0, -10.0, 40.0), "Europe", "NorthPolarStereo", {"lon_0": 15.0},
         [-30, 45, 20, 85], (9, 9)),
        ((20, 71, -10, 40), None, "NorthPolarStereo", {"lon_0": 15.0}, [-30, 45, 20, 85], (9, 9)),
        ((85.0, 90.0, -180.0, 180.0), None, "NorthPolarStereo", {}, [-30, 45, 20, 85], (9, 9)),
        ((20, 70, -10, 40), None, "PlateCarree", {}, [-10, 40, 20, 70], (10, 7)),
        ((19.9, 80, -10, 40), None, "PlateCarree", {}, [-10, 40, 19.9, 80], (10, 7)),
        ((0.0, 50.0, 60.0, 150.0), "ASIA", "PlateCarree", {}, [60.0, 150.0, 0.0, 50.0], (10, 7)),
        ((0.0, 50.0, 60.0, 150.0), "Asia", "AlbersEqualArea", {"lon_0": 120, "lat_0": 25},
         [60.0, 150.0, 0.0, 50.0], (10, 7)),
        ((24.0, 49.5, -125.0, -66.5), "US", "AlbersEqualArea", {"lon_0": -95, "lat_0": 37},
         [-125.0, -66.5, 24.0, 49.5], (10, 7)),
        ((-90, 90, -180, 180), None, "PlateCarree", {}, [-180, 180, -90, 90], (10, 7)),
    ],
)
def test_map_set_up(bounds, region, projection, params, extent, size, calls, offline_cartopy,
                    no_network):
    import cartopy.crs as ccrs

    fig, ax = style.setup_cartopy_map(bounds, region=region)
    assert plt.gcf() is fig and ax.figure is fig
    assert type(ax.projection).__name__ == projection
    for key, value in params.items():
        assert ax.projection.proj4_params[key] == value
    assert tuple(fig.get_size_inches()) == size
    [(args, kwargs, _)] = calls["set_extent"]
    assert args == (extent,) and type(args[0]) is list
    assert type(kwargs["crs"]) is ccrs.PlateCarree
    assert features(calls) == [
        ("LAND", {"facecolor": "lightgray"}),
        ("OCEAN", {"facecolor": "lightblue"}),
        ("COASTLINE", {"linewidth": 0.4}),
        ("BORDERS", {"linewidth": 0.5, "linestyle": ":"}),
        ("RIVERS", {"edgecolor": "blue", "linewidth": 0.4}),
        ("LAKES", {"facecolor": "lightblue", "edgecolor": "black", "linewidth": 0.3}),
    ]
    [(args, kwargs, gl)] = calls["gridlines"]
    assert args == () and kwargs == GRID
    assert gl.top_labels is False and gl.right_labels is False
    assert gl.xlabel_style == {"size": 10} and gl.ylabel_style == {"size": 10}
    assert gl.xlabel_style is not gl.ylabel_style


def test_map1_set_up(calls, offline_cartopy, no_network):
    import cartopy.crs as ccrs

    fig, ax = style.setup_cartopy_map1([48.75, 49.05, 2.1, 2.45])
    assert plt.gcf() is fig and type(ax.projection) is ccrs.PlateCarree
    assert tuple(fig.get_size_inches()) == (10, 7)
    [(args, kwargs, _)] = calls["set_extent"]
    assert args == ([2.1, 2.45, 48.75, 49.05],) and kwargs == {}
    assert features(calls) == [
        ("LAND", {"facecolor": "lightgray"}),
        ("OCEAN", {"facecolor": "lightblue"}),
        ("COASTLINE", {}),
        ("BORDERS", {"linestyle": ":"}),
        ("RIVERS", {"edgecolor": "blue"}),
        ("LAKES", {"facecolor": "lightblue"}),
    ]
    [(args, kwargs, gl)] = calls["gridlines"]
    assert kwargs == GRID and gl.top_labels is False and gl.right_labels is False
    assert gl.xlabel_style == {} and gl.ylabel_style == {}


@pytest.mark.parametrize("bounds, centre, width", [
    ((-60.0, 60.0, 120.0, -120.0), 180.0, 120.0),   # the Pacific of the region table
    ((0.0, 10.0, 170.0, -170.0), 180.0, 20.0),
    ((-10.0, 10.0, 150.0, -170.0), 170.0, 40.0),
    ((-10.0, 10.0, 170, -150), -170.0, 40.0),        # whole numbers
])
def test_map1_of_a_region_across_the_date_line(calls, offline_cartopy, no_network, bounds,
                                               centre, width):
    import cartopy.crs as ccrs

    fig, ax = style.setup_cartopy_map1(bounds)
    assert plt.gcf() is fig and type(ax.projection) is ccrs.PlateCarree
    assert ax.projection.proj4_params["pm"] % 360 == pytest.approx(centre % 360)
    [(args, kwargs, _)] = calls["set_extent"]
    assert args == ([-width / 2, width / 2, bounds[0], bounds[1]],)
    assert kwargs == {"crs": ax.projection}
    assert band_of(ax) == (bounds[2], bounds[3], width, bounds[0], bounds[1])
    assert len(features(calls)) == 6 and len(calls["gridlines"]) == 1


@pytest.mark.parametrize("west, east", [(180.0, -180.0), (-180.0, 180.0), (180, -180),
                                        (0.0, 360.0), (0, 360), (190.0, -170.0)])
def test_map1_of_bounds_round_the_globe(calls, offline_cartopy, no_network, west, east):
    # Bounds naming one meridian from both sides, or a whole turn apart: the whole globe,
    # whichever way round.
    fig, ax = style.setup_cartopy_map1((-90.0, 90.0, west, east))
    assert plt.gcf() is fig
    assert band_of(ax) == (-180.0, 180.0, 360.0, -90.0, 90.0)
    assert len(features(calls)) == 6 and len(calls["gridlines"]) == 1


@pytest.mark.parametrize("west, east, centre, extent, band", [
    # The Pacific again, its east bound a whole turn on.
    (120.0, 240.0, 180.0, [-60.0, 60.0], (120.0, -120.0, 120.0)),
    (170.0, 190.0, 180.0, [-10.0, 10.0], (170.0, -170.0, 20.0)),
    # Bands the plain map shows, written west of -180 or in 0..360.
    (-250.0, -180.0, 0.0, [110.0, 180.0], (110.0, 180.0, 70.0)),
    (340.0, 355.0, 0.0, [-20.0, -5.0], (-20.0, -5.0, 15.0)),
])
def test_map1_of_a_band_in_another_spelling(calls, offline_cartopy, no_network, west, east,
                                            centre, extent, band):
    import cartopy.crs as ccrs

    fig, ax = style.setup_cartopy_map1((-50.0, 10.0, west, east))
    assert plt.gcf() is fig and type(ax.projection) is ccrs.PlateCarree
    assert ax.projection.proj4_params["pm"] % 360 == pytest.approx(centre % 360)
    [(args, kwargs, _)] = calls["set_extent"]
    assert args == (extent + [-50.0, 10.0],)
    assert kwargs == ({"crs": ax.projection} if centre else {})
    # Its longitudes (the plain map's latitudes take cartopy's geodesic margins, as ever).
    assert band_of(ax) == band + tuple(ax.get_extent()[2:])


@pytest.mark.parametrize("west, east", [(210.0, 60.0), (-150.0, 60.0), (200.0, 100.0),
                                        (190.0, 170.0)])
def test_map1_of_a_band_wider_than_half_a_turn_shows_that_band(offline_cartopy, no_network,
                                                              west, east):
    # Read as geodetic degrees, such bounds would run the short way round, to the globe.
    fig, ax = style.setup_cartopy_map1((-60.0, 60.0, west, east))
    width = (east - west) % 360
    assert band_of(ax) == ((west + 180) % 360 - 180, (east + 180) % 360 - 180, width, -60.0, 60.0)
    plt.close(fig)


@pytest.mark.parametrize("setup", [style.setup_cartopy_map, style.setup_cartopy_map1])
def test_maps_apply_the_plot_style_each_time(setup, offline_cartopy):
    saved = matplotlib.rcParams.copy()
    try:
        matplotlib.rcdefaults()
        fig, _ = setup((40, 50, 0, 10))
        assert fig.dpi == 150 and matplotlib.rcParams["savefig.dpi"] == 300
        matplotlib.rcParams["font.size"] = 30
        fig2, _ = setup((40, 50, 0, 10))
        assert matplotlib.rcParams["font.size"] == 12 and fig2 is not fig
        assert plt.gcf() is fig2 and {fig.number, fig2.number} <= set(plt.get_fignums())
    finally:
        plt.close("all")
        matplotlib.rcParams.update(saved)


def test_bad_bounds(offline_cartopy):
    before = set(plt.get_fignums())
    with pytest.raises(ValueError, match=r"not enough values to unpack \(expected 4, got 3\)"):
        style.setup_cartopy_map((1, 2, 3))
    with pytest.raises(ValueError, match=r"too many values to unpack \(expected 4\)"):
        style.setup_cartopy_map(iter(range(10)), "EU")
    with pytest.raises(TypeError, match="cannot unpack non-iterable int object"):
        style.setup_cartopy_map(5)
    with pytest.raises(TypeError):  # text bounds fail the latitude test
        style.setup_cartopy_map(("a", "b", "c", "d"))
    assert set(plt.get_fignums()) == before  # nothing drawn before the bounds are read
    with pytest.raises(ValueError, match="not enough values"):
        style.setup_cartopy_map1((1, 2, 3))
    assert len(set(plt.get_fignums()) - before) == 1  # map1 made its figure first
    plt.close("all")


LIGHTGRAY = (211, 211, 211)
LIGHTBLUE = (173, 216, 230)


@pytest.mark.parametrize(
    "setup, bounds, region, pixels, land, ocean",
    [
        (style.setup_cartopy_map, (-90.0, 90.0, -180.0, 180.0), None, (280, 400), 0.05, 0.15),
        (style.setup_cartopy_map, (35.0, 70.0, -10.0, 40.0), "Europe", (360, 360), 0.1, 0.1),
        (style.setup_cartopy_map1, (-90.0, 90.0, -180.0, 180.0), None, (280, 400), 0.05, 0.15),
        (style.setup_cartopy_map1, (48.75, 49.05, 2.1, 2.45), None, (280, 400), 0.3, 0.0),
    ],
    ids=["global", "europe", "global-map1", "paris-map1"],
)
def test_saved_maps_are_real(setup, bounds, region, pixels, land, ocean, tmp_path,
                             offline_cartopy, no_network):
    args = (bounds,) if region is None else (bounds, region)
    fig, ax = setup(*args)
    ax.scatter([2.3], [48.9], transform=__import__("cartopy.crs").crs.PlateCarree(), c="red")
    path = tmp_path / "map.png"
    try:
        fig.savefig(path, dpi=40)
    finally:
        plt.close(fig)
    image = (matplotlib.image.imread(path)[..., :3] * 255).round().astype(int)
    assert image.shape[:2] == pixels
    share = lambda rgb: np.mean(np.all(np.abs(image - rgb) <= 2, axis=-1))  # noqa: E731
    assert share(LIGHTGRAY) >= land
    assert share(LIGHTBLUE) >= ocean
    assert len(np.unique(image.reshape(-1, 3), axis=0)) > 20  # lines, labels, not a flat fill
