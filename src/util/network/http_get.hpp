#pragma once
// A one-shot HTTP(S) GET for small plain-text answers: one connection per request, the whole
// exchange (connection set-up included) bounded by one time limit, TLS peers verified against
// the system roots. Redirects are not followed.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <string>

#include "base/result.hpp"

namespace ostrivel::util::network {

struct HttpGetReply {
  unsigned status = 0;
  std::string content_type;  // empty when the header is absent
  std::string body;          // raw bytes, chunked transfer coding removed
};

// Fails with a short reason (connect, TLS, time-out, malformed reply, body over 64 KiB).
boost::asio::awaitable<Result<HttpGetReply, std::string>> http_get(std::string url, std::chrono::milliseconds limit);

}  // namespace ostrivel::util::network
