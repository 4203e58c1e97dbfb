#include "device/device_manager.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "base/async/fault.hpp"
#include "base/log.hpp"
#include "base/log_repeats.hpp"

namespace plugin_gb28181 {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {
const ostrivel::Logger kLog{"plugin_gb28181::device"};
constexpr std::size_t kMaxAlarms = 100;
constexpr auto kPresenceWriteGap = std::chrono::seconds(5);

// A device sends its information and catalogs as often as it likes: a line once per device and
// kind while it goes on, then counted.
ostrivel::RepeatLog::Keyed& info_lines() {
  static ostrivel::RepeatLog::Keyed lines(1024, std::chrono::seconds(60));
  return lines;
}

std::string lower_trimmed(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string seconds_text(Clock::duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
  std::string t = fmt::format("{}.{:03}", ms / 1000, ms % 1000);
  while (t.back() == '0') t.pop_back();
  return t + "s";
}
}  // namespace

MediaTransport transport_from_text(const std::optional<std::string>& pref, MediaTransport fallback) {
  if (!pref) return fallback;
  auto t = lower_trimmed(*pref);
  if (t == "udp") return MediaTransport::Udp;
  if (t == "tcp_passive" || t == "tcppassive") return MediaTransport::TcpPassive;
  if (t == "tcp_active" || t == "tcpactive") return MediaTransport::TcpActive;
  return fallback;
}

DeviceManager::DeviceManager(asio::any_io_executor ex, std::chrono::seconds heartbeat_timeout, Db db,
                             MediaTransport default_transport)
    : ex_(std::move(ex)), heartbeat_timeout_(heartbeat_timeout), db_(std::move(db)), default_transport_(default_transport) {}

std::optional<GbDevice> DeviceManager::get_device(const std::string& id) {
  std::shared_lock lock(mu_);
  auto it = devices_.find(id);
  if (it == devices_.end()) return std::nullopt;
  return it->second;
}

std::size_t DeviceManager::device_count() {
  std::shared_lock lock(mu_);
  return devices_.size();
}

std::vector<GbDevice> DeviceManager::list_devices() {
  std::shared_lock lock(mu_);
  std::vector<GbDevice> out;
  out.reserve(devices_.size());
  for (const auto& [id, d] : devices_) out.push_back(d);
  return out;
}

void DeviceManager::register_device(GbDevice device) {
  // A device registers again at will (every REGISTER refreshes it): its line once, then counted.
  static ostrivel::RepeatLog::Keyed registering(1024, std::chrono::seconds(60));
  if (registering.first(device.device_id, "registering"))
    kLog.info("Registering device: {} ({})", device.name, device.device_id);
  device.status = DeviceStatus::Online;
  device.heartbeat = Clock::now();
  device.registered_at = std::chrono::system_clock::now();
  GbDevice copy = device;
  {
    std::unique_lock lock(mu_);
    auto id = device.device_id;
    devices_.insert_or_assign(std::move(id), std::move(device));
  }
  persist(std::move(copy));
}

bool DeviceManager::mark_online(const std::string& id) {
  GbDevice copy;
  {
    std::unique_lock lock(mu_);
    auto it = devices_.find(id);
    if (it == devices_.end()) return false;
    auto& d = it->second;
    const auto now = Clock::now();
    d.heartbeat = now;
    // A device may send its keepalives as fast as it likes: an online device's heartbeat reaches
    // its row at most once every few seconds (the registry holds the exact one).
    auto& written = presence_written_[id];
    if (d.status == DeviceStatus::Online && written != Clock::time_point{} && now - written < kPresenceWriteGap)
      return true;
    written = now;
    if (d.status == DeviceStatus::Offline) {
      d.status = DeviceStatus::Online;
      kLog.info("Device {} is back online", id);
    } else if (d.status == DeviceStatus::Registering) {
      d.status = DeviceStatus::Online;
      kLog.info("Device {} is now online", id);
    }
    copy = d;
  }
  persist(std::move(copy), PreferenceWrite::KeepStored, DeviceColumns::Presence);
  return true;
}

bool DeviceManager::remove_device(const std::string& id) {
  std::unique_lock lock(mu_);
  presence_written_.erase(id);
  if (devices_.erase(id) == 0) return false;
  kLog.info("Device {} removed", id);
  delete_row(id);
  return true;
}

Result<void, std::string> DeviceManager::sync_channels(const std::string& id, std::vector<ChannelInfo> channels) {
  GbDevice copy;
  {
    std::unique_lock lock(mu_);
    auto it = devices_.find(id);
    if (it == devices_.end()) return Err(Gb28181Error::device_not_found(id).to_string());
    it->second.channels = std::move(channels);
    if (info_lines().first(id, "channels synced"))
      kLog.info("Device {} channels synced: {} channels", id, it->second.channels.size());
    copy = it->second;
  }
  persist(std::move(copy));
  return {};
}

Result<void, Gb28181Error> DeviceManager::add_channel(const std::string& id, ChannelInfo channel) {
  GbDevice copy;
  {
    std::unique_lock lock(mu_);
    auto it = devices_.find(id);
    if (it == devices_.end()) return Err(Gb28181Error::device_not_found(id));
    auto& list = it->second.channels;
    if (std::any_of(list.begin(), list.end(), [&](const ChannelInfo& c) { return c.channel_id == channel.channel_id; }))
      return Err(Gb28181Error::already_exists(fmt::format("Channel {} in device {}", channel.channel_id, id)));
    kLog.info("Channel added to device {}: channel_id={}", id, channel.channel_id);
    list.push_back(std::move(channel));
    copy = it->second;
  }
  persist(std::move(copy));
  return {};
}

Result<void, Gb28181Error> DeviceManager::remove_channel(const std::string& id, const std::string& channel_id) {
  GbDevice copy;
  {
    std::unique_lock lock(mu_);
    auto it = devices_.find(id);
    if (it == devices_.end()) return Err(Gb28181Error::device_not_found(id));
    auto& list = it->second.channels;
    auto n = std::erase_if(list, [&](const ChannelInfo& c) { return c.channel_id == channel_id; });
    if (n == 0) return Err(Gb28181Error::channel_not_found(channel_id, "device " + id));
    kLog.info("Channel {} removed from device {}", channel_id, id);
    copy = it->second;
  }
  persist(std::move(copy));
  return {};
}

Result<void, std::string> DeviceManager::update_device_info(const std::string& id, std::optional<std::string> name,
                                                            std::optional<std::string> manufacturer,
                                                            std::optional<std::string> model,
                                                            std::optional<std::string> firmware) {
  GbDevice copy;
  {
    std::unique_lock lock(mu_);
    auto it = devices_.find(id);
    if (it == devices_.end()) return Err(Gb28181Error::device_not_found(id).to_string());
    auto& d = it->second;
    if (name) d.name = std::move(*name);
    if (manufacturer) d.manufacturer = std::move(*manufacturer);
    if (model) d.model = std::move(*model);
    if (firmware) d.firmware = std::move(*firmware);
    if (info_lines().first(id, "info updated")) kLog.info("Device {} info updated", id);
    copy = d;
  }
  persist(std::move(copy), PreferenceWrite::KeepStored, DeviceColumns::Info);
  return {};
}

void DeviceManager::add_alarm(const std::string& id, DeviceAlarm alarm) {
  std::unique_lock lock(mu_);
  auto it = devices_.find(id);
  if (it == devices_.end()) return;
  auto& list = it->second.alarms;
  if (list.size() >= kMaxAlarms) list.erase(list.begin());
  list.push_back(std::move(alarm));
}

void DeviceManager::set_media_transport(const std::string& id, std::optional<std::string> pref) {
  std::unique_lock lock(mu_);
  auto it = devices_.find(id);
  if (it != devices_.end()) it->second.media_transport = std::move(pref);
}

MediaTransport DeviceManager::get_media_transport(const std::string& id) {
  std::shared_lock lock(mu_);
  auto it = devices_.find(id);
  if (it == devices_.end()) return default_transport_;
  return effective_transport(it->second);
}

MediaTransport DeviceManager::effective_transport(const GbDevice& d) const {
  if (d.media_transport) return transport_from_text(d.media_transport, default_transport_);
  if (transport_configured_) return default_transport_;
  return transport_from_text(d.learned_transport, default_transport_);
}

// ---- background writes, in order per device ----

void DeviceManager::persist(GbDevice copy, PreferenceWrite pref, DeviceColumns columns) {
  if (!db_) return;
  auto id = copy.device_id;
  enqueue(id, Job{Job::Kind::Save, std::move(copy), pref, columns});
}

void DeviceManager::delete_row(const std::string& id) {
  if (!db_) return;
  Job j;
  j.kind = Job::Kind::Delete;
  j.device.device_id = id;
  enqueue(id, std::move(j));
}

void DeviceManager::enqueue(const std::string& id, Job job) {
  bool fresh = false;
  {
    std::lock_guard lock(jobs_mu_);
    auto [it, made] = jobs_.try_emplace(id);
    fresh = made;
    auto& q = it->second;
    // A save that has not started yet is superseded by a later save of the same device.
    // The later copy holds every change of the earlier one, so it writes the columns of both.
    if (job.kind == Job::Kind::Save && !q.empty() && q.back().kind == Job::Kind::Save && q.back().pref == job.pref &&
        q.size() > 1) {
      job.columns = job.columns | q.back().columns;
      q.back() = std::move(job);
    } else
      q.push_back(std::move(job));
  }
  // Posted, never run inline: callers may hold the registry lock the drain takes.
  if (fresh) {
    asio::post(ex_, [self = shared_from_this(), id] { asio::co_spawn(self->ex_, self->drain(id), ostrivel::async::report_faults("GB28181 device queue")); });
  }
}

asio::awaitable<void> DeviceManager::drain(std::string id) {
  auto self = shared_from_this();
  for (;;) {
    Job job;
    {
      std::lock_guard lock(jobs_mu_);
      auto it = jobs_.find(id);
      if (it == jobs_.end() || it->second.empty()) {
        if (it != jobs_.end()) jobs_.erase(it);
        co_return;
      }
      job = it->second.front();
    }
    if (job.kind == Job::Kind::Delete) {
      co_await repository::delete_by_device_id(db_, id);
    } else {
      // Only the columns the change touched when the row is there; the channel list stays as stored.
      bool written = false;
      if (job.columns != DeviceColumns::All) {
        auto u = co_await update_device_columns(db_, job.device, job.columns);
        written = u && *u;
      }
      if (!written) co_await save_whole(job);
    }
    std::lock_guard lock(jobs_mu_);
    auto it = jobs_.find(id);
    if (it != jobs_.end() && !it->second.empty()) it->second.pop_front();
  }
}

asio::awaitable<void> DeviceManager::save_whole(const Job& job) {
  const auto& id = job.device.device_id;
  bool had_pref = job.device.media_transport.has_value();
  auto r = co_await persist_device(db_, job.device, job.pref);
  if (!r) {
    kLog.warn("gb28181 persist device {} failed: {}", id, r.error().to_string());
  } else if (!had_pref && *r) {
    // A device that registered without a preference takes the one stored for it.
    std::unique_lock lock(mu_);
    auto it = devices_.find(id);
    if (it != devices_.end() && !it->second.media_transport) it->second.media_transport = *r;
  }
}

asio::awaitable<void> DeviceManager::flush_writes() {
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer t(executor);
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard lock(jobs_mu_);
      if (jobs_.empty()) co_return;
    }
    t.expires_after(std::chrono::milliseconds(10));
    co_await t.async_wait(asio::use_awaitable);
  }
}

// ---- database-backed operations ----

asio::awaitable<std::vector<GbDevice>> DeviceManager::list_all_devices() {
  auto out = list_devices();
  if (!db_) co_return out;
  auto ok = co_await repository::ensure_table_exists(db_);
  if (!ok) {
    kLog.warn("gb28181_devices ensure_table_exists: {}", ok.error().to_string());
    co_return out;
  }
  auto rows = co_await repository::find_all(db_);
  if (!rows) {
    kLog.warn("gb28181 find_all: {}", rows.error().to_string());
    co_return out;
  }
  std::vector<std::string> ids;
  for (const auto& d : out) ids.push_back(d.device_id);
  for (const auto& r : *rows) {
    if (std::find(ids.begin(), ids.end(), r.device_id) != ids.end()) continue;
    if (auto d = r.into_device()) out.push_back(std::move(*d));
  }
  co_return out;
}

asio::awaitable<std::optional<GbDevice>> DeviceManager::load_from_db(std::string id) {
  if (auto d = get_device(id)) co_return d;
  if (!db_) co_return std::nullopt;
  co_await repository::ensure_table_exists(db_);
  auto r = co_await repository::find_by_device_id(db_, id);
  if (!r || !*r) co_return std::nullopt;
  co_return (*r)->into_device();
}

asio::awaitable<bool> DeviceManager::delete_device(std::string id) {
  if (remove_device(id)) co_return true;
  if (!db_) co_return false;
  auto r = co_await repository::find_by_device_id(db_, id);
  if (!r || !*r) co_return false;
  auto d = co_await repository::delete_by_device_id(db_, id);
  co_return static_cast<bool>(d);
}

asio::awaitable<std::optional<std::string>> DeviceManager::stored_media_transport(std::string id) {
  if (!db_) co_return std::nullopt;
  co_await repository::ensure_table_exists(db_);
  auto r = co_await repository::find_by_device_id(db_, id);
  if (!r || !*r || !(*r)->media_transport) co_return std::nullopt;
  auto t = lower_trimmed(*(*r)->media_transport);
  if (t.empty()) co_return std::nullopt;
  co_return t;
}

asio::awaitable<Result<void, MediaError>> DeviceManager::persist_media_transport(std::string id,
                                                                                std::optional<std::string> pref) {
  if (!db_) co_return Err(MediaError::config("database pool not configured"));
  if (auto d = get_device(id)) {
    // The device's own (possibly cleared) preference is what the row must hold now.
    persist(std::move(*d), PreferenceWrite::Clear);
    co_return Result<void, MediaError>{};
  }
  auto ok = co_await repository::ensure_table_exists(db_);
  if (!ok) co_return Err(ok.error());
  auto now = std::chrono::system_clock::now();
  auto found = co_await repository::find_by_device_id(db_, id);
  if (!found) co_return Err(found.error());
  if (*found) {
    auto r = **found;
    r.media_transport = std::move(pref);
    r.updated_at = now;
    co_return co_await repository::update_device(db_, std::move(r));
  }
  auto r = DeviceRecord::make_default();
  r.device_id = id;
  r.status = "offline";
  r.ip = "0.0.0.0";
  r.media_transport = std::move(pref);
  co_return co_await repository::insert_device(db_, std::move(r));
}

asio::awaitable<Result<DeviceManager::Provisioned, MediaError>> DeviceManager::provision_device(Provision p) {
  if (!db_) co_return Err(MediaError::config("database pool not configured"));
  auto ok = co_await repository::ensure_table_exists(db_);
  if (!ok) co_return Err(ok.error());
  auto found = co_await repository::find_by_device_id(db_, p.device_id);
  if (!found) co_return Err(found.error());
  if (*found) co_return Provisioned::AlreadyStored;
  auto r = DeviceRecord::make_default();
  r.device_id = std::move(p.device_id);
  r.name = std::move(p.name);
  r.manufacturer = std::move(p.manufacturer);
  r.model = std::move(p.model);
  r.firmware = std::move(p.firmware);
  r.ip = p.ip ? std::move(*p.ip) : "0.0.0.0";
  r.port = p.port.value_or(5060);
  r.status = "offline";
  if (p.media_transport) {
    auto t = lower_trimmed(*p.media_transport);
    if (!t.empty()) r.media_transport = std::move(t);
  }
  auto ins = co_await repository::insert_device(db_, std::move(r));
  if (!ins) co_return Err(ins.error());
  co_return Provisioned::Inserted;
}

// ---- heartbeat monitor ----

void DeviceManager::heartbeat_tick(Clock::time_point now) {
  std::vector<std::pair<std::string, Clock::duration>> went_offline;
  std::vector<GbDevice> to_store;
  std::vector<std::string> to_remove;
  const Clock::duration timeout = heartbeat_timeout_;
  // Five time-outs, saturated: a huge configured time-out must not wrap around.
  const Clock::duration removal = timeout > Clock::duration::max() / 5 ? Clock::duration::max() : timeout * 5;
  {
    std::unique_lock lock(mu_);
    for (auto& [id, d] : devices_) {
      Clock::duration elapsed = now > d.heartbeat ? now - d.heartbeat : Clock::duration::zero();
      if (d.status == DeviceStatus::Online && elapsed > timeout) {
        d.status = DeviceStatus::Offline;
        went_offline.emplace_back(id, elapsed);
        to_store.push_back(d);
      }
      if (d.status == DeviceStatus::Offline && elapsed > removal) to_remove.push_back(id);
    }
  }
  for (const auto& [id, elapsed] : went_offline)
    kLog.warn("Device {} heartbeat timeout (elapsed: {}), marked as offline", id, seconds_text(elapsed));
  for (auto& d : to_store) persist(std::move(d), PreferenceWrite::KeepStored, DeviceColumns::Presence);
  if (to_remove.empty()) return;
  std::unique_lock lock(mu_);
  for (const auto& id : to_remove) {
    devices_.erase(id);
    presence_written_.erase(id);
    kLog.info("Device {} removed after extended offline period", id);
    delete_row(id);
  }
}

asio::awaitable<void> heartbeat_monitor(std::weak_ptr<DeviceManager> devices) {
  auto first = devices.lock();
  if (!first) co_return;
  kLog.info("Device heartbeat monitor started (timeout: {}s)", first->heartbeat_timeout().count());
  first.reset();
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  auto next = Clock::now();
  for (;;) {
    auto d = devices.lock();
    if (!d) co_return;
    d->heartbeat_tick(Clock::now());
    d.reset();
    next += std::chrono::seconds(10);
    timer.expires_at(next);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
  }
}

}  // namespace plugin_gb28181
