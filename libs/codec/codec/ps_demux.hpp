#pragma once
// MPEG-2 program stream demultiplexing. Input arrives in arbitrary pieces (RTP payloads): a
// packet may span several feeds and a feed may hold several packets. Every complete packet is
// reported in input order; malformed bytes are skipped up to the next start code, so a feed never
// fails. The demuxer remembers the stream types the latest program stream map declares.
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "codec/bytes.hpp"

namespace ostrivel::codec::ps {

// The stream_type byte of a program stream map entry; bytes not listed become Unknown.
enum class PsStreamType : std::uint8_t {
  Mpeg1Video = 0x01,
  Mpeg2Video = 0x02,
  Mpeg1Audio = 0x03,
  Mpeg2Audio = 0x04,
  PrivateSection = 0x05,
  PesPrivateData = 0x06,
  Aac = 0x0F,
  H264 = 0x1B,
  H265 = 0x24,
  G711A = 0x90,
  G711U = 0x91,
  Unknown = 0xFF,
};
PsStreamType stream_type_from_byte(std::uint8_t b);
std::string_view to_string(PsStreamType t);

enum class PsPacketKind : std::uint8_t {
  PackHeader,
  SystemHeader,
  ProgramStreamMap,
  VideoPes,
  AudioPes,
  PrivateStream1,
  Padding,
  ProgramEnd,
  Unknown,
};
std::string_view to_string(PsPacketKind k);

struct SystemHeaderStream {
  std::uint8_t stream_id = 0;
  bool buffer_bound_scale = false;
  std::uint16_t size_bound = 0;  // 13 bits
};

struct SystemHeader {
  std::uint32_t rate_bound = 0;
  std::uint8_t audio_bound = 0;
  std::uint8_t video_bound = 0;
  std::vector<SystemHeaderStream> streams;
};

struct PsmEntry {
  PsStreamType stream_type = PsStreamType::Unknown;
  std::uint8_t elementary_stream_id = 0;
  std::uint16_t elementary_stream_info_length = 0;
};

struct ProgramStreamMap {
  bool current_next_indicator = false;
  std::uint8_t version = 0;  // 5 bits
  std::uint16_t program_stream_info_length = 0;
  std::uint16_t elementary_stream_map_length = 0;
  std::vector<PsmEntry> entries;
};

// A 33-bit time stamp in 90 kHz ticks.
struct Ticks90k {
  std::uint64_t value = 0;
  friend bool operator==(const Ticks90k&, const Ticks90k&) = default;
};

struct Pes {
  std::uint8_t stream_id = 0;
  std::optional<Ticks90k> pts;
  std::optional<Ticks90k> dts;  // equals pts when the packet carries a PTS alone
  Bytes payload;
};

// One parse result. `pes` is meaningful for the three PES kinds, `psm` and `system` for theirs.
struct PsPacket {
  PsPacketKind kind = PsPacketKind::Unknown;
  bool mpeg2 = false;  // PackHeader
  Pes pes;
  std::optional<ProgramStreamMap> psm;
  std::optional<SystemHeader> system;
};

class PsDemuxer {
 public:
  static constexpr std::size_t kBufferLimit = 524288;
  static constexpr std::size_t kStepsPerFeed = 2048;

  PsDemuxer();

  // Never fails; trouble is logged (rate-limited) under "codec::ps::demuxer". `frame_end`
  // tells that the sender ended a frame with these bytes (the RTP marker): an unbounded PES
  // then hands on the bytes it holds back in case they begin the start code that ends it.
  std::vector<PsPacket> feed(std::span<const std::uint8_t> data, bool frame_end = false);

  PsStreamType video_stream_type() const { return video_type_; }
  PsStreamType audio_stream_type() const { return audio_type_; }
  // Bytes held for the next feed.
  std::size_t buffered() const { return buf_.size() - head_; }
  // True while a bounded packet has begun but is not complete yet.
  bool mid_packet() const { return !unbounded_ && buffered() > 0; }
  // Gives back the bytes held for the next feed, and the room kept for them (a caller's budget
  // refused them, or nothing came for a while); the packet they began is lost and parsing picks
  // up at the next start code.
  void discard_buffered();
  // The room kept for the next feeds, in bytes.
  std::size_t capacity() const { return buf_.capacity(); }

 private:
  enum class Step : std::uint8_t { Done, NeedMore, Error };
  Step step(std::vector<PsPacket>& out, std::size_t& pos, const char*& error);
  Step parse_pack(std::vector<PsPacket>& out, std::size_t& pos, const char*& error);
  Step parse_system(std::vector<PsPacket>& out, std::size_t& pos);
  Step parse_psm(std::vector<PsPacket>& out, std::size_t& pos);
  Step parse_pes(std::vector<PsPacket>& out, std::size_t& pos);
  // Continues an unbounded PES (length field 0) up to the next system start code.
  void continue_unbounded(std::vector<PsPacket>& out, std::size_t& pos, bool frame_end);
  std::size_t resync_from(std::size_t pos) const;
  void emit_pes(std::vector<PsPacket>& out, std::uint8_t stream_id, std::optional<Ticks90k> pts,
                std::optional<Ticks90k> dts, std::size_t from, std::size_t to) const;

  std::vector<std::uint8_t> buf_;
  std::size_t head_ = 0;  // bytes before head_ are consumed
  PsStreamType video_type_ = PsStreamType::Unknown;
  PsStreamType audio_type_ = PsStreamType::Unknown;
  // Stream id of an unbounded PES whose end has not been seen yet.
  std::optional<std::uint8_t> unbounded_;
  bool frame_end_ = false;  // of the feed running
  std::optional<std::chrono::steady_clock::time_point> last_overflow_log_, last_error_log_, last_step_log_;
};

}  // namespace ostrivel::codec::ps
