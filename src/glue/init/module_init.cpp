// Linked into every extension module (korvane_module()): module-wide set-up
// that runs when the module's shared object is loaded, during its import.
#include "common/openmp_env.hpp"
#include "korvane/numbers.hpp"

namespace {

const bool cast_errors_translated = [] {
    korvane::translate_cast_errors();
    return true;
}();

// Before torch or xgboost loads their OpenMP runtime, when the package is
// imported first (plain C: no Python is called here).
const bool openmp_env_settled = [] {
    korvane::core::settle_openmp_env();
    return true;
}();

}  // namespace
