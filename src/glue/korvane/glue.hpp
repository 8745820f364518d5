// Everything a binding module usually needs.
#pragma once

#include "korvane/checks.hpp"
#include "korvane/errors.hpp"
#include "korvane/log.hpp"
#include "korvane/once.hpp"
#include "korvane/pyclass.hpp"
#include "korvane/types.hpp"
