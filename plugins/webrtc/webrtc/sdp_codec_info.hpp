#pragma once
// What a publisher's offer says it will send: one video and one audio codec with their payload
// types, clock rates, channels and format parameters, read from the offer's text alone.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace plugin_webrtc {

struct SdpCodecInfo {
  std::optional<std::uint8_t> video_payload_type;
  std::optional<std::string> video_codec;  // upper case: "H264", "VP8"
  std::optional<std::uint32_t> video_clock_rate;
  std::optional<std::string> video_fmtp;
  std::optional<std::uint8_t> audio_payload_type;
  std::optional<std::string> audio_codec;  // upper case: "OPUS", "PCMU"
  std::optional<std::uint32_t> audio_clock_rate;
  std::optional<std::uint8_t> audio_channels;
  std::optional<std::string> audio_fmtp;
  friend bool operator==(const SdpCodecInfo&, const SdpCodecInfo&) = default;
};

// "SdpCodecInfo { video_payload_type: Some(96), video_codec: Some("H264"), ..., audio_fmtp: None }".
std::string debug_string(const SdpCodecInfo& info);

// Which encoding names may be taken (upper case); an empty list takes every name. A receiver
// that can only depacketise some codecs passes those, so that a browser offering VP8 first and
// H.264 later is answered with the H.264 it can also send.
struct SdpCodecNames {
  std::span<const std::string_view> video;
  std::span<const std::string_view> audio;
};

// One pass over the offer; it never fails. Per media section (an m= line with at least four
// fields) only the payload types listed on its m= line count. Video: the first codec that is
// not rtx, red or ulpfec. Audio: Opus whenever it comes (the last Opus entry wins), else the
// first other codec that is not telephone-event. An fmtp line applies to a codec already taken
// with its payload type, so one before its rtpmap line is not used.
SdpCodecInfo parse_sdp_codec_info(std::string_view offer, SdpCodecNames names = {});

}  // namespace plugin_webrtc
