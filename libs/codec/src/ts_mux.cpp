/*
 * Wraps elementary-stream payloads in 188-byte MPEG transport stream packets and writes the PAT
 * and PMT tables that let a demuxer find them. append_pes builds a PES header on the stack, then
 * cuts header and payload into packets through Cursor, so scattered pieces need no joining first.
 * PAT, PMT, video and audio each have a four-bit continuity counter that runs on between calls.
 * The codec setters fill in the stream list that write_pmt prints, and raise its version only once
 * a PMT has been written.
 */
#include "codec/ts_mux.hpp"

#include <algorithm>
#include <cstring>

namespace ostrivel::codec::ts {
namespace {

// Entry i is the register after byte i has been shifted through from the top, so crc32_mpeg2 can
// advance eight bits with one lookup.
constexpr std::array<std::uint32_t, 256> make_crc_table() {
  std::array<std::uint32_t, 256> t{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i << 24;
    for (int k = 0; k < 8; ++k) c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : (c << 1);
    t[i] = c;
  }
  return t;
}
constexpr auto kCrcTable = make_crc_table();

constexpr std::uint64_t kMask33 = (std::uint64_t{1} << 33) - 1;

// Splits the 33-bit time into groups of 3, 15 and 15 bits, each closed by a marker bit of 1. One
// second, t = 90000 with prefix 2, gives 21 00 05 BF 21. Larger times wrap at 2^33.
void put_timestamp(std::uint8_t* p, std::uint8_t prefix, std::uint64_t t) {
  t &= kMask33;
  p[0] = static_cast<std::uint8_t>((prefix << 4) | ((t >> 29) & 0x0E) | 1);
  p[1] = static_cast<std::uint8_t>(t >> 22);
  p[2] = static_cast<std::uint8_t>(((t >> 14) & 0xFE) | 1);
  p[3] = static_cast<std::uint8_t>(t >> 7);
  p[4] = static_cast<std::uint8_t>(((t << 1) & 0xFE) | 1);
}

// Walks the PES header and then the payload pieces as one byte sequence.
class Cursor {
 public:
  Cursor(std::span<const std::uint8_t> head, std::span<const std::span<const std::uint8_t>> pieces)
      : head_(head), pieces_(pieces) {}
  // The position survives between calls, so each packet continues where the last one stopped.
  // Empty pieces are stepped over. The caller must not ask for more bytes than are left in total,
  // since nothing here checks for the end of pieces_.
  void copy(std::uint8_t* dst, std::size_t n) {
    while (n > 0) {
      std::span<const std::uint8_t> cur = piece == 0 ? head_ : pieces_[piece - 1];
      std::size_t left = cur.size() - offset;
      if (left == 0) {
        ++piece;
        offset = 0;
        continue;
      }
      std::size_t k = std::min(left, n);
      std::memcpy(dst, cur.data() + offset, k);
      dst += k;
      n -= k;
      offset += k;
    }
  }

 private:
  std::span<const std::uint8_t> head_;
  std::span<const std::span<const std::uint8_t>> pieces_;
  std::size_t piece = 0;
  std::size_t offset = 0;
};

}  // namespace

std::uint32_t crc32_mpeg2(std::span<const std::uint8_t> data) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (std::uint8_t b : data) crc = (crc << 8) ^ kCrcTable[((crc >> 24) ^ b) & 0xFF];
  return crc;
}

std::uint8_t video_stream_type(VideoCodec c) { return c == VideoCodec::H265 ? kStreamTypeH265 : kStreamTypeH264; }

std::uint8_t audio_stream_type(AudioCodec c) {
  switch (c) {
    case AudioCodec::PCMA: return kStreamTypePcma;
    case AudioCodec::PCMU: return kStreamTypePcmu;
    default: return kStreamTypeAdtsAac;
  }
}

TsMuxer::TsMuxer(Preset preset) {
  // With this preset a stream is listed in the PMT only after its codec setter has been called.
  if (preset == Preset::Srt) has_video_ = has_audio_ = false;
}

std::array<std::uint8_t, kPacketSize> TsMuxer::write_pat() {
  std::array<std::uint8_t, kPacketSize> p;
  p.fill(0xFF);
  static constexpr std::uint8_t kHead[] = {0x47, 0x40, 0x00, 0x10, 0x00, 0x00, 0xB0, 0x0D, 0x00, 0x01, 0xC1,
                                           0x00, 0x00, 0x00, 0x01, 0xF0, 0x00, 0x2A, 0xB1, 0x04, 0xB2};
  std::memcpy(p.data(), kHead, sizeof kHead);
  // Only this byte varies between calls. It lies in the packet header, outside the section, so the
  // rest can stay constant.
  p[3] = static_cast<std::uint8_t>(0x10 | pat_cc_);
  pat_cc_ = (pat_cc_ + 1) & 0x0F;
  return p;
}

std::array<std::uint8_t, kPacketSize> TsMuxer::write_pmt() {
  std::array<std::uint8_t, kPacketSize> p;
  p.fill(0xFF);
  std::size_t n = 0;
  auto put = [&](std::uint8_t b) { p[n++] = b; };
  put(0x47);
  put(0x50);
  put(0x00);
  put(static_cast<std::uint8_t>(0x10 | pmt_cc_));
  pmt_cc_ = (pmt_cc_ + 1) & 0x0F;
  put(0x00);  // pointer_field
  put(0x02);  // table_id
  put(0xB0);
  // Counts what follows this field: 9 fixed bytes, 5 per stream and 4 of CRC. With both streams
  // that is 23.
  put(static_cast<std::uint8_t>(13 + (has_video_ ? 5 : 0) + (has_audio_ ? 5 : 0)));
  pmt_written_ = true;
  put(0x00);
  put(0x01);
  put(static_cast<std::uint8_t>(0xC1 | (pmt_version_ << 1)));  // version, current_next_indicator
  for (std::uint8_t b : {0x00, 0x00, 0xE1, 0x00, 0xF0, 0x00}) put(b);
  if (has_video_) {
    put(video_stream_type_);
    for (std::uint8_t b : {0xE1, 0x00, 0xF0, 0x00}) put(b);
  }
  if (has_audio_) {
    put(audio_stream_type_);
    for (std::uint8_t b : {0xE1, 0x01, 0xF0, 0x00}) put(b);
  }
  // The CRC starts at table_id, so the four header bytes and pointer_field are left out. It must
  // come after the stream entries, and the 0xFF fill behind it is not covered.
  const std::uint32_t crc = crc32_mpeg2(std::span<const std::uint8_t>(p.data() + 5, n - 5));
  put(static_cast<std::uint8_t>(crc >> 24));
  put(static_cast<std::uint8_t>(crc >> 16));
  put(static_cast<std::uint8_t>(crc >> 8));
  put(static_cast<std::uint8_t>(crc));
  return p;
}

void TsMuxer::append_psi(std::vector<std::uint8_t>& out) {
  const std::size_t at = out.size();
  out.resize(at + kPsiSize);
  write_psi_into(out.data() + at);
}

// Needs room for two packets at dst.
void TsMuxer::write_psi_into(std::uint8_t* dst) {
  auto pat = write_pat();
  auto pmt = write_pmt();
  std::memcpy(dst, pat.data(), kPacketSize);
  std::memcpy(dst + kPacketSize, pmt.data(), kPacketSize);
}

bool TsMuxer::append_psi_if_due(std::vector<std::uint8_t>& out, std::chrono::steady_clock::time_point now) {
  // The first call writes at once. After that more than 100 ms must pass: at exactly 100 ms, or
  // with a time that has not advanced, nothing is written. Direct calls to append_psi don't move
  // this timer.
  if (last_psi_ && (now <= *last_psi_ || now - *last_psi_ <= std::chrono::milliseconds(100))) return false;
  last_psi_ = now;
  append_psi(out);
  return true;
}

std::size_t TsMuxer::append_pes(std::vector<std::uint8_t>& out, const PesInput& in) {
  std::size_t payload_len = 0;
  for (auto p : in.payload) payload_len += p.size();

  std::uint8_t head[19];
  const bool with_dts = in.time.pts_ms != in.time.dts_ms;
  const std::size_t hdr_data = with_dts ? 10 : 5;
  const std::size_t head_len = 9 + hdr_data;
  head[0] = 0x00;
  head[1] = 0x00;
  head[2] = 0x01;
  head[3] = in.stream_id;
  std::size_t pes_len = 0;
  if (!in.is_video) {
    // Counts the bytes after the length field: two flag bytes, the header-length byte, the
    // timestamps and the payload. 100 bytes of audio with a PTS alone give 108.
    pes_len = payload_len + 3 + hdr_data;
    if (pes_len > 0xFFFF) pes_len = 0;  // unbounded, as for video, rather than a wrong length
  }
  head[4] = static_cast<std::uint8_t>(pes_len >> 8);
  head[5] = static_cast<std::uint8_t>(pes_len);
  head[6] = 0x80;
  head[7] = with_dts ? 0xC0 : 0x80;
  head[8] = static_cast<std::uint8_t>(hdr_data);
  put_timestamp(head + 9, with_dts ? 3 : 2, in.time.pts_ms * 90);
  if (with_dts) put_timestamp(head + 14, 1, in.time.dts_ms * 90);

  Cursor cur(std::span<const std::uint8_t>(head, head_len), in.payload);
  std::size_t remaining = head_len + payload_len;
  const std::size_t start = out.size();
  // 176 is the smallest full payload of a packet, so this never reserves too few packets.
  out.reserve(start + (remaining / 176 + 1) * kPacketSize);
  // A reference, so the counter carries on into the next call. It is chosen by is_video, not by
  // pid.
  std::uint8_t& cc = in.is_video ? video_cc_ : audio_cc_;
  bool first = true;
  const std::uint64_t pcr = (in.time.dts_ms * 90) & kMask33;
  while (remaining > 0) {
    const bool carries_pcr = first && in.with_pcr;
    const std::size_t capacity = carries_pcr ? 176 : 184;
    // A short last packet also needs the adaptation field, because padding can only go there.
    const bool has_af = carries_pcr || remaining < capacity;
    const std::size_t n = std::min(capacity, remaining);
    const std::size_t at = out.size();
    out.resize(at + kPacketSize);
    std::uint8_t* p = out.data() + at;
    p[0] = 0x47;
    // The upper PID bits are fixed at 1, so together with the low byte below this addresses PIDs
    // 0x100 to 0x1FF.
    p[1] = first ? 0x41 : 0x01;
    p[2] = static_cast<std::uint8_t>(in.pid & 0xFF);
    p[3] = static_cast<std::uint8_t>((has_af ? 0x30 : 0x10) | cc);
    cc = (cc + 1) & 0x0F;
    std::size_t w = 4;
    if (has_af) {
      // 4 header bytes, this length byte, afl and n add up to 188. A remainder of 183 gives afl =
      // 0, the length byte alone. A full PCR packet has n = 176 and afl = 7: one flag byte and six
      // of PCR.
      const std::size_t afl = 183 - n;
      p[w++] = static_cast<std::uint8_t>(afl);
      if (afl > 0) {
        // 0x50 sets the random access and PCR flags together.
        p[w++] = carries_pcr ? 0x50 : 0x00;
        if (carries_pcr) {
          p[w++] = static_cast<std::uint8_t>(pcr >> 25);
          p[w++] = static_cast<std::uint8_t>(pcr >> 17);
          p[w++] = static_cast<std::uint8_t>(pcr >> 9);
          p[w++] = static_cast<std::uint8_t>(pcr >> 1);
          // Lowest bit of the 33-bit base, six reserved ones, then a nine-bit extension left at
          // zero.
          p[w++] = static_cast<std::uint8_t>(((pcr & 1) << 7) | 0x7E);
          p[w++] = 0x00;
        }
        while (w < 5 + afl) p[w++] = 0xFF;
      }
    }
    cur.copy(p + w, n);
    remaining -= n;
    first = false;
  }
  return out.size() - start;
}

std::vector<std::uint8_t> TsMuxer::write_pes(std::uint16_t pid, std::uint8_t stream_id, PesTime time, bool with_pcr,
                                             std::span<const std::uint8_t> payload, bool is_video) {
  std::vector<std::uint8_t> out;
  std::span<const std::uint8_t> pieces[1] = {payload};
  PesInput in;
  in.pid = pid;
  in.stream_id = stream_id;
  in.time = time;
  in.with_pcr = with_pcr;
  in.is_video = is_video;
  in.payload = pieces;
  append_pes(out, in);
  return out;
}

void TsMuxer::set_video_codec(VideoCodec c) {
  const std::uint8_t type = video_stream_type(c);
  // Compared before the fields are overwritten. Setting the same codec again keeps the version, so
  // receivers see no change.
  if (pmt_written_ && (!has_video_ || type != video_stream_type_)) pmt_changed();
  has_video_ = true;
  video_stream_type_ = type;
}

void TsMuxer::set_audio_codec(AudioCodec c) {
  const std::uint8_t type = audio_stream_type(c);
  if (pmt_written_ && (!has_audio_ || type != audio_stream_type_)) pmt_changed();
  has_audio_ = true;
  audio_stream_type_ = type;
}

void TsMuxer::pmt_changed() {
  // Demuxers that already hold a PMT take a new one only under a new version number.
  pmt_version_ = static_cast<std::uint8_t>((pmt_version_ + 1) & 0x1F);
}

}  // namespace ostrivel::codec::ts
