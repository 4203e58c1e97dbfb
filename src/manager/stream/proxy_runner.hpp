#pragma once
// What makes a proxy real: a task per started entry that asks the protocol's puller (or pusher)
// factory for the work and runs it, reconnecting when the entry allows it. The entry's cancellation token
// is the only stop handle; stopping cancels it and waits, bounded, for the task to end.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/async/cancellation.hpp"
#include "base/result.hpp"
#include "manager/stream/errors.hpp"
#include "manager/stream/manager_proxy.hpp"
#include "sdk/services/registry.hpp"

namespace ostrivel::sdk {
class ServiceRegistry;
class StreamManager;
}  // namespace ostrivel::sdk

namespace ostrivel::manager::stream {

// The puller factory name of a proxy protocol ("rtmp", "rtsp", "http-flv", "hls", ...).
const char* puller_protocol_name(ProxyProtocol p);

// Whether a pull failed in a way another attempt cannot mend: the source refused the login or
// the request (401, 403), has no such stream (404, 410), or the URL itself is unusable. A refused
// connection, a time-out or a server error may pass; these do not.
bool permanent_pull_failure(std::string_view error);

class ProxyRunner : public std::enable_shared_from_this<ProxyRunner> {
 public:
  ProxyRunner(ProxyManager& proxies, std::shared_ptr<sdk::ServiceRegistry> registry,
                  std::weak_ptr<sdk::StreamManager> streams, boost::asio::any_io_executor ex,
                  async::CancellationToken parent = {});

  // Whether a registered puller serves the entry: its URL has a host and a scheme some puller
  // takes (the refusal names only those schemes), and its protocol has a puller factory.
  Result<void, MediaError> check_pull(const PullProxyRecord& rec) const;

  // Starts (or restarts) the pull entry's puller task: Connecting, then Active once the puller
  // has published the stream, Reconnecting between attempts and Error when it gives up (the
  // entry asks for no reconnect, or the failure is permanent; its reason is the last error). Fails when the entry is
  // gone or no puller factory serves its protocol; nothing runs then.
  boost::asio::awaitable<Result<void, MediaError>> start(std::uint64_t id);
  // The same for a push entry and the protocol's pusher factory.
  boost::asio::awaitable<Result<void, MediaError>> start_push(std::uint64_t id);
  // Cancels the entry's task (pull or push: ids are shared) and waits for it (at most
  // `stop_wait`); marks the entry Offline.
  // Returns whether a task was running.
  boost::asio::awaitable<bool> stop(std::uint64_t id);
  // The same without waiting for the end (for callers that cannot suspend); the stop runs on the
  // runner's executor.
  void stop_detached(std::uint64_t id);
  // Cancels every task and waits for them, each bounded.
  boost::asio::awaitable<void> stop_all();
  bool running(std::uint64_t id) const;
  // Whether the entry's puller is the publisher of its stream path now: a stream some other
  // source (a pusher) held when the puller tried is not the entry's, whatever the path.
  bool holds_stream(std::uint64_t id) const;

  std::chrono::milliseconds stop_wait{5000};

 private:
  struct Run {
    async::CancellationToken cancel;  // a child of parent_
    std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
    bool push = false;
    std::shared_ptr<std::atomic<bool>> holds = std::make_shared<std::atomic<bool>>(false);
  };
  boost::asio::awaitable<void> run(std::uint64_t id, std::shared_ptr<sdk::ServiceRegistry> registry, Run r);
  boost::asio::awaitable<void> run_push(std::uint64_t id, std::shared_ptr<sdk::ServiceRegistry> registry, Run r);
  void spawn(std::uint64_t id, Run r);
  void set_status(const Run& r, std::uint64_t id, ProxyStatus st, std::optional<std::string> error = std::nullopt);
  // Marks a pull entry Active once its stream is published, and stops the puller when the stream
  // it had published is gone while it still runs (unpublished from elsewhere), so that the
  // entry's reconnect rule brings it back instead of a connected puller feeding nothing.
  // A stream already published when the attempt began (`taken`) belongs to someone else: it
  // neither marks the entry Active nor counts as the puller's.
  boost::asio::awaitable<void> watch_stream(std::uint64_t id, std::string path, sdk::SharedPuller puller,
                                            async::CancellationToken until, bool taken);
  boost::asio::awaitable<void> wait_done(const Run& r) const;

  ProxyManager& proxies_;
  std::shared_ptr<sdk::ServiceRegistry> registry_;
  std::weak_ptr<sdk::StreamManager> streams_;
  boost::asio::any_io_executor ex_;
  async::CancellationToken parent_;  // fires at shutdown, ending every task
  mutable std::mutex mu_;
  std::unordered_map<std::uint64_t, Run> runs_;
};

}  // namespace ostrivel::manager::stream
