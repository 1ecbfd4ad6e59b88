// stations/lists.cpp: station list files: a CSV table of stations, or a TXT file of latitude
// and longitude arrays.
#include "parts.hpp"

#include "readback.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zeb::stations {
namespace {

using namespace pybind11::literals;

// The array text of a TXT station file: "[", numbers separated by ",", an optional "," after
// the last, "]", white space between any two of them. A number is an optionally signed decimal
// integer, or a decimal fraction with an optional exponent; integers stay int. Written by hand
// so that the file's text is never evaluated.
class NumberList {
   public:
    explicit NumberList(std::string text) : s_(std::move(text)) {}

    py::list parse() {
        py::list out;
        skip_blanks();
        if (peek() != '[') fail(i_, kBefore);
        ++i_;
        skip_blanks();
        for (size_t entry = 1; peek() != ']'; ++entry) {
            const size_t from = i_;
            out.append(number(entry));
            const size_t end = i_;
            skip_blanks();
            if (peek() == ']') break;
            if (peek() != ',') {
                // A number run on into something else ("0x10", "1_000") is that entry's fault.
                if (i_ == end && i_ < s_.size()) fail(from, entry);
                fail(i_, entry + 1);
            }
            ++i_;
            skip_blanks();
        }
        ++i_;
        skip_blanks();
        if (i_ != s_.size()) fail(i_, kAfter);
        return out;
    }

   private:
    // Where a fault lies: before the list, in its entry n (from 1), or after it.
    static constexpr size_t kBefore = 0, kAfter = std::string::npos;

    // The fault at byte `at`: its text and a few characters either side of it, never the whole
    // text, as a station file's array may hold thousands of numbers. At the end of the text
    // inside the list, the entries before `entry` are whole.
    [[noreturn]] void fail(size_t at, size_t entry) const {
        constexpr size_t kAround = 24;
        const size_t from = character_start(at > kAround ? at - kAround : 0);
        const size_t to = character_start(std::min(s_.size(), at + kAround));
        const std::string excerpt = "\"" + std::string(from > 0 ? "..." : "") +
                                    s_.substr(from, to - from) + (to < s_.size() ? "..." : "") +
                                    "\"";
        if (at == s_.size())
            raise(PyExc_ValueError,
                  entry == kBefore ? "invalid number list: no \"[\" in " + excerpt
                                   : "invalid number list: no closing \"]\" after entry " +
                                         std::to_string(entry - 1) + ": " + excerpt);
        size_t end = at + 1;  // at least one character: a "," where a number belongs
        while (end < s_.size() && end - at < kAround && !separator(s_[end])) ++end;
        end = character_start(end);
        const std::string faulty = s_.substr(at, end - at) +
                                   (end < s_.size() && !separator(s_[end]) ? "..." : "");
        const std::string where = entry == kBefore  ? "before the opening \"[\""
                                  : entry == kAfter ? "after the closing \"]\""
                                                    : "entry " + std::to_string(entry);
        raise(PyExc_ValueError, "invalid number list: \"" + faulty + "\" (" + where +
                                    ", character " + std::to_string(characters(at) + 1) +
                                    " of " + std::to_string(characters(s_.size())) +
                                    "): " + excerpt);
    }
    static bool separator(char ch) {
        return ch == ',' || ch == '[' || ch == ']' || ch == ' ' || ch == '\t' || ch == '\n' ||
               ch == '\r';
    }
    // The text is UTF-8: a cut or a count goes by whole characters.
    static bool continuation(char ch) { return (static_cast<unsigned char>(ch) & 0xC0) == 0x80; }
    size_t character_start(size_t pos) const {
        while (pos < s_.size() && continuation(s_[pos])) ++pos;
        return pos;
    }
    size_t characters(size_t bytes) const {
        size_t n = 0;
        for (size_t k = 0; k < bytes; ++k) n += !continuation(s_[k]);
        return n;
    }
    char peek() const { return i_ < s_.size() ? s_[i_] : '\0'; }
    static bool digit(char ch) { return ch >= '0' && ch <= '9'; }
    void skip_blanks() {
        while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' ||
                                  s_[i_] == '\r' || s_[i_] == '\f' || s_[i_] == '\v'))
            ++i_;
    }
    size_t digits() {
        const size_t from = i_;
        while (digit(peek())) ++i_;
        return i_ - from;
    }

    py::object number(size_t entry) {
        const size_t from = i_;
        if (peek() == '+' || peek() == '-') ++i_;
        size_t mantissa = digits();
        bool integer = true;
        if (peek() == '.') {
            ++i_;
            integer = false;
            mantissa += digits();
        }
        if (mantissa == 0) fail(from, entry);
        if (peek() == 'e' || peek() == 'E') {
            ++i_;
            integer = false;
            if (peek() == '+' || peek() == '-') ++i_;
            if (digits() == 0) fail(from, entry);
        }
        const std::string token = s_.substr(from, i_ - from);
        if (integer) {
            auto value = py::reinterpret_steal<py::object>(
                PyLong_FromString(token.c_str(), nullptr, 10));
            if (!value) throw py::error_already_set();
            return value;
        }
        // An overflowing exponent gives an infinity, as the interpreter's float literals do.
        const double value = PyOS_string_to_double(token.c_str(), nullptr, nullptr);
        if (value == -1.0 && PyErr_Occurred()) throw py::error_already_set();
        return py::float_(value);
    }

    std::string s_;
    size_t i_ = 0;
};

// read_stations_from_txt.<locals>.extract_array(first_line, lines_iterator): the array text
// after the first "=", continued over the following lines up to the one bringing "]".
py::object extract_array(Call &c) {
    auto [first_line, lines_iterator] = c.args<2>();
    c.at();
    py::object parts = first_line.attr("partition")("=");
    if (!truth(parts[py::int_(1)]))
        raise(PyExc_ValueError, "no '=' in the station key line: " + zeb::str(first_line));
    py::object text = parts[py::int_(2)].attr("strip")().attr("rstrip")("$");
    while (!text.contains("]")) {
        py::object line = c.builtin("next")(lines_iterator, py::none());
        if (line.is_none()) break;
        c.at();
        text = text + line.attr("strip")().attr("rstrip")("$");
    }
    c.at();
    return NumberList(text.cast<std::string>()).parse();
}

// The debug listing of a TXT file that gave no arrays.
void log_file_lines(const Call &c, const py::object &station_file) {
    py::object f = c.builtin("open")(station_file, "r", "encoding"_a = "utf-8-sig");
    with(f, [&](py::object opened) {
        c.at();
        for (const py::object &line : snapshot(opened.attr("readlines")()))
            c.debug(line.attr("strip")());
    });
}

// ---------------------------------------------------------------------------------------------
// CSV station lists

// The five columns of a CSV station list, in the order of a station record's keys.
constexpr const char *kColumns[] = {"Latitude", "Longitude", "Site ID", "Site Name",
                                    "Altitude (m)"};

// A header cell as the list means it: blanks and leading "#" marks are no part of the name.
py::object clean_name(const py::handle &name) {
    return name.attr("strip")().attr("lstrip")("#").attr("strip")();
}

// The text of a station list: UTF-8 (a spreadsheet's byte order mark dropped), else Latin-1, in
// which every byte reads, with one warning naming the file.
py::object list_text(const Call &c, const py::object &station_file) {
    py::object raw;
    with(c.builtin("open")(station_file, "rb"), [&](py::object opened) {
        c.at();
        raw = opened.attr("read")();
    });
    try {
        c.at();
        return raw.attr("decode")("utf-8-sig");
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_UnicodeDecodeError)) throw;
    }
    c.warning("Station list ", station_file, " is not UTF-8: read as Latin-1");
    c.at();
    return raw.attr("decode")("latin-1");
}

// A coordinate or altitude column as numbers: a column of numbers as it is; text read as
// numbers, with a decimal comma taken for a point where the list is not separated by commas
// (a spreadsheet's export in a language that writes "40,5"). Cells that still name no number
// are missing in the result.
py::object as_numbers(const Call &c, const py::object &column, bool comma_decimals) {
    py::object pd = c.g("pd");
    c.at();
    if (truth(pd.attr("api").attr("types").attr("is_numeric_dtype")(column))) return column;
    py::object text = column;
    if (comma_decimals) text = column.attr("astype")("str").attr("str").attr("replace")(",", ".");
    return pd.attr("to_numeric")(text, "errors"_a = "coerce");
}

// The stations of a CSV list, into `stations`. False where a required column is missing (after
// its error line); the caller then writes no End line.
bool read_csv_list(const Call &c, const py::object &station_file, bool debug,
                   py::list &stations) {
    py::object text = list_text(c, station_file);
    c.at();
    if (!truth(text.attr("strip")())) {
        c.warning("Station list ", station_file, " is empty: no station read");
        return true;
    }
    // The delimiter is sniffed from the first line, as the table reader sniffs it, here so that
    // the decimal comma can be told from the delimiter.
    py::object pd = c.g("pd"), io = py::module_::import("io");
    auto stream = [&] { return io.attr("StringIO")(text, "newline"_a = ""); };
    c.at();
    py::object delimiter =
        c.g("csv").attr("Sniffer")().attr("sniff")(stream().attr("readline")()).attr("delimiter");
    py::dict options("sep"_a = delimiter, "engine"_a = "python");
    // Ids are read as written: "007" keeps its zeros (see ids_as_written).
    c.at();
    py::object header = pd.attr("read_csv")(stream(), "nrows"_a = 0, **options).attr("columns");
    py::dict as_text;
    for (const py::object &name : snapshot(header))
        if (clean_name(name).equal(py::str("Site ID"))) as_text[name] = py::str("str");
    c.at();
    py::object df = pd.attr("read_csv")(stream(), "dtype"_a = as_text, **options);

    py::list names;
    c.at();
    for (const py::object &name : snapshot(df.attr("columns"))) names.append(clean_name(name));
    df.attr("columns") = names;
    const std::string names_text = zeb::format(names);
    if (debug) c.debug("Columns after cleaning: ", names_text);
    c.at();
    py::object columns = df.attr("columns");
    for (const char *required : kColumns) {
        if (columns.contains(required)) continue;
        c.error("Missing required columns in station CSV: ", station_file);
        c.debug("Found columns: ", names_text);
        return false;
    }
    if (py::len(df) == 0) c.warning("Station list ", station_file, " holds no station");

    const bool comma_decimals = !delimiter.equal(py::str(","));
    py::object ids = zeb::ids_as_written(c, df["Site ID"]);
    py::object lat = as_numbers(c, df["Latitude"], comma_decimals);
    py::object lon = as_numbers(c, df["Longitude"], comma_decimals);
    // Altitudes as numbers where every one given reads as a number; else as written.
    py::object altitude = df["Altitude (m)"];
    py::object altitude_numbers = as_numbers(c, altitude, comma_decimals);
    c.at();
    if (truth(altitude_numbers.attr("isna")().attr("equals")(altitude.attr("isna")())))
        altitude = altitude_numbers;

    // A coordinate given but no number: the station is left out, naming it and the value.
    c.at();
    py::object bad_lat = lat.attr("isna")() & df["Latitude"].attr("notna")();
    py::object bad_lon = lon.attr("isna")() & df["Longitude"].attr("notna")();
    py::object bad = c.g("np").attr("flatnonzero")((bad_lat | bad_lon).attr("to_numpy")());
    for (const py::object &row : snapshot(bad)) {
        c.at();
        std::string values;
        int count = 0;
        for (const char *name : {"Latitude", "Longitude"}) {
            py::object given = df[name].attr("iloc")[row];
            py::object read = (std::string(name) == "Latitude" ? lat : lon).attr("iloc")[row];
            if (!truth(pd.attr("isna")(read)) || truth(pd.attr("isna")(given))) continue;
            values += cat(count++ ? " and " : "", name, " ", zeb::repr(given));
        }
        c.warning("Station list ", station_file, ": station ", ids.attr("iloc")[row],
                  " left out, its ", values, count > 1 ? " are not numbers" : " is not a number");
    }

    // Rows with both coordinates.
    c.at();
    py::object keep = lat.attr("notna")() & lon.attr("notna")();
    std::vector<py::list> cols;
    for (const py::object &column : {lat, lon, ids, py::object(df["Site Name"]), altitude})
        cols.push_back(column.attr("loc")[keep].attr("tolist")());
    const RecordKeys k;
    const size_t n = py::len(cols[0]);
    for (size_t i = 0; i < n; ++i)
        stations.append(
            station_record(k, cols[0][i], cols[1][i], cols[2][i], cols[3][i], cols[4][i]));
    if (debug) c.debug("Read ", n, " stations from CSV.");
    return true;
}

}  // namespace

py::object read_stations_from_csv(Call &c) {
    auto [station_file, debug] = c.args<Arg, Flag>();
    c.start_banner(debug);
    py::list stations;
    if (debug) c.debug("Reading station metadata from CSV: ", station_file);
    try {
        if (!read_csv_list(c, station_file, debug, stations)) return stations;
    } catch (py::error_already_set &e) {
        if (!is_exception(e)) throw;
        c.error("Failed to read CSV: ", e.value());
    }
    c.end_banner(debug);
    return stations;
}

py::object read_stations_from_txt(Call &c) {
    auto [station_file, network, suffix, data_type, debug] = c.args<Arg, Arg, Arg, Arg, Flag>();
    py::list stations;
    c.start_banner(debug);
    if (debug) c.debug("Reading station coordinates from TXT: ", station_file);
    c.at();
    py::object station_type = data_type.attr("lower")();
    const char *prefix = is_text(station_type, "wet deposition")  ? "wet_"
                         : is_text(station_type, "concentration") ? "con_"
                                                                   : "";
    const std::string tail = cat(prefix, network, "_", suffix);
    const py::str lat_key(zeb::text("lat_" + tail)), lon_key(zeb::text("lon_" + tail));
    if (debug) {
        c.debug("Expecting latitude key: lat_", tail);
        c.debug("Expecting longitude key: lon_", tail);
    }
    py::object lat_array = py::list(), lon_array = py::list();
    py::object extract = c.inner("extract_array", {"first_line", "lines_iterator"}, extract_array);

    try {
        // "utf-8-sig": a byte order mark would otherwise stick to the first key.
        py::object f = c.builtin("open")(station_file, "r", "encoding"_a = "utf-8-sig");
        with(f, [&](py::object lines) {
            py::object next = c.builtin("next");
            for (;;) {
                c.at();
                py::object line = next(lines, py::none());
                if (line.is_none()) break;
                py::object trimmed = line.attr("strip")();
                if (!truth(trimmed) || truth(trimmed.attr("startswith")("#"))) continue;
                py::object clean =
                    trimmed.attr("replace")(" ", "").attr("replace")("\n", "").attr("replace")(
                        "$", "");
                // The key is the whole text before "=": "lat_x_1" does not take "lat_x_10".
                py::object key = clean.attr("partition")("=")[py::int_(0)].attr("strip")();
                if (key.equal(lat_key)) lat_array = extract(trimmed, lines);
                if (key.equal(lon_key)) lon_array = extract(trimmed, lines);
            }
        });

        if (truth(lat_array) && truth(lon_array)) {
            const size_t n = py::len(lat_array);
            if (n != py::len(lon_array))
                exit_status_1(c, cat("Latitude and longitude arrays have different lengths in ",
                                     station_file));
            const RecordKeys k;
            py::none none;
            for (size_t i = 0; i < n; ++i)
                stations.append(station_record(k, lat_array[py::int_(i)], lon_array[py::int_(i)],
                                               none, none, none));
            if (debug) c.debug("Read ", n, " stations from TXT.");
        } else {
            c.error("No valid lat/lon arrays found in ", station_file);
            if (debug) {
                c.debug("Available lines in file:");
                log_file_lines(c, station_file);
            }
        }
    } catch (py::error_already_set &e) {
        if (!is_exception(e)) throw;
        c.error("Failed to read TXT: ", e.value());
    }
    c.end_banner(debug);
    return stations;
}

}  // namespace zeb::stations
