#pragma once
// Picture size, profile and level from H.264 / H.265 sequence parameter sets.
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "codec/media_error.hpp"

namespace ostrivel::codec {

struct H264SpsInfo {
  std::uint32_t profile_idc = 0;
  std::uint32_t constraint_flags = 0;
  std::uint32_t level_idc = 0;
  std::uint32_t width = 0;   // cropped picture size in luma samples
  std::uint32_t height = 0;
  std::uint32_t width_in_mbs = 0;
  std::uint32_t height_in_map_units = 0;
  std::uint32_t crop_left = 0;  // frame-cropping offsets as coded
  std::uint32_t crop_right = 0;
  std::uint32_t crop_top = 0;
  std::uint32_t crop_bottom = 0;
  // How many pictures may precede a picture in decoding order and follow it in output order
  // (the VUI's max_num_reorder_frames); absent when the SPS does not say.
  std::optional<std::uint32_t> max_num_reorder_frames;
  friend bool operator==(const H264SpsInfo&, const H264SpsInfo&) = default;
};

struct PictureSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const PictureSize&, const PictureSize&) = default;
};

// The SPS NAL unit with its 1-byte header.
Result<H264SpsInfo, BitstreamError> parse_h264_sps(std::span<const std::uint8_t> sps);
// The SPS NAL unit with its 2-byte header; the coded picture size
// (pic_width/height_in_luma_samples, the conformance window is not applied).
Result<PictureSize, BitstreamError> parse_h265_sps(std::span<const std::uint8_t> sps);
// The highest sub-layer's sps_max_num_reorder_pics of an H.265 SPS (with its 2-byte header).
std::optional<std::uint32_t> h265_sps_max_reorder(std::span<const std::uint8_t> sps);
// Drops the 03 of every 00 00 03.
std::vector<std::uint8_t> remove_emulation_prevention(std::span<const std::uint8_t> data);
// Picture size from an avcC record (optionally behind the 5-byte FLV video
// tag header); {0, 0} when it cannot be read.
PictureSize avc_config_resolution(std::span<const std::uint8_t> record);

}  // namespace ostrivel::codec
