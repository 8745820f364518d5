// korvane_ai.modules.exit_advisor: the close-order decision network.
#pragma once

#include "korvane/glue.hpp"
#include "korvane/torchnn.hpp"

namespace exit_advisor {

namespace tn = korvane::torchnn;

// Names the module imported (focus_layers, config, data_structures) and its logger.
struct Deps {
    py::handle module, CloseOrderDecision, logger;
};
const Deps &deps();

py::object make_decision(py::object self, py::object positions, py::object hook_dispatcher,
                         py::object prediction_id);

}  // namespace exit_advisor
