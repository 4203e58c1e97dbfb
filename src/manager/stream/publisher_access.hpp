#pragma once
// What the stream manager does to the media core's publishers and subscribers, in one place.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "base/result.hpp"
#include "core/core_adapter/shared_publisher.hpp"
#include "core/core_adapter/subscriber_adapter.hpp"
#include "manager/stream/clock.hpp"
#include "manager/stream/errors.hpp"
#include "manager/stream/settings.hpp"
#include "sdk/media/subscribe_options.hpp"
#include "sdk/media/subscriber_handle.hpp"

namespace ostrivel::manager::stream {

using SharedPublisher = core::core_adapter::SharedPublisherPtr;
using core::publisher_tracks::Publisher;

namespace pa {

inline constexpr std::uint8_t kStateSubscribed = core::publisher_tracks::kStateSubscribed;
inline constexpr std::uint8_t kStateNoSubscribers = core::publisher_tracks::kStateNoSubscriber;
inline constexpr std::uint8_t kStateWaitingReconnect = core::publisher_tracks::kStateWaitingReconnect;
inline constexpr std::uint8_t kStateDisposed = core::publisher_tracks::kStateDisposed;

core::publisher_tracks::PublishOptions options_from(const PublishSettings& s);
SharedPublisher create(const std::string& path, const PublishSettings& settings, Instant now);

// Makes a publisher that waited for its source ready for the source that came back: descriptive
// data cleared, subscriber entries kept (ids, names, buffer times; since = now), codec
// parameters kept, state 2 (or 0 without subscribers), activity time now. Returns false when the
// publisher is disposed and cannot be reused.
bool reclaim(const SharedPublisher& p, Instant now);

// Removes one subscriber's bookkeeping (entry, buffer-time count, effective buffer time, state 3
// when it was the last); returns whether an entry had that id. Caller holds no publisher lock.
bool remove_subscriber(const SharedPublisher& p, std::uint64_t id);

// A plugin handle for a publisher taken over from a waiting one: it forwards to the publisher
// and keeps the tracks the carried subscribers read when the new source adds its tracks, so
// players continue on the new source's frames.
sdk::SharedPublisherHandle takeover_handle(const SharedPublisher& p);

using CoreSubscriber = std::shared_ptr<core::subscriber::Subscriber>;
using WeakPublisher = std::weak_ptr<core::core_adapter::SharedPublisher>;
using DropHook = std::function<void(const std::string&, std::uint64_t, const WeakPublisher&)>;

// An attached subscriber and the publisher it registered with.
struct Attached {
  CoreSubscriber subscriber;
  SharedPublisher publisher;
};

// The publisher a handle handed out by the manager registered with (none for other handles).
SharedPublisher owner_of(const sdk::SubscriberHandle& h);

// Number of subscriber handles alive (for leak checks).
std::atomic<std::int64_t>& live_subscriber_handles();

// The subscriber handles the manager hands out; `on_drop(path, id)` runs when the last
// reference goes without an unsubscribe, so a dropped handle leaves no entry behind.
class ManagedBase {
 public:
  virtual ~ManagedBase() = default;
  const WeakPublisher& publisher() const { return publisher_; }
  void mark_released() { released_.store(true); }

 protected:
  explicit ManagedBase(WeakPublisher p) : publisher_(std::move(p)) {}
  WeakPublisher publisher_;
  std::atomic<bool> released_{false};
};

template <typename Base>
class Managed final : public Base, public ManagedBase {
 public:
  Managed(Attached a, std::string path, DropHook on_drop)
      : Base(std::move(a.subscriber)), ManagedBase(a.publisher), path_(std::move(path)), on_drop_(std::move(on_drop)) {
    live_subscriber_handles().fetch_add(1);
  }
  ~Managed() override {
    if (!released_.load() && on_drop_) on_drop_(path_, this->subscriber()->id(), publisher_);
    live_subscriber_handles().fetch_sub(1);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  DropHook on_drop_;
};
using ManagedSubscriber = Managed<core::core_adapter::SubscriberHandleAdapter>;
using ManagedServiceSubscriber = Managed<core::core_adapter::ServiceSubscriberAdapter>;

}  // namespace pa
}  // namespace ostrivel::manager::stream
