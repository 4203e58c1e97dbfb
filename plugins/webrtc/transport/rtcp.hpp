#pragma once
// RTCP (RFC 3550, RFC 4585, RFC 5104) as the peer connection speaks it: sender and receiver
// reports, picture loss and full intra requests, generic NACKs. Building and reading only; the
// peer connection decides when to send and what an incoming message means.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace plugin_webrtc::transport {

struct RtcpReportBlock {
  std::uint32_t ssrc = 0;          // the source this block reports on
  std::uint8_t fraction_lost = 0;  // out of 256
  std::int32_t packets_lost = 0;   // cumulative, 24-bit signed on the wire
  std::uint32_t highest_seq = 0;   // extended
  std::uint32_t jitter = 0;        // in RTP clock units
  std::uint32_t last_sr = 0;       // middle 32 bits of the NTP time of the last SR received
  std::uint32_t delay_since_last_sr = 0;  // 1/65536 s
};

struct RtcpSenderInfo {
  std::uint64_t ntp = 0;  // 32.32 fixed point
  std::uint32_t rtp_timestamp = 0;
  std::uint32_t packets = 0;
  std::uint32_t octets = 0;
};

// Appends one packet to a compound being built.
void append_sender_report(std::string& out, std::uint32_t ssrc, const RtcpSenderInfo& info,
                          std::span<const RtcpReportBlock> blocks);
void append_receiver_report(std::string& out, std::uint32_t ssrc, std::span<const RtcpReportBlock> blocks);
void append_pli(std::string& out, std::uint32_t sender_ssrc, std::uint32_t media_ssrc);
void append_fir(std::string& out, std::uint32_t sender_ssrc, std::uint32_t media_ssrc, std::uint8_t command_seq);
// The SDES CNAME chunk RFC 3550 wants in every compound.
void append_sdes_cname(std::string& out, std::uint32_t ssrc, std::string_view cname);
void append_nack(std::string& out, std::uint32_t sender_ssrc, std::uint32_t media_ssrc,
                 std::span<const std::uint16_t> sequence_numbers);

// What a compound RTCP packet says. Malformed packets end the walk; what was read before stays.
struct RtcpMessages {
  struct Report {
    std::uint32_t reporter = 0;
    std::vector<RtcpReportBlock> blocks;
  };
  struct SenderReport {
    std::uint32_t ssrc = 0;
    RtcpSenderInfo info;
  };
  std::vector<Report> reports;              // from SR and RR alike
  std::vector<SenderReport> sender_reports;
  std::vector<std::uint32_t> keyframe_requests;  // media SSRCs of PLI and FIR entries
  struct Nack {
    std::uint32_t media_ssrc = 0;
    std::vector<std::uint16_t> sequence_numbers;
  };
  std::vector<Nack> nacks;
};
RtcpMessages parse_rtcp(std::span<const std::uint8_t> compound);

// RFC 5761 demultiplexing: payload types 192..223 in the second byte are RTCP.
inline bool is_rtcp(std::span<const std::uint8_t> d) { return d.size() >= 2 && d[1] >= 192 && d[1] <= 223; }

// NTP time (32.32) of the system clock.
std::uint64_t ntp_now();

}  // namespace plugin_webrtc::transport
