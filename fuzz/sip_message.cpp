// SIP messages as GB28181 devices and platforms send them over UDP or TCP: the start line, the
// headers and the body, then the readers the handlers use on a parsed message (device id, Via
// list, header parameters, the SDP of an INVITE answer).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "sip/parser.hpp"

using namespace plugin_gb28181::sip;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto m = SipMessage::parse(text);
  if (!m) {
    (void)m.error().to_string();
    return 0;
  }
  // Each input byte becomes at most one U+FFFD (three bytes) of text.
  if (m->headers.size() > kMaxSipHeaders || m->body.size() > 3 * size || m->raw.size() > 3 * size) __builtin_trap();
  (void)m->is_response();
  (void)m->device_id();
  (void)m->header_all("via");
  (void)m->require_header("call-id");
  for (const auto& [name, value] : m->headers) {
    (void)m->header(name);
    (void)header_param(value, "tag");
    (void)header_param(value, "branch");
    (void)uri_user(value);
  }
  (void)gb_sdp_parse(m->body);
  (void)parse_unsigned<std::uint16_t>(m->body);
  return 0;
}
