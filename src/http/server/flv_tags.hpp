#pragma once
// The FLV tags HTTP-FLV players send: each frame as an FLV tag in an HTTP chunk of its own,
// built once and sent by every player from the same bytes. Once a stream has many players, its
// live tags are also written once into the stream's memory file and sent from there (sendfile).
#include <sys/uio.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "fanout/batch.hpp"
#include "fanout/message_file.hpp"
#include "http/stream_services.hpp"

namespace ostrivel::http {

// The chunk's size line and the tag's header, the frame's body where the frame keeps it, the
// previous-tag size and the chunk's end.
struct FlvChunkedTag {
  std::shared_ptr<const void> keep;  // the frame: keeps `body` alive
  std::string_view body;
  std::uint32_t dts_ms = 0;
  std::uint32_t variant = 0;  // codec labels the tag carries
  bool video = false;
  bool keyframe = false;
  std::uint8_t head_len = 0;
  std::array<char, 48> head{};
  std::array<char, 6> tail{};
  std::array<iovec, 3> iov{};
  std::size_t total = 0;  // bytes of all of `iov`
  // The same bytes in the stream's memory file, when written there as the tag was built.
  std::shared_ptr<fanout::MessageFile> file;
  std::uint64_t file_offset = 0;

  FlvChunkedTag() = default;
  FlvChunkedTag(const FlvChunkedTag&) = delete;  // `iov` points into the arrays
  FlvChunkedTag& operator=(const FlvChunkedTag&) = delete;
};

// `tag` as written for an empty body; the result sends it with `f`'s body.
std::shared_ptr<FlvChunkedTag> chunked_tag(std::string tag, const FlvMediaFrame& f, std::uint32_t variant);

// The tags lately built for one stream. Players of a stream read the same frames at about the
// same time, so a short ring finds nearly all of them.
class FlvTagCache {
 public:
  // `file`: where a tag built now also goes (none: it stays in memory). A frame nobody owns (no
  // `keep`) is never shared, so never goes there either.
  template <class Build>
  std::shared_ptr<const FlvChunkedTag> get(const FlvMediaFrame& f, std::uint32_t variant, Build&& build,
                                           fanout::MessageFileWriter* file = nullptr) {
    if (auto found = find(f, variant)) return found;
    auto m = chunked_tag(build(), f, variant);
    if (f.keep) {
      if (file) fanout::put_in_file(*m, *file);
      put(m);
    }
    return m;
  }

 private:
  std::shared_ptr<const FlvChunkedTag> find(const FlvMediaFrame& f, std::uint32_t variant) const;
  void put(std::shared_ptr<const FlvChunkedTag> m);

  static constexpr std::size_t kSize = 64;
  std::array<std::shared_ptr<const FlvChunkedTag>, kSize> ring_;
  std::size_t next_ = 0;
};

// The live tags of one stream for its HTTP-FLV players on every event loop: each is built once
// in the process, and once the stream has kFileFrom players written once to its memory file.
// A player's own backlog and tags labelled for it alone are built elsewhere, in memory.
class FlvStreamTags {
 public:
  // The stream's tags, made for its first player; `players` counts the players of the stream as
  // long as the caller is one (until leave()).
  static std::shared_ptr<FlvStreamTags> join(const std::string& stream_path);
  void leave() { players_.fetch_sub(1, std::memory_order_relaxed); }
  int players() const { return players_.load(std::memory_order_relaxed); }

  template <class Build>
  std::shared_ptr<const FlvChunkedTag> get(const FlvMediaFrame& f, std::uint32_t variant, Build&& build) {
    const bool shared = players() >= kFileFrom;
    std::lock_guard lock(mu_);
    return cache_.get(f, variant, build, shared ? &file_ : nullptr);
  }

  // Players of a stream from which its live tags are sent from the memory file. Measured against
  // our RTMP players in the same run (CPU of the server, file / memory): at 100 players the file
  // is as dear or dearer (0.80-1.13 s against 0.90-0.91 s), at 175 and 300 about even, at 1,000
  // it pays (1.01-1.12x our RTMP from the file, 1.15-1.26x from memory).
  static constexpr int kFileFrom = 175;

  explicit FlvStreamTags(std::size_t file_capacity = fanout::MessageFileWriter::kCapacity)
      : file_(file_capacity, "ostrivel-flv") {}

 private:
  std::mutex mu_;
  FlvTagCache cache_;
  fanout::MessageFileWriter file_;
  std::atomic<int> players_{0};
};

}  // namespace ostrivel::http
