#include "main/version.hpp"

namespace ostrivel::main_app {
std::string_view version() { return OSTRIVEL_VERSION; }
}  // namespace ostrivel::main_app
