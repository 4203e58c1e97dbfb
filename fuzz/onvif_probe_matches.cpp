// The WS-Discovery reader: one datagram answering our Probe (its MessageID fixed here).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "onvif/discovery.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view datagram(reinterpret_cast<const char*>(data), size);
  auto devices = plugin_onvif::parse_probe_matches(datagram, "uuid:00000000-0000-4000-8000-000000000001", "127.0.0.1");
  for (const auto& d : devices)
    for (const auto& x : d.xaddrs) (void)plugin_onvif::url_host_port(x);
  return 0;
}
