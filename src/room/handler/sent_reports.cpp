/*
 * Builds the key of a stay and guards the map of claimed keys with one mutex.
 */
#include "room/handler/sent_reports.hpp"

#include <fmt/format.h>

namespace ostrivel::room {

std::string SentReportKeys::key(const std::string& room_id, const std::string& user_id, std::uint64_t start_ms) {
  return fmt::format("{}:{}:{}", room_id, user_id, start_ms);
}

bool SentReportKeys::claim(const std::string& key, std::uint64_t end_ms, std::uint64_t now_ms) {
  std::lock_guard l(mu_);
  if (!sent_.emplace(key, end_ms).second) return false;
  // An end time ahead of now_ms counts as age 0, as the unsigned subtraction would wrap. A now_ms
  // of 0 skips the clean-up.
  if (sent_.size() > kHousekeepingAbove && now_ms != 0)
    std::erase_if(sent_, [&](const auto& e) { return (now_ms > e.second ? now_ms - e.second : 0) >= kMaxAgeMs; });
  return true;
}

std::size_t SentReportKeys::size() const {
  std::lock_guard l(mu_);
  return sent_.size();
}

}  // namespace ostrivel::room
