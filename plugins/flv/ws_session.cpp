/*
 * Plays a live stream to a WebSocket client as FLV, one binary message for the stream header and
 * one for each tag. A session checks access, subscribes, sends the FLV header and any known
 * sequence headers, then loops on whichever comes first: new media or a client message. Ready
 * frames become tags through a shared cache and pass through an ordering queue before they are
 * sent. Codec labels learned from the publisher are kept for the session and shape the audio tags,
 * so they must be refreshed before audio is framed.
 */
#include "flv/ws_session.hpp"

#include <chrono>

#include "base/async/select.hpp"
#include "base/log.hpp"
#include "codec/media_error.hpp"
#include "flv/recording.hpp"
#include "codec/flv_writer.hpp"
#include "sdk/media/publisher_handle.hpp"
#include "sdk/media/subscribe_options.hpp"
#include "sdk/media/subscriber_handle.hpp"
#include "sdk/media/track_order.hpp"

namespace plugin_flv {
namespace {

namespace asio = boost::asio;
namespace codec = ostrivel::codec;
using ostrivel::sdk::http::WsMessage;
using namespace ostrivel::codec::flv;
const ostrivel::Logger log{"plugin_flv::ws_handler"};
const ostrivel::Logger publish_log{"flv_publish"};

// A player that does not keep up fills its bounded queue; it is dropped then, never waited on.
bool ws_send_frame(ostrivel::sdk::http::WsSender& out, ostrivel::sdk::Bytes bytes, std::string& error) {
  // A false return leaves the reason in error, and callers end the session on it.
  if (out.try_send(WsMessage::binary(std::move(bytes)))) return true;
  log.debug("WS-FLV outgoing queue full, dropping frame");
  error = "WebSocket channel full";
  return false;
}

asio::awaitable<void> session(std::shared_ptr<ostrivel::sdk::StreamManager> streams,
                              std::shared_ptr<SharedTagCache> tags, std::string request_path,
                              std::optional<std::string> query, std::shared_ptr<ostrivel::sdk::http::WsSender> out,
                              std::shared_ptr<ostrivel::sdk::http::WsReceiver> in) {
  const std::string path = ws_stream_path(request_path);
  if (path.empty()) {
    (void)out->try_send(WsMessage::close());
    co_return;
  }
  std::optional<std::string_view> q;
  // The view borrows from query, which lives in the coroutine frame and so outlasts the
  // authentication check.
  if (query) q = *query;
  if (auto auth = streams->check_stream_auth_sign("flv", path, q, false); !auth) {
    log.debug("WS-FLV auth failed for '{}': {}", path, auth.error().to_string());
    (void)out->try_send(WsMessage::close());
    co_return;
  }
  log.info("WS-FLV session starting for stream: {}", path);

  std::string error;
  std::shared_ptr<ostrivel::sdk::SubscriberHandle> sub;
  // Stays false until the opening headers are sent. A failure before that unsubscribes by itself
  // and then calls finish, which skips the step, so the subscription is dropped once on either
  // path.
  bool subscribed = false;
  auto finish = [&]() {
    if (!error.empty()) log.debug("WS-FLV session error for '{}': {}", path, error);
    if (sub && subscribed) streams->unsubscribe(path, *sub);
    sub.reset();
    (void)out->try_send(WsMessage::close());
    log.info("WS-FLV session ended for stream: {}", path);
  };

  ostrivel::sdk::SubscribeOptions opts;
  opts.name = "ws-flv";
  opts.buffer_time = codec::Duration::from_secs(2);
  // Paths under gb28181/ get 120 seconds to produce a keyframe, others 30.
  opts.keyframe_wait = codec::Duration::from_secs(path.starts_with("gb28181/") ? 120 : 30);
  opts.video = true;
  opts.audio = true;
  opts.start_mode = 0;
  auto subscribed_r = co_await streams->subscribe_async(path, opts);
  if (!subscribed_r) {
    error = "Subscribe failed: " + subscribed_r.error().to_string();
    finish();
    co_return;
  }
  sub = *subscribed_r;

  Labels labels;
  // Holds until the publisher names a codec; current_sequence_headers then replaces it.
  codec::VideoCodec vcodec = codec::VideoCodec::H264;
  // The header announces the tracks the stream has shown so far; players wait for every track it
  // names. A stream that has shown nothing yet is announced with both.
  bool has_video = false, has_audio = false;
  if (auto handle = streams->get_publisher(path)) {
    auto pub = handle->read();
    if (auto t = pub->video_track())
      has_video = pub->video_seq_header() || t->codec_config() || t->frame_count() > 0;
    if (auto t = pub->audio_track()) has_audio = pub->audio_seq_header() || pub->audio_config() || t->frame_count() > 0;
  }
  if (!has_video && !has_audio) has_video = has_audio = true;
  FlvWriterState writer{false, has_audio, has_video};
  if (!ws_send_frame(*out, ostrivel::sdk::Bytes(flv_write_header(writer)), error)) {
    streams->unsubscribe(path, *sub);
    finish();
    co_return;
  }

  // Sequence headers go out before the first frames that need them, also when the publisher
  // sends them only after this player joined: a decoder fed frames without them fails.
  bool video_header_sent = false, audio_header_sent = false;
  auto send_sequence_headers = [&](bool video, bool audio) {
    // This also refreshes labels and vcodec, so the tags written below use the codecs the
    // publisher has now.
    auto [vseq, aseq] = current_sequence_headers(*streams, path, labels, vcodec);
    if (video && vseq) {
      video_header_sent = true;
      if (!ws_send_frame(*out,
                         ostrivel::sdk::Bytes(flv_write_video_tag(writer, 0, true, true, 0,
                                                                  strip_video_seq_prefix(vseq->view()),
                                                                  flv_codec_for(vcodec))),
                         error))
        return false;
    }
    if (audio && aseq && labels.sound_format != kSoundFormatG711A && labels.sound_format != kSoundFormatG711U) {
      audio_header_sent = true;
      const std::string_view asc = strip_audio_seq_prefix(aseq->view());
      // Only a channel count of exactly 1 is labelled mono. A configuration too short to read
      // gives 0 and is labelled stereo.
      if (labels.sound_format == kSoundFormatAac) labels.stereo = aac_config_channels(asc) != 1;
      return ws_send_frame(*out,
                           ostrivel::sdk::Bytes(flv_write_audio_tag(writer, 0, true, asc, labels.sound_format,
                                                                    labels.stereo)),
                           error);
    }
    return true;
  };
  if (!send_sequence_headers(true, true)) {
    streams->unsubscribe(path, *sub);
    finish();
    co_return;
  }
  subscribed = true;

  auto video_tag = [&](const std::shared_ptr<const codec::AVFrame>& f) -> std::optional<ostrivel::sdk::Bytes> {
    // The body is a view into the frame, so f has to stay alive until the tag has been built.
    const auto found = video_tag_body(*f, path);
    if (!found) return std::nullopt;
    const std::string_view body = *found;
    const auto codec_id = flv_codec_for(f->video_config ? f->video_config->codec : f->payload.codec);
    // The key carries the codec as well as the frame, with bit 16 set for video.
    return tags->get(f, 0x10000u | static_cast<std::uint32_t>(codec_id), [&] {
      const std::uint64_t dts = f->dts.as_millis();
      FlvWriterState st{true, true, true};
      // Clamped to the 32-bit timestamp instead of wrapping: 4294967296 ms is written as
      // 4294967295.
      return flv_write_video_tag(st, static_cast<std::uint32_t>(dts > 0xFFFFFFFFull ? 0xFFFFFFFFull : dts),
                                 f->is_keyframe(), false,
                                 static_cast<std::int32_t>(f->cts.as_millis() & 0x7FFFFF), body, codec_id);
    });
  };
  auto audio_tag = [&](const std::shared_ptr<const codec::AVFrame>& f) {
    return tags->get(f, labels.variant(), [&] {
      FlvWriterState st{true, true, true};
      return flv_write_audio_tag(st, static_cast<std::uint32_t>(f->pts.as_millis()), false, f->data.view(),
                                 labels.sound_format, labels.stereo);
    });
  };

  // Every ready frame of both tracks, sent in timestamp order for the whole play so that
  // demuxers with bounded queues never wait on a run of one track. `final` (the stream ended)
  // also sends what waits for the other track.
  ostrivel::sdk::TrackOrder<ostrivel::sdk::Bytes> order;
  // Reads both tracks dry before releasing anything, so the queue can compare their timestamps.
  // Returns false when a send failed, which ends the play.
  auto pump = [&](bool final) {
    const auto now = std::chrono::steady_clock::now();
    bool video_read = false;
    for (;;) {
      auto v = sub->read_video();
      // No result and an empty frame both end the video read for this pass.
      if (!v || !*v) break;
      if (auto tag = video_tag(*v)) {
        order.push(ostrivel::sdk::TrackKind::Video, (*v)->dts.as_millis(), std::move(*tag), now);
        video_read = true;
      }
    }
    for (auto a = sub->read_audio(); a; a = sub->read_audio()) {
      if (a->media_kind != codec::MediaKind::Audio || a->data.empty() || a->data.size() > kMaxTagPayload) continue;
      // Must run before audio_tag, because it may change the labels that both the cache key and
      // the tag header use. While the publisher has no audio header yet this sends nothing, and
      // the next audio frame tries again.
      if (!audio_header_sent && labels.sound_format == kSoundFormatAac && !send_sequence_headers(false, true))
        return false;
      order.push(ostrivel::sdk::TrackKind::Audio, a->pts.as_millis(), audio_tag(a), now);
    }
    // The video tags read above are only queued so far, so a header sent here still goes ahead of
    // them.
    if (video_read && !video_header_sent && !send_sequence_headers(true, false)) return false;
    bool ok = true;
    auto send = [&](ostrivel::sdk::TrackKind, ostrivel::sdk::Bytes tag) {
      // The queue keeps calling for its remaining tags after a failure. The flag turns those calls
      // into no-ops and keeps the first error.
      if (ok && !ws_send_frame(*out, std::move(tag), error)) ok = false;
    };
    if (final) order.drain(send);
    else order.release(now, send);
    return ok;
  };

  for (;;) {
    auto r = co_await ostrivel::async::first_of(sub->wait_for_data(), in->recv());
    // Index 1 is the client's side. A missing message or a close ends the play, and other messages
    // are ignored.
    if (r.index() == 1) {
      auto& msg = std::get<1>(r);
      if (!msg || msg->kind == WsMessage::Kind::Close) break;
      continue;
    }
    // At the end, what the publisher wrote before it left still goes out.
    if (!pump(!std::get<0>(r))) {
      // The player is dropped; the reason stays at debug level like every send failure.
      error.clear();
      break;
    }
    if (auto& w = std::get<0>(r); !w) {
      log.debug("Subscriber wait error: {}", w.error().to_string());
      break;
    }
  }
  finish();
}

}  // namespace

// Returns a view into the frame's own storage, or nothing for a frame that must be left out.
// Callers skip such frames and keep playing.
std::optional<std::string_view> video_tag_body(const codec::AVFrame& f, const std::string& path) {
  std::string_view body;
  // Raw data with no converted form filled in is used as it stands; otherwise the payload is asked
  // for its AVCC form.
  if (!f.payload.any_cache_filled() && f.payload.format == codec::PayloadFormat::Raw) {
    body = f.data.view();
  } else if (const codec::Bytes* avcc = f.payload.to_avcc()) {
    body = avcc->view();
  } else {
    publish_log.warn("skip video frame: no AVCC path={} seq={} vft={}", path, f.sequence,
                     codec::to_string(f.frame_type));
    return std::nullopt;
  }
  // Keeps the size within what an FLV tag can state, since the writer would cut a larger one to 24
  // bits.
  if (body.size() > kMaxTagPayload) {
    publish_log.warn("skip video frame: {} bytes do not fit an FLV tag path={} seq={}", body.size(), path,
                     f.sequence);
    return std::nullopt;
  }
  if (body.empty()) {
    const auto* units = f.payload.nal_units();
    publish_log.warn("skip video frame: empty AVCC (raw_nalus={}) path={} seq={}", units ? units->size() : 0, path,
                     f.sequence);
    return std::nullopt;
  }
  return body;
}

// labels and vcodec are both input and output: each is overwritten only when the publisher knows a
// value, so earlier ones survive a publisher that is absent or has not shown its codecs. Either
// returned header may be null.
SequenceHeaders current_sequence_headers(ostrivel::sdk::StreamManager& streams, const std::string& path,
                                         Labels& labels, codec::VideoCodec& vcodec) {
  SequenceHeaders out;
  if (auto handle = streams.get_publisher(path)) {
    auto pub = handle->read();
    out.video = pub->video_seq_header();
    out.audio = pub->audio_seq_header();
    if (auto cfg = pub->audio_config()) labels.sound_format = sound_format_for(cfg->codec);
    if (auto t = pub->video_track())
      if (auto c = t->codec_config()) vcodec = c->codec;
  }
  // Comes last because a header starting with 0x1C overrides the codec taken from the track.
  if (out.video && !out.video->empty() && (*out.video)[0] == 0x1C) vcodec = codec::VideoCodec::H265;
  return out;
}

// Removes one leading slash and one .flv suffix: "/live/a.flv" becomes "live/a". "/" and "/.flv"
// become empty, which the session answers with a close.
std::string ws_stream_path(std::string_view p) {
  if (!p.empty() && p.front() == '/') p.remove_prefix(1);
  if (p.size() > 3 && p.ends_with(".flv")) p.remove_suffix(4);
  if (p == ".flv") p = {};
  return std::string(p);
}

asio::awaitable<void> FlvWsHandler::handle(std::string path, std::optional<std::string> query,
                                           std::unordered_map<std::string, std::string> /*headers*/,
                                           std::shared_ptr<ostrivel::sdk::http::WsSender> outgoing,
                                           std::shared_ptr<ostrivel::sdk::http::WsReceiver> incoming) {
  // The session takes its arguments by value, so its coroutine frame owns them across every
  // suspension.
  auto op = session(streams_, tags_, std::move(path), std::move(query), std::move(outgoing), std::move(incoming));
  co_await std::move(op);
}

}  // namespace plugin_flv
