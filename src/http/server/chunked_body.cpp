/*
 * Decodes the chunked coding with a state machine that keeps its place between calls, so input may
 * be split at any byte. feed() copies chunk data in runs and steps through the bytes around it one
 * at a time, counting each with count_framing(). The caller passes the same `body` on each call,
 * as its size is what the bound is measured against. Moving the state off More ends the loop, and
 * later calls take nothing.
 */
#include "http/server/chunked_body.hpp"

#include <algorithm>

namespace ostrivel::http {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A byte a chunk extension or a trailer line may hold: visible characters, spaces, tabs and
// bytes past ASCII, no other control character.
bool line_byte(char c) {
  // Where char is signed, bytes past ASCII are negative and would fail the lower bound without the
  // cast.
  const auto u = static_cast<unsigned char>(c);
  return u == '\t' || (u >= 0x20 && u != 0x7f);
}

}  // namespace

ChunkedBodyReader::ChunkedBodyReader(std::size_t max_body)
    : max_body_(max_body), max_framing_(std::max<std::size_t>(max_body, 64 * 1024)) {}

bool ChunkedBodyReader::count_framing(std::size_t n) {
  framing_ += n;
  if (framing_ <= max_framing_) return true;
  state_ = State::TooLarge;
  return false;
}

std::size_t ChunkedBodyReader::feed(std::string_view bytes, std::string& body) {
  std::size_t i = 0;
  while (i < bytes.size() && state_ == State::More) {
    if (step_ == Step::Data) {
      const std::size_t n =
          static_cast<std::size_t>(std::min<std::uint64_t>(size_, static_cast<std::uint64_t>(bytes.size() - i)));
      body.append(bytes.data() + i, n);
      i += n;
      size_ -= n;
      if (size_ == 0) step_ = Step::DataCr;
      continue;
    }
    const char c = bytes[i++];
    if (!count_framing(1)) break;
    auto fail = [this] { state_ = State::Invalid; };
    switch (step_) {
      case Step::Size: {
        if (++line_ > kMaxLine) {
          fail();
          break;
        }
        const int d = hex_value(c);
        if (d >= 0) {
          // What is left of the body's bound; a size past it ends the body here, before its data.
          const std::uint64_t room = max_body_ - std::min(max_body_, body.size());
          // Testing against room / 16 first keeps the multiplication from overflowing. With 100
          // bytes of room, "64" gives 6, then 6 * 16 + 4 = 100, and passes; "65" gives 101 and is
          // too large.
          if (size_ > room / 16 || size_ * 16 + static_cast<unsigned>(d) > room) {
            state_ = State::TooLarge;
            break;
          }
          size_ = size_ * 16 + static_cast<unsigned>(d);
          ++digits_;
        } else if (digits_ == 0) {
          fail();
        } else if (c == '\r') {
          step_ = Step::SizeLf;
        } else if (c == ';') {
          step_ = Step::Extension;
        } else if (c == ' ' || c == '\t') {
          step_ = Step::SizeSpace;
        } else {
          fail();
        }
        break;
      }
      case Step::SizeSpace:
        if (++line_ > kMaxLine) fail();
        else if (c == ';') step_ = Step::Extension;
        else if (c != ' ' && c != '\t') fail();
        break;
      case Step::Extension:
        if (++line_ > kMaxLine) fail();
        else if (c == '\r') step_ = Step::SizeLf;
        else if (!line_byte(c)) fail();
        break;
      case Step::SizeLf:
        if (c != '\n') {
          fail();
          break;
        }
        line_ = 0;
        digits_ = 0;
        // A chunk of size zero is the last and has no data. After any other, Data counts size_
        // down to 0, so the next chunk line starts from zero without a reset.
        step_ = size_ == 0 ? Step::TrailerStart : Step::Data;
        break;
      case Step::DataCr:
        if (c == '\r') step_ = Step::DataLf;
        else fail();
        break;
      case Step::DataLf:
        if (c == '\n') step_ = Step::Size;
        else fail();
        break;
      case Step::TrailerStart:
      case Step::Trailer:
        // Unlike line_, this count is not reset between lines, so it bounds all trailer lines
        // together.
        if (++trailers_ > kMaxTrailers) {
          fail();
          break;
        }
        if (c == '\r') step_ = step_ == Step::TrailerStart ? Step::FinalLf : Step::TrailerLf;
        else if (line_byte(c)) step_ = Step::Trailer;
        else fail();
        break;
      case Step::TrailerLf:
        if (c == '\n') step_ = Step::TrailerStart;
        else fail();
        break;
      case Step::FinalLf:
        if (c == '\n') state_ = State::Done;
        else fail();
        break;
      case Step::Data:
        break;
    }
  }
  // For "3\r\nabc\r\n0\r\n\r\nGET" this is 13, leaving "GET" to the caller.
  return i;
}

}  // namespace ostrivel::http
