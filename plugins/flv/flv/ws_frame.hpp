#pragma once
// The WebSocket wire format as a WS-FLV player needs it: server frames are never masked, so the
// framed bytes of a tag are the same for every player and are built once; client frames are read
// and checked (masked, bounded), and only their control frames matter.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace plugin_flv::ws {

enum Opcode : std::uint8_t { kContinuation = 0x0, kText = 0x1, kBinary = 0x2, kClose = 0x8, kPing = 0x9, kPong = 0xA };

// Close status codes sent by this side.
inline constexpr std::uint16_t kCloseProtocolError = 1002;
inline constexpr std::uint16_t kCloseTooBig = 1009;

inline constexpr std::size_t kMaxHead = 10;  // a server frame's head: no mask key
inline constexpr std::size_t kMaxControlPayload = 125;

// Writes the head of a final, unmasked frame of `len` payload bytes; returns its length.
std::size_t frame_head(Opcode op, std::uint64_t len, std::uint8_t* out);

// A whole unmasked frame with `payload`.
std::shared_ptr<const std::vector<std::uint8_t>> frame(Opcode op, std::string_view payload);
// A close frame: with `code` (and no reason) when it is non-zero, empty otherwise.
std::shared_ptr<const std::vector<std::uint8_t>> close_frame(std::uint16_t code);

// Reads the client's frames from the bytes as they arrive. Data frames are skipped without being
// kept (a player has nothing to say), but none may exceed `max_frame` bytes; control frames are
// handed over whole and unmasked.
class ClientReader {
 public:
  struct Control {
    Opcode op;
    std::string_view payload;  // valid until the next feed
  };
  enum class Status : std::uint8_t { More, Error };

  explicit ClientReader(std::uint64_t max_frame = 1 << 20) : max_frame_(max_frame) {}

  // Consumes `data`, calling `on_control(Control)` for each complete control frame (a handler
  // that returns false stops the reading). Error: the client broke the protocol; `error_code()`
  // says which close status to answer with.
  template <class F>
  Status feed(const std::uint8_t* data, std::size_t n, F&& on_control) {
    while (n > 0) {
      if (skip_ > 0) {  // the rest of a data frame
        const std::size_t k = skip_ < n ? static_cast<std::size_t>(skip_) : n;
        skip_ -= k;
        data += k;
        n -= k;
        continue;
      }
      const std::size_t k = std::min(n, sizeof pending_ - have_);
      std::copy(data, data + k, pending_.begin() + static_cast<std::ptrdiff_t>(have_));
      have_ += k;
      data += k;
      n -= k;
      for (;;) {
        const Step s = step();
        if (s == Step::Error) return Status::Error;
        if (s == Step::Need) break;
        if (s == Step::Control) {
          const bool go_on = on_control(Control{control_op_, std::string_view(control_.data(), control_len_)});
          if (!go_on) return Status::More;
        }
        if (skip_ > 0 && have_ > 0) {  // bytes after a data frame's head belong to its payload
          const std::size_t t = skip_ < have_ ? static_cast<std::size_t>(skip_) : have_;
          skip_ -= t;
          consume(t);
          if (skip_ > 0) break;
        }
      }
    }
    return Status::More;
  }
  std::uint16_t error_code() const { return error_; }

 private:
  enum class Step : std::uint8_t { Need, Data, Control, Error };
  Step step();
  void consume(std::size_t k);

  std::uint64_t max_frame_;
  std::uint64_t skip_ = 0;
  std::array<std::uint8_t, 14 + kMaxControlPayload> pending_{};
  std::size_t have_ = 0;
  std::array<char, kMaxControlPayload> control_{};
  std::size_t control_len_ = 0;
  Opcode control_op_ = kPing;
  bool in_message_ = false;  // a fragmented data message is open
  std::uint16_t error_ = 0;
};

}  // namespace plugin_flv::ws
