#pragma once
// In-memory tables of pull and push proxy definitions. The manager hands out ids from one counter
// shared by both tables, keeps names unique per table and records whether each entry was started;
// it opens no connection itself.
#include <atomic>
#include <memory>
#include <mutex>
#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "manager/stream/errors.hpp"

namespace ostrivel::manager::stream {

enum class ProxyProtocol : std::uint8_t { Rtmp = 0, Rtsp = 1, Srt = 2, Hls = 3, Flv = 4, Webrtc = 5, Mp4 = 6 };
const char* to_string(ProxyProtocol p);

// Offline is also the state of a stopped proxy. A started pull proxy is Connecting until its
// puller has published the stream, Active while it does, and Reconnecting between attempts
// (Error when it gives up).
enum class ProxyStatus : std::uint8_t {
  Offline = 0,
  Online = 1,
  Active = 2,
  Disabled = 3,
  Error = 4,
  Connecting = 5,
  Reconnecting = 6
};
// The lower-case name replies show ("offline", "active", "connecting", ...).
const char* status_name(ProxyStatus s);
// The number list rows show, in REST and gRPC alike: offline 0, online and active 1, error 2,
// connecting 3, disabled 4, reconnecting 5.
std::uint32_t status_number(ProxyStatus s);
// Whether a task works for the proxy (it may not be edited meanwhile).
inline bool is_running(ProxyStatus s) {
  return s == ProxyStatus::Active || s == ProxyStatus::Connecting || s == ProxyStatus::Reconnecting;
}

struct PullProxyRecord {
  std::string name;
  std::string stream_path;
  std::string url;
  std::uint64_t id = 0;
  std::uint64_t reconnect_interval = 0;
  std::uint64_t max_reconnect_interval = 0;
  std::uint32_t reconnect_disabled = 0;
  bool auto_start = false;
  bool audio = true;
  bool stop_on_idle = false;
  ProxyProtocol protocol = ProxyProtocol::Rtmp;
  // What the puller is given (credentials, time-outs, transport); never listed back.
  nlohmann::json options = nlohmann::json::object();
  bool operator==(const PullProxyRecord&) const = default;
};

struct PushProxyRecord {
  std::string name;
  std::string stream_path;
  std::string target_url;
  std::uint64_t id = 0;
  std::uint64_t reconnect_interval = 0;
  std::uint64_t max_reconnect_interval = 0;
  std::uint32_t reconnect_disabled = 0;
  bool auto_start = false;
  bool audio = true;
  ProxyProtocol protocol = ProxyProtocol::Rtmp;
  nlohmann::json options = nlohmann::json::object();  // what the pusher is given
  bool operator==(const PushProxyRecord&) const = default;
};

namespace detail {

template <typename Record>
class ProxyTable {
 public:
  ProxyTable(const char* title, std::atomic<std::uint64_t>& ids) : title_(title), ids_(ids) {}

  Result<std::uint64_t, MediaError> add(Record rec);
  Result<void, MediaError> update(std::uint64_t id, Record rec);
  Result<void, MediaError> remove(std::uint64_t id);
  // With `error`, it becomes the entry's last error; a start (Connecting) clears it.
  Result<void, MediaError> set_status(std::uint64_t id, ProxyStatus st, std::optional<std::string> error = std::nullopt);
  std::optional<Record> get(std::uint64_t id) const;
  std::optional<ProxyStatus> status(std::uint64_t id) const;
  std::string last_error(std::uint64_t id) const;
  std::vector<Record> list() const;

 private:
  struct Entry {
    Record record;
    ProxyStatus status = ProxyStatus::Offline;
    std::string last_error;
  };
  MediaError name_taken(const std::string& name) const;
  MediaError not_found(std::uint64_t id) const;

  const char* title_;  // "Pull" or "Push"
  std::atomic<std::uint64_t>& ids_;
  mutable std::shared_mutex mu_;
  std::unordered_map<std::uint64_t, Entry> entries_;
};

}  // namespace detail

class ProxyRunner;

// Refuses a proxy URL that no puller or pusher serves ("gopher://", "file:", text without a
// scheme or a host): such an entry could only fail, again at every reconnect.
Result<void, MediaError> check_proxy_url(std::string_view url);

class ProxyManager {
 public:
  ProxyManager() = default;
  ProxyManager(const ProxyManager&) = delete;
  ProxyManager& operator=(const ProxyManager&) = delete;

  // With a runner, an entry no registered puller could serve is refused here rather than failing
  // at every start.
  Result<std::uint64_t, MediaError> add_pull_proxy(PullProxyRecord rec);
  Result<void, MediaError> update_pull_proxy(std::uint64_t id, PullProxyRecord rec);
  Result<void, MediaError> remove_pull_proxy(std::uint64_t id) { return pull_.remove(id); }
  Result<void, MediaError> start_pull_proxy(std::uint64_t id) { return pull_.set_status(id, ProxyStatus::Active); }
  Result<void, MediaError> stop_pull_proxy(std::uint64_t id) { return pull_.set_status(id, ProxyStatus::Offline); }
  std::optional<PullProxyRecord> get_pull_proxy(std::uint64_t id) const { return pull_.get(id); }
  std::optional<ProxyStatus> pull_proxy_exists(std::uint64_t id) const { return pull_.status(id); }
  std::vector<PullProxyRecord> list_pull_proxies() const { return pull_.list(); }
  Result<void, MediaError> set_pull_proxy_status(std::uint64_t id, ProxyStatus st,
                                                 std::optional<std::string> error = std::nullopt) {
    return pull_.set_status(id, st, std::move(error));
  }
  std::string pull_proxy_last_error(std::uint64_t id) const { return pull_.last_error(id); }

  Result<std::uint64_t, MediaError> add_push_proxy(PushProxyRecord rec) {
    if (auto ok = check_proxy_url(rec.target_url); !ok) return Err{ok.error()};
    return push_.add(std::move(rec));
  }
  Result<void, MediaError> update_push_proxy(std::uint64_t id, PushProxyRecord rec) {
    if (auto ok = check_proxy_url(rec.target_url); !ok) return Err{ok.error()};
    return push_.update(id, std::move(rec));
  }
  Result<void, MediaError> remove_push_proxy(std::uint64_t id) { return push_.remove(id); }
  Result<void, MediaError> start_push_proxy(std::uint64_t id) { return push_.set_status(id, ProxyStatus::Active); }
  Result<void, MediaError> stop_push_proxy(std::uint64_t id) { return push_.set_status(id, ProxyStatus::Offline); }
  std::optional<PushProxyRecord> get_push_proxy(std::uint64_t id) const { return push_.get(id); }
  std::optional<ProxyStatus> push_proxy_exists(std::uint64_t id) const { return push_.status(id); }
  std::vector<PushProxyRecord> list_push_proxies() const { return push_.list(); }
  Result<void, MediaError> set_push_proxy_status(std::uint64_t id, ProxyStatus st,
                                                 std::optional<std::string> error = std::nullopt) {
    return push_.set_status(id, st, std::move(error));
  }
  std::string push_proxy_last_error(std::uint64_t id) const { return push_.last_error(id); }

  // What runs real pullers and pushers for the entries; without one, start and stop only mark the status.
  void set_runner(std::shared_ptr<ProxyRunner> runner) {
    std::lock_guard lk(runner_mu_);
    runner_ = std::move(runner);
  }
  std::shared_ptr<ProxyRunner> runner() const {
    std::lock_guard lk(runner_mu_);
    return runner_;
  }

 private:
  std::atomic<std::uint64_t> next_proxy_id_{1};
  detail::ProxyTable<PullProxyRecord> pull_{"Pull", next_proxy_id_};
  detail::ProxyTable<PushProxyRecord> push_{"Push", next_proxy_id_};
  mutable std::mutex runner_mu_;
  std::shared_ptr<ProxyRunner> runner_;
};

}  // namespace ostrivel::manager::stream
