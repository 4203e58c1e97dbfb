#include <gtest/gtest.h>

#include "transport/srtp.hpp"
#include "transport/srtp_sealer.hpp"

namespace plugin_webrtc::transport {
namespace {

std::string key_material(std::size_t n) {
  std::string k;
  for (std::size_t i = 0; i < n; ++i) k.push_back(static_cast<char>(i * 37 + 11));
  return k;
}

// Version 2, optionally with CSRCs and a one-byte header extension, SSRC `ssrc`.
std::string rtp(std::uint16_t seq, std::uint32_t ssrc, bool extras) {
  std::string p = {static_cast<char>(extras ? 0x92 : 0x80), '\x60', static_cast<char>(seq >> 8),
                   static_cast<char>(seq & 0xff), 0, 0, 0x10, 0x20};
  for (int i = 3; i >= 0; --i) p.push_back(static_cast<char>(ssrc >> (8 * i)));
  if (extras) {
    p += std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8);                  // two CSRCs
    p += std::string("\xbe\xde\x00\x01\x10\xaa\x00\x00", 8);                  // one extension word
  }
  for (int i = 0; i < 300; ++i) p.push_back(static_cast<char>(seq + i));  // payload
  return p;
}

TEST(RtpSealer, PacketIndexFollowsTheRolloverBothWays) {
  struct Case {
    std::uint32_t roc;
    std::uint16_t highest, seq;
    std::uint64_t index;
  } cases[] = {
      {0, 10, 11, 11},                       // next in order
      {0, 65535, 0, 1ull << 16},             // wraps: the next rollover count
      {1, 2, 65534, 65534},                  // sent before the wrap, resent after it
      {1, 40000, 100, (2ull << 16) | 100},   // far ahead past the wrap
      {0, 5, 60000, 60000},                  // nothing before index 0
      {3, 30000, 29000, (3ull << 16) | 29000},
  };
  for (const auto& c : cases) EXPECT_EQ(RtpSealer::packet_index(c.roc, c.highest, c.seq), c.index) << c.highest << " " << c.seq;
}

// What the sealer sends, libsrtp on the viewer's side must take: across a sequence wrap, with
// header extras, from two sources, and a retransmission of a packet from before the wrap.
TEST(RtpSealer, LibsrtpOpensWhatItSeals) {
  struct Profile {
    SrtpProfile profile;
    std::size_t key_len;
  } profiles[] = {{SrtpProfile::Aes128CmSha1_80, 30}, {SrtpProfile::AeadAes128Gcm, 28}};
  for (const auto& pr : profiles) {
    SCOPED_TRACE(std::string(to_string(pr.profile)));
    const std::string keys = key_material(pr.key_len);
    auto out = SrtpSession::create(pr.profile, keys, SrtpSession::Direction::Outbound);
    auto in = SrtpSession::create(pr.profile, keys, SrtpSession::Direction::Inbound);
    ASSERT_TRUE(out && in);
    const std::uint16_t seqs[] = {65533, 65534, 65535, 0, 1, 2};
    for (std::uint32_t ssrc : {0x11111111u, 0x22222222u}) {
      for (std::uint16_t seq : seqs) {
        const bool extras = seq % 2 == 0;
        std::string plain = rtp(seq, ssrc, extras), p = plain;
        ASSERT_TRUE((*out)->protect_rtp(p));
        if (seq == 65534) continue;  // lost on the way, asked for again below
        ASSERT_TRUE((*in)->unprotect_rtp(p)) << seq;
        EXPECT_EQ(p, plain) << seq;
      }
      std::string plain = rtp(65534, ssrc, true), again = plain;
      ASSERT_TRUE((*out)->protect_rtp(again));
      ASSERT_TRUE((*in)->unprotect_rtp(again)) << "retransmission across the wrap";
      EXPECT_EQ(again, plain);
    }
    std::string sealed = rtp(3, 0x11111111u, false);
    ASSERT_TRUE((*out)->protect_rtp(sealed));
    sealed[sealed.size() - 1] ^= 1;
    EXPECT_FALSE((*in)->unprotect_rtp(sealed)) << "a broken tag was accepted";
    std::string junk = "\x40 not rtp at all";
    EXPECT_FALSE((*out)->protect_rtp(junk));
    EXPECT_EQ(junk, "\x40 not rtp at all");
  }
}

}  // namespace
}  // namespace plugin_webrtc::transport
