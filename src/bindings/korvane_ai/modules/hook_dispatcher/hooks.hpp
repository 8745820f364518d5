#pragma once

#include "korvane/glue.hpp"
#include "korvane/pydef.hpp"

namespace hooks {

struct Outcome {
    long called = 0;
    long failed = 0;  // callbacks that raised, plus a firing that ended early
};

// Fires every callback registered under `trigger` with a fresh copy of kwargs.
Outcome fire(py::handle self, py::handle trigger, py::dict kwargs);

// Delivers an event to the matching webhooks; same counting.
Outcome deliver(py::handle self, const std::string &event, py::dict data);

void add_registry_ops(py::dict &ns, py::object mod);
void add_webhook_ops(py::module_ &m, py::dict &ns, py::object mod);
py::object new_secret_store();

}  // namespace hooks
