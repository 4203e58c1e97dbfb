/*
 * Decides whether a user's chat text may go out and keeps the times of accepted messages for that
 * decision. check() tests the text before taking the lock, then ages the user's window and looks
 * at the penalty; record() adds the time of a message the caller let through. check() has to come
 * first, because record() only adds to an entry that already exists.
 */
#include "room/handler/chat_limiter.hpp"

#include <fmt/format.h>

#include "base/text.hpp"

namespace ostrivel::room {
namespace {
std::uint64_t whole_secs_since(Clock::time_point from, Clock::time_point now) {
  // A negative difference would become a huge number in the unsigned cast.
  if (now <= from) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - from).count());
}
}  // namespace

std::size_t utf8_length(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

bool is_blank(std::string_view text) { return base::trim_unicode_space(text).empty(); }

void ChatRateLimiter::age_out(State& s, Clock::time_point now) {
  // An instant exactly one window old still counts.
  while (!s.sent.empty() && now > s.sent.front() && now - s.sent.front() > std::chrono::seconds(kWindowSecs))
    s.sent.pop_front();
}

void ChatRateLimiter::sweep(Clock::time_point now) {
  if (last_sweep_ && now - *last_sweep_ < std::chrono::seconds(60)) return;
  last_sweep_ = now;
  for (auto it = states_.begin(); it != states_.end();) {
    age_out(it->second, now);
    auto& p = it->second.penalty_since;
    if (p && whole_secs_since(*p, now) >= kPenaltySecs) p.reset();
    if (it->second.sent.empty() && !p) it = states_.erase(it);
    else ++it;
  }
}

ChatCheckResult ChatRateLimiter::check(const std::string& user_id, std::string_view text, Clock::time_point now) {
  const auto length = utf8_length(text);
  if (length > kMaxMessageLength)
    return ChatRateLimited{fmt::format("Message too long: {} characters (max: {})", length, kMaxMessageLength), 0};
  if (is_blank(text)) return ChatRateLimited{"Cannot send empty message", 0};
  std::lock_guard l(mu_);
  // Has to run before the lookup: a new entry is empty, so a later sweep would erase it and leave
  // s dangling.
  sweep(now);
  auto& s = states_[user_id];
  age_out(s, now);
  if (s.penalty_since) {
    const auto since = whole_secs_since(*s.penalty_since, now);
    // Whole seconds are cut down, so 12.9 seconds into a penalty since is 12 and 18 remain; the
    // answer is at least 1.
    if (since < kPenaltySecs)
      return ChatPenalized{"Too many messages. Please wait before sending again.", kPenaltySecs - since};
    s.penalty_since.reset();
  }
  if (s.sent.size() < kMaxMessages) return ChatAllowed{};
  // Attempts during a penalty return above, so they do not move its start.
  s.penalty_since = now;
  return ChatPenalized{fmt::format("Rate limit exceeded: {} messages per {} seconds", kMaxMessages, kWindowSecs),
                       kPenaltySecs};
}

void ChatRateLimiter::record(const std::string& user_id, Clock::time_point now) {
  std::lock_guard l(mu_);
  auto it = states_.find(user_id);
  if (it != states_.end()) it->second.sent.push_back(now);
}

std::size_t ChatRateLimiter::tracked_users() const {
  std::lock_guard l(mu_);
  return states_.size();
}

}  // namespace ostrivel::room
