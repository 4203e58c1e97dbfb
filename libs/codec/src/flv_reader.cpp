/*
 * Cuts a byte stream that arrives in chunks of arbitrary size into FLV tags, skipping the 13-byte
 * preamble once and keeping an incomplete tag in buf_ until later calls complete it.
 */
#include "codec/flv_reader.hpp"

#include <cstring>

namespace ostrivel::codec::flv {
namespace {

std::uint32_t be24(const std::uint8_t* p) { return (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2]; }

}  // namespace

Result<void, std::string> FlvTagReader::push(std::string_view data, const std::function<void(FlvTag&&)>& on_tag) {
  // Consumed bytes are erased only when they make up half the buffer, so small tags do not each
  // shift the remainder.
  if (pos_ > 0 && pos_ >= buf_.size() / 2) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  buf_.append(data);
  if (!header_read_) {
    if (buffered() < 13) return {};
    if (std::memcmp(buf_.data() + pos_, "FLV", 3) != 0) return Err{std::string("Invalid FLV signature")};
    pos_ += 13;
    header_read_ = true;
  }
  while (buffered() >= 11) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(buf_.data() + pos_);
    const std::uint32_t size = be24(p + 1);
    if (buffered() < 11 + std::size_t{size} + 4) break;
    FlvTag tag;
    tag.type = p[0];
    tag.timestamp_ms = be24(p + 4) | (std::uint32_t{p[7]} << 24);
    tag.body = Bytes::copy_from(p + 11, size);
    pos_ += 11 + std::size_t{size} + 4;
    on_tag(std::move(tag));
  }
  return {};
}

}  // namespace ostrivel::codec::flv
