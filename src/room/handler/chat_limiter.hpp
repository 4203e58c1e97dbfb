#pragma once
// The chat rate limit of one room service: at most 10 accepted messages per user in a sliding
// 60-second window, then a 30-second penalty; texts of up to 1000 characters, not blank.
// Users are keyed by their id alone, so one user chatting in two rooms shares one window.
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "room/room.hpp"

namespace ostrivel::room {

struct ChatAllowed {};
struct ChatRateLimited {
  std::string message;
  std::uint64_t retry_after_secs = 0;
};
struct ChatPenalized {
  std::string message;
  std::uint64_t remaining_secs = 0;
};
using ChatCheckResult = std::variant<ChatAllowed, ChatRateLimited, ChatPenalized>;

// Characters (Unicode scalar values) of a UTF-8 text.
std::size_t utf8_length(std::string_view text);
// Whether the text is nothing but Unicode white space.
bool is_blank(std::string_view text);

class ChatRateLimiter {
 public:
  static constexpr std::uint64_t kMaxMessages = 10;
  static constexpr std::uint64_t kWindowSecs = 60;
  static constexpr std::size_t kMaxMessageLength = 1000;
  static constexpr std::uint64_t kPenaltySecs = 30;

  // The text checks, then the rate check; records nothing.
  ChatCheckResult check(const std::string& user_id, std::string_view text, Clock::time_point now);
  // Counts one accepted message.
  void record(const std::string& user_id, Clock::time_point now);
  std::size_t tracked_users() const;

 private:
  struct State {
    std::deque<Clock::time_point> sent;
    std::optional<Clock::time_point> penalty_since;
  };
  static void age_out(State& s, Clock::time_point now);
  // Entries with nothing in their window and no penalty are dropped, at most once a minute: user
  // ids come from the clients and would otherwise pile up for the life of the process.
  void sweep(Clock::time_point now);

  mutable std::mutex mu_;
  std::unordered_map<std::string, State> states_;
  std::optional<Clock::time_point> last_sweep_;
};

}  // namespace ostrivel::room
