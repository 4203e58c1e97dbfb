/*
 * Cuts H.264 and H.265 byte streams into NAL units, and reads or writes the configuration records
 * that carry parameter sets. Each framing, 4-byte length prefixes or Annex-B start codes, has one
 * template that yields [begin, end) offsets; the overloads differ in whether a unit is made with
 * copy_from or slice. The unit list then goes through fill_context, which sets the keyframe flag
 * and gathers the parameter sets. No state is kept between calls.
 */
#include "codec/nal.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <cstring>

namespace ostrivel::codec {
namespace {

std::uint32_t read_be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// First 00 00 01 at or after `from`, or npos.
std::size_t find_start_code(std::span<const std::uint8_t> d, std::size_t from) {
  const std::size_t n = d.size();
  if (n < 3) return std::string::npos;
  std::size_t i = from;
  while (i + 3 <= n) {
    // Skip quickly to the next 0x01 that could end a start code.
    const void* hit = std::memchr(d.data() + i + 2, 0x01, n - i - 2);
    if (!hit) return std::string::npos;
    const std::size_t j = static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - d.data());
    if (d[j - 1] == 0 && d[j - 2] == 0) return j - 2;
    i = j - 1;
  }
  return std::string::npos;
}

// The unit boundaries [begin, end) of an Annex-B stream.
template <typename Emit>
void scan_annexb(std::span<const std::uint8_t> d, Emit&& emit) {
  const std::size_t n = d.size();
  if (n < 4) return;
  std::size_t sc = find_start_code(d, 0);
  if (sc == std::string::npos) {
    // Without a start code the whole buffer counts as one unit, so a bare NAL unit passes through.
    emit(0, n);
    return;
  }
  // Bytes ahead of the first start code are dropped. For 00 00 00 01 67 42 00 00 00 01 68 the
  // prefix is found at 1, so start is 4; the next is at 7, and trimming the zero at 6 gives [4,
  // 6). The last unit is [10, 11).
  std::size_t start = sc + 3;
  for (;;) {
    if (n - start < 3) break;
    const std::size_t next = find_start_code(d, start);
    if (next == std::string::npos) break;
    // The zeros trimmed here are the lead byte of a 4-byte start code or padding; a NAL unit
    // doesn't end in 00, so no payload is lost.
    std::size_t end = next;
    while (end > start && d[end - 1] == 0) --end;
    if (end > start) emit(start, end);
    start = next + 3;
  }
  if (start < n) emit(start, n);
}

// first_wins decides between repeated parameter sets: AVCC input keeps the first of each type,
// Annex-B input the last. Empty units are passed over because the type is read from byte 0.
// codec_context is written only if a parameter set was found; otherwise the frame's earlier value
// stays.
void fill_context(VideoCodec codec, NalFrame& frame, bool first_wins) {
  if (codec == VideoCodec::H264) {
    bool key = false;
    std::optional<Bytes> sps, pps;
    for (const Bytes& u : frame.nal_units) {
      if (u.empty()) continue;
      const auto t = h264_nal_type(u[0]);
      if (t == 5) key = true;
      if (t == 7 && (!first_wins || !sps)) sps = u;
      if (t == 8 && (!first_wins || !pps)) pps = u;
    }
    frame.keyframe = key;
    if (sps || pps) frame.codec_context = H264ParameterSets{std::move(sps), std::move(pps)};
  } else if (codec == VideoCodec::H265) {
    bool key = false;
    std::optional<Bytes> vps, sps, pps;
    for (const Bytes& u : frame.nal_units) {
      if (u.empty()) continue;
      const auto t = h265_nal_type(u[0]);
      if (is_h265_irap_type(t)) key = true;
      if (t == 32 && (!first_wins || !vps)) vps = u;
      if (t == 33 && (!first_wins || !sps)) sps = u;
      if (t == 34 && (!first_wins || !pps)) pps = u;
    }
    frame.keyframe = key;
    if (vps || sps || pps) frame.codec_context = H265ParameterSets{std::move(vps), std::move(sps), std::move(pps)};
  }
}

// Splits AVCC bytes; `make` turns [begin, end) into a unit.
template <typename Make>
VoidBitstreamResult split_avcc(VideoCodec codec, std::span<const std::uint8_t> d, NalFrame& frame, Make&& make) {
  frame.nal_units.clear();
  const std::size_t n = d.size();
  std::size_t off = 0;
  while (off < n) {
    if (n - off < 4) break;
    const std::uint64_t len = read_be32(d.data() + off);
    const std::size_t remaining = n - off - 4;
    // Comparing with what is left, before off moves, keeps off from running past n. On failure the
    // units read so far stay in frame.nal_units.
    if (len > remaining) {
      return Err{BitstreamError::invalid_data(
          fmt::format("NAL unit length {} exceeds remaining data {} at offset {}", len, remaining, off + 4))};
    }
    if (len > 0) frame.nal_units.push_back(make(off + 4, off + 4 + static_cast<std::size_t>(len)));
    off += 4 + static_cast<std::size_t>(len);
  }
  if (frame.nal_units.empty()) return Err{BitstreamError::invalid_data("No NAL units found")};
  if (codec == VideoCodec::H264 || codec == VideoCodec::H265) fill_context(codec, frame, true);
  return {};
}

VoidBitstreamResult finish_annexb(VideoCodec codec, NalFrame& frame) {
  if (frame.nal_units.empty()) return Err{BitstreamError::invalid_data("No NAL units found")};
  if (codec == VideoCodec::H264 || codec == VideoCodec::H265) {
    fill_context(codec, frame, false);
  } else {
    frame.keyframe = false;
  }
  return {};
}

// Writes v big-endian and keeps only its low 16 bits, so a parameter set given to the builders has
// to be under 65536 bytes.
void put16(std::vector<std::uint8_t>& out, std::size_t v) {
  out.push_back(static_cast<std::uint8_t>((v >> 8) & 0xFF));
  out.push_back(static_cast<std::uint8_t>(v & 0xFF));
}

}  // namespace

VoidBitstreamResult split_avcc_nalus(VideoCodec codec, std::span<const std::uint8_t> data, NalFrame& frame) {
  return split_avcc(codec, data, frame,
                    [&](std::size_t b, std::size_t e) { return Bytes::copy_from(data.data() + b, e - b); });
}

VoidBitstreamResult split_avcc_nalus(VideoCodec codec, const Bytes& data, NalFrame& frame) {
  return split_avcc(codec, data.span(), frame, [&](std::size_t b, std::size_t e) { return data.slice(b, e); });
}

NalUnitList scan_annexb_units(std::span<const std::uint8_t> data) {
  NalUnitList out;
  scan_annexb(data, [&](std::size_t b, std::size_t e) { out.push_back(Bytes::copy_from(data.data() + b, e - b)); });
  return out;
}

NalUnitList scan_annexb_units(const Bytes& data) {
  NalUnitList out;
  scan_annexb(data.span(), [&](std::size_t b, std::size_t e) { out.push_back(data.slice(b, e)); });
  return out;
}

VoidBitstreamResult split_annexb_nalus(VideoCodec codec, std::span<const std::uint8_t> data, NalFrame& frame) {
  frame.nal_units = scan_annexb_units(data);
  return finish_annexb(codec, frame);
}

VoidBitstreamResult split_annexb_nalus(VideoCodec codec, const Bytes& data, NalFrame& frame) {
  frame.nal_units = scan_annexb_units(data);
  return finish_annexb(codec, frame);
}

AvcParameterSets parse_avc_decoder_config(std::span<const std::uint8_t> d) {
  AvcParameterSets out;
  const std::size_t n = d.size();
  if (n < 8) return out;
  std::size_t pos;
  if (d[0] == 0x17 && d[1] == 0x00) {
    // The count byte is at 10 after a 17 00 opening and at 5 otherwise. The check for 8 bytes
    // covers only the second case.
    if (n <= 10) return out;
    pos = 10;
  } else {
    pos = 5;
  }
  // Reads `count` length-prefixed entries from pos; the last complete one wins.
  auto read_entries = [&](std::size_t count, std::optional<Bytes>& slot) {
    for (std::size_t i = 0; i < count; ++i) {
      if (n - pos < 2) return;
      const std::size_t len = (std::size_t{d[pos]} << 8) | d[pos + 1];
      pos += 2;
      if (n - pos < len) return;
      slot = Bytes::copy_from(d.data() + pos, len);
      pos += len;
    }
  };
  const std::size_t sps_count = d[pos] & 0x1F;
  ++pos;
  read_entries(sps_count, out.sps);
  if (pos >= n) return out;
  const std::size_t pps_count = d[pos];
  ++pos;
  read_entries(pps_count, out.pps);
  return out;
}

Bytes build_avc_decoder_config(std::span<const std::uint8_t> sps, std::span<const std::uint8_t> pps) {
  std::vector<std::uint8_t> out;
  out.reserve(11 + sps.size() + pps.size());
  const bool have = sps.size() >= 4;
  out.push_back(0x01);
  out.push_back(have ? sps[1] : 100);
  out.push_back(have ? sps[2] : 0);
  out.push_back(have ? sps[3] : 31);
  // FF ends in binary 11, meaning 4-byte NAL lengths, the size split_avcc reads. E1 holds a count
  // of one SPS in its low five bits, the ones parse_avc_decoder_config keeps with 0x1F.
  out.push_back(0xFF);
  out.push_back(0xE1);
  put16(out, sps.size());
  out.insert(out.end(), sps.begin(), sps.end());
  out.push_back(0x01);
  put16(out, pps.size());
  out.insert(out.end(), pps.begin(), pps.end());
  return Bytes(std::move(out));
}

Bytes build_hevc_decoder_config(std::span<const std::uint8_t> vps, std::span<const std::uint8_t> sps,
                                std::span<const std::uint8_t> pps) {
  std::vector<std::uint8_t> out;
  out.reserve(23 + 15 + vps.size() + sps.size() + pps.size());
  out.push_back(0x01);
  // Each branch adds exactly 12 bytes after the first one, so kFixed begins at offset 13. With a
  // 12-byte SPS, 9 bytes are copied, resize pads the record to 12, and one last zero makes 13.
  if (sps.size() >= 14) {
    // Profile space/tier/profile, compatibility flags, constraint flags, level.
    out.insert(out.end(), sps.begin() + 3, sps.begin() + 14);
    out.push_back(sps.size() > 14 ? sps[14] : 0);
  } else if (sps.size() >= 12) {
    // Profile bytes present, constraint bytes partly missing: zeros for the rest.
    out.insert(out.end(), sps.begin() + 3, sps.end());
    out.resize(1 + 11, 0);
    out.push_back(0);
  } else {
    static constexpr std::uint8_t kDefaults[] = {0x01, 0x60, 0x00, 0x00, 0x00, 0x90, 0x00,
                                                 0x00, 0x00, 0x00, 0x00, 0x5D};
    out.insert(out.end(), std::begin(kDefaults), std::end(kDefaults));
  }
  static constexpr std::uint8_t kFixed[] = {0xF0, 0x00, 0xFC, 0xFD, 0xF8, 0xF8, 0x00, 0x00, 0x0F, 0x03};
  out.insert(out.end(), std::begin(kFixed), std::end(kFixed));
  auto array = [&](std::uint8_t type, std::span<const std::uint8_t> ps) {
    out.push_back(type);
    put16(out, 1);
    put16(out, ps.size());
    out.insert(out.end(), ps.begin(), ps.end());
  };
  // 0x20, 0x21 and 0x22 are 32, 33 and 34, the NAL types fill_context looks for. An empty set
  // still gets its array, with length 0.
  array(0x20, vps);
  array(0x21, sps);
  array(0x22, pps);
  return Bytes(std::move(out));
}

// Joins 33 bits spread over five bytes as 3 + 8 + 7 + 8 + 7, dropping the marker bits between
// them. 21 00 05 BF 21 gives 65536 + 24448 + 16 = 90000, one second on a 90 kHz clock.
std::uint64_t parse_pes_timestamp(std::span<const std::uint8_t, 5> b) {
  return (std::uint64_t{(b[0] >> 1) & 7u} << 30) | (std::uint64_t{b[1]} << 22) |
         (std::uint64_t{(b[2] >> 1) & 0x7Fu} << 15) | (std::uint64_t{b[3]} << 7) | (std::uint64_t{b[4]} >> 1);
}

}  // namespace ostrivel::codec
