// korvane_ai.utils.save_model: shared declarations of the binding files.
#pragma once

#include "korvane/glue.hpp"

#include "bytes/workdir.hpp"

#include <string>

namespace korvane::saver {

namespace kvb = korvane::core::bytes;

inline constexpr const char *kKeyVariable = "KORVANE_AI_MODEL_SIGNING_KEY";
inline constexpr const char *kSignature = "signature";
inline constexpr const char *kSignatureAlgorithm = "signature_algorithm";

// Work folder names: a save's carries its model id.
inline constexpr const char *kSavePrefix = "save-";
inline constexpr const char *kLoadPrefix = "load-";

// The key as bytes (the saver's signing_key, else the environment), or None.
py::object signing_key(py::object self);
// Adds the signature entries to `meta` when a key is set.
void sign(py::object self, py::dict meta, py::bytes content);
// With a key set, a model without a valid signature raises ValueError.
void verify(py::object self, const std::string &id, py::dict meta, py::bytes content);

// <prefix>/<id>/<leaf>
std::string remote(py::object self, const std::string &id, const char *leaf);

// A work folder of this process named `name`, after the folders of processes
// that have gone were cleared (their saves into this store undone first).  With
// `with_store`, the folder records which store it works for.
kvb::WorkDir begin(py::object self, py::object storage, const std::string &name, bool with_store);
// The save is complete: its stored model stays, whatever becomes of the folder.
void mark_done(const kvb::WorkDir &w);
// Removes what a save of `id` may have stored.
void undo_save(py::object self, py::object storage, const std::string &id);
// The path of `leaf` in the folder, as text.
py::object local_file(const kvb::WorkDir &w, const char *leaf);
// Why `leaf` (of `size` bytes) cannot be fetched into the folder, when the folder is the
// reason: an OSError is raised.  Returns when the folder can take it.
void check_room(const kvb::WorkDir &w, const std::string &id, const char *leaf, long long size);

}  // namespace korvane::saver
