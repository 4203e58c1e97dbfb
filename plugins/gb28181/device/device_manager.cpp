/*
 * Keeps the registry of devices in memory and mirrors it to the database in the background.
 * Changes are made under mu_, and a copy of the device then goes to a job queue of its own id,
 * which one coroutine at a time drains, so the writes of a device keep their order. Beside the
 * devices it counts what each network source holds, which make_room uses to choose a device to
 * drop. Keepalives and device information are written at most once per gap, and heartbeat_tick
 * marks silent devices offline, flushes waiting information and removes those silent for long.
 * Where both locks are needed, mu_ is taken before jobs_mu_.
 */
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
#include "sdk/network/source_key.hpp"

namespace plugin_gb28181 {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {
const ostrivel::Logger kLog{"plugin_gb28181::device"};
constexpr std::size_t kMaxAlarms = 100;
// Spaces out the presence writes and the information writes of a device, each with its own clock.
constexpr auto kPresenceWriteGap = std::chrono::seconds(5);

// The key under which held_ counts a device. It follows from the address, so a device must be
// counted out with its old address before a new one takes its place.
std::string source_of(const GbDevice& d) {
  return ostrivel::sdk::network::source_share_key(d.sip_addr.address().to_string());
}

// A field that was not given counts as equal, so a call with no fields at all changes nothing.
bool same_info(const GbDevice& d, const std::optional<std::string>& name, const std::optional<std::string>& manufacturer,
               const std::optional<std::string>& model, const std::optional<std::string>& firmware) {
  return (!name || *name == d.name) && (!manufacturer || *manufacturer == d.manufacturer) && (!model || *model == d.model) &&
         (!firmware || *firmware == d.firmware);
}

std::string lower_trimmed(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  std::string out(s);
  // The cast matters: std::tolower is undefined for a negative char, which a byte above 127 can
  // be.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// 90000 ms gives "90s" and 90250 ms gives "90.25s". The loop that strips zeros stops before the
// point, because whole seconds have returned already.
std::string seconds_text(Clock::duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
  std::string t = fmt::format("{}.{:03}", ms / 1000, ms % 1000);
  while (t.back() == '0') t.pop_back();
  return t + "s";
}
}  // namespace

// Takes mu_ exclusively, so it must not be called with that lock held; persist calls it and passes
// the same rule on to its callers.
void DeviceManager::note_preference(const std::string& id) {
  std::unique_lock lock(mu_);
  with_preference_.insert(id);
}

// Counts by network source and kind, not by device id, so devices behind one source share a line.
bool DeviceManager::first_line(const GbDevice& d, std::string_view kind) { return lines_.first(source_of(d), kind); }

// Case and surrounding blanks do not matter: " TCP_Passive " gives TcpPassive. A missing or
// unknown text gives the fallback, not an error.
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

// Returns a copy, so the caller holds nothing that points into the map once the lock is gone.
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
  if (first_line(device, "registering")) kLog.info("Registering device: {} ({})", device.name, device.device_id);
  device.status = DeviceStatus::Online;
  device.heartbeat = Clock::now();
  device.registered_at = std::chrono::system_clock::now();
  // The original is moved into the registry below; this copy goes to the database.
  GbDevice copy = device;
  {
    std::unique_lock lock(mu_);
    auto id = device.device_id;
    // A device that registers again is replaced whole, so its old entry leaves the counts first.
    // If it held 16 channels and comes back with none from another address, the old source loses
    // one device and 16 channels and the new one gains one device.
    if (auto it = devices_.find(id); it != devices_.end()) count_out(it->second);
    count_in(device);
    devices_.insert_or_assign(std::move(id), std::move(device));
  }
  // Called after the lock is released, because persist may take mu_ itself to note the preference.
  persist(std::move(copy));
}

bool DeviceManager::mark_online(const std::string& id) {
  GbDevice copy;
  DeviceColumns columns = DeviceColumns::Presence;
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
    // A zero time point means that nothing was written yet. For an online device with a first
    // write at 0 s, keepalives at 2 s and 4 s stop here and the one at 6 s writes again. A device
    // in another state passes at once, so its change of status never waits for the gap.
    if (d.status == DeviceStatus::Online && written != Clock::time_point{} && now - written < kPresenceWriteGap)
      return true;
    written = now;
    if (d.status == DeviceStatus::Offline) {
      d.status = DeviceStatus::Online;
      if (first_line(d, "back online")) kLog.info("Device {} is back online", id);
    } else if (d.status == DeviceStatus::Registering) {
      d.status = DeviceStatus::Online;
      if (first_line(d, "now online")) kLog.info("Device {} is now online", id);
    }
    // Information that waited for its gap goes with the presence.
    if (info_pending_.erase(id)) {
      // The information clock restarts too, since this write carries the information along.
      info_written_[id] = now;
      columns = columns | DeviceColumns::Info;
    }
    copy = d;
  }
  persist(std::move(copy), PreferenceWrite::KeepStored, columns);
  return true;
}

// The caller holds mu_ exclusively. The write clocks go even when the device is unknown, so no
// entry of theirs stays behind for an id that has left.
void DeviceManager::erase_device_locked(const std::string& id) {
  presence_written_.erase(id);
  info_written_.erase(id);
  info_pending_.erase(id);
  auto it = devices_.find(id);
  if (it == devices_.end()) return;
  count_out(it->second);
  devices_.erase(it);
}

bool DeviceManager::remove_device(const std::string& id) {
  std::unique_lock lock(mu_);
  auto it = devices_.find(id);
  if (it == devices_.end()) {
    erase_device_locked(id);
    return false;
  }
  if (first_line(it->second, "removed")) kLog.info("Device {} removed", id);
  erase_device_locked(id);
  // Queued while mu_ is still held, so a registration that follows puts its save behind this
  // delete. That works because delete_row does not take mu_.
  delete_row(id);
  return true;
}

// Every change of a device's channels or address in the registry has to sit between count_out and
// count_in, or the totals drift away from the devices.
void DeviceManager::count_in(const GbDevice& d) {
  auto& h = held_[source_of(d)];
  h.devices += 1;
  h.channels += d.channels.size();
  channels_held_ += d.channels.size();
}

void DeviceManager::count_out(const GbDevice& d) {
  auto it = held_.find(source_of(d));
  if (it != held_.end()) {
    // Each subtraction is capped at what is there, as these unsigned counts would otherwise wrap
    // to huge values.
    it->second.devices -= std::min<std::size_t>(it->second.devices, 1);
    it->second.channels -= std::min(it->second.channels, d.channels.size());
    // A source without devices leaves the map, so held_ does not grow with addresses seen in the
    // past.
    if (it->second.devices == 0) held_.erase(it);
  }
  channels_held_ -= std::min(channels_held_, d.channels.size());
}

sip::Holdings DeviceManager::held_by(const boost::asio::ip::address& source) {
  std::shared_lock lock(mu_);
  auto it = held_.find(ostrivel::sdk::network::source_share_key(source.to_string()));
  return it == held_.end() ? sip::Holdings{} : it->second;
}

std::size_t DeviceManager::channels_of(const std::string& id) {
  std::shared_lock lock(mu_);
  auto it = devices_.find(id);
  return it == devices_.end() ? 0 : it->second.channels.size();
}

sip::Holdings DeviceManager::held_in_all() {
  std::shared_lock lock(mu_);
  // The channel total is a running sum, so no walk over the devices is needed.
  return {devices_.size(), channels_held_};
}

// Takes from the source that holds the most and gives up when the newcomer's own source holds as
// much. With 40 devices at A and 3 at B, a newcomer from B pushes out the device of A that was
// silent longest; a newcomer from A gets nothing. At most one device leaves per call, and its id
// is returned.
std::optional<std::string> DeviceManager::make_room(const boost::asio::ip::address& source, sip::HoldingKind kind,
                                                    const std::function<bool(const std::string&)>& busy) {
  const auto measure = [kind](const sip::Holdings& h) { return kind == sip::HoldingKind::Devices ? h.devices : h.channels; };
  const auto newcomer = ostrivel::sdk::network::source_share_key(source.to_string());
  // Who is busy is asked outside the registry's lock; the candidates are read under it.
  std::vector<std::pair<Clock::time_point, std::string>> candidates;
  std::string top;
  {
    std::shared_lock lock(mu_);
    std::size_t most = 0;
    // The comparison is strict, so of two equal sources the first in map order stays on top.
    for (const auto& [key, h] : held_)
      if (measure(h) > most) most = measure(h), top = key;
    auto mine = held_.find(newcomer);
    if (top.empty() || top == newcomer || (mine != held_.end() && measure(mine->second) >= most)) return std::nullopt;
    // When channels are the scarce thing, a device without any is passed over, since dropping it
    // would free nothing.
    for (const auto& [id, d] : devices_)
      if (source_of(d) == top && (kind == sip::HoldingKind::Devices || !d.channels.empty()))
        candidates.emplace_back(d.heartbeat, id);
  }
  // Sorts by last heartbeat, oldest first, and by id where the heartbeats are equal.
  std::sort(candidates.begin(), candidates.end());
  for (const auto& [heard, id] : candidates) {
    if (busy && busy(id)) continue;
    std::unique_lock lock(mu_);
    // The lock was released since the candidates were read, so the device may have left meanwhile;
    // the next one is then tried.
    auto it = devices_.find(id);
    if (it == devices_.end()) continue;
    if (first_line(it->second, "made room"))
      kLog.info("Device {} of {} leaves the registry to make room for a device from {}", id, top, newcomer);
    erase_device_locked(id);
    delete_row(id);
    return id;
  }
  return std::nullopt;
}

Result<void, std::string> DeviceManager::sync_channels(const std::string& id, std::vector<ChannelInfo> channels) {
  GbDevice copy;
  {
    std::unique_lock lock(mu_);
    auto it = devices_.find(id);
    if (it == devices_.end()) return Err(Gb28181Error::device_not_found(id).to_string());
    // Runs before the list is replaced, because count_out subtracts the size it finds: going from
    // 16 to 20 channels takes off 16 and adds 20.
    count_out(it->second);
    it->second.channels = std::move(channels);
    count_in(it->second);
    if (first_line(it->second, "channels synced"))
      kLog.info("Device {} channels synced: {} channels", id, it->second.channels.size());
    copy = it->second;
  }
  persist(std::move(copy), PreferenceWrite::KeepStored, DeviceColumns::Channels);
  return {};
}

Result<void, Gb28181Error> DeviceManager::add_channel(const std::string& id, ChannelInfo channel) {
  GbDevice copy;
  {
    std::unique_lock lock(mu_);
    auto it = devices_.find(id);
    if (it == devices_.end()) return Err(Gb28181Error::device_not_found(id));
    auto& list = it->second.channels;
    // A duplicate id is refused before the counts or the list are touched.
    if (std::any_of(list.begin(), list.end(), [&](const ChannelInfo& c) { return c.channel_id == channel.channel_id; }))
      return Err(Gb28181Error::already_exists(fmt::format("Channel {} in device {}", channel.channel_id, id)));
    kLog.info("Channel added to device {}: channel_id={}", id, channel.channel_id);
    count_out(it->second);
    list.push_back(std::move(channel));
    count_in(it->second);
    copy = it->second;
  }
  persist(std::move(copy), PreferenceWrite::KeepStored, DeviceColumns::Channels);
  return {};
}

Result<void, Gb28181Error> DeviceManager::remove_channel(const std::string& id, const std::string& channel_id) {
  GbDevice copy;
  {
    std::unique_lock lock(mu_);
    auto it = devices_.find(id);
    if (it == devices_.end()) return Err(Gb28181Error::device_not_found(id));
    auto& list = it->second.channels;
    // Counted out before the erase and in again before the result is tested, so the totals balance
    // even when no channel matched.
    count_out(it->second);
    auto n = std::erase_if(list, [&](const ChannelInfo& c) { return c.channel_id == channel_id; });
    count_in(it->second);
    if (n == 0) return Err(Gb28181Error::channel_not_found(channel_id, "device " + id));
    kLog.info("Channel {} removed from device {}", channel_id, id);
    copy = it->second;
  }
  persist(std::move(copy), PreferenceWrite::KeepStored, DeviceColumns::Channels);
  return {};
}

// The registry takes the change at once, while the row may lag behind by a gap. Fields that are
// not given keep their value.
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
    // The same information again (a device repeats its DeviceInfo at will) writes nothing.
    if (same_info(d, name, manufacturer, model, firmware)) return {};
    if (name) d.name = std::move(*name);
    if (manufacturer) d.manufacturer = std::move(*manufacturer);
    if (model) d.model = std::move(*model);
    if (firmware) d.firmware = std::move(*firmware);
    if (first_line(d, "info updated")) kLog.info("Device {} info updated", id);
    // A change reaches the row at most once a keepalive gap; within it, the latest waits.
    const auto now = Clock::now();
    auto& written = info_written_[id];
    // After a write at 0 s, a change at 2 s is only marked as pending. The next presence write of
    // mark_online or a later heartbeat_tick stores it, reading the registry at that time, so
    // several changes within the gap become one write.
    if (written != Clock::time_point{} && now - written < kPresenceWriteGap) {
      info_pending_.insert(id);
      return {};
    }
    written = now;
    // This write holds the latest values, so an older mark would only cause a second one.
    info_pending_.erase(id);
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
  // The list is full, so the oldest alarm makes way. Alarms stay in the registry; nothing is
  // queued for them here.
  if (list.size() >= kMaxAlarms) list.erase(list.begin());
  list.push_back(std::move(alarm));
}

// Changes the registry alone. persist_media_transport writes the row and, for a registered device,
// reads the value set here, so this has to come first.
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

// The device's own preference wins, then the default if transport_configured_ is set, then the
// learned transport. A preference with unknown text gives the default and does not move on to the
// learned one.
MediaTransport DeviceManager::effective_transport(const GbDevice& d) const {
  if (d.media_transport) return transport_from_text(d.media_transport, default_transport_);
  if (transport_configured_) return default_transport_;
  return transport_from_text(d.learned_transport, default_transport_);
}

// ---- background writes, in order per device ----

void DeviceManager::persist(GbDevice copy, PreferenceWrite pref, DeviceColumns columns) {
  if (!db_) return;
  // An id missing from with_preference_ lets stored_media_transport answer "none" without a read,
  // so it is noted before the row is written.
  if (copy.media_transport) note_preference(copy.device_id);
  auto id = copy.device_id;
  enqueue(id, Job{Job::Kind::Save, std::move(copy), pref, columns});
}

// Takes only jobs_mu_, so unlike persist it may be called with mu_ held.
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
    // An entry in the map means that a drain is posted or running for this id; only a new entry
    // starts one. Two drains for one id could write out of order.
    auto [it, made] = jobs_.try_emplace(id);
    fresh = made;
    // The front job stays queued while drain writes it, so merging needs at least two entries.
    // With a presence save running and another waiting, an information save leaves one waiting job
    // that writes both sets of columns. A delete at the back blocks merging, which keeps saves on
    // their own side of it.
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
    // Both lambda and coroutine need the manager alive, hence shared_from_this, which requires
    // that a shared_ptr owns it.
    asio::post(ex_, [self = shared_from_this(), id] { asio::co_spawn(self->ex_, self->drain(id), ostrivel::async::report_faults("GB28181 device queue")); });
  }
}

asio::awaitable<void> DeviceManager::drain(std::string id) {
  auto self = shared_from_this();
  // A failure is logged and the jobs are still tried, so the queue empties instead of growing.
  if (auto ready = co_await prepare_storage(); !ready)
    kLog.warn("gb28181 persist device {} failed: {}", id, ready.error().to_string());
  for (;;) {
    Job job;
    {
      std::lock_guard lock(jobs_mu_);
      auto it = jobs_.find(id);
      if (it == jobs_.end() || it->second.empty()) {
        // The empty check and the erase share one lock with enqueue. A new job is therefore either
        // seen by this loop or finds no entry and starts a fresh drain.
        if (it != jobs_.end()) jobs_.erase(it);
        co_return;
      }
      // Copied and left in place; it is popped only after the write, which is how enqueue and
      // flush_writes can tell that work is under way.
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
      // Covers a full save, a missing row and a failed column update alike.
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
    // Checked again under the lock, since a preference may have been set while the database was
    // working; the newer one stays.
    if (it != devices_.end() && !it->second.media_transport) it->second.media_transport = *r;
  }
}

asio::awaitable<void> DeviceManager::flush_writes() {
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer t(executor);
  // 500 rounds of 10 ms make about five seconds, after which it returns even if writes remain. An
  // empty map means that the last job has finished, not merely started.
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

asio::awaitable<Result<void, MediaError>> DeviceManager::prepare_storage() {
  // The flag is set only at the end, so after a failed step the next call runs the steps again.
  // Without a database this succeeds and does nothing.
  if (!db_ || storage_ready_.load()) co_return Result<void, MediaError>{};
  auto ok = co_await repository::ensure_table_exists(db_);
  if (!ok) co_return Err(ok.error());
  auto moved = co_await repository::migrate_channel_lists(db_);
  if (!moved) co_return Err(moved.error());
  if (*moved) kLog.info("Moved the channel lists of {} devices into gb28181_channels", *moved);
  // Every registration asks for the device's stored preference: the ids that have one are known
  // here, so that a new id costs no read of the database (nor a wait behind its writes).
  auto ids = co_await repository::ids_with_media_transport(db_);
  // If this read fails, preferences_known_ stays false and stored_media_transport asks the
  // database each time; the storage still counts as ready. The insert adds to ids that were noted
  // meanwhile.
  if (ids) {
    std::unique_lock lock(mu_);
    with_preference_.insert(ids->begin(), ids->end());
    preferences_known_ = true;
  }
  storage_ready_ = true;
  co_return Result<void, MediaError>{};
}

asio::awaitable<std::vector<GbDevice>> DeviceManager::list_all_devices() {
  // The registry's devices come first and are the answer even when the database fails; stored rows
  // only add to them.
  auto out = list_devices();
  if (!db_) co_return out;
  auto ok = co_await prepare_storage();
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
    // For an id in both places the registry's copy is kept, as the row may lag behind it.
    if (std::find(ids.begin(), ids.end(), r.device_id) != ids.end()) continue;
    if (auto d = r.into_device()) out.push_back(std::move(*d));
  }
  co_return out;
}

asio::awaitable<std::optional<GbDevice>> DeviceManager::load_from_db(std::string id) {
  if (auto d = get_device(id)) co_return d;
  if (!db_) co_return std::nullopt;
  co_await prepare_storage();
  auto r = co_await repository::find_by_device_id(db_, id);
  if (!r || !*r) co_return std::nullopt;
  co_return (*r)->into_device();
}

asio::awaitable<bool> DeviceManager::delete_device(std::string id) {
  // True means that the device left the registry and its row deletion is queued, not done. An
  // unregistered device is deleted directly below, and the result then tells whether that worked.
  if (remove_device(id)) co_return true;
  if (!db_) co_return false;
  auto r = co_await repository::find_by_device_id(db_, id);
  if (!r || !*r) co_return false;
  auto d = co_await repository::delete_by_device_id(db_, id);
  co_return static_cast<bool>(d);
}

asio::awaitable<std::optional<std::string>> DeviceManager::stored_media_transport(std::string id) {
  if (!db_) co_return std::nullopt;
  co_await prepare_storage();
  // Asked on every registration: the one column, not the device with its channel rows.
  {
    std::shared_lock lock(mu_);
    if (preferences_known_ && !with_preference_.contains(id)) co_return std::nullopt;
  }
  auto r = co_await repository::find_media_transport(db_, std::move(id));
  if (!r || !*r) co_return std::nullopt;
  auto t = lower_trimmed(**r);
  // A blank stored value counts as no preference.
  if (t.empty()) co_return std::nullopt;
  co_return t;
}

asio::awaitable<Result<void, MediaError>> DeviceManager::persist_media_transport(std::string id,
                                                                                std::optional<std::string> pref) {
  if (!db_) co_return Err(MediaError::config("database pool not configured"));
  // For a registered device the argument is not used: the registry's value is queued with the rest
  // of the device, behind earlier writes of the same id.
  if (auto d = get_device(id)) {
    // The device's own (possibly cleared) preference is what the row must hold now.
    persist(std::move(*d), PreferenceWrite::Clear);
    co_return Result<void, MediaError>{};
  }
  auto ok = co_await prepare_storage();
  if (!ok) co_return Err(ok.error());
  // Noted before the write, so a registration that arrives during it does not skip the read.
  if (pref) note_preference(id);
  auto now = std::chrono::system_clock::now();
  auto found = co_await repository::find_by_device_id(db_, id);
  if (!found) co_return Err(found.error());
  if (*found) {
    auto r = **found;
    r.media_transport = std::move(pref);
    r.updated_at = now;
    co_return co_await repository::update_device(db_, std::move(r));
  }
  // The device has neither registered nor been stored, so a placeholder row keeps the preference
  // until it does.
  auto r = DeviceRecord::make_default();
  r.device_id = id;
  r.status = "offline";
  r.ip = "0.0.0.0";
  r.media_transport = std::move(pref);
  co_return co_await repository::insert_device(db_, std::move(r));
}

asio::awaitable<Result<DeviceManager::Provisioned, MediaError>> DeviceManager::provision_device(Provision p) {
  if (!db_) co_return Err(MediaError::config("database pool not configured"));
  auto ok = co_await prepare_storage();
  if (!ok) co_return Err(ok.error());
  auto found = co_await repository::find_by_device_id(db_, p.device_id);
  if (!found) co_return Err(found.error());
  // An existing row is left untouched; the caller learns of it from the result.
  if (*found) co_return Provisioned::AlreadyStored;
  auto r = DeviceRecord::make_default();
  r.device_id = std::move(p.device_id);
  r.name = std::move(p.name);
  r.manufacturer = std::move(p.manufacturer);
  r.model = std::move(p.model);
  r.firmware = std::move(p.firmware);
  r.ip = p.ip ? std::move(*p.ip) : "0.0.0.0";
  // 5060 is the standard port of SIP.
  r.port = p.port.value_or(5060);
  r.status = "offline";
  if (p.media_transport) {
    auto t = lower_trimmed(*p.media_transport);
    if (!t.empty()) r.media_transport = std::move(t);
  }
  // Must come before the record is moved into the insert.
  if (r.media_transport) note_preference(r.device_id);
  auto ins = co_await repository::insert_device(db_, std::move(r));
  if (!ins) co_return Err(ins.error());
  co_return Provisioned::Inserted;
}

// ---- heartbeat monitor ----

void DeviceManager::heartbeat_tick(Clock::time_point now) {
  struct Offline {
    std::string id;
    Clock::duration elapsed;
    bool line;
  };
  // The pass collects its findings under the lock and logs and stores them after it, since persist
  // may take mu_ itself.
  std::vector<Offline> went_offline;
  std::vector<std::pair<GbDevice, DeviceColumns>> to_store;
  std::map<std::string, std::size_t> stored_at;  // device id -> its entry in to_store
  std::vector<std::string> to_remove;
  const Clock::duration timeout = heartbeat_timeout_;
  // Five time-outs, saturated: a huge configured time-out must not wrap around.
  const Clock::duration removal = timeout > Clock::duration::max() / 5 ? Clock::duration::max() : timeout * 5;
  {
    std::unique_lock lock(mu_);
    for (auto& [id, d] : devices_) {
      // A keepalive may arrive between reading the clock and taking the lock, so a heartbeat later
      // than now counts as no silence.
      Clock::duration elapsed = now > d.heartbeat ? now - d.heartbeat : Clock::duration::zero();
      if (d.status == DeviceStatus::Online && elapsed > timeout) {
        d.status = DeviceStatus::Offline;
        went_offline.push_back({id, elapsed, first_line(d, "heartbeat timeout")});
        // Remembers the place in to_store, so waiting information can join this entry instead of
        // adding a second save.
        stored_at[id] = to_store.size();
        to_store.emplace_back(d, DeviceColumns::Presence);
      }
      if (d.status == DeviceStatus::Offline && elapsed > removal) to_remove.push_back(id);
    }
    // Information that waited out its gap and met no keepalive since.
    for (auto it = info_pending_.begin(); it != info_pending_.end();) {
      auto d = devices_.find(*it);
      if (d == devices_.end()) {
        it = info_pending_.erase(it);
        continue;
      }
      auto& written = info_written_[*it];
      // Not due yet; the mark stays for a later pass or for the next keepalive that writes.
      if (now - written < kPresenceWriteGap) {
        ++it;
        continue;
      }
      written = now;
      // A device that went offline in this pass writes its information with its presence.
      if (auto at = stored_at.find(*it); at != stored_at.end())
        to_store[at->second].second = DeviceColumns::Presence | DeviceColumns::Info;
      else
        to_store.emplace_back(d->second, DeviceColumns::Info);
      it = info_pending_.erase(it);
    }
  }
  for (const auto& o : went_offline)
    if (o.line) kLog.warn("Device {} heartbeat timeout (elapsed: {}), marked as offline", o.id, seconds_text(o.elapsed));
  // Runs before the removals below, so a device that goes offline and is removed in one pass has
  // its save queued ahead of its delete.
  for (auto& [d, columns] : to_store) persist(std::move(d), PreferenceWrite::KeepStored, columns);
  if (to_remove.empty()) return;
  std::unique_lock lock(mu_);
  for (const auto& id : to_remove) {
    auto it = devices_.find(id);
    if (it != devices_.end() && first_line(it->second, "removed after offline"))
      kLog.info("Device {} removed after extended offline period", id);
    erase_device_locked(id);
    delete_row(id);
  }
}

// Holds only a weak pointer between passes, so the monitor does not keep the manager alive and
// ends at the first pass after it is gone.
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
    // Released before the wait; otherwise the manager would live on through each pause.
    d.reset();
    // Counts from the planned time, not from the end of the pass: after a pass of 3 s the wait is
    // 7 s. A silent device is thus noticed up to about ten seconds after its time-out.
    next += std::chrono::seconds(10);
    timer.expires_at(next);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    // A cancelled timer reports an error, which ends the monitor.
    if (ec) co_return;
  }
}

}  // namespace plugin_gb28181
