// Boosted-tree models travel as JSON text: of xgboost's model readers, its
// JSON text parser holds up against damaged bytes, while its UBJSON reader
// can be made to read out of bounds.  What any reader takes on trust (node
// links, feature and group indices, array lengths) is checked here too.
// Both run before xgboost sees any byte, with bounded depth and output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace korvane::core::bytes {

inline constexpr int kBoosterMaxDepth = 64;

// Accepts one JSON object (RFC 8259, plus the NaN, Infinity and -Infinity
// that xgboost writes for such floats) that opens with `{"`, the only start
// xgboost hands to its text parser, and that describes a tree ensemble whose
// structure is sound (booster_model.cpp).  Throws DataError saying why not.
void check_booster_json(const std::uint8_t *data, std::size_t n);

// UBJSON, as xgboost writes its models (typed arrays included), to compact
// JSON text that check_booster_json accepts: integers stay integers, floats
// always carry a point or an exponent so xgboost reads them back as floats.
// Throws DataError for anything malformed, deeper than kBoosterMaxDepth, or
// whose text would pass `max_out` bytes.
std::string ubjson_to_json(const std::uint8_t *data, std::size_t n, std::size_t max_out);

}  // namespace korvane::core::bytes
