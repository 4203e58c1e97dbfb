// Session descriptions from DESCRIBE replies and ANNOUNCE bodies, and what the server reads out
// of them: fmtp parameters, parameter sets in base64 or hex, AAC configurations, controls.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "rtp/sdp.hpp"

using namespace ostrivel::rtp;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto sd = parse_sdp(text);
  (void)resolve_control("rtsp://127.0.0.1/live/x", sd.control);
  for (const auto& m : sd.media) {
    (void)track_codec(m);
    (void)resolve_control("rtsp://127.0.0.1/live/x/", m.control);
    if (!m.fmtp) continue;
    auto fmtp = parse_fmtp(*m.fmtp);
    (void)h264_sprop(fmtp);
    (void)h265_sprop(fmtp);
    if (auto asc = aac_config(fmtp)) {
      uint32_t rate = 0;
      uint8_t channels = 0;
      if (parse_audio_specific_config(std::span<const uint8_t>(asc->data(), asc->size()), rate, channels))
        (void)make_audio_specific_config(rate, channels);
    }
  }
  (void)parse_sdp(sd.to_string());
  (void)extract_sprop_parameter_sets(text);
  // The codecs on their own, on the whole input.
  if (auto b = base64_decode(text)) (void)base64_encode(*b);
  if (auto h = hex_decode(text)) (void)hex_encode(*h);
  return 0;
}
