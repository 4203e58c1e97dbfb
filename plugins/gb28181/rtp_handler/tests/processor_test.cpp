#include "rtp_handler/processor.hpp"

#include <gtest/gtest.h>

#include "rtp_handler/tests/fakes.hpp"

using namespace plugin_gb28181::rtp_handler;
using namespace gbmedia;
using Buf = std::vector<std::uint8_t>;
using ostrivel::codec::Duration;
using ostrivel::codec::FrameType;
using ostrivel::codec::MediaKind;
using ostrivel::codec::VideoCodec;

namespace {
const Buf kIdr = {0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68, 0xCE, 0, 0, 0, 1, 0x65, 0x88, 0x84};
const Buf kP = {0, 0, 0, 1, 0x41, 0x9A, 0x01};
const Buf kSecondSlice = {0, 0, 1, 0x65, 0x1F, 0x22};  // first_mb_in_slice above 0
const Buf kHevcIdr = {0, 0, 0, 1, 0x40, 0x01, 0x0C, 0, 0, 0, 1, 0x26, 0x01, 0xAF};

struct Packet {
  Buf payload;
  bool marker = false;
};

std::vector<AVFrame> feed(PsSessionState& s, const std::vector<Packet>& packets) {
  std::vector<AVFrame> out;
  for (auto& p : packets) {
    RtpPayload r;
    r.marker = p.marker;
    r.payload = p.payload;
    s.process(r, out);
  }
  return out;
}
Duration ms(std::uint64_t v) { return Duration::from_millis(v); }
}  // namespace

TEST(PsSessionState, AssemblesAccessUnits) {
  struct Case {
    const char* name;
    std::vector<Packet> packets;
    std::vector<std::pair<Duration, Duration>> times;  // pts, dts of each video frame
    std::vector<FrameType> types;
  };
  const std::vector<Case> cases = {
      {"equal time stamps join one frame, flushed by the next time stamp",
       {{cat({pack_header(), pes(0xE0, 9000, {}, kIdr)})}, {pes(0xE0, 9000, {}, kP)}, {pes(0xE0, 12600, {}, kP)}},
       {{ms(100), ms(100)}},
       {FrameType::IDR}},
      {"a PES without PTS continues the frame; the marker ends it",
       {{pes(0xE0, 9000, {}, kIdr)}, {pes(0xE0, {}, {}, kSecondSlice), true}},
       {{ms(100), ms(100)}},
       {FrameType::IDR}},
      {"marker on audio-only data with nothing pending does nothing", {{pes(0xC0, 900, {}, {1, 2}), true}}, {}, {}},
      {"dts later than pts is clamped to pts", {{pes(0xE0, 9000, 18000, kP), true}}, {{ms(100), ms(100)}}, {FrameType::P}},
      {"no PTS at all gives zero times", {{pes(0xE0, {}, {}, kP), true}}, {{ms(0), ms(0)}}, {FrameType::P}},
      {"B-frame order keeps dts below pts", {{pes(0xE0, 18000, 9000, kP), true}}, {{ms(200), ms(100)}}, {FrameType::P}},
  };
  for (const auto& c : cases) {
    PsSessionState s("dev_1");
    auto frames = feed(s, c.packets);
    std::vector<std::pair<Duration, Duration>> times;
    std::vector<FrameType> types;
    for (auto& f : frames) {
      if (f.media_kind != MediaKind::Video) continue;
      times.emplace_back(f.pts, f.dts);
      types.push_back(f.frame_type);
      EXPECT_EQ(f.payload.codec, VideoCodec::H264) << c.name;
    }
    EXPECT_EQ(times, c.times) << c.name;
    EXPECT_EQ(types, c.types) << c.name;
  }
}

TEST(PsSessionState, TheStreamMapChoosesH265) {
  PsSessionState s("dev_1");
  auto frames = feed(s, {{cat({pack_header(), psm(0x24, 0x90), pes(0xE0, 9000, {}, kHevcIdr)}), true}});
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].payload.codec, VideoCodec::H265);
  EXPECT_EQ(frames[0].frame_type, FrameType::IDR);
  EXPECT_EQ(s.audio_stream_type(), PsStreamType::G711A);
}

// A frame that starts inside a PES without a time stamp of its own (several frames in one
// packet) takes the previous frame's time plus the frame interval.
TEST(PsSessionState, FramesStartingInsideOnePes) {
  PsSessionState s("dev_1");
  auto frames = feed(s, {{pes(0xE0, 9000, {}, kIdr)}, {pes(0xE0, 12600, {}, cat({kP, kP, kP}))}, {pes(0xE0, 23400, {}, kP), true}});
  std::vector<Duration> pts;
  for (auto& f : frames) pts.push_back(f.pts);
  EXPECT_EQ(pts, (std::vector<Duration>{ms(100), ms(140), ms(180), ms(220), ms(260)}));
}

TEST(PsSessionState, AudioWithoutPtsHasTimeZero) {
  PsSessionState s("dev_1");
  auto frames = feed(s, {{pes(0xC0, {}, {}, {1, 2, 3})}});
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].media_kind, MediaKind::Audio);
  EXPECT_EQ(frames[0].pts, Duration{});
  EXPECT_EQ(frames[0].data.size(), 3u);
}

// Unbounded video PES packets, cut anywhere by the RTP packetisation, still give whole frames
// with every NAL unit.
TEST(PsSessionState, UnboundedVideoAcrossPayloads) {
  Buf stream;
  for (int i = 0; i < 3; ++i)
    stream = cat({stream, pack_header(), pes(0xE0, 9000 + 3600u * static_cast<unsigned>(i), {}, i ? kP : kIdr, true)});
  stream = cat({stream, pack_header()});
  std::vector<Packet> packets;
  for (std::size_t at = 0; at < stream.size(); at += 5)
    packets.push_back({Buf(stream.begin() + static_cast<std::ptrdiff_t>(at),
                           stream.begin() + static_cast<std::ptrdiff_t>(std::min(stream.size(), at + 5)))});
  PsSessionState s("dev_1");
  auto frames = feed(s, packets);
  std::vector<AVFrame> last;
  s.flush(last);
  ASSERT_EQ(frames.size(), 2u);
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(frames[0].payload.nal_units()->size(), 3u);
  EXPECT_EQ(frames[0].frame_type, FrameType::IDR);
  EXPECT_EQ(frames[1].pts, ms(140));
  EXPECT_EQ(last[0].payload.nal_units()->size(), 1u);
}

TEST(PtsUnwrapper, CrossesThe33BitWrap) {
  PtsUnwrapper u;
  const std::uint64_t top = (1ull << 33) - 900;
  EXPECT_EQ(u.unwrap(top), top);
  EXPECT_EQ(u.unwrap(900), top + 1800);
  EXPECT_EQ(u.unwrap((1ull << 33) - 450), top + 450);  // a dts just behind stays behind
}

TEST(AnnexbScanKey, FindsKeyUnitsAfterStartCodes) {
  struct Case {
    VideoCodec codec;
    Buf bytes;
    bool key;
  };
  for (const auto& c : {Case{VideoCodec::H264, {0, 0, 1, 0x65}, true}, Case{VideoCodec::H264, {0, 0, 1, 0x41}, false},
                        Case{VideoCodec::H265, {0, 0, 1, 0x2A, 1}, true}, Case{VideoCodec::H264, {0, 0, 1}, false},
                        Case{VideoCodec::AV1, {0, 0, 1, 0x65}, false}}) {
    EXPECT_EQ(annexb_scan_key(c.codec, c.bytes), c.key);
  }
}

// Program stream muxers that do not align PES packets to frames: a packet's time stamp is that
// of the first frame starting in it, and the bytes before that frame end the previous one; a
// marker on an RTP packet that ends inside such a PES does not end the frame early.
TEST(PsSessionState, PesNotAlignedToFrames) {
  const Buf head = {0, 0, 0, 1, 0x65, 0x88, 0x84};
  const Buf tail = {0x11, 0x22, 0x33};
  const Buf next = cat({tail, kP});
  const Buf second = pes(0xE0, 12600, {}, next);
  const Buf cut1(second.begin(), second.begin() + 12);
  const Buf cut2(second.begin() + 12, second.end());
  PsSessionState s("dev_1");
  auto frames = feed(s, {{cat({pack_header(), pes(0xE0, 9000, {}, head), cut1}), true}});
  EXPECT_TRUE(frames.empty());
  frames = feed(s, {{cut2, true}});
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].pts, ms(100));
  EXPECT_EQ(frames[0].payload.nal_units()->back().to_vector(), (Buf{0x65, 0x88, 0x84, 0x11, 0x22, 0x33}));
  EXPECT_EQ(frames[1].pts, ms(140));
  EXPECT_EQ(frames[1].payload.nal_units()->size(), 1u);
  EXPECT_EQ(find_access_unit_start(VideoCodec::H264, next), tail.size());
  EXPECT_EQ(find_access_unit_start(VideoCodec::H264, Buf{0, 0, 1, 0x41, 0x1F}), std::string::npos);  // not a first slice
}

TEST(PsSessionState, StartCodeAcrossTwoPesPackets) {
  PsSessionState s("dev_1");
  const Buf first = {0, 0, 0, 1, 0x65, 0x88, 0x84, 0, 0};
  const Buf second = {1, 0x41, 0x9A, 0x01};
  auto frames = feed(s, {{pes(0xE0, 9000, {}, first)}, {pes(0xE0, 12600, {}, second), true}});
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].payload.nal_units()->size(), 1u);
  ASSERT_EQ(frames[1].payload.nal_units()->size(), 1u);
  EXPECT_EQ(frames[1].payload.nal_units()->front().to_vector(), (Buf{0x41, 0x9A, 0x01}));
  EXPECT_EQ(frames[1].pts, ms(140));
}

TEST(PsSessionState, AnAccessUnitPastItsBoundIsDroppedWhole) {
  PsSessionState s("dev_1");
  // An unbounded video packet starting a key frame, then bytes that never hold a start code.
  auto frames = feed(s, {{cat({pack_header(), pes(0xE0, 9000, {}, kIdr, true)})}});
  const Buf filler(60000, 0xAB);
  const std::size_t past = PsSessionState::kMaxAccessUnit / filler.size() * 3;
  std::size_t most = 0;
  for (std::size_t i = 0; i < past; ++i) {
    auto more = feed(s, {{filler}});
    frames.insert(frames.end(), more.begin(), more.end());
    most = std::max(most, s.pending_bytes());
  }
  EXPECT_TRUE(frames.empty());
  EXPECT_LE(most, PsSessionState::kMaxAccessUnit + filler.size());
  EXPECT_EQ(s.oversized_dropped(), 1u);
  // The next frame comes out whole, with nothing of the dropped one.
  auto next = feed(s, {{cat({pack_header(), pes(0xE0, 12600, {}, kIdr)}), true}});
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(next[0].frame_type, FrameType::IDR);
  EXPECT_EQ(next[0].pts, ms(140));
  EXPECT_LT(next[0].data.size(), 64u);
}

namespace {
// An unbounded video packet starting a key frame, then `bytes` of payload that never hold a
// start code, in pieces of 60000.
void grow_frame(PsSessionState& s, std::uint64_t pts, std::size_t bytes, std::vector<AVFrame>& frames) {
  auto first = feed(s, {{cat({pack_header(), pes(0xE0, pts, {}, kIdr, true)})}});
  frames.insert(frames.end(), first.begin(), first.end());
  const Buf filler(60000, 0xAB);
  for (std::size_t sent = 0; sent < bytes; sent += filler.size()) {
    auto more = feed(s, {{filler}});
    frames.insert(frames.end(), more.begin(), more.end());
  }
}
}  // namespace

TEST(PsSessionState, DevicesSessionsHoldWithinTheirShareAndTheBudget) {
  // 4 MB in all besides each session's demultiplexer room (64 KiB), 1.5 MB for one address.
  constexpr std::uint64_t kTotal = 4000000 + 5 * 64 * 1024, kShare = 1500000;
  auto budget = MediaBudget::create({kTotal, kShare});
  std::vector<std::unique_ptr<PsSessionState>> sessions;
  const char* sources[] = {"127.0.0.2", "127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"};
  for (const char* a : sources) {
    sessions.push_back(std::make_unique<PsSessionState>(std::string("device-invite:") + a));
    sessions.back()->use_budget(budget->hold(a));
  }
  std::vector<AVFrame> frames;
  // The first session of 127.0.0.2 holds 1 MB, its second is stopped at the share: dropped whole.
  grow_frame(*sessions[0], 9000, 1000000, frames);
  EXPECT_EQ(sessions[0]->budget_dropped(), 0u);
  grow_frame(*sessions[1], 9000, 1000000, frames);
  EXPECT_EQ(sessions[1]->budget_dropped(), 1u);
  EXPECT_EQ(sessions[1]->pending_bytes(), 0u);
  EXPECT_LE(budget->held_by("127.0.0.2"), kShare);
  // The next two addresses hold up to their share; the fifth finds the total reached: the
  // address holding the most (127.0.0.3 and .4 hold as much, .3 first by its key) gives way with
  // its unit in assembly, and the fifth's unit grows whole.
  grow_frame(*sessions[2], 9000, 1300000, frames);
  grow_frame(*sessions[3], 9000, 1300000, frames);
  EXPECT_EQ(sessions[2]->budget_dropped() + sessions[3]->budget_dropped(), 0u);
  grow_frame(*sessions[4], 9000, 1000000, frames);
  EXPECT_EQ(sessions[4]->budget_dropped(), 0u);
  EXPECT_EQ(budget->given_way(), 1u);
  EXPECT_LE(budget->in_use(), kTotal);
  EXPECT_TRUE(frames.empty());
  // The session that gave way hears it with its next packet: its unit is dropped, counted, and
  // the rest of it is not published as a frame of its own.
  const Buf filler(60000, 0xAB);
  EXPECT_TRUE(feed(*sessions[2], {{filler}}).empty());
  EXPECT_EQ(sessions[2]->budget_dropped(), 1u);
  EXPECT_EQ(sessions[2]->pending_bytes(), 0u);
  EXPECT_EQ(sessions[3]->budget_dropped(), 0u);
  std::uint64_t pending = 0, held = 0;
  for (const auto& s : sessions) {
    pending += s->pending_bytes();
    held += s->budget_held();
  }
  EXPECT_LE(pending, held);
  EXPECT_EQ(held, budget->in_use());
  // The fifth's unit comes out whole when its next begins.
  auto out = feed(*sessions[4], {{cat({pack_header(), pes(0xE0, 12600, {}, kIdr)}), true}});
  ASSERT_GE(out.size(), 1u);
  EXPECT_EQ(out[0].frame_type, FrameType::IDR);
  EXPECT_GT(out[0].data.size(), 1000000u);
  // A session whose frames complete holds between them only the room its next frame starts in,
  // and the demultiplexer's room for the next packet (twice a 64 KiB piece at most).
  EXPECT_LE(sessions[4]->budget_held(), 3 * 64u * 1024 + 64);
  // A session that ends gives its bytes back.
  const auto fourth = sessions[3]->budget_held();
  EXPECT_GT(fourth, 1000000u);
  sessions[3].reset();
  EXPECT_LE(budget->in_use() + fourth, kTotal);
  sessions.clear();
  EXPECT_EQ(budget->in_use(), 0u);
}

TEST(PsSessionState, ASessionWithoutABudgetKeepsItsOwnBoundOnly) {
  PsSessionState s("live_1");
  std::vector<AVFrame> frames;
  grow_frame(s, 9000, 5000000, frames);
  EXPECT_EQ(s.budget_dropped(), 0u);
  EXPECT_GE(s.pending_bytes(), 5000000u);
}

// A frame nothing more comes for is given back, with and without a budget, and what comes of it
// later is not published; the next frame comes out whole.
TEST(PsSessionState, AStalledFrameIsGivenBack) {
  for (const bool budgeted : {true, false}) {
    auto budget = MediaBudget::create({4000000, 0});
    PsSessionState s("device-invite:c1");
    if (budgeted) s.use_budget(budget->hold("127.0.0.2"));
    std::vector<AVFrame> frames;
    // A session that has had nothing gives back the room it keeps; no frame is counted.
    s.release_stalled();
    EXPECT_EQ(s.release_stalled(), 0u) << budgeted;
    EXPECT_EQ(s.stalled_released(), 0u) << budgeted;
    grow_frame(s, 9000, 300000, frames);
    EXPECT_GE(s.pending_bytes(), 300000u) << budgeted;
    EXPECT_GE(s.release_stalled(), 300000u) << budgeted;
    EXPECT_EQ(s.pending_bytes(), 0u) << budgeted;
    EXPECT_EQ(budget->in_use(), 0u) << budgeted;
    EXPECT_EQ(s.release_stalled(), 0u) << budgeted;
    EXPECT_EQ(s.stalled_released(), 1u) << budgeted;
    auto late = feed(s, {{Buf(60000, 0xAB)}});
    EXPECT_EQ(s.pending_bytes(), 0u) << budgeted;
    auto next = feed(s, {{cat({pack_header(), pes(0xE0, 12600, {}, kIdr)}), true}});
    frames.insert(frames.end(), late.begin(), late.end());
    frames.insert(frames.end(), next.begin(), next.end());
    ASSERT_EQ(frames.size(), 1u) << budgeted;
    EXPECT_EQ(frames[0].frame_type, FrameType::IDR) << budgeted;
    EXPECT_LT(frames[0].data.size(), 64u) << budgeted;
  }
}
