// korvane_ai.modules.agent_zoo: shared declarations of the binding files.
#pragma once

#include "korvane/glue.hpp"

#include <string>

namespace korvane::zoo {

inline const char *const kLoggerName = "korvane_ai.modules.agent_zoo";

// The algorithm table in dispatch order; `contrib` marks the sb3-contrib ones.
struct Algorithm {
    const char *name;
    bool contrib;
};
inline constexpr Algorithm kAlgorithms[] = {{"PPO", false},  {"DQN", false}, {"SAC", false},  {"A2C", false},
                                            {"TD3", false},  {"TRPO", true}, {"QRDQN", true}};

py::module_ zoo_module();
// Module-level class of that table entry (None when its package did not import).
py::object algorithm_class(const Algorithm &a);
const Algorithm *find_algorithm(const std::string &upper_name);
// "Stable-Baselines3 not available: <err>; contrib: <err>"
std::string availability_text();
// The instance's logger attribute.
py::object logger_of(py::handle self);

void fill_lifecycle(py::dict ns);  // __init__, create, load, train
void fill_predict(py::dict ns);    // predict_action, _calculate_confidence, cleanup, get_model, save_model
void fill_state(py::dict ns);      // __getstate__, __setstate__

}  // namespace korvane::zoo
