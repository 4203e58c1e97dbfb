/*
 * Turns a metrics report body into typed records and turns those records back into JSON.
 * parse_report() has the shared reader check the body against the nested shapes, then the to_*
 * functions copy the members over, from report to user to stream to media, and short_texts()
 * bounds the strings. A false from any level travels up and refuses the whole report, so no partly
 * filled record gets out. The shapes and the to_* functions must agree on names and kinds, since
 * the converters read members without checking them again.
 */
#include "report/records.hpp"

#include <cmath>
#include <limits>
#include <set>
#include <variant>

#include "sdk/http/record.hpp"

namespace plugin_report {
namespace {

using nlohmann::json;

namespace http = ostrivel::sdk::http;
using K = http::FieldKind;

// The reports in the one record reader's terms. Given as arrays, the records are whole tuples,
// but for a user's, whose members may all be left out. The 32-bit members are read as i64 and
// narrowed below.
const http::BodyShape kVideoShape{"VideoMetrics",
                                  {{"timestamp", K::I64, true, false},
                                   {"frame_rate", K::F32, true, false},
                                   {"width", K::I64, true, false},
                                   {"height", K::I64, true, false},
                                   {"bitrate", K::I64, true, false},
                                   {"frames_encoded", K::I64},
                                   {"frames_decoded", K::I64},
                                   {"frames_dropped", K::I64},
                                   {"freeze_count", K::I64},
                                   {"freeze_duration", K::I64}},
                                  true};
const http::BodyShape kAudioShape{"AudioMetrics",
                                  {{"timestamp", K::I64, true, false},
                                   {"sample_rate", K::I64, true, false},
                                   {"channels", K::I64, true, false},
                                   {"bitrate", K::I64, true, false},
                                   {"volume_level", K::F32}},
                                  true};
const http::BodyShape kNetworkShape{
    "NetworkMetrics",
    {{"rtt", K::I64, true, false}, {"packet_loss", K::F32, true, false}, {"jitter", K::I64, true, false}},
    true};
// Holds the addresses of the three media shapes, which therefore have to be declared above it; the
// user and report shapes build on this one in the same way.
const http::BodyShape kStreamShape{"StreamMetrics",
                                   {{"stream_id", K::String, true, false},
                                    {"direction", K::String, true, false},
                                    {"video", K::Record, false, true, &kVideoShape},
                                    {"audio", K::Record, false, true, &kAudioShape},
                                    {"network", K::Record, false, true, &kNetworkShape}},
                                   true};
// The one shape here without the closing true, as its array form may leave members out.
const http::BodyShape kUserShape{
    "UserMetrics",
    {{"user_id", K::String, false, false}, {"streams", K::RecordList, false, false, &kStreamShape}}};
const http::BodyShape kReportShape{"MetricsReport",
                                   {{"user_id", K::String, true, false},
                                    {"room_id", K::String, true, false},
                                    {"sdk_version", K::String, true, false},
                                    {"report_time", K::I64, true, false},
                                    {"metrics", K::RecordList, true, false, &kUserShape}},
                                   true};

// The members come checked by kind; what is left is the 32-bit range, failing the whole report.
using http::narrow_i32;
// Throws if the key is absent, so an optional member has to be tested with contains() first, as
// to_audio() does for volume_level.
float single(const json& r, const char* key) { return static_cast<float>(r.at(key).get<double>()); }

bool to_video(const json& r, VideoMetrics& v) {
  v.timestamp = r.at("timestamp").get<std::int64_t>();
  v.frame_rate = single(r, "frame_rate");
  // The chain stops at the first value out of range and leaves v partly filled, which is harmless
  // because the report is then dropped. A width of 3000000000 exceeds 2147483647, so it refuses
  // the report instead of wrapping to a negative number.
  return narrow_i32(r, "width", v.width) && narrow_i32(r, "height", v.height) && narrow_i32(r, "bitrate", v.bitrate) &&
         narrow_i32(r, "frames_encoded", v.frames_encoded) && narrow_i32(r, "frames_decoded", v.frames_decoded) &&
         narrow_i32(r, "frames_dropped", v.frames_dropped) && narrow_i32(r, "freeze_count", v.freeze_count) &&
         narrow_i32(r, "freeze_duration", v.freeze_duration);
}
bool to_audio(const json& r, AudioMetrics& a) {
  a.timestamp = r.at("timestamp").get<std::int64_t>();
  if (r.contains("volume_level")) a.volume_level = single(r, "volume_level");
  return narrow_i32(r, "sample_rate", a.sample_rate) && narrow_i32(r, "channels", a.channels) &&
         narrow_i32(r, "bitrate", a.bitrate);
}
bool to_network(const json& r, NetworkMetrics& n) {
  n.packet_loss = single(r, "packet_loss");
  return narrow_i32(r, "rtt", n.rtt) && narrow_i32(r, "jitter", n.jitter);
}
bool to_stream(const json& r, StreamMetrics& s) {
  s.stream_id = r.at("stream_id").get<std::string>();
  s.direction = r.at("direction").get<std::string>();
  // emplace() runs only when the member is present, so an absent section stays an empty optional
  // and is later written as null.
  if (auto it = r.find("video"); it != r.end() && !to_video(*it, s.video.emplace())) return false;
  if (auto it = r.find("audio"); it != r.end() && !to_audio(*it, s.audio.emplace())) return false;
  if (auto it = r.find("network"); it != r.end() && !to_network(*it, s.network.emplace())) return false;
  return true;
}
bool to_user(const json& r, UserMetrics& u) {
  // Without a user_id the record keeps the one it was constructed with, and without streams its
  // list stays empty; neither refuses the report.
  u.user_id = r.value("user_id", u.user_id);
  if (auto it = r.find("streams"); it != r.end()) {
    for (const auto& s : *it)
      if (!to_stream(s, u.streams.emplace_back())) return false;
  }
  return true;
}
bool to_report(const json& r, MetricsReport& m) {
  m.user_id = r.at("user_id").get<std::string>();
  m.room_id = r.at("room_id").get<std::string>();
  m.sdk_version = r.at("sdk_version").get<std::string>();
  m.report_time = r.at("report_time").get<std::int64_t>();
  // An empty metrics list passes here and gives a report with no users.
  for (const auto& u : r.at("metrics"))
    if (!to_user(u, m.metrics.emplace_back())) return false;
  return true;
}

// Writes an unset value as null instead of leaving its key out, so a client finds the same set of
// keys in every record.
template <typename T>
json opt(const std::optional<T>& v) {
  return v ? json(*v) : json(nullptr);
}

json to_json(const VideoMetrics& v) {
  return {{"timestamp", v.timestamp},           {"frame_rate", float_json(v.frame_rate)},
          {"width", v.width},                   {"height", v.height},
          {"bitrate", v.bitrate},               {"frames_encoded", opt(v.frames_encoded)},
          {"frames_decoded", opt(v.frames_decoded)}, {"frames_dropped", opt(v.frames_dropped)},
          {"freeze_count", opt(v.freeze_count)},     {"freeze_duration", opt(v.freeze_duration)}};
}
json to_json(const AudioMetrics& a) {
  return {{"timestamp", a.timestamp},
          {"sample_rate", a.sample_rate},
          {"channels", a.channels},
          {"bitrate", a.bitrate},
          {"volume_level", a.volume_level ? float_json(*a.volume_level) : json(nullptr)}};
}
json to_json(const NetworkMetrics& n) {
  return {{"rtt", n.rtt}, {"packet_loss", float_json(n.packet_loss)}, {"jitter", n.jitter}};
}
json to_json(const StreamMetrics& s) {
  return {{"stream_id", s.stream_id},
          {"direction", s.direction},
          {"video", s.video ? to_json(*s.video) : json(nullptr)},
          {"audio", s.audio ? to_json(*s.audio) : json(nullptr)},
          {"network", s.network ? to_json(*s.network) : json(nullptr)}};
}

}  // namespace

// JSON has no form for NaN or infinity, so these become null. Finite values widen exactly, which
// shows the float's rounding: 0.1f is written as 0.10000000149011612.
json float_json(float f) {
  if (!std::isfinite(f)) return nullptr;
  return static_cast<double>(f);
}

// Visible outside this source, unlike the overloads for streams and media above, which it reaches
// through each stream.
json to_json(const UserMetrics& u) {
  json streams = json::array();
  for (const auto& s : u.streams) streams.push_back(to_json(s));
  return {{"user_id", u.user_id}, {"streams", std::move(streams)}};
}

namespace {
// Ids and versions are short names; one of report size would make each kept user that large.
bool short_texts(const MetricsReport& r) {
  // The limit counts bytes, not characters, so text outside ASCII reaches it sooner; a string of
  // exactly the limit still fits.
  auto fits = [](const std::string& t) { return t.size() <= kMaxReportTextBytes; };
  if (!fits(r.user_id) || !fits(r.room_id) || !fits(r.sdk_version)) return false;
  for (const auto& u : r.metrics) {
    // The ids nested in the list are checked too, as a single report can carry many users and
    // streams.
    if (!fits(u.user_id)) return false;
    for (const auto& s : u.streams)
      if (!fits(s.stream_id) || !fits(s.direction)) return false;
  }
  return true;
}
}  // namespace

std::optional<MetricsReport> parse_report(std::string_view body) {
  auto read = http::read_body(body, kReportShape);
  // j points into read, which must stay alive until the conversion is done. When the reader
  // returned its other alternative, j is null and the details are dropped, so the caller learns
  // only that the report was invalid.
  const auto* j = std::get_if<json>(&read);
  if (!j) return std::nullopt;
  MetricsReport r;
  // The conversion has to run first, because short_texts() examines the strings it has just put
  // into r.
  if (!to_report(*j, r) || !short_texts(r)) return std::nullopt;
  return r;
}

}  // namespace plugin_report
