#pragma once
// How many WebRTC sessions may exist at once, and how many of them may still be setting up (ICE
// and DTLS not done). An offer past either bound is turned away before anything is made for it,
// so anonymous offers cannot pile up sockets and memory. The offers turned away are counted in
// one line at most every 10 s, and once more when a burst of sessions has ended.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "base/result.hpp"

namespace plugin_webrtc {

struct SessionLimits {
  std::size_t max_sessions = 2000;
  std::size_t max_pending = 500;
};

class SessionAdmission;

// One admitted session's place. It counts as setting up until established(); destroying it
// gives the place back.
class SessionTicket {
 public:
  explicit SessionTicket(std::shared_ptr<SessionAdmission> owner) : owner_(std::move(owner)) {}
  ~SessionTicket();
  SessionTicket(const SessionTicket&) = delete;
  SessionTicket& operator=(const SessionTicket&) = delete;
  // The connection is up; later calls change nothing.
  void established();

 private:
  std::shared_ptr<SessionAdmission> owner_;
  std::atomic<bool> pending_{true};
};

class SessionAdmission : public std::enable_shared_from_this<SessionAdmission> {
 public:
  enum class Refusal : std::uint8_t { Pending, Full };
  // The count that ends a burst is written on `executor`.
  SessionAdmission(SessionLimits limits, boost::asio::any_io_executor executor);

  ostrivel::Result<std::shared_ptr<SessionTicket>, Refusal> admit();
  std::size_t sessions() const;
  std::size_t pending() const;
  const SessionLimits& limits() const { return limits_; }

  // How long no session may have ended before a burst counts as over, and the longest it waits
  // for such a pause while sessions keep ending.
  static constexpr std::chrono::milliseconds kQuiet{2000};
  static constexpr std::chrono::milliseconds kLongestWait{30000};

 private:
  friend class SessionTicket;
  void settled();
  void left(bool was_pending);
  void log_refusals(std::size_t refused, std::size_t sessions, std::size_t pending) const;
  static boost::asio::awaitable<void> count_when_quiet(std::shared_ptr<SessionAdmission> self);

  const SessionLimits limits_;
  boost::asio::any_io_executor executor_;
  mutable std::mutex mu_;
  std::size_t sessions_ = 0;
  std::size_t pending_ = 0;
  // The turned-away offers since the last log line, which is written at most every 10 s.
  std::size_t refused_ = 0;
  std::chrono::steady_clock::time_point last_refusal_log_{};
  // Sessions ended since the last burst was over, the first and latest of those ends.
  bool quiet_armed_ = false;
  std::chrono::steady_clock::time_point first_left_{}, last_left_{};
};

}  // namespace plugin_webrtc
