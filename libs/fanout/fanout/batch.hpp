#pragma once
// What one player of a live stream has to send: iovecs into bytes built once per stream and
// shared by every player, and the owners that keep those bytes alive until they are written.
#include <sys/uio.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <climits>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace ostrivel::fanout {

// What a piece of media tells the hold rule: only video sets the pace.
struct MediaMark {
  bool video = false;
  bool keyframe = false;
  int64_t dts_ms = 0;  // video: the frame's decoding time
};

// Its vectors keep their room between batches, so a settled player allocates nothing.
class SendBatch {
 public:
  // Shared pieces of one frame, kept alive by `keep` until they are written.
  void add(std::span<const iovec> pieces, std::shared_ptr<const void> keep, MediaMark mark);
  // Bytes of the connection's own, sent before what is added after them.
  void add(std::shared_ptr<const std::vector<uint8_t>> bytes);
  // `len` bytes at `offset` of file `fd`, sent from the file's pages without a copy (sendfile):
  // those bytes must never change once added, as the kernel may still send them after the
  // batch is written. `keep` keeps the file open until then (none: what was kept before does).
  // A range that continues the one added last goes out in the same call.
  void add_file(int fd, uint64_t offset, std::size_t len, std::shared_ptr<const void> keep, MediaMark mark);
  // Whether `owner` is what the batch kept last.
  bool keeps(const void* owner) const { return !keep_.empty() && keep_.back().get() == owner; }
  // Nothing left to write.
  bool empty() const { return first_ == iov_.size(); }
  bool has_keyframe() const { return keyframe_; }
  // Decoding time of the newest video added, and of the newest video fully written (INT64_MIN
  // while there is none).
  int64_t newest_video_ms() const { return newest_video_ms_; }
  int64_t sent_video_ms() const { return sent_video_ms_; }
  // Writes what the socket takes now, never waiting. `done` tells whether all of it went.
  boost::system::error_code write_now(int fd, bool& done);
  // Writes all of it, waiting for room when the socket is full; with a `timeout` above zero a
  // peer that takes nothing for that long fails the write (timed_out).
  boost::asio::awaitable<boost::system::error_code> write_all(
      boost::asio::ip::tcp::socket& socket, std::chrono::milliseconds timeout = std::chrono::milliseconds(0));
  void clear();

 private:
  // A file range among the iovecs: iov_[index] holds its offset (as iov_base) and length.
  struct FilePiece {
    std::size_t index;
    int fd;
  };
  std::vector<std::shared_ptr<const void>> keep_;
  std::vector<iovec> iov_;
  std::vector<FilePiece> files_;  // by index
  std::size_t first_ = 0;         // first iovec not fully written
  std::size_t next_file_ = 0;     // first entry of files_ not fully written
  int nonblocking_fd_ = -1;       // the socket made ready for sendfile
  int64_t newest_video_ms_ = INT64_MIN;
  int64_t sent_video_ms_ = INT64_MIN;
  bool keyframe_ = false;
};

}  // namespace ostrivel::fanout
