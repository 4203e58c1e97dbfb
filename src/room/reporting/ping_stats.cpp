/*
 * Builds StreamInfo values from two sources, the server's track summary and the JSON of a client's
 * ping, and merges them. client_figures reads the payload through lenient conversions in which a
 * missing or wrongly typed member counts as zero or false. merge_stream then takes the larger of
 * each pair of numbers, and merge_downstream pairs entries by user id before calling it.
 * any_figure and client_reported need streams whose audio and video are both set, as read_figures
 * leaves them.
 */
#include "room/reporting/ping_stats.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace ostrivel::room::reporting {
namespace {
using json = nlohmann::json;

// Adds in 64 bits and clamps, so 4294967295 + 1 stays 4294967295 instead of wrapping to 0.
std::uint32_t sat_add(std::uint32_t a, std::uint32_t b) {
  std::uint64_t s = static_cast<std::uint64_t>(a) + b;
  return s > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                       : static_cast<std::uint32_t>(s);
}
std::uint32_t av_sum(const StreamInfo& s) {
  return sat_add(s.audio ? s.audio->bitrate : 0, s.video ? s.video->bitrate : 0);
}
// Gives a shared null for an absent name, so callers need only a type test. Otherwise the
// reference points into o, which must outlive it.
const json& member(const json& o, const char* k) {
  static const json null_value;
  auto it = o.find(k);
  return it == o.end() ? null_value : *it;
}
bool flag(const json& o, const char* k) {
  const auto& v = member(o, k);
  return v.is_boolean() && v.get<bool>();
}
float fps_of(const json& o) {
  const auto& v = member(o, "video_fps");
  return v.is_number() ? static_cast<float>(v.get<double>()) : 0.0f;
}

// The members shared by the upstream object and a downstream element.
StreamInfo read_figures(const json& o, bool with_freeze) {
  // Audio and video are set even when their members are missing, because any_figure dereferences
  // both without a test. No codec is read, so both stay empty.
  StreamInfo s;
  s.msg_network_status.uint32_rtt = payload_u32(member(o, "rtt"));
  s.msg_network_status.uint32_bitrate = payload_u32(member(o, "bitrate"));
  s.msg_network_status.uint32_lost = payload_u32(member(o, "lost"));
  s.bool_has_audio = flag(o, "has_audio");
  s.bool_has_video = flag(o, "has_video");
  AudioQuality a;
  a.bitrate = payload_u32(member(o, "audio_bitrate"));
  a.sample_rate = payload_u32(member(o, "audio_sample_rate"));
  a.channels = payload_u32(member(o, "audio_channels"));
  a.volume_level = payload_volume(member(o, "audio_volume"));
  s.audio = a;
  VideoQuality v;
  v.bitrate = payload_u32(member(o, "video_bitrate"));
  v.frame_rate = fps_of(o);
  v.width = payload_u32(member(o, "video_width"));
  v.height = payload_u32(member(o, "video_height"));
  if (with_freeze) {
    v.freeze_count = payload_u32(member(o, "freeze_count"));
    v.freeze_duration_ms = payload_u32(member(o, "freeze_duration_ms"));
  }
  s.video = v;
  return s;
}

bool any_figure(const StreamInfo& s) {
  const auto& n = s.msg_network_status;
  const auto& a = *s.audio;
  const auto& v = *s.video;
  return n.uint32_rtt || n.uint32_bitrate || n.uint32_lost || s.bool_has_audio || s.bool_has_video || a.bitrate ||
         a.sample_rate || a.channels || a.volume_level || v.bitrate || v.frame_rate > 0 || v.width || v.height ||
         v.frames_processed || v.freeze_count || v.freeze_duration_ms;
}
}  // namespace

std::uint32_t payload_u32(const json& v) {
  // The unsigned test comes first because is_number_integer is also true for unsigned values. The
  // cast keeps the low 32 bits: 4294967297 becomes 1.
  if (v.is_number_unsigned()) return static_cast<std::uint32_t>(v.get<std::uint64_t>());
  if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    return i < 0 ? 0 : static_cast<std::uint32_t>(static_cast<std::uint64_t>(i));
  }
  if (v.is_number_float()) {
    double d = std::trunc(v.get<double>());
    if (!(d > 0)) return 0;
    // Casting a double of 2^64 or more to uint64 is undefined, hence the limit before the cast.
    // 2.9 gives 2, 4294967298.5 gives 2 as its low 32 bits, and 1e30 gives 4294967295.
    std::uint64_t u = d >= 18446744073709551615.0 ? std::numeric_limits<std::uint64_t>::max()
                                                  : static_cast<std::uint64_t>(d);
    return static_cast<std::uint32_t>(u);
  }
  return 0;
}

std::uint32_t payload_volume(const json& v) {
  if (!v.is_number()) return 0;
  double d = v.get<double>();
  // Values up to 1 are taken as fractions of 100, larger ones as they are: 0.5 gives 50, 1 gives
  // 100, 1.4 gives 1 and 55.5 gives 56. Negatives end as 0.
  if (d <= 1.0) d *= 100.0;
  d = std::round(d);
  if (!(d > 0)) return 0;
  if (d >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(d);
}

// Audio and video stay unset, not zeroed, so merge_stream takes the other side's records whole.
StreamInfo empty_stream(bool has_audio, bool has_video) {
  StreamInfo s;
  s.bool_has_audio = has_audio;
  s.bool_has_video = has_video;
  return s;
}

StreamInfo server_stream(const http::StreamSummary& sum, bool has_audio, bool has_video) {
  StreamInfo s;
  if (sum.video_track) {
    const auto& t = *sum.video_track;
    VideoQuality v;
    v.codec = t.codec;
    v.bitrate = t.bps.value_or(0);
    v.width = t.width.value_or(0);
    v.height = t.height.value_or(0);
    v.frame_rate = static_cast<float>(t.fps.value_or(0));
    s.video = v;
  }
  if (sum.audio_track) {
    const auto& t = *sum.audio_track;
    AudioQuality a;
    a.codec = t.codec;
    a.bitrate = t.bps.value_or(0);
    a.sample_rate = t.sample_rate.value_or(0);
    a.channels = t.channels.value_or(0);
    s.audio = a;
  }
  // Needs s.audio and s.video filled in first: 64000 and 1500000 give 1564000.
  s.msg_network_status.uint32_bitrate = av_sum(s);
  s.bool_has_audio = sum.audio_track.has_value() || has_audio;
  s.bool_has_video = sum.video_track.has_value() || has_video;
  return s;
}

// Only a payload that is not an object gives none. Faulty downstream entries are dropped one by
// one, and two entries with the same user id are both kept.
std::optional<ClientFigures> client_figures(const json& payload) {
  if (!payload.is_object()) return std::nullopt;
  ClientFigures f;
  const auto& up = member(payload, "upstream");
  f.upstream = read_figures(up.is_object() ? up : json::object(), false);
  f.reported = any_figure(f.upstream);
  const auto& down = member(payload, "downstream");
  if (down.is_array())
    for (const auto& e : down) {
      if (!e.is_object()) continue;
      const auto& id = member(e, "user_id");
      if (!id.is_string()) continue;
      DownStreamInfo d{id.get<std::string>(), read_figures(e, true)};
      f.reported = f.reported || any_figure(d.stream);
      f.downstream.push_back(std::move(d));
    }
  return f;
}

bool client_reported(const ClientFigures& f) {
  if (any_figure(f.upstream)) return true;
  for (const auto& d : f.downstream)
    if (any_figure(d.stream)) return true;
  return false;
}

// With one side unset the other is returned whole. Otherwise each number is the larger one on its
// own, so 1280x720 and 640x960 give 1280x960.
std::optional<VideoQuality> merge_video(const std::optional<VideoQuality>& a, const std::optional<VideoQuality>& b) {
  if (!a) return b;
  if (!b) return a;
  VideoQuality m;
  m.bitrate = std::max(a->bitrate, b->bitrate);
  m.codec = b->bitrate > a->bitrate ? b->codec : a->codec;
  // std::max returns its first argument when a comparison with NaN fails, so a NaN in a would win.
  // These tests let the real number through; two NaNs stay NaN.
  if (std::isnan(a->frame_rate)) m.frame_rate = b->frame_rate;
  else if (std::isnan(b->frame_rate)) m.frame_rate = a->frame_rate;
  else m.frame_rate = std::max(a->frame_rate, b->frame_rate);
  m.width = std::max(a->width, b->width);
  m.height = std::max(a->height, b->height);
  m.frames_processed = std::max(a->frames_processed, b->frames_processed);
  m.frames_dropped = std::max(a->frames_dropped, b->frames_dropped);
  m.freeze_count = std::max(a->freeze_count, b->freeze_count);
  m.freeze_duration_ms = std::max(a->freeze_duration_ms, b->freeze_duration_ms);
  return m;
}

StreamInfo merge_stream(const StreamInfo& c, const StreamInfo& s, bool upstream) {
  StreamInfo m;
  m.msg_network_status.uint32_rtt = std::max(c.msg_network_status.uint32_rtt, s.msg_network_status.uint32_rtt);
  m.msg_network_status.uint32_lost = std::max(c.msg_network_status.uint32_lost, s.msg_network_status.uint32_lost);
  m.bool_has_audio = c.bool_has_audio || s.bool_has_audio;
  m.bool_has_video = c.bool_has_video || s.bool_has_video;
  if (!c.audio) m.audio = s.audio;
  else if (!s.audio) m.audio = c.audio;
  else {
    AudioQuality a;
    a.bitrate = std::max(c.audio->bitrate, s.audio->bitrate);
    a.sample_rate = std::max(c.audio->sample_rate, s.audio->sample_rate);
    a.channels = std::max(c.audio->channels, s.audio->channels);
    a.volume_level = std::max(c.audio->volume_level, s.audio->volume_level);
    a.codec = c.audio->bitrate < s.audio->bitrate ? s.audio->codec : c.audio->codec;
    m.audio = a;
  }
  m.video = merge_video(c.video, s.video);
  m.sub_video = merge_video(c.sub_video, s.sub_video);
  m.msg_network_status.uint32_bitrate =
      std::max(c.msg_network_status.uint32_bitrate, s.msg_network_status.uint32_bitrate);
  // Runs after audio and video are merged, as av_sum reads them. A reported total of 900000 with
  // 64000 audio and 1200000 video becomes 1264000. Downstream totals are raised in
  // merge_downstream.
  if (upstream) m.msg_network_status.uint32_bitrate = std::max(m.msg_network_status.uint32_bitrate, av_sum(m));
  return m;
}

std::vector<DownStreamInfo> merge_downstream(std::vector<DownStreamInfo> client, std::vector<DownStreamInfo> server) {
  std::vector<DownStreamInfo> out;
  std::vector<bool> used(server.size(), false);
  for (auto& c : client) {
    auto it = std::find_if(server.begin(), server.end(), [&](const DownStreamInfo& s) { return s.str_user_id == c.str_user_id; });
    // find_if yields the first server entry of a user, so the used mark lets it merge only once. A
    // second client entry of that user is passed on unmerged.
    if (it != server.end() && !used[static_cast<std::size_t>(it - server.begin())]) {
      used[static_cast<std::size_t>(it - server.begin())] = true;
      out.push_back(DownStreamInfo{c.str_user_id, merge_stream(c.stream, it->stream, false)});
    } else {
      out.push_back(std::move(c));
    }
  }
  // Server entries that met no client entry keep their order at the end: client A, B and server B,
  // C give A, B, C.
  for (std::size_t i = 0; i < server.size(); ++i)
    if (!used[i]) out.push_back(std::move(server[i]));
  // Done last so that it covers merged, client-only and server-only entries alike.
  for (auto& d : out) raise_bitrate(d.stream);
  return out;
}

void raise_bitrate(StreamInfo& s) {
  s.msg_network_status.uint32_bitrate = std::max(s.msg_network_status.uint32_bitrate, av_sum(s));
}

}  // namespace ostrivel::room::reporting
