/*
 * Runs one timer for each room, kept in a map under mu_. timer_start sets length and start time,
 * timer_stop adds the finished run to elapsed, and timer_reset or the end of the room erases the
 * entry. Times come from steady_clock, so changes to the system clock do not affect them.
 */
#include <algorithm>

#include "meeting/features.hpp"

namespace plugin_meeting {
namespace {
using json = nlohmann::json;
using ostrivel::sdk::http::HttpMethod;
}  // namespace

TimerFeature::TimerFeature()
    : MeetingFeature({"timer", "会议计时器", "1.0.0", "会议和议题计时控制", {},
                      {"timer_start", "timer_stop", "timer_reset", "timer_set_duration"}, true}) {}

boost::asio::awaitable<Handled> TimerFeature::handle_message(std::string room, std::string, std::string type,
                                                             json payload) {
  if (type == "timer_start") {
    // Used when duration_secs is missing, negative or not an integer.
    std::uint64_t secs = 300;
    std::optional<std::string> item;
    if (payload.is_object()) {
      if (auto it = payload.find("duration_secs"); it != payload.end()) {
        if (it->is_number_unsigned()) secs = it->get<std::uint64_t>();
        else if (it->is_number_integer() && it->get<std::int64_t>() >= 0) secs = it->get<std::uint64_t>();
      }
      if (auto it = payload.find("agenda_item_id"); it != payload.end() && it->is_string()) item = it->get<std::string>();
    }
    // Beyond what a duration can hold the length saturates.
    const auto max_secs = static_cast<std::uint64_t>(std::chrono::seconds::max().count());
    std::lock_guard l(mu_);
    // An existing entry is reused, so elapsed from earlier runs carries over.
    auto& t = rooms_[room];
    t.started_at = std::chrono::steady_clock::now();
    t.duration = std::chrono::seconds(static_cast<std::chrono::seconds::rep>(std::min(secs, max_secs)));
    t.running = true;
    t.agenda_item_id = std::move(item);
    co_return Handled{true};
  }
  if (type == "timer_stop") {
    std::lock_guard l(mu_);
    if (auto it = rooms_.find(room); it != rooms_.end()) {
      auto& t = it->second;
      if (t.started_at) {
        auto now = std::chrono::steady_clock::now();
        // Runs of 40 and 20 seconds, each ended by a stop, give 60. Because started_at is cleared
        // below, a second stop in a row adds nothing.
        if (now > *t.started_at) t.elapsed += now - *t.started_at;
      }
      t.running = false;
      t.started_at.reset();
    }
    co_return Handled{true};
  }
  if (type == "timer_reset") {
    std::lock_guard l(mu_);
    // With the entry gone, elapsed is lost too and timer() gives nothing until the next start.
    rooms_.erase(room);
    co_return Handled{true};
  }
  co_return Handled{false};
}

boost::asio::awaitable<Done> TimerFeature::on_room_destroy(std::string room) {
  std::lock_guard l(mu_);
  rooms_.erase(room);
  co_return Done{};
}
std::vector<FeatureRoute> TimerFeature::routes() const {
  return {{"/meeting/{room_id}/timer", "get_timer", HttpMethod::Get},
          {"/meeting/{room_id}/timer/start", "start_timer", HttpMethod::Post},
          {"/meeting/{room_id}/timer/stop", "stop_timer", HttpMethod::Post}};
}
std::optional<TimerFeature::RoomTimer> TimerFeature::timer(const std::string& room) const {
  std::lock_guard l(mu_);
  auto it = rooms_.find(room);
  if (it == rooms_.end()) return std::nullopt;
  return it->second;
}

}  // namespace plugin_meeting
