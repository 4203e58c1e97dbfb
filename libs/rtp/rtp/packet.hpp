#pragma once
// RTP packets (RFC 3550): the fixed header, parsed and written. Shared by every protocol that
// carries media as RTP (RTSP, WebRTC, GB28181).
#include <cstdint>
#include <span>
#include <string>

#include "base/result.hpp"
#include "codec/bytes.hpp"

namespace ostrivel::rtp {

using codec::Bytes;

constexpr std::size_t kRtpHeaderSize = 12;

struct RtpPacket {
  bool padding = false;
  bool extension = false;
  uint8_t csrc_count = 0;
  bool marker = false;
  uint8_t payload_type = 0;
  uint16_t sequence_number = 0;
  uint32_t timestamp = 0;
  uint32_t ssrc = 0;
  // The media bytes: after the CSRC list and any header extension, without padding.
  Bytes payload;

  // Errors: "RTP packet too short", "Invalid RTP version", "RTP packet too short for CSRC",
  // "RTP header extension too long", "RTP padding too long". The payload shares `data`.
  static Result<RtpPacket, std::string> parse(const Bytes& data);
  // Header and payload in one new buffer.
  Bytes to_bytes() const;
};

// Writes a 12-byte fixed header (version 2, no CSRC, no extension).
inline void write_rtp_header(uint8_t* out, bool marker, uint8_t payload_type, uint16_t seq, uint32_t ts,
                             uint32_t ssrc) {
  out[0] = 0x80;
  out[1] = static_cast<uint8_t>((marker ? 0x80 : 0) | (payload_type & 0x7F));
  out[2] = static_cast<uint8_t>(seq >> 8);
  out[3] = static_cast<uint8_t>(seq);
  out[4] = static_cast<uint8_t>(ts >> 24);
  out[5] = static_cast<uint8_t>(ts >> 16);
  out[6] = static_cast<uint8_t>(ts >> 8);
  out[7] = static_cast<uint8_t>(ts);
  out[8] = static_cast<uint8_t>(ssrc >> 24);
  out[9] = static_cast<uint8_t>(ssrc >> 16);
  out[10] = static_cast<uint8_t>(ssrc >> 8);
  out[11] = static_cast<uint8_t>(ssrc);
}

// Media time of an RTP timestamp in milliseconds at `clock_rate` Hz; callers must refuse a
// clock rate of 0 before they get here.
inline uint64_t rtp_ticks_to_millis(uint64_t ticks, uint32_t clock_rate) { return ticks * 1000 / clock_rate; }

// Extends 32-bit RTP timestamps into a monotonic 64-bit count starting at 0 for the first
// packet, so that media time neither depends on the sender's random base nor jumps at the wrap.
class TimestampUnwrapper {
 public:
  uint64_t unwrap(uint32_t ts) {
    if (!started_) {
      started_ = true;
      first_ = ts;
      last_ = 0;
      last_raw_ = ts;
      return 0;
    }
    const int32_t delta = static_cast<int32_t>(ts - last_raw_);
    last_raw_ = ts;
    if (delta < 0 && static_cast<uint64_t>(-static_cast<int64_t>(delta)) > last_) {
      last_ = 0;
    } else {
      last_ = static_cast<uint64_t>(static_cast<int64_t>(last_) + delta);
    }
    return last_;
  }

 private:
  bool started_ = false;
  uint32_t first_ = 0;
  uint32_t last_raw_ = 0;
  uint64_t last_ = 0;
};

}  // namespace ostrivel::rtp
