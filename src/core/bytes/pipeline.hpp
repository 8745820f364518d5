// File-to-file byte pipelines of the storage providers.  Every write goes to a
// staging file beside the destination that is renamed into place only when
// complete, so a failure never truncates or half-writes an existing file.
// Pure C++: callers release the GIL around these.
#pragma once

#include <cstddef>
#include <string>

namespace korvane::core::bytes {

struct Codec {
    bool gzip = false;      // gzip level 9 (upload) / gunzip (download)
    bool scramble = false;  // keyed scrambling, after gzip on upload, before gunzip on download
    std::string key;        // scrambling key bytes (non-empty when scramble)
    std::size_t chunk = 8192;
};

// src -> [gzip] -> [scramble] -> dest.  Without a stage the copy keeps the
// source's permission bits and access/modification times.  Answers the
// SHA-256 hex digest of the bytes written to dest.
std::string store(const std::string &src, const std::string &dest, const Codec &codec);

// src -> [unscramble] -> [gunzip] -> dest.  Answers the SHA-256 of the bytes
// read from src; when `expected_sha` is non-empty and differs, throws
// DataError and leaves dest untouched.
std::string fetch(const std::string &src, const std::string &dest, const Codec &codec,
                  const std::string &expected_sha = {});

}  // namespace korvane::core::bytes
