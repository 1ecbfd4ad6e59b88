// style/colours.cpp: colour scales for the value maps (the norm functions) and the colour
// ranges of variables and units.
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "parts.hpp"

namespace zeb::conventions {

namespace {

// The built-in max(a, b) and min(a, b): the second wins only when strictly beyond the first.
py::object larger(const py::object &a, const py::object &b) { return b > a ? b : a; }
py::object smaller(const py::object &a, const py::object &b) { return b < a ? b : a; }

py::object pair(const tables::ColourRange &r) { return py::make_tuple(r.vmin, r.vmax); }

// ---------------------------------------------------------------------------------------------
// Colour normalisation

bool is_mass_mixing_ratio(py::handle unit) {
    py::object clean = unit.attr("strip")().attr("lower")();
    return clean.equal(py::str("kg/kg")) || clean.equal(py::str("kgkg"));
}

// get_variable_colorbar_limits(var_base, unit) as the module currently binds it.
std::pair<py::object, py::object> default_limits(zeb::Call &c, py::handle var_base,
                                                 py::handle unit) {
    std::vector<py::object> v =
        zeb::unpack(c.g("get_variable_colorbar_limits")(var_base, unit), 2);
    return {v[0], v[1]};
}

// The limits shown for the data. A tiny positive span is first widened so that the scale
// still shows a gradient. Then the limits are held within half the default minimum and one
// and a half times the default maximum. Where that band lies wholly beside the data the
// clipped limits would cross (CO in ug/m3 at 200-300 against a default of 0-50 gives 200 and
// 75), and such a norm cannot be drawn, so the data's own limits are used instead.
std::pair<py::object, py::object> shown_limits(py::object vmin_data, py::object vmax_data,
                                               const py::object &default_vmin,
                                               const py::object &default_vmax) {
    if ((vmax_data - vmin_data) < py::float_(0.001) && vmin_data > py::float_(1e-06)) {
        vmin_data = vmin_data * py::float_(0.8);
        vmax_data = vmax_data * py::float_(1.2);
    }
    py::object vmin = larger(vmin_data, py::float_(0.5) * default_vmin);
    py::object vmax = smaller(vmax_data, py::float_(1.5) * default_vmax);
    if (vmin > vmax) return {vmin_data, vmax_data};
    return {vmin, vmax};
}

// A colour scale as one of the norm functions chose it: the norm `kind` over (vmin, vmax); a
// plain Normalize over (safe_vmin, safe_vmax) when that norm refuses its limits with a
// ValueError (null limits: Normalize() with none); and the debug line, line.format(*line_args).
struct Scale {
    const char *kind;
    py::object vmin, vmax;
    py::object safe_vmin, safe_vmax;
    const char *line;
    py::tuple line_args;
};
using ChooseScale = Scale (*)(zeb::Call &, const py::object &vmin_data,
                              const py::object &vmax_data, zeb::Arg var_base, zeb::Arg unit);

py::object limited_norm(zeb::Call &c, const char *kind, const py::object &vmin,
                        const py::object &vmax) {
    using namespace pybind11::literals;
    return c.g("mcolors").attr(kind)("vmin"_a = vmin, "vmax"_a = vmax);
}

// What both norm functions do around their own choice of scale: the data's limits first, then
// the norm with its fallback, then the debug line.
py::object color_norm(zeb::Call &c, ChooseScale choose) {
    auto [values, var_base, unit, debug] = c.args<4>();
    py::object np = c.g("np");
    c.at();
    py::object vmin_data = np.attr("nanmin")(values);
    py::object vmax_data = np.attr("nanmax")(values);
    const Scale s = choose(c, vmin_data, vmax_data, var_base, unit);
    py::object norm;
    try {
        norm = limited_norm(c, s.kind, s.vmin, s.vmax);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ValueError)) throw;
        norm = s.safe_vmin ? limited_norm(c, "Normalize", s.safe_vmin, s.safe_vmax)
                           : c.g("mcolors").attr("Normalize")();
    }
    if (zeb::truth(debug)) c.debug(zeb::str(py::str(s.line).attr("format")(*s.line_args)));
    return norm;
}

// Mass mixing ratios with positive data: whole decades around the data, on a log scale.
// Anything else: the shown limits of the data against the variable's defaults, linear.
Scale decades_or_linear(zeb::Call &c, const py::object &vmin_data, const py::object &vmax_data,
                        zeb::Arg var_base, zeb::Arg unit) {
    c.at();
    const bool log_unit = is_mass_mixing_ratio(unit);
    if (log_unit && vmin_data > py::int_(0) && vmax_data > py::int_(0)) {
        py::object np = c.g("np");
        c.at();
        py::object log_min = np.attr("floor")(np.attr("log10")(vmin_data));
        py::object log_max = np.attr("ceil")(np.attr("log10")(vmax_data));
        py::object pow = c.g("pow");
        py::object vmin = pow(10, log_min), vmax = pow(10, log_max);
        return {"LogNorm", vmin, vmax, vmin, vmax, "[LOG] {}: vmin=1e{:.0f}, vmax=1e{:.0f}",
                py::make_tuple(unit, log_min, log_max)};
    }
    auto [default_vmin, default_vmax] = default_limits(c, var_base, unit);
    c.at();
    auto [vmin, vmax] = shown_limits(vmin_data, vmax_data, default_vmin, default_vmax);
    return {"Normalize", vmin, vmax, py::object(), py::object(),
            "[LIN] {}: vmin={:.3g}, vmax={:.3g}", py::make_tuple(unit, vmin, vmax)};
}

// The shown limits of the data against the variable's defaults, on a log scale where they are
// positive and span more than three decades, the unit is a mass mixing ratio or the data
// themselves span more than three decades.
Scale shown_log_or_linear(zeb::Call &c, const py::object &vmin_data, const py::object &vmax_data,
                          zeb::Arg var_base, zeb::Arg unit) {
    auto [default_vmin, default_vmax] = default_limits(c, var_base, unit);
    const py::int_ zero(0);
    const py::float_ three_decades(1000.0);
    c.at();
    const bool is_very_small =
        vmin_data > zero && vmax_data > zero && (vmax_data / vmin_data) > three_decades;
    c.at();
    const bool unit_hint_log = is_mass_mixing_ratio(unit);
    c.at();
    auto [vmin, vmax] = shown_limits(vmin_data, vmax_data, default_vmin, default_vmax);
    const bool use_log = vmin > zero && vmax > zero &&
                         ((vmax / vmin) > three_decades || unit_hint_log || is_very_small);
    const char *line = "Color scale: vmin={:.3g}, vmax={:.3g}, scale={}";
    if (use_log)
        return {"LogNorm", larger(vmin, py::float_(1e-12)), vmax, vmin, vmax, line,
                py::make_tuple(vmin, vmax, "log")};
    return {"Normalize", vmin, vmax, vmin, vmax, line, py::make_tuple(vmin, vmax, "linear")};
}

}  // namespace

py::object calculate_color_norm(zeb::Call &c) { return color_norm(c, decades_or_linear); }
py::object calculate_color_norm1(zeb::Call &c) { return color_norm(c, shown_log_or_linear); }

// ---------------------------------------------------------------------------------------------
// Colour ranges

py::object get_cmap_and_norm(zeb::Call &c) {
    using namespace pybind11::literals;
    auto [var_name, region] = c.args<2>();
    py::object cmap = c.g("plt").attr("cm").attr("viridis");
    c.at();
    py::object lowered = var_name.attr("lower")();
    py::object vmin = py::none(), vmax = py::none();
    std::string name;
    if (utf8_of(lowered, name)) {
        for (const tables::ColourRange &r : tables::kCmapRanges) {
            if (r.variable != name) continue;
            vmin = py::int_(r.vmin);
            vmax = py::int_(r.vmax);
            if ((name == "pm2.5" || name == "pm25") && region.equal(py::str("China")))
                vmax = py::int_(tables::kChinaPm25Max);
            break;
        }
    }
    py::object norm = c.g("mcolors").attr("Normalize")("vmin"_a = vmin, "vmax"_a = vmax);
    return py::make_tuple(cmap, norm);
}

py::object get_variable_colorbar_limits(zeb::Call &c) {
    auto [variable, unit] = c.args<2>();
    auto from_table = [&](std::span<const tables::ColourRange> rows,
                          const tables::ColourRange &fallback) {
        const tables::ColourRange *r = find_row(rows, variable, &tables::ColourRange::variable);
        return pair(r ? *r : fallback);
    };
    c.at();
    for (std::string_view u : tables::kMassConcUnits)
        if (unit.equal(text(u)))
            return from_table(tables::kMassConcRanges, tables::kMassConcFallback);
    if (unit.equal(py::str("ppb"))) return from_table(tables::kPpbRanges, tables::kPpbFallback);
    for (const tables::ColourRange &r : tables::kFixedUnitRanges)
        if (unit.equal(text(r.variable))) return pair(r);
    return pair(tables::kOtherFallback);
}

py::object get_variable_colorbar_limits2(zeb::Call &c) {
    auto [variable] = c.args<1>();
    c.at();
    const tables::ColourRange *r = find_row<tables::ColourRange>(
        tables::kPlainRanges, variable, &tables::ColourRange::variable);
    if (r) return pair(*r);
    return py::make_tuple(py::none(), py::none());
}

}  // namespace zeb::conventions
