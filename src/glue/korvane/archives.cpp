// Zip archives from storage (model packs, agent archives) read through the
// core's bounded reader: nothing is inflated past the limits below, and no
// buffer is made before an entry's sizes have been judged.
#include "korvane/errors.hpp"
#include "korvane/safeload.hpp"

#include "bytes/fileio.hpp"
#include "bytes/ziparchive.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace korvane {
namespace {

namespace kvb = korvane::core::bytes;

// Both names are looked up in os.environ each time an archive is judged, and both appear in
// refusal messages so the user knows which setting to raise.
constexpr const char *kMaxBytesVariable = "KORVANE_AI_MAX_INFLATED_BYTES";
constexpr const char *kMaxRatioVariable = "KORVANE_AI_MAX_INFLATE_RATIO";
constexpr std::uint64_t kDefaultMaxBytes = std::uint64_t(2) << 30;  // 2 GiB
constexpr std::uint64_t kDefaultMaxRatio = 200;                      // deflate tops out near 1000

[[noreturn]] void refuse(const std::string &what) { raise(imp("pickle").attr("UnpicklingError"), what); }

// Returns `fallback` when the variable is unset. Otherwise stoull must consume the whole text and
// give at least 1, and a leading '-' is refused outright because stoull would wrap it to a huge
// number. For example, "500" gives 500, while "0", "12x" or "" raise ValueError.
std::uint64_t setting(const char *variable, std::uint64_t fallback) {
    py::object v = imp("os").attr("environ").attr("get")(variable);
    if (v.is_none()) return fallback;
    std::string text = py::str(v);
    std::size_t used = 0;
    unsigned long long n = 0;
    try {
        n = std::stoull(text, &used);
    } catch (const std::exception &) {
        // A text with no digits, or one beyond unsigned long long, reaches the ValueError below
        // with `used` at 0.
        used = 0;
    }
    if (used == 0 || used != text.size() || n < 1 || text.front() == '-')
        throw py::value_error(std::string(variable) + " must be a whole number of at least 1");
    return n;
}

// The name as Python's zipfile decodes it; a flagged name that is no UTF-8
// comes back empty, which no reader looks up.
std::string entry_name(const kvb::ZipEntry &e) {
    // The entry's UTF-8 flag chooses between UTF-8 and cp437, as zipfile does; a failed decode is
    // cleared and gives an empty name.
    PyObject *s = PyUnicode_Decode(e.name.data(), Py_ssize_t(e.name.size()), e.utf8 ? "utf-8" : "cp437", "strict");
    if (s == nullptr) {
        PyErr_Clear();
        return {};
    }
    return py::reinterpret_steal<py::str>(s).cast<std::string>();
}

// The directory of `data`; a damaged archive is refused with `what` named.
std::vector<kvb::ZipEntry> directory(const py::bytes &data, const std::string &what) {
    // This pointer is used while the GIL is released; `data` holds a reference, and a bytes object
    // never changes in place.
    const auto *p = reinterpret_cast<const std::uint8_t *>(PyBytes_AS_STRING(data.ptr()));
    std::size_t n = std::size_t(PyBytes_GET_SIZE(data.ptr()));
    std::string error;
    std::vector<kvb::ZipEntry> entries;
    {
        // The directory is parsed without the GIL. Only the error text leaves this block, so
        // refuse, which builds a Python exception, runs after the GIL is back.
        py::gil_scoped_release release;
        try {
            entries = kvb::zip_list(p, n);
        } catch (const kvb::DataError &e) {
            error = e.what();
        }
    }
    if (!error.empty()) refuse(what + " is damaged: " + error);
    return entries;
}

py::bytes as_bytes(py::handle data, const std::string &what) {
    if (PyBytes_Check(data.ptr())) return py::reinterpret_borrow<py::bytes>(data);
    // bytearray and memoryview are copied into a new bytes object, whose buffer cannot change
    // while the GIL is away.
    if (PyByteArray_Check(data.ptr()) || PyMemoryView_Check(data.ptr())) return py::bytes(builtin("bytes")(data));
    throw py::type_error(what + " must be bytes");
}

void check_limits(const kvb::ZipEntry &e, std::uint64_t &total, const kvb::InflateLimits &lim,
                  const std::string &what) {
    // limit_refusal judges the entry against `lim` given the running total. A non-empty reason
    // refuses the entry by name; otherwise the entry's declared size is added, so each later entry
    // is judged against the sum of all the entries before it.
    std::string why = kvb::limit_refusal(e, total, lim);
    if (!why.empty())
        refuse(what + " entry '" + entry_name(e) + "' " + why + " (settings " + kMaxBytesVariable + ", " +
               kMaxRatioVariable + ")");
    total += e.size;
}

kvb::InflateLimits inflate_limits() {
    return kvb::InflateLimits{setting(kMaxBytesVariable, kDefaultMaxBytes), setting(kMaxRatioVariable, kDefaultMaxRatio)};
}

}  // namespace

std::uint64_t max_inflated_bytes() { return setting(kMaxBytesVariable, kDefaultMaxBytes); }

// True only for exact bytes that begin with a zip signature: a local file header, or the end
// record that an empty archive begins with.
bool looks_like_archive(py::handle data) {
    if (!PyBytes_Check(data.ptr()) || PyBytes_GET_SIZE(data.ptr()) < 4) return false;
    const char *p = PyBytes_AS_STRING(data.ptr());
    return p[0] == 'P' && p[1] == 'K' && ((p[2] == 3 && p[3] == 4) || (p[2] == 5 && p[3] == 6));
}

// Lists names only: no limits are applied and the GIL stays held. A damaged directory gives an
// empty list rather than an error, and a name that fails to decode appears as an empty string.
std::vector<std::string> archive_names(py::handle data) {
    std::vector<std::string> out;
    if (!looks_like_archive(data)) return out;
    const auto *p = reinterpret_cast<const std::uint8_t *>(PyBytes_AS_STRING(data.ptr()));
    try {
        for (const kvb::ZipEntry &e : kvb::zip_list(p, std::size_t(PyBytes_GET_SIZE(data.ptr()))))
            out.push_back(entry_name(e));
    } catch (const kvb::DataError &) {
        out.clear();
    }
    return out;
}

py::dict read_archive(py::handle data_in, const std::string &what) {
    py::bytes data = as_bytes(data_in, what);
    kvb::InflateLimits lim = inflate_limits();
    std::vector<kvb::ZipEntry> entries = directory(data, what);
    std::uint64_t total = 0;
    // Every entry passes the limits before any buffer is made, so a single oversized entry refuses
    // the whole archive before anything is inflated.
    for (const kvb::ZipEntry &e : entries) check_limits(e, total, lim, what);
    py::dict out;
    for (const kvb::ZipEntry &e : entries) {
        // An uninitialised bytes object of the entry's declared size; zip_extract writes straight
        // into it while no other code holds it.
        PyObject *raw = PyBytes_FromStringAndSize(nullptr, Py_ssize_t(e.size));
        if (raw == nullptr) throw py::error_already_set();
        py::bytes content = py::reinterpret_steal<py::bytes>(raw);
        std::string error;
        {
            py::gil_scoped_release release;
            try {
                kvb::zip_extract(reinterpret_cast<const std::uint8_t *>(PyBytes_AS_STRING(data.ptr())),
                                 std::size_t(PyBytes_GET_SIZE(data.ptr())), e,
                                 reinterpret_cast<std::uint8_t *>(PyBytes_AS_STRING(raw)));
            } catch (const kvb::DataError &err) {
                error = err.what();
            }
        }
        if (!error.empty()) refuse(what + " is damaged: " + error);
        py::str name(entry_name(e));
        // An empty name comes from a failed decode; a repeated name would replace the earlier
        // entry in `out`.
        if (py::len(name) == 0 || out.contains(name)) refuse(what + " is damaged: an entry's name is empty, no UTF-8 or repeated");
        out[name] = content;
    }
    return out;
}

// Applies the same limits to an archive held inside another one without extracting anything; its
// total starts at 0, separate from the outer archive's.
void check_nested_archive(py::handle data_in, const std::string &what) {
    py::bytes data = as_bytes(data_in, what);
    kvb::InflateLimits lim = inflate_limits();
    std::uint64_t total = 0;
    for (const kvb::ZipEntry &e : directory(data, what)) check_limits(e, total, lim, what);
}

}  // namespace korvane
