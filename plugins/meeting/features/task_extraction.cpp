/*
 * Holds tasks and a transcript for each room in one map under mu_. handle_message changes the
 * status of a single task or replaces the transcript, and checks the payload in full before it
 * takes the lock. A malformed payload is answered as not handled, with nothing changed. Room
 * creation resets the entry and destruction erases it.
 */
#include "meeting/features.hpp"

namespace plugin_meeting {
namespace {
using json = nlohmann::json;
using ostrivel::sdk::http::HttpMethod;

// Only these lower-case spellings match; "Open" or "done" gives nothing, and the message is then
// refused.
std::optional<TaskStatus> task_status(const std::string& s) {
  if (s == "open") return TaskStatus::Open;
  if (s == "in_progress") return TaskStatus::InProgress;
  if (s == "completed") return TaskStatus::Completed;
  if (s == "cancelled") return TaskStatus::Cancelled;
  return std::nullopt;
}
}  // namespace

TaskExtractionFeature::TaskExtractionFeature()
    : MeetingFeature({"task_extraction", "任务提取", "1.0.0", "AI 提取会议中的行动项和待办事项", {"transcript"},
                      {"task_extract", "task_get_all", "task_update_status", "task_transcript_update"}, true}) {}

boost::asio::awaitable<Done> TaskExtractionFeature::initialize(FeatureConfig config) {
  auto it = config.find("auto_extract");
  // Only an explicit boolean false turns this off; a missing key or a value such as "no" leaves it
  // on.
  auto_extract_ = it == config.end() || !it->second.is_boolean() || it->second.get<bool>();
  status_ = FeatureStatus::Initialized;
  co_return Done{};
}

boost::asio::awaitable<Handled> TaskExtractionFeature::handle_message(std::string room, std::string,
                                                                      std::string type, json payload) {
  if (type == "task_update_status") {
    if (!payload.is_object()) co_return Handled{false};
    auto id = payload.find("task_id");
    auto st = payload.find("status");
    if (id == payload.end() || !id->is_string() || st == payload.end() || !st->is_string()) co_return Handled{false};
    auto status = task_status(st->get<std::string>());
    if (!status) co_return Handled{false};
    const auto task_id = id->get<std::string>();
    std::lock_guard l(mu_);
    // Uses find, so a status update does not create an entry for an unknown room.
    if (auto it = rooms_.find(room); it != rooms_.end())
      for (auto& t : it->second.tasks)
        if (t.id == task_id) {
          t.status = *status;
          break;
        }
    co_return Handled{true};
  }
  if (type == "task_transcript_update") {
    auto segs = read_segments(payload);
    if (!segs) co_return Handled{false};
    std::lock_guard l(mu_);
    // The new segments take the place of the old ones, and the room's tasks are left as they are.
    rooms_[room].transcript = std::move(*segs);
    co_return Handled{true};
  }
  co_return Handled{false};
}

boost::asio::awaitable<Done> TaskExtractionFeature::on_room_create(std::string room) {
  std::lock_guard l(mu_);
  rooms_[room] = RoomTasks{};
  co_return Done{};
}
boost::asio::awaitable<Done> TaskExtractionFeature::on_room_destroy(std::string room) {
  std::lock_guard l(mu_);
  rooms_.erase(room);
  co_return Done{};
}
std::vector<FeatureRoute> TaskExtractionFeature::routes() const {
  return {{"/meeting/{room_id}/tasks", "get_all_tasks", HttpMethod::Get},
          {"/meeting/{room_id}/tasks/extract", "extract_tasks", HttpMethod::Post}};
}
// Nothing means the room has no entry; 0 means it has one with an empty transcript.
std::optional<std::size_t> TaskExtractionFeature::transcript_size(const std::string& room) const {
  std::lock_guard l(mu_);
  auto it = rooms_.find(room);
  if (it == rooms_.end()) return std::nullopt;
  return it->second.transcript.size();
}

}  // namespace plugin_meeting
