/*
 * Builds unmasked, unfragmented server frames and parses the masked frames a client sends.
 * Outgoing frames come back as shared immutable buffers, so several holders can use the same
 * bytes. The reader works on a small pending buffer: each step either asks for more bytes, reports
 * an error code, announces a data frame or yields one decoded control frame. A step that asks for
 * more consumes nothing, so it can be repeated from the same first byte.
 */
#include "flv/ws_frame.hpp"

#include <algorithm>
#include <cstring>

namespace plugin_flv::ws {

std::size_t frame_head(Opcode op, std::uint64_t len, std::uint8_t* out) {
  out[0] = static_cast<std::uint8_t>(0x80 | op);
  // 126 and 127 in the length byte announce a longer field, so only lengths up to 125 fit
  // directly. A payload of 300 bytes is written as 126, 1, 44.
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

std::shared_ptr<const std::vector<std::uint8_t>> frame(Opcode op, std::string_view payload) {
  // The head's size is known only once it is written, so the buffer starts at the largest head and
  // is cut to fit after the copy.
  auto out = std::make_shared<std::vector<std::uint8_t>>(kMaxHead + payload.size());
  const std::size_t h = frame_head(op, payload.size(), out->data());
  if (!payload.empty()) std::memcpy(out->data() + h, payload.data(), payload.size());
  out->resize(h + payload.size());
  return out;
}

std::shared_ptr<const std::vector<std::uint8_t>> close_frame(std::uint16_t code) {
  if (code == 0) return frame(kClose, {});
  const char body[2] = {static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
  return frame(kClose, std::string_view(body, 2));
}

// Requires k to be at most have_, or the subtraction wraps. The ranges can overlap, hence memmove.
void ClientReader::consume(std::size_t k) {
  std::memmove(pending_.data(), pending_.data() + k, have_ - k);
  have_ -= k;
}

ClientReader::Step ClientReader::step() {
  if (have_ < 2) return Step::Need;
  const std::uint8_t b0 = pending_[0], b1 = pending_[1];
  const bool fin = (b0 & 0x80) != 0;
  const auto op = static_cast<Opcode>(b0 & 0x0F);
  auto fail = [&](std::uint16_t code) {
    error_ = code;
    return Step::Error;
  };
  // No extension is negotiated, so the reserved bits stay clear; a client always masks.
  if ((b0 & 0x70) != 0 || (b1 & 0x80) == 0) return fail(kCloseProtocolError);
  const bool control = (op & 0x08) != 0;
  if (control ? (op != kClose && op != kPing && op != kPong) : (op != kContinuation && op != kText && op != kBinary))
    return fail(kCloseProtocolError);
  std::uint64_t len = b1 & 0x7F;
  std::size_t head = 2;
  if (len == 126) {
    if (have_ < 4) return Step::Need;
    len = (std::uint64_t{pending_[2]} << 8) | pending_[3];
    head = 4;
  } else if (len == 127) {
    if (have_ < 10) return Step::Need;
    len = 0;
    for (int i = 0; i < 8; ++i) len = (len << 8) | pending_[2 + i];
    head = 10;
  }
  head += 4;  // the mask key
  // Checked before waiting for the payload, so an oversized control frame is refused from its head
  // alone and the copy into control_ stays bounded.
  if (control && (!fin || len > kMaxControlPayload)) return fail(kCloseProtocolError);
  if (!control) {
    if (len > max_frame_) return fail(kCloseTooBig);
    // A continuation needs an open message, a new message a closed one.
    if ((op == kContinuation) != in_message_) return fail(kCloseProtocolError);
    if (have_ < head) return Step::Need;
    // Changed only once the whole head is present, because a repeated step would otherwise fail
    // the message check above. Text without the final bit opens a message and a continuation with
    // it closes the message; control frames in between leave it alone.
    in_message_ = !fin;
    consume(head);
    // The payload is not decoded here; its length is left in skip_.
    skip_ = len;
    return Step::Data;
  }
  if (have_ < head + len) return Step::Need;
  const std::uint8_t* key = pending_.data() + head - 4;
  for (std::size_t i = 0; i < len; ++i) control_[i] = static_cast<char>(pending_[head + i] ^ key[i % 4]);
  control_len_ = static_cast<std::size_t>(len);
  control_op_ = op;
  consume(head + static_cast<std::size_t>(len));
  return Step::Control;
}

}  // namespace plugin_flv::ws
