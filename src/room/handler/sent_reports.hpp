#pragma once
// The keys of leave reports already queued ("{room}:{user}:{start ms}") with the end time of each,
// so that one stay in a room is reported once however many paths end it. The look-up and the
// insertion are one step: of two callers with the same key, exactly one queues its report.
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

namespace ostrivel::room {

class SentReportKeys {
 public:
  static constexpr std::size_t kHousekeepingAbove = 2000;
  static constexpr std::uint64_t kMaxAgeMs = 86'400'000;

  static std::string key(const std::string& room_id, const std::string& user_id, std::uint64_t start_ms);
  // True when the key was new and is now recorded (the caller queues its report); false when a
  // report with this key was queued before. Past 2000 entries, those 24 hours old or older go.
  bool claim(const std::string& key, std::uint64_t end_ms, std::uint64_t now_ms);
  std::size_t size() const;

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::uint64_t> sent_;
};

}  // namespace ostrivel::room
