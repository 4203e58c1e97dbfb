#include "report/records.hpp"

#include <cmath>
#include <functional>
#include <limits>
#include <set>

#include "sdk/http/json_reader.hpp"

namespace plugin_report {
namespace {

using nlohmann::json;

bool read(const json& j, VideoMetrics& v);
bool read(const json& j, AudioMetrics& a);
bool read(const json& j, NetworkMetrics& n);
bool read(const json& j, StreamMetrics& s);
bool read(const json& j, UserMetrics& u);

// Each reader fails by returning false; the caller gives up on the whole report.
bool read(const json& j, std::string& out) {
  if (!j.is_string()) return false;
  out = j.get<std::string>();
  return true;
}
bool read(const json& j, std::int64_t& out) {
  if (j.is_number_integer() && !j.is_number_unsigned()) {
    out = j.get<std::int64_t>();
    return true;
  }
  if (j.is_number_unsigned()) {
    auto v = j.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
    out = static_cast<std::int64_t>(v);
    return true;
  }
  return false;
}
bool read(const json& j, std::int32_t& out) {
  std::int64_t v = 0;
  if (!read(j, v)) return false;
  if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max()) return false;
  out = static_cast<std::int32_t>(v);
  return true;
}
bool read(const json& j, float& out) {
  if (!j.is_number()) return false;
  out = static_cast<float>(j.get<double>());
  return true;
}
template <typename T>
bool read(const json& j, std::optional<T>& out) {
  if (j.is_null()) {
    out.reset();
    return true;
  }
  T v{};
  if (!read(j, v)) return false;
  out = std::move(v);
  return true;
}
template <typename T>
bool read(const json& j, std::vector<T>& out) {
  if (!j.is_array()) return false;
  out.clear();
  for (const auto& e : j) {
    T v{};
    if (!read(e, v)) return false;
    out.push_back(std::move(v));
  }
  return true;
}

// One field of a record: its key, whether it must be given, and its reader.
struct Field {
  const char* key;
  bool required;
  std::function<bool(const json&)> read;
};

// Object form (unknown keys skipped, required ones checked) or array form (`exact`: one element
// per field; otherwise missing trailing elements keep their defaults).
bool read_record(const json& j, const std::vector<Field>& fields, bool exact) {
  if (j.is_array()) {
    if (j.size() > fields.size() || (exact && j.size() != fields.size())) return false;
    for (std::size_t i = 0; i < j.size(); ++i) {
      if (!fields[i].read(j[i])) return false;
    }
    return true;
  }
  if (!j.is_object()) return false;
  for (const auto& f : fields) {
    auto it = j.find(f.key);
    if (it == j.end()) {
      if (f.required) return false;
      continue;
    }
    if (!f.read(*it)) return false;
  }
  return true;
}

bool read(const json& j, VideoMetrics& v) {
  return read_record(j,
                     {{"timestamp", true, [&](const json& x) { return read(x, v.timestamp); }},
                      {"frame_rate", true, [&](const json& x) { return read(x, v.frame_rate); }},
                      {"width", true, [&](const json& x) { return read(x, v.width); }},
                      {"height", true, [&](const json& x) { return read(x, v.height); }},
                      {"bitrate", true, [&](const json& x) { return read(x, v.bitrate); }},
                      {"frames_encoded", false, [&](const json& x) { return read(x, v.frames_encoded); }},
                      {"frames_decoded", false, [&](const json& x) { return read(x, v.frames_decoded); }},
                      {"frames_dropped", false, [&](const json& x) { return read(x, v.frames_dropped); }},
                      {"freeze_count", false, [&](const json& x) { return read(x, v.freeze_count); }},
                      {"freeze_duration", false, [&](const json& x) { return read(x, v.freeze_duration); }}},
                     true);
}
bool read(const json& j, AudioMetrics& a) {
  return read_record(j,
                     {{"timestamp", true, [&](const json& x) { return read(x, a.timestamp); }},
                      {"sample_rate", true, [&](const json& x) { return read(x, a.sample_rate); }},
                      {"channels", true, [&](const json& x) { return read(x, a.channels); }},
                      {"bitrate", true, [&](const json& x) { return read(x, a.bitrate); }},
                      {"volume_level", false, [&](const json& x) { return read(x, a.volume_level); }}},
                     true);
}
bool read(const json& j, NetworkMetrics& n) {
  return read_record(j,
                     {{"rtt", true, [&](const json& x) { return read(x, n.rtt); }},
                      {"packet_loss", true, [&](const json& x) { return read(x, n.packet_loss); }},
                      {"jitter", true, [&](const json& x) { return read(x, n.jitter); }}},
                     true);
}
bool read(const json& j, StreamMetrics& s) {
  return read_record(j,
                     {{"stream_id", true, [&](const json& x) { return read(x, s.stream_id); }},
                      {"direction", true, [&](const json& x) { return read(x, s.direction); }},
                      {"video", false, [&](const json& x) { return read(x, s.video); }},
                      {"audio", false, [&](const json& x) { return read(x, s.audio); }},
                      {"network", false, [&](const json& x) { return read(x, s.network); }}},
                     true);
}
bool read(const json& j, UserMetrics& u) {
  return read_record(j,
                     {{"user_id", false, [&](const json& x) { return read(x, u.user_id); }},
                      {"streams", false, [&](const json& x) { return read(x, u.streams); }}},
                     false);
}
bool read(const json& j, MetricsReport& r) {
  return read_record(j,
                     {{"user_id", true, [&](const json& x) { return read(x, r.user_id); }},
                      {"room_id", true, [&](const json& x) { return read(x, r.room_id); }},
                      {"sdk_version", true, [&](const json& x) { return read(x, r.sdk_version); }},
                      {"report_time", true, [&](const json& x) { return read(x, r.report_time); }},
                      {"metrics", true, [&](const json& x) { return read(x, r.metrics); }}},
                     true);
}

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

json float_json(float f) {
  if (!std::isfinite(f)) return nullptr;
  return static_cast<double>(f);
}

json to_json(const UserMetrics& u) {
  json streams = json::array();
  for (const auto& s : u.streams) streams.push_back(to_json(s));
  return {{"user_id", u.user_id}, {"streams", std::move(streams)}};
}

namespace {
// Ids and versions are short names; one of report size would make each kept user that large.
bool short_texts(const MetricsReport& r) {
  auto fits = [](const std::string& t) { return t.size() <= kMaxReportTextBytes; };
  if (!fits(r.user_id) || !fits(r.room_id) || !fits(r.sdk_version)) return false;
  for (const auto& u : r.metrics) {
    if (!fits(u.user_id)) return false;
    for (const auto& s : u.streams)
      if (!fits(s.stream_id) || !fits(s.direction)) return false;
  }
  return true;
}
}  // namespace

std::optional<MetricsReport> parse_report(std::string_view body) {
  ostrivel::sdk::http::JsonReadOptions options;
  options.duplicates = ostrivel::sdk::http::DuplicateKeys::Refused;
  auto j = ostrivel::sdk::http::read_json(body, options);
  if (!j) return std::nullopt;
  MetricsReport r;
  if (!read(j.value(), r) || !short_texts(r)) return std::nullopt;
  return r;
}

}  // namespace plugin_report
