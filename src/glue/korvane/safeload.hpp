// Decoding stored or downloaded pickles without running code: one restricted
// unpickler whose globals come from an allow-list of exact (module, name)
// pairs, checked before anything is imported.  Classes on the list are made
// without their constructors unless calling them is known to be harmless.
#pragma once

#include "korvane/pyclass.hpp"

namespace korvane {

// Which list a stream is decoded against: stored models (numeric types,
// scikit-learn / xgboost estimators, the package's own classes and networks)
// or the serialised entries of a stable-baselines3 agent archive (spaces,
// schedules, policy, buffer, activation and optimiser classes).
enum class DecodeScope { StoredModel, AgentArchive };

// pickle.loads(data) through the allow-list.  `persistent_load`, when given,
// resolves the stream's persistent ids; refusals raise pickle.UnpicklingError.
py::object safe_loads(py::handle data, DecodeScope scope, py::object persistent_load = py::object());

// The `:serialized:` entries of an agent archive's "data" document, each
// decoded with safe_loads(AgentArchive); the map is meant for the agent
// library's `custom_objects`, so the library never unpickles archive bytes.
py::dict agent_archive_objects(py::handle archive);

// cls.load(<archive bytes>, custom_objects=agent_archive_objects(archive), **kwargs).
py::object load_agent(py::handle cls, py::handle archive, py::dict kwargs = py::dict());

// The package's own model format: a zip holding "korvane_model.json", the
// object's pickle "object.pkl" (decoded with safe_loads(StoredModel)), its
// tensors in "tensors.pt" (torch.save, read back with weights_only=True) and
// each xgboost booster as UBJSON in "xgboost/<n>.ubj".  The pickle refers to
// tensors and boosters by persistent ids, so no tensor or booster is pickled.
py::bytes dump_model_pack(py::handle obj);
bool is_model_pack(py::handle data);
py::object load_model_pack(py::handle data);

}  // namespace korvane
