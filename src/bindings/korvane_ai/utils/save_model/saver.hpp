// korvane_ai.utils.save_model: shared declarations of the binding files.
#pragma once

#include "korvane/glue.hpp"

#include <string>

namespace korvane::saver {

inline constexpr const char *kKeyVariable = "KORVANE_AI_MODEL_SIGNING_KEY";
inline constexpr const char *kSignature = "signature";
inline constexpr const char *kSignatureAlgorithm = "signature_algorithm";

// The key as bytes (the saver's signing_key, else the environment), or None.
py::object signing_key(py::object self);
// Adds the signature entries to `meta` when a key is set.
void sign(py::object self, py::dict meta, py::bytes content);
// With a key set, a model without a valid signature raises ValueError.
void verify(py::object self, const std::string &id, py::dict meta, py::bytes content);

}  // namespace korvane::saver
