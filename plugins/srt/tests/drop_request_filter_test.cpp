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

std::vector<std::uint8_t> nine_bytes() { return {0x80, 0x07, 0, 0, 0, 0, 0, 0, 0}; }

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
      // libsrt would take its numbers from what its buffer held before.
      {"a drop request cut short", truncated, false},
      {"a drop request without its numbers", control(7, {}), false},
      {"the first nine bytes of a drop request", nine_bytes(), false},
      {"one message dropped", control(7, {100, 100}), true},
      {"a range as long as the buffer", control(7, {100, 100 + kBuffer - 1}), true},
      {"a range across the wrap of the numbers", control(7, {0x7FFFFFF0, 5}), true},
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

// libsrt reads both words as signed 32-bit numbers and counts a range the way its sequence
// arithmetic does: [a, b] holds b - a + 1 numbers when a <= b, and b - a + 2^31 + 1 (the wrap
// round) when a > b. A word with the top bit set is negative to it.
TEST(SrtDropRequestFilter, JudgesTheWordsAsLibsrtReadsThem) {
  constexpr std::uint32_t kBuffer = 3306;
  constexpr std::uint32_t kTop = 0x80000000u;
  constexpr std::uint32_t kMax = 0x7FFFFFFFu;
  Sockets s;
  ASSERT_FALSE(attach_drop_request_filter(s.rx, kBuffer));
  struct Case {
    const char* what;
    std::uint32_t first, last;
    bool passes;
  } cases[] = {
      // Each word's top bit, over ranges that are short in their low 31 bits.
      {"first's top bit, a range as long as the buffer below it", kTop | (5000 - kBuffer + 1), 5000, false},
      {"first's top bit, a range reaching back from the last number: last - 3305", kTop | (77777 - 3305), 77777, false},
      {"first's top bit, 0x80000000 ... 5", kTop, 5, false},
      {"first's top bit, one number", kTop | 100, 100, false},
      {"last's top bit, one number", 100, kTop | 100, false},
      {"last's top bit, 5 ... 0x80000005", 5, kTop | 5, false},
      {"last's top bit, 0 ... 0xFFFFFFFF", 0, 0xFFFFFFFFu, false},
      {"both top bits, equal", kTop | 7, kTop | 7, false},
      {"both top bits, 0x80000000 ... 0xFFFFFFFF", kTop, 0xFFFFFFFFu, false},
      {"both top bits, reversed", 0xFFFFFFFFu, kTop, false},
      // Ranges of the buffer and one past, at the bottom, in the middle and at the top.
      {"0 ... buffer - 1", 0, kBuffer - 1, true},
      {"0 ... buffer", 0, kBuffer, false},
      {"1000000 ... 1000000 + buffer - 1", 1000000, 1000000 + kBuffer - 1, true},
      {"1000000 ... 1000000 + buffer", 1000000, 1000000 + kBuffer, false},
      {"the top, as long as the buffer", kMax - kBuffer + 1, kMax, true},
      {"the top, one past the buffer", kMax - kBuffer, kMax, false},
      {"one number at the top", kMax, kMax, true},
      {"one number at 0", 0, 0, true},
      // Wrap round: first near the top, last past 0.
      {"the wrap, 2 numbers", kMax, 0, true},
      {"the wrap, as long as the buffer", kMax - 9, kBuffer - 11, true},
      {"the wrap, one past the buffer", kMax - 9, kBuffer - 10, false},
      {"the wrap, a million numbers", kMax - 9, 1000000, false},
      // Reversed ranges are read as the wrap round, 2^31 - (first - last) + 1 numbers.
      {"reversed by one", 101, 100, false},
      {"reversed, 500 ... 100", 500, 100, false},
      {"reversed at the top", kMax - 1, kMax - 2, false},
      {"0 ... 2^31 - 1", 0, kMax, false},
  };
  for (const auto& c : cases) EXPECT_EQ(s.passes(control(7, {c.first, c.last})), c.passes) << c.what;
}

TEST(SrtDropRequestFilter, TheTopBitIsJudgedWhateverTheBuffer) {
  Sockets s;
  ASSERT_FALSE(attach_drop_request_filter(s.rx, 0xFFFFFFFFu));
  EXPECT_TRUE(s.passes(control(7, {0, 0x7FFFFFFE})));
  EXPECT_FALSE(s.passes(control(7, {0x80000000u, 0x80000000u})));
  EXPECT_FALSE(s.passes(control(7, {0, 0x80000000u})));
}

TEST(SrtDropRequestFilter, ABufferOfNothingStillLetsOneMessageDrop) {
  Sockets s;
  ASSERT_FALSE(attach_drop_request_filter(s.rx, 0));
  EXPECT_TRUE(s.passes(control(7, {9, 9})));
  EXPECT_FALSE(s.passes(control(7, {9, 10})));
}

}  // namespace
}  // namespace plugin_srt
