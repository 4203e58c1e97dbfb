/*
 * Keeps devices, RTP port assignments and media sessions in process memory, in maps keyed by
 * device id, session id and Call-ID. Each registry guards its own maps with its own mutex, and
 * lookups hand out copies, so changing a returned device or session does not alter the stored one.
 * Nothing here links the registries: removing a device leaves its sessions and ports alone, and
 * ending a session does not free its port. Callers make those calls separately.
 */
#include "sip/services.hpp"

#include "base/log.hpp"
#include "base/log_repeats.hpp"

namespace plugin_gb28181::sip {

namespace {
const ostrivel::Logger kLog{"plugin_gb28181::device"};

// A device registers again at will (every REGISTER refreshes it): its line once, then counted.
ostrivel::RepeatLog::Keyed& registering_lines() {
  // Built on first use and shared by all registries of the process, so the repeat counts outlive
  // any one of them.
  static ostrivel::RepeatLog::Keyed lines(1024, std::chrono::seconds(60));
  return lines;
}
}

std::size_t MemoryDeviceRegistry::device_count() {
  std::lock_guard l(mu_);
  return devices_.size();
}

std::optional<GbDevice> MemoryDeviceRegistry::get_device(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = devices_.find(id);
  if (it == devices_.end()) return std::nullopt;
  return it->second;
}

// Replaces the whole record under the id: channels and alarms of an earlier registration survive
// only if the caller carried them over in `device`. Status and both times are set here, whatever
// the caller filled in.
void MemoryDeviceRegistry::register_device(GbDevice device) {
  if (registering_lines().first(device.device_id, "registering"))
    kLog.info("Registering device: {} ({})", device.name, device.device_id);
  device.status = DeviceStatus::Online;
  device.heartbeat = std::chrono::steady_clock::now();
  device.registered_at = std::chrono::system_clock::now();
  std::lock_guard lock(mu_);
  auto id = device.device_id;
  devices_[id] = std::move(device);
}

// True means the id is known, not that its status changed: the heartbeat is refreshed either way,
// and only Offline and Registering turn into Online.
bool MemoryDeviceRegistry::mark_online(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = devices_.find(id);
  if (it == devices_.end()) return false;
  it->second.heartbeat = std::chrono::steady_clock::now();
  if (it->second.status == DeviceStatus::Offline) {
    it->second.status = DeviceStatus::Online;
    kLog.info("Device {} is back online", id);
  } else if (it->second.status == DeviceStatus::Registering) {
    it->second.status = DeviceStatus::Online;
    kLog.info("Device {} is now online", id);
  }
  return true;
}

bool MemoryDeviceRegistry::remove_device(const std::string& id) {
  std::lock_guard lock(mu_);
  if (devices_.erase(id) == 0) return false;
  kLog.info("Device {} removed", id);
  return true;
}

Result<void, std::string> MemoryDeviceRegistry::sync_channels(const std::string& id, std::vector<ChannelInfo> channels) {
  std::lock_guard lock(mu_);
  auto it = devices_.find(id);
  if (it == devices_.end()) return Err(std::string("device not found: " + id));
  // Logged before the move below, which would leave no dependable size to report.
  kLog.info("Device {} channels synced: {} channels", id, channels.size());
  // The new list replaces the old one instead of merging with it, so an empty one clears the
  // channels.
  it->second.channels = std::move(channels);
  return {};
}

Result<void, std::string> MemoryDeviceRegistry::update_device_info(const std::string& id, std::optional<std::string> name,
                                                                   std::optional<std::string> manufacturer,
                                                                   std::optional<std::string> model,
                                                                   std::optional<std::string> firmware) {
  std::lock_guard lock(mu_);
  auto it = devices_.find(id);
  if (it == devices_.end()) return Err(std::string("device not found: " + id));
  auto& d = it->second;
  // An absent value keeps what is stored; a present but empty string overwrites it.
  if (name) d.name = *name;
  if (manufacturer) d.manufacturer = *manufacturer;
  if (model) d.model = *model;
  if (firmware) d.firmware = *firmware;
  kLog.info("Device {} info updated", id);
  return {};
}

void MemoryDeviceRegistry::add_alarm(const std::string& id, DeviceAlarm alarm) {
  std::lock_guard lock(mu_);
  auto it = devices_.find(id);
  if (it == devices_.end()) return;
  auto& list = it->second.alarms;
  list.push_back(std::move(alarm));
  // Keeps the newest 100: the 101st alarm pushes out the one at the front, the oldest.
  if (list.size() > 100) list.erase(list.begin());
}

boost::asio::awaitable<Result<std::uint16_t, MediaError>> MemoryRtpPorts::allocate_port(std::string session_id,
                                                                                        MediaTransport) {
  // The lock is held to the end of the coroutine, which is sound only while no co_await follows: a
  // std::mutex must be unlocked by the thread that locked it.
  std::lock_guard lock(mu_);
  // Asking again for the same session returns the port it already holds instead of using up a
  // second one.
  if (auto it = by_session_.find(session_id); it != by_session_.end()) co_return it->second;
  // Takes the lowest free port: for 30000 to 30002 with 30000 and 30002 in use, it gives 30001.
  // The counter is 32 bits wide because a 16-bit one would wrap to 0 after 65535 and never pass a
  // `max_` of 65535.
  for (std::uint32_t p = min_; p <= max_; ++p) {
    auto port = static_cast<std::uint16_t>(p);
    if (used_.insert(port).second) {
      by_session_[session_id] = port;
      co_return port;
    }
  }
  co_return Err(MediaError::internal("No available RTP ports in configured range"));
}

boost::asio::awaitable<void> MemoryRtpPorts::release_session(std::string session_id) {
  std::lock_guard lock(mu_);
  // An unknown or already released session is ignored, so releasing twice is harmless. Both
  // containers must change together, or the port would stay marked as used with no session to free
  // it.
  if (auto it = by_session_.find(session_id); it != by_session_.end()) {
    used_.erase(it->second);
    by_session_.erase(it);
  }
  co_return;
}

std::size_t MemoryRtpPorts::allocated() const {
  std::lock_guard lock(mu_);
  return by_session_.size();
}

std::optional<std::uint16_t> MemoryRtpPorts::port_of(const std::string& session_id) const {
  std::lock_guard lock(mu_);
  auto it = by_session_.find(session_id);
  if (it == by_session_.end()) return std::nullopt;
  return it->second;
}

void MemorySessionRegistry::create_session(MediaSession s) {
  kLog.info("Creating GB28181 session: {} (stream: {})", s.call_id, s.stream_path);
  std::lock_guard lock(mu_);
  auto key = s.call_id;
  // A session already stored under this Call-ID is overwritten.
  sessions_[key] = std::move(s);
}

std::optional<MediaSession> MemorySessionRegistry::get_session(const std::string& call_id) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(call_id);
  if (it == sessions_.end()) return std::nullopt;
  return it->second;
}

std::vector<MediaSession> MemorySessionRegistry::sessions() {
  std::lock_guard lock(mu_);
  std::vector<MediaSession> out;
  for (const auto& [k, v] : sessions_) out.push_back(v);
  return out;
}

Result<void, MediaError> MemorySessionRegistry::activate_session(const std::string& call_id,
                                                                ostrivel::sdk::SharedPublisherHandle publisher) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(call_id);
  if (it == sessions_.end()) return Err(MediaError::session("Session not found: " + call_id));
  // Publisher and state change under one lock, so a copy taken by get_session never shows an
  // active state without the publisher given here.
  it->second.publisher = std::move(publisher);
  it->second.state = 1;
  kLog.info("Session {} is now active", call_id);
  return {};
}

boost::asio::awaitable<Result<void, MediaError>> MemorySessionRegistry::remove_session(std::string call_id) {
  std::lock_guard lock(mu_);
  // A second removal of the same call gets the error. Copies handed out earlier stay usable and
  // keep their share of the sink.
  if (sessions_.erase(call_id) == 0) co_return Err(MediaError::session("Session not found: " + call_id));
  kLog.info("Session {} terminated", call_id);
  co_return Result<void, MediaError>{};
}

}  // namespace plugin_gb28181::sip
