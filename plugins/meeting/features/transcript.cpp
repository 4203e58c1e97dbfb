#include <algorithm>
#include <chrono>

#include "base/log.hpp"
#include "meeting/features.hpp"

namespace plugin_meeting {
namespace {
const ostrivel::Logger log{"plugin_meeting::extension"};
using json = nlohmann::json;
using ostrivel::sdk::http::HttpMethod;

bool text_of(const json& v, std::string& out) {
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}
bool u64_of(const json& v, std::uint64_t& out) {
  if (v.is_number_unsigned()) out = v.get<std::uint64_t>();
  else if (v.is_number_integer() && v.get<std::int64_t>() >= 0) out = static_cast<std::uint64_t>(v.get<std::int64_t>());
  else return false;
  return true;
}
bool fill(std::size_t i, const json& v, TranscriptSegment& s) {
  switch (i) {
    case 0: return text_of(v, s.id);
    case 1: return text_of(v, s.user_id);
    case 2:
      if (v.is_null()) return s.user_name.reset(), true;
      if (!v.is_string()) return false;
      s.user_name = v.get<std::string>();
      return true;
    case 3: return text_of(v, s.text);
    case 4: return u64_of(v, s.timestamp_secs);
    case 5:
      if (!v.is_number()) return false;
      s.confidence = static_cast<float>(v.get<double>());
      return true;
    case 6: return text_of(v, s.language);
  }
  return false;
}
constexpr const char* kKeys[] = {"id", "user_id", "user_name", "text", "timestamp_secs", "confidence", "language"};
}  // namespace

std::uint64_t unix_secs_now() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

// Values come from the bounded reader, which already refuses a member given twice.
std::optional<TranscriptSegment> read_segment(const json& v) {
  TranscriptSegment s;
  if (v.is_array()) {
    if (v.size() != 7) return std::nullopt;
    for (std::size_t i = 0; i < 7; ++i)
      if (!fill(i, v[i], s)) return std::nullopt;
    return s;
  }
  if (!v.is_object()) return std::nullopt;
  for (std::size_t i = 0; i < 7; ++i) {
    auto it = v.find(kKeys[i]);
    if (it == v.end()) {
      if (i == 2) continue;
      return std::nullopt;
    }
    if (!fill(i, *it, s)) return std::nullopt;
  }
  return s;
}

std::optional<std::vector<TranscriptSegment>> read_segments(const json& v) {
  if (!v.is_array()) return std::nullopt;
  std::vector<TranscriptSegment> out;
  out.reserve(v.size());
  for (const auto& e : v) {
    auto s = read_segment(e);
    if (!s) return std::nullopt;
    out.push_back(std::move(*s));
  }
  return out;
}

TranscriptFeature::TranscriptFeature()
    : MeetingFeature({"transcript", "实时转录", "1.0.0", "AI 实时语音转录功能", {},
                      {"transcript_start", "transcript_stop", "transcript_pause", "transcript_resume",
                       "transcript_segment"},
                      true}) {}

boost::asio::awaitable<Done> TranscriptFeature::initialize(FeatureConfig config) {
  auto it = config.find("use_cli_tool");
  use_cli_tool_ = it != config.end() && it->second.is_boolean() && it->second.get<bool>();
  status_ = FeatureStatus::Initialized;
  co_return Done{};
}

boost::asio::awaitable<Handled> TranscriptFeature::handle_message(std::string room, std::string, std::string type,
                                                                  json payload) {
  if (type == "transcript_start") {
    std::string language = "zh-CN";
    if (payload.is_object())
      if (auto it = payload.find("language"); it != payload.end() && it->is_string()) language = it->get<std::string>();
    {
      std::lock_guard l(mu_);
      RoomTranscript t;
      t.started_at = unix_secs_now();
      t.language = language;
      t.status = State::Active;
      rooms_[room] = std::move(t);
    }
    log.info("Transcription started room={} language={}", room, language);
    co_return Handled{true};
  }
  if (type == "transcript_stop") {
    std::lock_guard l(mu_);
    if (auto it = rooms_.find(room); it != rooms_.end()) it->second.status = State::Stopped;
    co_return Handled{true};
  }
  if (type == "transcript_segment") {
    auto seg = read_segment(payload);
    if (!seg) co_return Handled{false};
    std::lock_guard l(mu_);
    if (auto it = rooms_.find(room); it != rooms_.end()) {
      auto& segs = it->second.segments;
      if (segs.size() >= kMaxSegments) segs.erase(segs.begin(), segs.begin() + (segs.size() - kMaxSegments + 1));
      segs.push_back(std::move(*seg));
    }
    co_return Handled{true};
  }
  co_return Handled{false};
}

boost::asio::awaitable<Done> TranscriptFeature::on_room_create(std::string room) {
  std::lock_guard l(mu_);
  rooms_[room] = RoomTranscript{};
  co_return Done{};
}
boost::asio::awaitable<Done> TranscriptFeature::on_room_destroy(std::string room) {
  std::lock_guard l(mu_);
  rooms_.erase(room);
  co_return Done{};
}
std::vector<FeatureRoute> TranscriptFeature::routes() const {
  return {{"/meeting/{room_id}/transcript", "get_transcript", HttpMethod::Get},
          {"/meeting/{room_id}/transcript/start", "start_transcript", HttpMethod::Post},
          {"/meeting/{room_id}/transcript/stop", "stop_transcript", HttpMethod::Post}};
}
std::optional<TranscriptFeature::RoomTranscript> TranscriptFeature::transcript(const std::string& room) const {
  std::lock_guard l(mu_);
  auto it = rooms_.find(room);
  if (it == rooms_.end()) return std::nullopt;
  return it->second;
}

}  // namespace plugin_meeting
