#pragma once
// The media sessions of the plugin: one record per stream a device sends after answering an
// INVITE, keyed by session id (the INVITE's Call-ID). A monitor removes sessions that have
// received no media for the session time-out, disposes of their publishers and has their RTP
// resources released.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/async/cancellation.hpp"
#include "sip/services.hpp"

namespace plugin_gb28181::session {

using sip::MediaError;
using sip::MediaSession;
using sip::Result;

class SessionManager final : public sip::SessionRegistry {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;
  // Told the id of every session that expired, after its record is gone.
  using ExpiryListener = std::function<boost::asio::awaitable<void>(std::string session_id)>;

  static constexpr std::chrono::seconds kSessionTimeout{300};
  static constexpr std::chrono::seconds kMonitorPeriod{30};

  explicit SessionManager(Now now = &Clock::now, std::chrono::seconds timeout = kSessionTimeout);

  // The device registry lets a session also take media from the device's SIP address, and the
  // stream manager lets expiry end the stream as a BYE would. Both optional; set before use.
  void set_devices(std::shared_ptr<sip::DeviceRegistry> devices) { devices_ = std::move(devices); }
  void set_streams(std::shared_ptr<ostrivel::sdk::StreamManager> streams) { streams_ = std::move(streams); }
  void set_expiry_listener(ExpiryListener l) { on_expired_ = std::move(l); }

  // SessionRegistry. A record replaced by create_session, and a publisher replaced by
  // activate_session, has its old publisher disposed of.
  void create_session(MediaSession s) override;
  std::optional<MediaSession> get_session(const std::string& id) override;
  std::vector<MediaSession> sessions() override;
  Result<void, MediaError> activate_session(const std::string& id, ostrivel::sdk::SharedPublisherHandle publisher) override;
  boost::asio::awaitable<Result<void, MediaError>> remove_session(std::string id) override;

  // Whether a packet from `ip` may feed the session; an allowed packet refreshes its activity.
  enum class Peer : std::uint8_t { Allowed, Refused, NoSession };
  Peer admit(const std::string& id, const boost::asio::ip::address& ip);
  // The device's SIP address, for media that arrives before the session record exists.
  std::optional<boost::asio::ip::address> device_address(const std::string& device_id);
  void update_activity(const std::string& id);
  std::size_t size() const;

  // One pass of the monitor: removes every session silent for more than the time-out and
  // returns their ids (the listener has been told of each).
  boost::asio::awaitable<std::vector<std::string>> expire_idle();
  // Runs expire_idle every kMonitorPeriod, first at once, until the token fires.
  boost::asio::awaitable<void> run_monitor(ostrivel::async::CancellationToken token);

 private:
  struct Entry {
    MediaSession s;
    std::optional<boost::asio::ip::address> device_ip;
  };
  void dispose(const MediaSession& s);

  Now now_;
  std::chrono::seconds timeout_;
  std::shared_ptr<sip::DeviceRegistry> devices_;
  std::shared_ptr<ostrivel::sdk::StreamManager> streams_;
  ExpiryListener on_expired_;
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, Entry> sessions_;
};

}  // namespace plugin_gb28181::session
