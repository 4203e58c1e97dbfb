#include "fanout/batch.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace ostrivel::fanout {

void SendBatch::add(std::span<const iovec> pieces, std::shared_ptr<const void> keep, MediaMark mark) {
  iov_.insert(iov_.end(), pieces.begin(), pieces.end());
  keyframe_ = keyframe_ || mark.keyframe;
  if (mark.video) newest_video_ms_ = mark.dts_ms;
  keep_.push_back(std::move(keep));
}

void SendBatch::add(std::shared_ptr<const std::vector<uint8_t>> bytes) {
  if (!bytes || bytes->empty()) return;
  iov_.push_back({const_cast<uint8_t*>(bytes->data()), bytes->size()});
  keep_.push_back(std::move(bytes));
}

void SendBatch::clear() {
  iov_.clear();
  keep_.clear();
  first_ = 0;
  keyframe_ = false;
  sent_video_ms_ = newest_video_ms_;
}

// As few system calls as the kernel allows, straight from the caller: Asio's gathered write
// would cut one batch into sends of at most 64 pieces and take a scheduler round trip for each.
boost::system::error_code SendBatch::write_now(int fd, bool& done) {
  done = false;
  while (first_ < iov_.size()) {
    msghdr msg{};
    msg.msg_iov = iov_.data() + first_;
    msg.msg_iovlen = std::min<std::size_t>(IOV_MAX, iov_.size() - first_);
    const ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return {};
      return boost::system::error_code(errno, boost::system::system_category());
    }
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
    timer->expires_after(timeout);
    auto token = boost::asio::as_tuple(boost::asio::use_awaitable);
    auto r = co_await (socket.async_wait(boost::asio::ip::tcp::socket::wait_write, token) ||
                       timer->async_wait(token));
    if (r.index() == 1) co_return boost::system::error_code(boost::asio::error::timed_out);
    if (auto [ec] = std::get<0>(r); ec) co_return ec;
  }
}

}  // namespace ostrivel::fanout
