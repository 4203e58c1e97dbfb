#pragma once
// The RTMP pull client: plays a remote RTMP stream and republishes it locally.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "base/async/cancellation.hpp"
#include "base/result.hpp"
#include "rtmp/error.hpp"
#include "sdk/services/stream_manager.hpp"

namespace plugin_rtmp {

using ostrivel::Err;
using ostrivel::Result;

struct RtmpUrl {
  bool tls = false;
  std::string host;  // IPv6 addresses keep their brackets
  uint16_t port = 1935;
  std::string app;
  std::string stream;
  std::string address() const { return host + ":" + std::to_string(port); }
};
Result<RtmpUrl, RtmpError> parse_rtmp_url(const std::string& url);

struct RtmpClient {
  std::string url;
  std::chrono::milliseconds timeout{10000};
  uint32_t chunk_size = 4096;
  std::string stream_path;
  std::shared_ptr<ostrivel::sdk::StreamManager> stream_manager;
  ostrivel::async::CancellationToken cancel;

  // Success once the read loop was reached, however it ended; errors only before it.
  boost::asio::awaitable<Result<void, RtmpError>> pull();
};

}  // namespace plugin_rtmp
