/*
 * Feeds hand-built MPEG program stream bytes to the demuxer and checks which packets each call
 * releases. Small builders make packs, stream maps and PES packets, other helpers join or cut
 * them, and kinds turns a result into one comma-separated string. The demuxer carries state from
 * call to call: the bytes of an unfinished packet and the stream types learnt from a stream map.
 * Where a feed ends therefore matters, since a packet may come out only in a later call.
 */
#include "codec/ps_demux.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using namespace ostrivel::codec::ps;
using Buf = std::vector<std::uint8_t>;

namespace {

// Writes a 33-bit timestamp as five bytes: the prefix and bits 32 to 30, then bits 29 to 15, then
// bits 14 to 0, each group closed by a marker bit. For prefix 2 and t = 90000 the bytes are 21 00
// 05 BF 21.
void put_ts(Buf& o, std::uint8_t prefix, std::uint64_t t) {
  o.push_back(static_cast<std::uint8_t>((prefix << 4) | (((t >> 30) & 7) << 1) | 1));
  o.push_back(static_cast<std::uint8_t>(t >> 22));
  o.push_back(static_cast<std::uint8_t>((((t >> 15) & 0x7F) << 1) | 1));
  o.push_back(static_cast<std::uint8_t>(t >> 7));
  o.push_back(static_cast<std::uint8_t>(((t & 0x7F) << 1) | 1));
}
// 0x44 starts with the bits 01 of an MPEG-2 pack, and the low three bits of 0xF8 announce no
// stuffing, so the header is exactly 14 bytes.
Buf pack() { return {0, 0, 1, 0xBA, 0x44, 0, 4, 0, 4, 1, 0x01, 0x89, 0xC3, 0xF8}; }
// 0x21 starts with the bits 0010 of the MPEG-1 form, whose header is 12 bytes, two fewer than the
// demuxer waits for.
Buf mpeg1_pack() { return {0, 0, 1, 0xBA, 0x21, 0, 1, 0, 1, 0x80, 0, 1}; }
// A map with two streams, video id 0xE0 of type vt and audio id 0xC0 of type at. Neither has
// descriptors, so the stream part is 8 bytes long. The last four bytes are the CRC field, left at
// zero.
Buf psm(std::uint8_t vt, std::uint8_t at) {
  Buf o = {0, 0, 1, 0xBC, 0, 0, 0xE0, 0xFF, 0, 0, 0, 8, vt, 0xE0, 0, 0, at, 0xC0, 0, 0, 0, 0, 0, 0};
  o[5] = static_cast<std::uint8_t>(o.size() - 6);
  return o;
}
// Builds an MPEG-2 PES packet. A dts counts only together with a pts. With unbounded set, the
// packet length stays 0, which means that the end is not declared.
Buf pes(std::uint8_t sid, std::optional<std::uint64_t> pts, std::optional<std::uint64_t> dts, const Buf& payload,
        bool unbounded = false) {
  Buf o = {0, 0, 1, sid, 0, 0, 0x80, 0, 0};
  if (pts && dts) {
    o[7] = 0xC0;
    // The prefix says which timestamp follows: 3 for a PTS with a DTS behind it, 1 for that DTS,
    // and 2 for a PTS alone.
    put_ts(o, 3, *pts);
    put_ts(o, 1, *dts);
  } else if (pts) {
    o[7] = 0x80;
    put_ts(o, 2, *pts);
  }
  // Must be set before the payload is appended, because it counts just the optional header bytes:
  // 0, 5 with a PTS, 10 with both.
  o[8] = static_cast<std::uint8_t>(o.size() - 9);
  o.insert(o.end(), payload.begin(), payload.end());
  if (!unbounded) {
    o[4] = static_cast<std::uint8_t>((o.size() - 6) >> 8);
    o[5] = static_cast<std::uint8_t>(o.size() - 6);
  }
  return o;
}
Buf cat(std::initializer_list<Buf> parts) {
  Buf o;
  for (auto& p : parts) o.insert(o.end(), p.begin(), p.end());
  return o;
}
Buf head(const Buf& b, std::size_t n) { return Buf(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n)); }
Buf tail(const Buf& b, std::size_t n) { return Buf(b.begin() + static_cast<std::ptrdiff_t>(n), b.end()); }

std::string kinds(const std::vector<PsPacket>& r) {
  std::string s;
  for (auto& p : r) {
    if (!s.empty()) s += ",";
    s += to_string(p.kind);
  }
  return s;
}

}  // namespace

// One demuxer gets the feeds in order. Entry i of kinds lists what feed i alone releases, and is
// empty where the demuxer has to wait for more.
struct FeedCase {
  const char* name;
  std::vector<Buf> feeds;
  std::vector<std::string> kinds;  // per feed
};

TEST(PsDemuxer, FeedsGiveTheirPacketsInOrder) {
  const Buf p = pack();
  const Buf m1 = mpeg1_pack();
  Buf bad = pack();
  // The top bits 11 fit neither the MPEG-2 nor the MPEG-1 form of a pack.
  bad[4] = 0xC4;
  const Buf pad = {0, 0, 1, 0xBE, 0, 2, 0xFF, 0xFF};
  const std::vector<FeedCase> cases = {
      {"pack header split over two feeds", {head(p, 7), tail(p, 7)}, {"", "PackHeader"}},
      {"mpeg-1 pack waits for a 14th byte", {m1, {0, 0}}, {"", "PackHeader"}},
      {"invalid version resyncs to the next start code", {cat({bad, p})}, {"PackHeader"}},
      {"garbage before a pack", {cat({Buf(10, 0x55), p})}, {"Unknown,PackHeader"}},
      {"buffer ending in a PES start waits", {{0, 0, 1, 0xE0}}, {""}},
      {"four bytes that are no start code are consumed", {{1, 2, 3, 4}, p}, {"Unknown", "PackHeader"}},
      {"stream map, system end and padding", {cat({psm(0x1B, 0x90), pad, {0, 0, 1, 0xB9}})},
       {"ProgramStreamMap,Padding,ProgramEnd"}},
      {"audio, private and unknown PES", {cat({pes(0xC0, 1, {}, {1}), pes(0xBD, {}, {}, {2}), pes(0xF3, {}, {}, {3})})},
       {"AudioPes,PrivateStream1,Unknown"}},
  };
  for (const auto& c : cases) {
    PsDemuxer d;
    ASSERT_EQ(c.feeds.size(), c.kinds.size()) << c.name;
    for (std::size_t i = 0; i < c.feeds.size(); ++i) EXPECT_EQ(kinds(d.feed(c.feeds[i])), c.kinds[i]) << c.name << " feed " << i;
  }
}

TEST(PsDemuxer, StreamMapSetsTheStreamTypes) {
  struct Case {
    std::uint8_t vt, at;
    PsStreamType video, audio;
  };
  for (auto c : {Case{0x1B, 0x90, PsStreamType::H264, PsStreamType::G711A},
                 Case{0x24, 0x0F, PsStreamType::H265, PsStreamType::Aac},
                 Case{0x80, 0x91, PsStreamType::Unknown, PsStreamType::G711U}}) {
    PsDemuxer d;
    auto r = d.feed(psm(c.vt, c.at));
    ASSERT_EQ(r.size(), 1u);
    ASSERT_TRUE(r[0].psm);
    // Both entries are listed even when a type such as 0x80 maps to Unknown.
    EXPECT_EQ(r[0].psm->entries.size(), 2u);
    EXPECT_EQ(d.video_stream_type(), c.video);
    EXPECT_EQ(d.audio_stream_type(), c.audio);
  }
}

TEST(PsDemuxer, PesTimestampsAndPayloads) {
  struct Case {
    const char* name;
    Buf in;
    std::optional<std::uint64_t> pts, dts;
    Buf payload;
  };
  // The flag promises a PTS but the header length is 0, so the bytes 9, 9 must come out as payload
  // and not be taken for a timestamp.
  Buf short_hdr = pes(0xE0, {}, {}, {9, 9});
  short_hdr[7] = 0x80;  // PTS flag without room for it
  short_hdr[8] = 0;
  // A length of 2 cannot hold the three bytes of flags and header length, so the bytes are handed
  // on as they are.
  Buf tiny = {0, 0, 1, 0xE0, 0, 2, 0xAB, 0xCD};
  const std::vector<Case> cases = {
      {"pts alone gives dts = pts", pes(0xE0, 90000, {}, {1, 2, 3}), 90000, 90000, {1, 2, 3}},
      {"pts and dts", pes(0xE0, (1ull << 33) - 1, 3000, {4}), (1ull << 33) - 1, 3000, {4}},
      {"PTS flag with header length below 5", short_hdr, {}, {}, {9, 9}},
      {"length 2 carries no header", tiny, {}, {}, {0xAB, 0xCD}},
  };
  for (const auto& c : cases) {
    PsDemuxer d;
    auto r = d.feed(c.in);
    ASSERT_EQ(r.size(), 1u) << c.name;
    EXPECT_EQ(r[0].kind, PsPacketKind::VideoPes) << c.name;
    EXPECT_EQ(r[0].pes.pts.has_value(), c.pts.has_value()) << c.name;
    if (c.pts) {
      EXPECT_EQ(r[0].pes.pts->value, *c.pts) << c.name;
    }
    if (c.dts) {
      EXPECT_EQ(r[0].pes.dts->value, *c.dts) << c.name;
    }
    EXPECT_EQ(r[0].pes.payload.to_vector(), c.payload) << c.name;
  }
}

// A PES of length 0 runs to the next system start code, however many feeds it spans; the NAL
// start codes inside the video do not end it.
TEST(PsDemuxer, UnboundedPesEndsOnlyAtASystemStartCode) {
  // The bytes 0x67, 0x68 and 0x65 behind the start codes lie below 0xB9, the lowest program stream
  // code, so they are video data. The 00 00 01 BA of the second pack is what ends the PES.
  const Buf es = {0, 0, 0, 1, 0x67, 1, 2, 0, 0, 1, 0x68, 3, 0, 0, 1, 0x65, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  const Buf stream = cat({pack(), pes(0xE0, 3600, {}, es, true), pack()});
  // Small pieces cut the start codes, the pack header and the timestamp at different places, and
  // 1000 delivers the whole stream in one feed.
  for (std::size_t piece : {1u, 2u, 3u, 5u, 7u, 1000u}) {
    PsDemuxer d;
    Buf got;
    int with_pts = 0, packs = 0;
    for (std::size_t at = 0; at < stream.size(); at += piece) {
      Buf part(stream.begin() + static_cast<std::ptrdiff_t>(at),
               stream.begin() + static_cast<std::ptrdiff_t>(std::min(stream.size(), at + piece)));
      for (auto& p : d.feed(part)) {
        if (p.kind == PsPacketKind::PackHeader) ++packs;
        if (p.kind != PsPacketKind::VideoPes) continue;
        // The payload may arrive as several VideoPes packets, but only one of them may carry the
        // timestamp.
        if (p.pes.pts) {
          ++with_pts;
          EXPECT_EQ(p.pes.pts->value, 3600u);
        }
        got.insert(got.end(), p.pes.payload.begin(), p.pes.payload.end());
      }
    }
    EXPECT_EQ(got, es) << "pieces of " << piece;
    EXPECT_EQ(with_pts, 1) << "pieces of " << piece;
    EXPECT_EQ(packs, 2) << "pieces of " << piece;
  }
}

TEST(PsDemuxer, StepLimitDefersTheRest) {
  // A padding packet with length 0 is just its six header bytes, so many steps fit into little
  // data.
  const Buf pad = {0, 0, 1, 0xBE, 0, 0};
  Buf all;
  for (int i = 0; i < 3000; ++i) all.insert(all.end(), pad.begin(), pad.end());
  PsDemuxer d;
  // One call stops after 2048 packets. The other 3000 - 2048 = 952 stay buffered, and an empty
  // feed is enough to get them.
  EXPECT_EQ(d.feed(all).size(), 2048u);
  EXPECT_EQ(d.feed({}).size(), 952u);
}

TEST(PsDemuxer, BufferIsBoundedAndKeepsTwoBytesWithoutStartCode) {
  PsDemuxer d;
  auto r = d.feed(Buf(600000, 0x55));
  EXPECT_EQ(kinds(r), "Unknown");
  // A start-code prefix may be split after its second byte, so the last two bytes wait for the
  // next feed.
  EXPECT_EQ(d.buffered(), 2u);
}

// At a frame end an unbounded PES hands on all its bytes but a possible start-code prefix.
TEST(PsDemuxer, FrameEndReleasesTheHeldBackBytes) {
  struct Case {
    Buf es;
    // Bytes at the end that could begin a start code, 00 00 or 00 00 01. The last row hands on 7 -
    // 3 = 4 bytes and holds 3.
    std::size_t held;
  };
  for (const auto& c : {Case{{0, 0, 1, 0x65, 7, 8, 9}, 0}, Case{{0, 0, 1, 0x65, 7, 0, 0}, 2}, Case{{0, 0, 1, 0x65, 0, 0, 1}, 3}}) {
    PsDemuxer d;
    Buf got;
    // The second argument tells the demuxer that a frame ends here, which a PES of length 0 cannot
    // say by itself.
    for (auto& p : d.feed(cat({pack(), pes(0xE0, 3600, {}, c.es, true)}), true))
      if (p.kind == PsPacketKind::VideoPes) got.insert(got.end(), p.pes.payload.begin(), p.pes.payload.end());
    EXPECT_EQ(got.size(), c.es.size() - c.held);
    EXPECT_EQ(d.buffered(), c.held);
  }
}

// What is held for the next feed can be given back: the packet it began is lost, and the next
// pack starts afresh (the stream map is kept).
TEST(PsDemuxer, DiscardingTheBufferedBytesResumesAtTheNextPack) {
  PsDemuxer d;
  // The declared length is 3 + 5 + 4000 = 4008, so the first 1000 bytes leave the packet open and
  // no VideoPes is reported yet.
  const Buf video = pes(0xE0, 3600, {}, Buf(4000, 0x11));
  EXPECT_EQ(kinds(d.feed(cat({pack(), psm(0x24, 0x90), head(video, 1000)}))), "PackHeader,ProgramStreamMap");
  EXPECT_GT(d.buffered(), 0u);
  EXPECT_TRUE(d.mid_packet());
  d.discard_buffered();
  EXPECT_EQ(d.buffered(), 0u);
  // Emptying the buffer is not enough, its capacity has to drop to zero too.
  EXPECT_EQ(d.capacity(), 0u);
  EXPECT_FALSE(d.mid_packet());
  auto r = d.feed(cat({pack(), pes(0xE0, 7200, {}, {0, 0, 1, 0x26, 1})}));
  EXPECT_EQ(kinds(r), "PackHeader,VideoPes");
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[1].pes.pts->value, 7200u);
  EXPECT_EQ(d.video_stream_type(), PsStreamType::H265);
}
