/*
 * Offers the SIP text builders that the command and handler code share; both pass in the settings
 * and a device's endpoint and send what comes back.
 */
#pragma once
// SIP texts written from fixed templates (CRLF line ends, byte Content-Length).
#include <boost/asio/ip/udp.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "sip/config.hpp"
#include "sip/parser.hpp"

namespace plugin_gb28181::sip {

using Endpoint = boost::asio::ip::udp::endpoint;

std::string random_hex();  // 8 lowercase hex digits
std::string uuid_hex();    // random v4 UUID as 32 hex digits
std::string endpoint_text(const Endpoint& ep);  // "ip:port", IPv6 in brackets

// Fails if the request lacks Call-ID, From, To, Via or CSeq.
Result<std::string, MediaError> build_response(const SipMessage& req, std::uint16_t code, std::string_view reason,
                                               bool add_to_tag, std::string_view extra_headers = {},
                                               std::string_view content_type = {}, std::string_view body = {});
// Takes the 200 that answered an INVITE, not the INVITE itself.
Result<std::string, MediaError> build_ack_request(const SipMessage& ok);
// call_id must be the id the invitation is stored under.
std::string build_invite_request(const SipServerSettings& cfg, std::string_view device_id, const Endpoint& device,
                                 const std::optional<std::string>& channel_id, std::string_view call_id,
                                 std::string_view sdp, std::string_view subject);
std::string build_sip_message_request(const SipServerSettings& cfg, std::string_view device_id, const Endpoint& device,
                                      std::string_view body);
std::string build_register_request(const SipServerSettings& cfg, bool tcp, const Endpoint& device,
                                   std::string_view call_id, std::uint32_t cseq,
                                   const std::optional<std::string>& authorization);
// An unknown command is not an error: it gives a frame with no movement bits set.
std::string ptz_command_code(std::string_view command, std::uint8_t speed);
// Returns Unix seconds, or nullopt when no accepted layout matches the whole text.
std::optional<std::int64_t> parse_playback_time(std::string_view text);

}  // namespace plugin_gb28181::sip
