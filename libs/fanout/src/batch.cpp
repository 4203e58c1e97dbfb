/*
 * Gathers the media one player is to be sent and pushes it into its socket with as few copies and
 * system calls as it can. Memory pieces and file ranges share one ordered list: for a range, the
 * entry's base holds an offset in the file, not an address, and a side list tells which entries
 * those are. Writing moves a cursor through both lists and trims the entry it stops in, so a call
 * after a full socket resumes at the exact byte. Once everything is out the batch clears itself
 * for reuse.
 */
#include "fanout/batch.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fcntl.h>
#include <pthread.h>
#include <sys/sendfile.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>

namespace ostrivel::fanout {

void SendBatch::add(std::span<const iovec> pieces, std::shared_ptr<const void> keep, MediaMark mark) {
  iov_.insert(iov_.end(), pieces.begin(), pieces.end());
  keyframe_ = keyframe_ || mark.keyframe;
  if (mark.video) newest_video_ms_ = mark.dts_ms;
  keep_.push_back(std::move(keep));
}

// A null `keep` means the batch already holds the file's owner.
void SendBatch::add_file(int fd, uint64_t offset, std::size_t len, std::shared_ptr<const void> keep,
                         MediaMark mark) {
  keyframe_ = keyframe_ || mark.keyframe;
  if (mark.video) newest_video_ms_ = mark.dts_ms;
  if (keep) keep_.push_back(std::move(keep));
  // An empty range must not be queued: sendfile would return 0 for it, which write_now takes as a
  // failure.
  if (len == 0) return;
  // A range that starts where the last entry ends, in the same file, extends it: offset 1000 with
  // 200 bytes, then offset 1200 with 300, becomes one sendfile of 500 from 1000. This still holds
  // after a partial send, which moves base and length together.
  if (!files_.empty() && files_.back().index + 1 == iov_.size() && files_.back().fd == fd) {
    iovec& last = iov_.back();
    if (reinterpret_cast<uintptr_t>(last.iov_base) + last.iov_len == offset) {
      last.iov_len += len;
      return;
    }
  }
  files_.push_back({iov_.size(), fd});
  iov_.push_back({reinterpret_cast<void*>(static_cast<uintptr_t>(offset)), len});
}

void SendBatch::add(std::shared_ptr<const std::vector<uint8_t>> bytes) {
  if (!bytes || bytes->empty()) return;
  iov_.push_back({const_cast<uint8_t*>(bytes->data()), bytes->size()});
  keep_.push_back(std::move(bytes));
}

void SendBatch::clear() {
  iov_.clear();
  keep_.clear();
  files_.clear();
  first_ = 0;
  next_file_ = 0;
  keyframe_ = false;
  // The newest video time survives clearing and now counts as written; the hold rules measure the
  // next batch from it.
  sent_video_ms_ = newest_video_ms_;
}

namespace {
// sendfile has no flags: the socket itself must not block, and a peer gone raises SIGPIPE in
// the sending thread, which this thread then keeps blocked (left pending, it does nothing).
boost::system::error_code prepare_sendfile(int fd) {
  thread_local const bool sigpipe_blocked = [] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    return pthread_sigmask(SIG_BLOCK, &set, nullptr) == 0;
  }();
  (void)sigpipe_blocked;
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ((flags & O_NONBLOCK) == 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0))
    return boost::system::error_code(errno, boost::system::system_category());
  return {};
}
}  // namespace

// As few system calls as the kernel allows, straight from the caller: Asio's gathered write
// would cut one batch into sends of at most 64 pieces and take a scheduler round trip for each.
// Memory pieces go in one sendmsg up to the next file range, which goes in one sendfile.
boost::system::error_code SendBatch::write_now(int fd, bool& done) {
  done = false;
  while (first_ < iov_.size()) {
    const bool file = next_file_ < files_.size() && files_[next_file_].index == first_;
    ssize_t n = 0;
    if (file) {
      // The descriptor is remembered, so later file ranges to the same socket skip this setup.
      if (nonblocking_fd_ != fd) {
        if (auto ec = prepare_sendfile(fd)) return ec;
        nonblocking_fd_ = fd;
      }
      // With an explicit offset sendfile leaves the file's own position alone, so players can
      // share one descriptor.
      auto off = static_cast<off_t>(reinterpret_cast<uintptr_t>(iov_[first_].iov_base));
      n = ::sendfile(fd, files_[next_file_].fd, &off, iov_[first_].iov_len);
      if (n == 0) return boost::system::errc::make_error_code(boost::system::errc::io_error);  // file too short
    } else {
      const std::size_t end = next_file_ < files_.size() ? files_[next_file_].index : iov_.size();
      msghdr msg{};
      msg.msg_iov = iov_.data() + first_;
      msg.msg_iovlen = std::min<std::size_t>(IOV_MAX, end - first_);
      n = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      // A full socket is no error: `done` stays false and the batch keeps what is left.
      if (errno == EAGAIN || errno == EWOULDBLOCK) return {};
      return boost::system::error_code(errno, boost::system::system_category());
    }
    if (file) {
      auto left = static_cast<std::size_t>(n);
      iovec& piece = iov_[first_];
      piece.iov_base = reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(piece.iov_base) + left);
      piece.iov_len -= left;
      if (piece.iov_len == 0) {
        ++first_;
        ++next_file_;
      }
      continue;
    }
    // With pieces of 100, 200 and 300 bytes and 250 taken, the first is passed and the second
    // keeps its last 50.
    auto left = static_cast<std::size_t>(n);
    while (first_ < iov_.size() && left >= iov_[first_].iov_len) left -= iov_[first_++].iov_len;
    if (left > 0) {
      iov_[first_].iov_base = static_cast<uint8_t*>(iov_[first_].iov_base) + left;
      iov_[first_].iov_len -= left;
    }
  }
  clear();
  done = true;
  return {};
}

boost::asio::awaitable<boost::system::error_code> SendBatch::write_all(boost::asio::ip::tcp::socket& socket,
                                                                      std::chrono::milliseconds timeout) {
  using namespace boost::asio::experimental::awaitable_operators;
  std::unique_ptr<boost::asio::steady_timer> timer;  // only for a peer that is slow to take
  for (;;) {
    bool done = false;
    if (auto ec = write_now(socket.native_handle(), done)) co_return ec;
    if (done) co_return boost::system::error_code{};
    if (timeout.count() <= 0) {
      boost::system::error_code ec;
      co_await socket.async_wait(boost::asio::ip::tcp::socket::wait_write,
                                 boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      if (ec) co_return ec;
      continue;
    }
    if (!timer) timer = std::make_unique<boost::asio::steady_timer>(socket.get_executor());
    // Restarted before each wait, so the limit is on time without room, not on the whole write.
    timer->expires_after(timeout);
    // Errors come back as values, so a failed socket wait ends the race at once instead of leaving
    // it to the timer.
    auto token = boost::asio::as_tuple(boost::asio::use_awaitable);
    auto r = co_await (socket.async_wait(boost::asio::ip::tcp::socket::wait_write, token) ||
                       timer->async_wait(token));
    if (r.index() == 1) co_return boost::system::error_code(boost::asio::error::timed_out);
    if (auto [ec] = std::get<0>(r); ec) co_return ec;
  }
}

}  // namespace ostrivel::fanout
