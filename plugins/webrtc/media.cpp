/*
 * Turns frames into RTP payloads once and shares the result among the viewers of a stream. The
 * registry hands out one StreamMedia per path for as long as a caller holds it. Inside it, video()
 * packetizes a frame on first request and keeps it in a ring, while opus_from_aac() runs one
 * converter whose packets and clock are shared the same way. Parameter sets read from a decoder
 * configuration record go in front of keyframes that carry none. Video, audio and keyframe
 * requests use separate mutexes, so they do not block one another.
 */
#include "webrtc/media.hpp"

#include "base/log.hpp"

namespace plugin_webrtc {
namespace {
namespace codec = ostrivel::codec;
const ostrivel::Logger log{"plugin_webrtc::whep"};

std::uint32_t rtp_time(codec::Duration t, std::uint32_t rate) {
  const std::uint64_t ns = t.as_nanos();
  // Whole seconds and the remainder are scaled apart because ns * rate would overflow 64 bits
  // after about four days at 48000. For 1.5 s at 48000 this gives 48000 + 24000 = 72000; the cast
  // wraps modulo 2^32, as RTP timestamps do.
  return static_cast<std::uint32_t>(ns / 1'000'000'000u * rate + (ns % 1'000'000'000u) * rate / 1'000'000'000u);
}
}  // namespace

ParameterSetList parameter_sets_from_record(codec::VideoCodec vc, std::span<const std::uint8_t> r) {
  ParameterSetList out;
  if (r.size() >= 5 && (r[0] == 0x17 || r[0] == 0x1C) && r[1] == 0x00) r = r.subspan(5);
  if (vc == codec::VideoCodec::H264) {
    auto p = codec::parse_avc_decoder_config(r);
    if (p.sps) out.sets.push_back(*p.sps);
    if (p.pps) out.sets.push_back(*p.pps);
    return out;
  }
  // hvcC: 22 bytes of profile and tier fields, the length size byte, then the NAL unit arrays.
  if (r.size() < 23) return out;
  std::size_t at = 22;
  const std::size_t arrays = r[at++];
  std::optional<codec::Bytes> vps, sps, pps;
  for (std::size_t a = 0; a < arrays && at + 3 <= r.size(); ++a) {
    const std::uint8_t type = r[at] & 0x3F;
    const std::size_t count = static_cast<std::size_t>(r[at + 1]) << 8 | r[at + 2];
    at += 3;
    for (std::size_t i = 0; i < count && at + 2 <= r.size(); ++i) {
      const std::size_t len = static_cast<std::size_t>(r[at]) << 8 | r[at + 1];
      at += 2;
      // A NAL unit running past the end yields an empty list, even if earlier sets were found,
      // since out is filled only after the loops.
      if (at + len > r.size()) return out;
      auto nal = codec::Bytes::copy_from(r.subspan(at, len));
      at += len;
      if (type == 32 && !vps) vps = nal;
      if (type == 33 && !sps) sps = nal;
      if (type == 34 && !pps) pps = nal;
    }
  }
  // Emitted as VPS, SPS, PPS whatever order the record used, because each set refers to the one
  // before it.
  for (auto* s : {&vps, &sps, &pps})
    if (*s) out.sets.push_back(**s);
  return out;
}

void packetize_video_frame(codec::VideoCodec vc, const codec::NalUnitList& nals, bool keyframe,
                           const ParameterSetList& params, ostrivel::rtp::RtpPayloads& out) {
  bool has_sps = false;
  for (const auto& n : nals) {
    if (n.empty()) continue;
    // H.265 keeps the type in bits 1 to 6 of the first byte, so SPS type 33 appears as 33 << 1 =
    // 0x42.
    if (vc == codec::VideoCodec::H265 ? (n[0] & 0x7E) == 0x42 : codec::h264_nal_type(n[0]) == 7) has_sps = true;
  }
  if (keyframe && !has_sps && !params.sets.empty()) {
    codec::NalUnitList all;
    all.reserve(params.sets.size() + nals.size());
    for (const auto& p : params.sets) all.push_back(p);
    for (const auto& n : nals) all.push_back(n);
    ostrivel::rtp::packetize_access_unit(vc, all, out, kWebRtcMaxPayload);
    return;
  }
  ostrivel::rtp::packetize_access_unit(vc, nals, out, kWebRtcMaxPayload);
}

StreamMedia::Payloads StreamMedia::video(const codec::FramePtr& frame, codec::VideoCodec vc,
                                         const std::function<ParameterSetList()>& params) {
  {
    std::lock_guard lk(video_mu_);
    // The ring does not keep frames alive, so a new frame may reuse a freed one's address; the
    // expired() test stops it from getting the old payloads.
    for (const auto& e : video_)
      if (e.key == frame.get() && !e.frame.expired()) return e.payloads;
  }
  // Packetizing and the params callback run without the lock. Two callers that miss together may
  // each build the frame, and either result serves.
  auto built = std::make_shared<ostrivel::rtp::RtpPayloads>();
  const auto* nals = frame->payload.nal_units();
  if (nals) {
    const bool key = frame->is_keyframe();
    packetize_video_frame(vc, *nals, key, key ? params() : ParameterSetList{}, *built);
  }
  std::lock_guard lk(video_mu_);
  video_[video_next_] = {frame, frame.get(), built};
  video_next_ = (video_next_ + 1) % video_.size();
  return built;
}

std::shared_ptr<const OpusPackets> StreamMedia::opus_from_aac(
    const codec::FramePtr& frame, const std::function<std::optional<codec::Bytes>()>& asc, std::string* error) {
  // Held for the whole conversion: the converter and the Opus clock carry state from frame to
  // frame and must see each frame once, in order.
  std::lock_guard lk(audio_mu_);
  const std::uint64_t seq = frame->sequence;
  // Sequences a ring length apart share a slot, so the stored sequence must match as well.
  const auto& slot = audio_[seq % audio_.size()];
  if (slot.used && slot.sequence == seq) return slot.packets;
  // Frames are converted in stream order; one older than the newest converted is gone.
  if (last_audio_seq_ && seq <= *last_audio_seq_) return nullptr;
  if (!converter_) {
    auto cfg = frame->audio_config;
    auto config = asc();
    // Returning before last_audio_seq_ moves lets the same frame be tried again once a
    // configuration is available.
    if (!config || config->empty()) return nullptr;
    codec::AudioTranscodeParams p;
    p.input_sample_rate = cfg ? cfg->sample_rate : 0;
    p.input_channels = cfg ? cfg->channels : 0;
    p.output_sample_rate = 48000;
    p.output_channels = 2;
    auto c = codec::AacToOpusTranscoder::create(p, {config->data(), config->size()});
    if (!c) {
      if (error) *error = c.error().to_string();
      return nullptr;
    }
    converter_ = std::move(*c);
  }
  auto out = std::make_shared<OpusPackets>();
  if (frame->data.empty()) return out;
  auto r = converter_->transcode({frame->data.data(), frame->data.size()});
  // Advanced before the result is checked, so a frame that failed is not fed to the converter
  // twice.
  last_audio_seq_ = seq;
  if (!r) {
    log.trace("WHEP: AAC->Opus transcode error: {}", r.error().to_string());
    return out;
  }
  for (auto& pkt : *r) {
    // Converted audio is timed by counting 20 ms packets from the first AAC frame's time.
    if (!opus_clock_) opus_clock_ = rtp_time(frame->pts, 48000);
    // 960 is 20 ms at 48000 Hz, so packets from a first time of 72000 carry 72000, 72960, 73920
    // and so on, across frame boundaries.
    out->packets.emplace_back(*opus_clock_, std::move(pkt));
    *opus_clock_ += 960;
  }
  audio_[seq % audio_.size()] = {seq, true, out};
  return out;
}

void StreamMedia::set_keyframe_source(std::function<void()> f) {
  std::lock_guard lk(key_mu_);
  keyframe_source_ = std::move(f);
}
void StreamMedia::clear_keyframe_source() {
  std::lock_guard lk(key_mu_);
  keyframe_source_ = nullptr;
}
void StreamMedia::request_keyframe() {
  std::function<void()> f;
  {
    std::lock_guard lk(key_mu_);
    // Many viewers, or one that repeats itself, ask the publisher at most twice a second.
    const auto now = std::chrono::steady_clock::now();
    if (last_request_ && now - *last_request_ < std::chrono::milliseconds(500)) return;
    last_request_ = now;
    // Copied so the callback runs after key_mu_ is released and can itself replace or clear the
    // source without deadlock.
    f = keyframe_source_;
  }
  if (f) f();
}

// The map holds weak references, so the returned pointer is what keeps the StreamMedia alive. Each
// call first sweeps expired entries, which keeps paths no longer in use from piling up.
std::shared_ptr<StreamMedia> StreamMediaRegistry::for_stream(const std::string& path) {
  std::lock_guard lk(mu_);
  for (auto it = streams_.begin(); it != streams_.end();) {
    if (it->second.expired()) it = streams_.erase(it);
    else ++it;
  }
  auto& w = streams_[path];
  auto s = w.lock();
  if (!s) {
    s = std::make_shared<StreamMedia>();
    w = s;
  }
  return s;
}

}  // namespace plugin_webrtc
