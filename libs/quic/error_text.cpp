/*
 * Builds the text of a transport error by appending optional parts to a description looked up from
 * the code. Codes that carry a TLS alert get the alert number, and other values fall back to a
 * hexadecimal form, so an unknown code still yields a text.
 */
#include "quic/error_text.hpp"

#include <fmt/format.h>

namespace ostrivel::quic {
namespace {

std::string code_text(std::uint64_t code) {
  switch (code) {
    case 0x0: return "the connection is being closed abruptly in the absence of any error";
    case 0x1: return "the endpoint encountered an internal error and cannot continue with the connection";
    case 0x2: return "the server refused to accept a new connection";
    case 0x3: return "received more data than permitted in advertised data limits";
    case 0x4: return "received a frame for a stream identifier that exceeded advertised the stream limit for the corresponding stream type";
    case 0x5: return "received a frame for a stream that was not in a state that permitted that frame";
    case 0x6: return "received a STREAM frame or a RESET_STREAM frame containing a different final size to the one already established";
    case 0x7: return "received a frame that was badly formatted";
    case 0x8: return "received transport parameters that were badly formatted, included an invalid value, was absent even though it is mandatory, was present though it is forbidden, or is otherwise in error";
    case 0x9: return "the number of connection IDs provided by the peer exceeds the advertised active_connection_id_limit";
    case 0xa: return "detected an error with protocol compliance that was not covered by more specific error codes";
    case 0xb: return "received an invalid Retry Token in a client Initial";
    case 0xc: return "the application or application protocol caused the connection to be closed during the handshake";
    case 0xd: return "received more data in CRYPTO frames than can be buffered";
    case 0xe: return "key update error";
    case 0xf: return "the endpoint has reached the confidentiality or integrity limit for the AEAD algorithm";
    case 0x10: return "no viable network path exists";
    default: break;
  }
  // The low byte of these codes is the TLS alert, printed in decimal: 0x10a gives error 10. A
  // value past the range, such as 0x200, becomes unknown error: 0x200.
  if (code >= 0x100 && code <= 0x1ff) return fmt::format("the cryptographic handshake failed: error {}", code & 0xff);
  return fmt::format("unknown error: {:#x}", code);
}

}  // namespace

std::string transport_error_text(std::uint64_t code, std::uint64_t frame_type, std::string_view reason) {
  std::string out = code_text(code);
  // Zero stands for no known frame type, so PADDING, whose type is 0, is never named. Code 0x7
  // with frame 0x6 and reason bad gives: received a frame that was badly formatted in frame 0x6:
  // bad.
  if (frame_type != 0) out += fmt::format(" in frame {:#x}", frame_type);
  if (!reason.empty()) out += fmt::format(": {}", reason);
  return out;
}

}  // namespace ostrivel::quic
