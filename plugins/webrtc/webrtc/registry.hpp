#pragma once
// The sessions that answered their offer, by session id. WHIP and WHEP records share one map.
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "webrtc/admission.hpp"
#include "webrtc/session.hpp"

namespace plugin_webrtc {

class WebRtcStatsStore;

struct WebRtcSession {
  std::string session_id;
  std::string stream_path;
  std::string etag;  // quotes included
  std::shared_ptr<WhipSession> whip_state;
  std::shared_ptr<WhepSession> whep_state;
  PeerConnectionPtr peer_connection;
  bool is_publisher = false;
  // The Origin of the page that made it (none for a client that is no browser page).
  std::optional<std::string> origin;
  // The session's place under the session bounds, given back with the last copy of the record.
  std::shared_ptr<SessionTicket> ticket;
};

class WebRtcSessionRegistry {
 public:
  void insert(WebRtcSession session);
  // A copy of the record (handles shared), or none.
  std::optional<WebRtcSession> find(const std::string& id) const;
  std::optional<WebRtcSession> remove(const std::string& id);
  std::size_t size() const;
  std::vector<std::string> ids() const;

 private:
  // Never held while a session closes: closing may unpublish and wait on transport threads.
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, WebRtcSession> sessions_;
};

enum class SessionKind { Push, Play };

// DELETE of a session: removes the record, closes its state outside the registry lock and
// unregisters its statistics. False when no record had the id.
bool teardown_session(WebRtcSessionRegistry& registry, WebRtcStatsStore& stats, const std::string& id,
                      SessionKind kind);

}  // namespace plugin_webrtc
