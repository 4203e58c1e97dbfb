#pragma once
// H.264 / H.265 NAL units: splitting the AVCC and Annex-B layouts, and the
// avcC / hvcC decoder configuration records.
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "codec/bytes.hpp"
#include "codec/duration.hpp"
#include "codec/frame.hpp"
#include "codec/media_error.hpp"

namespace ostrivel::codec {

struct H264ParameterSets {
  std::optional<Bytes> sps;
  std::optional<Bytes> pps;
  friend bool operator==(const H264ParameterSets&, const H264ParameterSets&) = default;
};
struct H265ParameterSets {
  std::optional<Bytes> vps;
  std::optional<Bytes> sps;
  std::optional<Bytes> pps;
  friend bool operator==(const H265ParameterSets&, const H265ParameterSets&) = default;
};
using ParameterSets = std::variant<H264ParameterSets, H265ParameterSets>;

// What a split fills; senders keep one per stream so that the parameter sets
// seen last carry over frames that have none.
struct NalFrame {
  NalUnitList nal_units;                      // replaced by every split
  std::optional<ParameterSets> codec_context;  // replaced only when a split finds a parameter set
  Duration pts;                               // set by the caller, untouched by the splitters
  Duration dts;
  bool keyframe = false;
};

// NAL unit types.
inline std::uint8_t h264_nal_type(std::uint8_t header) { return header & 0x1F; }
inline std::uint8_t h265_nal_type(std::uint8_t header) { return (header >> 1) & 0x3F; }
inline bool is_h265_irap_type(std::uint8_t t) { return t >= 16 && t <= 21; }

using VoidBitstreamResult = Result<void, BitstreamError>;

// Units with a 4-byte big-endian length each. Zero-length units are skipped,
// fewer than 4 trailing bytes are ignored. On failure nal_units keeps the
// units split so far.
VoidBitstreamResult split_avcc_nalus(VideoCodec codec, std::span<const std::uint8_t> data, NalFrame& frame);
VoidBitstreamResult split_avcc_nalus(VideoCodec codec, const Bytes& data, NalFrame& frame);
// Units separated by 00 00 01 / 00 00 00 01 start codes.
VoidBitstreamResult split_annexb_nalus(VideoCodec codec, std::span<const std::uint8_t> data, NalFrame& frame);
VoidBitstreamResult split_annexb_nalus(VideoCodec codec, const Bytes& data, NalFrame& frame);
// The units between start codes (copies; emulation-prevention bytes kept).
// Data without a start code and at least 4 bytes long is one unit.
NalUnitList scan_annexb_units(std::span<const std::uint8_t> data);
// The same, returning slices of `data` instead of copies.
NalUnitList scan_annexb_units(const Bytes& data);

struct AvcParameterSets {
  std::optional<Bytes> sps;
  std::optional<Bytes> pps;
};
// Reads an avcC record, optionally preceded by the 5-byte FLV video tag
// header (17 00 ...). Short or damaged input gives missing sets.
AvcParameterSets parse_avc_decoder_config(std::span<const std::uint8_t> data);

// avcC with one SPS and one PPS (lengthSizeMinusOne 3).
Bytes build_avc_decoder_config(std::span<const std::uint8_t> sps, std::span<const std::uint8_t> pps);
// hvcC with one VPS, SPS and PPS array (lengthSizeMinusOne 3).
Bytes build_hevc_decoder_config(std::span<const std::uint8_t> vps, std::span<const std::uint8_t> sps,
                                std::span<const std::uint8_t> pps);

// The 33-bit 90 kHz time stamp of a 5-byte PES PTS/DTS field.
std::uint64_t parse_pes_timestamp(std::span<const std::uint8_t, 5> b);

}  // namespace ostrivel::codec
