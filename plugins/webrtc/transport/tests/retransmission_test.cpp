#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "codec/bytes.hpp"
#include "rtp/packetizer.hpp"
#include "transport/rtp_session.hpp"
#include "transport/srtp.hpp"

namespace plugin_webrtc::transport {
namespace {

using ostrivel::codec::Bytes;

std::string key_material(std::size_t n, int seed) {
  std::string k;
  for (std::size_t i = 0; i < n; ++i) k.push_back(static_cast<char>(i * 29 + seed));
  return k;
}

// The stream's packetised frames, built once and shared by every viewer: FU-A fragments of
// 1,000-byte slices of one frame buffer each.
struct SharedFrame {
  std::uint32_t timestamp;
  std::shared_ptr<ostrivel::rtp::RtpPayloads> payloads;
};
std::vector<SharedFrame> stream_frames(int count) {
  std::vector<SharedFrame> frames;
  for (int f = 0; f < count; ++f) {
    std::string data(5000, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(f * 7 + i * 13);
    const Bytes frame(std::move(data));
    auto p = std::make_shared<ostrivel::rtp::RtpPayloads>();
    for (std::size_t at = 0; at < frame.size(); at += 1000) {
      ostrivel::rtp::RtpPayload pl;
      pl.prefix = {0x7C, static_cast<std::uint8_t>(at == 0 ? 0x85 : 0x05)};
      pl.prefix_len = 2;
      pl.marker = at + 1000 >= frame.size();
      pl.body = frame.slice(at, at + 1000);
      p->push_back(std::move(pl));
    }
    frames.push_back({static_cast<std::uint32_t>(f * 3000), std::move(p)});
  }
  return frames;
}

// One viewer: its own SSRC, sequence numbers and SRTP keys, and what its browser has opened.
struct Viewer {
  Viewer(std::uint32_t ssrc, std::uint16_t first_seq, SrtpProfile profile, std::size_t key_len, int seed)
      : state(ssrc, 96, 90000, first_seq) {
    const std::string keys = key_material(key_len, seed);
    auto o = SrtpSession::create(profile, keys, SrtpSession::Direction::Outbound);
    auto i = SrtpSession::create(profile, keys, SrtpSession::Direction::Inbound);
    EXPECT_TRUE(o && i);
    if (o) out = std::move(*o);
    if (i) in = std::move(*i);
  }
  RtpSendState state;
  std::unique_ptr<SrtpSession> out, in;
  std::map<std::uint16_t, std::string> first_sent;  // plain packets by sequence number
};

// A NACKed packet goes out again, opened by the viewer, byte for byte as first sent: for a viewer
// from the stream's start and for one that joined late, both across a sequence wrap, after the
// stream itself has let go of the frames (the history keeps its shared bodies alive).
TEST(Retransmission, NackedPacketsAreResentAsFirstSent) {
  struct Profile {
    SrtpProfile profile;
    std::size_t key_len;
  } profiles[] = {{SrtpProfile::Aes128CmSha1_80, 30}, {SrtpProfile::AeadAes128Gcm, 28}};
  for (const auto& pr : profiles) {
    SCOPED_TRACE(std::string(to_string(pr.profile)));
    auto frames = stream_frames(30);  // 150 packets
    Viewer early(0x1111, 65480, pr.profile, pr.key_len, 3);
    Viewer late(0x2222, 65500, pr.profile, pr.key_len, 5);
    std::string wire;
    auto send = [&](Viewer& v, const SharedFrame& f, bool lose) {
      for (const auto& p : *f.payloads) {
        v.state.build(wire, p.marker, f.timestamp, {p.prefix.data(), p.prefix_len}, p.body);
        const auto seq = static_cast<std::uint16_t>(static_cast<std::uint8_t>(wire[2]) << 8 | static_cast<std::uint8_t>(wire[3]));
        v.first_sent[seq] = wire;
        ASSERT_TRUE(v.out->protect_rtp(wire));
        if (lose) continue;  // dropped on the way to the viewer
        ASSERT_TRUE(v.in->unprotect_rtp(wire)) << seq;
        EXPECT_EQ(wire, v.first_sent[seq]);
      }
    };
    // Frame 2's packets are lost for the early viewer (numbers before its wrap during frame 11),
    // frame 12's for the late viewer, which starts at frame 10 (its wrap is during frame 17).
    // Both are asked for again once the numbers have wrapped, so they must be sealed under the
    // rollover count they were first sent with.
    for (std::size_t f = 0; f < frames.size(); ++f) {
      send(early, frames[f], f == 2);
      if (f >= 10) send(late, frames[f], f == 12);
    }
    frames.clear();
    struct Nack {
      Viewer* viewer;
      std::uint16_t first;
    } nacks[] = {{&early, static_cast<std::uint16_t>(65480 + 10)}, {&late, static_cast<std::uint16_t>(65500 + 10)}};
    for (const auto& n : nacks) {
      for (int i = 0; i < 5; ++i) {
        const auto seq = static_cast<std::uint16_t>(n.first + i);
        std::string again;
        ASSERT_TRUE(n.viewer->state.rebuild(seq, again)) << seq;
        ASSERT_TRUE(n.viewer->out->protect_rtp(again));
        ASSERT_TRUE(n.viewer->in->unprotect_rtp(again)) << "retransmission of " << seq << " refused";
        EXPECT_EQ(again, n.viewer->first_sent[seq]) << seq;
      }
    }
    EXPECT_EQ(late.state.packets, 100u);
  }
}


// A viewer that NACKs everything it got, again and again, gets each packet at most once a round
// trip and, in all, no more than a share of what was first sent to it; a real loss in a stream
// that has been flowing is still answered.
TEST(Retransmission, NackFloodsStayWithinTheWindowAndTheBudget) {
  using Clock = std::chrono::steady_clock;
  using R = RtpSendState::Resend;
  auto frames = stream_frames(40);  // 200 packets of 1,014 bytes
  RtpSendState state(0x3333, 96, 90000, 100);
  std::string wire;
  std::uint64_t first_bytes = 0;
  for (const auto& f : frames)
    for (const auto& p : *f.payloads) {
      state.build(wire, p.marker, f.timestamp, {p.prefix.data(), p.prefix_len}, p.body);
      first_bytes += wire.size();
    }
  std::string again;
  const auto t0 = Clock::now();
  // A real loss: answered once, and not again within the window.
  EXPECT_EQ(state.resend(250, again, t0), R::Sent);
  EXPECT_EQ(state.resend(250, again, t0 + std::chrono::milliseconds(10)), R::TooSoon);
  EXPECT_EQ(state.resend(250, again, t0 + RtpSendState::kResendWindowMin), R::Sent);
  EXPECT_EQ(state.resend(99, again, t0), R::Gone);
  // A round trip from the viewer's reports sets the window, within its bounds.
  state.round_trip_s = 0.2;
  EXPECT_EQ(state.resend(250, again, t0 + std::chrono::milliseconds(150)), R::TooSoon);
  EXPECT_EQ(state.resend(250, again, t0 + std::chrono::milliseconds(260)), R::Sent);
  state.round_trip_s = 30.0;
  EXPECT_EQ(state.resend_window(), std::chrono::duration_cast<Clock::duration>(RtpSendState::kResendWindowMax));
  state.round_trip_s.reset();

  // The flood: every held packet asked for every 10 ms for two seconds.
  for (int round = 0; round < 200; ++round)
    for (std::uint16_t seq = 100; seq < 300; ++seq)
      (void)state.resend(seq, again, t0 + std::chrono::milliseconds(300 + 10 * round));
  EXPECT_LE(state.retransmitted_bytes, std::max(first_bytes / RtpSendState::kResendShareDivisor,
                                                RtpSendState::kResendBurst));
  EXPECT_GT(state.resends_refused, 39000u);
  // The budget is earned back by what goes out to the viewer next.
  for (const auto& p : *frames[0].payloads) state.build(wire, p.marker, 999, {p.prefix.data(), p.prefix_len}, p.body);
  EXPECT_EQ(state.resend(static_cast<std::uint16_t>(300), again, t0 + std::chrono::seconds(5)), R::Sent);
}

}  // namespace
}  // namespace plugin_webrtc::transport
