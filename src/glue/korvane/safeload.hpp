// Decoding stored or downloaded pickles without running code: one restricted
// unpickler whose globals come from an allow-list of exact (module, name)
// pairs, checked before anything is imported.  Classes on the list are made
// without their constructors unless calling them is known to be harmless.
#pragma once

#include "korvane/pyclass.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace korvane {

// Which list a stream is decoded against: stored models (numeric types,
// scikit-learn / xgboost estimators, the package's own classes and networks)
// or the serialised entries of a stable-baselines3 agent archive (spaces,
// schedules, policy, buffer, activation and optimiser classes).
enum class DecodeScope { StoredModel, AgentArchive };

// pickle.loads(data) through the allow-list.  `persistent_load`, when given,
// resolves the stream's persistent ids; refusals raise pickle.UnpicklingError.
py::object safe_loads(py::handle data, DecodeScope scope, py::object persistent_load = py::object());

// Zip archives from storage, read with bounds (archives.cpp): all entries of
// one archive together inflate to at most KORVANE_AI_MAX_INFLATED_BYTES
// (default 2 GiB), and an entry above 1 MiB to at most
// KORVANE_AI_MAX_INFLATE_RATIO (default 200) times its stored size; both are
// read at each use and judged before anything is inflated.  Refusals and
// damaged archives raise pickle.UnpicklingError naming `what`.
bool looks_like_archive(py::handle data);           // bytes opening with a zip signature
std::vector<std::string> archive_names(py::handle data);  // empty when not a readable archive
py::dict read_archive(py::handle data, const std::string &what);  // name -> bytes
void check_nested_archive(py::handle data, const std::string &what);  // sizes only (torch's files)
std::uint64_t max_inflated_bytes();

// An agent archive's entries (from read_archive) checked for `cls`: every
// ".pth" entry is one the algorithm saves, its variable map names only the
// algorithm's own variables, and the `:serialized:` entries of its "data"
// document are decoded with safe_loads(AgentArchive) into the map meant for
// the agent library's `custom_objects`, so the library never unpickles
// archive bytes.
py::dict agent_archive_objects(py::handle cls, py::dict entries);

// cls.load(<the checked entries as a new archive>, custom_objects=..., **kwargs).
py::object load_agent(py::handle cls, py::handle archive, py::dict kwargs = py::dict());

// The package's own model format: a zip holding "korvane_model.json", the
// object's pickle "object.pkl" (decoded with safe_loads(StoredModel)), its
// tensors in "tensors.pt" (torch.save, read back with weights_only=True) and
// each xgboost booster as JSON text in "xgboost/<n>.json" (packs written
// before hold UBJSON in "xgboost/<n>.ubj", still read, through a conversion
// to JSON).  The pickle refers to
// tensors and boosters by persistent ids, so no tensor or booster is pickled.
py::bytes dump_model_pack(py::handle obj);
bool is_model_pack(py::handle data);
py::object load_model_pack(py::handle data);

}  // namespace korvane
