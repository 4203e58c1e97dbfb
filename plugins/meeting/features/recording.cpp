/*
 * Keeps the recording state of each room in a map under mu_: start time, file path, seconds spent
 * paused and current state. A start, by message or on room creation when auto_start_ is set,
 * writes a new entry; stop, pause and resume change it, and fail if the room has none. The entry
 * outlives a stop and goes when the room is destroyed. initialize has to run before rooms are
 * created for its settings to apply to them.
 */
#include <fmt/format.h>

#include "base/log.hpp"
#include "meeting/features.hpp"

namespace plugin_meeting {
namespace {
// Same logger name as in extension.cpp, so the lines of both appear under one name.
const ostrivel::Logger log{"plugin_meeting::extension"};
using json = nlohmann::json;
using ostrivel::sdk::http::HttpMethod;
FeatureError not_found(const std::string& room) {
  return FeatureError::operation_failed("Recording not found for room " + room);
}
}  // namespace

RecordingFeature::RecordingFeature()
    : MeetingFeature({"recording", "录制控制", "1.0.0", "会议录制功能", {},
                      {"recording_start", "recording_stop", "recording_pause", "recording_resume"}, true}) {}

// A missing or non-string output_dir keeps the present directory, while auto_start turns on only
// for a boolean true.
boost::asio::awaitable<Done> RecordingFeature::initialize(FeatureConfig config) {
  if (auto it = config.find("output_dir"); it != config.end() && it->second.is_string())
    output_dir_ = it->second.get<std::string>();
  auto a = config.find("auto_start");
  auto_start_ = a != config.end() && a->second.is_boolean() && a->second.get<bool>();
  status_ = FeatureStatus::Initialized;
  co_return Done{};
}

void RecordingFeature::start_recording(const std::string& room) {
  const auto now = unix_secs_now();
  // With output_dir_ "rec", room "r1" and time 1700000000 the path is
  // rec/recording_r1_1700000000.mp4.
  auto path = fmt::format("{}/recording_{}_{}.mp4", output_dir_, room, now);
  {
    std::lock_guard l(mu_);
    // Replaces any earlier entry for the room, so the paused seconds start again from 0.
    rooms_[room] = RoomRecording{now, std::nullopt, std::move(path), 0, State::Recording};
  }
  log.info("Recording started room={}", room);
}

boost::asio::awaitable<Handled> RecordingFeature::handle_message(std::string room, std::string, std::string type,
                                                                 json) {
  if (type == "recording_start") {
    start_recording(room);
    co_return Handled{true};
  }
  if (type == "recording_stop") {
    std::lock_guard l(mu_);
    auto it = rooms_.find(room);
    if (it == rooms_.end()) co_return ostrivel::Err{not_found(room)};
    it->second.state = State::Stopped;
    log.info("Recording stopped room={}", room);
    co_return Handled{true};
  }
  if (type == "recording_pause") {
    std::lock_guard l(mu_);
    auto it = rooms_.find(room);
    if (it == rooms_.end()) co_return ostrivel::Err{not_found(room)};
    // Refuses a second pause, which would otherwise overwrite paused_at and lose the time paused
    // so far.
    if (it->second.state != State::Recording)
      co_return ostrivel::Err{FeatureError::invalid_state("Recording is not in recording state")};
    it->second.paused_at = unix_secs_now();
    it->second.state = State::Paused;
    co_return Handled{true};
  }
  if (type == "recording_resume") {
    std::lock_guard l(mu_);
    auto it = rooms_.find(room);
    if (it == rooms_.end()) co_return ostrivel::Err{not_found(room)};
    auto& r = it->second;
    if (r.state != State::Paused) co_return ostrivel::Err{FeatureError::invalid_state("Recording is not in paused state")};
    if (r.paused_at) {
      const auto now = unix_secs_now();
      // Pauses add up: one from 100 to 130 and another from 200 to 215 give 45. If the clock was
      // set back during a pause, that pause counts as 0.
      r.paused_secs += now > *r.paused_at ? now - *r.paused_at : 0;
      r.paused_at.reset();
    }
    r.state = State::Recording;
    co_return Handled{true};
  }
  co_return Handled{false};
}

boost::asio::awaitable<Done> RecordingFeature::on_room_create(std::string room) {
  if (auto_start_) start_recording(room);
  co_return Done{};
}
boost::asio::awaitable<Done> RecordingFeature::on_room_destroy(std::string room) {
  std::lock_guard l(mu_);
  rooms_.erase(room);
  co_return Done{};
}
std::vector<FeatureRoute> RecordingFeature::routes() const {
  return {{"/meeting/{room_id}/recording/status", "get_status", HttpMethod::Get},
          {"/meeting/{room_id}/recording/start", "start", HttpMethod::Post},
          {"/meeting/{room_id}/recording/stop", "stop", HttpMethod::Post}};
}
std::optional<RecordingFeature::RoomRecording> RecordingFeature::recording(const std::string& room) const {
  std::lock_guard l(mu_);
  auto it = rooms_.find(room);
  if (it == rooms_.end()) return std::nullopt;
  return it->second;
}

}  // namespace plugin_meeting
