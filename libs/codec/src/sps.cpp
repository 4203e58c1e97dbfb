/*
 * Reads H.264 and H.265 sequence parameter sets for the picture size and the frame reorder depth.
 * remove_emulation_prevention first strips the stuffing bytes from the NAL unit, then BitReader
 * walks the result from just behind the fixed bytes. Many fields have variable length, so the
 * parsers must read or skip each one in bitstream order: one field missed shifts all that follow.
 * A failed read ends the parse, as an error in the two size parsers and as an empty optional in
 * the reorder functions.
 */
#include "codec/sps.hpp"

#include "codec/nal.hpp"

namespace ostrivel::codec {
namespace {

BitstreamError parse_error(const char* text) { return BitstreamError::parse_error(text); }

// Reads an RBSP most significant bit first.
class BitReader {
 public:
  // Holds only a view, so the RBSP must outlive the reader; byte is where reading starts.
  BitReader(std::span<const std::uint8_t> d, std::size_t byte) : d_(d), byte_(byte) {}

  bool bit(std::uint32_t& out) {
    if (byte_ >= d_.size()) return false;
    out = (d_[byte_] >> (7 - bit_)) & 1u;
    if (++bit_ == 8) {
      bit_ = 0;
      ++byte_;
    }
    return true;
  }
  bool skip(std::size_t n) {
    std::uint32_t b;
    for (std::size_t i = 0; i < n; ++i) {
      if (!bit(b)) return false;
    }
    return true;
  }
  // Unsigned exp-Golomb. Sets overflow_ on 32 or more leading zeros.
  bool ue(std::uint32_t& out) {
    // Counts zeros up to the first 1, then reads as many bits into v; the result is 2^zeros - 1 +
    // v. Bits 00101 give two zeros and v = 1, so 3 + 1 = 4. With at most 31 zeros the largest
    // result is 2^32 - 2, which still fits.
    int zeros = 0;
    std::uint32_t b = 0;
    for (;;) {
      if (!bit(b)) return false;
      if (b) break;
      if (++zeros >= 32) {
        overflow_ = true;
        return false;
      }
    }
    std::uint32_t v = 0;
    for (int i = 0; i < zeros; ++i) {
      if (!bit(b)) return false;
      v = (v << 1) | b;
    }
    out = static_cast<std::uint32_t>((std::uint64_t{1} << zeros) - 1 + v);
    return true;
  }
  bool se(std::int64_t& out) {
    std::uint32_t k;
    if (!ue(k)) return false;
    // Odd codes are positive, even ones negative or zero: 1, 2, 3, 4 become 1, -1, 2, -2.
    out = (k & 1) ? static_cast<std::int64_t>((std::uint64_t{k} + 1) / 2) : -static_cast<std::int64_t>(k / 2);
    return true;
  }
  BitstreamError error() const { return parse_error(overflow_ ? "exp-golomb overflow" : "unexpected end of SPS data"); }

 private:
  std::span<const std::uint8_t> d_;
  std::size_t byte_;
  int bit_ = 0;
  bool overflow_ = false;
};

bool has_chroma_info(std::uint32_t profile) {
  switch (profile) {
    case 44: case 83: case 86: case 100: case 110: case 118: case 122: case 128: case 134: case 138: case 139:
    case 244:
      return true;
    default:
      return false;
  }
}

bool skip_scaling_list(BitReader& r, int size) {
  std::int64_t last = 8, next = 8;
  for (int j = 0; j < size; ++j) {
    // Once next is 0 the list holds no more deltas, and the loop runs on without reading.
    if (next != 0) {
      std::int64_t delta;
      if (!r.se(delta)) return false;
      // Wraps into 0 to 255; adding 256 is needed because % keeps the sign in C++. last 8 with
      // delta -10 gives -2, then 254.
      next = ((last + delta) % 256 + 256) % 256;
    }
    if (next != 0) last = next;
  }
  return true;
}

bool skip_hrd_parameters(BitReader& r) {
  std::uint32_t cpb_cnt_minus1 = 0, v = 0;
  if (!r.ue(cpb_cnt_minus1) || cpb_cnt_minus1 > 31 || !r.skip(8)) return false;
  for (std::uint32_t i = 0; i <= cpb_cnt_minus1; ++i) {
    if (!r.ue(v) || !r.ue(v) || !r.skip(1)) return false;
  }
  return r.skip(20);
}

// The VUI after the SPS's frame cropping: only its bitstream restriction is of interest.
std::optional<std::uint32_t> vui_max_num_reorder_frames(BitReader& r) {
  // r must stand just behind the cropping fields. An absent VUI, an absent restriction and a
  // cut-off read all give nullopt, so a caller can't tell them apart.
  std::uint32_t flag = 0, v = 0;
  if (!r.bit(flag) || !flag) return std::nullopt;  // vui_parameters_present_flag
  if (!r.bit(flag)) return std::nullopt;           // aspect_ratio_info_present_flag
  if (flag) {
    std::uint32_t idc = 0;
    for (int i = 0; i < 8; ++i) {
      if (!r.bit(v)) return std::nullopt;
      idc = (idc << 1) | v;
    }
    if (idc == 255 && !r.skip(32)) return std::nullopt;
  }
  if (!r.bit(flag)) return std::nullopt;  // overscan_info_present_flag
  if (flag && !r.skip(1)) return std::nullopt;
  if (!r.bit(flag)) return std::nullopt;  // video_signal_type_present_flag
  if (flag) {
    if (!r.skip(4) || !r.bit(flag)) return std::nullopt;
    if (flag && !r.skip(24)) return std::nullopt;
  }
  if (!r.bit(flag)) return std::nullopt;  // chroma_loc_info_present_flag
  if (flag && (!r.ue(v) || !r.ue(v))) return std::nullopt;
  if (!r.bit(flag)) return std::nullopt;  // timing_info_present_flag
  if (flag && !r.skip(65)) return std::nullopt;
  std::uint32_t nal_hrd = 0, vcl_hrd = 0;
  if (!r.bit(nal_hrd) || (nal_hrd && !skip_hrd_parameters(r))) return std::nullopt;
  if (!r.bit(vcl_hrd) || (vcl_hrd && !skip_hrd_parameters(r))) return std::nullopt;
  if ((nal_hrd || vcl_hrd) && !r.skip(1)) return std::nullopt;  // low_delay_hrd_flag
  if (!r.skip(1) || !r.bit(flag) || !flag) return std::nullopt;  // pic_struct, bitstream_restriction
  std::uint32_t reorder = 0;
  // After one flag, four values come before the reorder count; nothing behind it is needed.
  if (!r.skip(1) || !r.ue(v) || !r.ue(v) || !r.ue(v) || !r.ue(v) || !r.ue(reorder)) return std::nullopt;
  return reorder;
}

}  // namespace

std::vector<std::uint8_t> remove_emulation_prevention(std::span<const std::uint8_t> d) {
  std::vector<std::uint8_t> out;
  out.reserve(d.size());
  std::size_t i = 0;
  while (i < d.size()) {
    // Copying both zeros and stepping over the 03 makes the zero count start afresh: 00 00 03 00
    // 00 03 01 becomes 00 00 00 00 01. A 00 00 03 at the very end loses its 03 too.
    if (i + 2 < d.size() && d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 3) {
      out.push_back(0);
      out.push_back(0);
      i += 3;
    } else {
      out.push_back(d[i++]);
    }
  }
  return out;
}

// sps starts with the NAL header byte, without a start code, which puts the profile at byte 1. The
// length is checked again after stripping, since that may leave fewer than 4 bytes.
Result<H264SpsInfo, BitstreamError> parse_h264_sps(std::span<const std::uint8_t> sps) {
  if (sps.size() < 4) return Err{parse_error("SPS data too short")};
  const auto rbsp = remove_emulation_prevention(sps);
  if (rbsp.size() < 4) return Err{parse_error("unexpected end of SPS data")};
  H264SpsInfo info;
  info.profile_idc = rbsp[1];
  info.constraint_flags = rbsp[2];
  info.level_idc = rbsp[3];
  BitReader r(rbsp, 4);
  std::uint32_t v = 0, flag = 0;
  std::int64_t s = 0;
  std::uint32_t chroma_format_idc = 1;
  std::uint32_t separate_colour_plane = 0;
  if (!r.ue(v)) return Err{r.error()};  // seq_parameter_set_id
  if (has_chroma_info(info.profile_idc)) {
    if (!r.ue(chroma_format_idc)) return Err{r.error()};
    if (chroma_format_idc == 3 && !r.bit(separate_colour_plane)) return Err{r.error()};
    if (!r.ue(v) || !r.ue(v) || !r.bit(flag)) return Err{r.error()};  // bit depths, transform bypass
    std::uint32_t matrix = 0;
    if (!r.bit(matrix)) return Err{r.error()};
    if (matrix) {
      const int lists = chroma_format_idc == 3 ? 12 : 8;
      for (int i = 0; i < lists; ++i) {
        std::uint32_t present = 0;
        if (!r.bit(present)) return Err{r.error()};
        if (present && !skip_scaling_list(r, i < 6 ? 16 : 64)) return Err{r.error()};
      }
    }
  }
  if (!r.ue(v)) return Err{r.error()};  // log2_max_frame_num_minus4
  std::uint32_t poc_type = 0;
  if (!r.ue(poc_type)) return Err{r.error()};
  if (poc_type == 0) {
    if (!r.ue(v)) return Err{r.error()};
  } else if (poc_type == 1) {
    std::uint32_t cycle = 0;
    if (!r.bit(flag) || !r.se(s) || !r.se(s) || !r.ue(cycle)) return Err{r.error()};
    // cycle comes from the data, but each se reads at least one bit, so the loop ends with the
    // data at the latest.
    for (std::uint32_t i = 0; i < cycle; ++i) {
      if (!r.se(s)) return Err{r.error()};
    }
  }
  if (!r.ue(v) || !r.bit(flag)) return Err{r.error()};  // max_num_ref_frames, gaps flag
  std::uint32_t w_mbs = 0, h_units = 0;
  if (!r.ue(w_mbs) || !r.ue(h_units)) return Err{r.error()};
  std::uint32_t frame_mbs_only = 0;
  if (!r.bit(frame_mbs_only)) return Err{r.error()};
  if (!frame_mbs_only && !r.bit(flag)) return Err{r.error()};  // mb_adaptive_frame_field_flag
  if (!r.bit(flag)) return Err{r.error()};                       // direct_8x8_inference_flag
  std::uint32_t cropping = 0;
  if (!r.bit(cropping)) return Err{r.error()};
  if (cropping) {
    if (!r.ue(info.crop_left) || !r.ue(info.crop_right) || !r.ue(info.crop_top) || !r.ue(info.crop_bottom))
      return Err{r.error()};
  }
  info.width_in_mbs = static_cast<std::uint32_t>(std::uint64_t{w_mbs} + 1);
  info.height_in_map_units = static_cast<std::uint32_t>(std::uint64_t{h_units} + 1);

  // Crop offsets count in chroma sample units: SubWidthC / SubHeightC for the
  // chroma format, doubled vertically for field-coded pictures; monochrome and
  // separately coded colour planes count single luma samples horizontally.
  std::uint64_t unit_x = 1, unit_y = 1;
  if (chroma_format_idc != 0 && !separate_colour_plane) {
    unit_x = chroma_format_idc == 3 ? 1 : 2;
    unit_y = chroma_format_idc == 1 ? 2 : 1;
  }
  // frame_mbs_only is 0 or 1, so the factor is 2 for field coding. Frame-only 1080p in 4:2:0: 68 *
  // 16 = 1088 high, and crop_bottom 4 in units of 2 takes off 8, leaving 1080. Field-coded: 2 * 34
  // * 16 = 1088, and crop_bottom 2 in units of 4 gives the same.
  unit_y *= 2 - frame_mbs_only;
  const std::uint64_t coded_w = (std::uint64_t{w_mbs} + 1) * 16;
  const std::uint64_t coded_h = (2 - frame_mbs_only) * (std::uint64_t{h_units} + 1) * 16;
  const std::uint64_t crop_w = unit_x * (std::uint64_t{info.crop_left} + info.crop_right);
  const std::uint64_t crop_h = unit_y * (std::uint64_t{info.crop_top} + info.crop_bottom);
  // The first two tests come before the subtractions, which are unsigned and would wrap to huge
  // values; they also rule out a size of 0.
  if (crop_w >= coded_w || crop_h >= coded_h || coded_w - crop_w > UINT32_MAX || coded_h - crop_h > UINT32_MAX)
    return Err{parse_error("SPS picture size out of range")};
  info.width = static_cast<std::uint32_t>(coded_w - crop_w);
  info.height = static_cast<std::uint32_t>(coded_h - crop_h);
  // Has to follow the cropping reads directly, as r now stands at the VUI flag. A VUI that can't
  // be read leaves this empty, and the size still counts.
  info.max_num_reorder_frames = vui_max_num_reorder_frames(r);
  return info;
}

Result<PictureSize, BitstreamError> parse_h265_sps(std::span<const std::uint8_t> sps) {
  if (sps.size() < 4) return Err{parse_error("HEVC SPS data too short")};
  const auto rbsp = remove_emulation_prevention(sps);
  if (rbsp.size() < 4) return Err{parse_error("unexpected end of SPS data")};
  // Two NAL header bytes come first in H.265; the sub-layer count is in bits 1 to 3 of byte 2. It
  // is at most 7, so the arrays of 8 are large enough.
  const std::uint32_t max_sub_layers_minus1 = (rbsp[2] >> 1) & 7;
  BitReader r(rbsp, 3);
  if (!r.skip(96)) return Err{r.error()};  // general profile_tier_level
  std::uint32_t profile_present[8] = {}, level_present[8] = {};
  for (std::uint32_t i = 0; i < max_sub_layers_minus1; ++i) {
    if (!r.bit(profile_present[i]) || !r.bit(level_present[i])) return Err{r.error()};
  }
  // The flag pairs are padded to eight when there are sub-layers: with 2 of them, 4 flag bits and
  // 12 skipped ones make 16.
  if (max_sub_layers_minus1 > 0 && !r.skip(2 * (8 - max_sub_layers_minus1))) return Err{r.error()};
  for (std::uint32_t i = 0; i < max_sub_layers_minus1; ++i) {
    if (profile_present[i] && !r.skip(88)) return Err{r.error()};
    if (level_present[i] && !r.skip(8)) return Err{r.error()};
  }
  std::uint32_t v = 0, chroma = 0, flag = 0;
  if (!r.ue(v) || !r.ue(chroma)) return Err{r.error()};
  if (chroma == 3 && !r.bit(flag)) return Err{r.error()};
  PictureSize size;
  if (!r.ue(size.width) || !r.ue(size.height)) return Err{r.error()};
  std::uint32_t window = 0;
  if (!r.bit(window)) return Err{r.error()};
  if (window) {
    for (int i = 0; i < 4; ++i) {
      if (!r.ue(v)) return Err{r.error()};
    }
  }
  return size;
}

// Walks the same fields as parse_h265_sps and then goes on, so a change to the order of reads
// there belongs here too.
std::optional<std::uint32_t> h265_sps_max_reorder(std::span<const std::uint8_t> sps) {
  if (sps.size() < 4) return std::nullopt;
  const auto rbsp = remove_emulation_prevention(sps);
  if (rbsp.size() < 4) return std::nullopt;
  const std::uint32_t max_sub_layers_minus1 = (rbsp[2] >> 1) & 7;
  BitReader r(rbsp, 3);
  if (!r.skip(96)) return std::nullopt;
  std::uint32_t profile_present[8] = {}, level_present[8] = {};
  for (std::uint32_t i = 0; i < max_sub_layers_minus1; ++i) {
    if (!r.bit(profile_present[i]) || !r.bit(level_present[i])) return std::nullopt;
  }
  if (max_sub_layers_minus1 > 0 && !r.skip(2 * (8 - max_sub_layers_minus1))) return std::nullopt;
  for (std::uint32_t i = 0; i < max_sub_layers_minus1; ++i) {
    if (profile_present[i] && !r.skip(88)) return std::nullopt;
    if (level_present[i] && !r.skip(8)) return std::nullopt;
  }
  std::uint32_t v = 0, chroma = 0, flag = 0;
  if (!r.ue(v) || !r.ue(chroma)) return std::nullopt;
  if (chroma == 3 && !r.bit(flag)) return std::nullopt;
  if (!r.ue(v) || !r.ue(v) || !r.bit(flag)) return std::nullopt;  // picture size, conformance window
  if (flag) {
    for (int i = 0; i < 4; ++i) {
      if (!r.ue(v)) return std::nullopt;
    }
  }
  if (!r.ue(v) || !r.ue(v) || !r.ue(v)) return std::nullopt;  // bit depths, log2_max_pic_order_cnt_lsb
  std::uint32_t all_layers = 0, reorder = 0;
  if (!r.bit(all_layers)) return std::nullopt;
  // When all_layers is 0 the loop runs once, for the highest sub-layer; otherwise once for each.
  // reorder is overwritten each time, so the highest sub-layer's value is returned.
  for (std::uint32_t i = all_layers ? 0 : max_sub_layers_minus1; i <= max_sub_layers_minus1; ++i) {
    if (!r.ue(v) || !r.ue(reorder) || !r.ue(v)) return std::nullopt;
  }
  return reorder;
}

// A record without an SPS and an SPS that fails to parse both give a default PictureSize; the
// parse error is not passed on.
PictureSize avc_config_resolution(std::span<const std::uint8_t> record) {
  const auto sets = parse_avc_decoder_config(record);
  if (!sets.sps) return {};
  auto info = parse_h264_sps(*sets.sps);
  if (!info) return {};
  return {info->width, info->height};
}

}  // namespace ostrivel::codec
