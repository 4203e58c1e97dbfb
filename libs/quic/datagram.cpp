/*
 * Sorts a raw datagram by whether ngtcp2 can decode its version and connection ids, rejecting null
 * or empty input before the library is called.
 */
#include "quic/datagram.hpp"

namespace ostrivel::quic {

DatagramLook look_at_datagram(const std::uint8_t* data, std::size_t n, std::size_t short_dcid_len,
                              ngtcp2_version_cid& vc) {
  vc = {};
  if (data == nullptr || n == 0) return DatagramLook::Drop;
  switch (ngtcp2_pkt_decode_version_cid(&vc, data, n, short_dcid_len)) {
    case 0: return DatagramLook::Packet;
    case NGTCP2_ERR_VERSION_NEGOTIATION: return DatagramLook::UnsupportedVersion;
    default: return DatagramLook::Drop;
  }
}

}  // namespace ostrivel::quic
