/*
 * Builds FLV output as strings for the caller to write one after another: a file header, then
 * whole tags, each made of an 11-byte tag header, codec bytes, the body and a trailing size. The
 * video and audio writers differ mainly in the codec bytes. The state supplies the track flags for
 * the file header and records that it was made, but the tag writers do not consult it, so the
 * caller has to keep the order.
 */
#include "codec/flv_writer.hpp"

#include <algorithm>

namespace ostrivel::codec::flv {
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
  put_u24(out, timestamp_ms & 0xFFFFFF);
  // The top timestamp byte follows the low 24 bits: 0x01020304 is written as 02 03 04 01.
  out.push_back(static_cast<char>((timestamp_ms >> 24) & 0xFF));
  put_u24(out, 0);
}

}  // namespace

std::optional<std::uint8_t> flv_sound_format(ostrivel::codec::AudioCodec codec) {
  using ostrivel::codec::AudioCodec;
  switch (codec) {
    case AudioCodec::AAC: return kSoundFormatAac;
    case AudioCodec::MP3: return kSoundFormatMp3;
    case AudioCodec::PCMA: return kSoundFormatG711A;
    case AudioCodec::PCMU: return kSoundFormatG711U;
    // Codecs without a sound format here, such as Opus, give no value, and the caller has to
    // handle that.
    default: return std::nullopt;
  }
}

FlvVideoTime FlvVideoTime::of(ostrivel::codec::Duration pts, ostrivel::codec::Duration dts) {
  const std::uint64_t p = pts.secs * 1000 + pts.nanos / 1'000'000;
  const std::uint64_t d = dts.secs * 1000 + dts.nanos / 1'000'000;
  FlvVideoTime t;
  t.dts_ms = static_cast<std::uint32_t>(d);
  // The difference is taken in 64 bits, before dts_ms is cut to 32. With pts at 1080 ms and dts at
  // 1040 ms it is 40; a pts before dts gives 0, and the cap is the largest value a signed 24-bit
  // field can hold.
  t.composition_ms = p > d ? static_cast<std::int32_t>(std::min<std::uint64_t>(p - d, 0x7FFFFF)) : 0;
  return t;
}

std::string_view flv_video_config_record(std::string_view v) {
  if (v.size() < 5) return v;
  const auto b0 = static_cast<std::uint8_t>(v[0]);
  // Both forms have a 5-byte header: flags, packet type and a 3-byte composition time here, flags
  // and a FourCC below. Data matching neither is returned whole, as a record that is already bare.
  if ((b0 == 0x17 || b0 == 0x1C) && v[1] == 0) return v.substr(5);
  // Enhanced form: top bit set, packet type 0 (sequence start), then the FourCC.
  if ((b0 & 0x80) && (b0 & 0x0F) == 0) return v.substr(5);
  return v;
}

std::string flv_write_video_frame(FlvWriterState& state, FlvVideoTime time, bool keyframe, std::string_view body,
                                  FlvVideoCodec codec) {
  return flv_write_video_tag(state, time.dts_ms, keyframe, false, time.composition_ms, body, codec);
}

std::string flv_write_header(FlvWriterState& state) {
  std::string out = "FLV";
  out.push_back(1);
  out.push_back(static_cast<char>((state.has_audio ? 4 : 0) + (state.has_video ? 1 : 0)));
  // The header length of 9 and the zero size of the tag before the first make up the rest of the
  // 13 bytes that FlvTagReader skips.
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
  // Negative offsets keep their two's complement form in 24 bits: -40 becomes 0xFFFFD8.
  const auto cts = static_cast<std::uint32_t>(composition_ms) & 0xFFFFFF;
  if (codec == FlvVideoCodec::Avc) {
    header.push_back(static_cast<char>(frame_type << 4 | 7));
    header.push_back(sequence_header ? 0 : 1);
    put_u24(header, cts);
  } else {
    // Extended header: packet type 0 = sequence start, 1 = coded frames (HEVC carries a composition
    // time there; AV1 has none).
    const std::uint8_t packet_type = sequence_header ? 0 : 1;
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
  // The trailing size covers the tag header and data but not itself. An AVC body of 100 bytes gets
  // 5 codec bytes, so data_size is 105 and this value is 116.
  put_u32(out, data_size + 11);
  return out;
}

std::string flv_write_audio_tag(FlvWriterState& /*state*/, std::uint32_t timestamp_ms, bool sequence_header,
                                std::string_view body, std::uint8_t sound_format, bool stereo) {
  std::string header;
  switch (sound_format) {
    case kSoundFormatMp3: header.push_back(static_cast<char>(stereo ? 0x2F : 0x2E)); break;
    case kSoundFormatG711A: header.push_back(0x76); break;
    case kSoundFormatG711U: header.push_back(static_cast<char>(0x88)); break;
    // Only this branch uses sequence_header, and it also takes any sound format not listed above.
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

}  // namespace ostrivel::codec::flv
