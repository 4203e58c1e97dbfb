#pragma once
// Reading an FLV byte stream (an HTTP-FLV body, a file): the 13-byte file header once, then
// complete tags, and handing each tag's content to a publisher.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "codec/bytes.hpp"
#include "flv/error.hpp"
#include "sdk/services/stream_manager.hpp"

namespace plugin_flv {

using ostrivel::Err;
using ostrivel::Result;

inline constexpr std::uint8_t kTagAudio = 8;
inline constexpr std::uint8_t kTagVideo = 9;
inline constexpr std::uint8_t kTagScript = 18;

struct FlvTag {
  std::uint8_t type = 0;
  std::uint32_t timestamp_ms = 0;  // the decoding time
  ostrivel::codec::Bytes body;
};

// Collects bytes as they arrive and cuts complete tags from the front. Memory is bounded by one
// tag (at most 16 MiB + 15 bytes, the 24-bit size field) plus the piece being added.
class FlvTagReader {
 public:
  // Appends `data` and hands every complete tag to `on_tag` in order. Fails when the stream does
  // not begin with "FLV" ("Invalid FLV signature").
  Result<void, FlvError> push(std::string_view data, const std::function<void(FlvTag&&)>& on_tag);
  bool header_read() const { return header_read_; }
  std::size_t buffered() const { return buf_.size() - pos_; }

 private:
  std::string buf_;
  std::size_t pos_ = 0;
  bool header_read_ = false;
};

// What one pull run has told its publisher already.
struct FlvPublishState {
  bool video_info_sent = false;
  bool audio_info_sent = false;
};

// Track information, sequence headers and frames of one tag into the publisher. Short bodies,
// unknown tag types and refused frames are skipped; nothing fails.
void publish_flv_tag(const ostrivel::sdk::SharedPublisherHandle& publisher, const FlvTag& tag, FlvPublishState& state);

}  // namespace plugin_flv
