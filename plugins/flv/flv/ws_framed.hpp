#pragma once
// The framed tags WS-FLV players send: each FLV tag as an unmasked binary WebSocket frame, built
// once and sent by every player from the same bytes. Once a stream has many players, its live
// tags are also written once into the stream's memory file and sent from there (sendfile).
#include <sys/uio.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "fanout/batch.hpp"
#include "fanout/message_file.hpp"
#include "sdk/http/ws_frame.hpp"
#include "sdk/media/subscriber_handle.hpp"
#include "sdk/util/bytes.hpp"

namespace plugin_flv {

namespace ws = ostrivel::sdk::http::ws;

struct FramedTag {
  ostrivel::sdk::FramePtr frame;  // what the tag was built from (the cache's key)
  std::uint32_t variant = 0;
  ostrivel::sdk::Bytes tag;
  bool video = false;
  bool keyframe = false;
  std::int64_t dts_ms = 0;
  std::array<std::uint8_t, ws::kMaxHead> head{};
  std::array<iovec, 2> iov{};
  std::size_t total = 0;  // bytes of all of `iov`
  // The same bytes in the stream's memory file, when written there as the tag was framed.
  std::shared_ptr<ostrivel::fanout::MessageFile> file;
  std::uint64_t file_offset = 0;

  FramedTag() = default;
  FramedTag(const FramedTag&) = delete;  // `iov` points into `head`
  FramedTag& operator=(const FramedTag&) = delete;
};

// `tag` (an FLV tag of `f`) as a binary frame.
std::shared_ptr<FramedTag> framed_tag(const ostrivel::sdk::FramePtr& f, std::uint32_t variant, bool video,
                                      ostrivel::sdk::Bytes tag);

// The tags lately framed for one stream; players of a stream read the same frames at about the
// same time, so a short ring finds nearly all of them.
class FramedTagCache {
 public:
  // `file`: where a tag framed now also goes (none: it stays in memory).
  template <class Build>
  std::shared_ptr<const FramedTag> get(const ostrivel::sdk::FramePtr& f, std::uint32_t variant, bool video,
                                       Build&& build, ostrivel::fanout::MessageFileWriter* file = nullptr) {
    if (auto found = find(f, variant)) return found;
    auto m = framed_tag(f, variant, video, build());
    if (file) ostrivel::fanout::put_in_file(*m, *file);
    ring_[next_] = m;
    next_ = (next_ + 1) % kSize;
    return m;
  }

 private:
  std::shared_ptr<const FramedTag> find(const ostrivel::sdk::FramePtr& f, std::uint32_t variant) const;

  static constexpr std::size_t kSize = 64;
  std::array<std::shared_ptr<const FramedTag>, kSize> ring_;
  std::size_t next_ = 0;
};

// The live tags of one stream for its WS-FLV players on every event loop: each is framed once in
// the process, and once the stream has kFileFrom players written once to its memory file. A
// player's own backlog and tags labelled for it alone are framed elsewhere, in memory.
class WsStreamTags {
 public:
  // The stream's tags, made for its first player; `players` counts the players of the stream as
  // long as the caller is one (until leave()).
  static std::shared_ptr<WsStreamTags> join(const std::string& stream_path);
  void leave() { players_.fetch_sub(1, std::memory_order_relaxed); }
  int players() const { return players_.load(std::memory_order_relaxed); }

  template <class Build>
  std::shared_ptr<const FramedTag> get(const ostrivel::sdk::FramePtr& f, std::uint32_t variant, bool video,
                                       Build&& build) {
    const bool shared = players() >= kFileFrom;
    std::lock_guard lock(mu_);
    return cache_.get(f, variant, video, build, shared ? &file_ : nullptr);
  }

  // Players of a stream from which its live tags are sent from the memory file, as for HTTP-FLV
  // (measured in the same run: about even with memory at 175 and 300 players, slightly less
  // at 1,000).
  static constexpr int kFileFrom = 175;

  WsStreamTags() : file_(ostrivel::fanout::MessageFileWriter::kCapacity, "ostrivel-ws-flv") {}

 private:
  std::mutex mu_;
  FramedTagCache cache_;
  ostrivel::fanout::MessageFileWriter file_;
  std::atomic<int> players_{0};
};

}  // namespace plugin_flv
