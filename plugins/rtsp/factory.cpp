/*
 * Builds RTSP pullers from a URL and JSON options and ties their life cycle to an RtspClient.
 * RtspPullerFactory::create only assembles the client; the URL is parsed and the connection opened
 * once start() runs. stop() merely signals the cancel token, and start() returns when the client
 * has wound down.
 */
#include "rtsp/factory.hpp"

#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "codec/media_error.hpp"
#include "sdk/util/mask.hpp"

namespace plugin_rtsp {
namespace {
const ostrivel::Logger log{"plugin_rtsp::puller_factory"};

// A missing key, a negative number, a fraction or a number in quotes yields nothing, so the
// caller's default stays in force.
std::optional<uint64_t> non_negative_integer(const nlohmann::json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  if (it->is_number_integer() && it->get<int64_t>() >= 0) return static_cast<uint64_t>(it->get<int64_t>());
  return std::nullopt;
}

std::optional<std::string> string_of(const nlohmann::json& o, const char* key, bool allow_empty) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_string()) return std::nullopt;
  auto s = it->get<std::string>();
  if (s.empty() && !allow_empty) return std::nullopt;
  return s;
}
}  // namespace

RtspClientConfig read_client_config(const std::string& url, const nlohmann::json& options) {
  RtspClientConfig c;
  c.url = url;
  if (!options.is_object()) return c;
  if (auto t = non_negative_integer(options, "timeout_ms")) c.timeout = std::chrono::milliseconds(*t);
  // An empty user name counts as none, which lets credentials in the URL apply. An empty password
  // is kept as a valid one.
  c.username = string_of(options, "username", false);
  c.password = string_of(options, "password", true);
  if (auto m = non_negative_integer(options, "max_reconnect_attempts"))
    c.max_reconnect_attempts = static_cast<uint32_t>(*m & 0xFFFFFFFFu);
  if (auto t = string_of(options, "transport", false)) c.transport = *t;
  return c;
}

// The client gets a child of the token it came with, and stop() cancels that child, the same one
// the running client watches.
RtspPuller::RtspPuller(RtspClient client) : client_(std::move(client)) { client_.cancel = client_.cancel.child(); }

boost::asio::awaitable<ostrivel::Result<void, ostrivel::codec::MediaError>> RtspPuller::start() {
  running_.store(true, std::memory_order_release);
  auto op = client_.run();
  auto r = co_await std::move(op);
  running_.store(false, std::memory_order_release);  // any end: a clean stop, the source leaving, a fault
  if (r) co_return ostrivel::Result<void, ostrivel::codec::MediaError>{};
  co_return ostrivel::Err{ostrivel::codec::MediaError::plugin("RTSP puller error: " + r.error().to_string())};
}

// Returns at once, without waiting for the connection to close.
ostrivel::Result<void, ostrivel::codec::MediaError> RtspPuller::stop() {
  client_.cancel.cancel();
  return {};
}

boost::asio::awaitable<ostrivel::Result<ostrivel::sdk::SharedPuller, ostrivel::codec::MediaError>>
RtspPullerFactory::create(std::string url, std::string stream_path, nlohmann::json options,
                          std::shared_ptr<ostrivel::sdk::StreamManager> stream_manager,
                          ostrivel::async::CancellationToken cancel) {
  log.debug("Creating RTSP puller: url={}, stream_path={}", ostrivel::sdk::mask_url_secrets(url), stream_path);
  RtspClient c;
  c.config = read_client_config(url, options);
  c.stream_path = std::move(stream_path);
  c.stream_manager = std::move(stream_manager);
  c.cancel = std::move(cancel);
  co_return ostrivel::sdk::SharedPuller{std::make_shared<RtspPuller>(std::move(c))};
}

// Looks at the prefix alone; a malformed rest of the URL shows up as an error from start().
bool RtspPullerFactory::supports(std::string_view url) const {
  return url.substr(0, 7) == "rtsp://" || url.substr(0, 8) == "rtsps://";
}

}  // namespace plugin_rtsp
