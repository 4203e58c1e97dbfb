#pragma once
// Session descriptions (RFC 8866) as RTSP and the other RTP protocols exchange them: the
// writer, a lenient reader, and the codec parameters carried in rtpmap and fmtp lines.
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "codec/bytes.hpp"
#include "codec/frame.hpp"
#include "base/base64.hpp"

namespace ostrivel::rtp {

using codec::Bytes;

struct MediaDescription {
  std::string media_type = "video";  // "video", "audio", "application"
  uint16_t port = 0;
  std::string protocol = "RTP/AVP";
  uint8_t payload_type = 96;
  std::string encoding_name;    // from a=rtpmap; empty when absent
  uint32_t clock_rate = 0;      // 0 when the rtpmap gives none (or gives 0)
  std::optional<uint16_t> channels;
  std::optional<std::string> fmtp;  // the parameters after the payload type
  std::optional<std::string> control;
  std::vector<std::pair<std::string, std::string>> attributes;  // other a= lines (name, value)
};

struct SessionDescription {
  std::string origin_username = "-";
  uint64_t origin_session_id = 0;
  uint64_t origin_session_version = 0;
  std::string address = "0.0.0.0";
  std::string session_name;
  std::optional<std::string> control;
  std::vector<std::pair<std::string, std::string>> attributes;
  std::vector<MediaDescription> media;

  // CRLF after every line.
  std::string to_string() const;
};

// Reads media sections (m=, a=rtpmap, a=fmtp, a=control and other attributes). Lines it does
// not know are skipped; an m= line with fewer than four fields starts a section that is
// dropped. A static payload type without rtpmap gets its registered name and clock rate.
SessionDescription parse_sdp(std::string_view text);

// The control URL of a track: an absolute control as given, otherwise `base` (trailing
// slashes removed) + "/" + control; no control gives `base`.
std::string resolve_control(const std::string& base, const std::optional<std::string>& control);

// fmtp parameters "a=b; c=d" with the names lower-cased.
std::map<std::string, std::string> parse_fmtp(std::string_view fmtp);

using base::base64_decode;
using base::base64_encode;
std::optional<std::vector<uint8_t>> hex_decode(std::string_view text);
std::string hex_encode(std::span<const uint8_t> data);

// The first SPS and PPS of sprop-parameter-sets.
struct H264Sprop {
  Bytes sps;
  Bytes pps;
};
std::optional<H264Sprop> h264_sprop(const std::map<std::string, std::string>& fmtp);
struct H265Sprop {
  Bytes vps;
  Bytes sps;
  Bytes pps;
};
std::optional<H265Sprop> h265_sprop(const std::map<std::string, std::string>& fmtp);

// Reads "sprop-parameter-sets" from every fmtp line of an SDP text (first pair wins).
std::optional<H264Sprop> extract_sprop_parameter_sets(std::string_view sdp);

// What a media section carries, as far as the server can take it in.
struct TrackCodec {
  enum class Kind { H264, H265, AAC, PCMA, PCMU, Opus, Other };
  Kind kind = Kind::Other;
  bool latm = false;  // AAC carried as MP4A-LATM (RFC 6416) rather than MPEG4-GENERIC
  bool is_video() const { return kind == Kind::H264 || kind == Kind::H265; }
};
TrackCodec track_codec(const MediaDescription& m);

// The AudioSpecificConfig of an MPEG4-GENERIC or MP4A-LATM fmtp "config", when present.
std::optional<Bytes> aac_config(const std::map<std::string, std::string>& fmtp);
// The AudioSpecificConfig inside the StreamMuxConfig of an MP4A-LATM fmtp "config" (audioMuxVersion
// 0, one program and layer: what encoders send), when it can be read.
std::optional<Bytes> latm_audio_specific_config(const std::map<std::string, std::string>& fmtp);
// Sample rate and channels of an AudioSpecificConfig.
bool parse_audio_specific_config(std::span<const uint8_t> asc, uint32_t& sample_rate, uint8_t& channels);
// A two-byte AudioSpecificConfig for AAC-LC at a rate and channel count (empty when the rate
// has no index).
std::vector<uint8_t> make_audio_specific_config(uint32_t sample_rate, uint8_t channels);

}  // namespace ostrivel::rtp
