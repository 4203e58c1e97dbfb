/*
 * Turns the frames assembled for one session into writes on one of two outputs: a live stream
 * publisher, or a sink that the session carries for a download. publish() is the entry point; it
 * has lookup() settle the output on the first frame that finds one, then hands the frame to
 * write_audio() or write_video(). Codec configuration comes from the media itself, from ADTS
 * headers for AAC and parameter sets for video, so the live path announces it at most once per
 * kind, ahead of the write that completes it. A missing output is no error, while a refused
 * publisher write comes back as a MediaError.
 */
#include "rtp_handler/publish.hpp"

#include "base/log.hpp"
#include "codec/elementary.hpp"
#include "codec/nal.hpp"
#include "codec/sps.hpp"
#include "rtp_handler/processor.hpp"
#include "sdk/media/publisher_handle.hpp"
#include "session/session_manager.hpp"

namespace plugin_gb28181::rtp_handler {

namespace {
const ostrivel::Logger kLog{"plugin_gb28181::rtp_handler"};

using ostrivel::Err;
using ostrivel::codec::AudioCodec;
using ostrivel::codec::AudioCodecConfig;
using ostrivel::codec::Duration;
using ostrivel::codec::FrameType;
using ostrivel::codec::MediaKind;
using ostrivel::codec::VideoCodec;
using ostrivel::codec::VideoCodecConfig;
}  // namespace

// Only stores its arguments; the output is found later, when a frame arrives. Either pointer may
// be null: without sessions_ no output is found, and without streams_ only one the session already
// holds can be used.
PublisherEntry::PublisherEntry(std::string session_id, std::shared_ptr<session::SessionManager> sessions,
                               std::shared_ptr<ostrivel::sdk::StreamManager> streams)
    : session_id_(std::move(session_id)), sessions_(std::move(sessions)), streams_(std::move(streams)) {}

// Returns true once publisher_ or sink_ is set, and keeps that choice for later calls. A sink wins
// over a publisher when the session has both, and a new publisher is made only when it has
// neither. On false neither member has been set, so the next frame tries again from the start.
bool PublisherEntry::lookup() {
  if (publisher_ || sink_) return true;
  auto s = sessions_ ? sessions_->get_session(session_id_) : std::nullopt;
  if (!s) return false;
  if (s->sink) {
    sink_ = s->sink;
    stream_path_ = s->stream_path;
    return true;
  }
  if (s->publisher) {
    publisher_ = s->publisher;
    stream_path_ = s->stream_path;
    return true;
  }
  if (!streams_) return false;
  auto pub = streams_->publish_as_plugin(s->stream_path, "gb28181");
  if (!pub) return false;
  {
    // The inner scope ends the write handle before activate_session() and read() use the same
    // publisher. Both tracks exist before the session is activated with it.
    auto w = (*pub)->write();
    w->add_video_track();
    w->add_audio_track();
  }
  // A publisher the session manager does not accept is disposed here and never stored.
  if (!sessions_->activate_session(session_id_, *pub)) {
    (*pub)->read()->dispose();
    return false;
  }
  publisher_ = *pub;
  stream_path_ = s->stream_path;
  kLog.debug("Created publisher for session {} on stream {}", session_id_, stream_path_);
  return true;
}

// A frame without an output is dropped and reported as success. written_ counts calls that ended
// without error, which includes frames the writers skip, such as G.711 bound for a sink.
ostrivel::Result<void, MediaError> PublisherEntry::publish(const AVFrame& frame, PsStreamType audio_type) {
  if (!lookup()) {
    // Bounded: a device that streams without a session would otherwise write a line per frame.
    if (no_publisher_++ % 500 == 0) kLog.warn("No publisher available for session {}", session_id_);
    return {};
  }
  auto r = frame.media_kind == MediaKind::Audio ? write_audio(frame, audio_type) : write_video(frame);
  if (r) ++written_;
  return r;
}

ostrivel::Result<void, MediaError> PublisherEntry::write_audio(const AVFrame& f, PsStreamType type) {
  auto fail = [&](const MediaError& e) -> ostrivel::Result<void, MediaError> {
    kLog.error("Failed to write audio frame: {}", e.to_string());
    return Err{MediaError::stream("Failed to write audio frame: " + e.to_string())};
  };
  if (type == PsStreamType::Aac) {
    // ADTS headers are stripped; the stream carries raw access units with the configuration
    // its first header announced.
    auto frames = ostrivel::codec::split_adts(f.data);
    // A payload with no complete ADTS frame is skipped, not failed; the front() calls below rely
    // on this check.
    if (frames.empty()) return {};
    if (sink_) {
      const auto asc = frames.front().config.audio_specific_config();
      auto config = Bytes::copy_from(asc.data(), asc.size());
      const std::uint32_t rate = frames.front().config.sample_rate() ? frames.front().config.sample_rate() : 44100;
      for (std::size_t i = 0; i < frames.size(); ++i) {
        // One payload can hold several AAC frames of 1024 samples but has a single time stamp, so
        // each later frame is offset by its index. Multiplying before dividing keeps rounding from
        // adding up: at 44100 Hz, frame 1 is at +23219 µs and frame 2 at +46439, not 46438.
        sink_->audio(sip::SinkAudio{config, f.pts + Duration::from_micros(i * 1024ull * 1000000ull / rate), frames[i].raw});
      }
      return {};
    }
    if (!audio_set_) {
      const auto& c = frames.front().config;
      const auto asc = c.audio_specific_config();
      AudioCodecConfig cfg;
      cfg.codec = AudioCodec::AAC;
      cfg.sample_rate = c.sample_rate();
      cfg.channels = c.channel_config;
      cfg.bits_per_sample = 16;
      cfg.record = Bytes::copy_from(asc.data(), asc.size());
      std::vector<std::uint8_t> seq = {0xAF, 0x00, asc[0], asc[1]};
      {
        auto w = publisher_->read();
        w->set_audio_seq_header(Bytes(std::move(seq)));
        w->set_audio_config(std::move(cfg));
      }
      aac_rate_ = c.sample_rate();
      audio_set_ = true;
      kLog.trace("Set audio codec for session {}: {}", session_id_, to_string(type));
    }
    // The rate kept from the first configured frame spaces the live frames; 44100 stands in for a
    // zero rate, which would otherwise divide by zero.
    const std::uint32_t rate = aac_rate_.value_or(0) ? *aac_rate_ : 44100;
    for (std::size_t i = 0; i < frames.size(); ++i) {
      const auto at = f.pts + Duration::from_micros(i * 1024ull * 1000000ull / rate);
      auto r = publisher_->read()->write_audio(at, frames[i].raw);
      // Stops at the first refused frame; the ones before it in this payload have already been
      // written.
      if (!r) return fail(r.error());
    }
    return {};
  }
  // A file takes AAC only: the MP4 muxer has no form for G.711, so a download leaves it out.
  if (sink_) return {};
  // Raw G.711 carries no header to read a configuration from, so rate and channels are fixed here.
  if (!audio_set_ && (type == PsStreamType::G711A || type == PsStreamType::G711U)) {
    AudioCodecConfig cfg;
    cfg.codec = type == PsStreamType::G711A ? AudioCodec::PCMA : AudioCodec::PCMU;
    cfg.sample_rate = 8000;
    cfg.channels = 1;
    cfg.bits_per_sample = 16;
    publisher_->read()->set_audio_config(std::move(cfg));
    audio_set_ = true;
    kLog.trace("Set audio codec for session {}: {}", session_id_, to_string(type));
  }
  auto r = publisher_->read()->write_audio(f.pts, f.data);
  if (!r) return fail(r.error());
  kLog.trace("Wrote audio frame to stream {}, ts={}, size={}", stream_path_, f.pts.as_millis(), f.data.size());
  return {};
}

// Runs for each video frame until video_set_ is true. Parameter sets are kept in members, so they
// may arrive spread over frames: with the H.264 SPS in frame 1 and the PPS in frame 2, the first
// call returns early and the second completes the configuration. Sets that come after that are not
// read here.
void PublisherEntry::configure_video(const AVFrame& f) {
  const auto* units = f.payload.nal_units();
  if (!units) return;
  const bool hevc = f.payload.codec == VideoCodec::H265;
  for (const auto& n : *units) {
    if (hevc) {
      // An H.265 NAL unit header takes two bytes, so anything shorter is no usable unit.
      if (n.size() < 2) continue;
      switch (ostrivel::codec::h265_nal_type(n[0])) {
        case 32: h265_vps_ = n; break;
        case 33: h265_sps_ = n; break;
        case 34: h265_pps_ = n; break;
        default: break;
      }
    } else if (f.payload.codec == VideoCodec::H264 && !n.empty()) {
      switch (ostrivel::codec::h264_nal_type(n[0])) {
        case 7: h264_sps_ = n; break;
        case 8: h264_pps_ = n; break;
        default: break;
      }
    }
  }
  VideoCodecConfig cfg;
  if (hevc) {
    if (!h265_vps_ || !h265_sps_ || !h265_pps_) return;
    cfg.codec = VideoCodec::H265;
    // A set that does not parse leaves width and height at their defaults; the decoder record is
    // still built from the raw bytes.
    if (auto s = ostrivel::codec::parse_h265_sps(h265_sps_->span())) {
      cfg.width = s->width;
      cfg.height = s->height;
    }
    cfg.record = ostrivel::codec::build_hevc_decoder_config(h265_vps_->span(), h265_sps_->span(), h265_pps_->span());
    if (sink_) {
      video_codec_ = VideoCodec::H265;
      video_record_ = *cfg.record;
    } else {
      auto w = publisher_->read();
      w->set_video_config(cfg);
      w->set_h265_params(*h265_vps_, *h265_sps_, *h265_pps_);
    }
    kLog.debug("H265 video codec set for session {}: {}x{}", session_id_, cfg.width, cfg.height);
  } else {
    if (!h264_sps_ || !h264_pps_) return;
    cfg.codec = VideoCodec::H264;
    if (auto s = ostrivel::codec::parse_h264_sps(h264_sps_->span())) {
      cfg.width = s->width;
      cfg.height = s->height;
    }
    cfg.record = ostrivel::codec::build_avc_decoder_config(h264_sps_->span(), h264_pps_->span());
    if (sink_) {
      video_codec_ = VideoCodec::H264;
      video_record_ = *cfg.record;
    } else {
      auto w = publisher_->read();
      w->set_video_config(cfg);
      w->set_h264_params(*h264_sps_, *h264_pps_);
    }
    kLog.debug("Video codec set for session {}: {}x{}", session_id_, cfg.width, cfg.height);
  }
  video_set_ = true;
}

// A sink takes the AVCC form along with the codec record; a publisher takes the NAL units as they
// are, or AVCC when the payload has none.
ostrivel::Result<void, MediaError> PublisherEntry::write_video(const AVFrame& f) {
  if (!video_set_) configure_video(f);
  const auto* units = f.payload.nal_units();
  if (sink_) {
    const auto* avcc = f.payload.to_avcc();
    if (!avcc || avcc->empty()) return {};
    bool key = f.frame_type == FrameType::IDR;
    // units may be null here, in which case frame_type alone decides whether this is a key frame.
    for (std::size_t i = 0; units && !key && i < units->size(); ++i) {
      const auto& n = (*units)[i];
      if (n.empty()) continue;
      key = f.payload.codec == VideoCodec::H265 ? ostrivel::codec::is_h265_irap_type(ostrivel::codec::h265_nal_type(n[0]))
                                                : ostrivel::codec::h264_nal_type(n[0]) == 5;
    }
    sink_->video(sip::SinkVideo{video_codec_, video_record_, f.dts, f.pts, *avcc, key});
    return {};
  }
  if (!units) {
    const auto* avcc = f.payload.to_avcc();
    if (!avcc || avcc->empty()) return {};
    auto r = publisher_->read()->write_video(f.frame_type == FrameType::IDR ? FrameType::IDR : FrameType::P, f.dts,
                                             f.pts, *avcc);
    if (!r) {
      kLog.error("Failed to write video frame (non-raw): {}", r.error().to_string());
      return Err{MediaError::stream("Failed to write video frame: " + r.error().to_string())};
    }
    return {};
  }
  const auto codec = f.payload.codec;
  bool key = f.frame_type == FrameType::IDR;
  for (std::size_t i = 0; !key && i < units->size(); ++i) {
    const auto& n = (*units)[i];
    if (n.empty()) continue;
    const bool h264_key = ostrivel::codec::h264_nal_type(n[0]) == 5;
    const bool h265_key = ostrivel::codec::is_h265_irap_type(ostrivel::codec::h265_nal_type(n[0]));
    // With a codec that is neither H.264 nor H.265, a unit counts as key if either reading of its
    // first byte says so.
    if (codec == VideoCodec::H264) key = h264_key;
    else if (codec == VideoCodec::H265) key = h265_key;
    else key = h264_key || h265_key;
    // A unit may still hold further NAL units behind a 00 00 01 start code, where the first byte
    // alone would miss a key slice.
    if (!key) key = annexb_scan_key(codec, n.span());
  }
  const auto type = key ? FrameType::IDR : FrameType::P;
  auto r = publisher_->read()->write_video_nalus(type, f.pts, f.dts, *units);
  if (!r) {
    kLog.error("Failed to write video frame: {}", r.error().to_string());
    return Err{MediaError::stream("Failed to write video frame: " + r.error().to_string())};
  }
  kLog.trace("Wrote video frame to stream {}, ts={}, type={}", stream_path_, f.pts.as_millis(),
             ostrivel::codec::to_string(f.frame_type));
  return {};
}

}  // namespace plugin_gb28181::rtp_handler
