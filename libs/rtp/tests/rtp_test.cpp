/*
 * Checks RTP handling from both ends: access units are cut into payloads, given headers by a
 * sender, parsed again and reassembled, and the result is compared with the input. Hand-written
 * packets cover what that round trip can't produce, such as aggregates, lost fragments and
 * malformed headers. Depacketizers and picture assemblers carry state from one push to the next,
 * so the order of pushes, sequence numbers and timestamps within a test is part of its input. SDP
 * parsing, base64, AAC headers and timestamp arithmetic are checked against literal values.
 */
#include <gtest/gtest.h>

#include "rtp/depacketizer.hpp"
#include "rtp/packet.hpp"
#include "rtp/packetizer.hpp"
#include "rtp/sdp.hpp"

namespace ostrivel::rtp {
namespace {

Bytes bytes(std::vector<uint8_t> v) { return Bytes(std::move(v)); }
// Bytes follow i * 7 modulo 256, which repeats only after 256 positions, so a lost, repeated or
// shifted fragment shows up in a comparison. `n` must be at least 1, since the head is written to
// v[0] unconditionally.
Bytes filled(uint8_t head, std::size_t n) {
  std::vector<uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 7);
  v[0] = head;
  return Bytes(std::move(v));
}

// The wire form of a payload behind a header from `s`.
Bytes wire(const RtpPayload& p, RtpSender& s, uint32_t ts) {
  // The header's room is reserved first because next_header writes through a raw pointer. The
  // sender is taken by reference so that one sender can number successive packets of a unit.
  std::vector<uint8_t> out(kRtpHeaderSize);
  s.next_header(out.data(), p.marker, ts);
  out.insert(out.end(), p.prefix.begin(), p.prefix.begin() + p.prefix_len);
  out.insert(out.end(), p.body.begin(), p.body.end());
  return Bytes(std::move(out));
}

TEST(RtpPacket, ParseTable) {
  struct Case {
    std::vector<uint8_t> data;
    const char* error;  // nullptr: parses
    std::size_t payload;
  };
  // The 0x10 bit in 0x90 announces an extension after the 12-byte header: four bytes whose last
  // two give a length of one 32-bit word, then that word (1, 2, 3, 4). Only the final 9 is
  // payload.
  std::vector<uint8_t> ext = {0x90, 96, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0xBE, 0xDE, 0, 1, 1, 2, 3, 4, 9};
  // The 0x20 bit in 0xA0 announces padding. The last byte, 3, counts itself, so three of the five
  // bytes after the header go and two remain.
  std::vector<uint8_t> pad = {0xA0, 96, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 9, 9, 0, 0, 3};
  const std::vector<Case> cases = {
      {std::vector<uint8_t>(11, 0x80), "RTP packet too short", 0},
      {{0x40, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "Invalid RTP version", 0},
      {{0xC0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "Invalid RTP version", 0},
      {{0x83, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8}, "RTP packet too short for CSRC", 0},
      {{0x80, 0xE0, 0, 5, 0, 0, 0, 9, 0, 0, 0, 1}, nullptr, 0},
      {ext, nullptr, 1},
      {pad, nullptr, 2},
  };
  for (const auto& c : cases) {
    auto p = RtpPacket::parse(bytes(c.data));
    if (c.error) {
      ASSERT_FALSE(p);
      EXPECT_EQ(p.error(), c.error);
    } else {
      ASSERT_TRUE(p) << p.error();
      EXPECT_EQ(p->payload.size(), c.payload);
    }
  }
  // 0xE0 is the marker bit plus payload type 96, and 0x00015F90 is 90000. The sequence number is
  // at its 16-bit maximum.
  auto p = RtpPacket::parse(bytes({0x80, 0xE0, 0xFF, 0xFF, 0, 1, 0x5F, 0x90, 1, 2, 3, 4, 7}));
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->marker);
  EXPECT_EQ(p->payload_type, 96);
  EXPECT_EQ(p->sequence_number, 65535);
  EXPECT_EQ(p->timestamp, 90000u);
  EXPECT_EQ(p->ssrc, 0x01020304u);
  EXPECT_EQ(p->to_bytes(), bytes({0x80, 0xE0, 0xFF, 0xFF, 0, 1, 0x5F, 0x90, 1, 2, 3, 4, 7}));
}

TEST(RtpPacketizer, H264SizesMarkersAndRoundTrip) {
  struct Case {
    std::size_t size;
    std::vector<std::size_t> packets;  // payload sizes
  };
  // 1400 bytes still fit one packet. Beyond that the one-byte unit header is replaced by a
  // two-byte fragment prefix, leaving 1398 bytes of data per packet: 1401 gives 1398 + 2, the last
  // payload being 2 + 2 = 4; 3000 gives 1398 + 1398 + 203, the last being 205.
  for (const auto& c : std::vector<Case>{{1400, {1400}}, {1401, {1400, 4}}, {3000, {1400, 1400, 205}}}) {
    RtpPayloads out;
    packetize_access_unit(codec::VideoCodec::H264, {filled(0x65, c.size)}, out);
    ASSERT_EQ(out.size(), c.packets.size()) << c.size;
    for (std::size_t i = 0; i < out.size(); ++i) {
      EXPECT_EQ(out[i].size(), c.packets[i]);
      EXPECT_EQ(out[i].marker, i + 1 == out.size());
    }
    RtpSender s{1, 96, 65535};
    H264Depacketizer d;
    codec::NalUnitList nals;
    // One depacketizer sees the fragments in sending order; the unit appears in `nals` once its
    // end fragment arrives.
    for (const auto& p : out) d.push(*RtpPacket::parse(wire(p, s, 9)), nals);
    ASSERT_EQ(nals.size(), 1u);
    EXPECT_EQ(nals[0], filled(0x65, c.size));
  }
  // Only the last unit of a picture carries the marker.
  RtpPayloads two;
  packetize_access_unit(codec::VideoCodec::H264, {filled(0x67, 10), filled(0x65, 20)}, two);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_FALSE(two[0].marker);
  EXPECT_TRUE(two[1].marker);
}

TEST(RtpPacketizer, H265FragmentsRoundTrip) {
  const Bytes nal = filled(0x26, 5000);  // IDR_W_RADL (type 19)
  RtpPayloads out;
  packetize_access_unit(codec::VideoCodec::H265, {nal}, out);
  // The two-byte unit header is left out and each fragment has a three-byte prefix, so 4998 bytes
  // at 1397 per packet need four packets.
  ASSERT_EQ(out.size(), 4u);
  // Type 49 marks an H.265 fragment. The third prefix byte holds the start bit 0x80 or the end bit
  // 0x40 beside the original type, 19.
  EXPECT_EQ((out[0].prefix[0] >> 1) & 0x3F, 49);
  EXPECT_EQ(out[0].prefix[2], 0x80 | 19);
  EXPECT_EQ(out[3].prefix[2], 0x40 | 19);
  RtpSender s{1, 96, 0};
  H265Depacketizer d;
  codec::NalUnitList nals;
  for (const auto& p : out) d.push(*RtpPacket::parse(wire(p, s, 9)), nals);
  ASSERT_EQ(nals.size(), 1u);
  EXPECT_EQ(nals[0], nal);
}

TEST(RtpDepacketizer, AggregatesAndGaps) {
  H264Depacketizer d;
  codec::NalUnitList nals;
  RtpPacket p;
  p.sequence_number = 1;
  // 0x18 is type 24, an aggregate: each unit follows its own 16-bit size, here 2 (0x67, 0x42) and
  // then 1 (0x68).
  p.payload = bytes({0x18, 0, 2, 0x67, 0x42, 0, 1, 0x68});
  d.push(p, nals);
  ASSERT_EQ(nals.size(), 2u);
  EXPECT_EQ(nals[1], bytes({0x68}));
  // FU-A start, then a gap: the middle and end fragments give nothing.
  nals.clear();
  p.sequence_number = 2;
  p.payload = bytes({0x7C, 0x85, 1, 2});
  d.push(p, nals);
  // Sequence number 3 is skipped. The end fragment at 5 follows 4 directly, yet must not complete
  // a unit whose middle is missing.
  p.sequence_number = 4;
  p.payload = bytes({0x7C, 0x05, 3});
  d.push(p, nals);
  p.sequence_number = 5;
  p.payload = bytes({0x7C, 0x45, 4});
  d.push(p, nals);
  EXPECT_TRUE(nals.empty());
  // H.265 aggregation packet.
  H265Depacketizer h;
  p.sequence_number = 1;
  // The type in 0x60 is 48, the H.265 aggregate. Its header takes two bytes, then come sizes 3 and
  // 2, each before its unit.
  p.payload = bytes({0x60, 0x01, 0, 3, 0x40, 0x01, 9, 0, 2, 0x42, 0x01});
  h.push(p, nals);
  ASSERT_EQ(nals.size(), 2u);
  EXPECT_EQ(nals[0], bytes({0x40, 0x01, 9}));
}

// A unit in reassembly that is dropped (refused room, or given way) gives its bytes back, and its
// remaining fragments give nothing; the next unit is whole again.
TEST(RtpDepacketizer, ADroppedUnitReadsPastItsFragments) {
  H264Depacketizer d;
  codec::NalUnitList nals;
  RtpPacket p;
  p.sequence_number = 1;
  p.payload = bytes({0x7C, 0x85, 1, 2});
  d.push(p, nals);
  // Three bytes are held: the header rebuilt as 0x65 from the upper bits of 0x7C and the type in
  // 0x85, then 1 and 2.
  EXPECT_EQ(d.held(), 3u);
  d.drop();
  EXPECT_EQ(d.held(), 0u);
  // The number follows on from 1, so there is no gap to blame: the fragment gives nothing because
  // of the drop alone.
  p.sequence_number = 2;
  p.payload = bytes({0x7C, 0x45, 3});
  d.push(p, nals);
  EXPECT_TRUE(nals.empty());
  p.sequence_number = 3;
  p.payload = bytes({0x7C, 0x85, 7});
  d.push(p, nals);
  p.sequence_number = 4;
  p.payload = bytes({0x7C, 0x45, 8});
  d.push(p, nals);
  ASSERT_EQ(nals.size(), 1u);
  EXPECT_EQ(nals[0], bytes({0x65, 7, 8}));

  // A picture dropped in assembly is dropped up to its end, its timestamp's later units with it.
  PictureAssembler a;
  std::vector<PictureAssembler::Picture> out;
  codec::NalUnitList one{bytes({0x65, 1})};
  a.push(90, false, one, out);
  EXPECT_EQ(a.held(), 2u);
  a.drop();
  EXPECT_EQ(a.held(), 0u);
  codec::NalUnitList rest{bytes({0x65, 2})};
  // The marker closes the dropped picture without delivering it, which lets timestamp 180 start
  // afresh.
  a.push(90, true, rest, out);
  EXPECT_TRUE(out.empty());
  codec::NalUnitList next{bytes({0x65, 3})};
  a.push(180, true, next, out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].timestamp, 180u);
}

TEST(RtpDepacketizer, PicturesEndAtMarkerOrNewTimestamp) {
  PictureAssembler a;
  std::vector<PictureAssembler::Picture> out;
  codec::NalUnitList n1{bytes({0x65, 1})}, n2{bytes({0x65, 2})}, n3{bytes({0x41, 3})};
  a.push(100, false, n1, out);
  a.push(100, true, n2, out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].nals.size(), 2u);
  a.push(200, false, n3, out);
  codec::NalUnitList n4{bytes({0x41, 4})};
  // The new timestamp completes picture 200 although it had no marker. Unit n4 stays in the
  // assembler, as nothing has ended picture 300.
  a.push(300, false, n4, out);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1].timestamp, 200u);
}

// A peer that never ends a picture (one timestamp, no marker) must not have every packet held:
// past the bounds the picture is dropped up to its end, and the next one comes through whole.
TEST(RtpDepacketizer, PictureWithoutEndIsBounded) {
  struct Case {
    const char* what;
    std::size_t nals;
    std::size_t nal_size;
    bool end_by_marker;
  };
  // The first case passes the limit on units with tiny ones, the second the limit on bytes with a
  // few of 1 MiB. They also differ in how the dropped picture ends: by a marker, or by the arrival
  // of timestamp 200.
  for (const Case& c : {Case{"many small units", kMaxPictureNals + 10, 2, true},
                        Case{"many bytes", kMaxPictureBytes / (1024 * 1024) + 2, 1024 * 1024, false}}) {
    SCOPED_TRACE(c.what);
    PictureAssembler a;
    std::vector<PictureAssembler::Picture> out;
    const Bytes unit = filled(0x41, c.nal_size);
    for (std::size_t i = 0; i < c.nals; ++i) {
      codec::NalUnitList n{unit};
      a.push(100, false, n, out);
      // The assembler empties the caller's list even while it is dropping, so refused units don't
      // pile up there instead.
      EXPECT_TRUE(n.empty());
    }
    codec::NalUnitList last{unit};
    a.push(100, c.end_by_marker, last, out);
    EXPECT_TRUE(out.empty());
    codec::NalUnitList next{bytes({0x65, 1})}, more{bytes({0x41, 2})};
    a.push(200, false, next, out);
    a.push(200, true, more, out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].timestamp, 200u);
    EXPECT_EQ(out[0].nals.size(), 2u);
  }
}

TEST(RtpAac, HeadersBothWays) {
  RtpPayloads out;
  packetize_aac(filled(0x21, 300), out);
  ASSERT_EQ(out.size(), 1u);
  // The first two bytes give the length of the size headers in bits, 16. The size sits above three
  // low bits: 300 * 8 = 0x0960.
  EXPECT_EQ(std::vector<uint8_t>(out[0].prefix.begin(), out[0].prefix.end()), (std::vector<uint8_t>{0, 0x10, 0x09, 0x60}));
  out.clear();
  // The size field has 13 bits and ends at 8191, so a unit of 8192 bytes yields no packet.
  packetize_aac(filled(0x21, 8192), out);
  EXPECT_TRUE(out.empty());
  // Two access units of 2 and 1 bytes in one packet.
  auto units = depacketize_aac(bytes({0, 0x20, 0, 0x10, 0, 0x08, 0xA, 0xB, 0xC}));
  ASSERT_EQ(units.size(), 2u);
  EXPECT_EQ(units[0], bytes({0xA, 0xB}));
  EXPECT_EQ(units[1], bytes({0xC}));
  EXPECT_TRUE(depacketize_aac(bytes({0, 0x10, 0xAB, 0xCD})).empty());
  EXPECT_TRUE(depacketize_aac(bytes({0, 0x10, 0x01, 0x00, 1})).empty());  // size beyond the payload
}

TEST(RtpTimestamps, UnwrapStartsAtZeroAndCrossesTheWrap) {
  TimestampUnwrapper u;
  EXPECT_EQ(u.unwrap(0xFFFFFF00u), 0u);
  // Differences are taken modulo 2^32: 0x100 steps up to the wrap and 0x100 after it make 0x200.
  EXPECT_EQ(u.unwrap(0x00000100u), 0x200u);
  EXPECT_EQ(rtp_ticks_to_millis(90000, 90000), 1000u);
  // 89 ticks are just under a millisecond, and the conversion rounds down.
  EXPECT_EQ(rtp_ticks_to_millis(89, 90000), 0u);
}

TEST(Sdp, ReadsTracksAndParameters) {
  const std::string text =
      "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=cam\r\na=control:*\r\n"
      "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
      "a=fmtp:96 packetization-mode=1;sprop-parameter-sets=Z0IAKeKQFAe2AtwEBAaQeJEV,aM48gA==\r\na=control:trackID=0\r\n"
      "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 MPEG4-GENERIC/48000/2\r\n"
      "a=fmtp:97 streamtype=5; mode=AAC-hbr; config=1190; SizeLength=13\r\na=control:rtsp://h/x/trackID=1\r\n"
      "m=audio 0 RTP/AVP 8\r\n"
      "m=video 0 RTP/AVP 98\r\na=rtpmap:98 H265/0\r\n";
  auto sd = parse_sdp(text);
  ASSERT_EQ(sd.media.size(), 4u);
  EXPECT_EQ(sd.session_name, "cam");
  EXPECT_EQ(track_codec(sd.media[0]).kind, TrackCodec::Kind::H264);
  // The parameter value itself ends in '=' signs, so a parameter must be split at its first '='
  // only; without its padding the second set would not decode.
  auto sprop = h264_sprop(parse_fmtp(*sd.media[0].fmtp));
  ASSERT_TRUE(sprop);
  EXPECT_EQ(sprop->sps.size(), 18u);
  EXPECT_EQ(sprop->pps.size(), 4u);
  auto fmtp = parse_fmtp(*sd.media[1].fmtp);
  // Parameter names are looked up in lower case, and the blank after each ';' is not part of the
  // name.
  EXPECT_EQ(fmtp["sizelength"], "13");
  EXPECT_EQ(*aac_config(fmtp), bytes({0x11, 0x90}));
  EXPECT_EQ(sd.media[1].clock_rate, 48000u);
  EXPECT_EQ(*sd.media[1].channels, 2);
  // Payload type 8 has no rtpmap line here, so its name and clock rate come from the static RTP
  // assignment.
  EXPECT_EQ(sd.media[2].encoding_name, "PCMA");
  EXPECT_EQ(sd.media[2].clock_rate, 8000u);
  // A clock rate of 0 is passed on as read, so code that divides by the rate has to check it
  // first.
  EXPECT_EQ(sd.media[3].clock_rate, 0u);
  // A relative control is appended to the base without doubling the slash, an absolute one
  // replaces the base, and a missing one leaves the base unchanged.
  EXPECT_EQ(resolve_control("rtsp://h/x/", sd.media[0].control), "rtsp://h/x/trackID=0");
  EXPECT_EQ(resolve_control("rtsp://h/x", sd.media[1].control), "rtsp://h/x/trackID=1");
  EXPECT_EQ(resolve_control("rtsp://h/x", std::nullopt), "rtsp://h/x");
  // Writing and reading again gives the same sections.
  auto again = parse_sdp(sd.to_string());
  ASSERT_EQ(again.media.size(), 4u);
  EXPECT_EQ(again.media[1].fmtp, sd.media[1].fmtp);
}

TEST(Sdp, Base64Table) {
  struct Case {
    const char* text;
    bool ok;
  };
  // Padding is mandatory and a character outside the alphabet is refused. Accepted text must come
  // back identical when encoded again.
  for (const auto& c : std::vector<Case>{{"aM48gA==", true}, {"aM48gA", false}, {"aM4*gA==", false}, {"", true}}) {
    auto d = base64_decode(c.text);
    EXPECT_EQ(d.has_value(), c.ok) << c.text;
    if (d) {
      EXPECT_EQ(base64_encode(*d), c.text);
    }
  }
}

}  // namespace
}  // namespace ostrivel::rtp
