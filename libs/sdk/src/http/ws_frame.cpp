/*
 * Builds unmasked WebSocket frames to send and parses the masked ones a client sends. The reader
 * alternates between collecting a head and consuming payload, and keeps its position between
 * calls, so input may be cut at any byte. A call may use less than it was given, so the caller
 * passes the rest again. Control payloads and message data have separate buffers, which lets a
 * ping arrive between the fragments of a message without disturbing it.
 */
#include "sdk/http/ws_frame.hpp"

#include <algorithm>
#include <cstring>

#include "base/text.hpp"

namespace ostrivel::sdk::http::ws {

// Needs room for 10 bytes at out and returns how many it wrote. A length of 300 (0x012C) takes the
// 16-bit form: 126, 0x01, 0x2C.
std::size_t frame_head(Opcode op, std::uint64_t len, std::uint8_t* out) {
  out[0] = static_cast<std::uint8_t>(0x80 | op);
  if (len < 126) {
    out[1] = static_cast<std::uint8_t>(len);
    return 2;
  }
  if (len <= 0xFFFF) {
    out[1] = 126;
    out[2] = static_cast<std::uint8_t>(len >> 8);
    out[3] = static_cast<std::uint8_t>(len);
    return 4;
  }
  out[1] = 127;
  for (int i = 0; i < 8; ++i) out[2 + i] = static_cast<std::uint8_t>(len >> (56 - 8 * i));
  return 10;
}

FrameBytes frame(Opcode op, std::string_view payload) {
  auto out = std::make_shared<std::vector<std::uint8_t>>(kMaxHead + payload.size());
  const std::size_t h = frame_head(op, payload.size(), out->data());
  if (!payload.empty()) std::memcpy(out->data() + h, payload.data(), payload.size());
  // The payload was copied right behind the real head, so the unused head room is at the end and
  // is cut off here.
  out->resize(h + payload.size());
  return out;
}

FrameBytes close_frame(std::uint16_t code) {
  if (code == 0) return frame(kClose, {});
  const char body[2] = {static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
  return frame(kClose, std::string_view(body, 2));
}

namespace {

constexpr std::size_t kKeptRoom = 64 * 1024;

std::uint16_t close_code_of(std::string_view payload) {
  // The casts to unsigned keep a byte such as 0xE8 from being sign-extended: 0x03, 0xE8 gives 3 *
  // 256 + 232 = 1000.
  return static_cast<std::uint16_t>(static_cast<std::uint8_t>(payload[0]) << 8 | static_cast<std::uint8_t>(payload[1]));
}

// The codes a peer may put in a close frame: those defined for the protocol (1004, 1005, 1006 and
// 1015 are reserved and never sent) and the ones left to libraries and applications.
bool sendable_close_code(std::uint16_t code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
}

}  // namespace

std::uint16_t close_reply_code(std::string_view payload) {
  // 0 stands for no usable status, and close_frame turns 0 into a close frame with an empty body.
  if (payload.size() < 2) return 0;
  const std::uint16_t code = close_code_of(payload);
  return sendable_close_code(code) ? code : 0;
}

// Holds one pong at most: a second ping before take() replaces the first, so only the latest is
// answered.
void OwedPong::owe(std::string_view payload) {
  len_ = std::min(payload.size(), payload_.size());
  std::memcpy(payload_.data(), payload.data(), len_);
  owed_ = true;
}

FrameBytes OwedPong::take() {
  if (!owed_) return nullptr;
  owed_ = false;
  return frame(kPong, std::string_view(payload_.data(), len_));
}

std::size_t ClientReader::step(const std::uint8_t* data, std::size_t n, bool& ready) {
  ready = false;
  if (part_ == Part::Head) {
    std::size_t used = 0;
    for (;;) {
      std::size_t need = 2;
      if (head_have_ >= 2) {
        const std::uint8_t len7 = head_[1] & 0x7F;
        // The head's full size is known only after its second byte: 6, 8 or 14 bytes, the last 4
        // being the mask key.
        need = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + 4;
      }
      if (head_have_ == need) break;
      if (used == n) return used;
      head_[head_have_++] = data[used++];
      if (head_have_ != 2) continue;
      // What the first two bytes alone tell.
      const std::uint8_t b0 = head_[0], b1 = head_[1];
      const auto op = static_cast<Opcode>(b0 & 0x0F);
      const bool control = (op & 0x08) != 0;
      const bool known = control ? (op == kClose || op == kPing || op == kPong)
                                 : (op == kContinuation || op == kText || op == kBinary);
      const bool fin = (b0 & 0x80) != 0;
      const std::uint8_t len7 = b1 & 0x7F;
      // Checked before the rest of the head is awaited. The last test compares the frame with the
      // message state: a continuation is valid only inside an unfinished message, and a text or
      // binary frame only outside one.
      if ((b0 & 0x70) != 0 || !known || (b1 & 0x80) == 0 || (control && (!fin || len7 > kMaxControlPayload)) ||
          (!control && (op == kContinuation) != in_message_)) {
        fail(kCloseProtocolError);
        return used;
      }
    }
    head_have_ = 0;
    if (!take_head()) return used;
    part_ = Part::Payload;
    if (remain_ == 0) finish_frame(ready);
    return used;
  }
  // Stops at the end of this frame, so bytes of the next one are left for the next call.
  const auto k = static_cast<std::size_t>(std::min<std::uint64_t>(remain_, n));
  const bool control = (op_ & 0x08) != 0;
  if (control) {
    for (std::size_t i = 0; i < k; ++i)
      control_[control_len_++] = static_cast<char>(data[i] ^ key_[(key_at_ + i) & 3]);
  } else if (keep_data_) {
    const std::size_t at = message_.size();
    message_.resize(at + k);
    for (std::size_t i = 0; i < k; ++i) message_[at + i] = static_cast<char>(data[i] ^ key_[(key_at_ + i) & 3]);
  }
  // Carries the mask position over to the next call: after 5 bytes, the next one is XORed with
  // key_[1].
  key_at_ += k;
  remain_ -= k;
  if (remain_ == 0) finish_frame(ready);
  return k;
}

bool ClientReader::take_head() {
  op_ = static_cast<Opcode>(head_[0] & 0x0F);
  fin_ = (head_[0] & 0x80) != 0;
  const bool control = (op_ & 0x08) != 0;
  std::uint64_t len = head_[1] & 0x7F;
  std::size_t at = 2;
  if (len == 126) {
    len = (std::uint64_t{head_[2]} << 8) | head_[3];
    at = 4;
    if (len < 126) {  // the short form was the one to use
      fail(kCloseProtocolError);
      return false;
    }
  } else if (len == 127) {
    len = 0;
    for (int i = 0; i < 8; ++i) len = (len << 8) | head_[2 + i];
    at = 10;
    // The most significant bit must be clear, and the 16-bit form serves up to 65535.
    if ((len >> 63) != 0 || len <= 0xFFFF) {
      fail(kCloseProtocolError);
      return false;
    }
  }
  std::copy(head_.begin() + static_cast<std::ptrdiff_t>(at), head_.begin() + static_cast<std::ptrdiff_t>(at + 4),
            key_.begin());
  remain_ = len;
  key_at_ = 0;
  // Control frames leave before any message state is touched, so a fragmented message resumes
  // intact after them.
  if (control) {
    control_len_ = 0;
    return true;
  }
  if (op_ != kContinuation) {
    message_op_ = op_;
    message_size_ = 0;
    // The room of a long message is not kept for the short ones that usually follow.
    if (message_.capacity() > kKeptRoom) std::string().swap(message_);
    message_.clear();
  }
  // Refused before a byte of it is taken.
  if (len > max_message_ - message_size_) {
    fail(kCloseTooBig);
    return false;
  }
  message_size_ += len;
  in_message_ = !fin_;
  return true;
}

void ClientReader::finish_frame(bool& ready) {
  part_ = Part::Head;
  if ((op_ & 0x08) != 0) {
    const std::string_view payload(control_.data(), control_len_);
    if (op_ == kClose && !payload.empty()) {
      // A close body is a status, then a UTF-8 reason.
      if (payload.size() < 2 || !sendable_close_code(close_code_of(payload))) {
        fail(kCloseProtocolError);
        return;
      }
      if (!base::is_valid_utf8(payload.substr(2))) {
        fail(kCloseInvalidData);
        return;
      }
    }
    event_ = {op_, payload};
    ready = true;
    return;
  }
  // When data is not kept, its lengths still count towards the limit, but no message event is
  // raised.
  if (!fin_ || !keep_data_) return;
  // Text is checked once the message is whole, because a character may be split between two
  // fragments.
  if (message_op_ == kText && !base::is_valid_utf8(message_)) {
    fail(kCloseInvalidData);
    return;
  }
  event_ = {message_op_, message_};
  ready = true;
}

}  // namespace ostrivel::sdk::http::ws
