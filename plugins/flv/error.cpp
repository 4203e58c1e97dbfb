/*
 * Turns an error's kind and stored text into one display string; a closed connection and a failed
 * authentication leave the text out.
 */
#include "flv/error.hpp"

namespace plugin_flv {

std::string FlvError::to_string() const {
  switch (kind_) {
    case Kind::Io: return "IO error: " + text_;
    case Kind::StreamNotFound: return "Stream not found: " + text_;
    case Kind::InvalidRequest: return "Invalid request: " + text_;
    case Kind::ConnectionClosed: return "Connection closed";
    case Kind::Write: return "Write error: " + text_;
    case Kind::AuthenticationFailed: return "Authentication failed";
    case Kind::Internal: return "Internal error: " + text_;
    case Kind::Media: return "Ostrivel error: " + text_;
  }
  // Reached only when the kind holds none of the named values.
  return text_;
}

}  // namespace plugin_flv
