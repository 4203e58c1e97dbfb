#pragma once
// The codecs an SDP offer lists in its audio and video sections, as WHEP reads a viewer's offer.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plugin_webrtc {

struct OfferedCodec {
  bool video = false;  // from a video section; otherwise from an audio section
  std::uint8_t payload_type = 0;
  std::string name;                         // upper case: "H264", "OPUS", "PCMA"
  std::optional<std::uint32_t> clock_rate;  // as the rtpmap line gives them
  std::optional<std::uint16_t> channels;
  std::string fmtp;  // the a=fmtp parameters of its payload type, wherever the line stands
};

struct OfferedCodecs {
  std::vector<OfferedCodec> codecs;  // in the order of the offer
  bool video_section = false;        // the offer has a video section at all
};

OfferedCodecs scan_offered_codecs(std::string_view offer);

}  // namespace plugin_webrtc
