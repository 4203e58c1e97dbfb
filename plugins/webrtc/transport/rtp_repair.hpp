#pragma once
// Loss repair for the RTP a remote sends us (one stream, one SSRC at a time): gaps in the
// sequence numbers are asked for again with generic NACKs, and packets wait in a short reorder
// buffer so that what comes after a gap is handed on in order once the gap is filled, or once
// waiting longer cannot help. Everything it holds is bounded in packets and in time, and what
// it asks for is bounded by what the remote sends.
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <vector>

#include "rtp/packet.hpp"

namespace plugin_webrtc::transport {

class RtpRepair {
 public:
  using Clock = std::chrono::steady_clock;

  // Packets held behind a gap at most; past it the oldest gap is given up at once.
  static constexpr std::size_t kMaxHeld = 512;
  static constexpr std::size_t kMaxHeldBytes = 1024 * 1024;
  // Missing packets tracked at most; a longer run of losses is an outage, not asked for.
  static constexpr std::size_t kMaxMissing = 256;
  // A packet is asked for at most this often, once per round trip.
  static constexpr std::uint32_t kMaxTries = 3;
  // The round trip until a repaired packet has shown one, and the bounds of the asking interval.
  static constexpr std::chrono::milliseconds kDefaultRtt{100};
  static constexpr std::chrono::milliseconds kMinInterval{20};
  static constexpr std::chrono::milliseconds kMaxInterval{1000};
  // The longest a gap holds back what follows it, whatever the round trip.
  static constexpr std::chrono::milliseconds kMaxHold{500};
  // Packets asked for stay within a quarter of the packets received, with this many saved up
  // for a burst of losses.
  static constexpr std::uint64_t kAskShareDivisor = 4;
  static constexpr std::uint64_t kAskBurst = 64;
  // Sequence numbers further ahead than this, or further behind than kMaxHeld, are a restart
  // of the sender once a second packet follows in order (RFC 3550, A.1), else a stray.
  static constexpr std::uint16_t kMaxDropout = 3000;

  // Takes a packet as it arrives; appends to `out` what can be handed on now, in order.
  void push(ostrivel::rtp::RtpPacket p, Clock::time_point now, std::vector<ostrivel::rtp::RtpPacket>& out);
  // Appends to `nack` the sequence numbers to ask for now (ascending, at most kAskBurst), and to
  // `out` what follows a gap that has waited long enough.
  void poll(Clock::time_point now, std::vector<std::uint16_t>& nack, std::vector<ostrivel::rtp::RtpPacket>& out);
  // Everything held, in order, the gaps given up.
  void flush(std::vector<ostrivel::rtp::RtpPacket>& out);

  std::optional<std::uint32_t> ssrc() const { return ssrc_; }
  Clock::duration round_trip() const { return rtt_; }
  Clock::duration ask_interval() const;
  Clock::duration hold_limit() const;
  std::size_t held() const { return held_.size(); }
  std::size_t missing() const { return missing_.size(); }

  std::uint64_t asked = 0;      // sequence numbers put in NACKs
  std::uint64_t repaired = 0;   // asked-for packets that came
  std::uint64_t abandoned = 0;  // packets skipped over for good
  std::uint64_t refused = 0;    // asks left out for want of budget
  std::uint64_t discarded = 0;  // duplicates, packets too late for their place, strays

 private:
  struct Held {
    ostrivel::rtp::RtpPacket packet;
    Clock::time_point arrival;
  };
  struct Missing {
    std::uint64_t ext;
    Clock::time_point detected;
    Clock::time_point last_ask{};
    std::uint32_t tries = 0;
  };
  void restart(std::uint32_t ssrc, std::uint16_t seq, std::vector<ostrivel::rtp::RtpPacket>& out);
  void release(std::vector<ostrivel::rtp::RtpPacket>& out);
  // Gives up everything missing before the first held packet and hands on what follows it.
  void skip_gap(std::vector<ostrivel::rtp::RtpPacket>& out);

  std::optional<std::uint32_t> ssrc_;
  // Extended sequence numbers, started far from 0 so that reordering before the first packet
  // never goes below it.
  std::uint64_t highest_ = 0;
  std::uint64_t next_out_ = 0;  // the next one to hand on
  std::optional<std::uint16_t> probation_;  // where a restart would continue
  std::map<std::uint64_t, Held> held_;
  std::size_t held_bytes_ = 0;
  // Ascending: gaps only open past the highest packet seen.
  std::deque<Missing> missing_;
  std::deque<Missing>::iterator find_missing(std::uint64_t ext);
  Clock::duration rtt_ = kDefaultRtt;
  std::uint64_t credit_ = kAskBurst * kAskShareDivisor;  // in quarters of a packet
};

}  // namespace plugin_webrtc::transport
