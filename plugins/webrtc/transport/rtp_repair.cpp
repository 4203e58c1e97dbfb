/*
 * Places arriving packets in order by a 64-bit extended sequence number: push hands a packet on at
 * once, holds it behind a gap or discards it, and poll asks for what is missing and gives up gaps
 * that have waited too long. next_out_ never passes highest_ + 1, and held packets lie between the
 * two. Gaps age only through poll, so it has to be called regularly. There is no lock here; calls
 * must not overlap.
 */
#include "transport/rtp_repair.hpp"

#include <algorithm>

namespace plugin_webrtc::transport {
namespace {
// The low 16 bits are zero, so the low half of an extended number is the RTP sequence number
// itself.
constexpr std::uint64_t kBase = std::uint64_t{1} << 32;
constexpr std::chrono::milliseconds kHoldMargin{10};
}  // namespace

// A quarter over the round trip leaves room for jitter: 100 ms gives 125 ms.
RtpRepair::Clock::duration RtpRepair::ask_interval() const {
  return std::clamp<Clock::duration>(rtt_ + rtt_ / 4, kMinInterval, kMaxInterval);
}

// Long enough for every try to come back, never longer than kMaxHold.
RtpRepair::Clock::duration RtpRepair::hold_limit() const {
  // At a 100 ms round trip this is 3 * 125 + 10 = 385 ms; at 200 ms the sum is 760 ms and kMaxHold
  // cuts it to 500 ms.
  return std::min<Clock::duration>(ask_interval() * kMaxTries + kHoldMargin, kMaxHold);
}

void RtpRepair::restart(std::uint32_t ssrc, std::uint16_t seq, std::vector<ostrivel::rtp::RtpPacket>& out) {
  flush(out);
  ssrc_ = ssrc;
  // One below the first packet, so that push sees a distance of 1 and takes it as in order.
  highest_ = kBase + seq - 1;
  next_out_ = kBase + seq;
  probation_.reset();
}

void RtpRepair::push(ostrivel::rtp::RtpPacket p, Clock::time_point now, std::vector<ostrivel::rtp::RtpPacket>& out) {
  if (!ssrc_ || *ssrc_ != p.ssrc) restart(p.ssrc, p.sequence_number, out);
  // One received packet earns one credit and one ask costs four.
  credit_ = std::min(credit_ + 1, kAskBurst * kAskShareDivisor);
  auto distance = [&] {
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(p.sequence_number - static_cast<std::uint16_t>(highest_)));
  };
  // The 16-bit subtraction survives the wrap: after 65534, number 1 is at distance 3.
  std::int16_t delta = distance();
  if (delta > static_cast<std::int32_t>(kMaxDropout) || delta < -static_cast<std::int32_t>(kMaxHeld)) {
    // One packet far off is a stray; two in order are the sender starting over.
    if (probation_ && *probation_ == p.sequence_number) {
      restart(p.ssrc, p.sequence_number, out);
      delta = distance();
    } else {
      // With 100 as the highest, 5000 is dropped and 5001 expected; if 5001 is next, the stream
      // restarts there. A packet within range in between clears this.
      probation_ = static_cast<std::uint16_t>(p.sequence_number + 1);
      ++discarded;
      return;
    }
  }
  probation_.reset();
  const std::uint64_t ext = static_cast<std::uint64_t>(static_cast<std::int64_t>(highest_) + delta);
  // Below next_out_ the place was already handed on or given up, so a late packet cannot go out
  // without breaking the order.
  if (ext < next_out_ || held_.count(ext)) {
    ++discarded;
    return;
  }
  if (ext > highest_) {
    const std::uint64_t gap = ext - highest_ - 1;
    if (ext == next_out_) {  // in order with nothing held: the usual case
      highest_ = ext;
      ++next_out_;
      out.push_back(std::move(p));
      return;
    }
    if (gap > kMaxMissing) {
      // Too long a loss to ask for: what is held goes on, and the stream continues from here.
      flush(out);
      abandoned += ext - next_out_;
      next_out_ = ext;
    } else {
      // After 100, packet 104 records 101, 102 and 103.
      for (std::uint64_t s = highest_ + 1; s < ext; ++s) missing_.push_back(Missing{s, now, {}, 0});
      while (missing_.size() > kMaxMissing) missing_.pop_front();
    }
    highest_ = ext;
  } else if (auto m = find_missing(ext); m != missing_.end()) {
    if (m->tries > 0) {
      ++repaired;
      // Only a packet asked for once tells the round trip unambiguously.
      if (m->tries == 1) {
        const auto sample = std::clamp<Clock::duration>(now - m->last_ask, std::chrono::milliseconds(1),
                                                        std::chrono::seconds(2));
        // A 20 ms sample moves 100 ms to (700 + 20) / 8 = 90 ms.
        rtt_ = (rtt_ * 7 + sample) / 8;
      }
    }
    missing_.erase(m);
  }
  held_bytes_ += p.payload.size();
  held_.emplace(ext, Held{std::move(p), now});
  release(out);
  while (held_.size() > kMaxHeld || held_bytes_ > kMaxHeldBytes) skip_gap(out);
}

std::deque<RtpRepair::Missing>::iterator RtpRepair::find_missing(std::uint64_t ext) {
  auto it = std::lower_bound(missing_.begin(), missing_.end(), ext,
                             [](const Missing& m, std::uint64_t e) { return m.ext < e; });
  return it != missing_.end() && it->ext == ext ? it : missing_.end();
}

void RtpRepair::release(std::vector<ostrivel::rtp::RtpPacket>& out) {
  while (!held_.empty() && held_.begin()->first == next_out_) {
    held_bytes_ -= held_.begin()->second.packet.payload.size();
    out.push_back(std::move(held_.begin()->second.packet));
    held_.erase(held_.begin());
    ++next_out_;
  }
}

// With 101 due and 104 held first, three packets count as abandoned and 104 goes out with whatever
// follows it directly.
void RtpRepair::skip_gap(std::vector<ostrivel::rtp::RtpPacket>& out) {
  if (held_.empty()) return;
  const std::uint64_t first = held_.begin()->first;
  abandoned += first - next_out_;
  while (!missing_.empty() && missing_.front().ext < first) missing_.pop_front();
  next_out_ = first;
  release(out);
}

void RtpRepair::flush(std::vector<ostrivel::rtp::RtpPacket>& out) {
  while (!held_.empty()) skip_gap(out);
  missing_.clear();
}

void RtpRepair::poll(Clock::time_point now, std::vector<std::uint16_t>& nack, std::vector<ostrivel::rtp::RtpPacket>& out) {
  const auto hold = hold_limit();
  // A gap that has waited its time lets what follows it go on.
  while (!held_.empty()) {
    auto since = held_.begin()->second.arrival;
    // A late packet from inside the gap may now be first in held_ with a recent arrival; the time
    // the loss was noticed keeps the gap from starting its wait again.
    if (!missing_.empty() && missing_.front().ext == next_out_) since = std::min(since, missing_.front().detected);
    if (now - since < hold) break;
    skip_gap(out);
  }
  const auto interval = ask_interval();
  std::size_t n = 0;
  for (auto& m : missing_) {
    if (m.tries >= kMaxTries) continue;
    if (m.tries > 0 && now - m.last_ask < interval) continue;
    // An answer could not come back before the gap is given up.
    if (now - m.detected + rtt_ > hold) continue;
    if (credit_ < kAskShareDivisor || n >= kAskBurst) {
      ++refused;
      continue;
    }
    credit_ -= kAskShareDivisor;
    ++m.tries;
    m.last_ask = now;
    nack.push_back(static_cast<std::uint16_t>(m.ext));
    ++asked;
    ++n;
  }
}

}  // namespace plugin_webrtc::transport
