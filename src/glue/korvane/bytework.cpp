/*
 * Reads a storage provider's scrambling settings (`encryption_key`, `chunk_size`) from the
 * provider object into a core Codec, runs the keyed XOR over bytes without the GIL, and turns the
 * core's C++ exceptions into Python ones. `codec` reads the key and chunk only when scrambling is
 * on, and reads them from `self` again at each call. `rethrow_core` works only inside a catch
 * block, since it rethrows the exception being handled; the templates in the header call it that
 * way.
 */
#include "korvane/bytework.hpp"

#include "korvane/checks.hpp"
#include "korvane/errors.hpp"
#include "korvane/textio.hpp"

#include "bytes/fileio.hpp"
#include "bytes/scramble.hpp"

#include <cstdint>
#include <stdexcept>

namespace korvane::bytework {

std::string scramble_key(py::handle self, py::handle error_cls, const char *unencodable) {
    py::object k = self.attr("encryption_key");
    if (!truthy(k)) raise_instance(error_cls, error_cls(py::str("Encryption key not provided")));
    // A str subclass or a non-str key is passed through str() first, so the key is whatever text
    // str() gives.
    py::object text = PyUnicode_CheckExact(k.ptr()) ? k : py::str(k);
    PyObject *b = PyUnicode_AsUTF8String(text.ptr());
    if (b == nullptr) {
        // Dropping the codec's error leaves only the fixed `unencodable` text, so no part of the
        // key reaches a message or a traceback.
        PyErr_Clear();  // the codec's message would quote part of the key
        raise_instance(error_cls, error_cls(py::str(unencodable)));
    }
    std::string out(PyBytes_AS_STRING(b), std::size_t(PyBytes_GET_SIZE(b)));
    Py_DECREF(b);
    return out;
}

std::size_t scramble_chunk(py::handle self) {
    py::object c = self.attr("chunk_size");
    // A zero chunk would store an empty file; None or a negative one is no size.
    if (!PyLong_CheckExact(c.ptr()) || PyObject_RichCompareBool(c.ptr(), py::int_(0).ptr(), Py_GT) != 1) {
        PyErr_SetString(PyExc_ValueError, "chunk_size must be a positive integer");
        throw py::error_already_set();
    }
    std::size_t n = PyLong_AsSize_t(c.ptr());
    // Only an int too large for size_t overflows here; it becomes kNoChunk, a chunk the key never
    // restarts within.
    if (n == std::size_t(-1) && PyErr_Occurred()) {
        PyErr_Clear();
        return kvb::kNoChunk;
    }
    return n;
}

kvb::Codec codec(py::handle self, bool gzip, bool scramble, py::handle error_cls, const char *unencodable) {
    kvb::Codec c;
    c.gzip = gzip;
    c.scramble = scramble;
    if (scramble) {
        c.key = scramble_key(self, error_cls, unencodable);
        c.chunk = scramble_chunk(self);
    }
    return c;
}

py::bytes xor_method(py::object, py::object data, py::object key) {
    if (!PyBytes_CheckExact(data.ptr())) raise_arg_type("data", "bytes", data);
    if (!PyBytes_CheckExact(key.ptr())) raise_arg_type("key", "bytes", key);
    Py_ssize_t n = PyBytes_GET_SIZE(data.ptr()), kl = PyBytes_GET_SIZE(key.ptr());
    if (kl == 0) {
        PyErr_SetString(PyExc_ValueError, "Argument 'key' must not be empty");
        throw py::error_already_set();
    }
    PyObject *out = PyBytes_FromStringAndSize(nullptr, n);
    if (out == nullptr) throw py::error_already_set();
    auto *src = reinterpret_cast<const std::uint8_t *>(PyBytes_AS_STRING(data.ptr()));
    auto *k = reinterpret_cast<const std::uint8_t *>(PyBytes_AS_STRING(key.ptr()));
    auto *dst = reinterpret_cast<std::uint8_t *>(PyBytes_AS_STRING(out));
    {
        // `data` and `key` are exact bytes the caller holds: immutable while the GIL is away.
        py::gil_scoped_release release;
        // Output byte i is src[i] XOR k[i % kl]; for 5 data bytes and a 2-byte key, the key bytes
        // used are 0, 1, 0, 1, 0.
        kvb::xor_bytes(src, dst, std::size_t(n), k, std::size_t(kl));
    }
    return py::reinterpret_steal<py::bytes>(out);
}

void rethrow_core() {
    try {
        throw;
    } catch (const kvb::IoError &e) {
        // OSError(errno, text, filename) returns the subclass that matches the errno, for example
        // FileNotFoundError for ENOENT; raising with the instance's own type keeps that subclass.
        py::object exc = py::handle(PyExc_OSError)(e.code, e.what(), fs_decode(e.path));
        PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exc.ptr())), exc.ptr());
        throw py::error_already_set();
    } catch (const kvb::DataError &e) {
        raise(imp("gzip").attr("BadGzipFile"), e.what());
    } catch (const std::invalid_argument &e) {
        PyErr_SetString(PyExc_ValueError, e.what());
        throw py::error_already_set();
    }
}

}  // namespace korvane::bytework
