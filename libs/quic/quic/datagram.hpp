#pragma once
// The first look at a datagram off the wire, before any of it reaches ngtcp2. The library takes
// for granted that what it is handed can be a packet (an empty datagram trips an assertion and
// ends the process), while a peer can send anything at all; so every receive loop, server and
// client, asks here first and drops what cannot be a QUIC packet.
#include <ngtcp2/ngtcp2.h>

#include <cstddef>
#include <cstdint>

namespace ostrivel::quic {

enum class DatagramLook {
  Drop,                // empty, or no header of any version can be read from it
  Packet,              // a packet ngtcp2 may read; `vc` holds its version and connection ids
  UnsupportedVersion,  // a long header of a version we do not speak, large enough to answer
};

// `short_dcid_len`: the length of the connection ids this side hands out (what a short header
// carries after its first byte).
DatagramLook look_at_datagram(const std::uint8_t* data, std::size_t n, std::size_t short_dcid_len,
                              ngtcp2_version_cid& vc);

}  // namespace ostrivel::quic
