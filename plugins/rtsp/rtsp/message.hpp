#pragma once
// The RTSP text layer: a bounded input buffer over any Asio stream, requests and replies of
// the server, requests and responses of the pull client.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "sdk/network/assembly_budget.hpp"
#include "rtsp/error.hpp"

namespace plugin_rtsp {

using ostrivel::Err;
using ostrivel::Result;

// A peer may not make us hold more than this for one message: the request line and headers,
// and a body (SDP descriptions are a few kilobytes).
constexpr std::size_t kMaxHeadBytes = 16 * 1024;
constexpr std::size_t kMaxBodyBytes = 64 * 1024;

// Received bytes not consumed yet.
class InBuf {
 public:
  std::size_t size() const { return end_ - pos_; }
  const uint8_t* data() const { return buf_.data() + pos_; }
  void consume(std::size_t n) {
    pos_ += n;
    if (pos_ == end_) pos_ = end_ = 0;
  }
  uint8_t* prepare(std::size_t n) {
    if (pos_ > 0 && (buf_.size() - end_ < n)) {
      std::copy(buf_.begin() + static_cast<std::ptrdiff_t>(pos_), buf_.begin() + static_cast<std::ptrdiff_t>(end_),
                buf_.begin());
      end_ -= pos_;
      pos_ = 0;
    }
    if (buf_.size() - end_ < n) buf_.resize(end_ + n);
    return buf_.data() + end_;
  }
  void commit(std::size_t n) { end_ += n; }
  // Gives the memory back (a player's connection is hardly read any more).
  void shrink() {
    if (size() == 0) {
      buf_ = {};
      pos_ = end_ = 0;
    }
  }

 private:
  std::vector<uint8_t> buf_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
};

// Reads more bytes; 0 means the peer closed the connection.
template <typename Stream>
boost::asio::awaitable<Result<std::size_t, RtspError>> fill(Stream& s, InBuf& in, std::size_t want = 8192) {
  boost::system::error_code ec;
  uint8_t* dst = in.prepare(want);
  std::size_t got = co_await s.async_read_some(boost::asio::buffer(dst, want),
                                               boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  in.commit(got);
  if (got > 0) co_return got;
  if (!ec || ec == boost::asio::error::eof || ec == boost::asio::ssl::error::stream_truncated) co_return 0;
  co_return Err{RtspError::io(ec)};
}

// Until `in` holds `n` bytes; false when the connection ended first.
template <typename Stream>
boost::asio::awaitable<Result<bool, RtspError>> fill_exact(Stream& s, InBuf& in, std::size_t n) {
  while (in.size() < n) {
    auto r = co_await fill(s, in, std::max<std::size_t>(8192, n - in.size()));
    if (!r) co_return Err{std::move(r).error()};
    if (*r == 0) co_return false;
  }
  co_return true;
}

// One message head (up to and including the blank line) and its body.
struct RawMessage {
  // BadLength: the head's Content-Length cannot be read, so where its body ends (and the next
  // message starts) is unknown.
  enum class Status { Message, Closed, TooLarge, BadLength };
  Status status = Status::Message;
  std::string head;
  std::string body;
};

std::optional<std::size_t> find_head_end(const InBuf& in, std::size_t& scanned);
// The body length a head declares (field name compared case-blind): 0 without Content-Length;
// nothing when a value is not one plain decimal number (a sign, a list, other characters, a
// number past 64 bits, an empty value) or two Content-Length fields differ.
std::optional<std::uint64_t> content_length_of(std::string_view head);
// Text with invalid UTF-8 sequences replaced by U+FFFD.
std::string lossy_utf8(std::string_view s);

// With `hold`, the bytes of the message while it is read are held of it (the budget in all of
// what clients have begun and not finished); a message it refuses room is TooLarge.
template <typename Stream>
boost::asio::awaitable<Result<RawMessage, RtspError>> read_message(
    Stream& s, InBuf& in, ostrivel::sdk::network::AssemblyBudget::Hold* hold = nullptr) {
  RawMessage m;
  struct GiveBack {
    ostrivel::sdk::network::AssemblyBudget::Hold* h;
    ~GiveBack() {
      if (h) h->hold_bytes(0);
    }
  } give_back{hold};
  // Before each wait for more: what the unfinished message holds.
  auto held_back = [&](std::size_t bytes) {
    if (!hold) return true;
    if (hold->held() == 0 && bytes > 0) hold->unit_began();
    return hold->hold_bytes(bytes) == ostrivel::sdk::network::AssemblyBudget::Refusal::None;
  };
  std::size_t scanned = 0;
  std::optional<std::size_t> end;
  while (!(end = find_head_end(in, scanned))) {
    if (in.size() > kMaxHeadBytes || !held_back(in.size())) {
      m.status = RawMessage::Status::TooLarge;
      co_return m;
    }
    auto r = co_await fill(s, in);
    if (!r) co_return Err{std::move(r).error()};
    if (*r == 0) {
      m.status = RawMessage::Status::Closed;
      co_return m;
    }
  }
  if (*end > kMaxHeadBytes) {
    m.status = RawMessage::Status::TooLarge;
    co_return m;
  }
  m.head.assign(reinterpret_cast<const char*>(in.data()), *end);
  in.consume(*end);
  const auto declared = content_length_of(m.head);
  if (!declared) {
    m.status = RawMessage::Status::BadLength;
    co_return m;
  }
  if (*declared > kMaxBodyBytes) {
    m.status = RawMessage::Status::TooLarge;
    co_return m;
  }
  const auto len = static_cast<std::size_t>(*declared);
  if (len > 0) {
    while (in.size() < len) {
      if (!held_back(m.head.size() + in.size())) {
        m.status = RawMessage::Status::TooLarge;
        co_return m;
      }
      auto r = co_await fill(s, in, std::max<std::size_t>(8192, len - in.size()));
      if (!r) co_return Err{std::move(r).error()};
      if (*r == 0) co_return Err{RtspError::io_text("unexpected end of file")};
    }
    m.body = lossy_utf8(std::string_view(reinterpret_cast<const char*>(in.data()), len));
    in.consume(len);
  }
  co_return m;
}

// ---- Server side.

struct RtspServerRequest {
  std::string method;
  std::string uri;
  std::string version;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;

  // Errors: "Empty request", "Invalid request line".
  static Result<RtspServerRequest, RtspError> parse(std::string_view head, std::string_view body);
  // Exact-case lookup.
  std::optional<std::string> header(std::string_view name) const;
  std::optional<uint32_t> cseq() const;
  std::optional<double> scale() const;
  std::optional<double> speed() const;
};

struct RtspServerResponse {
  uint16_t status = 200;
  std::string reason = "OK";
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
  std::string content_type = "application/sdp";

  static RtspServerResponse make(uint16_t status, std::string reason) { return {status, std::move(reason), {}, {}}; }
  static RtspServerResponse ok() { return make(200, "OK"); }
  static RtspServerResponse not_found() { return make(404, "Not Found"); }
  RtspServerResponse& with_header(std::string name, std::string value);
  RtspServerResponse& with_cseq(uint32_t cseq) { return with_header("CSeq", std::to_string(cseq)); }
  RtspServerResponse& with_body(std::string b) {
    body = std::move(b);
    return *this;
  }
  std::string to_bytes() const;
};

// The reply to OPTIONS.
RtspServerResponse options_response(const RtspServerRequest& req);
// The reply to a request whose Content-Length cannot be read (RawMessage::Status::BadLength):
// 400, with the CSeq of its head when that can be read. The connection is closed after it.
RtspServerResponse bad_length_response(std::string_view head);
constexpr const char* kPublicMethods = "OPTIONS, DESCRIBE, SETUP, PLAY, PAUSE, TEARDOWN, ANNOUNCE, RECORD";

// Stream path and query of a request URI ("rtsp://h:p/live/cam?a=1" gives "live/cam", "a=1").
std::pair<std::string, std::optional<std::string>> parse_stream_path(std::string_view uri);

// ---- Client side.

struct RtspRequest {
  std::string method;
  std::string uri;
  uint32_t cseq = 0;
  std::optional<std::string> session;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;

  RtspRequest(std::string m, std::string u, uint32_t c) : method(std::move(m)), uri(std::move(u)), cseq(c) {}
  RtspRequest& with_header(std::string name, std::string value);
  RtspRequest& with_session(std::optional<std::string> s) {
    session = std::move(s);
    return *this;
  }
  std::string to_bytes() const;
};

struct RtspResponse {
  uint32_t status_code = 0;
  std::string reason;
  std::map<std::string, std::string> headers;  // lower-cased names, last value
  std::vector<std::string> www_authenticate;   // every challenge, in order
  std::optional<std::string> body;

  std::optional<std::string> get_header(std::string_view name) const;
  // Errors: "Invalid status line: {}", "Invalid status code".
  static Result<RtspResponse, RtspError> parse(std::string_view head, std::string body);
};

// The next response; a message over the size limits fails with "Response too large", one whose
// Content-Length cannot be read with "Invalid Content-Length".
template <typename Stream>
boost::asio::awaitable<Result<RtspResponse, RtspError>> read_response(Stream& s, InBuf& in) {
  auto m = co_await read_message(s, in);
  if (!m) co_return Err{std::move(m).error()};
  if (m->status == RawMessage::Status::Closed) co_return Err{RtspError::connection_closed()};
  if (m->status == RawMessage::Status::TooLarge) co_return Err{RtspError::protocol("Response too large")};
  if (m->status == RawMessage::Status::BadLength) co_return Err{RtspError::protocol("Invalid Content-Length")};
  co_return RtspResponse::parse(m->head, std::move(m->body));
}

}  // namespace plugin_rtsp
