// File bodies sent by the kernel: whole and exact when the reader is slower than the sender (the
// reply waits for room many times) and when it takes each reply at once (the reply goes in one
// call), the connection usable afterwards, a body its handler lets go of while it is sent still
// whole, and a reader that takes nothing ends the reply at the write time-out.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include "sdk/http/file_body.hpp"
#include "test_support.hpp"

using namespace ostrivel;
using namespace ostrivel::http;
using namespace ostrivel::http::test;
using sdk::http::HttpRequest;
using sdk::http::HttpResponse;

namespace {

constexpr std::size_t kFileSize = 12u << 20;

// Bytes that differ from position to position, so a lost or repeated piece shows.
std::string pattern(std::size_t size) {
  std::string s(size, '\0');
  std::uint32_t x = 2463534242u;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

// "/file/<offset>/<length>" answers with that region of the shared file.
void register_file(TestServer& ts, const std::string& data) {
  ts.server->register_handler("file", sdk::http::make_http_handler([&data](HttpRequest r) -> boost::asio::awaitable<HttpResponse> {
    const auto slash = r.path.find('/', 1);
    const std::uint64_t offset = std::stoull(r.path.substr(1, slash - 1));
    const std::uint64_t length = std::stoull(r.path.substr(slash + 1));
    auto body = sdk::http::FileBody::from_memory(data, "test");
    body.value()->set_range(offset, length);
    co_return HttpResponse::ok().with_file(std::move(body).value());
  }));
}

// A loopback client; with `rcvbuf` above zero its receive buffer is that small, so that the
// server's send buffer fills quickly, else it has the system's buffers and takes what comes.
int loopback_client(unsigned short port, int rcvbuf = 0) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (rcvbuf > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int small_buffer_client(unsigned short port) { return loopback_client(port, 32 * 1024); }

void send_all(int fd, const std::string& s) { ASSERT_EQ(::send(fd, s.data(), s.size(), MSG_NOSIGNAL), static_cast<ssize_t>(s.size())); }

// One reply: its body (the Content-Length it announces), read in small pieces with pauses, so
// that the sender has to wait for room again and again. Empty on a short or missing reply.
std::string read_reply_slowly(int fd) {
  std::string acc;
  char buf[16 * 1024];
  std::size_t end;
  int reads = 0;
  while ((end = acc.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return {};
    acc.append(buf, static_cast<std::size_t>(n));
  }
  const auto p = acc.find("Content-Length: ");
  if (p == std::string::npos || p > end) return {};
  const std::size_t total = end + 4 + std::stoul(acc.substr(p + 16));
  while (acc.size() < total) {
    ssize_t n = ::recv(fd, buf, std::min(sizeof buf, total - acc.size()), 0);
    if (n <= 0) return {};
    acc.append(buf, static_cast<std::size_t>(n));
    if (++reads % 64 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return acc.substr(end + 4);
}

// The TCP state (two hex digits, "01" established) of the server's end of the connection from
// `client_port` to `server_port` on loopback; empty when the kernel has no such socket.
std::string server_side_state(unsigned short server_port, unsigned short client_port) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  char local[32], remote[32];
  std::snprintf(local, sizeof local, "0100007F:%04X", server_port);
  std::snprintf(remote, sizeof remote, "0100007F:%04X", client_port);
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string slot, l, r, st;
    f >> slot >> l >> r >> st;
    if (l == local && r == remote) return st;
  }
  return {};
}

// The next reply from `acc` and the socket: its head and its body (the Content-Length it
// announces; none for a HEAD request). What follows it stays in `acc`. Empty head on a short reply.
struct Reply {
  std::string head;
  std::string body;
};
Reply next_reply(int fd, std::string& acc, bool head_request = false) {
  char buf[64 * 1024];
  std::size_t end;
  while ((end = acc.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return {};
    acc.append(buf, static_cast<std::size_t>(n));
  }
  Reply r;
  r.head = acc.substr(0, end + 4);
  const auto p = r.head.find("Content-Length: ");
  if (p == std::string::npos) return {};
  const std::size_t length = head_request ? 0 : std::stoul(r.head.substr(p + 16));
  while (acc.size() < end + 4 + length) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return {};
    acc.append(buf, static_cast<std::size_t>(n));
  }
  r.body = acc.substr(end + 4, length);
  acc.erase(0, end + 4 + length);
  return r;
}

std::string region_request(const char* method, std::uint64_t offset, std::uint64_t length) {
  return std::string(method) + " /file/" + std::to_string(offset) + "/" + std::to_string(length) + " HTTP/1.1\r\nHost: x\r\n\r\n";
}

}  // namespace

TEST(FileReply, PromptReaderGetsEveryReplyExactOnOneConnection) {
  const std::string data = pattern(kFileSize);
  TestServer ts;
  register_file(ts, data);
  int fd = loopback_client(ts.port);
  ASSERT_GE(fd, 0);
  std::string acc;
  struct Case {
    const char* method;
    std::uint64_t offset, length;
  };
  // Small regions go out in one call with their head; the whole file waits for room on the way.
  for (const Case& c : {Case{"GET", 0, 1}, Case{"GET", 3, 188 * 1000}, Case{"HEAD", 0, 1u << 20},
                        Case{"GET", 0, kFileSize}, Case{"GET", kFileSize - 4096, 4096}}) {
    const bool head_request = std::string_view(c.method) == "HEAD";
    send_all(fd, region_request(c.method, c.offset, c.length));
    const Reply r = next_reply(fd, acc, head_request);
    ASSERT_NE(r.head.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << c.offset << ": " << r.head;
    EXPECT_NE(r.head.find("Content-Length: " + std::to_string(c.length) + "\r\n"), std::string::npos) << r.head;
    if (head_request) continue;
    ASSERT_EQ(r.body.size(), c.length) << c.offset;
    EXPECT_TRUE(r.body == data.substr(c.offset, c.length)) << "region at " << c.offset << " differs";
  }
  // Requests sent together (a pipelining client): the second is there while the first is sent.
  send_all(fd, region_request("GET", 10, 200000) + region_request("GET", 20, 30));
  const Reply first = next_reply(fd, acc);
  const Reply second = next_reply(fd, acc);
  EXPECT_TRUE(first.body == data.substr(10, 200000));
  EXPECT_TRUE(second.body == data.substr(20, 30));
  EXPECT_TRUE(acc.empty());
  ::close(fd);
}

// The handler's reference (a segment that leaves its store while players fetch it) may go while
// the reply is still sent: the reply holds its own, and lets go of it when it is done.
TEST(FileReply, BodyItsHandlerLetsGoOfWhileSentStaysWholeAndThenGoes) {
  const std::string data = pattern(kFileSize);
  TestServer ts;
  std::mutex mu;
  std::shared_ptr<const sdk::http::FileBody> held;
  std::weak_ptr<const sdk::http::FileBody> seen;
  ts.server->register_handler("held", sdk::http::make_http_handler([&](HttpRequest) -> boost::asio::awaitable<HttpResponse> {
    auto body = std::shared_ptr<const sdk::http::FileBody>(sdk::http::FileBody::from_memory(data, "test").value());
    {
      std::lock_guard lk(mu);
      held = body;
      seen = body;
    }
    co_return HttpResponse::ok().with_file(std::move(body));
  }));
  int fd = small_buffer_client(ts.port);
  ASSERT_GE(fd, 0);
  send_all(fd, "GET /held/x HTTP/1.1\r\nHost: x\r\n\r\n");
  // The head is read, so the reply is under way and cannot have gone whole into a 32 KiB buffer.
  std::string acc;
  char buf[4096];
  while (acc.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    acc.append(buf, static_cast<std::size_t>(n));
  }
  {
    std::lock_guard lk(mu);
    held.reset();
  }
  const Reply r = next_reply(fd, acc);
  ASSERT_EQ(r.body.size(), data.size());
  EXPECT_TRUE(r.body == data) << "the body changed after its handler let go of it";
  // Once sent, nothing keeps the body (its descriptor) open.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  bool gone = false;
  while (!gone && std::chrono::steady_clock::now() < until) {
    {
      std::lock_guard lk(mu);
      gone = seen.expired();
    }
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone) << "the reply kept its body after it was sent";
  ::close(fd);
}

TEST(FileReply, SlowReaderGetsEveryRegionWholeAndTheConnectionGoesOn) {
  const std::string data = pattern(kFileSize);
  TestServer ts;
  register_file(ts, data);
  int fd = small_buffer_client(ts.port);
  ASSERT_GE(fd, 0);
  struct Case {
    std::uint64_t offset, length;
  };
  // All on one connection: each reply must end exactly where it says, or the next is misread.
  for (const Case& c : {Case{0, kFileSize}, Case{1000, 3u << 20}, Case{kFileSize - 1, 1}, Case{5, 70000}}) {
    send_all(fd, "GET /file/" + std::to_string(c.offset) + "/" + std::to_string(c.length) + " HTTP/1.1\r\nHost: x\r\n\r\n");
    const std::string body = read_reply_slowly(fd);
    ASSERT_EQ(body.size(), c.length) << c.offset;
    EXPECT_TRUE(body == data.substr(c.offset, c.length)) << "region at " << c.offset << " differs";
  }
  ::close(fd);
}

TEST(FileReply, ReaderThatKeepsTakingOutlastsTheWriteTimeout) {
  // The write time-out counts from what the reader last took, not from the reply's start: a file
  // that takes three time-outs to read at the reader's pace still arrives whole.
  const std::string data = pattern(kFileSize);
  HttpServerSettings settings;
  settings.write_timeout = std::chrono::seconds(1);
  TestServer ts(settings);
  register_file(ts, data);
  int fd = small_buffer_client(ts.port);
  ASSERT_GE(fd, 0);
  send_all(fd, "GET /file/0/" + std::to_string(kFileSize) + " HTTP/1.1\r\nHost: x\r\n\r\n");
  const auto start = std::chrono::steady_clock::now();
  std::string acc;
  char buf[40 * 1024];
  std::size_t end = std::string::npos;
  while (end == std::string::npos || acc.size() < end + 4 + kFileSize) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    acc.append(buf, static_cast<std::size_t>(n));
    if (end == std::string::npos) end = acc.find("\r\n\r\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));  // about 4 MB a second
  }
  EXPECT_GT(std::chrono::steady_clock::now() - start, 2 * settings.write_timeout) << "the reader was not slow";
  ASSERT_NE(end, std::string::npos);
  ASSERT_EQ(acc.size() - end - 4, kFileSize) << "the reply was cut short";
  EXPECT_TRUE(acc.compare(end + 4, kFileSize, data) == 0);
  ::close(fd);
}

TEST(FileReply, ReaderThatTakesNothingIsLeftAtTheWriteTimeout) {
  const std::string data = pattern(kFileSize);
  HttpServerSettings settings;
  settings.write_timeout = std::chrono::seconds(1);
  TestServer ts(settings);
  register_file(ts, data);
  int fd = small_buffer_client(ts.port);
  ASSERT_GE(fd, 0);
  sockaddr_in me{};
  socklen_t len = sizeof me;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&me), &len), 0);
  send_all(fd, "GET /file/0/" + std::to_string(kFileSize) + " HTTP/1.1\r\nHost: x\r\n\r\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(server_side_state(ts.port, ntohs(me.sin_port)), "01") << "the reply is under way";
  // Nothing is read for longer than the time-out: the server gives the reply up by itself and
  // closes its end, which then waits with the unsent rest (no longer established).
  std::this_thread::sleep_for(std::chrono::milliseconds(2000));
  const std::string state = server_side_state(ts.port, ntohs(me.sin_port));
  EXPECT_NE(state, "01") << "the server still holds the stalled connection";
  EXPECT_FALSE(state.empty());
  // What arrives afterwards is short of the file, and then the connection ends.
  std::size_t got = 0;
  char buf[64 * 1024];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) got += static_cast<std::size_t>(n);
  EXPECT_TRUE(n == 0 || errno == ECONNRESET) << std::strerror(errno);
  EXPECT_LT(got, kFileSize);
  ::close(fd);
}
