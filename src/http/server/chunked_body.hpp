#pragma once
// A request body in the chunked transfer coding, read as its bytes arrive: each chunk's data is
// appended to the body, chunk extensions are ignored, trailer fields are read and dropped. What
// it takes is bounded: the body by the same bound as a body with a Content-Length, each chunk
// line, the trailer section and the coding's own bytes by bounds of their own.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace ostrivel::http {

class ChunkedBodyReader {
 public:
  enum class State : std::uint8_t {
    More,      // the body goes on
    Done,      // the last chunk and the trailer section were read
    Invalid,   // not the chunked coding
    TooLarge,  // the body, or the coding around it, is past its bound
  };

  // The longest chunk line (size and extensions) and trailer section taken.
  static constexpr std::size_t kMaxLine = 4096;
  static constexpr std::size_t kMaxTrailers = 16 * 1024;

  explicit ChunkedBodyReader(std::size_t max_body);

  // Reads `bytes` on from where the last call ended, appending data to `body`. The bytes taken:
  // all of them while the state is More, up to the end of the body once it is Done (what follows
  // is the connection's next request); nothing more is taken once the state is not More.
  std::size_t feed(std::string_view bytes, std::string& body);
  State state() const { return state_; }

 private:
  enum class Step : std::uint8_t {
    Size,          // hexadecimal digits of the chunk size
    SizeSpace,     // white space after the size, before an extension
    Extension,     // a chunk extension, up to the line's end
    SizeLf,        // the LF ending the chunk line
    Data,
    DataCr,        // the CRLF after the data
    DataLf,
    TrailerStart,  // a trailer line or the blank line ending the body
    Trailer,
    TrailerLf,
    FinalLf,       // the LF of the blank line
  };
  // The bytes of the coding itself (chunk lines, line ends, trailers) are bounded too, so a
  // client cannot send much more than a body's worth in lines of leading zeros or tiny chunks.
  bool count_framing(std::size_t n);

  std::size_t max_body_;
  std::size_t max_framing_;
  std::size_t framing_ = 0;
  State state_ = State::More;
  Step step_ = Step::Size;
  std::uint64_t size_ = 0;  // of the chunk being read; then what is left of its data
  std::size_t digits_ = 0;
  std::size_t line_ = 0;      // bytes of the chunk line so far
  std::size_t trailers_ = 0;  // bytes of the trailer section so far
};

}  // namespace ostrivel::http
