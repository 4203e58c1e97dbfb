/*
 * Cuts length-prefixed (AVCC) and start-code (Annex B) byte streams into NAL units, builds AVC and
 * HEVC decoder configuration records, parses the AVC ones back, and decodes five-byte PES
 * timestamps. Inputs are hex strings whose spaces only mark fields, and results are compared byte
 * for byte. The splitters fill a NalFrame owned by the caller, so several tests reuse or preload
 * one frame to pin down what a call overwrites and what it leaves alone. Failures compare the full
 * message, which makes wording and offsets part of the contract.
 */
#include "codec/nal.hpp"

#include <gtest/gtest.h>

#include "test_util.hpp"

namespace ostrivel::codec {
namespace {
using test::B;
using test::from_hex;
using test::H;

NalUnitList units(std::initializer_list<const char*> hex) {
  NalUnitList out;
  for (const char* h : hex) out.push_back(H(h));
  return out;
}

TEST(SplitAvcc, Table) {
  // For H.264 the unit type is the low five bits of the first byte (0x65 gives 5, an IDR slice).
  // For H.265 it is the six bits above the lowest one (0x26 >> 1 = 19, IDR_W_RADL). Parameter sets
  // alone fill the context but do not make a keyframe.
  struct Case {
    const char* name;
    VideoCodec codec;
    const char* data;
    NalUnitList expect;
    bool key;
    bool has_context;
  } cases[] = {
      {"sps+pps", VideoCodec::H264, "00000002 6742 00000001 68", units({"6742", "68"}), false, true},
      {"stray tail", VideoCodec::H264, "00000002 6588 000000", units({"6588"}), true, false},
      {"zero-length units skipped", VideoCodec::H264, "00000000 00000001 41 00000000", units({"41"}), false, false},
      {"h265 idr_w_radl", VideoCodec::H265, "00000002 2601", units({"2601"}), true, false},
      {"h265 trail_r", VideoCodec::H265, "00000002 0201", units({"0201"}), false, false},
      {"h265 vps/sps/pps", VideoCodec::H265, "00000002 4001 00000002 4201 00000002 4401",
       units({"4001", "4201", "4401"}), false, true},
  };
  for (const auto& c : cases) {
    NalFrame f;
    auto r = split_avcc_nalus(c.codec, H(c.data), f);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().to_string();
    EXPECT_EQ(f.nal_units, c.expect) << c.name;
    EXPECT_EQ(f.keyframe, c.key) << c.name;
    EXPECT_EQ(f.codec_context.has_value(), c.has_context) << c.name;
  }
}

TEST(SplitAvcc, ParameterSetsFirstWinsAndContextCarriesOver) {
  NalFrame f;
  // Of the two SPS units the first, 6701, is kept here, while the Annex B splitter keeps the last
  // one.
  ASSERT_TRUE(split_avcc_nalus(VideoCodec::H264, H("00000002 6701 00000002 6702 00000001 68"), f).ok());
  ASSERT_TRUE(f.codec_context);
  const auto& sets = std::get<H264ParameterSets>(*f.codec_context);
  EXPECT_EQ(sets.sps, H("6701"));
  EXPECT_EQ(sets.pps, H("68"));
  // A frame without parameter sets keeps the context.
  ASSERT_TRUE(split_avcc_nalus(VideoCodec::H264, H("00000002 4101"), f).ok());
  EXPECT_EQ(std::get<H264ParameterSets>(*f.codec_context).sps, H("6701"));
  // Only a PPS: the context is replaced as a whole.
  ASSERT_TRUE(split_avcc_nalus(VideoCodec::H264, H("00000001 68"), f).ok());
  EXPECT_FALSE(std::get<H264ParameterSets>(*f.codec_context).sps.has_value());
}

TEST(SplitAvcc, Failures) {
  struct Case {
    const char* data;
    const char* text;
    // Units left in the frame after the failure. The second row expects one, the 41 read before
    // the bad length at offset 4 + 1 + 4 = 9.
    std::size_t kept;
  } cases[] = {
      {"00000009 6500", "Invalid data: NAL unit length 9 exceeds remaining data 2 at offset 4", 0},
      {"00000001 41 00000005 01", "Invalid data: NAL unit length 5 exceeds remaining data 1 at offset 9", 1},
      {"00000000 00000000", "Invalid data: No NAL units found", 0},
      {"", "Invalid data: No NAL units found", 0},
      {"FFFFFFFF 00", "Invalid data: NAL unit length 4294967295 exceeds remaining data 1 at offset 4", 0},
  };
  for (const auto& c : cases) {
    NalFrame f;
    // A stale unit from before the call: a count of 0 shows that the list is emptied even when
    // splitting fails.
    f.nal_units = units({"99"});
    auto r = split_avcc_nalus(VideoCodec::H264, H(c.data), f);
    ASSERT_FALSE(r.ok()) << c.data;
    EXPECT_EQ(r.error().to_string(), c.text);
    EXPECT_EQ(f.nal_units.size(), c.kept) << c.data;
  }
}

TEST(SplitAnnexB, Table) {
  // The extra zero of a four-byte start code belongs to the code and not to the unit before it, so
  // 68CE ends without a zero. Zeros at the very end of the data have no code to belong to and stay
  // in the unit. 00 00 03 is not a start code, and the 03 is not removed at this stage.
  struct Case {
    const char* name;
    const char* data;
    NalUnitList expect;
  } cases[] = {
      {"mixed start codes", "00000001 6742 000001 68CE 00000001 6588", units({"6742", "68CE", "6588"})},
      {"leading garbage dropped", "AABB 000001 6742 000001 68", units({"6742", "68"})},
      {"trailing zeros stay in the last unit", "000001 6742 000001 6588 0000", units({"6742", "65880000"})},
      {"no start code", "65888401", units({"65888401"})},
      {"empty units skipped", "000001 000001 000001 41", units({"41"})},
      {"start code at end", "000001 6742 000001", units({"6742"})},
      {"emulation prevention kept", "000001 67 000003 01", units({"6700000301"})},
  };
  for (const auto& c : cases) {
    NalFrame f;
    auto r = split_annexb_nalus(VideoCodec::H264, H(c.data), f);
    ASSERT_TRUE(r.ok()) << c.name;
    EXPECT_EQ(f.nal_units, c.expect) << c.name;
    // The copying variant gives the same units.
    EXPECT_EQ(scan_annexb_units(std::span<const std::uint8_t>(H(c.data).span())), c.expect) << c.name;
  }
}

TEST(SplitAnnexB, KeyframeLastParameterSetWinsAndFailures) {
  NalFrame f;
  ASSERT_TRUE(split_annexb_nalus(VideoCodec::H264, H("000001 6701 000001 6702 000001 68 000001 6588"), f).ok());
  EXPECT_TRUE(f.keyframe);
  EXPECT_EQ(std::get<H264ParameterSets>(*f.codec_context).sps, H("6702"));

  NalFrame g;
  // Set beforehand to show that a failed split leaves the flag as it was.
  g.keyframe = true;
  auto r = split_annexb_nalus(VideoCodec::H264, H("000001"), g);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "Invalid data: No NAL units found");
  EXPECT_TRUE(g.keyframe);

  // The same bytes 6588 are an IDR slice under H.264, but under VP9 the call clears the flag that
  // was set.
  NalFrame vp9;
  vp9.keyframe = true;
  ASSERT_TRUE(split_annexb_nalus(VideoCodec::VP9, H("000001 6588"), vp9).ok());
  EXPECT_FALSE(vp9.keyframe);
}

TEST(AvcDecoderConfig, BuildAndParse) {
  const Bytes sps = H("6764001FACD9");
  const Bytes pps = H("68EBE3CB");
  const Bytes rec = build_avc_decoder_config(sps, pps);
  // Version 01, then profile, compatibility and level from SPS bytes 1 to 3. The low two bits of
  // FF mean four-byte NAL lengths, the low five bits of E1 mean one SPS. Each set follows its
  // 16-bit length, and the 01 before the PPS is the PPS count.
  EXPECT_EQ(rec, H("01 64001F FF E1 0006 6764001FACD9 01 0004 68EBE3CB"));
  auto parsed = parse_avc_decoder_config(rec);
  EXPECT_EQ(parsed.sps, sps);
  EXPECT_EQ(parsed.pps, pps);
  // An FLV video tag header of five bytes, which the parser has to step over by itself to reach
  // the record.
  std::vector<std::uint8_t> flv = from_hex("1700000000");
  flv.insert(flv.end(), rec.begin(), rec.end());
  auto from_flv = parse_avc_decoder_config(flv);
  EXPECT_EQ(from_flv.sps, sps);
  EXPECT_EQ(from_flv.pps, pps);
  // Short SPS: default profile bytes.
  EXPECT_EQ(build_avc_decoder_config(H("674200"), pps).slice(0, 4), H("01 64001F"));
}

TEST(AvcDecoderConfig, DamagedInput) {
  // Damage is not reported as an error: a set whose length or bytes are missing just stays empty.
  // An SPS already read survives a broken PPS section, as in the third and fourth rows.
  struct Case {
    const char* data;
    bool sps, pps;
  } cases[] = {
      {"01640028FFE1", false, false},                 // shorter than 8 bytes
      {"01640028FFE1 0010 6764", false, false},       // SPS longer than the data
      {"01640028FFE1 0002 6764", true, false},        // no PPS section
      {"01640028FFE1 0002 6764 01 0009 68", true, false},
      {"1700000000 016400", false, false},            // FLV header without the count byte
  };
  for (const auto& c : cases) {
    auto r = parse_avc_decoder_config(from_hex(c.data));
    EXPECT_EQ(r.sps.has_value(), c.sps) << c.data;
    EXPECT_EQ(r.pps.has_value(), c.pps) << c.data;
  }
}

TEST(HevcDecoderConfig, Build) {
  std::vector<std::uint8_t> sps20(20);
  // Each byte is 0xA0 plus its index, so a byte in the record tells which SPS offset it came from.
  for (std::size_t i = 0; i < sps20.size(); ++i) sps20[i] = static_cast<std::uint8_t>(0xA0 + i);
  const Bytes vps = H("4001"), pps = H("4401");
  const Bytes rec = build_hevc_decoder_config(vps, sps20, pps);
  // Profile, compatibility, constraint and level bytes come from SPS offsets 3 to 14, behind the
  // two-byte NAL header and the byte with the sub-layer count.
  EXPECT_EQ(rec.slice(0, 13), H("01 A3 A4A5A6A7 A8A9AAABACAD AE"));
  // FD ends in chroma format 1 (4:2:0), and each F8 in a bit depth of 8 stored as 0. 0F packs one
  // temporal layer, the nesting flag and four-byte lengths, and 03 counts the arrays.
  EXPECT_EQ(rec.slice(13, 23), H("F000 FC FD F8 F8 0000 0F 03"));
  EXPECT_EQ(rec.slice(23, 28), H("20 0001 0002"));
  EXPECT_EQ(rec.size(), 23u + 3 * 5 + 2 + 20 + 2);

  // With 14 bytes the level at offset 14 is missing and becomes 0. With 12 the last two constraint
  // bytes are zero as well. With 11 the copied values give way to a complete default profile of
  // level 0x5D.
  std::vector<std::uint8_t> sps14(sps20.begin(), sps20.begin() + 14);
  EXPECT_EQ(build_hevc_decoder_config(vps, sps14, pps)[12], 0);
  std::vector<std::uint8_t> sps11(sps20.begin(), sps20.begin() + 11);
  EXPECT_EQ(build_hevc_decoder_config(vps, sps11, pps).slice(0, 13), H("01 01 60000000 900000000000 5D"));
  std::vector<std::uint8_t> sps12(sps20.begin(), sps20.begin() + 12);
  EXPECT_EQ(build_hevc_decoder_config(vps, sps12, pps).slice(0, 13), H("01 A3 A4A5A6A7 A8A9AAAB0000 00"));
  // Empty parameter sets still get their arrays.
  const Bytes empty = build_hevc_decoder_config({}, {}, {});
  EXPECT_EQ(empty.slice_from(23), H("20 0001 0000 21 0001 0000 22 0001 0000"));
}

TEST(PesTimestamp, Decode) {
  // The 33 bits are stored in groups of 3, 15 and 15, each closed by a marker bit. Here only the
  // prefix and the markers are set, so the value is 0.
  const std::uint8_t zero[5] = {0x21, 0x00, 0x01, 0x00, 0x01};
  const std::uint8_t max[5] = {0x3F, 0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(parse_pes_timestamp(zero), 0u);
  EXPECT_EQ(parse_pes_timestamp(max), (std::uint64_t{1} << 33) - 1);
}

}  // namespace
}  // namespace ostrivel::codec
