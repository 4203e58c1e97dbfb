#pragma once
// A small HTTP(S) GET client over libcurl for the pull client: requests run on a few worker
// threads of their own, so the event loop never blocks; bodies are capped, redirects are followed
// (http and https only), https is verified, and a cancelled token ends a transfer within ~100 ms.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "base/async/cancellation.hpp"
#include "base/result.hpp"

namespace plugin_hls {

struct HttpGetOptions {
  std::string user_agent;                 // none when empty
  std::chrono::milliseconds timeout{0};   // whole request; 0 is no limit
  std::size_t max_body_bytes = 4 * 1024 * 1024;
};

struct HttpGetResult {
  long status = 0;
  std::string content_type;
  std::string body;
};

class HttpClient {
 public:
  explicit HttpClient(unsigned threads = 2);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Fails with the transfer's error text ("Timeout was reached", "body larger than ... bytes", ...).
  boost::asio::awaitable<ostrivel::Result<HttpGetResult, std::string>> get(std::string url, HttpGetOptions options,
                                                                           ostrivel::async::CancellationToken cancel);

 private:
  boost::asio::thread_pool pool_;
};

// The reason phrase of a status ("Not Found"); empty for unknown codes.
std::string_view http_reason(long status);
// The body as UTF-8: a byte-order mark decides first (UTF-8, UTF-16BE/LE, dropped), then the
// charset of the Content-Type (UTF-8 and ISO-8859-1 known, UTF-8 otherwise); bad bytes become U+FFFD.
std::string decode_text(const std::string& body, const std::string& content_type);

}  // namespace plugin_hls
