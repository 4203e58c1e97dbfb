#include <gtest/gtest.h>

#include <srtp2/srtp.h>

#include <cstring>
#include <memory>
#include <vector>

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

// A sender report with one report block and an SDES chunk behind it, from `ssrc`.
std::string compound_rtcp(std::uint32_t ssrc, std::uint8_t n) {
  auto be32 = [](std::string& s, std::uint32_t v) {
    for (int i = 3; i >= 0; --i) s.push_back(static_cast<char>(v >> (8 * i)));
  };
  std::string p = {'\x81', '\xc8', 0, 12};
  be32(p, ssrc);
  for (int i = 0; i < 5; ++i) be32(p, 0x01020304u * (n + i + 1));  // NTP, RTP time, counts
  be32(p, 0x5eed0001);
  for (int i = 0; i < 5; ++i) be32(p, 0x0a0b0c0du + n + i);  // the report block
  p += std::string{'\x81', '\xca', 0, 3};
  be32(p, ssrc);
  p += std::string("\x01\x04" "abcd\x00\x00", 8);
  return p;
}

// libsrtp as the other side of the connection, one direction.
struct LibSrtp {
  srtp_t session = nullptr;
  LibSrtp(SrtpProfile profile, const std::string& keys, bool outbound) {
    static const bool once = (srtp_init(), true);  // a second call reports an error; once is enough
    (void)once;
    srtp_policy_t policy;
    std::memset(&policy, 0, sizeof policy);
    if (profile == SrtpProfile::AeadAes128Gcm) {
      srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtp);
      srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtcp);
    } else {
      srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtp);
      srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtcp);
    }
    std::string key = keys;
    policy.key = reinterpret_cast<unsigned char*>(key.data());
    policy.ssrc.type = outbound ? ssrc_any_outbound : ssrc_any_inbound;
    policy.window_size = 1024;
    EXPECT_EQ(srtp_create(&session, &policy), srtp_err_status_ok);
  }
  ~LibSrtp() {
    if (session) srtp_dealloc(session);
  }
  bool protect(std::string& p) {
    int len = static_cast<int>(p.size());
    p.resize(p.size() + SRTP_MAX_TRAILER_LEN + 4);
    const bool ok = srtp_protect_rtcp(session, p.data(), &len) == srtp_err_status_ok;
    p.resize(ok ? static_cast<std::size_t>(len) : 0);
    return ok;
  }
  bool unprotect(std::string& p) {
    int len = static_cast<int>(p.size());
    if (srtp_unprotect_rtcp(session, p.data(), &len) != srtp_err_status_ok) return false;
    p.resize(static_cast<std::size_t>(len));
    return true;
  }
};

struct Profile {
  SrtpProfile profile;
  std::size_t key_len;
};
constexpr Profile kProfiles[] = {{SrtpProfile::Aes128CmSha1_80, 30}, {SrtpProfile::AeadAes128Gcm, 28}};

// Both ways against libsrtp: what we seal it opens, what it seals we open, compound packets from
// two sources alike; a changed byte anywhere in a sealed packet fails it.
TEST(RtcpSealer, InteroperatesWithLibsrtpBothWays) {
  for (const auto& pr : kProfiles) {
    SCOPED_TRACE(std::string(to_string(pr.profile)));
    const std::string keys = key_material(pr.key_len);
    auto ours = RtcpSealer::create(pr.profile, keys);
    auto opener = RtcpSealer::create(pr.profile, keys);
    ASSERT_TRUE(ours && opener);
    LibSrtp their_in(pr.profile, keys, false), their_out(pr.profile, keys, true);
    for (std::uint8_t n = 0; n < 4; ++n)
      for (std::uint32_t ssrc : {0x11111111u, 0x22222222u}) {
        const std::string plain = compound_rtcp(ssrc, n);
        std::string p = plain;
        ASSERT_TRUE((*ours)->seal(p));
        EXPECT_EQ(p.substr(0, 8), plain.substr(0, 8)) << "the header stays in clear";
        EXPECT_NE(p.substr(8, plain.size() - 8), plain.substr(8)) << "the body is encrypted";
        ASSERT_TRUE(their_in.unprotect(p)) << "libsrtp refused packet " << int{n};
        EXPECT_EQ(p, plain);

        std::string q = plain;
        ASSERT_TRUE(their_out.protect(q));
        for (std::size_t at : {std::size_t{1}, std::size_t{9}, q.size() - 5, q.size() - 1}) {
          std::string bad = q;
          bad[at] ^= 0x40;
          EXPECT_FALSE((*opener)->open(bad)) << "a change at byte " << at << " passed";
        }
        ASSERT_TRUE((*opener)->open(q)) << "libsrtp's packet " << int{n} << " refused";
        EXPECT_EQ(q, plain);
      }
    std::string tiny = "\x80\xc9\x00";
    EXPECT_FALSE((*ours)->seal(tiny));
    EXPECT_FALSE((*opener)->open(tiny));
  }
}

// Each SRTCP index of a source is taken once: a repeat is refused, a late packet inside the
// window is taken once, one further back than the window is refused; other sources keep their own.
TEST(RtcpSealer, RefusesReplaysAndPacketsBehindTheWindow) {
  for (const auto& pr : kProfiles) {
    SCOPED_TRACE(std::string(to_string(pr.profile)));
    const std::string keys = key_material(pr.key_len);
    auto sealer = RtcpSealer::create(pr.profile, keys);
    auto opener = RtcpSealer::create(pr.profile, keys);
    ASSERT_TRUE(sealer && opener);
    std::vector<std::string> sealed;
    for (std::uint32_t i = 0; i < RtcpSealer::kReplayWindow + 10; ++i) {
      sealed.push_back(compound_rtcp(0x33333333u, static_cast<std::uint8_t>(i)));
      ASSERT_TRUE((*sealer)->seal(sealed.back()));
    }
    std::string other = compound_rtcp(0x44444444u, 1);
    ASSERT_TRUE((*sealer)->seal(other));
    auto open = [&](std::size_t i) {
      std::string p = sealed[i];
      return static_cast<bool>((*opener)->open(p));
    };
    const std::size_t last = sealed.size() - 1;
    EXPECT_TRUE(open(last));
    EXPECT_FALSE(open(last)) << "a repeat of the newest";
    EXPECT_TRUE(open(last - 5)) << "late, inside the window";
    EXPECT_FALSE(open(last - 5)) << "late, repeated";
    EXPECT_TRUE(open(last - (RtcpSealer::kReplayWindow - 1))) << "the oldest the window holds";
    EXPECT_FALSE(open(last - RtcpSealer::kReplayWindow)) << "behind the window";
    EXPECT_FALSE(open(0));
    std::string o = other;
    EXPECT_TRUE((*opener)->open(o)) << "another source has its own indexes";
  }
}

}  // namespace
}  // namespace plugin_webrtc::transport
