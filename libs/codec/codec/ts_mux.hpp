#pragma once
// MPEG-2 transport stream writer (ISO/IEC 13818-1) shared by every TS producer: HLS segments and
// recordings, and the SRT player sessions. One program: PMT on PID 0x1000, video on PID 0x100
// (stream id 0xE0, also the PCR PID), audio on PID 0x101 (stream id 0xC0). Time stamps come in
// whole milliseconds and are written at 90 kHz; only their low 33 bits reach the stream.
//
// The muxer adds nothing to the elementary data: callers hand over Annex-B video with its access
// unit delimiter and parameter sets, and ADTS-framed AAC (see codec/elementary.hpp).
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <vector>

#include "codec/frame.hpp"

namespace ostrivel::codec::ts {

inline constexpr std::size_t kPacketSize = 188;
inline constexpr std::size_t kPsiSize = 2 * kPacketSize;
inline constexpr std::uint16_t kPmtPid = 0x1000;
inline constexpr std::uint16_t kVideoPid = 0x100;
inline constexpr std::uint16_t kAudioPid = 0x101;
inline constexpr std::uint8_t kVideoStreamId = 0xE0;
inline constexpr std::uint8_t kAudioStreamId = 0xC0;

inline constexpr std::uint8_t kStreamTypeH264 = 0x1B;
inline constexpr std::uint8_t kStreamTypeH265 = 0x24;
inline constexpr std::uint8_t kStreamTypeAdtsAac = 0x0F;
inline constexpr std::uint8_t kStreamTypePcma = 0x90;
inline constexpr std::uint8_t kStreamTypePcmu = 0x91;

std::uint8_t video_stream_type(VideoCodec c);
std::uint8_t audio_stream_type(AudioCodec c);

// CRC-32/MPEG-2 (polynomial 0x04C11DB7, initial all ones, no reflection, no final xor).
std::uint32_t crc32_mpeg2(std::span<const std::uint8_t> data);

// Presentation and decoding time of one PES, in milliseconds.
struct PesTime {
  std::uint64_t pts_ms = 0;
  std::uint64_t dts_ms = 0;
};

// One PES to write. The payload may come in several pieces (delimiter, parameter sets, frame),
// so nothing has to be concatenated first.
struct PesInput {
  std::uint16_t pid = kVideoPid;
  std::uint8_t stream_id = kVideoStreamId;
  PesTime time;
  bool with_pcr = false;  // PCR and random-access flag in the first packet
  bool is_video = true;   // video continuity counter and PES_packet_length 0
  std::span<const std::span<const std::uint8_t>> payload;
};

class TsMuxer {
 public:
  // Hls: both streams declared from the start (H.264 + ADTS AAC until told otherwise).
  // Srt: nothing declared until the codec setters are called; PSI paced by psi_if_due.
  enum class Preset : std::uint8_t { Hls, Srt };
  explicit TsMuxer(Preset preset = Preset::Hls);

  std::array<std::uint8_t, kPacketSize> write_pat();
  std::array<std::uint8_t, kPacketSize> write_pmt();
  // PAT then PMT appended to `out`.
  void append_psi(std::vector<std::uint8_t>& out);
  // PAT then PMT written over kPsiSize bytes at `dst` (a slot reserved earlier).
  void write_psi_into(std::uint8_t* dst);
  // PAT then PMT when the last ones were written more than 100 ms before `now` (always the first
  // time); nothing otherwise. True when appended.
  bool append_psi_if_due(std::vector<std::uint8_t>& out, std::chrono::steady_clock::time_point now);

  // The transport packets of one PES appended to `out`; returns the number of bytes appended.
  std::size_t append_pes(std::vector<std::uint8_t>& out, const PesInput& in);
  // Convenience for a single-piece payload.
  std::vector<std::uint8_t> write_pes(std::uint16_t pid, std::uint8_t stream_id, PesTime time, bool with_pcr,
                                      std::span<const std::uint8_t> payload, bool is_video);

  void set_video_codec(VideoCodec c);
  void set_audio_codec(AudioCodec c);
  // Which streams the PMT lists.
  void declare(bool video, bool audio) {
    if (pmt_written_ && (video != has_video_ || audio != has_audio_)) pmt_changed();
    has_video_ = video;
    has_audio_ = audio;
  }
  bool has_video() const { return has_video_; }
  bool has_audio() const { return has_audio_; }
  std::uint8_t video_type() const { return video_stream_type_; }
  std::uint8_t audio_type() const { return audio_stream_type_; }
  std::uint8_t pmt_version() const { return pmt_version_; }
  // Continuity counters back to 0 (a new recording).
  void reset_counters() { pat_cc_ = pmt_cc_ = video_cc_ = audio_cc_ = 0; }

 private:
  std::uint8_t pat_cc_ = 0;
  std::uint8_t pmt_cc_ = 0;
  std::uint8_t video_cc_ = 0;
  std::uint8_t audio_cc_ = 0;
  std::uint8_t video_stream_type_ = kStreamTypeH264;
  std::uint8_t audio_stream_type_ = kStreamTypeAdtsAac;
  bool has_video_ = true;
  bool has_audio_ = true;
  std::optional<std::chrono::steady_clock::time_point> last_psi_;
  std::uint8_t pmt_version_ = 0;
  bool pmt_written_ = false;

  void pmt_changed();
};

}  // namespace ostrivel::codec::ts
