// The frame bound: what a client sends before gRPC's parser sees it, as a table of byte streams
// and the verdict each must get.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "grpc/server/frame_bound.hpp"

namespace {

using ostrivel::grpc::FrameBound;
using ostrivel::grpc::FrameBoundaries;
using ostrivel::grpc::FrameLimits;
using ostrivel::grpc::H2Error;
using Bytes = std::vector<std::uint8_t>;
using Outcome = FrameBound::Outcome;

constexpr std::uint8_t kData = 0, kHeaders = 1, kRst = 3, kSettings = 4, kPush = 5, kPing = 6, kWindow = 8, kCont = 9;
// Flag bits depend on the frame type: 1 is END_STREAM on DATA and HEADERS but ACK on PING, so the
// tables below write a ping answer with flags 1.
constexpr std::uint8_t kEndStream = 1, kEndHeaders = 4;

// Builds one HTTP/2 frame: a nine-byte header (24-bit length, type, flags, stream id, high byte
// first) and then len filler bytes, which are no real header block or error code. A length of 300
// is written 00 01 2C. len must stay below 2^24, or the length field is cut while the payload is
// still appended whole.
Bytes frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::size_t len) {
  Bytes f = {static_cast<std::uint8_t>(len >> 16), static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len),
             type, flags, static_cast<std::uint8_t>(stream >> 24), static_cast<std::uint8_t>(stream >> 16),
             static_cast<std::uint8_t>(stream >> 8), static_cast<std::uint8_t>(stream)};
  f.resize(9 + len, 0x41);
  return f;
}

Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The 24-byte client preface and an empty SETTINGS frame, 33 bytes in all: the least a client must
// send before any other frame is accepted.
Bytes preface() {
  const std::string p = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  return Bytes(p.begin(), p.end()) + frame(kSettings, 0, 0, 0);
}

Bytes repeat(const Bytes& unit, int n) {
  Bytes out;
  out.reserve(unit.size() * static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) out.insert(out.end(), unit.begin(), unit.end());
  return out;
}

// Feeds `bytes` in pieces of `step` bytes (0: whole), all at one instant.
FrameBound::Verdict run(FrameBound& b, const Bytes& bytes, std::size_t step, std::size_t& passed) {
  // Every piece carries the same instant, so no allowance refills between pieces and the result
  // cannot depend on how fast the test runs.
  const auto now = FrameBound::Clock::time_point{};
  passed = 0;
  // A step of 0 becomes the whole size; left at 0, the loop would never advance.
  if (step == 0) step = bytes.size() ? bytes.size() : 1;
  FrameBound::Verdict v;
  for (std::size_t at = 0; at < bytes.size(); at += step) {
    const std::size_t n = std::min(step, bytes.size() - at);
    v = b.feed(std::span<const std::uint8_t>(bytes.data() + at, n), now);
    // Added before the outcome is looked at: a refused piece may still have a good beginning that
    // goes on, and those bytes count.
    passed += v.pass;
    if (v.outcome != Outcome::pass) return v;
  }
  // Reached only when nothing was refused: the verdict of the last piece, or a default one if
  // there were no bytes.
  return v;
}

struct Case {
  const char* what;
  Bytes bytes;
  Outcome want;
};

TEST(GrpcFrameBound, TableOfStreams) {
  const Bytes call = frame(kHeaders, kEndHeaders, 1, 300) + frame(kData, kEndStream, 1, 20);
  // The header block bound is 9216 payload bytes, frame headers not counted: 9200 + 16 passes and
  // 9200 + 17 is refused. Empty DATA and CONTINUATION frames are refused as control frames, while
  // one-byte CONTINUATION frames run on until the block itself is too long. The 3000 calls carry
  // 6000 WINDOW_UPDATE frames and pass, though 3000 of them without calls are refused, so a plain
  // cap on control frames would fail this table. Resets have a bound of their own: 200 at once
  // pass, 1000 opened and reset do not.
  const std::vector<Case> cases = {
      {"a unary call", preface() + call, Outcome::pass},
      {"a header block in pieces under the bound",
       preface() + frame(kHeaders, 0, 1, 4000) + frame(kCont, 0, 1, 4000) + frame(kCont, kEndHeaders, 1, 1000),
       Outcome::pass},
      {"a header block of exactly the bound", preface() + frame(kHeaders, 0, 1, 9216 - 16) + frame(kCont, kEndHeaders, 1, 16),
       Outcome::pass},
      {"a header block one byte past the bound",
       preface() + frame(kHeaders, 0, 1, 9216 - 16) + frame(kCont, kEndHeaders, 1, 17), Outcome::header_block_too_long},
      {"CONTINUATION frames without end", preface() + frame(kHeaders, 0, 1, 100) + repeat(frame(kCont, 0, 1, 16000), 3),
       Outcome::header_block_too_long},
      {"a 64 KiB header block in one-byte CONTINUATION frames",
       preface() + frame(kHeaders, 0, 1, 1) + repeat(frame(kCont, 0, 1, 1), 65536), Outcome::header_block_too_long},
      {"one HEADERS frame past the bound", preface() + frame(kHeaders, kEndHeaders, 1, 12000),
       Outcome::header_block_too_long},
      {"a frame past the advertised size", preface() + frame(kData, 0, 1, 16385), Outcome::frame_too_large},
      {"a frame of the advertised size", preface() + frame(kHeaders, kEndHeaders, 1, 10) + frame(kData, 0, 1, 16384),
       Outcome::pass},
      {"streams opened and reset", preface() + repeat(frame(kHeaders, kEndHeaders, 1, 50) + frame(kRst, 0, 1, 4), 1000),
       Outcome::resets_too_fast},
      {"a burst of resets within the bound", preface() + repeat(frame(kRst, 0, 1, 4), 200), Outcome::pass},
      {"calls as fast as they go, each with its window updates and a ping answer",
       preface() + repeat(frame(kHeaders, kEndHeaders, 1, 60) + frame(kData, kEndStream, 1, 5) + frame(kWindow, 0, 0, 4) +
                              frame(kWindow, 0, 1, 4) + frame(kPing, 1, 0, 8),
                          3000),
       Outcome::pass},
      {"a PING flood", preface() + repeat(frame(kPing, 0, 0, 8), 3000), Outcome::control_too_fast},
      {"a SETTINGS flood", preface() + repeat(frame(kSettings, 0, 0, 0), 3000), Outcome::control_too_fast},
      {"a WINDOW_UPDATE flood", preface() + repeat(frame(kWindow, 0, 0, 4), 3000), Outcome::control_too_fast},
      {"empty DATA frames", preface() + frame(kHeaders, kEndHeaders, 1, 10) + repeat(frame(kData, 0, 1, 0), 3000),
       Outcome::control_too_fast},
      {"empty CONTINUATION frames", preface() + frame(kHeaders, 0, 1, 10) + repeat(frame(kCont, 0, 1, 0), 3000),
       Outcome::control_too_fast},
      {"a preface that is not HTTP/2", Bytes{'G', 'E', 'T', ' ', '/'}, Outcome::bad_preface},
      {"a first frame other than SETTINGS",
       Bytes{'P', 'R', 'I', ' ', '*', ' ', 'H', 'T', 'T', 'P', '/', '2', '.', '0', '\r', '\n', '\r', '\n', 'S', 'M', '\r',
             '\n', '\r', '\n'} +
           frame(kPing, 0, 0, 8),
       Outcome::protocol_error},
      {"a frame inside a header block", preface() + frame(kHeaders, 0, 1, 10) + frame(kData, 0, 1, 10),
       Outcome::protocol_error},
      {"CONTINUATION of another stream", preface() + frame(kHeaders, 0, 1, 10) + frame(kCont, kEndHeaders, 3, 10),
       Outcome::protocol_error},
      {"CONTINUATION without HEADERS", preface() + frame(kCont, kEndHeaders, 1, 10), Outcome::protocol_error},
      {"PUSH_PROMISE from a client", preface() + frame(kPush, kEndHeaders, 1, 10), Outcome::protocol_error},
      {"HEADERS on stream 0", preface() + frame(kHeaders, kEndHeaders, 0, 10), Outcome::protocol_error},
  };
  for (const auto& c : cases) {
    // The verdict must not depend on how the socket cuts the stream. Single bytes split every
    // frame header, and pieces of 7 cut a run of nine-byte frames at a different offset each time,
    // so state kept between feeds is exercised.
    for (std::size_t step : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{4096}}) {
      // The one-byte pieces of a large stream take long under the sanitizers; whole is enough.
      if (step == 1 && c.bytes.size() > 100000) continue;
      // A new bound for each run, since a refusal is final and the allowances used up would carry
      // over.
      FrameBound b;
      std::size_t passed = 0;
      const auto v = run(b, c.bytes, step, passed);
      EXPECT_EQ(v.outcome, c.want) << c.what << " (pieces of " << step << ")";
      if (c.want == Outcome::pass) {
        EXPECT_EQ(passed, c.bytes.size()) << c.what;
        EXPECT_TRUE(b.handshake_done()) << c.what;
      } else {
        // Strictly fewer, because whatever caused the refusal is itself held back, even when it
        // ends the stream.
        EXPECT_LT(passed, c.bytes.size()) << c.what;
        // Once refused, nothing more goes on.
        const std::uint8_t more[3] = {0, 0, 0};
        EXPECT_EQ(b.feed(more).pass, 0U) << c.what;
      }
    }
  }
}

// The good frames and the bad one arrive in a single piece. Exactly the first 52 bytes may pass
// (33 of preface and SETTINGS, 19 of HEADERS), so not even the nine-byte header of the oversized
// DATA frame goes on.
TEST(GrpcFrameBound, NothingOfTheOffendingFramePasses) {
  FrameBound b;
  const Bytes before = preface() + frame(kHeaders, kEndHeaders, 1, 10);
  const Bytes all = before + frame(kData, 0, 1, 20000);
  std::size_t passed = 0;
  EXPECT_EQ(run(b, all, 0, passed).outcome, Outcome::frame_too_large);
  EXPECT_EQ(passed, before.size());
}

TEST(GrpcFrameBound, ResetsAndControlFramesRefillWithTime) {
  FrameLimits l;
  l.resets_burst = 10;
  l.resets_per_second = 10;
  auto t = FrameBound::Clock::time_point{};
  // The bound starts at the same made-up time that the feeds use, so the test moves the clock by
  // hand and needs no sleep.
  FrameBound b(l, t);
  ASSERT_EQ(b.feed(preface(), t).outcome, Outcome::pass);
  const Bytes rst = frame(kRst, 0, 1, 4);
  // Ten a second for 20 seconds: never past the bound.
  for (int i = 0; i < 200; ++i) {
    // At 10 a second, 100 ms gives back exactly the one reset spent in each round. The 200 resets
    // are twenty times the burst of 10, so without the refill this loop would fail.
    t += std::chrono::milliseconds(100);
    ASSERT_EQ(b.feed(rst, t).outcome, Outcome::pass) << i;
  }
  // Then twenty at once: the burst goes, the rest is refused.
  Outcome o = Outcome::pass;
  // The clock now stands still, so only what is left of the burst can be spent. The loop stops at
  // the first refusal and keeps that outcome for the check.
  for (int i = 0; i < 20 && o == Outcome::pass; ++i) o = b.feed(rst, t).outcome;
  EXPECT_EQ(o, Outcome::resets_too_fast);
}

// Of the 33 bytes, 32 are not enough: the first SETTINGS frame has to be whole, and the last byte
// alone completes it.
TEST(GrpcFrameBound, HandshakeIsThePrefaceAndTheFirstSettings) {
  FrameBound b;
  const Bytes p = preface();
  b.feed(std::span<const std::uint8_t>(p.data(), p.size() - 1));
  EXPECT_FALSE(b.handshake_done());
  b.feed(std::span<const std::uint8_t>(p.data() + p.size() - 1, 1));
  EXPECT_TRUE(b.handshake_done());
}

TEST(GrpcFrameBound, GoawayCodesAndTheLastStream) {
  EXPECT_EQ(FrameBound::goaway_code(Outcome::header_block_too_long), H2Error::enhance_your_calm);
  EXPECT_EQ(FrameBound::goaway_code(Outcome::resets_too_fast), H2Error::enhance_your_calm);
  EXPECT_EQ(FrameBound::goaway_code(Outcome::control_too_fast), H2Error::enhance_your_calm);
  EXPECT_EQ(FrameBound::goaway_code(Outcome::frame_too_large), H2Error::frame_size_error);
  EXPECT_EQ(FrameBound::goaway_code(Outcome::protocol_error), H2Error::protocol_error);
  FrameBound b;
  // The lower stream comes second on purpose: last_stream is the highest id seen, 7, and not the
  // most recent, 5.
  b.feed(preface() + frame(kHeaders, kEndHeaders, 7, 10) + frame(kHeaders, kEndHeaders, 5, 10));
  EXPECT_EQ(b.last_stream(), 7U);
  const auto g = ostrivel::grpc::goaway_frame(7, H2Error::enhance_your_calm);
  // Payload length 8, type 7, no flags, stream 0, then the last stream (7) and the error code
  // (0xb), four bytes each: 17 bytes in all.
  const Bytes want = {0, 0, 8, 7, 0, 0, 0, 0, 0, 0, 0, 0, 7, 0, 0, 0, 0xb};
  EXPECT_EQ(Bytes(g.begin(), g.end()), want);
}

// Feeds the server's frames byte by byte and asks after each one. The answer matters to whoever
// adds a frame of its own, such as GOAWAY: written anywhere but at a boundary, it would be read as
// part of the frame before it.
TEST(GrpcFrameBoundaries, KnowsWhereTheServersFramesEnd) {
  FrameBoundaries f;
  EXPECT_TRUE(f.at_boundary());
  const Bytes two = frame(kSettings, 0, 0, 6) + frame(kHeaders, kEndHeaders, 1, 30);
  for (std::size_t i = 0; i < two.size(); ++i) {
    f.feed(std::span<const std::uint8_t>(two.data() + i, 1));
    // The first frame ends after 9 + 6 = 15 bytes and the second after 39 more, at 54. The end of
    // a header alone is no boundary while its payload is still due.
    const bool end = i + 1 == 15 || i + 1 == two.size();
    EXPECT_EQ(f.at_boundary(), end) << i;
  }
}

// The calls a client has unanswered: opened by a new stream's HEADERS (not a call's trailers),
// ended by the server's END_STREAM or RST_STREAM written to it, or by the client's own reset.
TEST(GrpcFrameBound, CallsOpenUntilTheirEndReachesTheClient) {
  struct Case {
    const char* what;
    Bytes client;
    Bytes server;  // what the server wrote to the client
    std::size_t open;
  };
  const Bytes h1 = frame(kHeaders, kEndHeaders, 1, 10), h3 = frame(kHeaders, kEndHeaders, 3, 10);
  // In the case told twice, two calls open, the client's reset leaves one, and the server's two
  // resets of the same stream must change nothing. Counting each end blindly would take the number
  // below the one call that is still open.
  const std::vector<Case> cases = {
      {"two calls, no answer", h1 + h3, {}, 2},
      {"trailers open nothing", h1 + frame(kData, 0, 1, 5) + frame(kHeaders, kEndHeaders | kEndStream, 1, 10), {}, 1},
      {"the server's trailers end one", h1 + h3, frame(kHeaders, kEndHeaders | kEndStream, 1, 10), 1},
      {"headers and data without end leave it open", h1, frame(kHeaders, kEndHeaders, 1, 10) + frame(kData, 0, 1, 5), 1},
      {"a reply's last DATA ends it", h1, frame(kData, kEndStream, 1, 5), 0},
      {"the server's reset ends it", h1 + h3, frame(kRst, 0, 3, 4), 1},
      {"the client's reset ends it", h1 + h3 + frame(kRst, 0, 1, 4), {}, 1},
      {"an end told twice counts once", h1 + h3 + frame(kRst, 0, 1, 4), frame(kRst, 0, 1, 4) + frame(kRst, 0, 1, 4), 1},
      {"the server's settings end nothing", h1, frame(kSettings, 0, 0, 6) + frame(kPing, 1, 0, 8), 1},
  };
  for (const auto& c : cases) {
    FrameBound b;
    std::size_t passed = 0;
    EXPECT_EQ(run(b, preface() + c.client, 0, passed).outcome, Outcome::pass) << c.what;
    FrameBoundaries out;
    std::vector<std::uint32_t> ended;
    // One byte at a time: an end is noted once its frame header is whole.
    for (std::size_t i = 0; i < c.server.size(); ++i) out.feed(std::span<const std::uint8_t>(c.server.data() + i, 1), &ended);
    // This joins the two directions: FrameBoundaries finds the ended streams in what the server
    // wrote, and FrameBound, which sees only the client's bytes, has to be told of them.
    for (auto s : ended) b.answered(s);
    EXPECT_EQ(b.open_calls(), c.open) << c.what;
  }
}

// Calls in flight: an open call whose client has ended its side (its message sent). Calls still
// waiting for their message hold nothing in flight, whatever their number.
TEST(GrpcFrameBound, CallsWaitingForTheirMessageAreNotInFlight) {
  struct Case {
    const char* what;
    Bytes client;
    Bytes server;
    std::size_t open;
    std::size_t in_flight;
  };
  const Bytes h1 = frame(kHeaders, kEndHeaders, 1, 10), h3 = frame(kHeaders, kEndHeaders, 3, 10),
              h5 = frame(kHeaders, kEndHeaders, 5, 10);
  // An end must leave the in-flight count only if its call had entered it. With calls 1 and 3 both
  // waiting, the answer to 1 takes open from 2 to 1 while in flight stays 0. Where call 1 had sent
  // its message, the same answer takes open from 2 to 1 and in flight from 1 to 0.
  const std::vector<Case> cases = {
      {"three calls without their message", h1 + h3 + h5, {}, 3, 0},
      {"a message without its end is still awaited", h1 + frame(kData, 0, 1, 5), {}, 1, 0},
      {"the message's end puts it in flight", h1 + h3 + frame(kData, kEndStream, 3, 5), {}, 2, 1},
      {"headers that end the stream are in flight at once", frame(kHeaders, kEndHeaders | kEndStream, 1, 10), {}, 1, 1},
      {"trailers end the client's side", h1 + frame(kData, 0, 1, 5) + frame(kHeaders, kEndHeaders | kEndStream, 1, 10),
       {}, 1, 1},
      {"the answer ends the call", h1 + frame(kData, kEndStream, 1, 5) + h3, frame(kData, kEndStream, 1, 5), 1, 0},
      {"a waiting call answered (its deadline) leaves none", h1 + h3, frame(kHeaders, kEndHeaders | kEndStream, 1, 10), 1,
       0},
      {"the client's reset of a waiting call", h1 + h3 + frame(kRst, 0, 1, 4), {}, 1, 0},
  };
  for (const auto& c : cases) {
    FrameBound b;
    std::size_t passed = 0;
    EXPECT_EQ(run(b, preface() + c.client, 0, passed).outcome, Outcome::pass) << c.what;
    FrameBoundaries out;
    std::vector<std::uint32_t> ended;
    // Here the server's bytes go in as one piece, so several frames may end within a single feed.
    // Cases without an answer pass an empty span, which must end nothing.
    out.feed(std::span<const std::uint8_t>(c.server.data(), c.server.size()), &ended);
    for (auto s : ended) b.answered(s);
    EXPECT_EQ(b.open_calls(), c.open) << c.what;
    EXPECT_EQ(b.calls_in_flight(), c.in_flight) << c.what;
  }
}

}  // namespace
