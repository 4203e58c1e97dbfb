// Audio and video message bodies (FLV tag bodies, enhanced FourCC included) and the AAC
// configuration inside them.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "rtmp/media.hpp"

using namespace plugin_rtmp;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  Bytes payload(std::vector<uint8_t>(data, data + size));
  (void)parse_audio_tag(payload);
  (void)parse_video_tag(payload);
  uint32_t rate = 0;
  uint8_t channels = 0;
  (void)parse_audio_specific_config(data, size, rate, channels);
  return 0;
}
