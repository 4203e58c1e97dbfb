#pragma once
// SDP for WebRTC: the bounded reading of remote offers and trickled candidates, and the rewrites
// applied to the answers the transport produces. Every text from the network is checked against
// fixed limits before anything keeps it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace plugin_webrtc::transport {

struct SdpLimits {
  static constexpr std::size_t kMaxSdpBytes = 64 * 1024;
  static constexpr std::size_t kMaxLineBytes = 2048;
  static constexpr std::size_t kMaxLines = 4096;
  static constexpr std::size_t kMaxMediaSections = 16;
  static constexpr std::size_t kMaxCodecsPerMedia = 64;
  static constexpr std::size_t kMaxCandidatesPerMedia = 64;
  static constexpr std::size_t kMaxFingerprints = 4;
  static constexpr std::size_t kMaxFmtpBytes = 512;
  static constexpr std::size_t kMaxFeedbackPerCodec = 16;
  static constexpr std::size_t kMinUfrag = 4, kMaxUfrag = 256;
  static constexpr std::size_t kMinPwd = 22, kMaxPwd = 256;
  static constexpr std::size_t kMaxCandidateBytes = 512;
  // SSRCs kept of a section's a=ssrc and a=ssrc-group lines: a stream, its repair stream and a
  // few simulcast layers. Those past it are not the peer's as far as the session knows.
  static constexpr std::size_t kMaxSsrcsPerMedia = 8;
};

struct SdpFingerprint {
  std::string algorithm;  // lower case: "sha-256"
  std::string value;      // upper-case hex pairs joined by ':'
  friend bool operator==(const SdpFingerprint&, const SdpFingerprint&) = default;
};

struct SdpCandidate {
  std::string foundation;
  std::uint32_t component = 1;
  std::string transport;  // lower case: "udp" or "tcp"
  std::uint32_t priority = 0;
  std::string address;
  std::uint16_t port = 0;
  std::string type;  // "host", "srflx", "prflx", "relay"
  std::optional<std::string> related_address;
  std::optional<std::uint16_t> related_port;
  std::optional<std::string> tcp_type;
};

struct SdpCodec {
  std::uint8_t payload_type = 0;
  std::string name;  // as written: "H264", "opus"
  std::uint32_t clock_rate = 0;
  std::uint16_t channels = 0;  // 0 when not given
  std::string fmtp;
  std::vector<std::string> feedback;  // "nack", "nack pli", "ccm fir", "transport-cc"
};

enum class SdpDirection : std::uint8_t { SendRecv, SendOnly, RecvOnly, Inactive };

struct SdpMedia {
  std::string kind;  // "audio", "video", "application"
  std::uint16_t port = 0;
  std::string protocol;  // "UDP/TLS/RTP/SAVPF", "UDP/DTLS/SCTP"
  std::vector<std::string> formats;
  std::string mid;
  SdpDirection direction = SdpDirection::SendRecv;
  std::string ice_ufrag, ice_pwd;  // resolved: media level, else session level
  std::vector<SdpFingerprint> fingerprints;  // resolved the same way
  std::string setup;                         // "actpass", "active", "passive"
  std::vector<SdpCandidate> candidates;
  std::vector<SdpCodec> codecs;
  bool rtcp_mux = false;
  std::optional<std::uint16_t> sctp_port;
  // The SSRCs the section says it sends from (a=ssrc, and the members of a=ssrc-group such as
  // FID and FEC-FR), each once, the first kMaxSsrcsPerMedia of them.
  std::vector<std::uint32_t> ssrcs;
};

struct SdpOffer {
  std::vector<SdpMedia> media;
  bool ice_lite = false;
  std::string text;  // the offer as received
};

// A complete WebRTC offer: "v=0", at least one media section, ICE credentials and a fingerprint
// for every section. The error text says what is wrong, without echoing unbounded input.
ostrivel::Result<SdpOffer, std::string> parse_offer(std::string_view text);
// One candidate, "candidate:..." with or without the "a=" prefix and line ending.
ostrivel::Result<SdpCandidate, std::string> parse_candidate(std::string_view text);
// "candidate:..." (no "a=") as the transport and the answer carry it.
std::string format_candidate(const SdpCandidate& c);

// Answer rewrites: the attribute line "a=<from>" becomes "a=<to>" wherever it stands (whole trimmed
// line, case-sensitive); lines are joined by CRLF without a final one.
std::string replace_sdp_attribute(std::string_view sdp, std::string_view from, std::string_view to);
// CRLF everywhere and one final CRLF (an empty text stays empty).
std::string normalize_line_endings(std::string_view text);
// CRLF endings, DTLS role passive before every media-level fingerprint, no MID/RID header
// extensions, and "rrtr" feedback for every payload type that has feedback. Idempotent.
std::string normalize_answer_sdp(std::string_view sdp);

}  // namespace plugin_webrtc::transport
