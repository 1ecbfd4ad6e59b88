// stations/units.cpp: units as the station extraction compares them: the unit a dataset's
// variable carries by its units attribute against the one the station tables give it, as
// factors with their powers, so that spellings of one unit agree; and the line of the run that
// names a dataset whose values go into the tables in another unit, unconverted.
#include "extraction.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zeb::stations {

// ---------------------------------------------------------------------------------------------
// Units as factors

namespace {

// Characters a unit may be written with, and the plain text they read as: the micro sign and
// the Greek mu as "u", as the unit conversion reads them; superscript signs and digits as a
// power ("m⁻³" is "m-3").
constexpr std::pair<std::string_view, std::string_view> kUnitCharacters[] = {
    {"\xC2\xB5", "u"},      {"\xCE\xBC", "u"},      {"\xE2\x81\xBB", "-"}, {"\xE2\x81\xBA", "+"},
    {"\xE2\x81\xB0", "0"}, {"\xC2\xB9", "1"},      {"\xC2\xB2", "2"},      {"\xC2\xB3", "3"},
    {"\xE2\x81\xB4", "4"}, {"\xE2\x81\xB5", "5"}, {"\xE2\x81\xB6", "6"}, {"\xE2\x81\xB7", "7"},
    {"\xE2\x81\xB8", "8"}, {"\xE2\x81\xB9", "9"},
};

// A symbol as the tables write it. Symbols keep their case ("mg" is not "Mg"), except the
// ratios of parts per million, billion and trillion, whose case means nothing (AirNow writes
// "PPB") and whose "v", by volume, is what they always are for gases; a microgram spelled out
// is "ug".
std::string table_symbol(std::string symbol) {
    std::string lower = symbol;
    for (char &ch : lower) ch = static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch);
    if (lower.size() == 4 && lower.back() == 'v') lower.pop_back();
    if (lower == "ppm" || lower == "ppb" || lower == "ppt") return lower;
    if (symbol == "microgram" || symbol == "micrograms") return "ug";
    return symbol;
}

// A unit's factors, each symbol with its power, sorted: "ug m-3", "ug/m3", "ug m^-3" and
// "m**-3 ug" alike. A "/" divides by the factor after it; "1" adds none. Nothing for a text that
// is no such product (brackets, any other number).
using Factors = std::vector<std::pair<std::string, int>>;

std::optional<Factors> unit_factors(std::string text) {
    for (const auto &[written, read] : kUnitCharacters)
        for (size_t at; (at = text.find(written)) != std::string::npos;)
            text.replace(at, written.size(), read);
    auto letter = [](char ch) { return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z'); };
    auto digit = [](char ch) { return ch >= '0' && ch <= '9'; };
    Factors out;
    size_t i = 0;
    int sign = 1;
    const size_t n = text.size();
    while (i < n) {
        const char ch = text[i];
        if (ch == ' ' || ch == '.' || ch == '*') {
            ++i;
        } else if (ch == '/') {
            sign = -1;
            ++i;
        } else if (ch == '1' && (i + 1 == n || text[i + 1] == ' ' || text[i + 1] == '.' ||
                                 text[i + 1] == '*' || text[i + 1] == '/')) {
            sign = 1;
            ++i;
        } else if (letter(ch)) {
            const size_t from = i;
            while (i < n && letter(text[i])) ++i;
            std::string symbol = table_symbol(text.substr(from, i - from));
            if (text.compare(i, 2, "**") == 0) i += 2;
            else if (i < n && text[i] == '^') ++i;
            int power = 1, power_sign = 1;
            if (i < n && (text[i] == '-' || text[i] == '+')) power_sign = text[i++] == '-' ? -1 : 1;
            if (i < n && digit(text[i])) {
                power = 0;
                while (i < n && digit(text[i]) && power < 1000) power = power * 10 + (text[i++] - '0');
            } else if (power_sign < 0) {
                return std::nullopt;
            }
            out.emplace_back(std::move(symbol), sign * power_sign * power);
            sign = 1;
        } else {
            return std::nullopt;
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Factors whose powers add up to nothing symbol by symbol: a ratio of like units.
bool cancels(const Factors &f) {
    for (size_t i = 0; i < f.size();) {
        int sum = 0;
        size_t k = i;
        for (; k < f.size() && f[k].first == f[i].first; ++k) sum += f[k].second;
        if (sum != 0) return false;
        i = k;
    }
    return true;
}

}  // namespace

bool same_unit(std::string given, std::string table) {
    const std::optional<Factors> a = unit_factors(given), b = unit_factors(table);
    if (!a || !b) return given == table;
    if (*a == *b) return true;
    return (a->empty() && cancels(*b)) || (b->empty() && cancels(*a));
}

// ---------------------------------------------------------------------------------------------
// The unit check of the run

// The first dataset whose variable carries a unit other than the one the station tables give
// it is named, once a call: its values go into the tables as they are.
void HourlyRun::check_unit(size_t j) {
    if (unit_named_ || !py::isinstance<py::str>(names_.unit) || is_text(names_.unit, "") ||
        is_text(names_.unit, "unknown"))
        return;
    const py::object &ds = datasets_[j];
    c_.at();
    py::object unit = ds[names_.mapped].attr("attrs").attr("get")("units");
    if (!py::isinstance<py::str>(unit) || is_text(unit, "") ||
        same_unit(unit.cast<std::string>(), names_.unit.cast<std::string>()))
        return;
    unit_named_ = true;
    c_.warning("Values of '", names_.mapped, "' in dataset ", source_name(c_, ds), " are in '",
               unit, "' by its units attribute; the station tables take them as '", names_.unit,
               "', unconverted");
}

}  // namespace zeb::stations
