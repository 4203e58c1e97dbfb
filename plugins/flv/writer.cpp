/*
 * Serialises FLV byte by byte in big-endian order. The stream header comes first, then each tag is
 * built whole in memory: an 11-byte tag header, a short codec header, the body, and a trailing
 * size that lets a reader step backwards. The tag writers keep nothing between calls; only the
 * stream header writer reads and updates the state. Sizes are cut to 24 bits in the tag header, so
 * callers must bound the body beforehand.
 */
#include "flv/writer.hpp"

namespace plugin_flv {
namespace {

void put_u24(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>((v >> 16) & 0xFF));
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
  out.push_back(static_cast<char>(v & 0xFF));
}

void put_u32(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>((v >> 24) & 0xFF));
  put_u24(out, v & 0xFFFFFF);
}

void put_tag_header(std::string& out, std::uint8_t type, std::uint32_t data_size, std::uint32_t timestamp_ms) {
  out.push_back(static_cast<char>(type));
  put_u24(out, data_size);
  // The timestamp is split: the low 24 bits first, then the top 8 bits as an extension byte.
  // 0x01020304 is written as 02 03 04 01.
  put_u24(out, timestamp_ms & 0xFFFFFF);
  out.push_back(static_cast<char>((timestamp_ms >> 24) & 0xFF));
  put_u24(out, 0);
}

}  // namespace

std::string flv_write_header(FlvWriterState& state) {
  std::string out = "FLV";
  out.push_back(1);
  // Audio adds 4 and video adds 1, so a stream with both tracks is flagged 5.
  out.push_back(static_cast<char>((state.has_audio ? 4 : 0) + (state.has_video ? 1 : 0)));
  // The header's own length, 3 + 1 + 1 + 4 = 9 bytes, then a zero because no tag comes before the
  // first one.
  put_u32(out, 9);
  put_u32(out, 0);
  state.header_written = true;
  return out;
}

std::string flv_write_video_tag(FlvWriterState& /*state*/, std::uint32_t timestamp_ms, bool keyframe,
                                bool sequence_header, std::int32_t composition_ms, std::string_view body,
                                FlvVideoCodec codec) {
  std::string header;
  const std::uint8_t frame_type = keyframe ? 1 : 2;
  // Keeps the two's complement low 24 bits, so -40 ms becomes 0xFFFFD8.
  const auto cts = static_cast<std::uint32_t>(composition_ms) & 0xFFFFFF;
  if (codec == FlvVideoCodec::Avc) {
    header.push_back(static_cast<char>(frame_type << 4 | 7));
    header.push_back(sequence_header ? 0 : 1);
    put_u24(header, cts);
  } else {
    // Extended header: packet type 0 = sequence start, 1 = coded frames (HEVC carries a composition
    // time there; AV1 has none).
    const std::uint8_t packet_type = sequence_header ? 0 : 1;
    // The top bit marks the extended form: a keyframe sequence start gives 0x90, an inter frame
    // with coded data 0xA2 >> 0 with packet type 1 gives 0xA1.
    header.push_back(static_cast<char>(0x80 | frame_type << 4 | packet_type));
    header.append(codec == FlvVideoCodec::Hevc ? "hvc1" : "av01");
    if (codec == FlvVideoCodec::Hevc && !sequence_header) put_u24(header, cts);
  }
  const auto data_size = static_cast<std::uint32_t>(header.size() + body.size());
  std::string out;
  out.reserve(11 + data_size + 4);
  put_tag_header(out, 9, data_size, timestamp_ms);
  out += header;
  out.append(body);
  put_u32(out, data_size + 11);
  return out;
}

std::string flv_write_audio_tag(FlvWriterState& /*state*/, std::uint32_t timestamp_ms, bool sequence_header,
                                std::string_view body, std::uint8_t sound_format, bool stereo) {
  std::string header;
  switch (sound_format) {
    case kSoundFormatMp3: header.push_back(0x2E); break;
    case kSoundFormatG711A: header.push_back(0x06); break;
    case kSoundFormatG711U: header.push_back(0x08); break;
    default:
      header.push_back(static_cast<char>(stereo ? 0xAF : 0xAE));
      header.push_back(sequence_header ? 0 : 1);
      break;
  }
  const auto data_size = static_cast<std::uint32_t>(header.size() + body.size());
  std::string out;
  out.reserve(11 + data_size + 4);
  put_tag_header(out, 8, data_size, timestamp_ms);
  out += header;
  out.append(body);
  put_u32(out, data_size + 11);
  return out;
}

unsigned aac_config_channels(std::string_view asc) {
  if (asc.size() < 2) return 0;
  const auto b0 = static_cast<std::uint8_t>(asc[0]);
  const auto b1 = static_cast<std::uint8_t>(asc[1]);
  // 5 bits object type, 4 bits frequency index (15 = explicit 24-bit rate), then 4 bits channels.
  if (((b1 >> 7) | ((b0 & 0x07) << 1)) == 15) {
    if (asc.size() < 5) return 0;
    const auto b4 = static_cast<std::uint8_t>(asc[4]);
    return (b4 >> 3) & 0x0F;
  }
  return (b1 >> 3) & 0x0F;
}

}  // namespace plugin_flv
