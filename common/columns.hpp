// common/columns.hpp: numpy columns from values that were read without the interpreter.
//
// A reader that parses a file with the global lock released keeps its results in plain
// memory: the file's bytes, numbers, time stamps as int64, texts as views into the bytes with
// each distinct text stored once. Back under the lock, these functions turn them into the
// arrays pandas would have given (float64, datetime64, object arrays of str), so that the only
// per-element work under the lock is filling an array.
#pragma once

#include "arrays.hpp"
#include "frame.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace zeb {

// The whole content of a file: a regular file, or a pipe or other stream read to its end, so
// that a caller who reads it here must not read it again. False on any failure to open or read
// it (a directory, a missing file), which the caller leaves to its general route to report.
// Needs no global lock.
bool read_file(const std::string &path, std::vector<char> &out);

// True when `text` is well-formed UTF-8 as the interpreter's strict decoder takes it (no
// overlong forms, no surrogates, nothing above U+10FFFF). Needs no global lock.
bool valid_utf8(std::string_view text);

// The texts of one column in row order. Each distinct text is kept once, as a view into a
// buffer the caller keeps alive; rows hold its number, or kMissing. Needs no global lock.
class TextColumn {
   public:
    static constexpr uint32_t kMissing = UINT32_MAX;

    void reserve(size_t rows) { ids_.reserve(rows); }
    void add(std::string_view text);
    void add_missing() { ids_.push_back(kMissing); }

    size_t size() const { return ids_.size(); }
    std::span<const std::string_view> distinct() const { return distinct_; }
    std::span<const uint32_t> ids() const { return ids_; }

   private:
    std::vector<std::string_view> distinct_;
    std::unordered_map<std::string_view, uint32_t> index_;
    std::vector<uint32_t> ids_;
};

// An object array of the column: one str per distinct text, shared by its rows, and `missing`
// (the very object) in missing rows. No result when a text is not valid UTF-8.
std::optional<py::object> object_array(py::handle np, const TextColumn &column,
                                       py::handle missing);

// A new array of `dtype` (an int64-based type such as "datetime64[us]") holding a copy of v.
py::object int64_array(py::handle np, std::span<const int64_t> v, const char *dtype);

}  // namespace zeb
