// Shared declarations of the service_locator module's source files.
#pragma once

#include "korvane/glue.hpp"
#include "korvane/runtime.hpp"

namespace service_locator {

struct Handles {
    py::handle module;
    py::handle ServiceRegistration, DependencyContainer;
    py::handle transient, singleton, scoped;  // ServiceLifetime members
};
extern Handles H;

// Fill the DependencyContainer class namespace.
void init_container(py::dict ns);

}  // namespace service_locator
