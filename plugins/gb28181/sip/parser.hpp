#pragma once
// The SIP message model: one parsed request or response, and the small readers the
// handlers use on it (device id of the sender, SDP media lines).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "codec/media_error.hpp"

namespace plugin_gb28181::sip {

using ostrivel::Err;
using ostrivel::Result;
using ostrivel::codec::MediaError;

enum class SipMethod : std::uint8_t {
  Register, Invite, Ack, Bye, Cancel, Options, Info, Message, Subscribe, Notify, Update, Refer, Prack,
};
std::string_view method_name(SipMethod m);  // variant name, "Register"
std::optional<SipMethod> method_from_token(std::string_view token);

// Header entries kept of one message: a datagram of short lines is thousands of them.
inline constexpr std::size_t kMaxSipHeaders = 128;

struct SipMessage {
  std::optional<SipMethod> method;
  std::string uri;
  std::optional<std::uint16_t> status_code;
  // In arrival order; names trimmed and lower-cased, values trimmed.
  std::vector<std::pair<std::string, std::string>> headers;
  // The lines after the first empty line joined with "\n" (every line when there is none).
  std::string body;
  // The whole message as text (each ill-formed UTF-8 sequence and each NUL one U+FFFD).
  std::string raw;

  // Fails only for an empty input.
  static Result<SipMessage, MediaError> parse(std::string_view bytes);

  // The last value of a header (lower-case name).
  std::optional<std::string> header(std::string_view name) const;
  // Every value of a header in order (Via).
  std::vector<std::string> header_all(std::string_view name) const;
  Result<std::string, MediaError> require_header(std::string_view name) const;
  // The 20-digit id in the From URI.
  Result<std::string, MediaError> device_id() const;
  bool is_response() const { return status_code.has_value() && !method; }
};

struct SdpInfo {
  std::string ip;
  std::uint16_t port = 0;
  std::string ssrc;
};
Result<SdpInfo, MediaError> gb_sdp_parse(std::string_view body);

std::string_view trim(std::string_view s);
std::string to_lower(std::string_view s);
// Unsigned decimal with an optional leading '+'.
template <typename T>
std::optional<T> parse_unsigned(std::string_view s);
// The text of one parameter (";name=value") of a header value, or nothing.
std::optional<std::string> header_param(std::string_view value, std::string_view name);
// The user part of the first "sip:" URI in a header value.
std::string uri_user(std::string_view value);
// A MANSCDP body for the XML reader: each character reference to NUL ("&#0;", "&#x00;") written
// as U+FFFD, as a raw NUL already is, since the reader would end the value there.
std::string xml_without_nul_references(std::string_view body);

}  // namespace plugin_gb28181::sip
