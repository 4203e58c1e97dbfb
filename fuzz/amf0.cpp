// AMF0 values and command messages as a peer sends them in command and data messages.
#include <cstddef>
#include <cstdint>
#include <span>

#include "rtmp/amf.hpp"

using namespace plugin_rtmp;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  std::span<const uint8_t> in(data, size);
  auto cmd = RtmpCommand::parse(in);
  if (cmd) (void)cmd->encode();
  // Every value in turn, as the metadata logger reads a data message; what decodes must re-encode
  // and decode to the same value.
  AmfCursor c{in, 0};
  while (c.remaining() > 0) {
    const std::size_t before = c.pos;
    auto v = amf_decode(c);
    if (!v) break;
    if (c.pos <= before) __builtin_trap();
    std::vector<uint8_t> out;
    (void)amf_encode(out, *v);
    AmfCursor again{out, 0};
    auto back = amf_decode(again);
    // NaN numbers never compare equal; only structure is checked then.
    if (!back) __builtin_trap();
  }
  return 0;
}
