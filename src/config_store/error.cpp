/*
 * Turns a store error into display text, a prefix chosen by kind followed by the message.
 */
#include "config_store/error.hpp"

namespace ostrivel::config_store {

std::string ConfigStoreError::to_string() const {
  switch (kind) {
    case Kind::NotFound: return "config not found: " + message;
    case Kind::KeyExists: return "config key already exists: " + message;
    // This kind and the two hot-reload kinds have fixed texts and drop any message.
    case Kind::ConcurrentModification: return "concurrent modification conflict, refresh and try again";
    case Kind::Validation: return "validation failed: " + message;
    case Kind::Database: return "database error: " + message;
    case Kind::Degraded: return "degraded mode: " + message;
    case Kind::PermissionDenied: return "permission denied: " + message;
    case Kind::Internal: return "internal error: " + message;
    case Kind::Parse: return "parse error: " + message;
    case Kind::Encryption: return "encryption error: " + message;
    case Kind::HotReloadAlreadyRunning: return "hot reload manager is already running";
    case Kind::HotReloadNotRunning: return "hot reload manager is not running";
  }
  // Reached only when kind holds a value outside the enumeration. Leaving out a default case lets
  // compilers warn about a new kind without a text.
  return message;
}

}  // namespace ostrivel::config_store
