/*
 * Tells by its form whether a URL can be pulled as HLS, and builds a puller with an HTTP client of
 * its own, without starting it.
 */
#pragma once
// The "hls" puller factory: pulls http(s) m3u8 playlists into local streams.
#include <memory>

#include "http_client/client.hpp"
#include "sdk/services/registry.hpp"

namespace plugin_hls {

using ostrivel::http_client::HttpClient;

class HlsPullerFactory : public ostrivel::sdk::PullerFactory {
 public:
  std::string protocol() const override { return "hls"; }
  boost::asio::awaitable<ostrivel::Result<ostrivel::sdk::SharedPuller, ostrivel::codec::MediaError>> create(
      std::string url, std::string stream_path, nlohmann::json options,
      std::shared_ptr<ostrivel::sdk::StreamManager> stream_manager, ostrivel::async::CancellationToken cancel) override;
  bool supports(std::string_view url) const override;
};

}  // namespace plugin_hls
