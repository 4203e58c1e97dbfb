/*
 * Follows HTTP/2 framing in both directions of a connection by reading the nine header bytes and
 * skipping payloads by count. FrameBound::feed takes the client's bytes through preface, frame
 * header and payload, and hands each complete header to on_frame_header, which keeps the stream
 * sets and spends from the token buckets. FrameBoundaries::feed makes the same walk over the
 * server's bytes and reports the streams that end there. Both carry partial headers and payload
 * counts between calls, so bytes must come in order and once; nothing here locks.
 */
#include "grpc/server/frame_bound.hpp"

#include <algorithm>
#include <array>

namespace ostrivel::grpc {

namespace {

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

enum FrameType : std::uint8_t {
  kData = 0x0,
  kHeaders = 0x1,
  kPriority = 0x2,
  kRstStream = 0x3,
  kSettings = 0x4,
  kPushPromise = 0x5,
  kPing = 0x6,
  kGoaway = 0x7,
  kWindowUpdate = 0x8,
  kContinuation = 0x9,
};
// END_STREAM and ACK are the same bit, so a flag means something only once the frame's type is
// known.
constexpr std::uint8_t kEndStream = 0x1;
constexpr std::uint8_t kAck = 0x1;
constexpr std::uint8_t kEndHeaders = 0x4;

// Big-endian 24 bits: 00 40 00 gives 16384. The payload alone is counted, not the nine header
// bytes.
std::size_t length_of(const std::uint8_t* h) {
  return (std::size_t{h[0]} << 16) | (std::size_t{h[1]} << 8) | std::size_t{h[2]};
}
// The top bit is reserved and masked off: 80 00 00 05 is stream 5.
std::uint32_t stream_of(const std::uint8_t* h) {
  return ((std::uint32_t{h[5]} << 24) | (std::uint32_t{h[6]} << 16) | (std::uint32_t{h[7]} << 8) | h[8]) &
         0x7fffffffU;
}

}  // namespace

// Both buckets start full, so a new connection may spend a whole burst at once.
FrameBound::FrameBound(FrameLimits limits, Clock::time_point now)
    : limits_(limits),
      reset_tokens_(limits.resets_burst),
      control_tokens_(limits.control_burst),
      reset_at_(now),
      control_at_(now) {}

// Token bucket refilled on use rather than by a timer. At 100 a second an empty bucket holds 25
// tokens after 250 ms, never more than `burst`. Fractions are kept: 5 ms earns half a token, which
// is refused now but counts towards the next try.
bool FrameBound::take(double& tokens, double burst, double rate, Clock::time_point& last, Clock::time_point now) {
  if (now > last) {
    const double secs = std::chrono::duration<double>(now - last).count();
    tokens = std::min(burst, tokens + secs * rate);
    last = now;
  }
  if (tokens < 1) return false;
  tokens -= 1;
  return true;
}

FrameBound::Outcome FrameBound::on_frame_header(Clock::time_point now) {
  const std::size_t len = length_of(head_);
  const std::uint8_t type = head_[3];
  const std::uint8_t flags = head_[4];
  const std::uint32_t stream = stream_of(head_);
  // Comes before the other rules, so it holds for unknown types too. A length equal to the limit
  // passes.
  if (len > limits_.max_frame) return Outcome::frame_too_large;
  if (first_frame_) {
    // The connection preface ends with the client's SETTINGS.
    if (type != kSettings || (flags & kAck) != 0) return Outcome::protocol_error;
    first_frame_ = false;
    // Set once the header is in; the SETTINGS payload may still be on its way. This frame goes on
    // to the switch and costs a control token like later ones.
    settings_seen_ = true;
  }
  if (in_block_) {
    // Nothing may come between the frames of one header block.
    if (type != kContinuation || stream != block_stream_) return Outcome::protocol_error;
    // With the default 9216, a HEADERS frame of 9000 bytes leaves room for 216 more; 217 end the
    // connection.
    block_bytes_ += len;
    if (block_bytes_ > limits_.max_header_block) return Outcome::header_block_too_long;
    if (flags & kEndHeaders) {
      // An empty CONTINUATION adds nothing to block_bytes_, so the length limit would never stop a
      // run of them; the control bucket does.
      in_block_ = false;
    } else if (len == 0 && !take(control_tokens_, limits_.control_burst, limits_.control_per_second, control_at_, now)) {
      return Outcome::control_too_fast;
    }
    return Outcome::pass;
  }
  switch (type) {
    case kHeaders:
      if (stream == 0) return Outcome::protocol_error;
      // A client's new streams have rising numbers: after stream 5, HEADERS on 7 open a call,
      // while HEADERS on 5 are its trailers.
      if (stream > last_stream_) {  // not a call's trailers
        open_.insert(stream);
        if (!(flags & kEndStream)) unsent_.insert(stream);
      } else if (flags & kEndStream) {
        unsent_.erase(stream);
      }
      last_stream_ = std::max(last_stream_, stream);
      // A call brings its own control frames (the client's window updates and ping answers for
      // its reply): each one opened earns some back.
      control_tokens_ = std::min(limits_.control_burst, control_tokens_ + limits_.control_per_call);
      // One frame may be within max_frame and still too long as a block, such as 10000 bytes by
      // default.
      if (len > limits_.max_header_block) return Outcome::header_block_too_long;
      if (!(flags & kEndHeaders)) {
        in_block_ = true;
        block_stream_ = stream;
        block_bytes_ = len;
      }
      return Outcome::pass;
    // Continuations of an open block returned above, so one that gets here has no block to
    // continue.
    case kContinuation:
    case kPushPromise:  // a client never pushes
      return Outcome::protocol_error;
    case kRstStream:
      // Resets have their own bucket: by default 200 at once pass and the next is refused until a
      // token is earned. Erasing a stream that is not in the sets does nothing.
      if (!take(reset_tokens_, limits_.resets_burst, limits_.resets_per_second, reset_at_, now))
        return Outcome::resets_too_fast;
      open_.erase(stream);
      unsent_.erase(stream);
      return Outcome::pass;
    case kData:
      // The request is complete, so the call now counts in calls_in_flight(); it stays in open_
      // until it is answered or reset.
      if (flags & kEndStream) unsent_.erase(stream);
      // An empty DATA frame that does not end its stream carries nothing but work.
      if (len == 0 && !(flags & kEndStream) &&
          !take(control_tokens_, limits_.control_burst, limits_.control_per_second, control_at_, now))
        return Outcome::control_too_fast;
      return Outcome::pass;
    case kGoaway:
      return Outcome::pass;
    case kSettings:
    case kPing:
    case kWindowUpdate:
    case kPriority:
    default:
      if (!take(control_tokens_, limits_.control_burst, limits_.control_per_second, control_at_, now))
        return Outcome::control_too_fast;
      return Outcome::pass;
  }
}

FrameBound::Verdict FrameBound::feed(std::span<const std::uint8_t> bytes, Clock::time_point now) {
  if (failed_ != Outcome::pass) return {failed_, 0};
  std::size_t at = 0;
  const std::size_t n = bytes.size();
  while (at < n) {
    if (preface_got_ < kPreface.size()) {
      const std::size_t k = std::min(n - at, kPreface.size() - preface_got_);
      for (std::size_t i = 0; i < k; ++i) {
        // Compared as it arrives, so a wrong byte fails without waiting for all 24. The preface
        // can only be at the start of a read, so `at` is 0 here and nothing of this read passes.
        if (bytes[at + i] != static_cast<std::uint8_t>(kPreface[preface_got_ + i])) {
          failed_ = Outcome::bad_preface;
          return {failed_, at};
        }
      }
      preface_got_ += k;
      at += k;
      continue;
    }
    if (payload_left_ > 0) {
      const std::size_t k = std::min(n - at, payload_left_);
      payload_left_ -= k;
      at += k;
      continue;
    }
    // A frame header, perhaps split across reads: what was before it passes.
    const std::size_t header_start = at;
    const std::size_t k = std::min(n - at, sizeof(head_) - head_got_);
    std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(at), k, head_ + head_got_);
    head_got_ += k;
    at += k;
    // The partial header still counts as passed; its bytes stay in head_ and the next read
    // completes them.
    if (head_got_ < sizeof(head_)) break;
    head_got_ = 0;
    if (auto o = on_frame_header(now); o != Outcome::pass) {
      failed_ = o;
      // A header split across reads has its first bytes with gRPC already: a cut frame, which
      // the close ends anyway.
      return {failed_, header_start};
    }
    // Zero for an empty frame, so the next turn of the loop starts on another header.
    payload_left_ = length_of(head_);
  }
  return {Outcome::pass, n};
}

H2Error FrameBound::goaway_code(Outcome o) {
  switch (o) {
    case Outcome::pass:
      return H2Error::no_error;
    case Outcome::frame_too_large:
      return H2Error::frame_size_error;
    case Outcome::bad_preface:
    case Outcome::protocol_error:
      return H2Error::protocol_error;
    // The limits on header block length, resets and control frames.
    default:
      return H2Error::enhance_your_calm;
  }
}

std::string_view FrameBound::describe(Outcome o) {
  switch (o) {
    case Outcome::pass:
      return "no fault";
    case Outcome::header_block_too_long:
      return "header block too long";
    case Outcome::resets_too_fast:
      return "streams reset too fast";
    case Outcome::control_too_fast:
      return "control frames too fast";
    case Outcome::frame_too_large:
      return "frame too large";
    case Outcome::bad_preface:
      return "not an HTTP/2 preface";
    case Outcome::protocol_error:
      return "HTTP/2 protocol error";
  }
  return "no fault";
}

// Needs no preface state: a server's side opens directly with a SETTINGS frame. `ended` is
// appended to, not cleared, and may be null.
void FrameBoundaries::feed(std::span<const std::uint8_t> bytes, std::vector<std::uint32_t>* ended) {
  std::size_t at = 0;
  const std::size_t n = bytes.size();
  while (at < n) {
    if (payload_left_ > 0) {
      const std::size_t k = std::min(n - at, payload_left_);
      payload_left_ -= k;
      at += k;
      continue;
    }
    const std::size_t k = std::min(n - at, sizeof(head_) - head_got_);
    std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(at), k, head_ + head_got_);
    head_got_ += k;
    at += k;
    if (head_got_ < sizeof(head_)) break;
    head_got_ = 0;
    payload_left_ = length_of(head_);
    const std::uint8_t type = head_[3];
    // The type is checked before the flag because the same bit on SETTINGS or PING is an ACK. A
    // stream is noted when its header is complete, though its last payload may still follow.
    if (ended && (type == kRstStream || ((type == kData || type == kHeaders) && (head_[4] & kEndStream))))
      ended->push_back(stream_of(head_));
  }
}

// Length 8, no flags, stream 0 as GOAWAY concerns the whole connection, then both values
// big-endian: last stream 5 with protocol_error ends in 00 00 00 05 00 00 00 01.
std::array<std::uint8_t, 17> goaway_frame(std::uint32_t last_stream, H2Error code) {
  const auto c = static_cast<std::uint32_t>(code);
  const std::uint32_t s = last_stream & 0x7fffffffU;
  return {0,
          0,
          8,
          kGoaway,
          0,
          0,
          0,
          0,
          0,
          static_cast<std::uint8_t>(s >> 24),
          static_cast<std::uint8_t>(s >> 16),
          static_cast<std::uint8_t>(s >> 8),
          static_cast<std::uint8_t>(s),
          static_cast<std::uint8_t>(c >> 24),
          static_cast<std::uint8_t>(c >> 16),
          static_cast<std::uint8_t>(c >> 8),
          static_cast<std::uint8_t>(c)};
}

}  // namespace ostrivel::grpc
