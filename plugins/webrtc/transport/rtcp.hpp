#pragma once
// RTCP (RFC 3550, RFC 4585, RFC 5104) as the peer connection speaks it: sender and receiver
// reports, picture loss and full intra requests, generic NACKs. Building and reading only; the
// peer connection decides when to send and what an incoming message means.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "rtp/rtcp.hpp"

namespace plugin_webrtc::transport {

// The reader and its records are the shared RTP library's.
using ostrivel::rtp::RtcpMessages;
using ostrivel::rtp::RtcpReportBlock;
using ostrivel::rtp::RtcpSenderInfo;
using ostrivel::rtp::parse_rtcp;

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

// RFC 5761 demultiplexing: payload types 192..223 in the second byte are RTCP.
inline bool is_rtcp(std::span<const std::uint8_t> d) { return d.size() >= 2 && d[1] >= 192 && d[1] <= 223; }

// NTP time (32.32) of the system clock.
std::uint64_t ntp_now();

}  // namespace plugin_webrtc::transport
