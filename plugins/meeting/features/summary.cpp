/*
 * Stores the latest transcript of each room in a map under mu_. Of the message types,
 * handle_message acts on summary_transcript_update alone, and transcript_size reports how many
 * segments are held. Room creation resets the entry and destruction erases it.
 */
#include "meeting/features.hpp"

namespace plugin_meeting {
namespace {
using json = nlohmann::json;
using ostrivel::sdk::http::HttpMethod;
}  // namespace

SummaryFeature::SummaryFeature()
    : MeetingFeature({"summary", "会议摘要", "1.0.0", "AI 生成会议摘要和关键点提取", {"transcript"},
                      {"summary_generate", "summary_get", "summary_transcript_update"}, true}) {}

boost::asio::awaitable<Done> SummaryFeature::initialize(FeatureConfig config) {
  auto it = config.find("auto_generate");
  // On by default: a missing key or a value that is not a boolean gives true, and only an explicit
  // false turns it off.
  auto_generate_ = it == config.end() || !it->second.is_boolean() || it->second.get<bool>();
  status_ = FeatureStatus::Initialized;
  co_return Done{};
}

boost::asio::awaitable<Handled> SummaryFeature::handle_message(std::string room, std::string, std::string type,
                                                               json payload) {
  if (type != "summary_transcript_update") co_return Handled{false};
  auto segs = read_segments(payload);
  // Segments are read before the lock is taken, so an unreadable payload leaves the old transcript
  // in place.
  if (!segs) co_return Handled{false};
  std::lock_guard l(mu_);
  // Replaces the whole transcript and does not append; a room without an entry gets one.
  rooms_[room].transcript = std::move(*segs);
  co_return Handled{true};
}

boost::asio::awaitable<Done> SummaryFeature::on_room_create(std::string room) {
  std::lock_guard l(mu_);
  rooms_[room] = RoomSummary{};
  co_return Done{};
}
boost::asio::awaitable<Done> SummaryFeature::on_room_destroy(std::string room) {
  std::lock_guard l(mu_);
  rooms_.erase(room);
  co_return Done{};
}
std::vector<FeatureRoute> SummaryFeature::routes() const {
  return {{"/meeting/{room_id}/summary", "get_summary", HttpMethod::Get},
          {"/meeting/{room_id}/summary/generate", "generate_summary", HttpMethod::Post}};
}
std::optional<std::size_t> SummaryFeature::transcript_size(const std::string& room) const {
  std::lock_guard l(mu_);
  auto it = rooms_.find(room);
  if (it == rooms_.end()) return std::nullopt;
  return it->second.transcript.size();
}

}  // namespace plugin_meeting
