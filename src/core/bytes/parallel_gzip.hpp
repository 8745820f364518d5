// Gzip (RFC 1952, one member, level 9) compressed on several threads: the
// input is cut into blocks that are deflated independently, each primed with
// the 32 KiB before it, and joined into one deflate stream (the technique of
// pigz).  Any gzip reader reads the result.
#pragma once

#include "bytes/pipeline.hpp"

#include <cstddef>
#include <string>

namespace korvane::core::bytes {

// src -> gzip (parallel) -> [scramble] -> dest, or src -> scramble -> dest
// when codec.gzip is off.  dest is written through a staging file beside it
// and renamed into place when complete.  threads = 0: one per core, at most 8.
void encode_file(const std::string &src, const std::string &dest, const Codec &codec, unsigned threads = 0);

}  // namespace korvane::core::bytes
