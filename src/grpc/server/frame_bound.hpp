#pragma once
// What a gRPC client may send, judged on the HTTP/2 frame headers alone (nine bytes each, no
// HPACK decoding) before gRPC's own parser sees a byte. gRPC 1.51 reads a header block that runs
// on in CONTINUATION frames without bound, dispatches every stream a client opens and resets at
// once, and answers every PING and SETTINGS: the connection that tries any of these is closed
// here instead, with a GOAWAY the relay writes.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace ostrivel::grpc {

// HTTP/2 error codes a GOAWAY carries.
enum class H2Error : std::uint32_t {
  no_error = 0x0,
  protocol_error = 0x1,
  frame_size_error = 0x6,
  enhance_your_calm = 0xb,
};

struct FrameLimits {
  // The longest header block on the wire (HEADERS and its CONTINUATION frames, padding and
  // priority fields included): 8 KiB of metadata, which never takes more bytes encoded than
  // decoded, plus the frames' own fields.
  std::size_t max_header_block = 9 * 1024;
  // What the server advertises (SETTINGS_MAX_FRAME_SIZE, the protocol's default).
  std::size_t max_frame = 16384;
  // Streams the client may reset: a burst, then so many a second.
  double resets_burst = 200;
  double resets_per_second = 100;
  // SETTINGS, PING, WINDOW_UPDATE, PRIORITY, unknown frames and frames that carry nothing.
  double control_burst = 2000;
  double control_per_second = 2000;
  double control_per_call = 8;  // earned back by each HEADERS frame
};

class FrameBound {
 public:
  using Clock = std::chrono::steady_clock;

  enum class Outcome {
    pass,
    header_block_too_long,
    resets_too_fast,
    control_too_fast,
    frame_too_large,
    bad_preface,
    protocol_error,
  };
  struct Verdict {
    Outcome outcome = Outcome::pass;
    // Bytes of the input that may go on to gRPC: all of it when the outcome is pass, else the
    // bytes before the offending frame.
    std::size_t pass = 0;
  };

  explicit FrameBound(FrameLimits limits = {}, Clock::time_point now = Clock::now());

  // Judges the next bytes the client sent. After an outcome other than pass, every later call
  // gives that outcome again and passes nothing.
  Verdict feed(std::span<const std::uint8_t> bytes, Clock::time_point now = Clock::now());

  // The preface and the client's first SETTINGS frame have arrived whole.
  bool handshake_done() const { return settings_seen_; }
  // The highest stream the client opened (what a GOAWAY names as the last one processed).
  std::uint32_t last_stream() const { return last_stream_; }
  // Calls the client opened whose end (the server's END_STREAM or RST_STREAM) it has not yet been
  // given, less those it reset. gRPC counts a call done once its reply is queued, so a client
  // that never reads can open calls without end while their replies pile up in gRPC; the relay
  // reads such a client no further while this is past the streams it may have at once.
  std::size_t open_calls() const { return open_.size(); }
  // Open calls whose client has sent all of its request (its END_STREAM): the ones the server
  // works on or answers. The others wait for their message, which holds nothing in flight.
  std::size_t calls_in_flight() const { return open_.size() - std::min(open_.size(), unsent_.size()); }
  // The server's end of `stream` has been written to the client.
  void answered(std::uint32_t stream) {
    open_.erase(stream);
    unsent_.erase(stream);
  }

  static H2Error goaway_code(Outcome o);
  // The text of the counted log line ("header block too long" ...).
  static std::string_view describe(Outcome o);

 private:
  Outcome on_frame_header(Clock::time_point now);
  bool take(double& tokens, double burst, double rate, Clock::time_point& last, Clock::time_point now);

  FrameLimits limits_;
  Outcome failed_ = Outcome::pass;
  std::size_t preface_got_ = 0;
  std::uint8_t head_[9]{};
  std::size_t head_got_ = 0;
  std::size_t payload_left_ = 0;  // of the frame being passed
  bool settings_seen_ = false;
  bool first_frame_ = true;
  bool in_block_ = false;  // a header block that has not met END_HEADERS
  std::uint32_t block_stream_ = 0;
  std::size_t block_bytes_ = 0;
  std::uint32_t last_stream_ = 0;
  // Bounded: new ones pass only while the relay reads on (one read past the limit at most).
  std::unordered_set<std::uint32_t> open_;
  // Those of open_ whose client has not ended its side.
  std::unordered_set<std::uint32_t> unsent_;
  double reset_tokens_;
  double control_tokens_;
  Clock::time_point reset_at_;
  Clock::time_point control_at_;
};

// The frame boundaries of the server's side of the stream, so that the relay writes its own
// GOAWAY only between two of gRPC's frames.
class FrameBoundaries {
 public:
  // Notes in `ended` each stream whose end (END_STREAM, RST_STREAM) begins in these bytes.
  void feed(std::span<const std::uint8_t> bytes, std::vector<std::uint32_t>* ended = nullptr);
  bool at_boundary() const { return head_got_ == 0 && payload_left_ == 0; }

 private:
  std::uint8_t head_[9]{};
  std::size_t head_got_ = 0;
  std::size_t payload_left_ = 0;
};

// The nine bytes of a GOAWAY frame header and its eight bytes of payload.
std::array<std::uint8_t, 17> goaway_frame(std::uint32_t last_stream, H2Error code);

}  // namespace ostrivel::grpc
