/*
 * Turns an HlsError into one line of display text: a prefix chosen by its kind, then the detail
 * stored with it.
 */
#include "hls/error.hpp"

namespace plugin_hls {

std::string HlsError::to_string() const {
  switch (kind_) {
    // io() leaves the text empty, so the message normally comes from the error code.
    case Kind::Io: return "IO error: " + (text_.empty() ? ec_.message() : text_);
    case Kind::StreamNotFound: return "Stream not found: " + text_;
    case Kind::SegmentNotFound: return "Segment not found: " + text_;
    case Kind::PlaylistNotFound: return "Playlist not found: " + text_;
    case Kind::InvalidRequest: return "Invalid request: " + text_;
    case Kind::Muxer: return "Muxer error: " + text_;
    case Kind::Internal: return "Internal error: " + text_;
  }
  return "Internal error: " + text_;
}

}  // namespace plugin_hls
