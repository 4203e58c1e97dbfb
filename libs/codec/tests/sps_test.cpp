/*
 * Parses H.264 and H.265 sequence parameter sets and checks the picture size and some header
 * fields. Encoded samples stand for real streams, while sets written bit by bit reach field
 * coding, scaling lists, sub-layers and cut-off data. Such a set must hold each syntax element in
 * the order of the standard, because the codes carry no tags and one missing bit shifts all that
 * follows. The last tests cover emulation prevention bytes and the resolution read from a decoder
 * configuration record.
 */
#include "codec/sps.hpp"

#include <gtest/gtest.h>

#include "codec/nal.hpp"
#include "test_util.hpp"

namespace ostrivel::codec {
namespace {
using test::BitWriter;
using test::from_hex;

// SPS units of short clips made with x264 / x265 (ffmpeg testsrc).
TEST(H264Sps, RealSamples) {
  // Width and height are the shown size, after cropping: 1080 lines are coded as 68 macroblock
  // rows, or 1088 lines, and cropping takes off 8. In frame-coded pictures the crop unit is 2 x 2
  // samples for 4:2:0, 2 x 1 for 4:2:2 and 1 x 1 for 4:4:4, hence the rows with other chroma
  // formats.
  struct Case {
    const char* name;
    const char* hex;
    std::uint32_t profile, width, height;
  } cases[] = {
      {"hand-built baseline 640x360", "6742C01E95A0280BFE5C05B808080A000007D00001D4C1C0", 66, 640, 360},
      {"x264 constrained baseline 640x360", "6742c01ed900a02ff97011000003000100000300320f162e48", 66, 640, 360},
      {"x264 high 1080p cropped", "67640028acd940780227e5c044000003000400000300c83c60c658", 100, 1920, 1080},
      {"x264 high 1080i interlaced", "67640028acd94078044fde0220000003002000000643e2c5b2c0", 100, 1920, 1080},
      {"x264 high 1076 lines interlaced", "67640028acd94078044fc9ff808680870800000300080000030190f8b16cb0", 100, 1920,
       1076},
      {"x264 high 4:2:2 1918x1078", "677a0028bcd940780227a8bc0440000003004000000c83c60c6580", 122, 1918, 1078},
      {"x264 high 4:4:4 720p", "67f4001f919b280a00b76022000003000200000300641e30632c", 244, 1280, 720},
      {"x264 high 4:4:4 1278x718", "67f4001f919b280a00b7dde022000003000200000300641e30632c", 244, 1278, 718},
  };
  for (const auto& c : cases) {
    const auto sps = from_hex(c.hex);
    auto r = parse_h264_sps(sps);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().to_string();
    EXPECT_EQ(r->profile_idc, c.profile) << c.name;
    EXPECT_EQ(r->width, c.width) << c.name;
    EXPECT_EQ(r->height, c.height) << c.name;
  }
}

TEST(H264Sps, FieldsOfBaselineSample) {
  const auto sps = from_hex("6742C01E95A0280BFE5C05B808080A000007D00001D4C1C0");
  auto r = parse_h264_sps(sps);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->constraint_flags, 0xC0u);
  EXPECT_EQ(r->level_idc, 30u);
  EXPECT_EQ(r->width_in_mbs, 40u);
  // 40 x 16 = 640 wide and 23 x 16 = 368 high. The bottom crop of 4 units of 2 lines leaves 360.
  EXPECT_EQ(r->height_in_map_units, 23u);
  EXPECT_EQ(r->crop_bottom, 4u);
  EXPECT_EQ(r->crop_left + r->crop_right + r->crop_top, 0u);
}

// A baseline SPS with the given picture fields.
std::vector<std::uint8_t> baseline_sps(std::uint32_t w_mbs_minus1, std::uint32_t h_minus1, bool frame_mbs_only,
                                       std::uint32_t crop_bottom) {
  // NAL header, profile 66, no constraint flags, level 3.0. Profile 66 has no chroma format or
  // scaling fields, so the exp-Golomb codes begin with the SPS id.
  BitWriter w({0x67, 66, 0, 30});
  // The third code selects picture order count type 2, which brings no fields of its own.
  w.ue(0).ue(0).ue(2).ue(1).bit(0).ue(w_mbs_minus1).ue(h_minus1).bit(frame_mbs_only);
  // The flag for macroblock-adaptive field coding exists only when frame_mbs_only is 0. Writing it
  // in the other case would shift the crop fields.
  if (!frame_mbs_only) w.bit(0);
  w.bit(1);
  if (crop_bottom) {
    w.bit(1).ue(0).ue(0).ue(0).ue(crop_bottom);
  } else {
    w.bit(0);
  }
  return w.finish();
}

TEST(H264Sps, SyntheticSizes) {
  // Sizes are stored minus one: 119 means 120 macroblocks, or 1920 samples. In the frame-coded row
  // (67 + 1) x 16 = 1088 lines lose 4 x 2 = 8 to the crop.
  struct Case {
    std::uint32_t w, h;
    bool progressive;
    std::uint32_t crop_bottom;
    std::uint32_t width, height;
  } cases[] = {
      {119, 33, false, 0, 1920, 1088},  // field coded: 2 x 34 x 16 lines
      {119, 33, false, 2, 1920, 1080},  // field crop unit is 4 lines in 4:2:0
      {119, 67, true, 4, 1920, 1080},
  };
  for (const auto& c : cases) {
    auto r = parse_h264_sps(baseline_sps(c.w, c.h, c.progressive, c.crop_bottom));
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(r->width, c.width);
    EXPECT_EQ(r->height, c.height);
  }
}

TEST(H264Sps, Failures) {
  // The second row has four bytes, enough for the length check, but dropping the 03 leaves three
  // and the reader runs out. In the third row 32 zero bits follow the four header bytes, one more
  // than a 32-bit exp-Golomb code may have. A crop of 1000 x 2 lines exceeds the 23 x 16 = 368
  // lines of the picture.
  struct Case {
    std::vector<std::uint8_t> data;
    const char* text;
  } cases[] = {
      {{0x67, 0x42, 0x00}, "Parse error: SPS data too short"},
      {{0x00, 0x00, 0x03, 0x00}, "Parse error: unexpected end of SPS data"},
      {{0x67, 0x42, 0x00, 0x1E, 0x00, 0x00, 0x00, 0x00, 0x80}, "Parse error: exp-golomb overflow"},
      // 31 leading zeros are still a valid code; the data then runs out.
      {{0x67, 0x42, 0x00, 0x1E, 0x00, 0x00, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFE},
       "Parse error: unexpected end of SPS data"},
      // Crop window larger than the picture.
      {baseline_sps(39, 22, true, 1000), "Parse error: SPS picture size out of range"},
      // Width in macroblocks beyond 32-bit pixel counts.
      {baseline_sps(0xFFFFFFF0u, 22, true, 0), "Parse error: SPS picture size out of range"},
  };
  for (const auto& c : cases) {
    auto r = parse_h264_sps(c.data);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), c.text);
  }
}

TEST(H264Sps, HighProfileScalingMatrixIsSkipped) {
  BitWriter w({0x67, 100, 0, 40});
  // Fields that a high profile adds behind the SPS id: chroma format 1 (4:2:0), two bit depths of
  // 8 stored as 0, and the transform bypass flag.
  w.ue(0).ue(1).ue(0).ue(0).bit(0);
  w.bit(1);  // seq_scaling_matrix_present_flag
  for (int i = 0; i < 8; ++i) {
    if (i == 0) {
      w.bit(1);
      // Deltas add up from a start value of 8: 13, 14 and so on to 28. No value hits 0, so all 16
      // codes are present and have to be read.
      for (int j = 0; j < 16; ++j) w.se(j == 0 ? 5 : 1);
    } else if (i == 6) {
      w.bit(1).se(-8);  // next becomes 0: the rest of the list is implied
    } else {
      w.bit(0);
    }
  }
  // A scaling list read one bit too short or too long would shift these fields, so (79 + 1) x 16 =
  // 1280 and (44 + 1) x 16 = 720 show that the lists were skipped exactly.
  w.ue(0).ue(0).ue(0).ue(1).bit(0).ue(79).ue(44).bit(1).bit(1).bit(0);
  auto r = parse_h264_sps(w.finish());
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r->width, 1280u);
  EXPECT_EQ(r->height, 720u);
}

TEST(H265Sps, RealSamples) {
  struct Case {
    const char* hex;
    std::uint32_t width, height;
  } cases[] = {
      {"42010101600000030090000003000003005da00280802d165959a4932bc05a020000030002000003003210", 1280, 720},
      {"420101016000000300900000030000030078a003c08010e596566924caf0168080000003008000000c84", 1920, 1080},
      // 1918x1078 shown, coded as 1920x1080 with a conformance window.
      {"420101016000000300900000030000030078a003c08010e75596566924caf0168080000003008000000c84", 1920, 1080},
  };
  for (const auto& c : cases) {
    auto r = parse_h265_sps(from_hex(c.hex));
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(*r, (PictureSize{c.width, c.height}));
  }
}

std::vector<std::uint8_t> h265_sps(std::uint32_t sub_layers_minus1, bool window, bool truncate_window) {
  BitWriter w({0x42, 0x01});
  w.bits(0, 4).bits(sub_layers_minus1, 3).bit(1);
  w.bits(0x01, 8).bits(0x60000000, 32).bits(0x900000000000ull, 48).bits(93, 8);  // general PTL
  // Two flags for each sub-layer say that its profile and its level follow. Padding then fills the
  // flags up to 8 pairs, but only if there is a sub-layer at all: two sub-layers need 2 x (8 - 2)
  // = 12 zero bits.
  for (std::uint32_t i = 0; i < sub_layers_minus1; ++i) w.bit(1).bit(1);
  if (sub_layers_minus1 > 0) w.bits(0, 2 * (8 - sub_layers_minus1));
  // 88 bits of profile data and 8 bits of level for each sub-layer, which the parser must pass
  // over to find the size.
  for (std::uint32_t i = 0; i < sub_layers_minus1; ++i) w.bits(0, 88).bits(0, 8);
  w.ue(0).ue(1).ue(1920).ue(1088).bit(window);
  if (window) {
    w.ue(0).ue(0).ue(0);
    // Ends the data before the bottom offset of the window, without a stop bit.
    if (truncate_window) return w.raw();
    w.ue(4);
  }
  return w.finish();
}

TEST(H265Sps, SubLayersAndWindow) {
  for (std::uint32_t layers : {0u, 1u, 2u}) {
    auto r = parse_h265_sps(h265_sps(layers, true, false));
    ASSERT_TRUE(r.ok()) << layers << ": " << r.error().to_string();
    // The window would take 4 x 2 = 8 lines off, yet 1088 is expected: H.265 sizes are reported as
    // coded, unlike the cropped H.264 ones. The window is still read, so a set that ends inside it
    // fails.
    EXPECT_EQ(*r, (PictureSize{1920, 1088})) << layers;
  }
  auto cut = parse_h265_sps(h265_sps(0, true, true));
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().to_string(), "Parse error: unexpected end of SPS data");
  auto short_sps = parse_h265_sps(std::vector<std::uint8_t>{0x42, 0x01, 0x01});
  ASSERT_FALSE(short_sps.ok());
  EXPECT_EQ(short_sps.error().to_string(), "Parse error: HEVC SPS data too short");
}

TEST(Sps, RemoveEmulationPrevention) {
  EXPECT_EQ(remove_emulation_prevention(from_hex("670000030100000300")), from_hex("67000001000000"));
  // A dropped 03 restarts the count of zeros. The single 00 behind it is not enough to make the
  // second 03 an escape byte, so that one stays.
  EXPECT_EQ(remove_emulation_prevention(from_hex("0000030003")), from_hex("00000003"));
  EXPECT_EQ(remove_emulation_prevention(from_hex("000003")), from_hex("0000"));
}

TEST(Sps, AvcConfigResolution) {
  const auto sps = from_hex("67640028acd940780227e5c044000003000400000300c83c60c658");
  const auto pps = from_hex("68ebe3cb22c0");
  const Bytes record = build_avc_decoder_config(sps, pps);
  EXPECT_EQ(avc_config_resolution(record), (PictureSize{1920, 1080}));
  std::vector<std::uint8_t> flv = {0x17, 0x00, 0x00, 0x00, 0x00};
  flv.insert(flv.end(), record.begin(), record.end());
  EXPECT_EQ(avc_config_resolution(flv), (PictureSize{1920, 1080}));
  // This record holds an SPS of three bytes, too short to parse. The result is 0 x 0, the same as
  // for a record without an SPS, so callers have to test for a zero size and get no error.
  EXPECT_EQ(avc_config_resolution(from_hex("0164001fffe10003670000")), (PictureSize{0, 0}));
  EXPECT_EQ(avc_config_resolution(from_hex("01")), (PictureSize{0, 0}));
}

}  // namespace
}  // namespace ostrivel::codec
