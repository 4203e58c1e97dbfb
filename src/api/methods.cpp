/*
 * Builds two kinds of read-only reply from a publisher's tracks: the newest keyframe as a raw byte
 * stream, and a JSON picture of a ring's contents. Both look the publisher up by path, work
 * through its read handle inside an inner block, and copy what they need, so the reply is put
 * together after that handle is gone. Lookup failures end early as plain-text replies, 404 for
 * what does not exist and 503 for what is not ready yet. The HTTP handler adds the access check in
 * front of the keyframe reply.
 */
#include "api/methods.hpp"

#include <nlohmann/json.hpp>

#include "codec/frame.hpp"
#include "codec/nal.hpp"
#include "core/buffer/ring_buffer.hpp"
#include "api/access.hpp"
#include "manager/stream/stream_manager.hpp"
#include "sdk/http/envelope.hpp"

namespace ostrivel::api {

using sdk::http::HttpResponse;

namespace {

HttpResponse plain(std::uint16_t status, std::string_view text) {
  HttpResponse r(status, std::string(sdk::http::reason_phrase(status)));
  return std::move(r).with_text(text);
}

constexpr char kStartCode[] = {0, 0, 0, 1};

// Writes the four-byte start code and then the unit's bytes as they are, so a 10-byte unit adds 14
// bytes to the output.
void append_unit(std::string& out, std::span<const std::uint8_t> unit) {
  out.append(kStartCode, sizeof kStartCode);
  out.append(reinterpret_cast<const char*>(unit.data()), unit.size());
}

// A frame marked IDR is accepted at once, whatever its media kind. Otherwise the payload is
// searched, which only H264 and H265 video allow; video of another codec counts as a keyframe only
// through its mark.
bool is_keyframe(const codec::AVFrame& f) {
  if (f.frame_type == codec::FrameType::IDR) return true;
  if (f.media_kind != codec::MediaKind::Video) return false;
  if (f.payload.codec == codec::VideoCodec::H264) return f.contains_h264_idr();
  if (f.payload.codec == codec::VideoCodec::H265) return f.contains_h265_irap();
  return false;
}

}  // namespace

HttpResponse get_keyframe_annexb(manager::stream::StreamManager& sm, std::string_view method,
                                 std::string_view sub_path) {
  if (method != "GET") return plain(405, "Method Not Allowed").with_header("Allow", "GET, OPTIONS");
  while (sub_path.size() > 1 && sub_path.ends_with('/')) sub_path.remove_suffix(1);
  // Trailing slashes went first, but the loop leaves a lone one: "/live/cam/" ends as "live/cam",
  // while "/" becomes empty here and answers 400.
  if (sub_path.starts_with('/')) sub_path.remove_prefix(1);
  if (sub_path.empty()) return plain(400, "Invalid stream path");
  auto publisher = sm.find_publisher(std::string(sub_path));
  if (!publisher) return plain(404, "Stream not found");

  std::string body;
  {
    auto pub = publisher->read();
    auto track = pub->video_track();
    if (!track) return plain(404, "Video track not found");
    if (!track->ready.load()) return plain(503, "Video track not ready");
    auto config = track->codec_config();
    auto ring = track->ring();
    auto idrs = ring->idr_list();
    if (!idrs || idrs->empty()) return plain(503, "No IDR frame available");
    // The IDR list and the frame are read in two steps, so the frame at that position is tested
    // again before it is used.
    auto frame = ring->read(idrs->back().pos);
    if (!frame || !is_keyframe(*frame)) return plain(503, "No IDR frame available");
    const codec::NalUnitList* units = frame->payload.nal_units();
    if (!units) return plain(503, "No IDR frame available");
    // The parameter sets go ahead of the picture because a decoder needs them before it can decode
    // the slices. Without a stored record the frame's own units are sent alone.
    if (config && config->record) {
      auto sets = codec::parse_avc_decoder_config(config->record->span());
      if (sets.sps) append_unit(body, sets.sps->span());
      if (sets.pps) append_unit(body, sets.pps->span());
    }
    for (const auto& u : *units) append_unit(body, u.span());
  }
  return HttpResponse::ok()
      .with_header("Content-Type", "application/octet-stream")
      .with_body(sdk::Bytes(std::move(body)));
}

HttpResponse track_snapshot(manager::stream::StreamManager& sm, const std::string& path, bool video) {
  if (path.empty()) return plain(400, "Missing stream path");
  auto publisher = sm.find_publisher(path);
  if (!publisher) return plain(404, "Stream not found");
  nlohmann::json reply;
  {
    auto pub = publisher->read();
    // Generic over the track, so video and audio share one reply layout and differ only in the
    // stats handed in. It replaces the whole reply.
    auto fill = [&reply](const auto& track, nlohmann::json stats) {
      auto snap = track.ring()->snapshot();
      nlohmann::json frames = nlohmann::json::array();
      for (const auto& f : snap.frames)
        frames.push_back({{"sequence", f.sequence},
                          {"timestamp_ms", f.timestamp_ms},
                          {"write_time", f.write_time},
                          {"keyframe", f.keyframe},
                          {"size", f.size},
                          {"frame_type", f.frame_type}});
      reply = {{"snapshot",
                {{"frames", std::move(frames)},
                 {"total_size", snap.total_size},
                 {"capacity", snap.capacity},
                 {"write_position", snap.write_position},
                 {"total_written", snap.total_written},
                 {"idr_count", snap.idr_count}}},
               {"stats", std::move(stats)},
               {"is_ready", track.ready.load()}};
    };
    if (video) {
      auto t = pub->video_track();
      if (!t) return plain(404, "Video track not found");
      // Runs before the stats are gathered, so that the bps read below comes after the update.
      t->update_bitrate();
      fill(*t, {{"frame_count", t->frame_count.load()}, {"bytes_in", t->bytes_in.load()}, {"bps", t->bps.load()},
                {"fps", t->fps.load()}});
    } else {
      auto t = pub->audio_track();
      if (!t) return plain(404, "Audio track not found");
      // Same order as for video; audio has no fps figure to report.
      t->update_bitrate();
      fill(*t, {{"frame_count", t->frame_count.load()}, {"bytes_in", t->bytes_in.load()}, {"bps", t->bps.load()}});
    }
  }
  return sdk::http::json_response(HttpResponse::ok(), reply);
}

// The closure holds its own shared pointer to the manager, which keeps it alive as long as the
// handler exists. The access check comes first, so a refused request never reaches the stream
// lookup.
std::shared_ptr<sdk::http::PluginHttpHandler> make_keyframe_handler(std::shared_ptr<manager::stream::StreamManager> sm,
                                                                    ApiAccess access) {
  return sdk::http::make_http_handler(
      [sm, access](sdk::http::HttpRequest req) -> boost::asio::awaitable<HttpResponse> {
        if (auto refused = check_access(access, req, false)) co_return std::move(*refused);
        co_return get_keyframe_annexb(*sm, req.method, req.path);
      });
}

}  // namespace ostrivel::api
