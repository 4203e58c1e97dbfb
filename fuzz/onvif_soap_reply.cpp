// The readers of a camera's SOAP replies: the fault, GetCapabilities, GetProfiles and
// GetStreamUri, all fed the same reply as a camera may send any of them to any request.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "onvif/device.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view reply(reinterpret_cast<const char*>(data), size);
  (void)plugin_onvif::soap_fault(reply);
  (void)plugin_onvif::parse_media_xaddr(reply);
  (void)plugin_onvif::parse_profile_tokens(reply);
  (void)plugin_onvif::parse_stream_uri(reply);
  return 0;
}
