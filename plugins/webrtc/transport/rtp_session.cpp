/*
 * Keeps the per-stream RTP bookkeeping in both directions. When sending, build numbers a packet,
 * stores it in a ring indexed by sequence number and earns resend budget, which resend later
 * spends when a NACK names that packet. Reports from the remote feed the round trip, and that sets
 * how soon a packet may go again. When receiving, on_packet tracks the highest sequence number,
 * the wraps and the jitter, and report turns them into a block covering the time since the
 * previous report.
 */
#include "transport/rtp_session.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "rtp/packet.hpp"

namespace plugin_webrtc::transport {

RtpSendState::RtpSendState(std::uint32_t ssrc, std::uint8_t payload_type, std::uint32_t clock_rate,
                           std::uint16_t first_seq, std::size_t history)
    : ssrc_(ssrc), pt_(payload_type), clock_(clock_rate), seq_(first_seq), history_(history) {}

// Resizes `out` to the exact packet, replacing its contents: a 2-byte prefix and a 1000-byte body
// give 1014 bytes.
void RtpSendState::write(std::string& out, const Sent& s, std::uint8_t pt, std::uint32_t ssrc) {
  out.resize(ostrivel::rtp::kRtpHeaderSize + s.prefix_len + s.body.size());
  auto* p = reinterpret_cast<std::uint8_t*>(out.data());
  ostrivel::rtp::write_rtp_header(p, s.marker, pt, s.seq, s.timestamp, ssrc);
  p += ostrivel::rtp::kRtpHeaderSize;
  if (s.prefix_len) std::memcpy(p, s.prefix.data(), s.prefix_len);
  if (!s.body.empty()) std::memcpy(p + s.prefix_len, s.body.data(), s.body.size());
}

void RtpSendState::build(std::string& out, bool marker, std::uint32_t ts, std::span<const std::uint8_t> prefix,
                         const ostrivel::codec::Bytes& body) {
  Sent scratch;
  // With 256 slots, number 300 lands in slot 44 and replaces number 44. Without a history the
  // packet is still written, through the scratch entry.
  Sent& slot = history_.empty() ? scratch : history_[seq_ % history_.size()];
  slot.seq = seq_;
  slot.used = true;
  slot.marker = marker;
  slot.timestamp = ts;
  // A prefix must fit kMaxPrefix; bytes past it are not sent.
  slot.prefix_len = static_cast<std::uint8_t>(std::min(prefix.size(), kMaxPrefix));
  std::copy_n(prefix.begin(), slot.prefix_len, slot.prefix.begin());
  slot.body = body;
  slot.resent_once = false;
  write(out, slot, pt_, ssrc_);
  // A 1200-byte packet earns 300 bytes of resend credit, up to kResendBurst. Credit starts at
  // zero, so nothing can be resent before something was sent.
  if (!history_.empty())
    resend_credit_ = std::min(kResendBurst, resend_credit_ + out.size() / kResendShareDivisor);
  ++seq_;
  ++packets;
  payload_bytes += slot.prefix_len + body.size();
  header_bytes += ostrivel::rtp::kRtpHeaderSize;
  last_ts_ = ts;
  last_send_ = std::chrono::steady_clock::now();
}

bool RtpSendState::rebuild(std::uint16_t seq, std::string& out) const {
  if (history_.empty()) return false;
  const Sent& s = history_[seq % history_.size()];
  // The slot may by now belong to a newer packet, so its stored number has to match.
  if (!s.used || s.seq != seq) return false;
  write(out, s, pt_, ssrc_);
  return true;
}

std::chrono::steady_clock::duration RtpSendState::resend_window() const {
  if (!round_trip_s) return kResendWindowMin;
  const auto rtt =
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(*round_trip_s));
  // A 20 ms round trip gives 50 ms, 200 ms stays as it is, and 3 s gives 1 s.
  return std::clamp<std::chrono::steady_clock::duration>(rtt, kResendWindowMin, kResendWindowMax);
}

RtpSendState::Resend RtpSendState::resend(std::uint16_t seq, std::string& out, std::chrono::steady_clock::time_point now) {
  if (history_.empty()) return Resend::Gone;
  Sent& s = history_[seq % history_.size()];
  if (!s.used || s.seq != seq) return Resend::Gone;
  if (s.resent_once && now - s.resent < resend_window()) {
    ++resends_refused;
    return Resend::TooSoon;
  }
  const std::uint64_t size = ostrivel::rtp::kRtpHeaderSize + s.prefix_len + s.body.size();
  // A refusal leaves `out` and the credit untouched, so the same packet can be asked for again
  // later.
  if (size > resend_credit_) {
    ++resends_refused;
    return Resend::OverBudget;
  }
  resend_credit_ -= size;
  s.resent = now;
  s.resent_once = true;
  write(out, s, pt_, ssrc_);
  // Resends are counted apart from `packets` and `payload_bytes`, so sender_info reports first
  // transmissions only.
  ++retransmitted;
  retransmitted_bytes += size;
  return Resend::Sent;
}

RtcpSenderInfo RtpSendState::sender_info(std::chrono::steady_clock::time_point now) const {
  RtcpSenderInfo i;
  i.ntp = ntp_now();
  // The RTP time that corresponds to now: the last timestamp moved on by the wall time since.
  const double since = packets ? std::chrono::duration<double>(now - last_send_).count() : 0.0;
  // Half a second after the last packet at 90000 Hz adds 45000 ticks. A `now` before the last send
  // adds nothing.
  i.rtp_timestamp = last_ts_ + static_cast<std::uint32_t>(since > 0 ? since * clock_ : 0);
  i.packets = static_cast<std::uint32_t>(packets);
  i.octets = static_cast<std::uint32_t>(payload_bytes);
  return i;
}

void RtpSendState::on_report(const RtcpReportBlock& b, std::uint64_t now_ntp) {
  ++reports;
  fraction_lost_256 = b.fraction_lost;
  packets_lost = b.packets_lost;
  jitter = b.jitter;
  if (b.last_sr != 0) {
    const auto mid = static_cast<std::uint32_t>(now_ntp >> 16);
    // All three are in units of 1/65536 s: 0x50000 - 0x30000 - 0x18000 = 0x8000, half a second.
    const std::uint32_t rtt = mid - b.last_sr - b.delay_since_last_sr;
    // A negative span (clock drift, stale report) wraps to a huge value: ignore it.
    if (rtt < (10u << 16)) round_trip_s = rtt / 65536.0;
  }
}

void RtpReceiveState::on_packet(std::uint32_t s, std::uint16_t seq, std::uint32_t ts, std::size_t n,
                                std::chrono::steady_clock::time_point arrival) {
  ++packets;
  bytes += n;
  if (!started_ || !ssrc || *ssrc != s) {
    ssrc = s;
    started_ = true;
    max_seq_ = seq;
    base_seq_ = seq;
    cycles_ = 0;
    expected_prior_ = received_prior_ = 0;
    // This packet is the first of the new source, so the count restarts at one, not zero.
    packets = 1;
    last_transit_.reset();
  } else {
    const auto delta = static_cast<std::uint16_t>(seq - max_seq_);
    // Less than half the number space ahead counts as newer; a late packet leaves the maximum
    // alone. Going from 65535 to 2 is a step of 3 with a wrap, so cycles_ grows by 65536.
    if (delta < 0x8000) {
      if (seq < max_seq_) cycles_ += 0x10000;
      max_seq_ = seq;
    }
  }
  if (clock_) {
    const double arrival_ticks =
        std::chrono::duration<double>(arrival.time_since_epoch()).count() * static_cast<double>(clock_);
    // The two clocks have unrelated origins, but only differences between transits are used, so
    // the offset cancels.
    const auto transit = static_cast<std::int64_t>(arrival_ticks) - static_cast<std::int64_t>(ts);
    if (last_transit_) {
      const double d = std::fabs(static_cast<double>(transit - *last_transit_));
      // Timestamps of one picture are equal but arrive apart; a big jump is a new source time base.
      if (d < clock_ * 10.0) jitter_ += d - jitter_ / 16.0;
    }
    last_transit_ = transit;
  }
}

void RtpReceiveState::on_sender_report(const RtcpSenderInfo& info, std::chrono::steady_clock::time_point arrival) {
  last_sr_ = static_cast<std::uint32_t>(info.ntp >> 16);
  last_sr_arrival_ = arrival;
}

std::int64_t RtpReceiveState::lost() const {
  if (!started_) return 0;
  // From 65530 through a wrap to 5: 65536 + 5 - 65530 + 1 = 12 expected. Duplicates count as
  // received, so the loss can be negative.
  const std::uint64_t expected = std::uint64_t{cycles_} + max_seq_ - base_seq_ + 1;
  return static_cast<std::int64_t>(expected) - static_cast<std::int64_t>(packets);
}

std::optional<RtcpReportBlock> RtpReceiveState::report(std::chrono::steady_clock::time_point now) {
  if (!started_ || !ssrc) return std::nullopt;
  RtcpReportBlock b;
  b.ssrc = *ssrc;
  const std::uint64_t expected = std::uint64_t{cycles_} + max_seq_ - base_seq_ + 1;
  const std::int64_t lost_total = static_cast<std::int64_t>(expected) - static_cast<std::int64_t>(packets);
  // The report carries the cumulative loss as a signed 24-bit number.
  b.packets_lost = static_cast<std::int32_t>(std::clamp<std::int64_t>(lost_total, -0x800000, 0x7FFFFF));
  const std::uint64_t exp_int = expected - expected_prior_;
  const std::uint64_t rec_int = packets - received_prior_;
  expected_prior_ = expected;
  received_prior_ = packets;
  // 100 expected and 75 received give 25 * 256 / 100 = 64. The expected count grows only when a
  // packet arrives, so at least one was received and the result stays below 256.
  if (exp_int > 0 && exp_int > rec_int) b.fraction_lost = static_cast<std::uint8_t>(((exp_int - rec_int) << 8) / exp_int);
  b.highest_seq = cycles_ + max_seq_;
  b.jitter = static_cast<std::uint32_t>(jitter_ / 16.0);
  if (last_sr_ != 0) {
    b.last_sr = last_sr_;
    // In units of 1/65536 s: 1.5 s becomes 98304. The remote subtracts it to get its round trip.
    b.delay_since_last_sr =
        static_cast<std::uint32_t>(std::chrono::duration<double>(now - last_sr_arrival_).count() * 65536.0);
  }
  return b;
}

}  // namespace plugin_webrtc::transport
