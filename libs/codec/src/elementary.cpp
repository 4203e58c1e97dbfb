/*
 * Converts AAC, H.264 and H.265 data between its container forms. For audio, the two-byte
 * AudioSpecificConfig and the ADTS header both map to AacConfig, and an ADTS buffer is sliced into
 * raw frames. For video, parameter sets are pulled out of a decoder configuration record, and
 * AnnexBWriter lists the byte spans that make up one access unit. The writer remembers parameter
 * sets from call to call, so it needs the frames in stream order.
 */
#include "codec/elementary.hpp"

#include "codec/nal.hpp"

namespace ostrivel::codec {
namespace {

constexpr std::uint32_t kAacRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                         22050, 16000, 12000, 11025, 8000,  7350};
constexpr std::uint8_t kStartCode[4] = {0, 0, 0, 1};

}  // namespace

std::uint32_t AacConfig::sample_rate() const { return frequency_index < 13 ? kAacRates[frequency_index] : 0; }

std::array<std::uint8_t, 2> AacConfig::audio_specific_config() const {
  // The frequency index straddles the two bytes. Object type 2, index 4 and channel configuration
  // 2 give 0x12 0x10.
  return {static_cast<std::uint8_t>((object_type << 3) | (frequency_index >> 1)),
          static_cast<std::uint8_t>(((frequency_index & 1) << 7) | ((channel_config & 0x0F) << 3))};
}

std::optional<AacConfig> parse_aac_config(std::span<const std::uint8_t> asc) {
  if (asc.size() < 2) return std::nullopt;
  AacConfig c;
  c.object_type = asc[0] >> 3;
  c.frequency_index = static_cast<std::uint8_t>(((asc[0] & 7) << 1) | (asc[1] >> 7));
  c.channel_config = (asc[1] >> 3) & 0x0F;
  // Object type 31 and index 15 announce extra fields that shift the later bits, so the fixed
  // positions read above would not hold.
  if (c.object_type == 0 || c.object_type == 31 || c.frequency_index > 12) return std::nullopt;
  return c;
}

std::array<std::uint8_t, 7> adts_header(const AacConfig& cfg, std::size_t payload_len) {
  // The length field counts the 7 header bytes as well and is 13 bits wide.
  const std::size_t len = payload_len + 7;
  // ADTS carries the profile in two bits: object types above 4 are written as their LC base.
  const std::uint8_t profile = static_cast<std::uint8_t>(cfg.object_type >= 1 && cfg.object_type <= 4 ? cfg.object_type - 1 : 1);
  // The length is spread over three bytes. A payload of 100 gives 107, which puts 0 in the low
  // bits of the fourth byte, 13 in the fifth and 3 in the top bits of the sixth.
  return {0xFF,
          0xF1,
          static_cast<std::uint8_t>((profile << 6) | ((cfg.frequency_index & 0x0F) << 2) | ((cfg.channel_config >> 2) & 1)),
          static_cast<std::uint8_t>(((cfg.channel_config & 3) << 6) | ((len >> 11) & 3)),
          static_cast<std::uint8_t>(len >> 3),
          static_cast<std::uint8_t>(((len & 7) << 5) | 0x1F),
          0xFC};
}

// The mask checks the sync and layer bits and ignores the version bit and the CRC flag, so headers
// with and without a CRC match.
bool has_adts_header(std::span<const std::uint8_t> d) { return d.size() >= 7 && d[0] == 0xFF && (d[1] & 0xF6) == 0xF0; }

std::vector<AdtsFrame> split_adts(const Bytes& data) {
  std::vector<AdtsFrame> out;
  std::size_t pos = 0;
  const std::size_t n = data.size();
  while (n - pos >= 7) {
    const std::uint8_t* h = data.data() + pos;
    if (h[0] != 0xFF || (h[1] & 0xF6) != 0xF0) break;
    const bool crc = (h[1] & 1) == 0;
    const std::size_t head = crc ? 9 : 7;
    const std::size_t len = (static_cast<std::size_t>(h[3] & 3) << 11) | (std::size_t{h[4]} << 3) | (h[5] >> 5);
    // A length below the header size would make the slice run backwards; one beyond the buffer is
    // a cut-off frame. Either ends the split, and the frames found so far are returned.
    if (len < head || len > n - pos) break;
    AdtsFrame f;
    f.config.object_type = static_cast<std::uint8_t>((h[2] >> 6) + 1);
    f.config.frequency_index = (h[2] >> 2) & 0x0F;
    f.config.channel_config = static_cast<std::uint8_t>(((h[2] & 1) << 2) | (h[3] >> 6));
    if (f.config.frequency_index > 12) break;
    f.raw = data.slice(pos + head, pos + len);
    out.push_back(std::move(f));
    pos += len;
  }
  return out;
}

// H.265 has a VPS (32) besides its SPS (33) and PPS (34); H.264 has SPS 7 and PPS 8. Every codec
// other than H265 is judged by the H.264 numbers.
bool is_parameter_set(VideoCodec codec, std::uint8_t h) {
  if (codec == VideoCodec::H265) {
    const auto t = h265_nal_type(h);
    return t == 32 || t == 33 || t == 34;
  }
  const auto t = h264_nal_type(h);
  return t == 7 || t == 8;
}

bool is_access_unit_delimiter(VideoCodec codec, std::uint8_t h) {
  return codec == VideoCodec::H265 ? h265_nal_type(h) == 35 : h264_nal_type(h) == 9;
}

VideoParameterSets parameter_sets_from_record(VideoCodec codec, std::span<const std::uint8_t> d) {
  VideoParameterSets out;
  if (codec != VideoCodec::H265) {
    auto avc = parse_avc_decoder_config(d);
    out.sps = std::move(avc.sps);
    out.pps = std::move(avc.pps);
    return out;
  }
  // A bare record begins with configurationVersion 1; anything else carries an FLV tag header.
  if (!d.empty() && d[0] != 1 && d.size() > 5) d = d.subspan(5);
  // The fixed part takes 22 bytes and the array count is the byte after it. A truncated record
  // yields the sets read up to the cut.
  if (d.size() < 23) return out;
  std::size_t pos = 22;
  const std::size_t arrays = d[pos++];
  for (std::size_t a = 0; a < arrays; ++a) {
    if (d.size() - pos < 3) break;
    const std::uint8_t type = d[pos] & 0x3F;
    const std::size_t count = (std::size_t{d[pos + 1]} << 8) | d[pos + 2];
    pos += 3;
    for (std::size_t i = 0; i < count; ++i) {
      if (d.size() - pos < 2) return out;
      const std::size_t len = (std::size_t{d[pos]} << 8) | d[pos + 1];
      pos += 2;
      if (d.size() - pos < len) return out;
      Bytes unit = Bytes::copy_from(d.data() + pos, len);
      pos += len;
      // The first unit of each kind wins and later ones are dropped.
      if (type == 32 && !out.vps) out.vps = std::move(unit);
      else if (type == 33 && !out.sps) out.sps = std::move(unit);
      else if (type == 34 && !out.pps) out.pps = std::move(unit);
    }
  }
  return out;
}

// The result borrows from prefix_, pieces_ and the units' own bytes, so it must be used before the
// next call and while those bytes are alive.
std::span<const std::span<const std::uint8_t>> AnnexBWriter::access_unit(VideoCodec codec, const NalUnitList& units,
                                                                         bool keyframe) {
  prefix_.clear();
  pieces_.clear();
  static constexpr std::uint8_t kAudH264[] = {0, 0, 0, 1, 0x09, 0xF0};
  static constexpr std::uint8_t kAudH265[] = {0, 0, 0, 1, 0x46, 0x01, 0x50};
  if (codec == VideoCodec::H265) prefix_.insert(prefix_.end(), std::begin(kAudH265), std::end(kAudH265));
  else prefix_.insert(prefix_.end(), std::begin(kAudH264), std::end(kAudH264));

  // Parameter sets found in the frame replace the stored ones; a key frame without its own gets
  // the stored ones in front, so every segment and every late joiner can start decoding there.
  bool own_sps = false;
  for (const auto& u : units) {
    if (u.empty() || !is_parameter_set(codec, u[0])) continue;
    own_sps = true;
    const std::uint8_t t = codec == VideoCodec::H265 ? h265_nal_type(u[0]) : h264_nal_type(u[0]);
    if (codec == VideoCodec::H265) {
      if (t == 32) params_.vps = u;
      else if (t == 33) params_.sps = u;
      else params_.pps = u;
    } else {
      if (t == 7) params_.sps = u;
      else params_.pps = u;
    }
  }
  if (keyframe && !own_sps) {
    for (const auto* ps : {&params_.vps, &params_.sps, &params_.pps}) {
      if (!*ps) continue;
      prefix_.insert(prefix_.end(), std::begin(kStartCode), std::end(kStartCode));
      prefix_.insert(prefix_.end(), (*ps)->begin(), (*ps)->end());
    }
  }
  // This span is taken only after the last insert, since a growing prefix_ could move its bytes
  // and leave the span dangling.
  pieces_.emplace_back(prefix_.data(), prefix_.size());
  for (const auto& u : units) {
    // The prefix already opens with a delimiter, so one that came with the frame is left out.
    if (u.empty() || is_access_unit_delimiter(codec, u[0])) continue;
    pieces_.emplace_back(kStartCode, 4);
    pieces_.emplace_back(u.data(), u.size());
  }
  return pieces_;
}

}  // namespace ostrivel::codec
