/*
 * Maps the two enums to fixed lowercase or capitalised names held in string literals, so the
 * returned views never dangle.
 */
#include "transport/peer_connection.hpp"

namespace plugin_webrtc::transport {

std::string_view to_string(PeerState s) {
  switch (s) {
    case PeerState::New: return "new";
    case PeerState::Connecting: return "connecting";
    case PeerState::Connected: return "connected";
    case PeerState::Disconnected: return "disconnected";
    case PeerState::Failed: return "failed";
    case PeerState::Closed: return "closed";
  }
  // Reached only by a value outside the listed enumerators.
  return "unknown";
}

std::string_view to_string(MediaKind k) { return k == MediaKind::Audio ? "Audio" : "Video"; }

}  // namespace plugin_webrtc::transport
