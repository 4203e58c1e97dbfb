#pragma once
// The stream manager: the registry where publishers and subscribers meet, the publish and
// subscribe lifecycle (takeover of a publisher waiting for its source, delayed close, forced
// disposal), signed-URL authentication, stream events, proxy tables and the maintenance loop.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "manager/stream/auth.hpp"
#include "manager/stream/clock.hpp"
#include "manager/stream/errors.hpp"
#include "manager/stream/events.hpp"
#include "manager/stream/manager_proxy.hpp"
#include "manager/stream/publisher_access.hpp"
#include "manager/stream/settings.hpp"
#include "manager/stream/sharded_map.hpp"
#include "sdk/services/stream_manager.hpp"

namespace ostrivel::config {
class UnifiedConfig;
}
namespace ostrivel::core::task {
class Work;
}
namespace ostrivel::core::dispatcher {
class DispatcherPool;
}

namespace ostrivel::manager::stream {

class Notifier;

// Per-plugin settings the manager asks for: authentication and, when installed, publish settings.
class ConfigResolver {
 public:
  virtual ~ConfigResolver() = default;
  // The plugin's effective common settings, or none when they cannot be produced.
  virtual std::optional<AuthSettings> plugin_auth(std::string_view plugin) = 0;
  // The common settings of the global configuration (the fallback of plugin_auth).
  virtual AuthSettings global_auth() = 0;
  // What a request to the plugin is checked against: its own settings, else the global ones.
  // Resolvers that know when the configuration changes answer from a snapshot made once per change.
  virtual std::shared_ptr<const AuthSettings> auth_for(std::string_view plugin) {
    auto settings = plugin_auth(plugin);
    return std::make_shared<const AuthSettings>(settings ? std::move(*settings) : global_auth());
  }
};

// A resolver over the process's unified configuration.
std::shared_ptr<ConfigResolver> make_config_resolver(std::shared_ptr<config::UnifiedConfig> unified);

// The registry entry of one live stream.
struct Stream {
  std::string path;
  Instant created_at;
  WallTime created_wall;
  SharedPublisher publisher;
  // What plugins receive for this stream (the publisher itself, or its takeover handle).
  sdk::SharedPublisherHandle handle;
  std::shared_ptr<sdk::StreamDispatch> dispatch;
  PublishSettings settings;
  // The stream's own work (task "Stream"); absent when the manager keeps no task tree.
  std::shared_ptr<core::task::Work> work;

  Instant last_access() const {
    std::shared_lock lk(access_mu_);
    return last_access_;
  }
  void touch(Instant now) {
    std::unique_lock lk(access_mu_);
    last_access_ = now;
  }
  std::optional<Instant> no_subscribers_since() const {
    std::shared_lock lk(nosub_mu_);
    return no_subscribers_since_;
  }
  void set_no_subscribers_since(std::optional<Instant> t) {
    std::unique_lock lk(nosub_mu_);
    no_subscribers_since_ = t;
  }

 private:
  friend class StreamManager;
  mutable std::shared_mutex access_mu_;
  Instant last_access_;
  mutable std::shared_mutex nosub_mu_;
  std::optional<Instant> no_subscribers_since_;
};
using SharedStream = std::shared_ptr<Stream>;

// A publisher parked after its source left, with subscribers still attached.
struct WaitingPublisher {
  SharedPublisher publisher;
  PublishSettings settings;
  Instant waiting_since;
};

struct WaitingSubscriber;

class StreamManager final : public sdk::StreamManager, public std::enable_shared_from_this<StreamManager> {
 public:
  // The executor runs the maintenance loop and the subscribe waits. With `task_tree` the manager
  // has its work "StreamManager" under the process's root task and every stream, publisher and
  // subscriber gets a task below it.
  static std::shared_ptr<StreamManager> create(StreamManagerConfig cfg, boost::asio::any_io_executor ex,
                                               std::shared_ptr<Clock> clock = nullptr, bool task_tree = true);
  ~StreamManager() override;
  StreamManager(const StreamManager&) = delete;
  StreamManager& operator=(const StreamManager&) = delete;

  // Starts the maintenance loop (first pass at once, then every maintenance interval).
  void start();
  // Stops the loop, unpublishes every stream and ends every waiting subscribe ("channel closed").
  void shutdown();

  void set_config_resolver(std::shared_ptr<ConfigResolver> resolver);
  void set_config_resolver(std::shared_ptr<config::UnifiedConfig> unified);
  // The configuration lookups of authentication; none before start-up installs them.
  std::shared_ptr<ConfigResolver> config_resolver() const {
    std::shared_lock lk(resolver_mu_);
    return resolver_;
  }

  // Lifecycle.
  Result<SharedStream, MediaError> publish_stream(
      const std::string& path, std::optional<std::string> plugin_name);
  bool unpublish_stream(const std::string& path);
  boost::asio::awaitable<Result<pa::Attached, MediaError>> subscribe_stream(std::string path,
                                                                       sdk::SubscribeOptions options);
  // Wraps an attached subscriber in the handle plugins (or the internal consumers) receive.
  std::shared_ptr<pa::ManagedSubscriber> subscriber_handle(const std::string& path, pa::Attached a);
  std::shared_ptr<pa::ManagedServiceSubscriber> service_subscriber(const std::string& path, pa::Attached a);
  // `owner` is the publisher the subscriber registered with, when known.
  void unsubscribe_stream(const std::string& path, std::uint64_t id, sdk::SubscriberHandle* subscriber,
                          SharedPublisher owner = nullptr);

  SharedStream find_stream(const std::string& path);  // refreshes last access
  SharedPublisher find_publisher(const std::string& path);  // refreshes last access
  std::optional<WaitingPublisher> waiting_publisher(const std::string& path) const;
  std::size_t waiting_publisher_count() const { return waiting_publishers_.size(); }
  template <typename F>
  void for_each_stream(F&& f) const {
    streams_.for_each([&](const std::string&, const SharedStream& s) { f(s); });
  }
  std::size_t waiting_subscriber_count() const;
  // One maintenance pass (the loop runs this every interval).
  void run_maintenance();

  ProxyManager& proxies() { return proxies_; }
  const StreamManagerConfig& config() const { return cfg_; }
  Clock& clock() const { return *clock_; }

  // The plugin-facing interface.
  void* as_any() override { return this; }
  Result<sdk::SharedPublisherHandle, MediaError> publish(std::string path) override;
  Result<std::pair<sdk::SharedPublisherHandle, std::shared_ptr<sdk::StreamDispatch>>, MediaError> publish_default(
      std::string path) override;
  Result<sdk::SharedPublisherHandle, MediaError> publish_as_plugin(std::string path, std::string plugin_name) override;
  bool publish_sign_required(std::string_view plugin_name) override;
  Result<void, MediaError> check_stream_auth_sign(std::string_view plugin_name, std::string_view path,
                                                  std::optional<std::string_view> query, bool is_publish) override;
  void set_auth_hook(std::shared_ptr<sdk::AuthHook> hook) override;
  sdk::SharedPublisherHandle get_publisher(const std::string& path) override;
  std::shared_ptr<sdk::StreamDispatch> get_stream(const std::string& path) override;
  boost::asio::awaitable<Result<std::shared_ptr<sdk::SubscriberHandle>, MediaError>> subscribe_async(
      std::string path, sdk::SubscribeOptions options) override;
  Result<std::shared_ptr<sdk::SubscriberHandle>, MediaError> subscribe(std::string path,
                                                                      sdk::SubscribeOptions options) override;
  void unsubscribe(const std::string& path, sdk::SubscriberHandle& subscriber) override;
  bool has_stream(const std::string& path) override;
  std::size_t stream_count() override;
  std::vector<std::string> stream_paths() override;
  sdk::StreamManagerStats stats() override;
  std::shared_ptr<sdk::VideoTrackHandle> video_track(const std::string& path) override;
  std::shared_ptr<sdk::AudioTrackHandle> audio_track(const std::string& path) override;
  std::unique_ptr<sdk::StreamEventReceiver> subscribe_events() override;
  bool unpublish(const std::string& path) override;
  bool force_dispose(const std::string& path) override;
  // Ends a stream at an operator's request (StopPublish, a stopped Stream task): a pull proxy
  // feeding the path is stopped first, so that it does not bring the stream back, then the
  // stream is unpublished (`force`: disposed at once, players included). Whether the path had
  // a stream.
  bool stop_stream(const std::string& path, bool force);
  bool is_running() override { return running_.load(); }

 private:
  StreamManager(StreamManagerConfig cfg, boost::asio::any_io_executor ex, std::shared_ptr<Clock> clock, bool task_tree);
  void stop_stream_task(const SharedStream& entry, const char* reason);
  void watch_stream_task(const SharedStream& entry);

  pa::Attached attach_subscriber(const std::string& path, const SharedPublisher& pub,
                                     const sdk::SubscribeOptions& options, Result<void, MediaError>& err, bool announce = true);
  void notify_waiting_subscribers(const std::string& path, const SharedPublisher& pub);
  void dispose_entry(const SharedStream& entry, const char* reason);
  void release_dropped_subscriber(const std::string& path, std::uint64_t id, const pa::WeakPublisher& owner);
  void arm_delayed_close(const SharedStream& entry);
  void send_event(sdk::StreamEvent ev);

  StreamManagerConfig cfg_;
  boost::asio::any_io_executor ex_;
  std::shared_ptr<Clock> clock_;

  // Declared first so that they outlive every subscriber handle callback during destruction.
  ShardedMap<SharedStream> streams_;
  ShardedMap<WaitingPublisher> waiting_publishers_;
  ShardedMap<std::vector<std::shared_ptr<WaitingSubscriber>>> waiting_subscribers_;
  // Publishes of one path are serialised so that exactly one of two racing publishes wins.
  std::mutex publish_mu_;

  EventBus events_;
  ProxyManager proxies_;

  std::atomic<std::uint64_t> published_total_{0};
  std::atomic<std::uint64_t> disposed_total_{0};
  std::atomic<bool> running_{true};
  std::atomic<bool> shut_down_{false};

  mutable std::shared_mutex resolver_mu_;
  std::shared_ptr<ConfigResolver> resolver_;
  mutable std::shared_mutex hook_mu_;
  std::shared_ptr<sdk::AuthHook> auth_hook_;

  std::shared_ptr<Notifier> stop_;  // closed by shutdown; ends the maintenance loop
  std::shared_ptr<core::task::Work> work_;
  std::shared_ptr<core::dispatcher::DispatcherPool> dispatcher_;
};

}  // namespace ostrivel::manager::stream
