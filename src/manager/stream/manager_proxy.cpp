/*
 * Stores proxy definitions with their status and last error, and turns protocols and statuses into
 * the names and numbers shown outside. Adding or updating a pull proxy first passes a check, by
 * the runner if one is set and by URL otherwise, and only then reaches the table. Each table
 * guards its entries with a shared mutex: changes take it exclusively, lookups share it and return
 * copies, and log lines are written after it is released.
 */
#include "manager/stream/manager_proxy.hpp"

#include <fmt/format.h>

#include <mutex>

#include "base/log.hpp"
#include "manager/stream/proxy_runner.hpp"
#include "sdk/util/url_target.hpp"

namespace ostrivel::manager::stream {

namespace {
const Logger log{"ostrivel::manager::stream::manager_proxy"};

std::string lower_title(const char* t) { return std::string(t) == "Pull" ? "pull" : "push"; }
}  // namespace

const char* to_string(ProxyProtocol p) {
  switch (p) {
    case ProxyProtocol::Rtmp: return "rtmp";
    case ProxyProtocol::Rtsp: return "rtsp";
    case ProxyProtocol::Srt: return "srt";
    case ProxyProtocol::Hls: return "hls";
    case ProxyProtocol::Flv: return "flv";
    case ProxyProtocol::Webrtc: return "webrtc";
    case ProxyProtocol::Mp4: return "mp4";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer.
  return "rtmp";
}

const char* status_name(ProxyStatus s) {
  switch (s) {
    case ProxyStatus::Offline: return "offline";
    case ProxyStatus::Online: return "online";
    case ProxyStatus::Active: return "active";
    case ProxyStatus::Disabled: return "disabled";
    case ProxyStatus::Error: return "error";
    case ProxyStatus::Connecting: return "connecting";
    case ProxyStatus::Reconnecting: return "reconnecting";
  }
  return "offline";
}

// A cast of the enum is no substitute, since the two numberings differ: Error is 4 in the enum but
// 2 here, where 4 means disabled.
std::uint32_t status_number(ProxyStatus s) {
  switch (s) {
    case ProxyStatus::Offline: return 0;
    case ProxyStatus::Online:
    case ProxyStatus::Active: return 1;
    case ProxyStatus::Error: return 2;
    case ProxyStatus::Connecting: return 3;
    case ProxyStatus::Disabled: return 4;
    case ProxyStatus::Reconnecting: return 5;
  }
  return 0;
}

Result<void, MediaError> check_proxy_url(std::string_view url) {
  if (sdk::is_pull_url(url)) return {};
  return Err{err_invalid_input("Unsupported URL: a proxy takes an rtmp, rtmps, rtsp, rtsps, srt, http or https URL with a host")};
}

Result<std::uint64_t, MediaError> ProxyManager::add_pull_proxy(PullProxyRecord rec) {
  // The shared_ptr taken here keeps the runner alive through the check even if set_runner replaces
  // it meanwhile. The runner's check stands in for the URL check rather than adding to it. A
  // record refused at this point has not used up an id.
  auto r = runner();
  if (auto ok = r ? r->check_pull(rec) : check_proxy_url(rec.url); !ok) return Err{ok.error()};
  return pull_.add(std::move(rec));
}

Result<void, MediaError> ProxyManager::update_pull_proxy(std::uint64_t id, PullProxyRecord rec) {
  auto r = runner();
  if (auto ok = r ? r->check_pull(rec) : check_proxy_url(rec.url); !ok) return Err{ok.error()};
  return pull_.update(id, std::move(rec));
}

namespace detail {

template <typename Record>
MediaError ProxyTable<Record>::name_taken(const std::string& name) const {
  return err_config(fmt::format("{} proxy with name '{}' already exists", title_, name));
}

template <typename Record>
MediaError ProxyTable<Record>::not_found(std::uint64_t id) const {
  return err_config(fmt::format("{} proxy with id {} not found", title_, id));
}

template <typename Record>
Result<std::uint64_t, MediaError> ProxyTable<Record>::add(Record rec) {
  // The id is taken before the name check, so a duplicate name leaves a gap: if the refused record
  // drew 5, the next one gets 6. Relaxed order is enough because only uniqueness matters, and the
  // counter orders no other data.
  const std::uint64_t id = ids_.fetch_add(1, std::memory_order_relaxed);
  rec.id = id;
  // The name scan and the insert share one exclusive lock; otherwise two concurrent adds of the
  // same name could both pass the scan.
  std::unique_lock lk(mu_);
  for (const auto& [other, e] : entries_)
    if (e.record.name == rec.name) return Err{name_taken(rec.name)};
  // Copied because the record is moved into the table before the log line needs its name.
  const std::string name = rec.name;
  entries_.emplace(id, Entry{std::move(rec), ProxyStatus::Offline});
  lk.unlock();
  log.info("Added {} proxy '{}' (id={})", lower_title(title_), name, id);
  return id;
}

template <typename Record>
Result<void, MediaError> ProxyTable<Record>::update(std::uint64_t id, Record rec) {
  {
    std::unique_lock lk(mu_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return Err{not_found(id)};
    // The entry itself is skipped, so an update may keep its own name.
    for (const auto& [other, e] : entries_)
      if (other != id && e.record.name == rec.name) return Err{name_taken(rec.name)};
    // Only the record is replaced; the status and last error of the entry carry over.
    it->second.record = std::move(rec);
  }
  log.info("Updated {} proxy (id={})", lower_title(title_), id);
  return {};
}

template <typename Record>
Result<void, MediaError> ProxyTable<Record>::remove(std::uint64_t id) {
  {
    std::unique_lock lk(mu_);
    if (entries_.erase(id) == 0) return Err{not_found(id)};
  }
  log.info("Removed {} proxy (id={})", lower_title(title_), id);
  return {};
}

template <typename Record>
Result<void, MediaError> ProxyTable<Record>::set_status(std::uint64_t id, ProxyStatus st,
                                                       std::optional<std::string> error) {
  std::string name;
  bool changed = false;
  {
    std::unique_lock lk(mu_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return Err{not_found(id)};
    // Compared before the assignment below, which would otherwise make every call look unchanged.
    changed = it->second.status != st;
    it->second.status = st;
    // A given error wins even when the new status is Connecting. Without one, the old text
    // outlives other changes, so a proxy that failed and was then stopped still tells why it
    // failed.
    if (error) it->second.last_error = std::move(*error);
    else if (st == ProxyStatus::Connecting) it->second.last_error.clear();
    name = it->second.record.name;
  }
  // The passing states of a running proxy are logged when they change, not at every attempt.
  const char* verb = nullptr;
  switch (st) {
    case ProxyStatus::Active: verb = "Started"; break;
    case ProxyStatus::Error: verb = "Failed"; break;
    case ProxyStatus::Connecting: verb = changed ? "Connecting" : nullptr; break;
    case ProxyStatus::Reconnecting: verb = changed ? "Reconnecting" : nullptr; break;
    default: verb = "Stopped"; break;
  }
  if (verb) log.info("{} {} proxy '{}' (id={})", verb, lower_title(title_), name, id);
  return {};
}

// An empty result means either an unknown id or an entry without an error; status() tells the two
// apart.
template <typename Record>
std::string ProxyTable<Record>::last_error(std::uint64_t id) const {
  std::shared_lock lk(mu_);
  auto it = entries_.find(id);
  return it == entries_.end() ? std::string() : it->second.last_error;
}

template <typename Record>
std::optional<Record> ProxyTable<Record>::get(std::uint64_t id) const {
  std::shared_lock lk(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return std::nullopt;
  return it->second.record;
}

template <typename Record>
std::optional<ProxyStatus> ProxyTable<Record>::status(std::uint64_t id) const {
  std::shared_lock lk(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return std::nullopt;
  return it->second.status;
}

// The order is that of the hash map, so callers that need a stable one must sort.
template <typename Record>
std::vector<Record> ProxyTable<Record>::list() const {
  std::shared_lock lk(mu_);
  std::vector<Record> out;
  out.reserve(entries_.size());
  for (const auto& [id, e] : entries_) out.push_back(e.record);
  return out;
}

// The member templates are defined in this source file, so other files can link only against the
// instantiations made here; another record type needs its own line.
template class ProxyTable<PullProxyRecord>;
template class ProxyTable<PushProxyRecord>;

}  // namespace detail
}  // namespace ostrivel::manager::stream
