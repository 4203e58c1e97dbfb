// The QUIC server after a genuine handshake: every input is a fresh client that completes its
// handshake with one real endpoint on loopback and then sends 1-RTT packets sealed by hand, so
// that any frame at all reaches the endpoint. The input is a list of frame recipes (the first
// byte of each picks the kind, the bytes after it fill it in), so that the fuzzer reaches every
// kind quickly even though the QUIC and TLS libraries are not instrumented:
//   0 CRYPTO holding one TLS message (type, body)   1 CRYPTO of raw bytes at an offset
//   2 STREAM (flags, id, offset, data)               3 ACK (largest, delay, ranges)
//   4 NEW_CONNECTION_ID (sequence, retire, id)       5 PATH_CHALLENGE / PATH_RESPONSE
//   6 a control frame (type, two values)             7 raw frame bytes
//   8 the packet so far is sent, a new one begins    9 DATAGRAM
// After the packets the endpoint must still answer a probe of an unknown version.
#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "after_handshake_rig.hpp"

namespace {

using ostrivel::quic::testing::AfterHandshakeRig;
using ostrivel::quic::testing::Bytes;
using ostrivel::quic::testing::put_varint;

struct Input {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t at = 0;
  bool empty() const { return at >= size; }
  std::uint8_t byte() { return at < size ? data[at++] : 0; }
  std::uint64_t number() {  // small numbers mostly, now and then a large one
    const std::uint8_t b = byte();
    if (b < 0xf0) return b;
    std::uint64_t v = 0;
    for (int i = 0; i < (b & 0x0f) % 8 + 1; ++i) v = (v << 8) | byte();
    return v;
  }
  Bytes bytes(std::size_t max) {
    const std::size_t n = std::min<std::size_t>(byte(), std::min(max, size - std::min(at, size)));
    Bytes out(data + at, data + at + n);
    at += n;
    return out;
  }
};

void frame(Input& in, Bytes& out) {
  switch (in.byte() % 10) {
    case 0: {
      const std::uint8_t type = in.byte();
      // A KeyUpdate gets the one-byte body of its grammar (update requested or not): the TLS
      // layer acts on no other, and the libraries under the endpoint give the fuzzer no
      // coverage to find it by.
      Bytes body = type == 24 ? Bytes{static_cast<std::uint8_t>(in.byte() & 1)} : in.bytes(200);
      Bytes msg{type, static_cast<std::uint8_t>(body.size() >> 16), static_cast<std::uint8_t>(body.size() >> 8),
                static_cast<std::uint8_t>(body.size())};
      msg.insert(msg.end(), body.begin(), body.end());
      out.push_back(0x06);
      put_varint(out, in.byte() < 0xc0 ? 0 : in.number());
      put_varint(out, msg.size());
      out.insert(out.end(), msg.begin(), msg.end());
      break;
    }
    case 1: {
      out.push_back(0x06);
      put_varint(out, in.number());
      Bytes b = in.bytes(255);
      put_varint(out, b.size());
      out.insert(out.end(), b.begin(), b.end());
      break;
    }
    case 2: {
      const std::uint8_t type = static_cast<std::uint8_t>(0x08 | (in.byte() & 0x07));
      out.push_back(type);
      put_varint(out, in.number());
      if (type & 0x04) put_varint(out, in.number());
      Bytes b = in.bytes(255);
      if (type & 0x02) put_varint(out, b.size());  // without a length the data runs to the packet's end
      out.insert(out.end(), b.begin(), b.end());
      break;
    }
    case 3: {
      const std::uint8_t type = static_cast<std::uint8_t>(0x02 | (in.byte() & 1));
      out.push_back(type);
      for (int i = 0; i < 2; ++i) put_varint(out, in.number());
      const std::uint64_t ranges = in.byte() % 4;
      put_varint(out, ranges);
      put_varint(out, in.number());
      for (std::uint64_t r = 0; r < 2 * ranges; ++r) put_varint(out, in.number());
      if (type & 1)
        for (int i = 0; i < 3; ++i) put_varint(out, in.number());
      break;
    }
    case 4: {
      out.push_back(0x18);
      put_varint(out, in.number());
      put_varint(out, in.number());
      const std::uint8_t len = in.byte() % 24;
      out.push_back(len);
      for (int i = 0; i < len + 16; ++i) out.push_back(in.byte());
      break;
    }
    case 5: {
      out.push_back(static_cast<std::uint8_t>(0x1a | (in.byte() & 1)));
      for (int i = 0; i < 8; ++i) out.push_back(in.byte());
      break;
    }
    case 6: {
      static const std::uint8_t kinds[] = {0x01, 0x04, 0x05, 0x07, 0x10, 0x11, 0x12, 0x13, 0x14,
                                           0x15, 0x16, 0x17, 0x19, 0x1c, 0x1d, 0x1e};
      out.push_back(kinds[in.byte() % sizeof kinds]);
      for (int i = 0; i < 3; ++i) put_varint(out, in.number());
      break;
    }
    case 7: {
      Bytes b = in.bytes(255);
      out.insert(out.end(), b.begin(), b.end());
      break;
    }
    case 9: {
      out.push_back(0x31);
      Bytes b = in.bytes(255);
      put_varint(out, b.size());
      out.insert(out.end(), b.begin(), b.end());
      break;
    }
    default: break;
  }
}

AfterHandshakeRig& rig() {
  static auto* r = [] {
    ostrivel::quic::TransportSettings s;
    s.handshake_timeout = std::chrono::milliseconds(500);
    s.idle_timeout = std::chrono::milliseconds(2000);
    return new AfterHandshakeRig(s);  // one endpoint for every input, as long as the process
  }();
  return *r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto& r = rig();
  if (!r.ok()) std::abort();
  auto peer = r.connect();
  if (!peer) __builtin_trap();  // a genuine handshake failed: the endpoint no longer serves
  Input in{data, size};
  std::vector<Bytes> packets(1);
  while (!in.empty() && packets.size() <= 8) {
    if (in.data[in.at] % 10 == 8) {
      ++in.at;
      packets.emplace_back();
      continue;
    }
    frame(in, packets.back());
    if (packets.back().size() > 1100) packets.emplace_back();
  }
  (void)r.exchange(*peer, packets, std::chrono::milliseconds(5));
  r.close(*peer);
  if (!r.endpoint_alive()) __builtin_trap();
  return 0;
}
