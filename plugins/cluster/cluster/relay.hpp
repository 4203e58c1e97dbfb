#pragma once
// Relay sessions: one per stream path that local players want from another node. A session
// counts its local subscribers; the last one to leave schedules its release after the release
// delay, and a new subscriber before then cancels it.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/async/cancellation.hpp"
#include "base/async/watch.hpp"
#include "base/result.hpp"
#include "cluster/records.hpp"
#include "cluster/table.hpp"
#include "cluster/transport.hpp"

namespace plugin_cluster {

enum class RelayState : std::uint8_t { Pending = 0, Connecting = 1, Ready = 2, Failed = 3, Closed = 4 };

// What one establishment asks of the source node: which stream, and who asks. It is logged, not
// sent: no media passes between nodes yet.
struct PullRequest {
  std::string request_id;
  std::string stream_path;
  std::string requester_node_id;
  std::string requester_address;
  std::string correlation_id;
  std::int64_t timestamp_ms = 0;
};

struct RelaySession {
  std::string stream_path;
  std::string source_node_id;
  std::string source_node_addr;
  std::string publish_type;
  std::string session_id;  // a random UUID, fresh for each session
  SysTime created_at{};
  mutable std::mutex mu;
  RelayState state = RelayState::Pending;
  bool signalled = false;  // ready or failed
  std::optional<std::string> last_error;
  std::int32_t subscribers = 0;
  std::optional<std::chrono::steady_clock::time_point> pending_release;
  std::uint64_t release_generation = 0;
  std::optional<SysTime> last_frame_at;
  std::uint64_t frames_received = 0;
  // Bumped at every state change: wait_ready watches it instead of polling.
  ostrivel::async::watch::Sender<std::uint64_t> changed = ostrivel::async::watch::channel<std::uint64_t>(0).first;
  // Ends the frame-receive task when the session leaves (released, closed, failed).
  ostrivel::async::CancellationToken stop;

  RelayState current_state() const {
    std::lock_guard lk(mu);
    return state;
  }
  std::int32_t subscriber_count() const {
    std::lock_guard lk(mu);
    return subscribers;
  }
  std::uint64_t frame_count() const {
    std::lock_guard lk(mu);
    return frames_received;
  }
  std::optional<SysTime> last_frame() const {
    std::lock_guard lk(mu);
    return last_frame_at;
  }
  void set_state(RelayState s);
  // One frame for this session's stream path came in.
  void record_frame();
};
using SharedRelaySession = std::shared_ptr<RelaySession>;

class RelayManager : public std::enable_shared_from_this<RelayManager> {
 public:
  RelayManager(std::chrono::seconds establish_timeout, std::chrono::seconds release_delay);
  void set_transport(std::shared_ptr<TransportManager> t);
  void set_local_node(std::string id, std::string address);

  // The path's usable session with this subscriber counted, or a new one dialled to the record's
  // source node. The lookup and the insert are one step: concurrent callers share one session.
  boost::asio::awaitable<ostrivel::Result<SharedRelaySession, std::string>> get_or_create_session(
      std::string stream_path, StreamSessionRecord record);
  // One local subscriber left: the last one schedules the release (at once for a zero delay).
  void subscriber_left(const std::string& stream_path, const boost::asio::any_io_executor& ex);
  void release_session(const std::string& stream_path);
  // Ends every session whose source is `node_id`; returns their paths.
  std::vector<std::string> invalidate_node(const std::string& node_id);

  std::optional<SharedRelaySession> session(const std::string& path) const { return sessions_.get(path); }
  std::size_t session_count() const { return sessions_.size(); }
  std::chrono::seconds release_delay() const { return release_delay_; }

 private:
  boost::asio::awaitable<void> establish(SharedRelaySession s);
  PullRequest pull_request(const std::string& stream_path);

  std::chrono::seconds establish_timeout_;
  std::chrono::seconds release_delay_;
  std::mutex mu_;
  std::shared_ptr<TransportManager> transport_;
  std::string node_id_;
  std::string node_addr_;
  Table<std::string, SharedRelaySession> sessions_;
};

// Waits up to `limit` for the session to be ready; the error text otherwise.
boost::asio::awaitable<ostrivel::Result<void, std::string>> wait_ready(SharedRelaySession s,
                                                                        std::chrono::milliseconds limit);

}  // namespace plugin_cluster
