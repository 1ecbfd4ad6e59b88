// common/columns.cpp: numpy columns from values read without the interpreter (see columns.hpp).
#include "columns.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace zeb {

using namespace pybind11::literals;

bool read_file(const std::string &path, std::vector<char> &out) {
    out.clear();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0 && !S_ISDIR(st.st_mode);
    if (ok) {
        // The size is a hint: a file that grows or shrinks while it is read is read to its end,
        // and a pipe (size 0) as far as its writer goes.
        out.resize(std::max(static_cast<size_t>(st.st_size) + 1, size_t{1} << 16));
        size_t used = 0;
        for (;;) {
            if (used == out.size()) out.resize(out.size() * 2);
            const ssize_t got = ::read(fd, out.data() + used, out.size() - used);
            if (got < 0) {
                if (errno == EINTR) continue;
                ok = false;
                break;
            }
            if (got == 0) break;
            used += static_cast<size_t>(got);
        }
        out.resize(used);
    }
    ::close(fd);
    if (!ok) out.clear();
    return ok;
}

bool valid_utf8(std::string_view text) {
    const auto *p = reinterpret_cast<const unsigned char *>(text.data());
    const unsigned char *const end = p + text.size();
    while (p < end) {
        // Runs of ASCII, eight bytes at a time.
        while (end - p >= 8) {
            uint64_t word;
            std::memcpy(&word, p, 8);
            if (word & 0x8080808080808080ull) break;
            p += 8;
        }
        if (p == end) break;
        const unsigned c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        size_t need;
        unsigned lo = 0x80, hi = 0xBF;  // the range of the second byte
        if (c >= 0xC2 && c <= 0xDF) {
            need = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            need = 2;
            if (c == 0xE0) lo = 0xA0;         // overlong
            else if (c == 0xED) hi = 0x9F;    // surrogates
        } else if (c >= 0xF0 && c <= 0xF4) {
            need = 3;
            if (c == 0xF0) lo = 0x90;         // overlong
            else if (c == 0xF4) hi = 0x8F;    // above U+10FFFF
        } else {
            return false;
        }
        if (static_cast<size_t>(end - p) <= need) return false;
        if (p[1] < lo || p[1] > hi) return false;
        for (size_t i = 2; i <= need; ++i)
            if (p[i] < 0x80 || p[i] > 0xBF) return false;
        p += need + 1;
    }
    return true;
}

void TextColumn::add(std::string_view text) {
    // Rows of one station or one hour follow each other: try the previous row's text first.
    if (!ids_.empty() && ids_.back() != kMissing && distinct_[ids_.back()] == text) {
        ids_.push_back(ids_.back());
        return;
    }
    const auto [at, fresh] = index_.try_emplace(text, static_cast<uint32_t>(distinct_.size()));
    if (fresh) distinct_.push_back(text);
    ids_.push_back(at->second);
}

std::optional<py::object> object_array(py::handle np, const TextColumn &column,
                                       py::handle missing) {
    std::vector<py::object> texts;
    texts.reserve(column.distinct().size());
    for (std::string_view t : column.distinct()) {
        PyObject *s = PyUnicode_DecodeUTF8(t.data(), static_cast<Py_ssize_t>(t.size()), "strict");
        if (!s) {
            PyErr_Clear();
            return std::nullopt;
        }
        texts.push_back(py::reinterpret_steal<py::object>(s));
    }
    py::object arr = np.attr("empty")(column.size(), "dtype"_a = "object");
    py::buffer_info bi = py::buffer(arr).request(true);
    if (bi.ndim != 1 || bi.itemsize != static_cast<py::ssize_t>(sizeof(PyObject *)) ||
        bi.size != static_cast<py::ssize_t>(column.size()))
        raise(PyExc_SystemError, "object_array(): unexpected array layout");
    // The new array holds None in every slot; each is replaced by an owned reference. Nothing
    // here runs Python code, so the array cannot change under the loop.
    auto **slot = static_cast<PyObject **>(bi.ptr);
    const std::span<const uint32_t> ids = column.ids();
    for (size_t i = 0; i < ids.size(); ++i) {
        PyObject *item = ids[i] == TextColumn::kMissing ? missing.ptr() : texts[ids[i]].ptr();
        Py_INCREF(item);
        PyObject *old = slot[i];
        slot[i] = item;
        Py_XDECREF(old);
    }
    return arr;
}

py::object int64_array(py::handle np, std::span<const int64_t> v, const char *dtype) {
    py::object arr = np.attr("empty")(v.size(), "dtype"_a = "int64");
    py::buffer_info bi = py::buffer(arr).request(true);
    std::copy(v.begin(), v.end(), static_cast<int64_t *>(bi.ptr));
    return arr.attr("view")(dtype);
}

}  // namespace zeb
