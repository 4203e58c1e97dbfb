#include <gtest/gtest.h>

#include "rtp/rtcp.hpp"

namespace ostrivel::rtp {
namespace {

TEST(Rtcp, SenderReportAndByeBytes) {
  std::vector<std::uint8_t> out;
  append_sender_report(out, {0x11223344, 0xAABBCCDD01020304ull, 90000, 7, 1000});
  append_bye(out, 0x11223344);
  const std::vector<std::uint8_t> want = {
      0x80, 200, 0, 6, 0x11, 0x22, 0x33, 0x44, 0xAA, 0xBB, 0xCC, 0xDD, 1, 2, 3, 4, 0, 1, 0x5F, 0x90,
      0,    0,   0, 7, 0,    0,    0x03, 0xE8, 0x81, 203,  0,    1,    0x11, 0x22, 0x33, 0x44};
  EXPECT_EQ(out, want);
}

TEST(Rtcp, NtpTimeOfTheUnixEpochAndAHalfSecond) {
  const auto epoch = std::chrono::system_clock::time_point{};
  EXPECT_EQ(ntp_time(epoch), 2208988800ull << 32);
  EXPECT_EQ(ntp_time(epoch + std::chrono::milliseconds(500)), (2208988800ull << 32) | 0x80000000ull);
}

}  // namespace
}  // namespace ostrivel::rtp
