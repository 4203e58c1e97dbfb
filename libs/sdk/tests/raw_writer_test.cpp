/*
 * Drives the reply writer against a stream that only records, and compares the exact bytes and the
 * way they are split into writes. run_write spawns the coroutine on the stream's io_context and
 * runs that context dry, so when it returns the recorded writes are complete and can be inspected.
 * Head layout is checked directly through build_raw_head, without a stream. The file body tests
 * read real descriptors, first for regions of a file on disk and then for bytes held in memory.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <string>
#include <vector>

#include "sdk/http/file_body.hpp"
#include "sdk/http/raw_writer.hpp"

#include <algorithm>
#include <cstdio>

#include <unistd.h>

namespace ostrivel::sdk::http {
namespace {

namespace asio = boost::asio;

// Records each write_some call; accepts at most `limit` bytes per call (0 = refuse everything).
struct RecordingStream {
  using executor_type = asio::io_context::executor_type;
  asio::io_context& io;
  std::vector<std::string> writes;
  // The cast of -1 gives the largest size_t, so by default nothing is cut short.
  std::size_t limit = static_cast<std::size_t>(-1);

  executor_type get_executor() { return io.get_executor(); }

  // Has the shape Asio expects of a write stream, so the writer's composed operations can use it
  // like a socket. The bytes are copied during initiation, so the recorded strings do not depend
  // on how long the caller's buffers live.
  template <typename Buffers, typename Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const Buffers& bufs) {
          // Gathers the whole buffer sequence into one string, so one entry in writes stands for
          // one call: a head and body passed together show up as a single entry.
          std::string data;
          for (auto it = asio::buffer_sequence_begin(bufs); it != asio::buffer_sequence_end(bufs); ++it) {
            asio::const_buffer b = *it;
            data.append(static_cast<const char*>(b.data()), b.size());
          }
          // A cut here is a short write. The caller learns from n how much was taken and has to
          // come back with the rest.
          if (data.size() > limit) data.resize(limit);
          // The count is taken before data is moved into writes, as the moved-from string no
          // longer tells its size.
          std::size_t n = data.size();
          if (n > 0) writes.push_back(std::move(data));
          // Posted, not called directly: an Asio handler must not run inside the function that
          // starts the operation. The error code is success even when n is 0, which is the case
          // ZeroByteWriteIsAnError relies on.
          asio::post(io, [h = std::move(handler), n]() mutable { h(boost::system::error_code{}, n); });
        },
        token, buffers);
  }
};

// The lambda may capture locals by reference because run() returns only once the coroutine has
// finished. A context that has run out of work stays stopped until restart(), so each test pairs
// one io_context and one stream with a single call.
boost::system::error_code run_write(RecordingStream& s, const HttpResponse& r) {
  boost::system::error_code result;
  asio::co_spawn(
      s.io,
      [&]() -> asio::awaitable<void> {
        // An awaitable is lazy and move-only: nothing is written until the co_await, which has to
        // take it by move.
        auto op = write_raw_response(r, s);
        result = co_await std::move(op);
      },
      asio::detached);
  s.io.run();
  return result;
}

TEST(RawWriter, SmallReplyInOneWrite) {
  asio::io_context io;
  RecordingStream s{io};
  auto r = HttpResponse::ok().with_header("Content-Type", "application/json");
  r.body = Bytes(std::string("{}"));
  // An error_code converts to true when it holds an error, so ASSERT_FALSE means the write
  // succeeded.
  ASSERT_FALSE(run_write(s, r));
  ASSERT_EQ(s.writes.size(), 1u);
  EXPECT_EQ(s.writes[0], "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Type: application/json\r\n\r\n{}");
}

// 204 and 304 go out without Content-Length, while an empty 200 or 404 states a length of 0.
TEST(RawWriter, FramingByStatus) {
  struct Case {
    HttpResponse r;
    std::string expected;
  };
  Case cases[] = {
      {HttpResponse::no_content(), "HTTP/1.1 204 No Content\r\n\r\n"},
      // An empty body is still framed, so a keep-alive client sees where the reply ends.
      {HttpResponse::ok(), "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"},
      {HttpResponse::not_found(), "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"},
      {HttpResponse(304, "Not Modified"), "HTTP/1.1 304 Not Modified\r\n\r\n"},
      // A length the handler set (a HEAD reply) is not written twice.
      {HttpResponse::ok().with_header("Content-Length", "10"), "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n"},
      // Lines made once go after the reply's own headers, as they are.
      {HttpResponse::ok()
           .with_header("X-Own", "1")
           .with_fixed_lines(std::make_shared<const std::string>("Content-Type: video/mp2t\r\nCache-Control: no-cache\r\n")),
       "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nX-Own: 1\r\nContent-Type: video/mp2t\r\nCache-Control: no-cache\r\n\r\n"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(build_raw_head(c.r), c.expected);
  }
}

// The lookup ignores case (content-type finds Content-Type), drops the blanks before a value (two
// of them before no-cache) and matches whole names, so "Content" finds nothing although a longer
// name begins with it.
TEST(RawWriter, HeaderValueReadsOwnHeadersThenFixedLines) {
  const auto r = HttpResponse::ok()
                     .with_header("X-Own", "1")
                     .with_fixed_lines(std::make_shared<const std::string>(
                         "Content-Type: video/mp2t\r\nCache-Control:  no-cache\r\n"));
  EXPECT_EQ(r.header_value("X-Own"), "1");
  EXPECT_EQ(r.header_value("content-type"), "video/mp2t");
  EXPECT_EQ(r.header_value("Cache-Control"), "no-cache");
  EXPECT_EQ(r.header_value("Content"), std::nullopt);
  EXPECT_EQ(HttpResponse::ok().header_value("Content-Type"), std::nullopt);
}

TEST(RawWriter, LargeBodyInSecondWrite) {
  // The two sizes sit on either side of the limit: 4096 bytes still travel in the same write as
  // the head, 4097 bytes get a write of their own, which spares copying a large body next to its
  // head.
  for (std::size_t size : {std::size_t{4096}, std::size_t{4097}}) {
    asio::io_context io;
    RecordingStream s{io};
    auto r = HttpResponse::ok();
    r.body = Bytes(std::string(size, 'b'));
    ASSERT_FALSE(run_write(s, r));
    std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n";
    if (size == 4096) {
      ASSERT_EQ(s.writes.size(), 1u);
      EXPECT_EQ(s.writes[0], head + std::string(size, 'b'));
    } else {
      ASSERT_EQ(s.writes.size(), 2u);
      EXPECT_EQ(s.writes[0], head);
      EXPECT_EQ(s.writes[1], std::string(size, 'b'));
    }
  }
}

// A stream that reports success with 0 bytes makes no progress. The writer has to turn that into
// an error, as retrying would keep run() from returning.
TEST(RawWriter, ZeroByteWriteIsAnError) {
  asio::io_context io;
  RecordingStream s{io};
  s.limit = 0;
  EXPECT_TRUE(run_write(s, HttpResponse::ok()));
}

}  // namespace
}  // namespace ostrivel::sdk::http

namespace ostrivel::sdk::http {
namespace {

// A file region goes out after the head, in pieces, with the region's length as Content-Length.
TEST(RawWriter, FileBodyRegionFromDisk) {
  std::string path = ::testing::TempDir() + "/raw_writer_file_body.bin";
  std::string content;
  // The letters repeat every 26 bytes, so a region read from a slightly wrong offset differs from
  // the expected text: byte 5 is 'f', byte 6 is 'g'.
  for (int i = 0; i < 300000; ++i) content.push_back(static_cast<char>('a' + i % 26));
  {
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(content.data(), 1, content.size(), f);
    std::fclose(f);
  }
  struct Case {
    std::uint64_t offset, length;
  };
  // The whole file, a piece from the middle, and a region reaching past the end: from 299990 only
  // 10 of the 1000 bytes asked for exist, so 10 is the expected length.
  for (Case c : {Case{0, content.size()}, Case{5, 100}, Case{299990, 1000}}) {
    // Opened anew for each case, because set_range changes the body it is called on.
    auto body = FileBody::open(path);
    ASSERT_TRUE(body);
    (*body)->set_range(c.offset, c.length);
    std::uint64_t expect_len = std::min<std::uint64_t>(c.length, content.size() - c.offset);
    HttpResponse r = HttpResponse::ok().with_file(*body);
    asio::io_context io;
    RecordingStream s{io};
    EXPECT_FALSE(run_write(s, r));
    std::string all;
    // Joined before comparing, so the test does not depend on how many pieces the writer uses.
    for (auto& w : s.writes) all += w;
    // The first blank line ends the head; the 4 added below skips its two line breaks.
    auto head_end = all.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos);
    EXPECT_NE(all.substr(0, head_end).find("Content-Length: " + std::to_string(expect_len)), std::string::npos);
    EXPECT_EQ(all.substr(head_end + 4), content.substr(c.offset, expect_len));
  }
  EXPECT_FALSE(FileBody::open(::testing::TempDir()));  // a directory is no file body
  EXPECT_FALSE(FileBody::open(path + ".missing"));
  std::remove(path.c_str());
}

// An in-memory body holds its bytes once for every reply and nothing can change them afterwards.
TEST(RawWriter, InMemoryFileBodyIsSealed) {
  const std::string content(100000, 's');
  auto body = FileBody::from_memory(content, "test");
  ASSERT_TRUE(body);
  EXPECT_EQ((*body)->length(), content.size());
  std::string back(content.size(), '\0');
  EXPECT_EQ((*body)->read_at(0, back.data(), back.size()), static_cast<long>(content.size()));
  EXPECT_EQ(back, content);
  // Neither a write nor a change of size gets through.
  EXPECT_LT(::pwrite((*body)->fd(), "x", 1, 0), 0);
  // A refused ftruncate leaves the size alone; had it worked, the body would be shorter than the
  // length it announces.
  EXPECT_NE(::ftruncate((*body)->fd(), 10), 0);
  EXPECT_EQ((*body)->read_at(0, back.data(), 1), 1);
  EXPECT_EQ(back[0], 's');
  // No bytes is still a valid body of length 0, not a failure to create one.
  auto empty = FileBody::from_memory("", "test");
  ASSERT_TRUE(empty);
  EXPECT_EQ((*empty)->length(), 0u);
}

}  // namespace
}  // namespace ostrivel::sdk::http
