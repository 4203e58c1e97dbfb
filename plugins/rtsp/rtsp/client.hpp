#pragma once
// The RTSP pull client: DESCRIBE, SETUP (RTP interleaved), PLAY on a remote server or camera,
// and the received tracks published under a local stream path.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/async/cancellation.hpp"
#include "base/result.hpp"
#include "rtsp/error.hpp"
#include "sdk/services/stream_manager.hpp"

namespace plugin_rtsp {

struct RtspClientConfig {
  std::string url;
  std::string transport = "TCP";
  std::string user_agent = "Ostrivel RTSP Client";
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::chrono::milliseconds timeout{10000};
  uint32_t max_reconnect_attempts = 0;
};

struct RtspUrl {
  bool tls = false;
  std::string host;  // IPv6 literals keep their brackets
  uint16_t port = 554;
  std::string path;
  // The URL without user information: what requests carry and logs show.
  std::string request_url;
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::string address() const { return host + ":" + std::to_string(port); }
};
// Errors: "Invalid URL: {}", "Invalid scheme: {}, expected rtsp or rtsps", "Missing host".
ostrivel::Result<RtspUrl, RtspError> parse_rtsp_url(const std::string& url);

struct RtspClient {
  RtspClientConfig config;
  std::string stream_path;
  std::shared_ptr<ostrivel::sdk::StreamManager> stream_manager;
  ostrivel::async::CancellationToken cancel;

  // Success once playback was reached, however it ended; errors before that.
  boost::asio::awaitable<ostrivel::Result<void, RtspError>> run();

 private:
  boost::asio::awaitable<ostrivel::Result<void, RtspError>> run_on_strand();
};

}  // namespace plugin_rtsp
