// Shared pieces of the storage manager's binding files.
#pragma once

#include "korvane/glue.hpp"
#include "korvane/textio.hpp"

#include <string>

namespace hub {

inline constexpr const char *kModule = "korvane_ai.utils.persistence_hub";

struct Handles {
    py::handle module;
    py::handle manager_cls;
    py::handle path_cls, tempfile, os;
};
Handles &handles();

void def(py::dict &ns, const char *name, const std::string &params, const std::string &call, py::object impl,
         const char *doc);
void log(py::handle self, const char *level, py::handle message);

// The provider registered under `name` when it is a non-empty text, else the
// current one; None when there is none.
py::object find_provider(py::handle self, py::handle name);

// A new empty file in the system temporary directory; its path (pathlib.Path).
py::object new_temp_file();
void remove_quietly(py::handle path);

void init_registry(py::dict &ns);
void init_operations(py::dict &ns);
void init_transfers(py::dict &ns);

}  // namespace hub
