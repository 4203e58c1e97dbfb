/*
 * Keeps the media sessions in one map behind a shared mutex and takes each record from creation
 * through activation to removal or expiry. Methods that drop a record or publisher move it out
 * under the lock and dispose of it once the lock is released, so publisher and stream calls do not
 * hold up the table. Packets passing admit stamp last_activity, which expire_idle later measures
 * against the same now_ clock. The registry, stream manager and listener pointers are read without
 * the lock, so they must not be changed while sessions are in use.
 */
#include "session/session_manager.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <mutex>

#include "base/log.hpp"
#include "sdk/media/publisher_handle.hpp"

namespace plugin_gb28181::session {

namespace asio = boost::asio;

namespace {
const ostrivel::Logger kLog{"plugin_gb28181::session"};

}  // namespace

SessionManager::SessionManager(Now now, std::chrono::seconds timeout) : now_(std::move(now)), timeout_(timeout) {}

// Callers must have released mu_. A session that was never activated has no publisher and needs no
// work here.
void SessionManager::dispose(const MediaSession& s) {
  if (!s.publisher) return;
  s.publisher->read()->dispose();
  kLog.info("Cleaned up publisher for session {}", s.call_id);
}

// Empty when no registry is set or the device is unknown; admit then has only the session's RTP
// address to compare with.
std::optional<boost::asio::ip::address> SessionManager::device_address(const std::string& device_id) {
  if (!devices_) return std::nullopt;
  auto d = devices_->get_device(device_id);
  if (!d) return std::nullopt;
  return d->sip_addr.address();
}

void SessionManager::create_session(MediaSession s) {
  kLog.info("Creating GB28181 session: {} (stream: {})", s.call_id, s.stream_path);
  auto t = now_();
  // Creation counts as activity, so a session that never receives a packet still expires one
  // time-out later. The caller's times, state and publisher are overwritten, and the state stays 0
  // until activate_session sets it to 1.
  s.created_at = s.last_activity = t;
  s.state = 0;
  s.publisher.reset();
  Entry e;
  // Looked up before s is moved from and before mu_ is taken. The address is fixed here: a later
  // change in the registry does not reach this session.
  e.device_ip = device_address(s.device_id);
  e.s = std::move(s);
  std::optional<MediaSession> replaced;
  {
    std::unique_lock lock(mu_);
    auto key = e.s.call_id;
    if (auto it = sessions_.find(key); it != sessions_.end()) replaced = std::move(it->second.s);
    sessions_[key] = std::move(e);
  }
  // A replaced record's stream would otherwise stay published with nobody feeding it.
  if (replaced) dispose(*replaced);
}

// Returns a copy that can be read without the lock; changing its fields does not change the table.
std::optional<MediaSession> SessionManager::get_session(const std::string& id) {
  std::shared_lock lock(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return std::nullopt;
  return it->second.s;
}

std::vector<MediaSession> SessionManager::sessions() {
  std::shared_lock lock(mu_);
  std::vector<MediaSession> out;
  out.reserve(sessions_.size());
  for (const auto& [k, v] : sessions_) out.push_back(v.s);
  return out;
}

std::size_t SessionManager::size() const {
  std::shared_lock lock(mu_);
  return sessions_.size();
}

// Leaves last_activity alone, so the time-out keeps running from creation or the last recorded
// activity.
Result<void, MediaError> SessionManager::activate_session(const std::string& id,
                                                          ostrivel::sdk::SharedPublisherHandle publisher) {
  ostrivel::sdk::SharedPublisherHandle old;
  {
    std::unique_lock lock(mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return sip::Err(MediaError::session("Session not found: " + id));
    old = std::exchange(it->second.s.publisher, std::move(publisher));
    // Activating with the publisher already in place makes old and new the same handle; clearing
    // old keeps the live publisher from being disposed of below.
    if (old == it->second.s.publisher) old.reset();
    it->second.s.state = 1;
  }
  kLog.info("Session {} is now active", id);
  if (old) old->read()->dispose();
  return {};
}

// The id is taken by value because a coroutine may run after the caller's string is gone. Unlike
// expire_idle, this neither unpublishes the stream nor calls the expiry listener.
asio::awaitable<Result<void, MediaError>> SessionManager::remove_session(std::string id) {
  std::optional<MediaSession> gone;
  {
    std::unique_lock lock(mu_);
    auto it = sessions_.find(id);
    if (it != sessions_.end()) {
      gone = std::move(it->second.s);
      sessions_.erase(it);
    }
  }
  if (!gone) co_return sip::Err(MediaError::session("Session not found: " + id));
  dispose(*gone);
  kLog.info("Session {} terminated", id);
  co_return Result<void, MediaError>{};
}

SessionManager::Peer SessionManager::admit(const std::string& id, const asio::ip::address& ip) {
  // Exclusive rather than shared, since an allowed packet writes last_activity.
  std::unique_lock lock(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return Peer::NoSession;
  const auto& e = it->second;
  const bool ok = (!e.s.rtp_addr.address().is_unspecified() && e.s.rtp_addr.address() == ip) ||
                  (e.device_ip && *e.device_ip == ip);
  if (!ok) return Peer::Refused;
  it->second.s.last_activity = now_();
  return Peer::Allowed;
}

void SessionManager::update_activity(const std::string& id) {
  std::unique_lock lock(mu_);
  if (auto it = sessions_.find(id); it != sessions_.end()) it->second.s.last_activity = now_();
}

asio::awaitable<std::vector<std::string>> SessionManager::expire_idle() {
  const auto now = now_();
  std::vector<std::string> ids;
  {
    std::shared_lock lock(mu_);
    for (const auto& [id, e] : sessions_) {
      const auto last = e.s.last_activity;
      // A packet may be stamped after now was read, so a later last counts as no silence. With a
      // 300 s time-out, 300 s of silence stays and 301 s expires.
      const auto idle = now > last ? now - last : Clock::duration::zero();
      if (idle > timeout_) ids.push_back(id);
    }
  }
  if (ids.empty()) co_return ids;
  std::vector<MediaSession> gone;
  {
    std::unique_lock lock(mu_);
    for (const auto& id : ids) {
      auto it = sessions_.find(id);
      // The lock was released between the two passes, so another caller may already have removed
      // the session.
      if (it == sessions_.end()) continue;
      gone.push_back(std::move(it->second.s));
      sessions_.erase(it);
    }
  }
  std::vector<std::string> out;
  for (auto& s : gone) {
    dispose(s);
    // Without a publisher the session was never activated, so there is no stream of its own to
    // unpublish.
    if (s.publisher && streams_) streams_->unpublish(s.stream_path);
    kLog.warn("Session {} expired due to inactivity", s.call_id);
    // Its port and receiver would otherwise outlive it.
    if (on_expired_) co_await on_expired_(s.call_id);
    out.push_back(s.call_id);
  }
  co_return out;
}

asio::awaitable<void> SessionManager::run_monitor(ostrivel::async::CancellationToken token) {
  auto ex = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(ex);
  // The token may fire on another thread, and a timer must not be used from two threads at once,
  // so the cancel is posted to the coroutine's executor. The shared pointer keeps the timer alive
  // if that post runs after the coroutine has ended.
  auto reg = token.on_cancel([timer, ex] { asio::post(ex, [timer] { timer->cancel(); }); });
  while (!token.is_cancelled()) {
    co_await expire_idle();
    timer->expires_after(kMonitorPeriod);
    boost::system::error_code ec;
    // Cancelling the timer completes the wait with an error; redirecting it to ec avoids an
    // exception and lets the loop condition end the monitor.
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  kLog.info("Session monitor cancelled");
}

}  // namespace plugin_gb28181::session
