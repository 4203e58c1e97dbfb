#pragma once
// The manager's stream-event channel. Every subscription owns a bounded queue (1024 events) that
// the sender fills directly; a subscriber that falls behind loses the oldest events and is told how
// many on its next receive. A queue whose receiver was dropped is removed at the next send.
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "sdk/services/stream_manager.hpp"

namespace ostrivel::manager::stream {

class Notifier;

constexpr std::size_t kStreamEventCapacity = 1024;

class EventQueue;

class EventBus {
 public:
  explicit EventBus(std::size_t capacity = kStreamEventCapacity);
  ~EventBus();
  EventBus(const EventBus&) = delete;
  EventBus& operator=(const EventBus&) = delete;

  // Sends to every live subscription; returns the number of receivers reached (0: nobody listens,
  // which callers ignore).
  std::size_t send(const sdk::StreamEvent& ev);
  // A new receiver that sees the events sent from now on.
  std::unique_ptr<sdk::StreamEventReceiver> subscribe();
  // Ends every subscription: receivers get what is queued, then Closed.
  void close();
  std::size_t receiver_count() const;

 private:
  const std::size_t capacity_;
  mutable std::mutex mu_;
  bool closed_ = false;
  std::vector<std::weak_ptr<EventQueue>> queues_;
};

}  // namespace ostrivel::manager::stream
