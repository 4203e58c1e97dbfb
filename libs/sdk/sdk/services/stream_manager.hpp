#pragma once
// The stream manager as plugins see it: authenticate, publish, look up, subscribe, follow events
// and end streams. Publishers are handed out behind a reader-writer lock: take read() for frame
// writes, codec parameters and getters, write() for the operations that replace the publisher's
// own fields (protocol, type, metadata, tracks).
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "codec/media_error.hpp"
#include "sdk/media/rw_lock.hpp"

namespace ostrivel::core::dispatcher {
class StreamHandle;
}

namespace ostrivel::sdk {

class PublisherHandle;
class SubscriberHandle;
class ServicePublisher;
class ServiceSubscriber;
struct StreamListItem;
class VideoTrackHandle;
class AudioTrackHandle;
struct SubscribeOptions;

using SharedPublisherHandle = std::shared_ptr<RwLockable<PublisherHandle>>;

// ---- Stream events: one private receiver per subscription.
// Subscribed and Unsubscribed carry the subscriber's number (0 for a player still waiting for
// the path to be published); Published and Unpublished carry 0 there.
struct StreamEvent {
  enum class Kind : std::uint8_t { Published = 0, Unpublished = 1, Subscribed = 2, Unsubscribed = 3 };
  Kind kind = Kind::Published;
  std::string path;
  std::uint64_t subscriber = 0;

  static StreamEvent published(std::string p) { return {Kind::Published, std::move(p)}; }
  static StreamEvent unpublished(std::string p) { return {Kind::Unpublished, std::move(p)}; }
  static StreamEvent subscribed(std::uint64_t id, std::string p) { return {Kind::Subscribed, std::move(p), id}; }
  static StreamEvent unsubscribed(std::uint64_t id, std::string p) { return {Kind::Unsubscribed, std::move(p), id}; }
  bool operator==(const StreamEvent&) const = default;
};

// Outcome of one receive: an event; a lag report (that many of the oldest events were lost, the
// next receive continues with the oldest one still held); the end of the channel; or, for
// try_recv only, nothing queued right now.
struct StreamEventRecv {
  enum class Status : std::uint8_t { Event, Lagged, Closed, Empty };
  Status status = Status::Empty;
  StreamEvent event;
  std::uint64_t lagged = 0;
};

class StreamEventReceiver {
 public:
  virtual ~StreamEventReceiver() = default;
  virtual StreamEventRecv try_recv() = 0;
  // Waits for the next outcome (never Empty). Cancellable through the awaiting coroutine.
  virtual boost::asio::awaitable<StreamEventRecv> recv() = 0;
};

// ---- Authentication hook: a plugin-provided replacement for the built-in signed-URL check.
struct StreamAuthRequest {
  std::string plugin_name;
  std::string stream_path;
  std::optional<std::string> query;
  std::map<std::string, std::string> args;
  bool is_publish = false;
};

class AuthHook {
 public:
  virtual ~AuthHook() = default;
  virtual std::string_view name() const { return "auth-hook"; }
  virtual bool enabled() const { return true; }
  // Accepts (success) or refuses (the error's display text becomes the refusal) one request.
  virtual Result<void, codec::MediaError> authenticate(const StreamAuthRequest& req) = 0;
};
// The stream's record in the dispatcher pool.
using StreamDispatch = core::dispatcher::StreamHandle;

struct StreamManagerStats {
  std::uint64_t stream_count = 0;
  std::uint64_t waiting_subscriber_count = 0;
  std::uint64_t published_total = 0;
  std::uint64_t disposed_total = 0;
  bool operator==(const StreamManagerStats&) const = default;
};

class StreamManager {
 public:
  virtual ~StreamManager() = default;

  // The concrete manager, for callers that know it.
  virtual void* as_any() = 0;

  // Publishing. Failures are Internal errors carrying the underlying display text
  // ("stream already exists: <path>").
  virtual Result<SharedPublisherHandle, codec::MediaError> publish(std::string path) = 0;
  virtual Result<std::pair<SharedPublisherHandle, std::shared_ptr<StreamDispatch>>, codec::MediaError> publish_default(
      std::string path) = 0;
  virtual Result<SharedPublisherHandle, codec::MediaError> publish_as_plugin(std::string path,
                                                                            std::string plugin_name) = 0;

  // Signed-URL check of a publish (is_publish) or play request; refusals are InvalidInput.
  virtual Result<void, codec::MediaError> check_stream_auth_sign(std::string_view plugin_name, std::string_view path,
                                                                 std::optional<std::string_view> query,
                                                                 bool is_publish) = 0;
  virtual void set_auth_hook(std::shared_ptr<AuthHook> hook) = 0;
  // Whether check_stream_auth_sign asks a publish of `plugin_name` for a signed credential now (a
  // publish it passed then proved one); false when the signature check is off.
  virtual bool publish_sign_required(std::string_view plugin_name) {
    (void)plugin_name;
    return false;
  }

  // Lookups (they refresh the stream's last access).
  virtual SharedPublisherHandle get_publisher(const std::string& path) = 0;
  virtual std::shared_ptr<StreamDispatch> get_stream(const std::string& path) = 0;

  // Subscribing: the asynchronous form waits for a publisher (30 s by default); the plain form
  // fails at once when the path is not published.
  virtual boost::asio::awaitable<Result<std::shared_ptr<SubscriberHandle>, codec::MediaError>> subscribe_async(
      std::string path, SubscribeOptions options) = 0;
  virtual Result<std::shared_ptr<SubscriberHandle>, codec::MediaError> subscribe(std::string path,
                                                                                SubscribeOptions options) = 0;
  virtual void unsubscribe(const std::string& path, SubscriberHandle& subscriber) = 0;

  virtual bool has_stream(const std::string& path) = 0;
  virtual std::size_t stream_count() = 0;
  virtual std::vector<std::string> stream_paths() = 0;
  virtual StreamManagerStats stats() = 0;
  virtual std::shared_ptr<VideoTrackHandle> video_track(const std::string& path) = 0;
  virtual std::shared_ptr<AudioTrackHandle> audio_track(const std::string& path) = 0;

  virtual std::unique_ptr<StreamEventReceiver> subscribe_events() = 0;

  virtual bool unpublish(const std::string& path) = 0;
  virtual bool force_dispose(const std::string& path) = 0;
  virtual bool is_running() = 0;
};

// The stream service every plugin's engine context carries: publish, list and unpublish streams
// and subscribe to them without the full manager interface.
class StreamPublishService {
 public:
  virtual ~StreamPublishService() = default;
  virtual std::vector<StreamListItem> list() = 0;
  // Whether the path is published (does not count as an access).
  virtual bool has_stream(const std::string& path) = 0;
  virtual std::size_t stream_count() = 0;
  // Failures are PublisherError errors carrying the underlying display text.
  virtual Result<std::shared_ptr<ServicePublisher>, codec::MediaError> publish(std::string path) = 0;
  // Waits up to 30 s for a publisher; failures are SubscriberError errors.
  virtual boost::asio::awaitable<Result<std::shared_ptr<ServiceSubscriber>, codec::MediaError>> subscribe(
      std::string path) = 0;
  virtual bool unpublish(const std::string& path) = 0;
};

}  // namespace ostrivel::sdk
