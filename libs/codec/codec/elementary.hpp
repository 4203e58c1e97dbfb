#pragma once
// Elementary-stream framing between the stored frame forms and transport streams: ADTS headers for
// AAC, Annex-B access units with delimiter and parameter sets for H.264/H.265, and reading the
// parameter sets back out of decoder configuration records.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "codec/bytes.hpp"
#include "codec/frame.hpp"

namespace ostrivel::codec {

// The fields of an AudioSpecificConfig an ADTS header carries.
struct AacConfig {
  std::uint8_t object_type = 2;  // AAC LC
  std::uint8_t frequency_index = 4;  // 44100 Hz
  std::uint8_t channel_config = 2;
  std::uint32_t sample_rate() const;
  // The 2-byte AudioSpecificConfig.
  std::array<std::uint8_t, 2> audio_specific_config() const;
  friend bool operator==(const AacConfig&, const AacConfig&) = default;
};

// Reads the first two bytes of an AudioSpecificConfig; none when too short or the rate index is
// escaped (explicit rates cannot be carried in ADTS).
std::optional<AacConfig> parse_aac_config(std::span<const std::uint8_t> asc);
// The 7-byte ADTS header (no CRC) of one raw AAC frame of `payload_len` bytes.
std::array<std::uint8_t, 7> adts_header(const AacConfig& cfg, std::size_t payload_len);
// True when the bytes already begin with an ADTS sync word.
bool has_adts_header(std::span<const std::uint8_t> data);

// One AAC frame found in an ADTS byte stream: its raw bytes (a slice of the input) and the
// configuration its header announces.
struct AdtsFrame {
  Bytes raw;
  AacConfig config;
};
// Splits an ADTS byte stream into frames; stops at the first damaged header.
std::vector<AdtsFrame> split_adts(const Bytes& data);

// Parameter sets of a video stream, each a NAL unit with its header and without start code.
struct VideoParameterSets {
  std::optional<Bytes> vps;  // H.265 only
  std::optional<Bytes> sps;
  std::optional<Bytes> pps;
  bool complete(VideoCodec c) const { return sps && pps && (c != VideoCodec::H265 || vps); }
  friend bool operator==(const VideoParameterSets&, const VideoParameterSets&) = default;
};
// From an avcC or hvcC record (an FLV video tag header of 5 bytes in front is skipped).
VideoParameterSets parameter_sets_from_record(VideoCodec codec, std::span<const std::uint8_t> record);
bool is_parameter_set(VideoCodec codec, std::uint8_t nal_header);
bool is_access_unit_delimiter(VideoCodec codec, std::uint8_t nal_header);

// Builds Annex-B access units for transport streams. Each unit starts with an access unit
// delimiter; key frames carry the stream's parameter sets in front unless the frame has its own.
// The byte pieces stay valid until the next call.
class AnnexBWriter {
 public:
  void set_parameter_sets(VideoParameterSets ps) { params_ = std::move(ps); }
  const VideoParameterSets& parameter_sets() const { return params_; }
  // The pieces of one access unit, ready for a gathered PES write.
  std::span<const std::span<const std::uint8_t>> access_unit(VideoCodec codec, const NalUnitList& units, bool keyframe);

 private:
  VideoParameterSets params_;
  std::vector<std::uint8_t> prefix_;  // delimiter and parameter sets
  std::vector<std::span<const std::uint8_t>> pieces_;
};

}  // namespace ostrivel::codec
