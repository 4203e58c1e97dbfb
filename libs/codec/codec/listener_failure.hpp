#pragma once
// The one form in which a listener reports that it cannot be bound. Like any failed start it ends
// the process; the form keeps the ERROR line the same for every listener.
#include <string>

#include "codec/media_error.hpp"

namespace ostrivel::codec {

// An I/O error carrying the bind failure's text: it reads "io error: {text}", whatever the
// underlying cause (address in use, permission, address not local).
inline MediaError bind_failure(std::string text) { return MediaError(MediaError::Kind::Io, std::move(text)); }

}  // namespace ostrivel::codec
