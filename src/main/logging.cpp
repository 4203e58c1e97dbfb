/*
 * Turns a level word into a LogLevel by plain comparisons in turn, so an unknown word cannot fail
 * the caller.
 */
#include "main/logging.hpp"

namespace ostrivel::main_app {

LogLevel log_level_from_text(std::string_view t) {
  if (t == "trace") return LogLevel::trace;
  if (t == "debug") return LogLevel::debug;
  if (t == "info") return LogLevel::info;
  if (t == "warn" || t == "warning") return LogLevel::warn;
  if (t == "error") return LogLevel::error;
  return LogLevel::info;
}

}  // namespace ostrivel::main_app
