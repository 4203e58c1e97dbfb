/*
 * Keeps one live transcript per room in memory and decodes the segment messages that feed it. A
 * start message replaces the room's entry with a fresh active one, a segment message is decoded by
 * read_segment and appended, and a stop message changes only the status. The room hooks create and
 * erase the entry, and transcript() hands a copy to readers. All of them share rooms_, which is
 * touched only while mu_ is held.
 */
#include <algorithm>
#include <chrono>

#include "base/log.hpp"
#include "meeting/features.hpp"
#include "sdk/http/record.hpp"

namespace plugin_meeting {
namespace {
const ostrivel::Logger log{"plugin_meeting::extension"};
using json = nlohmann::json;
using ostrivel::sdk::http::HttpMethod;

namespace http = ostrivel::sdk::http;
using K = http::FieldKind;

// Its seven members by name, or all seven by position (a fixed tuple).
const http::BodyShape kSegment{"TranscriptSegment",
                               {{"id", K::String, true, false},
                                {"user_id", K::String, true, false},
                                {"user_name", K::String, false, true},
                                {"text", K::String, true, false},
                                {"timestamp_secs", K::U64, true, false},
                                {"confidence", K::F32, true, false},
                                {"language", K::String, true, false}},
                               true};
// The room messages around segments: their envelope may repeat its members (the last counts).
const http::BodyShape kSegmentMessage{"TranscriptSegmentMessage", {{"data", K::Record, false, true, &kSegment}}, false, true};
const http::BodyShape kSegmentsMessage{"TranscriptUpdateMessage", {{"data", K::RecordList, false, true, &kSegment}}, false,
                                       true};
}  // namespace

// A clock set before 1970 gives a negative count, which the unsigned cast would turn into a huge
// time; such a clock reads as 0 instead.
std::uint64_t unix_secs_now() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

// Any result of read_record other than a json value counts as a refusal and becomes nullopt. The
// at() calls below throw on a missing member, so they rely on kSegment having vouched for those
// members; user_name alone is looked up with find.
std::optional<TranscriptSegment> read_segment(const json& v) {
  auto read = http::read_record(v, kSegment);
  const auto* r = std::get_if<json>(&read);
  if (!r) return std::nullopt;
  TranscriptSegment s;
  s.id = r->at("id").get<std::string>();
  s.user_id = r->at("user_id").get<std::string>();
  if (auto it = r->find("user_name"); it != r->end()) s.user_name = it->get<std::string>();
  s.text = r->at("text").get<std::string>();
  s.timestamp_secs = r->at("timestamp_secs").get<std::uint64_t>();
  // The value is read as a double and narrowed, so it can round: 0.9 is kept as about 0.89999998.
  s.confidence = static_cast<float>(r->at("confidence").get<double>());
  s.language = r->at("language").get<std::string>();
  return s;
}

// The returned pointer refers to a namespace constant and never needs freeing. Null means that the
// type carries no segments, as with "transcript_start".
const http::BodyShape* segment_message_shape(std::string_view type) {
  if (type == "transcript_segment") return &kSegmentMessage;
  if (type == "summary_transcript_update" || type == "task_transcript_update") return &kSegmentsMessage;
  return nullptr;
}

// All or nothing: one element that read_segment refuses discards the whole list. An empty array is
// valid and gives an empty vector, which callers can tell from the nullopt of a non-array.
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
  // Only a JSON true switches this on; a missing key, the string "true" or the number 1 leaves it
  // off.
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
      // The enclosing block releases the lock before the log call.
      std::lock_guard l(mu_);
      RoomTranscript t;
      t.started_at = unix_secs_now();
      t.language = language;
      t.status = State::Active;
      // Assignment, not insertion: a second start for the same room drops the segments gathered so
      // far.
      rooms_[room] = std::move(t);
    }
    log.info("Transcription started room={} language={}", room, language);
    co_return Handled{true};
  }
  if (type == "transcript_stop") {
    std::lock_guard l(mu_);
    // Stopping a room without an entry still counts as handled, and a stopped room keeps its
    // segments readable.
    if (auto it = rooms_.find(room); it != rooms_.end()) it->second.status = State::Stopped;
    co_return Handled{true};
  }
  if (type == "transcript_segment") {
    // Decoding comes before the lock, so a malformed segment never holds up other rooms.
    auto seg = read_segment(payload);
    if (!seg) co_return Handled{false};
    std::lock_guard l(mu_);
    if (auto it = rooms_.find(room); it != rooms_.end()) {
      auto& segs = it->second.segments;
      // Makes room for exactly one more. At size kMaxSegments the count is 0 + 1, so the oldest
      // segment goes and the push below restores the full size.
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
  // An unknown room gives nullopt, while a known room without segments gives an entry with an
  // empty list.
  if (it == rooms_.end()) return std::nullopt;
  return it->second;
}

}  // namespace plugin_meeting
