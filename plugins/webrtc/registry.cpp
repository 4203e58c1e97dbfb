#include "webrtc/registry.hpp"

#include <mutex>

#include "base/log.hpp"
#include "webrtc/stats.hpp"

namespace plugin_webrtc {
namespace {
const ostrivel::Logger log{"plugin_webrtc::plugin"};
}

void WebRtcSessionRegistry::insert(WebRtcSession session) {
  std::optional<WebRtcSession> old;
  {
    std::unique_lock lk(mu_);
    auto [it, inserted] = sessions_.try_emplace(session.session_id);
    if (!inserted) old = std::move(it->second);
    it->second = std::move(session);
  }
  // `old` (never expected with random ids) is released here, outside the lock.
}

std::optional<WebRtcSession> WebRtcSessionRegistry::find(const std::string& id) const {
  std::shared_lock lk(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return std::nullopt;
  return it->second;
}

std::optional<WebRtcSession> WebRtcSessionRegistry::remove(const std::string& id) {
  std::unique_lock lk(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return std::nullopt;
  WebRtcSession out = std::move(it->second);
  sessions_.erase(it);
  return out;
}

std::size_t WebRtcSessionRegistry::size() const {
  std::shared_lock lk(mu_);
  return sessions_.size();
}

std::vector<std::string> WebRtcSessionRegistry::ids() const {
  std::shared_lock lk(mu_);
  std::vector<std::string> out;
  for (const auto& [id, s] : sessions_) out.push_back(id);
  return out;
}

bool teardown_session(WebRtcSessionRegistry& registry, WebRtcStatsStore& stats, const std::string& id,
                      SessionKind kind) {
  auto record = registry.remove(id);
  if (!record) return false;
  // Close explicitly rather than waiting for the last handle: a request still holding the state
  // must not keep the peer connection (and its ports and threads) alive.
  if (record->whip_state) record->whip_state->close();
  if (record->whep_state) record->whep_state->close();
  stats.unregister_session(id);
  if (kind == SessionKind::Push) log.info("WHIP session {} deleted", id);
  else log.info("WHEP session {} deleted", id);
  return true;
}

}  // namespace plugin_webrtc
