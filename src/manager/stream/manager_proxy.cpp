#include "manager/stream/manager_proxy.hpp"

#include <fmt/format.h>

#include <mutex>

#include "base/log.hpp"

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
  return "rtmp";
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
  const std::uint64_t id = ids_.fetch_add(1, std::memory_order_relaxed);
  rec.id = id;
  std::unique_lock lk(mu_);
  for (const auto& [other, e] : entries_)
    if (e.record.name == rec.name) return Err{name_taken(rec.name)};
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
    for (const auto& [other, e] : entries_)
      if (other != id && e.record.name == rec.name) return Err{name_taken(rec.name)};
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
Result<void, MediaError> ProxyTable<Record>::set_status(std::uint64_t id, ProxyStatus st) {
  std::string name;
  {
    std::unique_lock lk(mu_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return Err{not_found(id)};
    it->second.status = st;
    name = it->second.record.name;
  }
  log.info("{} {} proxy '{}' (id={})", st == ProxyStatus::Active ? "Started" : st == ProxyStatus::Error ? "Failed" : "Stopped", lower_title(title_), name, id);
  return {};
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

template <typename Record>
std::vector<Record> ProxyTable<Record>::list() const {
  std::shared_lock lk(mu_);
  std::vector<Record> out;
  out.reserve(entries_.size());
  for (const auto& [id, e] : entries_) out.push_back(e.record);
  return out;
}

template class ProxyTable<PullProxyRecord>;
template class ProxyTable<PushProxyRecord>;

}  // namespace detail
}  // namespace ostrivel::manager::stream
