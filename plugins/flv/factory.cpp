/*
 * Builds HTTP-FLV pullers from a URL and JSON options, and runs each as one awaited pull loop. The
 * factory fills a configuration record, which the puller keeps for its whole life and the loop
 * reads by reference. Stopping goes through the cancellation token in that record, while an atomic
 * flag tells other threads whether a run is in progress.
 */
#include "flv/factory.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "codec/media_error.hpp"
#include "sdk/util/mask.hpp"

namespace plugin_flv {
namespace {

namespace asio = boost::asio;
const ostrivel::Logger log{"plugin_flv::factory"};

// Gives nothing for a missing key, a negative number, a fraction or a string, so the caller's
// default stays in place: 5000 is accepted, while -1, 2.5 and "5000" are not.
std::optional<std::uint64_t> non_negative_integer(const nlohmann::json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

}  // namespace

FlvPuller read_flv_puller_options(const nlohmann::json& options) {
  FlvPuller p;
  if (!options.is_object()) return p;
  if (auto t = non_negative_integer(options, "timeout_ms")) p.timeout = std::chrono::milliseconds(*t);
  if (auto it = options.find("user_agent"); it != options.end() && it->is_string()) p.user_agent = it->get<std::string>();
  if (auto d = non_negative_integer(options, "reconnect_delay_ms")) p.reconnect_delay = std::chrono::milliseconds(*d);
  if (auto m = non_negative_integer(options, "max_reconnect_attempts"))
    p.max_reconnect_attempts = static_cast<std::uint32_t>(*m & 0xFFFFFFFFu);
  return p;
}

FlvPullerImpl::FlvPullerImpl(FlvPuller config) : config_(std::move(config)) { config_.cancel = config_.cancel.child(); }

asio::awaitable<Result<void, ostrivel::codec::MediaError>> FlvPullerImpl::start() {
  running_.store(true, std::memory_order_release);
  // The run races its reads against the token; a strand keeps those branches on one thread.
  const auto executor = co_await asio::this_coro::executor;
  auto strand = asio::make_strand(executor);
  // The loop takes config_ by reference, so this object must stay alive until the await finishes.
  auto r = co_await asio::co_spawn(strand, flv_pull_loop(config_), asio::use_awaitable);
  running_.store(false, std::memory_order_release);  // any end, a clean one too
  if (r) co_return Result<void, ostrivel::codec::MediaError>{};
  co_return Err{ostrivel::codec::MediaError::plugin("FLV puller error: " + r.error().to_string())};
}

Result<void, ostrivel::codec::MediaError> FlvPullerImpl::stop() {
  // Only signals: it does not wait for the loop, and is_running() stays true until start() has
  // seen the loop return.
  config_.cancel.cancel();
  return {};
}

asio::awaitable<Result<ostrivel::sdk::SharedPuller, ostrivel::codec::MediaError>> FlvPullerFactory::create(
    std::string url, std::string stream_path, nlohmann::json options,
    std::shared_ptr<ostrivel::sdk::StreamManager> stream_manager, ostrivel::async::CancellationToken cancel) {
  // Logged before the moves below empty both strings, and with the URL masked.
  log.debug("Creating FLV puller: url={}, stream_path={}", ostrivel::sdk::mask_url_secrets(url), stream_path);
  FlvPuller p = read_flv_puller_options(options);
  p.url = std::move(url);
  p.stream_path = std::move(stream_path);
  p.stream_manager = std::move(stream_manager);
  p.cancel = std::move(cancel);
  co_return ostrivel::sdk::SharedPuller{std::make_shared<FlvPullerImpl>(std::move(p))};
}

// The match is case-sensitive, and "flv" may stand anywhere in the URL, host and query included.
bool FlvPullerFactory::supports(std::string_view url) const {
  return (url.starts_with("http://") || url.starts_with("https://")) && url.find("flv") != std::string_view::npos;
}

}  // namespace plugin_flv
