#pragma once
// Reading an FLV byte stream (an HTTP-FLV body, a file): the 13-byte file header once, then
// complete tags with their previous-tag sizes. All multi-byte numbers are big-endian.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "codec/bytes.hpp"

namespace ostrivel::codec::flv {

inline constexpr std::uint8_t kTagAudio = 8;
inline constexpr std::uint8_t kTagVideo = 9;
inline constexpr std::uint8_t kTagScript = 18;

struct FlvTag {
  std::uint8_t type = 0;
  std::uint32_t timestamp_ms = 0;  // the decoding time
  Bytes body;
};

// Collects bytes as they arrive and cuts complete tags from the front. Memory is bounded by one
// tag (at most 16 MiB + 15 bytes, the 24-bit size field) plus the piece being added.
class FlvTagReader {
 public:
  // Appends `data` and hands every complete tag to `on_tag` in order. Fails with "Invalid FLV
  // signature" when the stream does not begin with "FLV".
  Result<void, std::string> push(std::string_view data, const std::function<void(FlvTag&&)>& on_tag);
  bool header_read() const { return header_read_; }
  std::size_t buffered() const { return buf_.size() - pos_; }

 private:
  std::string buf_;
  std::size_t pos_ = 0;
  bool header_read_ = false;
};

}  // namespace ostrivel::codec::flv
