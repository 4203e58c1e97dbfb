#pragma once
// WHEP playback: the viewer's offer read for the codecs it can take, the choice against the
// stream's codecs, and the media sender that turns the stream's frames into RTP.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "codec/frame.hpp"
#include "sdk/services/stream_manager.hpp"
#include "transport/peer_connection.hpp"
#include "webrtc/error.hpp"
#include "webrtc/media.hpp"

namespace plugin_webrtc {

struct OfferVideoCodec {
  std::uint8_t payload_type = 0;
  std::string name;  // "H264" or "H265"
  std::string fmtp;
  friend bool operator==(const OfferVideoCodec&, const OfferVideoCodec&) = default;
};
struct OfferAudioCodec {
  std::uint8_t payload_type = 0;
  std::string name;  // "OPUS", "PCMA" or "PCMU"
  std::uint32_t clock_rate = 48000;
  std::uint8_t channels = 2;
  friend bool operator==(const OfferAudioCodec&, const OfferAudioCodec&) = default;
};
struct WhepOfferCodecs {
  std::vector<OfferVideoCodec> video;
  std::vector<OfferAudioCodec> audio;
  bool video_section = false;  // the offer asks for video at all
};
// The H.264/H.265 and Opus/PCMA/PCMU entries of the offer's video and audio sections, in order.
WhepOfferCodecs scan_whep_offer(std::string_view offer);

struct WhepChoice {
  std::optional<OfferVideoCodec> video;  // none when the offer has no video section
  std::optional<OfferAudioCodec> audio;
};
// The stream's video codec must be offered (for H.264 the entry with the SPS's profile first) (H.264 or H.265; a stream without a known codec yet
// takes H.264 when offered, else H.265); an offer without any video section plays without
// video; audio follows the stream's codec where the offer has it,
// else Opus. The error text says what is missing.
ostrivel::Result<WhepChoice, std::string> choose_whep_codecs(const WhepOfferCodecs& offer,
                                                             std::optional<ostrivel::codec::VideoCodec> stream_video,
                                                             std::optional<ostrivel::codec::AudioCodec> stream_audio,
                                                             std::optional<std::uint8_t> h264_profile = std::nullopt);

// The profile-level-id of an fmtp parameter text, lower case; empty without a valid one.
std::string offered_profile_level_id(std::string_view fmtp);
// "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=XXXXXX" with the profile and
// level of the SPS (42e01f without one; the offered entry's own when it names another profile),
// and sprop-parameter-sets when both sets are known.
std::string h264_answer_fmtp(const std::optional<ostrivel::codec::Bytes>& sps,
                             const std::optional<ostrivel::codec::Bytes>& pps, std::string_view offered_fmtp = {});

// RTP time of a media time at a clock rate, low 32 bits of the saturated 64-bit tick count.
std::uint32_t rtp_timestamp(ostrivel::codec::Duration t, std::uint32_t clock_rate);

struct WhepSenderConfig {
  std::string stream_path;
  std::shared_ptr<ostrivel::sdk::StreamManager> manager;
  std::shared_ptr<transport::PeerConnection> peer;
  std::shared_ptr<StreamMedia> media;
  ostrivel::codec::VideoCodec video = ostrivel::codec::VideoCodec::H264;
  bool send_video = true;
  std::optional<OfferAudioCodec> audio;
  // How long the connection may take to come up before the sender gives up.
  std::chrono::milliseconds connect_limit{15000};
};

// Runs until the connection is over or the stream ends; unsubscribes on the way out.
boost::asio::awaitable<void> whep_media_sender(WhepSenderConfig config);

}  // namespace plugin_webrtc
