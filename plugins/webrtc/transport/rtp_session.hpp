#pragma once
// The RTP state of one media section of a peer connection: what we send (SSRC, sequence numbers,
// a short history for retransmission, counters for sender reports and statistics) and what we
// receive (the remote SSRC, loss and jitter for receiver reports).
//
// The history keeps no packet bytes of its own: a payload body is shared by every viewer of the
// stream (a slice of the frame, or of the stream's converted audio), so each entry is the header
// fields this viewer gave it plus a reference to that body, and a retransmission is rebuilt from
// them exactly as it was first sent.
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "codec/bytes.hpp"
#include "transport/rtcp.hpp"

namespace plugin_webrtc::transport {

class RtpSendState {
 public:
  // About a second of video at 2 Mbit/s: what a NACK can still ask for.
  static constexpr std::size_t kHistory = 256;
  // `history` packets are kept for NACKs; 0 where the remote cannot ask for any.
  RtpSendState(std::uint32_t ssrc, std::uint8_t payload_type, std::uint32_t clock_rate, std::uint16_t first_seq,
               std::size_t history = kHistory);

  // Writes the plain RTP packet (12-byte header, prefix of at most 4 bytes, body) into `out`
  // under the next sequence number, and remembers it for NACKs.
  void build(std::string& out, bool marker, std::uint32_t timestamp, std::span<const std::uint8_t> prefix,
             const ostrivel::codec::Bytes& body);
  // Writes a packet still in the history into `out` as it was first sent; false when it is gone.
  bool rebuild(std::uint16_t seq, std::string& out) const;

  // What a NACK may make us send again. A viewer can ask for every packet it got, as often as it
  // likes: each packet goes again at most once a round trip (kResendWindowMin when no report has
  // given one yet), and all resends together stay within kResendShare of what was first sent to
  // this viewer, with at most kResendBurst saved up for a burst of real losses.
  static constexpr std::chrono::milliseconds kResendWindowMin{50};
  static constexpr std::chrono::milliseconds kResendWindowMax{1000};
  static constexpr std::uint64_t kResendShareDivisor = 4;  // a quarter of the stream's rate
  static constexpr std::uint64_t kResendBurst = 64 * 1024;
  enum class Resend : std::uint8_t { Sent, Gone, TooSoon, OverBudget };
  // As rebuild, within those bounds; `Sent` charges the budget and counts the retransmission.
  Resend resend(std::uint16_t seq, std::string& out, std::chrono::steady_clock::time_point now);
  std::chrono::steady_clock::duration resend_window() const;
  RtcpSenderInfo sender_info(std::chrono::steady_clock::time_point now) const;
  void on_report(const RtcpReportBlock& b, std::uint64_t ntp_now_value);

  std::uint32_t ssrc() const { return ssrc_; }
  std::uint32_t clock_rate() const { return clock_; }
  std::uint64_t packets = 0, payload_bytes = 0, header_bytes = 0, retransmitted = 0, retransmitted_bytes = 0;
  // NACKed packets not sent again: asked for within the window, or past the budget.
  std::uint64_t resends_refused = 0;
  std::uint64_t nacks = 0, plis = 0, firs = 0;
  // From the remote's receiver reports.
  std::optional<double> round_trip_s;
  std::uint8_t fraction_lost_256 = 0;
  std::int64_t packets_lost = 0;
  std::uint32_t jitter = 0;
  std::uint64_t reports = 0;

  // The longest payload prefix a packet may have (FU indicator and header, AU-header section).
  static constexpr std::size_t kMaxPrefix = 4;

 private:
  struct Sent {
    ostrivel::codec::Bytes body;  // shared with the stream's other viewers
    std::uint32_t timestamp = 0;
    std::uint16_t seq = 0;
    std::chrono::steady_clock::time_point resent{};  // the last time a NACK had it sent again
    bool used = false;
    bool resent_once = false;
    bool marker = false;
    std::uint8_t prefix_len = 0;
    std::array<std::uint8_t, kMaxPrefix> prefix{};
  };
  static void write(std::string& out, const Sent& s, std::uint8_t pt, std::uint32_t ssrc);
  std::uint32_t ssrc_;
  std::uint8_t pt_;
  std::uint32_t clock_;
  std::uint16_t seq_;
  std::uint32_t last_ts_ = 0;
  std::chrono::steady_clock::time_point last_send_{};
  std::vector<Sent> history_;
  std::uint64_t resend_credit_ = 0;  // bytes the budget still allows
};

class RtpReceiveState {
 public:
  explicit RtpReceiveState(std::uint32_t clock_rate) : clock_(clock_rate) {}
  void on_packet(std::uint32_t ssrc, std::uint16_t seq, std::uint32_t timestamp, std::size_t bytes,
                 std::chrono::steady_clock::time_point arrival);
  void on_sender_report(const RtcpSenderInfo& info, std::chrono::steady_clock::time_point arrival);
  // The block for our next receiver report; resets the interval counters.
  std::optional<RtcpReportBlock> report(std::chrono::steady_clock::time_point now);

  std::optional<std::uint32_t> ssrc;
  std::uint64_t packets = 0, bytes = 0;
  std::uint64_t nacks_sent = 0, plis_sent = 0, firs_sent = 0;
  std::int64_t lost() const;
  double jitter_s() const { return clock_ ? jitter_ / 16.0 / clock_ : 0.0; }

 private:
  std::uint32_t clock_;
  bool started_ = false;
  std::uint16_t max_seq_ = 0;
  std::uint32_t cycles_ = 0;
  std::uint32_t base_seq_ = 0;
  std::uint64_t expected_prior_ = 0, received_prior_ = 0;
  double jitter_ = 0;  // scaled by 16 as RFC 3550 computes it
  std::optional<std::int64_t> last_transit_;
  std::uint32_t last_sr_ = 0;
  std::chrono::steady_clock::time_point last_sr_arrival_{};
};

}  // namespace plugin_webrtc::transport
