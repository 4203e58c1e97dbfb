/*
 * Feeds the same byte vectors to two RTP parsers, RtpPacket::parse on a shared Bytes buffer and
 * parse_rtp_view on the plain vector, and requires them to agree on acceptance and payload size.
 * Only the first reports an error text, so the table checks its wording there. A second test
 * checks the decoded fields and that the payload points into the caller's buffer.
 */
#include "rtp_handler/rtp_packet.hpp"

#include <gtest/gtest.h>

#include <vector>

using namespace plugin_gb28181::rtp_handler;

namespace {
// A bare 12-byte header whose first byte selects the case: 0x80 is version 2 with nothing else,
// 0x90 adds the extension bit, 0xA0 the padding bit, and 0x8F a CSRC count of 15.
std::vector<std::uint8_t> header(std::uint8_t b0, std::uint8_t b1 = 96) {
  return {b0, b1, 0x12, 0x34, 0, 0, 0x0E, 0x10, 0xDE, 0xAD, 0xBE, 0xEF};
}
std::vector<std::uint8_t> plus(std::vector<std::uint8_t> a, std::size_t n, std::uint8_t fill = 0xAA) {
  a.insert(a.end(), n, fill);
  return a;
}
}  // namespace

TEST(RtpPacket, ParseChecksLengthsInOrder) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> data;
    const char* error;          // nullptr: parses
    std::size_t payload = 0;
  };
  auto ext_empty = header(0x90);
  ext_empty.insert(ext_empty.end(), {0xBE, 0xDE, 0, 0});
  auto ext_long = header(0x90);
  // The extension length counts 32-bit words, so 2 promises 8 bytes while only 4 follow.
  ext_long.insert(ext_long.end(), {0xBE, 0xDE, 0, 2, 1, 2, 3, 4});
  auto pad_zero = plus(header(0xA0), 4);
  pad_zero.back() = 0;
  auto pad_all = plus(header(0xA0), 4);
  pad_all.back() = 4;
  auto pad_one = plus(header(0xA0), 5);
  // The last byte is the padding count and is part of the padding: 5 bytes minus 1 leaves a
  // payload of 4.
  pad_one.back() = 1;
  auto pad_over = plus(header(0xA0), 3);
  pad_over.back() = 9;
  // With CC 15 the header takes 12 + 15 * 4 = 72 bytes, so 12 + 59 = 71 falls one short and 12 +
  // 61 = 73 leaves one payload byte.
  const std::vector<Case> cases = {
      {"fewer than 12 bytes", std::vector<std::uint8_t>(11, 0x80), "RTP packet too short"},
      {"fixed header alone", header(0x80), "Empty RTP payload"},
      {"one payload byte", plus(header(0x80), 1), nullptr, 1},
      {"version 0 is taken", plus(header(0x00), 3), nullptr, 3},
      {"version 3 is taken", plus(header(0xC0), 3), nullptr, 3},
      {"CC 15 needs 72 bytes", plus(header(0x8F), 59), "Invalid RTP header length"},
      {"CC 15 with 73 bytes", plus(header(0x8F), 61), nullptr, 1},
      {"extension header cut", plus(header(0x90), 3), "Invalid RTP extension header"},
      {"extension ends the packet", ext_empty, "Empty RTP payload"},
      {"extension longer than the packet", ext_long, "Invalid RTP extension length"},
      {"padding without room", header(0xA0), "Invalid RTP padding"},
      {"padding count 0", pad_zero, "Invalid RTP padding length"},
      {"padding count past the header", pad_over, "Invalid RTP padding length"},
      {"padding takes the whole payload", pad_all, "Empty RTP payload"},
      {"padding count includes itself", pad_one, nullptr, 4},
  };
  for (const auto& c : cases) {
    // Bytes gets a copy because the case is const and its vector is parsed again as a view.
    auto data = Bytes(std::vector<std::uint8_t>(c.data));
    auto r = RtpPacket::parse(Endpoint(), data);
    auto v = parse_rtp_view(c.data);
    if (c.error) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().to_string(), std::string("protocol error: ") + c.error) << c.name;
      EXPECT_FALSE(v) << c.name;
    } else {
      ASSERT_TRUE(r) << c.name << ": " << r.error().to_string();
      EXPECT_EQ(r->payload.size(), c.payload) << c.name;
      ASSERT_TRUE(v) << c.name;
      EXPECT_EQ(v->payload.size(), c.payload) << c.name;
    }
  }
}

TEST(RtpPacket, FieldsAreTakenAsSentAndThePayloadSharesTheBuffer) {
  // The second byte carries the marker in its top bit and the payload type, here 8, in the low
  // seven.
  auto raw = plus(header(0x80, 0x80 | 8), 4, 0x11);
  Bytes data(std::move(raw));
  auto r = RtpPacket::parse(Endpoint(boost::asio::ip::make_address("127.0.0.1"), 4000), data);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->marker);
  EXPECT_EQ(r->payload_type, 8);  // any payload type is accepted
  EXPECT_EQ(r->sequence_number, 0x1234);
  EXPECT_EQ(r->timestamp, 0x0E10u);
  EXPECT_EQ(r->ssrc, 0xDEADBEEFu);
  EXPECT_EQ(r->version, 2);
  // Equal pointers show that the payload was not copied; it starts right after the 12 header
  // bytes.
  EXPECT_EQ(r->payload.data(), data.data() + 12);
  EXPECT_EQ(r->source.port(), 4000);
}
