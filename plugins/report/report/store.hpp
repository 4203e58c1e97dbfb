#pragma once
// The figures reported per room: each user's latest report and the room's aggregate, computed
// over those latest reports (a user reporting ten times counts once, with its last figures).
// Rooms silent for an hour are dropped by a sweep that runs, at most every five minutes, inside
// a report. Anyone may report, so the store is bounded: a new room beyond the room cap pushes
// out the room silent the longest, a room takes no new users beyond its cap (the ones it has
// still update), and a user's streams past the stream cap are not kept.
#include <chrono>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "report/records.hpp"

namespace plugin_report {

struct AggregateMetrics {
  std::int32_t online_users = 0;         // users of the room
  std::int64_t total_upload_bitrate = 0;    // "send" streams of the users' latest reports
  std::int64_t total_download_bitrate = 0;  // "recv" streams, likewise
  float avg_frame_rate = 0;  // running average, each new value weighted one half; starts at the first
  float freeze_rate = 0;
  bool has_frame_rate = false;  // not written: whether avg_frame_rate holds a value yet
};
nlohmann::json to_json(const AggregateMetrics& a);

struct RoomMetrics {
  AggregateMetrics aggregate;
  std::unordered_map<std::string, UserMetrics> users;
  std::chrono::steady_clock::time_point last_updated;
};

class MetricsStore {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kRetention{3600};
  static constexpr std::chrono::seconds kSweepInterval{300};
  static constexpr std::size_t kMaxRooms = 128;
  static constexpr std::size_t kMaxUsersPerRoom = 64;
  static constexpr std::size_t kMaxStreamsPerUser = 8;

  explicit MetricsStore(Clock::time_point now = Clock::now()) : last_cleanup_(now) {}

  void add_report(MetricsReport report, Clock::time_point now = Clock::now());
  std::vector<std::string> room_ids() const;
  const RoomMetrics* get_room(const std::string& room_id) const;
  std::optional<UserMetrics> get_user(const std::string& room_id, const std::string& user_id) const;
  std::size_t room_count() const { return rooms_.size(); }

 private:
  void sweep(Clock::time_point now);
  // Room for one more room: the silent ones go first, else the one silent the longest.
  void make_room_for_one(Clock::time_point now);

  std::unordered_map<std::string, RoomMetrics> rooms_;
  Clock::time_point last_cleanup_;
};

}  // namespace plugin_report
