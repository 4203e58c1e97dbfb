#pragma once
// The one form in which a listener reports that it cannot be bound, and the test the start-up
// applies to every plugin's start failure: such a plugin is left out and reported failed, while
// any other failed start ends the process.
#include <string>

#include "codec/media_error.hpp"

namespace ostrivel::codec {

// An I/O error carrying the bind failure's text: it reads "io error: {text}", whatever the
// underlying cause (address in use, permission, address not local).
inline MediaError bind_failure(std::string text) { return MediaError(MediaError::Kind::Io, std::move(text)); }

// A bind failure, or a network error (the form some listeners still use for one). I/O errors
// that wrap an error code alone are not: they come from files and streams, not from binding.
inline bool is_listener_failure(const MediaError& e) {
  return e.kind() == MediaError::Kind::Network || (e.kind() == MediaError::Kind::Io && !e.text().empty());
}

}  // namespace ostrivel::codec
