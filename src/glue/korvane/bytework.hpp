// The storage providers' byte work done by the core (src/core/bytes): the
// scrambling settings read from a provider object, the codec they make, the
// keyed scrambling method, and the core's errors as Python ones.
#pragma once

#include "korvane/pyclass.hpp"

#include "bytes/pipeline.hpp"

#include <cxxabi.h>

#include <cstddef>
#include <string>
#include <utility>

namespace korvane::bytework {

namespace kvb = korvane::core::bytes;

// self.encryption_key as UTF-8 bytes, read afresh at every use: a false key
// raises error_cls("Encryption key not provided"), one that cannot be encoded
// raises error_cls(unencodable) without quoting any part of it.
std::string scramble_key(py::handle self, py::handle error_cls, const char *unencodable);

// self.chunk_size: a positive int, else ValueError; one beyond size_t never
// restarts the key.
std::size_t scramble_chunk(py::handle self);

// The codec of one transfer; the scrambling settings are read only when it scrambles.
kvb::Codec codec(py::handle self, bool gzip, bool scramble, py::handle error_cls, const char *unencodable);

// _xor_encrypt_decrypt(self, data, key): byte i XOR key byte (i mod len(key)),
// both exact bytes, the key not empty.
py::bytes xor_method(py::object self, py::object data, py::object key);

// Inside a catch block: IoError -> OSError(errno, text, name),
// DataError -> gzip.BadGzipFile, std::invalid_argument -> ValueError;
// anything else goes on as it is.
[[noreturn]] void rethrow_core();

// Runs f; what it throws passes through `rethrow` (inside a catch block),
// unless it is a Python error or a thread ended at exit, which pass untouched.
template <class F, class R>
decltype(auto) translated(F &&f, R &&rethrow) {
    try {
        return f();
    } catch (const py::error_already_set &) {
        throw;
    } catch (abi::__forced_unwind &) {
        throw;  // a thread ended at exit: no clean-up here
    } catch (...) {
        rethrow();
        throw;  // not reached: rethrow never returns
    }
}

// Runs pure C++ work without the GIL, its errors through `rethrow`.
template <class F, class R>
auto nogil(F &&f, R &&rethrow) -> decltype(f()) {
    return translated([&]() -> decltype(f()) {
        py::gil_scoped_release release;
        return f();
    }, rethrow);
}

// Runs f with the GIL held; a core error leaves as the Python error it stands
// for (rethrow_core).
template <class F>
decltype(auto) core_errors(F &&f) {
    return translated(std::forward<F>(f), rethrow_core);
}

}  // namespace korvane::bytework
