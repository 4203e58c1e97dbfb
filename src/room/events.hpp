#pragma once
// Event channels and counters of the rooms.
//
// `EventChannel` is a bounded broadcast: every receiver sees every message sent after it
// subscribed, senders never wait, and a receiver that falls more than the capacity behind loses
// the oldest messages (it is told how many). A send while nobody subscribed is dropped. The channel
// ends for its receivers once every copy of its sender is gone.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "sdk/util/bytes.hpp"

namespace ostrivel::room {

inline constexpr std::size_t kEventChannelCapacity = 256;

template <typename T>
struct Received {
  std::optional<T> event;  // none: nothing new (or the channel ended)
  std::uint64_t lost = 0;  // messages this receiver missed for falling behind, since its last read
  bool closed = false;     // no sender is left and everything was read
};

namespace detail {
using Wake = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

template <typename T>
struct ChannelState {
  explicit ChannelState(std::size_t cap) : capacity(cap) {}
  const std::size_t capacity;
  std::mutex mu;
  std::deque<T> ring;        // at most `capacity` messages
  std::uint64_t first = 0;   // sequence number of ring.front()
  std::size_t receivers = 0;
  bool closed = false;
  std::vector<std::shared_ptr<Wake>> waiting;

  void close() {
    std::vector<std::shared_ptr<Wake>> wake;
    {
      std::lock_guard l(mu);
      closed = true;
      wake.swap(waiting);
    }
    for (auto& w : wake) w->try_send(boost::system::error_code{});
  }
};

template <typename T>
struct SenderCore {
  explicit SenderCore(std::shared_ptr<ChannelState<T>> s) : state(std::move(s)) {}
  ~SenderCore() { state->close(); }
  SenderCore(const SenderCore&) = delete;
  SenderCore& operator=(const SenderCore&) = delete;
  std::shared_ptr<ChannelState<T>> state;
};
}  // namespace detail

template <typename T>
class EventChannel;

template <typename T>
class EventReceiver {
 public:
  EventReceiver(EventReceiver&& o) noexcept : state_(std::move(o.state_)), next_(o.next_), wake_(std::move(o.wake_)) {}
  EventReceiver& operator=(EventReceiver&&) = delete;
  EventReceiver(const EventReceiver&) = delete;
  ~EventReceiver() {
    if (!state_) return;
    std::lock_guard l(state_->mu);
    if (--state_->receivers == 0) {  // nobody left to read what is held
      state_->first += state_->ring.size();
      state_->ring.clear();
    }
  }

  // Without waiting.
  Received<T> try_recv() {
    std::lock_guard l(state_->mu);
    return take_locked();
  }

  // Waits for the next message; returns with `closed` once the channel has ended.
  boost::asio::awaitable<Received<T>> recv() {
    if (!wake_) {
      const auto coro_executor = co_await boost::asio::this_coro::executor;
      wake_ = std::make_shared<detail::Wake>(coro_executor, 1);
    }
    while (true) {
      {
        std::lock_guard l(state_->mu);
        auto r = take_locked();
        if (r.event || r.closed) co_return r;
        state_->waiting.push_back(wake_);
      }
      boost::system::error_code ec;
      co_await wake_->async_receive(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      if (ec) co_return Received<T>{std::nullopt, 0, true};
    }
  }

 private:
  friend class EventChannel<T>;
  EventReceiver(std::shared_ptr<detail::ChannelState<T>> s, std::uint64_t next) : state_(std::move(s)), next_(next) {}

  Received<T> take_locked() {
    auto& s = *state_;
    Received<T> r;
    if (next_ < s.first) {
      r.lost = s.first - next_;
      next_ = s.first;
    }
    const std::uint64_t end = s.first + s.ring.size();
    if (next_ < end) {
      r.event = s.ring[static_cast<std::size_t>(next_ - s.first)];
      ++next_;
    } else {
      r.closed = s.closed;
    }
    return r;
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
  std::uint64_t next_;
  std::shared_ptr<detail::Wake> wake_;
};

// The sending side; copies share one channel.
template <typename T>
class EventChannel {
 public:
  explicit EventChannel(std::size_t capacity = kEventChannelCapacity)
      : core_(std::make_shared<detail::SenderCore<T>>(
            std::make_shared<detail::ChannelState<T>>(capacity == 0 ? 1 : capacity))) {}

  // False (and dropped) while nobody subscribed. Never waits.
  bool send(T value) const {
    auto& s = *core_->state;
    std::vector<std::shared_ptr<detail::Wake>> wake;
    {
      std::lock_guard l(s.mu);
      if (s.receivers == 0) return false;
      s.ring.push_back(std::move(value));
      if (s.ring.size() > s.capacity) {
        s.ring.pop_front();
        ++s.first;
      }
      wake.swap(s.waiting);
    }
    for (auto& w : wake) w->try_send(boost::system::error_code{});
    return true;
  }

  // A receiver of everything sent from now on.
  EventReceiver<T> subscribe() const {
    auto& s = *core_->state;
    std::lock_guard l(s.mu);
    ++s.receivers;
    return EventReceiver<T>(core_->state, s.first + s.ring.size());
  }

  std::size_t receiver_count() const {
    std::lock_guard l(core_->state->mu);
    return core_->state->receivers;
  }

 private:
  std::shared_ptr<detail::SenderCore<T>> core_;
};

// ---- the rooms' events

enum class LobbyStatus : std::uint8_t { Waiting = 0, Admitted = 1, Rejected = 2 };

// One room's own event.
struct RoomEvent {
  enum class Kind : std::uint8_t { Broadcast, UserJoined, UserLeft, LobbyUpdate };
  Kind kind = Kind::Broadcast;
  std::optional<std::string> exclude_user_id;  // only a broadcast carries one
  std::string user_id;                         // joined, left, lobby update
  sdk::Bytes text;                             // broadcast: the text every member got
  LobbyStatus status = LobbyStatus::Waiting;   // lobby update
};

// An event of the whole service.
struct RoomServiceEvent {
  enum class Kind : std::uint8_t { RoomCreated, UserJoined, UserLeft, Broadcast };
  Kind kind = Kind::RoomCreated;
  std::string room_id;
  std::string user_id;  // joined, left; the excluded user of a broadcast
  sdk::Bytes text;      // broadcast
};

using RoomEvents = EventChannel<RoomEvent>;
using ServiceEvents = EventChannel<RoomServiceEvent>;

// Counters of the rooms core, shared by the service and every room.
struct RoomMetrics {
  static constexpr std::size_t kMaxSamples = 100;
  using Sample = std::pair<std::chrono::steady_clock::time_point, std::uint64_t>;

  std::atomic<std::uint64_t> rooms_created{0};
  std::atomic<std::uint64_t> active_rooms{0};
  std::atomic<std::uint64_t> users_joined{0};
  std::atomic<std::uint64_t> users_left{0};
  std::atomic<std::uint64_t> broadcasts{0};
  std::atomic<std::uint64_t> deliveries{0};

  // Stores the count and keeps it as a sample; the oldest sample goes past 100.
  void record_active_rooms(std::uint64_t count, std::chrono::steady_clock::time_point now) {
    active_rooms = count;
    std::unique_lock l(samples_mu_);
    samples_.emplace_back(now, count);
    if (samples_.size() > kMaxSamples) samples_.pop_front();
  }
  // Oldest first.
  std::vector<Sample> active_room_samples() const {
    std::shared_lock l(samples_mu_);
    return {samples_.begin(), samples_.end()};
  }

 private:
  mutable std::shared_mutex samples_mu_;
  std::deque<Sample> samples_;
};

}  // namespace ostrivel::room
