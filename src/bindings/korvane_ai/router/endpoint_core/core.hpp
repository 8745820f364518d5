// korvane_ai.router.endpoint_core: BaseRouter, the base of every router of the
// service layer (its web framework router, bearer authentication, request
// utilities).
#pragma once

#include "korvane/glue.hpp"
#include "korvane/web.hpp"

namespace core {

extern py::handle module;    // korvane_ai.router.endpoint_core
extern py::handle logger;    // its logger
extern py::handle security;  // HTTPBearer()
extern py::handle api_router;  // FilteredAPIRouter, the class of every BaseRouter's router

// The identity of the development token: a fixed UUID, so its writes store.
inline constexpr const char *dev_user_id = "00000000-0000-4000-8000-000000000001";

void add_auth(py::handle module_name, py::dict ns);   // auth.cpp
void add_utils(py::handle module_name, py::dict ns);  // utils.cpp
void add_api_router(py::module_ m);                   // routing.cpp

}  // namespace core
