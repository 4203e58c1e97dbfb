#include "gb28181/media_wiring.hpp"

namespace plugin_gb28181 {

// Until the media side exists, ports are handed out without being bound and sessions are
// only remembered; the SIP signalling works the same over either.
MediaServices make_media_services(const MediaSetup& setup) {
  MediaServices m;
  m.rtp = std::make_shared<sip::MemoryRtpPorts>(setup.rtp_port_min, setup.rtp_port_max);
  m.sessions = std::make_shared<sip::MemorySessionRegistry>();
  return m;
}

}  // namespace plugin_gb28181
