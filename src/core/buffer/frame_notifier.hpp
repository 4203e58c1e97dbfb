#pragma once
// Frame notification: a single-value watch channel of the publisher's frame counter.
//
// The publisher keeps the sending side and publishes its running count of written frames;
// every subscriber holds a receiver and waits until the channel carries a version newer than
// the last one it saw. A send made before the wait begins is never lost: the receiver
// compares versions, so a wait that starts late completes at once.
//
// Sending is wait-free when nobody waits (one atomic add and one load); otherwise the waiting
// receivers are taken off the list under a short lock and each completion is posted to the
// waiter's own executor. A wait that is cancelled (for instance the losing branch of an
// awaitable `||`) is withdrawn from the list.
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <memory>

namespace ostrivel::core::buffer {

namespace detail {
struct NotifyState;
struct ReceiverCore;
}

class FrameReceiver;

class FrameNotifier {
 public:
  FrameNotifier();
  ~FrameNotifier();  // closes the channel: pending and later waits report closure
  FrameNotifier(const FrameNotifier&) = delete;
  FrameNotifier& operator=(const FrameNotifier&) = delete;

  // Publishes a new value, advances the version and wakes every waiting receiver.
  void send(std::uint64_t value);
  // Closes the channel early (the publisher is disposed): pending and later waits report closure.
  void close();
  // A new receiver that has seen the current version.
  FrameReceiver subscribe() const;
  std::uint64_t version() const;
  std::size_t receiver_count() const;

 private:
  std::shared_ptr<detail::NotifyState> state_;
};

class FrameReceiver {
 public:
  FrameReceiver() = default;  // detached: waits report closure at once
  // Destroying a receiver while its wait is pending completes that wait with false.
  ~FrameReceiver();
  FrameReceiver(FrameReceiver&& o) noexcept;
  FrameReceiver& operator=(FrameReceiver&& o) noexcept;
  FrameReceiver(const FrameReceiver& o);
  FrameReceiver& operator=(const FrameReceiver& o);

  // Completes with true once the channel holds a version newer than the one last seen (and
  // marks it seen), with false when the sending side is gone. Cancellation withdraws the wait.
  boost::asio::awaitable<bool> changed();
  // Whether a version newer than the one last seen is available (does not mark it seen).
  bool has_changed() const;
  // The current value; marks the version seen.
  std::uint64_t borrow_and_update();
  std::uint64_t value() const;
  bool closed() const;

 private:
  friend class FrameNotifier;
  explicit FrameReceiver(std::shared_ptr<detail::NotifyState> s, std::uint64_t seen);
  void detach();
  std::shared_ptr<detail::ReceiverCore> core_;
};

}  // namespace ostrivel::core::buffer
