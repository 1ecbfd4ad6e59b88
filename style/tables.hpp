// style/tables.hpp: the fixed vocabulary of the style module, as plain read-only data: the
// variable catalogue per data source, regions, molar masses, unit conversions, colour ranges,
// marker cycles and map features. Every table lives here once; style.cpp only looks things up.
#pragma once

#include <span>
#include <string_view>

namespace zeb::style {

// -------------------------------------------------------------------------------------------
// Variable catalogue

// A variable as a source stores it: its name in the files and its unit.
struct VarRow {
    // name is the key the rest of the module uses for a variable, source is the name inside that
    // source's files, and unit is the unit text exactly as the source reports it. The AOD rows
    // leave unit empty. All three fields view string literals, which lets the tables be constexpr
    // arrays with static lifetime.
    std::string_view name, source, unit;
};

// A coordinate role and the name a source uses for it.
struct CoordRow {
    // role is the module's own coordinate name (time, lat, lon, lev, and for station tables also
    // elevation, site_id, site_name or step), and name is the spelling the source uses.
    // Observation tables give lev the name "unknown", which matches Levels::Unknown in their
    // catalogue entries.
    std::string_view role, name;
};

// Rows in different tables share these constants so that each unit is spelled the same way
// everywhere. kConversions and kMassConcUnits write "ug/m3" as literal text identical to
// kMassConc.
inline constexpr std::string_view kMassConc = "ug/m3";
// The unit of the EBAS _mf rows. No row in kConversions has it as its from unit.
inline constexpr std::string_view kMoleFrac = "nmol/mol";
// Inverse megametres, used for the absorption, scattering and backscattering coefficients. Like
// nmol/mol, it is not a from unit in kConversions.
inline constexpr std::string_view kPerMm = "1/Mm";

// Shared by the ebas, ebas_hourly and ebas_daily entries of kCatalogue. Several names are aliases
// of one source variable: SO4, SO4_as, SO42m and Dry_Sulphate_Corrected all read
// dry_aerosol_sulphate_corrected_density, so going from source name back to name finds more than
// one row. The "ug N/m3" and "ug S/m3" rows count only the element's mass, and both units appear
// as from units in kConversions.
inline constexpr VarRow kEbasVariables[] = {
    // Aerosol optical depth, unit-less
    {"AOD_368", "aerosol_optical_depth_368nm", ""},
    {"AOD_367.6", "aerosol_optical_depth_367.6nm", ""},
    {"AOD_367.7", "aerosol_optical_depth_367.7nm", ""},
    {"AOD_367.8", "aerosol_optical_depth_367.8nm", ""},
    {"AOD_368.3", "aerosol_optical_depth_368.3nm", ""},
    {"AOD_380", "aerosol_optical_depth_380nm", ""},
    {"AOD_400", "aerosol_optical_depth_400nm", ""},
    {"AOD_411.4", "aerosol_optical_depth_411.4nm", ""},
    {"AOD_411.9", "aerosol_optical_depth_411.9nm", ""},
    {"AOD_412", "aerosol_optical_depth_412nm", ""},
    {"AOD_412.4", "aerosol_optical_depth_412.4nm", ""},
    {"AOD_500.5", "aerosol_optical_depth_500.5nm", ""},
    {"AOD_500.6", "aerosol_optical_depth_500.6nm", ""},
    {"AOD_500.9", "aerosol_optical_depth_500.9nm", ""},
    {"AOD_501", "aerosol_optical_depth_501nm", ""},
    {"AOD_501.4", "aerosol_optical_depth_501.4nm", ""},
    {"AOD_675", "aerosol_optical_depth_675nm", ""},
    {"AOD_812", "aerosol_optical_depth_812nm", ""},
    {"AOD_861.6", "aerosol_optical_depth_861.6nm", ""},
    {"AOD_862", "aerosol_optical_depth_862nm", ""},
    {"AOD_862.2", "aerosol_optical_depth_862.2nm", ""},
    {"AOD_862.5", "aerosol_optical_depth_862.5nm", ""},
    {"AOD_863", "aerosol_optical_depth_863nm", ""},
    {"AOD_868", "aerosol_optical_depth_868nm", ""},
    // Absorption, scattering and backscattering coefficients
    {"Abs_370", "aerosol_absorption_coefficient_370nm", kPerMm},
    {"Abs_450", "aerosol_absorption_coefficient_450nm", kPerMm},
    {"Abs_467", "aerosol_absorption_coefficient_467nm", kPerMm},
    {"Abs_470", "aerosol_absorption_coefficient_470nm", kPerMm},
    {"Abs_520", "aerosol_absorption_coefficient_520nm", kPerMm},
    {"Abs_528", "aerosol_absorption_coefficient_528nm", kPerMm},
    {"Abs_590", "aerosol_absorption_coefficient_590nm", kPerMm},
    {"Abs_637", "aerosol_absorption_coefficient_637nm", kPerMm},
    {"Abs_652", "aerosol_absorption_coefficient_652nm", kPerMm},
    {"Abs_660", "aerosol_absorption_coefficient_660nm", kPerMm},
    {"Abs_670", "aerosol_absorption_coefficient_670nm", kPerMm},
    {"Abs_880", "aerosol_absorption_coefficient_880nm", kPerMm},
    {"Abs_950", "aerosol_absorption_coefficient_950nm", kPerMm},
    {"Abs_522", "aerosol_absorption_coefficient_522nm", kPerMm},
    {"Scatt_450", "aerosol_light_scattering_coefficient_450nm", kPerMm},
    {"Scatt_550", "aerosol_light_scattering_coefficient_550nm", kPerMm},
    {"Scatt_525", "aerosol_light_scattering_coefficient_525nm", kPerMm},
    {"Scatt_635", "aerosol_light_scattering_coefficient_635nm", kPerMm},
    {"Scatt_700", "aerosol_light_scattering_coefficient_700nm", kPerMm},
    {"Backscatt_700", "aerosol_light_backscattering_coefficient_700nm", kPerMm},
    // Mass concentrations
    {"PM1", "PM1_density", kMassConc},
    {"PM2.5", "PM2.5_density", kMassConc},
    {"PM10", "PM10_density", kMassConc},
    {"NO2", "nitrogen_dioxide_density", kMassConc},
    {"SO2", "sulphur_dioxide_density", kMassConc},
    {"SO4", "dry_aerosol_sulphate_corrected_density", kMassConc},
    {"SO4_as", "dry_aerosol_sulphate_corrected_density", kMassConc},
    {"SO42m", "dry_aerosol_sulphate_corrected_density", kMassConc},
    {"HNO3", "nitric_acid_density", kMassConc},
    {"NO3", "dry_aerosol_nitrate_density", kMassConc},
    {"NO3_as", "dry_aerosol_nitrate_density", kMassConc},
    {"NO3m", "dry_aerosol_nitrate_density", kMassConc},
    {"NH3", "ammonia_density", kMassConc},
    {"NH4", "dry_aerosol_ammonium_density", kMassConc},
    {"NH4_as", "dry_aerosol_ammonium_density", kMassConc},
    {"NH4p", "dry_aerosol_ammonium_density", kMassConc},
    {"NO", "nitrogen_monoxide_density", kMassConc},
    {"O3", "ozone_density", kMassConc},
    {"ethanal", "ethanal_density", kMassConc},
    {"HONO", "nitrous_acid_density", kMassConc},
    {"benzene", "benzene_density", kMassConc},
    {"ethylbenzene", "ethylbenzene_density", kMassConc},
    {"m-p-xylene", "m-p-xylene_density", kMassConc},
    {"o-xylene", "o-xylene_density", kMassConc},
    {"toluene", "toluene_density", kMassConc},
    {"Dry_Nitrate", "dry_aerosol_nitrate_density", kMassConc},
    {"Dry_Ammonium", "dry_aerosol_ammonium_density", kMassConc},
    {"Dry_Chloride", "dry_aerosol_chloride_density", kMassConc},
    {"Dry_Calcium", "dry_aerosol_calcium_density", kMassConc},
    {"Dry_Sodium", "dry_aerosol_sodium_density", kMassConc},
    {"Dry_Iron", "dry_aerosol_iron_density", kMassConc},
    {"Dry_Sulphate_Corrected", "dry_aerosol_sulphate_corrected_density", kMassConc},
    {"PM2.5_Nitrate", "PM2.5_nitrate_density", kMassConc},
    {"PM2.5_Sodium", "PM2.5_sodium_density", kMassConc},
    {"PM2.5_Calcium", "PM2.5_calcium_density", kMassConc},
    {"PM2.5_Ammonium", "PM2.5_ammonium_density", kMassConc},
    {"PM2.5_Chloride", "PM2.5_chloride_density", kMassConc},
    {"PM2.5_Total_Sulphate", "PM2.5_total_sulphate_density", kMassConc},
    {"PM2.5_Sulphate_Corrected", "PM2.5_sulphate_corrected_density", kMassConc},
    {"PM10_Nitrate", "PM10_nitrate_density", kMassConc},
    {"PM10_Sodium", "PM10_sodium_density", kMassConc},
    {"PM10_Calcium", "PM10_calcium_density", kMassConc},
    {"PM10_Ammonium", "PM10_ammonium_density", kMassConc},
    {"PM10_Chloride", "PM10_chloride_density", kMassConc},
    {"PM10_Lead", "PM10_lead_density", kMassConc},
    {"PM10_Iron", "PM10_iron_density", kMassConc},
    {"PM10_Manganese", "PM10_manganese_density", kMassConc},
    {"PM10_Total_Sulphate", "PM10_total_sulphate_density", kMassConc},
    {"PM10_Sulphate_Corrected", "PM10_sulphate_corrected_density", kMassConc},
    // Mole fractions; plain "CO" is measured as one
    {"SO2_mf", "sulphur_dioxide_mole_fraction", kMoleFrac},
    {"NH3_mf", "ammonia_mole_fraction", kMoleFrac},
    {"NO_mf", "nitrogen_monoxide_mole_fraction", kMoleFrac},
    {"NO2_mf", "nitrogen_dioxide_mole_fraction", kMoleFrac},
    {"NOx_mf", "NOx_mole_fraction", kMoleFrac},
    {"O3_mf", "ozone_mole_fraction", kMoleFrac},
    {"CO_mf", "carbon_monoxide_mole_fraction", kMoleFrac},
    {"CO", "carbon_monoxide_mole_fraction", kMoleFrac},
    {"ethanal_mf", "ethanal_mole_fraction", kMoleFrac},
    {"methanol_mf", "methanol_mole_fraction", kMoleFrac},
    {"ethene_mf", "ethene_mole_fraction", kMoleFrac},
    {"ethyne_mf", "ethyne_mole_fraction", kMoleFrac},
    {"propene_mf", "propene_mole_fraction", kMoleFrac},
    {"CCl4_mf", "carbon_tetrachloride_mole_fraction", kMoleFrac},
    {"CH3Cl_mf", "chloromethane_mole_fraction", kMoleFrac},
    {"CH2Br2_mf", "dibromomethane_mole_fraction", kMoleFrac},
    {"CH2Cl2_mf", "dichloromethane_mole_fraction", kMoleFrac},
    {"CHCl3_mf", "trichloromethane_mole_fraction", kMoleFrac},
    {"benzene_mf", "benzene_mole_fraction", kMoleFrac},
    {"ethane_mf", "ethane_mole_fraction", kMoleFrac},
    {"propane_mf", "propane_mole_fraction", kMoleFrac},
    {"ethylbenzene_mf", "ethylbenzene_mole_fraction", kMoleFrac},
    {"m-p-xylene_mf", "m-p-xylene_mole_fraction", kMoleFrac},
    {"o-xylene_mf", "o-xylene_mole_fraction", kMoleFrac},
    {"toluene_mf", "toluene_mole_fraction", kMoleFrac},
    {"carbon_dioxide_mf", "carbon_dioxide_mole_fraction", kMoleFrac},
    {"methane_mf", "methane_mole_fraction", kMoleFrac},
    {"hydrogen_mf", "hydrogen_mole_fraction", kMoleFrac},
    {"nitrous_oxide_mf", "nitrous_oxide_mole_fraction", kMoleFrac},
    // Element masses, number concentration, meteorology
    {"NOx", "NOx_as_nitrogen_density", "ug N/m3"},
    {"Dry_Nitrate_N", "dry_aerosol_nitrate_as_nitrogen_density", "ug N/m3"},
    {"PM2.5_Nitrate_N", "PM2.5_nitrate_as_nitrogen_density", "ug N/m3"},
    {"PM10_Nitrate_N", "PM10_nitrate_as_nitrogen_density", "ug N/m3"},
    {"Dry_Sulphate_Corrected_S", "dry_aerosol_sulphate_corrected_as_sulphur_density", "ug S/m3"},
    {"Dry_Total_Sulphate_S", "dry_aerosol_total_sulphate_as_sulphur_density", "ug S/m3"},
    {"PM2.5_Total_Sulphate_S", "PM2.5_total_sulphate_as_sulphur_density", "ug S/m3"},
    {"PM2.5_Sulphate_Corrected_S", "PM2.5_sulphate_corrected_as_sulphur_density", "ug S/m3"},
    {"PM10_Total_Sulphate_S", "PM10_total_sulphate_as_sulphur_density", "ug S/m3"},
    {"PM10_Sulphate_Corrected_S", "PM10_sulphate_corrected_as_sulphur_density", "ug S/m3"},
    {"PM2.5_EC", "PM2.5_elemental_carbon_as_carbon_density", "ug C/m3"},
    {"PM2.5_OC", "PM2.5_organic_carbon_as_carbon_density", "ug C/m3"},
    {"PM2.5_TC", "PM2.5_total_carbon_as_carbon_density", "ug C/m3"},
    {"PM10_EC", "PM10_elemental_carbon_as_carbon_density", "ug C/m3"},
    {"PM10_OC", "PM10_organic_carbon_as_carbon_density", "ug C/m3"},
    {"PM10_TC", "PM10_total_carbon_as_carbon_density", "ug C/m3"},
    {"Dry_NA_NumConc", "dry_aerosol_number_concentration", "1/cm3"},
    {"Pressure", "pressure", "hPa"},
    {"Temperature", "temperature", "K"},
};

// airbase, airbase_ineris, china_gsv, china_aq
inline constexpr VarRow kSixPollutants[] = {
    {"PM2.5", "PM2.5", kMassConc}, {"PM10", "PM10", kMassConc}, {"O3", "O3", kMassConc},
    {"NO2", "NO2", kMassConc},     {"SO2", "SO2", kMassConc},   {"CO", "CO", kMassConc},
};

// AirNow gives most gases in ppb, CO in ppm and temperature in C. Only the ppb rows fit the ppb to
// ug/m3 conversion. The name column renames source codes, for example OZONE to O3, RHUM to RH and
// TEMP to Temperature.
inline constexpr VarRow kAirnowVariables[] = {
    {"Pressure", "BARPR", "millibar"},
    {"BC", "BC", "ug/m3"},
    {"CO", "CO", "ppm"},
    {"NO", "NO", "ppb"},
    {"NO2", "NO2", "ppb"},
    {"NO2Y", "NO2Y", "ppb"},
    {"NOX", "NOX", "ppb"},
    {"NOY", "NOY", "ppb"},
    {"O3", "OZONE", "ppb"},
    {"PM10", "PM10", "ug/m3"},
    {"PM2.5", "PM2.5", "ug/m3"},
    {"Precipitation", "PRECIP", "mm"},
    {"RH", "RHUM", "%"},
    {"SO2", "SO2", "ppb"},
    {"SolarRadiation", "SRAD", "W/m2"},
    {"Temperature", "TEMP", "C"},
    {"UV_Aethalometer", "UV-AETH", "ug/m3"},
    {"WindDirection", "WD", "degrees"},
    {"WindSpeed", "WS", "m/s"},
};

// CASTNET columns end in _CONC. SO4_as, NO3_as and NH4_as are aliases of the SO4, NO3 and NH4
// columns, the same aliasing the EBAS table uses.
inline constexpr VarRow kCastnetVariables[] = {
    {"SO2", "SO2_CONC", kMassConc},    {"SO4", "SO4_CONC", kMassConc},
    {"SO4_as", "SO4_CONC", kMassConc}, {"NO3", "NO3_CONC", kMassConc},
    {"NO3_as", "NO3_CONC", kMassConc}, {"HNO3", "HNO3_CONC", kMassConc},
    {"TNO3", "TNO3_CONC", kMassConc},  {"NH4", "NH4_CONC", kMassConc},
    {"NH4_as", "NH4_CONC", kMassConc}, {"Ca", "CA_CONC", kMassConc},
    {"Na", "NA_CONC", kMassConc},      {"Mg", "MG_CONC", kMassConc},
    {"K", "K_CONC", kMassConc},        {"Cl", "CL_CONC", kMassConc},
};

// AMoN provides a single variable, NH3, stored under the generic column name CONC.
inline constexpr VarRow kAmonVariables[] = {
    {"NH3", "CONC", kMassConc},
};

// This text begins with the two-byte UTF-8 micro sign, so byte for byte it differs from "ug N/m3"
// as spelled in kConversions, kMassConcUnits and the EBAS rows.
inline constexpr std::string_view kNitrogenConc = "\u00b5g N/m3";  // micro sign, not "u"
// The unit of every D_ and B_ row in kNndmnVariables.
inline constexpr std::string_view kNitrogenDep = "kg N/ha/yr";

// Con_ columns use kNitrogenConc, and DDEP_ and BDEP_ columns use kNitrogenDep. Precip is the only
// row in mm/month. NH4_as and NO3_as alias the pNH4 and pNO3 concentration columns.
inline constexpr VarRow kNndmnVariables[] = {
    {"NH3", "Con_NH3", kNitrogenConc},     {"NO2", "Con_NO2", kNitrogenConc},
    {"HNO3", "Con_HNO3", kNitrogenConc},   {"NH4", "Con_pNH4", kNitrogenConc},
    {"NH4_as", "Con_pNH4", kNitrogenConc}, {"NO3", "Con_pNO3", kNitrogenConc},
    {"NO3_as", "Con_pNO3", kNitrogenConc}, {"D_NH3", "DDEP_NH3", kNitrogenDep},
    {"D_NO2", "DDEP_NO2", kNitrogenDep},   {"D_HNO3", "DDEP_HNO3", kNitrogenDep},
    {"D_NH4", "DDEP_pNH4", kNitrogenDep},  {"D_NO3", "DDEP_pNO3", kNitrogenDep},
    {"B_NH4", "BDEP_NH4", kNitrogenDep},   {"B_NO3", "BDEP_NO3", kNitrogenDep},
    {"Precip", "Precip", "mm/month"},
};

// mod and mod_tavg
inline constexpr VarRow kModelVariables[] = {
    {"PM2.5", "PM2.5", "kg/m3"},   {"PM10", "PM10", "kg/m3"},     {"PM1", "PM1", "kg/m3"},
    {"N", "N", "ug/m3"},           {"N_ks", "N_ks", "N/m3"},      {"N_as", "N_as", "N/m3"},
    {"N_cs", "N_cs", "N/m3"},      {"SO4", "SO4", "kg/kg"},       {"SO4_ks", "SO4_ks", "kg/kg"},
    {"SO4_as", "SO4_as", "kg/kg"}, {"SO4_cs", "SO4_cs", "kg/kg"}, {"NH3", "NH3", "kg/kg"},
    {"NH4", "NH4", "kg/kg"},       {"NH4_ks", "NH4_ks", "kg/kg"}, {"NH4_as", "NH4_as", "kg/kg"},
    {"NH4_cs", "NH4_cs", "kg/kg"}, {"NO3", "NO3a", "kg/kg"},      {"NO3_ks", "NO3_ks", "kg/kg"},
    {"NO3_as", "NO3_as", "kg/kg"}, {"NO3_cs", "NO3_cs", "kg/kg"}, {"NO3a", "NO3a", "kg/kg"},
    {"NO3b", "NO3b", "kg/kg"},     {"HNO3", "HNO3", "kg/kg"},     {"NO2", "NO2", "kg/kg"},
    {"SO2", "SO2", "kg/kg"},       {"CO", "CO", "kg/kg"},         {"O3", "O3", "kg/kg"},
};

// Source spellings are kept as given: T reads t_ml137, O3 reads go3, and LNSP reads lnsp with the
// unit text "~". PM rows are in kg/m3 and gas rows in kg/kg, and both units are from units in
// kConversions.
inline constexpr VarRow kTuv3kVariables[] = {
    {"T", "t_ml137", "K"},         {"LNSP", "lnsp", "~"},     {"PM2.5", "pm2p5", "kg/m3"},
    {"PM10", "pm10", "kg/m3"},     {"NO2", "no2", "kg/kg"},   {"SO2", "so2", "kg/kg"},
    {"CO", "co", "kg/kg"},         {"HCHO", "hcho", "kg/kg"}, {"O3", "go3", "kg/kg"},
    {"NO", "no", "kg/kg"},
};

// Used by every observation entry except castnet, AMoN and NNDMN. time keeps its name, lat and lon
// map to the long spellings, and lev is "unknown".
inline constexpr CoordRow kGriddedObsCoords[] = {
    {"time", "time"}, {"lat", "latitude"}, {"lon", "longitude"}, {"lev", "unknown"}};
// The CASTNET column names are upper case. time is read from DATEON, the column that kCastnetTime
// describes.
inline constexpr CoordRow kCastnetCoords[] = {
    {"lat", "LATITUDE"}, {"lon", "LONGITUDE"}, {"lev", "unknown"},
    {"elevation", "ELEVATION"}, {"site_id", "SITE_ID"}, {"time", "DATEON"}};
// Matches the CASTNET table except for the time column, startDate, which kAmonTime describes.
inline constexpr CoordRow kAmonCoords[] = {
    {"lat", "LATITUDE"}, {"lon", "LONGITUDE"}, {"lev", "unknown"},
    {"elevation", "ELEVATION"}, {"site_id", "SITE_ID"}, {"time", "startDate"}};
// Unlike the other station tables, NNDMN has no lev role and adds site_name.
inline constexpr CoordRow kNndmnCoords[] = {{"lat", "LATITUDE"},   {"lon", "LONGITUDE"},
                                            {"site_id", "SITE_ID"}, {"site_name", "SITE_NAME"},
                                            {"time", "Date"}};
// Site identity and position come from the arrays site_ids, site_lats and site_lons. lev maps to
// sfc, and step is a role that no other table has.
inline constexpr CoordRow kTuv3kCoords[] = {{"site_id", "site_ids"}, {"lat", "site_lats"},
                                            {"lon", "site_lons"},    {"lev", "sfc"},
                                            {"step", "steps"},       {"time", "time"}};
// The coordinates of mod/mod_tavg and of unknown data types when the caller gives none.
inline constexpr CoordRow kDefaultCoords[] = {
    {"time", "time"}, {"lat", "lat"}, {"lon", "lon"}, {"lev", "plev"}};

// How the CSV networks write their time column.
struct TimeKeys {
    // time_format uses strftime-style % directives for the CSV text. time_units has the form
    // "<unit> since <reference>". calendar names the calendar that applies to those units.
    std::string_view time_format, time_units, calendar;
};
// CASTNET puts the month first and includes seconds. All three networks share the same time_units
// and calendar and differ only in time_format.
inline constexpr TimeKeys kCastnetTime = {"%m/%d/%Y %H:%M:%S", "days since 1980-01-01 00:00:00",
                                          "standard"};
// AMoN writes year-month-day with hours and minutes but no seconds.
inline constexpr TimeKeys kAmonTime = {"%Y-%m-%d %H:%M", "days since 1980-01-01 00:00:00",
                                       "standard"};
// NNDMN writes a date only, so this format has no time-of-day field.
inline constexpr TimeKeys kNndmnTime = {"%Y-%m-%d", "days since 1980-01-01 00:00:00",
                                        "standard"};

// Observation types report unknown levels; model types report the caller's `levels`.
enum class Levels { Unknown, Argument };

// One row of kCatalogue. A data-type key selects the variable table, the level policy, the
// coordinate names and, for the CSV networks, the time-parsing keys.
struct DataTypeEntry {
    // Keys are written with mixed case: "AMoN" and "NNDMN" contain capitals while the other twelve
    // are lower case, so whether they match depends on the case of the caller's text.
    std::string_view key;
    // Views one of the static VarRow arrays above. Several entries view the same array, which
    // means an edit to one table affects every key that uses it.
    std::span<const VarRow> variables;
    // Unknown for each observation entry and Argument for the three entries whose key starts with
    // mod.
    Levels levels;
    std::span<const CoordRow> coords;  // empty: the caller's default_coords
    // Points to one of the static TimeKeys objects, so the pointer stays valid for the whole
    // program. It is set only for castnet, AMoN and NNDMN.
    const TimeKeys *time;              // null: no time keys
};

// Each key appears once, so a search by key finds at most one entry. ebas_hourly and ebas_daily
// differ from ebas only in their key, and the same holds among airbase, airbase_ineris, china_gsv
// and china_aq.
inline constexpr DataTypeEntry kCatalogue[] = {
    {"ebas", kEbasVariables, Levels::Unknown, kGriddedObsCoords, nullptr},
    {"ebas_hourly", kEbasVariables, Levels::Unknown, kGriddedObsCoords, nullptr},
    {"ebas_daily", kEbasVariables, Levels::Unknown, kGriddedObsCoords, nullptr},
    {"airbase", kSixPollutants, Levels::Unknown, kGriddedObsCoords, nullptr},
    {"airbase_ineris", kSixPollutants, Levels::Unknown, kGriddedObsCoords, nullptr},
    {"airnow", kAirnowVariables, Levels::Unknown, kGriddedObsCoords, nullptr},
    {"castnet", kCastnetVariables, Levels::Unknown, kCastnetCoords, &kCastnetTime},
    {"AMoN", kAmonVariables, Levels::Unknown, kAmonCoords, &kAmonTime},
    {"NNDMN", kNndmnVariables, Levels::Unknown, kNndmnCoords, &kNndmnTime},
    {"china_gsv", kSixPollutants, Levels::Unknown, kGriddedObsCoords, nullptr},
    {"china_aq", kSixPollutants, Levels::Unknown, kGriddedObsCoords, nullptr},
    {"mod", kModelVariables, Levels::Argument, {}, nullptr},
    {"mod_tavg", kModelVariables, Levels::Argument, {}, nullptr},
    {"mod_tuv3k", kTuv3kVariables, Levels::Argument, kTuv3kCoords, nullptr},
};

// Bookkeeping columns of the station tables, passed through by every data type.
inline constexpr std::string_view kInternalVars[] = {"n_valid", "average_type",
                                                     "station_number"};

// -------------------------------------------------------------------------------------------
// Regions

struct RegionRow {
    std::string_view code, name;
    // All four bounds are in degrees. Latitudes lie in -90 to 90 and longitudes in -180 to 180.
    // Every row has min_lat below max_lat, and every row except PAC has min_lon below max_lon.
    double min_lat, max_lat, min_lon, max_lon;
};

// In PAC, min_lon 120 is greater than max_lon -120, so the box is the 120-degree span running east
// from 120 E across the date line to 120 W. Longitudes 170 and -150 both lie inside it, yet the
// single test min_lon <= lon <= max_lon holds for no longitude in this row. Boxes overlap freely,
// for example EU contains DE, which contains DE-MUC.
inline constexpr RegionRow kRegions[] = {
    {"Globe", "Global", -90.0, 90.0, -180.0, 180.0},
    {"ASIA", "Asia", 0.0, 50.0, 60.0, 150.0},
    {"AFRICA", "Africa", -35.0, 35.0, -20.0, 55.0},
    {"EU", "Europe", 35.0, 70.0, -10.0, 40.0},
    {"NA", "North America", 15.0, 70.0, -170.0, -50.0},
    {"SA", "Saudi Arabia", 16.0, 32.0, 34.0, 56.0},
    {"OC", "Oceania", -50.0, 10.0, 110.0, 180.0},
    {"ANT", "Antarctica", -90.0, -60.0, -180.0, 180.0},
    {"NP", "North Pole", 85.0, 90.0, -180.0, 180.0},
    {"PAC", "Pacific Ocean", -60.0, 60.0, 120.0, -120.0},  // crosses the date line
    {"ATLA", "Atlantic Ocean", -60.0, 70.0, -80.0, 20.0},
    {"INDO", "Indian Ocean", -50.0, 30.0, 20.0, 120.0},
    {"ARC", "Arctic Ocean", 66.0, 90.0, -180.0, 180.0},
    {"SOU", "Southern Ocean", -70.0, -50.0, -180.0, 180.0},
    {"SAH", "Sahara Desert", 15.0, 30.0, -17.0, 35.0},
    {"ARA", "Arabian Desert", 20.0, 30.0, 35.0, 55.0},
    {"GOBI", "Gobi Desert", 37.0, 44.0, 95.0, 110.0},
    {"OUTBACK", "Australian Outback", -30.0, -15.0, 120.0, 140.0},
    {"ATACAMA", "Atacama Desert", -30.0, -20.0, -75.0, -69.0},
    {"GB", "Great Britain", 49.9, 59.0, -8.2, 2.0},
    {"US", "United States", 24.0, 49.5, -125.0, -66.5},
    {"CN", "China", 18.0, 53.5, 73.5, 135.0},
    {"JP", "Japan", 30.0, 46.0, 129.0, 146.0},
    {"IR", "Iran", 24.0, 40.0, 44.0, 64.0},
    {"EG", "Egypt", 22.0, 32.0, 25.0, 36.0},
    {"MA", "Morocco", 27.5, 36.0, -13.0, -1.0},
    {"NG", "Nigeria", 4.0, 14.0, 3.0, 15.0},
    {"KE", "Kenya", -5.0, 5.0, 33.5, 42.0},
    {"ZA", "South Africa", -35.0, -22.0, 16.0, 32.0},
    {"IS", "Iceland", 63.0, 67.5, -25.0, -13.0},
    {"CA-US", "California, USA", 32.0, 42.0, -124.4, -114.1},
    {"NY-US", "New York, USA", 40.5, 45.1, -79.8, -71.8},
    {"TX-US", "Texas, USA", 25.8, 36.5, -106.7, -93.5},
    {"FL-US", "Florida, USA", 24.5, 31.0, -87.6, -80.0},
    {"IL-US", "Illinois, USA", 36.9, 42.5, -91.5, -87.0},
    {"WA-US", "Washington State, USA", 45.5, 49.0, -124.8, -116.9},
    {"CO-US", "Colorado, USA", 37.0, 41.0, -109.1, -102.0},
    {"AZ-US", "Arizona, USA", 31.3, 37.0, -114.8, -109.0},
    {"MENA", "Middle East and North Africa", 10.0, 40.0, -20.0, 60.0},
    {"SSA", "Sub-Saharan Africa", -35.0, 15.0, -20.0, 55.0},
    {"DE", "Germany", 47.0, 55.1, 5.9, 15.1},
    {"FR", "France", 41.0, 51.5, -5.5, 9.5},
    {"IT", "Italy", 36.0, 47.0, 6.5, 18.5},
    {"ES", "Spain", 36.0, 44.5, -9.5, 4.5},
    {"PL", "Poland", 49.0, 55.0, 14.0, 24.5},
    {"SE", "Sweden", 55.0, 69.0, 11.0, 25.0},
    {"FI", "Finland", 59.8, 70.1, 20.0, 32.0},
    {"NO", "Norway", 57.8, 71.2, 4.0, 31.0},
    {"NL", "Netherlands", 50.7, 53.6, 3.0, 7.3},
    {"BE", "Belgium", 49.5, 51.6, 2.5, 6.5},
    {"AT", "Austria", 46.3, 49.1, 9.5, 17.2},
    {"CH", "Switzerland", 45.8, 47.8, 5.8, 10.6},
    {"CZ", "Czech Republic", 48.5, 51.1, 12.0, 19.0},
    {"GR", "Greece", 34.8, 42.0, 19.0, 28.5},
    {"LA-US", "Los Angeles, USA", 33.7, 34.3, -118.7, -118.0},
    {"NYC-US", "New York City, USA", 40.4, 40.95, -74.3, -73.6},
    {"SHA-CN", "Shanghai, China", 30.8, 31.5, 120.9, 122.1},
    {"BEI-CN", "Beijing, China", 39.5, 40.3, 115.5, 117.5},
    {"TOK-JP", "Tokyo, Japan", 35.4, 35.8, 139.3, 139.9},
    {"FR-PAR", "Paris, France", 48.75, 49.05, 2.1, 2.45},
    {"DE-MUC", "Munich, Germany", 48.05, 48.25, 11.4, 11.7},
    {"DE-FRA", "Frankfurt, Germany", 50.0, 50.2, 8.5, 8.8},
    {"IT-ROM", "Rome, Italy", 41.8, 42.0, 12.3, 12.7},
    {"ES-MAD", "Madrid, Spain", 40.3, 40.6, -3.9, -3.5},
    {"PL-WAW", "Warsaw, Poland", 52.1, 52.4, 20.8, 21.3},
    {"NL-AMS", "Amsterdam, Netherlands", 52.2, 52.45, 4.7, 5.0},
    {"BE-BRU", "Brussels, Belgium", 50.8, 50.9, 4.3, 4.5},
    {"AT-VIE", "Vienna, Austria", 48.1, 48.3, 16.2, 16.5},
    {"CZ-PRG", "Prague, Czech Republic", 50.0, 50.2, 14.3, 14.6},
    {"GR-ATH", "Athens, Greece", 37.9, 38.1, 23.6, 23.9},
    {"CH-ZUR", "Zurich, Switzerland", 47.3, 47.5, 8.4, 8.7},
    {"BW-DE", "Baden-W\u00fcrttemberg, Germany", 47.3, 49.8, 7.5, 10.5},
    {"B-DE", "Berlin, Germany", 52.3, 52.7, 13.0, 13.8},
    {"HH-DE", "Hamburg, Germany", 53.4, 53.7, 9.7, 10.3},
    {"FR-DE", "Freiburg im Breisgau, Germany", 47.9, 48.1, 7.75, 7.9},
};

// Substrings of an observation path that name its network, tested in this order.
inline constexpr std::string_view kObservationNetworks[] = {"ebas", "airbase", "airnow",
                                                            "castnet", "china_aq"};

// -------------------------------------------------------------------------------------------
// Unit conversion

// Grams per mole, matched against the upper-cased variable name.
struct MolarMass {
    // An upper-case formula key; the _as rows repeat the mass of their base species.
    std::string_view key;
    // Molar mass in g/mol. This is the MM in Rule::TimesMolarRatio.
    double grams;
};

// For example, NO3 at 62.0049 divided by kNitrogenMass 14.0067 gives about 4.427, so 2 ug N/m3 of
// nitrate converts to about 8.85 ug/m3.
inline constexpr MolarMass kMolarMasses[] = {
    {"O3", 48.0},      {"NO2", 46.0055},     {"SO2", 64.066},    {"SO4", 96.061},
    {"SO4_as", 96.061}, {"H2SO4", 98.061},   {"CO", 28.01},      {"NH3", 17.031},
    {"HNO3", 63.0128}, {"NO3", 62.0049},     {"NO3_as", 62.0049}, {"NH4", 18.0385},
    {"NH4_as", 18.0385},
};

// ppb converts to ug/m3 as ppb * MM / 24.45. For O3, 48.0 / 24.45 is about 1.963, so 40 ppb gives
// about 78.5 ug/m3.
inline constexpr double kMolarVolume = 24.45;  // litres per mole, 25 degC and 1 atm
// Multiplying a kg/kg mixing ratio by this density gives kilograms of the species per cubic metre
// of air.
inline constexpr double kAirDensity = 1.225;   // kg/m3
// Micrograms per kilogram, 10^9. It turns kg/m3 into ug/m3 as well as finishing the kg/kg
// conversion.
inline constexpr double kUgPerKg = 1e9;
// Nitrogen's molar mass in g/mol. MM divided by it rescales a mass counted as nitrogen to the mass
// of the whole molecule.
inline constexpr double kNitrogenMass = 14.0067;
// Sulphur's molar mass in g/mol. For SO4, 96.061 / 32.0065 is about 3.001, so 1 ug S/m3 of
// sulphate becomes about 3.0 ug/m3.
inline constexpr double kSulphurMass = 32.0065;

// How one pair of units converts. The molar-mass quotient is formed first, then the values
// are multiplied or divided with the values on the left.
enum class Rule {
    // Here a is the molar volume or the element's molar mass, and MM / a is worked out before it
    // touches the values.
    TimesMolarRatio,  // values * (MM / a)
    // Only the kg/kg to ug/m3 row uses this rule: 2e-9 kg/kg * 1.225 * 1e9 = 2.45 ug/m3.
    TimesTwice,       // (values * a) * b
    // A plain scale factor, for example 0.5 mg/m3 * 1000 = 500 ug/m3. ng/m3 to ug/m3 also uses
    // Times, with 0.001 as the factor.
    Times,            // values * a
    // Used only by ug/m3 to kg/kg.
    DividedBy,        // values / a
};

// A Conversion works one way only, from from to to. The reverse needs its own row, which is why
// ug/m3 to kg/kg sits next to kg/kg to ug/m3.
struct Conversion {
    // Unit texts are matched exactly as written, including the spaces inside "ug N/m3" and "ug
    // S/m3".
    std::string_view from, to;
    // Selects which of a and b are used, and how.
    Rule rule;
    // b is nonzero only in the TimesTwice row and is 0 in every other row. For the other rules, a
    // is the only operand.
    double a, b;
    // Non-empty in exactly the three TimesMolarRatio rows, because only those rows need a molar
    // mass.
    std::string_view no_molar_mass;  // how the message names the pair when MM is missing
};

// The DividedBy constant 1225000000.0 equals kAirDensity * kUgPerKg, so the ug/m3 to kg/kg row
// undoes the kg/kg to ug/m3 row: 2.45 / 1.225e9 = 2e-9. Each from/to pair appears only once.
inline constexpr Conversion kConversions[] = {
    {"ppb", "ug/m3", Rule::TimesMolarRatio, kMolarVolume, 0, "ppb to ug/m3"},
    {"kg/kg", "ug/m3", Rule::TimesTwice, kAirDensity, kUgPerKg, ""},
    {"ug/m3", "kg/kg", Rule::DividedBy, 1225000000.0, 0, ""},
    {"kg/m3", "ug/m3", Rule::Times, kUgPerKg, 0, ""},
    {"mg/m3", "ug/m3", Rule::Times, 1000.0, 0, ""},
    {"ng/m3", "ug/m3", Rule::Times, 0.001, 0, ""},
    {"ug N/m3", "ug/m3", Rule::TimesMolarRatio, kNitrogenMass, 0, "'ug N/m3' to 'ug/m3'"},
    {"ug S/m3", "ug/m3", Rule::TimesMolarRatio, kSulphurMass, 0, "'ug S/m3' to 'ug/m3'"},
};

// -------------------------------------------------------------------------------------------
// Colour ranges and markers

struct ColourRange {
    // The variable name as the lookup spells it. Fallback rows leave it empty because they are
    // picked by unit, not by name.
    std::string_view variable;
    // Lower and upper colour-bar bounds, as whole numbers in the variable's unit.
    int vmin, vmax;
};

// get_variable_colorbar_limits: mass-concentration units, then ppb.
inline constexpr ColourRange kMassConcRanges[] = {
    {"PM1", 0, 50},         {"PM2.5", 0, 50}, {"PM10", 0, 80}, {"NO2", 0, 100},
    {"SO2", 0, 50},         {"O3", 0, 120},   {"NH3", 0, 20},  {"HNO3", 0, 20},
    {"Dry_Nitrate", 0, 10}, {"Dry_Sulphate", 0, 10}, {"EC", 0, 5}, {"OC", 0, 10},
};
// The units counted as mass concentration. All four share kMassConcRanges and kMassConcFallback.
inline constexpr std::string_view kMassConcUnits[] = {"ug/m3", "ug N/m3", "ug S/m3", "ug C/m3"};
// Applies to a mass-concentration variable that kMassConcRanges does not list, such as NH4.
inline constexpr ColourRange kMassConcFallback = {"", 0, 50};

// Compared with the mass table, the ppb range for O3 is wider (150 against 120) and for NO2
// narrower (80 against 100). CO has a range only here, 0 to 5000.
inline constexpr ColourRange kPpbRanges[] = {
    {"O3", 0, 150}, {"NO2", 0, 80}, {"SO2", 0, 50}, {"CO", 0, 5000}};
// Applies to a ppb variable that kPpbRanges does not list, such as NH3.
inline constexpr ColourRange kPpbFallback = {"", 0, 100};

// Units whose range does not depend on the variable; any other unit gets kOtherFallback.
inline constexpr ColourRange kFixedUnitRanges[] = {{"hPa", 950, 1050}, {"K", 250, 320}};
// The same 0 to 100 range as kPpbFallback, used for any unit outside the mass, ppb and fixed
// lists.
inline constexpr ColourRange kOtherFallback = {"", 0, 100};

// get_variable_colorbar_limits2
inline constexpr ColourRange kPlainRanges[] = {
    {"PM2.5", 0, 50}, {"PM10", 0, 100}, {"O3", 0, 150},
    {"NO2", 0, 100},  {"SO2", 0, 50},   {"CO", 0, 5},
};

// get_cmap_and_norm, by lower-cased name; PM2.5 over China reaches further.
inline constexpr ColourRange kCmapRanges[] = {
    {"pm2.5", 0, 60}, {"pm25", 0, 60}, {"pm10", 0, 80}, {"o3", 0, 120},
    {"no2", 0, 60},   {"so2", 0, 40},  {"co", 0, 2000},
};
// For China, this replaces the 60 of the pm2.5 and pm25 rows. The other kCmapRanges rows have no
// China variant.
inline constexpr int kChinaPm25Max = 150;

// Ten marker codes, used together with kSizeCycle by index.
inline constexpr std::string_view kMarkerCycle[] = {"o", "v", "*", "^", "X",
                                                    "<", ">", "P", "s", "D"};
// Ten sizes, the same length as kMarkerCycle. The values never increase, so a marker earlier in
// the cycle is drawn at least as large as any later one: 150 for "o" down to 25 for "D".
inline constexpr int kSizeCycle[] = {150, 90, 50, 45, 40, 35, 35, 30, 30, 25};

// -------------------------------------------------------------------------------------------
// Map features

// A cartopy feature layer (cartopy.feature.<name>) as both map set-ups draw it; the detailed
// set-up (setup_cartopy_map) adds a line width and, where given, another edge colour. Empty
// texts and a zero width are not passed.
struct MapFeature {
    // name is the attribute looked up in cartopy.feature. facecolor, edgecolor and linestyle apply
    // in both set-ups.
    std::string_view name, facecolor, edgecolor, linestyle;
    // Read only by the detailed set-up, where 0 means no line width is passed.
    double detailed_linewidth;
    // When non-empty, this takes the place of edgecolor in the detailed set-up.
    std::string_view detailed_edgecolor;
};

// LAND and OCEAN are fills with no width. LAKES is filled light blue in both set-ups and gets a
// black 0.3 edge only in the detailed one. BORDERS is the only row with a line style, ":". RIVERS
// uses a blue edge in both set-ups.
inline constexpr MapFeature kMapFeatures[] = {
    {"LAND", "lightgray", "", "", 0, ""},
    {"OCEAN", "lightblue", "", "", 0, ""},
    {"COASTLINE", "", "", "", 0.4, ""},
    {"BORDERS", "", "", ":", 0.5, ""},
    {"RIVERS", "", "blue", "", 0.4, ""},
    {"LAKES", "lightblue", "", "", 0.3, "black"},
};

}  // namespace zeb::style
