// Linked into every extension module (korvane_module()): module-wide set-up
// that runs when the module's shared object is loaded, during its import.
#include "korvane/numbers.hpp"

namespace {

const bool cast_errors_translated = [] {
    korvane::translate_cast_errors();
    return true;
}();

}  // namespace
