/*
 * Returns the header's version constant through an ordinary function.
 */
#include "main/version.hpp"

namespace ostrivel::main_app {
std::string_view version() { return kVersion; }
}  // namespace ostrivel::main_app
