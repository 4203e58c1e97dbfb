// The SIP byte stream of a TCP connection cut into messages: the input arrives in pieces whose
// size the first byte picks, as the peer's writes and the network would cut it; every message
// cut out goes on to the SIP parser, as the connection's reader does.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "network/tcp_splitter.hpp"
#include "sip/parser.hpp"

using plugin_gb28181::network::TcpSplitter;
using plugin_gb28181::sip::SipMessage;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0] % 128;
  const std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
  TcpSplitter s;
  std::size_t out_bytes = 0;
  for (std::size_t at = 0; at < in.size(); at += piece) {
    auto out = s.feed(in.substr(at, piece));
    for (const auto& msg : out.messages) {
      out_bytes += msg.size();
      (void)SipMessage::parse(msg);
    }
    // A head whose length cannot be read is handed back for the 400: it is one of the parser's
    // inputs too, and never more than went in.
    if (out.unreadable_length) {
      if (out.unreadable_length->size() > at + piece) __builtin_trap();
      (void)SipMessage::parse(*out.unreadable_length);
    }
    if (out.overflow) break;
    // Nothing is made up: what came out and what is held never exceed what went in.
    if (out_bytes + s.buffered() > at + std::min(piece, in.size() - at)) __builtin_trap();
  }
  return 0;
}
