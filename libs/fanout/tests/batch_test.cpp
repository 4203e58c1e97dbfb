#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <numeric>
#include <vector>

#include "fanout/batch.hpp"

namespace ostrivel::fanout {
namespace {

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::vector<uint8_t> pattern(std::size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7 + i / 251);
  return v;
}

// Memory pieces and file ranges, mixed and larger than the socket takes at once, arrive whole
// and in the order they were added, through every partial write; ranges continuing the one
// before go out as one piece.
TEST(SendBatch, MixesMemoryAndFileRangesInOrderThroughPartialWrites) {
  Fd file{::memfd_create("batch-test", 0)};
  ASSERT_GE(file.fd, 0);
  const auto in_file = pattern(600000, 3);
  ASSERT_EQ(::write(file.fd, in_file.data(), in_file.size()), static_cast<ssize_t>(in_file.size()));

  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  Fd tx{sv[0]}, rx{sv[1]};
  const int small = 16384;
  ::setsockopt(tx.fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);

  const auto a = std::make_shared<const std::vector<uint8_t>>(pattern(5000, 11));
  const auto b = pattern(70000, 29);
  SendBatch batch;
  std::vector<uint8_t> want;
  auto add_file = [&](std::size_t off, std::size_t len) {
    batch.add_file(file.fd, off, len, nullptr, MediaMark{});
    want.insert(want.end(), in_file.begin() + static_cast<long>(off), in_file.begin() + static_cast<long>(off + len));
  };
  batch.add(a);
  want.insert(want.end(), a->begin(), a->end());
  add_file(0, 100000);
  add_file(100000, 150000);  // continues the range before
  const iovec pieces[] = {{const_cast<uint8_t*>(b.data()), 30000}, {const_cast<uint8_t*>(b.data()) + 30000, 40000}};
  batch.add(pieces, nullptr, MediaMark{true, false, 40});
  want.insert(want.end(), b.begin(), b.end());
  add_file(400000, 200000);
  add_file(1000, 10);  // goes back: a range of its own
  EXPECT_EQ(batch.newest_video_ms(), 40);

  std::vector<uint8_t> got;
  std::vector<uint8_t> buf(65536);
  bool done = false;
  int rounds = 0;
  while (!done) {
    ASSERT_FALSE(batch.write_now(tx.fd, done));
    ++rounds;
    for (;;) {
      const ssize_t n = ::recv(rx.fd, buf.data(), buf.size(), MSG_DONTWAIT);
      if (n <= 0) break;
      got.insert(got.end(), buf.begin(), buf.begin() + n);
    }
    ASSERT_LT(rounds, 10000);
  }
  EXPECT_GT(rounds, 2);  // the socket did fill up on the way
  EXPECT_TRUE(batch.empty());
  EXPECT_EQ(batch.sent_video_ms(), 40);
  ASSERT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want);
  // The socket was made non-blocking for sendfile.
  EXPECT_NE(::fcntl(tx.fd, F_GETFL) & O_NONBLOCK, 0);
}

// A range beyond the end of its file fails the write instead of waiting forever.
TEST(SendBatch, RangePastTheFileEndFails) {
  Fd file{::memfd_create("batch-test", 0)};
  ASSERT_GE(file.fd, 0);
  ASSERT_EQ(::write(file.fd, "abcd", 4), 4);
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  Fd tx{sv[0]}, rx{sv[1]};
  SendBatch batch;
  batch.add_file(file.fd, 2, 10, nullptr, MediaMark{});
  bool done = false;
  EXPECT_TRUE(batch.write_now(tx.fd, done));
  EXPECT_FALSE(done);
}

// A peer gone fails the write of a file range with the socket's error and leaves the process
// alone (sendfile cannot be told not to raise SIGPIPE, which would end it).
TEST(SendBatch, FileRangeToAPeerGoneFails) {
  Fd file{::memfd_create("batch-test", 0)};
  ASSERT_GE(file.fd, 0);
  const auto bytes = pattern(4096, 5);
  ASSERT_EQ(::write(file.fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  Fd tx{sv[0]};
  ::close(sv[1]);
  SendBatch batch;
  batch.add_file(file.fd, 0, bytes.size(), nullptr, MediaMark{true, true, 10});
  bool done = true;
  const auto ec = batch.write_now(tx.fd, done);
  EXPECT_EQ(ec.value(), EPIPE);
  EXPECT_FALSE(done);
  EXPECT_FALSE(batch.empty());
}

}  // namespace
}  // namespace ostrivel::fanout
