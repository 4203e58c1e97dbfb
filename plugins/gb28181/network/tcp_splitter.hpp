#pragma once
// Cuts SIP messages out of a TCP byte stream: the header block up to its blank line,
// then as many body bytes as Content-Length (or l:) says.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plugin_gb28181::network {

class TcpSplitter {
 public:
  static constexpr std::size_t kLimit = 1024 * 1024;

  struct Output {
    std::vector<std::string> messages;
    // The peer sent more than a message may hold (or announced it): the stream cannot be
    // resynchronised, so the connection must be closed.
    bool overflow = false;
    // The header block of a message whose Content-Length cannot be read (not one decimal
    // number in range): its end is unknown, so the connection must be closed as well.
    std::optional<std::string> unreadable_length;
  };

  TcpSplitter() { buf_.reserve(4096); }
  Output feed(std::string_view bytes);
  std::size_t buffered() const { return buf_.size(); }

 private:
  std::string buf_;
  std::size_t scanned_ = 0;  // bytes of buf_ already searched for the blank line
  std::size_t head_len_ = 0;  // header block of the message at the front, once its blank line is found
  std::size_t body_len_ = 0;
  bool failed_ = false;
};

}  // namespace plugin_gb28181::network
