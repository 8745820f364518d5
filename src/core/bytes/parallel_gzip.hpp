// Gzip (RFC 1952, one member, level 9) compressed on several threads: the
// input is cut into blocks that are deflated independently, each primed with
// the 32 KiB before it, and joined into one deflate stream (the technique of
// pigz).  Any gzip reader reads the result.
#pragma once

#include "bytes/pipeline.hpp"

#include <cstddef>
#include <string>

namespace korvane::core::bytes {

// in -> gzip (parallel) -> [scramble] -> out, or in -> scramble -> out when
// codec.gzip is off.  threads = 0: one per core, at most 8.
void encode_parallel(int in, const std::string &in_shown, const Sink &out, const Codec &codec, unsigned threads = 0);

// The file forms by path: src encoded into dest (encode_parallel), or src
// decoded into dest (decode), through a staging file beside dest that is
// renamed into place when complete.  dest's directory must exist.
void encode_path(const std::string &src, const std::string &dest, const Codec &codec);
void decode_path(const std::string &src, const std::string &dest, const Codec &codec);

}  // namespace korvane::core::bytes
