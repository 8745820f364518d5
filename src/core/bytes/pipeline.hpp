// Byte pipelines of the storage providers, over open file descriptors.  The
// stream forms hand their output to a sink (an object upload, a buffer); the
// file forms write a staging file beside the destination that is renamed into
// place only when complete, so a failure never truncates or half-writes an
// existing file.  Pure C++: callers release the GIL around these.
#pragma once

#include "bytes/fileio.hpp"
#include "bytes/gzip_stream.hpp"

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <string>

namespace korvane::core::bytes {

struct Codec {
    bool gzip = false;      // gzip level 9 (upload) / gunzip (download)
    bool scramble = false;  // keyed scrambling, after gzip on upload, before gunzip on download
    std::string key;        // scrambling key bytes (non-empty when scramble)
    std::size_t chunk = 8192;
};

// in -> [gzip] -> [scramble] -> out, reading `in` to its end.  Answers the
// SHA-256 hex digest of the bytes handed to out.
std::string encode(int in, const std::string &in_shown, const Sink &out, const Codec &codec);

// in -> [unscramble] -> [gunzip] -> out.  Answers the SHA-256 hex digest of
// the bytes read from in.  Data that is not gzip throws DataError.
std::string decode(int in, const std::string &in_shown, const Sink &out, const Codec &codec);

// Where a file form writes: the entry `name` of the open directory `dir`.
struct Target {
    int dir = -1;
    std::string name;     // one path component
    std::string shown;    // the destination as named in messages
    mode_t mode = 0666;   // of the new file, less the umask
    bool copy_mode = true;  // a plain copy carries the source's permission bits (else `mode` stays)
    // A staged file reaches the disk before store_staged answers (its writeback is
    // started as it is written, so the final flush has little left to do).
    bool durable = false;
};

// encode() into the target.  Without a stage the copy keeps the source's
// access/modification times.  Answers the digest of the bytes written.
std::string store(int in, const std::string &in_shown, const Target &out, const Codec &codec);

// The same, written completely into a staging file beside the target and left
// there: the caller renames it into place (commit) when it chooses, e.g.
// together with a file that describes it.  Dropped uncommitted, it is removed.
struct Staged {
    std::unique_ptr<TempFile> file;
    std::string digest;
    void commit(const std::string &name) { file->commit(name); }
};
Staged store_staged(int in, const std::string &in_shown, const Target &out, const Codec &codec);

// decode() into the target.  When `expected_sha` is non-empty and differs from
// the digest of the bytes read, throws ChecksumError and leaves the target
// untouched.  Answers the digest of the bytes read.
std::string fetch(int in, const std::string &in_shown, const Target &out, const Codec &codec,
                  const std::string &expected_sha = {});

}  // namespace korvane::core::bytes
