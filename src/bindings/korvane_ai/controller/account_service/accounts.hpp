// korvane_ai.controller.account_service: UserController over UserModel.
#pragma once

#include "korvane/glue.hpp"
#include "korvane/service.hpp"

namespace accounts {

extern py::handle user_model;  // model.account_records.UserModel

inline std::string text(py::handle v) { return py::str(v).cast<std::string>(); }

void add_profile(py::handle module_name, py::dict ns);  // profile.cpp: login, registration, profile, password
void add_profile_changes(py::handle module_name, py::dict ns);  // profile.cpp: profile and password
void add_admin_reads(py::handle module_name, py::dict ns);      // admin.cpp: lookup and listing
void add_admin(py::handle module_name, py::dict ns);    // admin.cpp: lookup, listing, state, deletion, statistics

}  // namespace accounts
