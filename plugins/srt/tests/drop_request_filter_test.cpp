#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "srt/drop_request_filter.hpp"

namespace plugin_srt {
namespace {

void put32(std::vector<std::uint8_t>& b, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<std::uint8_t>(v >> shift));
}

// An SRT control packet: type, subtype 0, type-specific word, timestamp, destination, CIF words.
std::vector<std::uint8_t> control(std::uint16_t type, std::vector<std::uint32_t> cif) {
  std::vector<std::uint8_t> b;
  put32(b, (0x8000u | type) << 16);
  put32(b, 7);  // message number
  put32(b, 1000);
  put32(b, 0x1234);
  for (auto w : cif) put32(b, w);
  return b;
}

struct Sockets {
  int rx = -1, tx = -1;
  sockaddr_in to{};
  Sockets() {
    rx = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    tx = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof to;
    EXPECT_EQ(::bind(rx, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    EXPECT_EQ(::getsockname(rx, reinterpret_cast<sockaddr*>(&to), &len), 0);
    timeval tv{2, 0};
    ::setsockopt(rx, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Sockets() {
    ::close(rx);
    ::close(tx);
  }
  // Whether the datagram reaches the receiver: it is followed by a marker, and loopback keeps
  // their order, so whichever comes first says.
  bool passes(const std::vector<std::uint8_t>& d) {
    const std::uint8_t marker[] = {'m', 'a', 'r', 'k', 'e', 'r', '!', '!'};
    ::sendto(tx, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    ::sendto(tx, marker, sizeof marker, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    std::uint8_t got[2048];
    const auto n = ::recv(rx, got, sizeof got, 0);
    if (n == static_cast<ssize_t>(sizeof marker) && std::memcmp(got, marker, sizeof marker) == 0) return false;
    EXPECT_EQ(n, static_cast<ssize_t>(d.size()));
    EXPECT_EQ(::recv(rx, got, sizeof got, 0), static_cast<ssize_t>(sizeof marker));
    return true;
  }
};

TEST(SrtDropRequestFilter, DropsOnlyRangesLongerThanTheReceiveBuffer) {
  constexpr std::uint32_t kBuffer = 3306;
  Sockets s;
  ASSERT_FALSE(attach_drop_request_filter(s.rx, kBuffer));
  std::vector<std::uint8_t> data(1316 + 16, 0x47);
  data[0] = 0x00;  // F = 0: a data packet
  std::vector<std::uint8_t> truncated = control(7, {0});
  struct Case {
    const char* what;
    std::vector<std::uint8_t> packet;
    bool passes;
  } cases[] = {
      {"a data packet", data, true},
      {"a keep-alive", control(1, {}), true},
      {"an ACK", control(2, {100, 0, 0, 0, 0, 0, 0}), true},
      {"a NAK of a long range", control(3, {0x80000000u | 0, 0x3FFFFFFF}), true},
      {"a datagram of one byte", {0x80}, true},
      {"a drop request cut short", truncated, true},
      {"one message dropped", control(7, {100, 100}), true},
      {"a range as long as the buffer", control(7, {100, 100 + kBuffer - 1}), true},
      {"a range across the wrap of the numbers", control(7, {0x7FFFFFF0, 5}), true},
      {"the top bit of the numbers is not theirs", control(7, {0x80000000u | 100, 200}), true},
      {"a range one past the buffer", control(7, {100, 100 + kBuffer}), false},
      {"0 ... 0x3FFFFFFF", control(7, {0, 0x3FFFFFFF}), false},
      {"a reversed range", control(7, {500, 100}), false},
      {"reversed by one", control(7, {101, 100}), false},
      {"a long range with more after it", [] {
         auto p = control(7, {0, 0x7FFFFFFE});
         p.resize(p.size() + 40, 0);
         return p;
       }(),
       false},
  };
  for (const auto& c : cases) EXPECT_EQ(s.passes(c.packet), c.passes) << c.what;
}

TEST(SrtDropRequestFilter, ABufferOfNothingStillLetsOneMessageDrop) {
  Sockets s;
  ASSERT_FALSE(attach_drop_request_filter(s.rx, 0));
  EXPECT_TRUE(s.passes(control(7, {9, 9})));
  EXPECT_FALSE(s.passes(control(7, {9, 10})));
}

}  // namespace
}  // namespace plugin_srt
