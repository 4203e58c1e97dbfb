#include "webrtc/whip.hpp"

#include <cctype>
#include <charconv>
#include <iterator>
#include <vector>

#include <fmt/core.h>

#include "base/log.hpp"
#include "codec/nal.hpp"
#include "codec/sps.hpp"
#include "codec/transcode.hpp"
#include "sdk/media/publisher_handle.hpp"

namespace plugin_webrtc {
namespace {
namespace codec = ostrivel::codec;
const ostrivel::Logger log{"plugin_webrtc::whip"};

// The feedback we can take for video, in the order the answer lists it.
constexpr std::string_view kVideoFeedback[] = {"nack", "nack pli", "ccm fir", "goog-remb", "transport-cc"};

// Which of kVideoFeedback the offer's video sections give `payload_type` (or every payload type,
// with "*"). Tokens are compared without regard to case or the spaces between them.
std::vector<std::string> offered_video_feedback(std::string_view offer, std::uint8_t payload_type) {
  const std::string pt = std::to_string(payload_type);
  bool offered[std::size(kVideoFeedback)] = {};
  bool in_video = false;
  std::size_t at = 0;
  while (at < offer.size()) {
    auto end = offer.find('\n', at);
    if (end == std::string_view::npos) end = offer.size();
    std::string_view line = offer.substr(at, end - at);
    at = end + 1;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    if (line.starts_with("m=")) {
      in_video = line.starts_with("m=video ");
      continue;
    }
    if (!in_video || !line.starts_with("a=rtcp-fb:")) continue;
    line.remove_prefix(10);
    const auto sp = line.find_first_of(" \t");
    if (sp == std::string_view::npos) continue;
    const auto target = line.substr(0, sp);
    if (target != pt && target != "*") continue;
    std::string value;
    for (std::size_t i = sp; i < line.size(); ++i) {
      const char c = line[i];
      if (c == ' ' || c == '\t') {
        if (!value.empty() && value.back() != ' ') value += ' ';
      } else {
        value += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      }
      if (value.size() > 32) break;  // longer than anything we take
    }
    if (!value.empty() && value.back() == ' ') value.pop_back();
    for (std::size_t i = 0; i < std::size(kVideoFeedback); ++i)
      if (value == kVideoFeedback[i]) offered[i] = true;
  }
  std::vector<std::string> out;
  for (std::size_t i = 0; i < std::size(kVideoFeedback); ++i)
    if (offered[i]) out.emplace_back(kVideoFeedback[i]);
  return out;
}

}  // namespace

WhipOfferCodecs scan_whip_offer(std::string_view offer) {
  // Only what the receive path depacketises is taken: a browser that offers VP8 or AV1 ahead
  // of H.264 is answered with its H.264, which it can send as well.
  static constexpr std::string_view kVideo[] = {"H264", "H265"};
  static constexpr std::string_view kAudio[] = {"OPUS", "PCMA", "PCMU"};
  WhipOfferCodecs out;
  out.info = parse_sdp_codec_info(offer, {kVideo, kAudio});
  const auto& i = out.info;
  if (i.video_codec) {
    transport::MediaCodec v;
    v.payload_type = i.video_payload_type.value_or(96);
    v.name = *i.video_codec;
    v.clock_rate = i.video_clock_rate.value_or(90000);
    v.fmtp = i.video_fmtp.value_or("");
    // What both sides can do: "nack" among it lets us ask the publisher for its lost packets.
    v.feedback = offered_video_feedback(offer, v.payload_type);
    out.video = std::move(v);
  }
  if (i.audio_codec) {
    transport::MediaCodec a;
    a.payload_type = i.audio_payload_type.value_or(111);
    a.clock_rate = i.audio_clock_rate.value_or(48000);
    a.fmtp = i.audio_fmtp.value_or("");
    if (*i.audio_codec == "OPUS") {
      a.name = "opus";
      a.channels = i.audio_channels.value_or(2);
    } else {
      a.name = *i.audio_codec;
      a.channels = 1;
    }
    out.audio = std::move(a);
  }
  return out;
}

WhipReceiver::WhipReceiver(std::string stream_path, ostrivel::sdk::SharedPublisherHandle publisher,
                           std::optional<transport::MediaCodec> video, std::optional<transport::MediaCodec> audio)
    : path_(std::move(stream_path)), publisher_(std::move(publisher)), video_(std::move(video)), audio_(std::move(audio)) {
  h265_ = video_ && video_->name == "H265";
}

bool WhipReceiver::departed() const {
  // The publisher states run Init .. Paused, then Disposed (6) once the publication ends.
  constexpr std::uint8_t kDisposed = 6;
  return publisher_->read()->state() == kDisposed;
}

codec::Duration WhipReceiver::to_time(std::uint64_t ticks, std::uint32_t rate) const {
  if (rate == 0) return {};
  return codec::Duration(ticks / rate, static_cast<std::uint32_t>((ticks % rate) * 1'000'000'000ull / rate));
}

// Each track's RTP clock starts at a random value of its own, so a track's first packet is
// placed at the time it arrived after the session's first packet: the stream keeps one time
// line for both tracks.
std::uint64_t WhipReceiver::arrival_ticks(std::uint32_t rate) {
  const auto now = std::chrono::steady_clock::now();
  if (!first_packet_at_) first_packet_at_ = now;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now - *first_packet_at_).count();
  return static_cast<std::uint64_t>(ns) * rate / 1'000'000'000ull;
}

void WhipReceiver::on_rtp(transport::MediaKind kind, const ostrivel::rtp::RtpPacket& p) {
  last_packet_ns_.store(std::chrono::steady_clock::now().time_since_epoch().count());
  if (kind == transport::MediaKind::Video) {
    if (!video_) return;
    if (!video_started_) {
      video_started_ = true;
      video_base_ = arrival_ticks(90000);
    }
    // Extended from the first packet, so the wrap at 2^32 does not jump back.
    const std::uint64_t ts = video_base_ + video_clock_.unwrap(p.timestamp);
    if (gave_way_->exchange(false, std::memory_order_acq_rel)) drop_in_assembly();
    const bool began = held() == 0;
    scratch_.clear();
    if (h265_) h265_depack_.push(p, scratch_);
    else h264_.push(p, scratch_);
    for (auto& nal : scratch_) on_nal(std::move(nal), ts);
    // The marker ends the picture: write it now rather than at the next picture's first packet.
    if (p.marker && !pending_.empty()) flush();
    if (budget_) {
      const std::size_t now = held();
      if (began && now > 0) budget_.unit_began();
      if (budget_.hold_bytes(now) != ostrivel::sdk::network::AssemblyBudget::Refusal::None) drop_in_assembly();
    }
    return;
  }
  if (!audio_ || p.payload.empty()) return;
  const bool opus = audio_->name == "opus";
  const std::uint32_t rate = audio_->clock_rate ? audio_->clock_rate : (opus ? 48000 : 8000);
  if (!audio_started_) {
    audio_started_ = true;
    audio_base_ = arrival_ticks(rate);
  }
  const std::uint64_t ts = audio_base_ + audio_clock_.unwrap(p.timestamp);
  if (!audio_detected_) {
    audio_detected_ = true;
    codec::AudioCodecConfig c;
    c.codec = opus ? codec::AudioCodec::Opus : audio_->name == "PCMA" ? codec::AudioCodec::PCMA : codec::AudioCodec::PCMU;
    c.sample_rate = rate;
    c.channels = opus ? 2 : 1;
    c.bits_per_sample = 16;
    auto g = publisher_->read();
    g->set_audio_config(c);
    // Players that cannot carry Opus (RTMP, FLV, MPEG-TS) get it as AAC, one conversion per
    // stream; their sequence header is that conversion's output configuration.
    if (opus) {
      std::vector<std::uint8_t> header{0xAF, 0x00};
      const auto asc = codec::OpusToAacTranscoder::audio_specific_config();
      header.insert(header.end(), asc.begin(), asc.end());
      g->set_audio_seq_header(codec::Bytes(std::move(header)));
    }
    log.info("WHIP: Audio codec detected: {}, sample_rate={}, channels={} for {}", codec::to_string(c.codec), rate,
             c.channels, path_);
  }
  auto r = publisher_->read()->write_audio(to_time(ts, rate), codec::Bytes::copy_from(p.payload.data(), p.payload.size()));
  if (!r && departed()) repeats_.info(log, "WHIP failed to write audio frame: {} for {}", r.error().to_string(), path_);
  else if (!r) repeats_.warn(log, "WHIP failed to write audio frame: {} for {}", r.error().to_string(), path_);
  else ++audio_frames_;
}

void WhipReceiver::use_budget(ostrivel::sdk::network::AssemblyBudget::Hold hold) {
  budget_ = std::move(hold);
  // Told on the newcomer's thread: the picture is dropped on this receiver's own, at its next packet.
  budget_.on_give_way([flag = gave_way_] { flag->store(true, std::memory_order_release); });
}

std::size_t WhipReceiver::held() const { return h264_.held() + h265_depack_.held() + pending_bytes_; }

void WhipReceiver::drop_in_assembly() {
  if (held() > 0) ++dropped_;
  h264_.drop();
  h265_depack_.drop();
  if (!pending_.empty()) dropped_ts_ = current_ts_;
  pending_.clear();
  pending_bytes_ = 0;
  frame_has_keyframe_ = false;
  budget_.hold_bytes(0);
}

void WhipReceiver::on_nal(codec::Bytes nal, std::uint64_t ts) {
  if (nal.empty() || (h265_ && nal.size() < 2)) return;
  if (dropped_ts_) {
    if (*dropped_ts_ == ts) return;
    dropped_ts_.reset();
  }
  const std::uint8_t type = h265_ ? codec::h265_nal_type(nal[0]) : codec::h264_nal_type(nal[0]);
  const bool is_vps = h265_ && type == 32;
  const bool is_sps = h265_ ? type == 33 : type == 7;
  const bool is_pps = h265_ ? type == 34 : type == 8;
  if (is_vps || is_sps || is_pps) {
    auto& slot = is_vps ? vps_ : is_sps ? sps_ : pps_;
    if (slot && *slot == nal) return;
    const char* codec_name = h265_ ? "H265" : "H264";
    const char* set_name = is_vps ? "VPS" : is_sps ? "SPS" : "PPS";
    // A publisher may change its parameter sets at every packet: the first of each is said, the
    // changes counted.
    if (!slot) log.info("WHIP: {} {} received ({} bytes)", codec_name, set_name, nal.size());
    else repeats_.info(log, "WHIP: {} {} changed ({} bytes) for {}", codec_name, set_name, nal.size(), path_);
    slot = std::move(nal);
    update_config();
    return;
  }
  if (h265_ ? (type == 35 || type == 38) : (type == 9 || type == 12)) return;
  if (current_ts_ && *current_ts_ != ts && !pending_.empty()) flush();
  current_ts_ = ts;
  const bool key = h265_ ? (type >= 16 && type <= 21) : type == 5;
  if (key && !frame_has_keyframe_) {
    // Once per picture and at its start (before any SEI already taken): parameter sets between
    // the slices of one picture make decoders see a new access unit at each slice.
    frame_has_keyframe_ = true;
    codec::NalUnitList sets;
    if (h265_ && vps_) sets.push_back(*vps_);
    if (sps_ && pps_) {
      sets.push_back(*sps_);
      sets.push_back(*pps_);
    }
    pending_.insert(pending_.begin(), sets.begin(), sets.end());
  }
  pending_bytes_ += nal.size();
  pending_.push_back(std::move(nal));
  // A peer that keeps one timestamp and never ends the picture cannot make us hold it all.
  if (pending_.size() > ostrivel::rtp::kMaxPictureNals || pending_bytes_ > ostrivel::rtp::kMaxPictureBytes) {
    repeats_.warn(log, "WHIP picture of {} NAL units ({} bytes) dropped for {}: too large", pending_.size(),
                  pending_bytes_, path_);
    pending_.clear();
    pending_bytes_ = 0;
    frame_has_keyframe_ = false;
  }
}

void WhipReceiver::update_config() {
  if (h265_) {
    if (!vps_ || !sps_ || !pps_) return;
    auto rec = codec::build_hevc_decoder_config({vps_->data(), vps_->size()}, {sps_->data(), sps_->size()},
                                                {pps_->data(), pps_->size()});
    auto size = codec::parse_h265_sps({sps_->data(), sps_->size()});
    codec::VideoCodecConfig c;
    c.record = rec;
    c.width = size ? size->width : 0;
    c.height = size ? size->height : 0;
    c.codec = codec::VideoCodec::H265;
    auto g = publisher_->read();
    g->set_h265_params(*vps_, *sps_, *pps_);
    g->set_video_config(std::move(c));
  } else {
    if (!sps_ || !pps_) return;
    auto rec = codec::build_avc_decoder_config({sps_->data(), sps_->size()}, {pps_->data(), pps_->size()});
    auto info = codec::parse_h264_sps({sps_->data(), sps_->size()});
    codec::VideoCodecConfig c;
    c.record = rec;
    c.width = info ? info->width : 0;
    c.height = info ? info->height : 0;
    c.codec = codec::VideoCodec::H264;
    auto g = publisher_->read();
    g->set_h264_params(*sps_, *pps_);
    g->set_video_config(std::move(c));
  }
  seq_header_set_ = true;
}

void WhipReceiver::flush() {
  if (pending_.empty() || !current_ts_) return;
  codec::NalUnitList nals;
  nals.swap(pending_);
  pending_bytes_ = 0;
  const bool key = frame_has_keyframe_;
  frame_has_keyframe_ = false;
  // Pictures before the decoder configuration cannot be decoded by anyone.
  if (!seq_header_set_) return;
  const auto t = to_time(*current_ts_, 90000);
  auto r = publisher_->read()->write_video_nalus(key ? codec::FrameType::IDR : codec::FrameType::P, t, t, std::move(nals));
  if (!r && departed()) repeats_.info(log, "WHIP failed to write video frame: {} for {}", r.error().to_string(), path_);
  else if (!r) repeats_.warn(log, "WHIP failed to write video frame: {} for {}", r.error().to_string(), path_);
  else ++video_frames_;
}

void WhipReceiver::finish() { flush(); }

}  // namespace plugin_webrtc
