/*
 * Folds each report into its room, making space first when the room is new, then stores the users
 * and rebuilds the room's totals from everything stored. The average frame rate instead moves with
 * each video stream as it arrives, so it depends on the order of reports. Nothing here takes a
 * lock: threads sharing a store must hold one around each call and while they use a pointer from
 * get_room.
 */
#include "report/store.hpp"

#include <algorithm>

namespace plugin_report {

nlohmann::json to_json(const AggregateMetrics& a) {
  return {{"online_users", a.online_users},
          {"total_upload_bitrate", a.total_upload_bitrate},
          {"total_download_bitrate", a.total_download_bitrate},
          {"avg_frame_rate", float_json(a.avg_frame_rate)},
          {"freeze_rate", float_json(a.freeze_rate)}};
}

void MetricsStore::sweep(Clock::time_point now) {
  auto cutoff = now - kRetention;
  std::erase_if(rooms_, [&](const auto& e) { return e.second.last_updated <= cutoff; });
  last_cleanup_ = now;
}

void MetricsStore::make_room_for_one(Clock::time_point now) {
  if (rooms_.size() < kMaxRooms) return;
  sweep(now);
  if (rooms_.size() < kMaxRooms) return;
  auto oldest = std::min_element(rooms_.begin(), rooms_.end(), [](const auto& a, const auto& b) {
    return a.second.last_updated < b.second.last_updated;
  });
  if (oldest != rooms_.end()) rooms_.erase(oldest);
}

void MetricsStore::add_report(MetricsReport report, Clock::time_point now) {
  // Space is made before the insert, so the new room can't be picked as the oldest and the count
  // stays within kMaxRooms.
  if (!rooms_.contains(report.room_id)) make_room_for_one(now);
  auto it = rooms_.try_emplace(report.room_id).first;
  RoomMetrics& room = it->second;
  room.last_updated = now;
  AggregateMetrics& agg = room.aggregate;
  for (auto& u : report.metrics) {
    // The loop goes on past a refused user, since later entries may belong to users the room
    // already has.
    if (!room.users.contains(u.user_id) && room.users.size() >= kMaxUsersPerRoom) continue;
    // Cut before the average is taken, so dropped streams count in no figure.
    if (u.streams.size() > kMaxStreamsPerUser) u.streams.resize(kMaxStreamsPerUser);
    for (const auto& s : u.streams) {
      if (!s.video) continue;
      agg.avg_frame_rate = agg.has_frame_rate ? (agg.avg_frame_rate + s.video->frame_rate) * 0.5F : s.video->frame_rate;
      agg.has_frame_rate = true;
    }
    // The key is copied out first because u is moved from in the same call.
    std::string id = u.user_id;
    room.users.insert_or_assign(std::move(id), std::move(u));
  }
  // The totals are those of each user's latest report.
  agg.online_users = static_cast<std::int32_t>(room.users.size());
  agg.total_upload_bitrate = 0;
  agg.total_download_bitrate = 0;
  for (const auto& [id, u] : room.users) {
    for (const auto& s : u.streams) {
      std::int64_t* total = s.direction == "send"   ? &agg.total_upload_bitrate
                            : s.direction == "recv" ? &agg.total_download_bitrate
                                                    : nullptr;
      if (!total) continue;
      if (s.video) *total += s.video->bitrate;
      if (s.audio) *total += s.audio->bitrate;
    }
  }
  if (now > last_cleanup_ && now - last_cleanup_ > kSweepInterval) sweep(now);
}

std::vector<std::string> MetricsStore::room_ids() const {
  std::vector<std::string> out;
  out.reserve(rooms_.size());
  for (const auto& [id, r] : rooms_) out.push_back(id);
  return out;
}

// The pointer holds until the room is erased, which a later add_report may do.
const RoomMetrics* MetricsStore::get_room(const std::string& room_id) const {
  auto it = rooms_.find(room_id);
  return it == rooms_.end() ? nullptr : &it->second;
}

std::optional<UserMetrics> MetricsStore::get_user(const std::string& room_id, const std::string& user_id) const {
  const RoomMetrics* room = get_room(room_id);
  if (!room) return std::nullopt;
  auto it = room->users.find(user_id);
  if (it == room->users.end()) return std::nullopt;
  return it->second;
}

}  // namespace plugin_report
