#include "hls/factory.hpp"

#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "codec/media_error.hpp"
#include "hls/client.hpp"
#include "http_client/client.hpp"

namespace plugin_hls {
namespace {
const ostrivel::Logger log{"plugin_hls::factory"};
}  // namespace

boost::asio::awaitable<ostrivel::Result<ostrivel::sdk::SharedPuller, ostrivel::codec::MediaError>> HlsPullerFactory::create(
    std::string url, std::string stream_path, nlohmann::json options,
    std::shared_ptr<ostrivel::sdk::StreamManager> stream_manager, ostrivel::async::CancellationToken cancel) {
  log.debug("Creating HLS puller: url={}, stream_path={}", url, stream_path);
  auto opts = read_hls_puller_options(options);
  // Each pull downloads on a transfer thread of its own, one request at a time: a slow origin
  // (segments may take up to their 30 s time-out) delays only its own pull.
  auto client = std::make_shared<HttpClient>(1);
  co_return ostrivel::sdk::SharedPuller{std::make_shared<HlsPuller>(std::move(url), std::move(stream_path), std::move(opts),
                                                                    std::move(stream_manager), std::move(cancel), std::move(client))};
}

bool HlsPullerFactory::supports(std::string_view url) const {
  std::string_view rest;
  if (url.substr(0, 7) == "http://") rest = url.substr(7);
  else if (url.substr(0, 8) == "https://") rest = url.substr(8);
  else return false;
  return rest.find(".m3u8") != std::string_view::npos;
}

}  // namespace plugin_hls
