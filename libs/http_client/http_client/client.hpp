#pragma once
// A small HTTP(S) client over libcurl, shared by every part of the server that calls out (the HLS
// puller, identity and verification services): requests run on a few worker threads of their own,
// so an event loop never blocks; bodies are capped, redirects are followed (http and https only),
// https is verified, and a cancelled token ends a transfer within ~100 ms.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <string>
#include <utility>
#include <vector>

#include "base/async/cancellation.hpp"
#include "base/result.hpp"

namespace ostrivel::http_client {

struct HttpGetOptions {
  std::string user_agent;                 // none when empty
  std::chrono::milliseconds timeout{0};   // whole request; 0 is no limit
  std::size_t max_body_bytes = 4 * 1024 * 1024;
  std::chrono::milliseconds connect_timeout{0};  // connection set-up alone; 0 is libcurl's default
  // Off for a request whose body carries a login (a SOAP security header): a redirect would take
  // the body along to wherever the peer names; the 3xx is then the reply.
  bool follow_redirects = true;
};

struct HttpGetResult {
  long status = 0;
  std::string content_type;
  std::string body;
  // The reply's headers in arrival order (of the last reply when redirects were followed).
  std::vector<std::pair<std::string, std::string>> headers;
  // The first header of that name, compared without regard to case.
  std::optional<std::string> header(std::string_view name) const;
};

// A reply read piece by piece, nothing of the body kept: the status, whether the reader ended
// the transfer itself, the transfer's error when it ended otherwise, and the headers.
struct HttpStreamOutcome {
  long status = 0;  // 0 when no reply arrived
  bool stopped = false;
  std::optional<std::string> error;
  std::vector<std::pair<std::string, std::string>> headers;
};
// Gets each piece of the body with the reply's status as it arrives; false ends the transfer.
using ChunkReader = std::function<bool(long status, std::string_view chunk)>;

// One request of any method. Headers go out in the given order; a body is sent as it stands
// (also with GET, for services that expect one there).
struct OutgoingRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool has_body = false;
  HttpGetOptions options;
};

class HttpClient {
 public:
  explicit HttpClient(unsigned threads = 2);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Fails with the transfer's error text ("Timeout was reached", "body larger than ... bytes", ...).
  boost::asio::awaitable<Result<HttpGetResult, std::string>> get(std::string url, HttpGetOptions options,
                                                                 async::CancellationToken cancel);
  // Fails with the transfer's error text, or "invalid header ..." for a name or value that cannot
  // go on the wire (control characters, a name that is not a token); nothing is sent then.
  boost::asio::awaitable<Result<HttpGetResult, std::string>> send(OutgoingRequest request,
                                                                  async::CancellationToken cancel);
  // The same request with the body handed to `reader` as it arrives instead of being collected
  // (an endless stream can be sampled); the options' time-out covers the body too.
  boost::asio::awaitable<HttpStreamOutcome> stream(OutgoingRequest request, ChunkReader reader,
                                                   async::CancellationToken cancel);

 private:
  boost::asio::thread_pool pool_;
};

// The reason phrase of a status ("Not Found"); empty for unknown codes.
std::string_view http_reason(long status);
// The body as UTF-8: a byte-order mark decides first (UTF-8, UTF-16BE/LE, dropped), then the
// charset of the Content-Type (UTF-8 and ISO-8859-1 known, UTF-8 otherwise); bad bytes become U+FFFD.
std::string decode_text(const std::string& body, const std::string& content_type);

}  // namespace ostrivel::http_client
