#pragma once
// WHIP ingest: the publisher's offer reduced to the codecs we take, and the receiver that turns
// the RTP of each track into frames of the published stream.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/log_repeats.hpp"
#include "base/result.hpp"
#include "codec/frame.hpp"
#include "rtp/depacketizer.hpp"
#include "sdk/network/assembly_budget.hpp"
#include "sdk/services/stream_manager.hpp"
#include "transport/peer_connection.hpp"
#include "webrtc/sdp_codec_info.hpp"

namespace plugin_webrtc {

// What the offer publishes, as far as we can take it: its codec summary limited to H.264 or
// H.265 video and Opus, PCMA or PCMU audio, and the codecs to receive, with the offer's own
// payload types, clock rates and format parameters.
struct WhipOfferCodecs {
  SdpCodecInfo info;
  std::optional<transport::MediaCodec> video;
  std::optional<transport::MediaCodec> audio;
};
WhipOfferCodecs scan_whip_offer(std::string_view offer);

// Frames from the RTP of one WHIP session. Video NAL units are grouped into access units by
// timestamp (and the marker bit), with the parameter sets kept, handed to the publisher as its
// decoder configuration and put in front of every keyframe; audio packets become frames as they
// come. Called on the peer connection's event loop only.
class WhipReceiver {
 public:
  WhipReceiver(std::string stream_path, ostrivel::sdk::SharedPublisherHandle publisher,
               std::optional<transport::MediaCodec> video, std::optional<transport::MediaCodec> audio);
  void on_rtp(transport::MediaKind kind, const ostrivel::rtp::RtpPacket& packet);
  // Writes what is pending (end of the session).
  void finish();
  // What its picture in assembly holds (fragments and the NAL units of the picture) is held of
  // `hold` too (the budget in all): a packet it refuses room for drops that picture, and a hold
  // that gave way drops it at the next packet (the publisher's idle limit ends one that sends
  // none).
  void use_budget(ostrivel::sdk::network::AssemblyBudget::Hold hold);
  std::size_t held() const;
  std::uint64_t dropped() const { return dropped_; }

  bool configured() const { return seq_header_set_; }
  // When the last RTP packet came (steady clock, nanoseconds since its epoch; 0 before the first).
  std::int64_t last_packet_ns() const { return last_packet_ns_.load(); }
  std::uint64_t video_frames() const { return video_frames_; }
  std::uint64_t audio_frames() const { return audio_frames_; }

 private:
  void on_nal(ostrivel::codec::Bytes nal, std::uint64_t ts);
  void flush();
  void update_config();
  ostrivel::codec::Duration to_time(std::uint64_t ticks, std::uint32_t rate) const;
  std::uint64_t arrival_ticks(std::uint32_t rate);

  std::string path_;
  ostrivel::sdk::SharedPublisherHandle publisher_;
  std::optional<transport::MediaCodec> video_, audio_;
  bool h265_ = false;
  ostrivel::rtp::H264Depacketizer h264_;
  ostrivel::rtp::H265Depacketizer h265_depack_;
  ostrivel::rtp::TimestampUnwrapper video_clock_, audio_clock_;
  std::uint64_t video_base_ = 0, audio_base_ = 0;  // ticks of the track's clock
  std::optional<std::chrono::steady_clock::time_point> first_packet_at_;
  bool video_started_ = false, audio_started_ = false;
  ostrivel::codec::NalUnitList pending_;
  std::size_t pending_bytes_ = 0;
  ostrivel::codec::NalUnitList scratch_;
  std::optional<std::uint64_t> current_ts_;
  bool frame_has_keyframe_ = false;
  bool seq_header_set_ = false;
  bool audio_detected_ = false;
  std::optional<ostrivel::codec::Bytes> vps_, sps_, pps_;
  std::uint64_t video_frames_ = 0, audio_frames_ = 0;
  std::atomic<std::int64_t> last_packet_ns_{0};
  // Whether the publication has ended (the stream disposed): frames still in flight then fail
  // as any departure's do, which is no fault.
  bool departed() const;
  void drop_in_assembly();
  ostrivel::sdk::network::AssemblyBudget::Hold budget_;
  std::shared_ptr<std::atomic<bool>> gave_way_ = std::make_shared<std::atomic<bool>>(false);
  std::optional<std::uint64_t> dropped_ts_;  // the picture dropped: its remaining NAL units too
  std::uint64_t dropped_ = 0;
  // What the publisher's media makes us say again and again (changed parameter sets, pictures
  // too large) is said once and counted.
  ostrivel::RepeatLog repeats_;
};

}  // namespace plugin_webrtc
