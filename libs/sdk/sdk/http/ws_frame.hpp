#pragma once
// The WebSocket wire format (RFC 6455) for every WebSocket door of the server: the HTTP server's
// message queues and the handlers that write their own frames (WS-FLV) read the client's frames
// through the one reader here, so that every door refuses the same faults and owes a peer that
// floods it with pings one pong at most. Server frames are never masked, so the framed bytes of
// a message are the same for every peer and can be built once.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace ostrivel::sdk::http::ws {

enum Opcode : std::uint8_t { kContinuation = 0x0, kText = 0x1, kBinary = 0x2, kClose = 0x8, kPing = 0x9, kPong = 0xA };

// Close status codes sent by this side.
inline constexpr std::uint16_t kCloseProtocolError = 1002;
inline constexpr std::uint16_t kCloseInvalidData = 1007;
inline constexpr std::uint16_t kCloseTooBig = 1009;

inline constexpr std::size_t kMaxHead = 10;  // a server frame's head: no mask key
inline constexpr std::size_t kMaxControlPayload = 125;

using FrameBytes = std::shared_ptr<const std::vector<std::uint8_t>>;

// Writes the head of a final, unmasked frame of `len` payload bytes; returns its length.
std::size_t frame_head(Opcode op, std::uint64_t len, std::uint8_t* out);

// A whole unmasked frame with `payload`.
FrameBytes frame(Opcode op, std::string_view payload);
// A close frame: with `code` (and no reason) when it is non-zero, empty otherwise.
FrameBytes close_frame(std::uint16_t code);
// The status that answers a client's close (its payload as read): the client's own, or none
// when it sent none.
std::uint16_t close_reply_code(std::string_view payload);

// The pong a connection owes for the pings it read. RFC 6455 lets a ping that comes before the
// pong of an earlier one was sent replace it, so a peer that sends pings and never reads what
// comes back costs one pong here however many it sends.
class OwedPong {
 public:
  // `payload`: a ping's (at most kMaxControlPayload bytes, as the reader hands them over).
  void owe(std::string_view payload);
  bool owed() const { return owed_; }
  // The pong frame, no longer owed; none when nothing is owed.
  FrameBytes take();

 private:
  std::array<char, kMaxControlPayload> payload_{};
  std::size_t len_ = 0;
  bool owed_ = false;
};

// Reads a client's frames from the bytes as they arrive, in the server's role: every frame must
// be masked; reserved bits (no extension is ever negotiated) and reserved opcodes, lengths in a
// longer form than needed or past 2^63 - 1, control frames over 125 bytes or fragmented, and
// continuations out of place are protocol errors (1002). A data message longer than
// `max_message` bytes is refused (1009) before its payload is read. A handler with nothing to
// hear from its client (`keep_data` false) has data messages skipped unread and gets only the
// control frames; otherwise each whole message comes as one event (a text message checked as
// UTF-8, 1007 when it is not).
class ClientReader {
 public:
  struct Event {
    Opcode op;                 // kText or kBinary (a whole message), kPing, kPong or kClose
    std::string_view payload;  // unmasked; valid while the handler runs
  };
  enum class Status : std::uint8_t { More, Error };

  explicit ClientReader(std::uint64_t max_message, bool keep_data = true)
      : max_message_(max_message), keep_data_(keep_data) {}

  // Consumes `data`, calling `on_event(const Event&)` for each message and control frame; a
  // handler that returns false stops the reading there (the rest of `data` is left unread).
  // Error: the client broke the protocol; `error_code()` says which close status answers it,
  // and the reader takes nothing more.
  template <class F>
  Status feed(const std::uint8_t* data, std::size_t n, F&& on_event) {
    while (error_ == 0) {
      bool ready = false;
      const std::size_t used = step(data, n, ready);
      data += used;
      n -= used;
      if (error_ != 0) break;
      if (ready && !on_event(event_)) return Status::More;
      if (!ready && n == 0) return Status::More;
    }
    return Status::Error;
  }
  std::uint16_t error_code() const { return error_; }

 private:
  enum class Part : std::uint8_t { Head, Payload };
  // Consumes what it can of `data` for the frame being read; `ready` when an event is complete.
  std::size_t step(const std::uint8_t* data, std::size_t n, bool& ready);
  // Checks a complete head; false (with error_ set) when it breaks a rule.
  bool take_head();
  void finish_frame(bool& ready);
  void fail(std::uint16_t code) { error_ = code; }

  std::uint64_t max_message_;
  bool keep_data_;
  Part part_ = Part::Head;
  std::array<std::uint8_t, 14> head_{};
  std::size_t head_have_ = 0;
  // The frame being read.
  Opcode op_ = kContinuation;
  bool fin_ = false;
  std::array<std::uint8_t, 4> key_{};
  std::uint64_t remain_ = 0;
  std::uint64_t key_at_ = 0;  // payload bytes of the frame read so far
  // A control frame's payload, or the data message gathered so far.
  std::array<char, kMaxControlPayload> control_{};
  std::size_t control_len_ = 0;
  std::string message_;
  Opcode message_op_ = kBinary;
  std::uint64_t message_size_ = 0;
  bool in_message_ = false;  // a fragmented data message is open
  Event event_{kPing, {}};
  std::uint16_t error_ = 0;
};

}  // namespace ostrivel::sdk::http::ws
