// The chunked body reader: what it makes of a body whole and byte by byte, where it stops, and
// which bodies it refuses.
#include <gtest/gtest.h>

#include <string>

#include "http/server/chunked_body.hpp"

using ostrivel::http::ChunkedBodyReader;
using State = ChunkedBodyReader::State;

namespace {

struct Read {
  State state;
  std::string body;
  std::size_t taken;
};

// Feeds `wire` whole (piece 0) or in pieces of `piece` bytes.
Read read(const std::string& wire, std::size_t piece, std::size_t max_body = 64) {
  ChunkedBodyReader reader(max_body);
  Read r{State::More, {}, 0};
  const std::size_t step = piece == 0 ? wire.size() : piece;
  for (std::size_t at = 0; at < wire.size() && reader.state() == State::More; at += step) {
    const std::string_view part = std::string_view(wire).substr(at, step);
    const std::size_t n = reader.feed(part, r.body);
    if (reader.state() == State::More) {
      EXPECT_EQ(n, part.size());
    }
    r.taken = at + n;
  }
  r.state = reader.state();
  return r;
}

}  // namespace

TEST(ChunkedBody, ReadsWholeOrInPiecesAndStopsAtTheEnd) {
  const std::string next = "GET / HTTP/1.1\r\n";
  struct Case {
    const char* name;
    std::string wire;
    State state;
    std::string body;
  };
  const Case cases[] = {
      {"empty", "0\r\n\r\n", State::Done, ""},
      {"two chunks", "5\r\nhello\r\nA\r\n0123456789\r\n0\r\n\r\n", State::Done, "hello0123456789"},
      {"upper- and lower-case hex", "a\r\n0123456789\r\nB\r\n0123456789!\r\n0\r\n\r\n", State::Done,
       "01234567890123456789!"},
      {"leading zeros", "0005\r\nhello\r\n0000\r\n\r\n", State::Done, "hello"},
      {"extensions", "5;a=1;b=\"x y\"\r\nhello\r\n0 ; last\r\n\r\n", State::Done, "hello"},
      {"trailers dropped", "5\r\nhello\r\n0\r\nX-A: 1\r\nX-B: 2\r\n\r\n", State::Done, "hello"},
      {"data holding CRLF", "4\r\n\r\n\r\n\r\n0\r\n\r\n", State::Done, "\r\n\r\n"},
      {"exactly the bound", "40\r\n" + std::string(64, 'x') + "\r\n0\r\n\r\n", State::Done, std::string(64, 'x')},
      {"not ended yet", "5\r\nhel", State::More, "hel"},
      {"ended without the trailer's end", "5\r\nhello\r\n0\r\n", State::More, "hello"},
      {"past the bound", "41\r\n", State::TooLarge, ""},
      {"past the bound over two chunks", "20\r\n" + std::string(32, 'x') + "\r\n21\r\n", State::TooLarge,
       std::string(32, 'x')},
      {"a size past 2^64", "fffffffffffffffffffff\r\n", State::TooLarge, ""},
      {"no size", "\r\n", State::Invalid, ""},
      {"a sign", "+5\r\nhello\r\n0\r\n\r\n", State::Invalid, ""},
      {"a hexadecimal prefix", "0x5\r\nhello\r\n0\r\n\r\n", State::Invalid, ""},
      {"white space before the size", " 5\r\nhello\r\n0\r\n\r\n", State::Invalid, ""},
      {"white space after the size alone", "5 \r\nhello\r\n0\r\n\r\n", State::Invalid, ""},
      {"a bare LF after the size", "5\nhello\r\n0\r\n\r\n", State::Invalid, ""},
      {"a CR alone after the size", "5\rhello\r\n0\r\n\r\n", State::Invalid, ""},
      {"data longer than its size", "5\r\nhello!\r\n0\r\n\r\n", State::Invalid, "hello"},
      {"a bare LF after the data", "5\r\nhello\n0\r\n\r\n", State::Invalid, "hello"},
      {"a control character in an extension", "5;\x01\r\nhello\r\n0\r\n\r\n", State::Invalid, ""},
      {"a bare LF in a trailer", "0\r\nX: 1\n\r\n", State::Invalid, ""},
      {"a bare LF ending the trailers", "0\r\n\n", State::Invalid, ""},
      {"a chunk line past its bound", "5;" + std::string(ChunkedBodyReader::kMaxLine, 'e') + "\r\nhello\r\n0\r\n\r\n",
       State::Invalid, ""},
      {"trailers past their bound",
       "0\r\nX: " + std::string(ChunkedBodyReader::kMaxTrailers, 't') + "\r\n\r\n", State::Invalid, ""},
  };
  for (const auto& c : cases) {
    for (const std::size_t piece : {std::size_t{0}, std::size_t{1}, std::size_t{3}}) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
      const Read r = read(c.wire + next, piece);
      if (c.state == State::More) {
        // Nothing of the next request ends a body that is not done: it is read as the body's.
        const Read alone = read(c.wire, piece);
        EXPECT_EQ(alone.state, State::More);
        EXPECT_EQ(alone.body, c.body);
        EXPECT_EQ(alone.taken, c.wire.size());
        continue;
      }
      EXPECT_EQ(r.state, c.state);
      EXPECT_EQ(r.body, c.body);
      // A body that is done leaves the next request where it was.
      if (c.state == State::Done) {
        EXPECT_EQ(r.taken, c.wire.size());
      }
    }
  }
}

// The coding's own bytes are bounded too: a body's worth of data in one-byte chunks with long
// runs of leading zeros is refused, where the same data in one chunk is read.
TEST(ChunkedBody, BoundsTheCodingAroundTheData) {
  std::string wire;
  for (int i = 0; i < 64; ++i) wire += std::string(2000, '0') + "1\r\nx\r\n";
  wire += "0\r\n\r\n";
  EXPECT_EQ(read(wire, 0).state, State::TooLarge);
  EXPECT_EQ(read("40\r\n" + std::string(64, 'x') + "\r\n0\r\n\r\n", 0).state, State::Done);
}
