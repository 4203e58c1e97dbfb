/*
 * Turns a URL and JSON options into an RTMP puller and runs it. create() only fills an RtmpClient
 * and wraps it in a shared RtmpPuller; the pull itself begins when start() is awaited. stop()
 * cancels the token that the pull was given, and start() then returns once the pull has ended.
 */
#include "rtmp/factory.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "codec/media_error.hpp"
#include "sdk/util/mask.hpp"

namespace plugin_rtmp {
namespace {
const ostrivel::Logger log{"plugin_rtmp::factory"};

// A negative number, a fraction, a string or a missing key gives nullopt, so the caller keeps its
// default. Both integer forms are tested because the JSON library stores 5000 as unsigned when
// parsed but as signed when set from a C++ int.
std::optional<uint64_t> non_negative_integer(const nlohmann::json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  if (it->is_number_integer() && it->get<int64_t>() >= 0) return static_cast<uint64_t>(it->get<int64_t>());
  return std::nullopt;
}
}  // namespace

PullerOptions read_puller_options(const nlohmann::json& options) {
  PullerOptions o;
  if (!options.is_object()) return o;
  if (auto t = non_negative_integer(options, "timeout_ms")) o.timeout = std::chrono::milliseconds(*t);
  if (auto c = non_negative_integer(options, "chunk_size")) o.chunk_size = static_cast<uint32_t>(*c & 0xFFFFFFFFu);
  return o;
}

// The client gets a child token, so stop() cancels that one rather than the token the caller
// passed in.
RtmpPuller::RtmpPuller(RtmpClient client) : client_(std::move(client)) { client_.cancel = client_.cancel.child(); }

boost::asio::awaitable<Result<void, ostrivel::codec::MediaError>> RtmpPuller::start() {
  // Set when the body first runs, not when start() is called: an awaitable does nothing until it
  // is awaited.
  running_.store(true, std::memory_order_release);
  // The pull waits for each read or its cancellation at once (first_of): on a strand of its own
  // the two branches never complete on two runtime threads together.
  const auto executor = co_await boost::asio::this_coro::executor;
  auto strand = boost::asio::make_strand(executor);
  auto op = boost::asio::co_spawn(strand, client_.pull(), boost::asio::use_awaitable);
  auto r = co_await std::move(op);
  // However the pull ended, it no longer runs: a holder that asks must not wait on it.
  running_.store(false, std::memory_order_release);
  if (r) co_return Result<void, ostrivel::codec::MediaError>{};
  co_return Err{ostrivel::codec::MediaError::plugin("RTMP puller error: " + r.error().to_string())};
}

Result<void, ostrivel::codec::MediaError> RtmpPuller::stop() {
  client_.cancel.cancel();
  return {};
}

boost::asio::awaitable<Result<ostrivel::sdk::SharedPuller, ostrivel::codec::MediaError>> RtmpPullerFactory::create(
    std::string url, std::string stream_path, nlohmann::json options,
    std::shared_ptr<ostrivel::sdk::StreamManager> stream_manager, ostrivel::async::CancellationToken cancel) {
  // The URL may hold a stream key or password, so it is masked before it reaches the log.
  log.debug("Creating RTMP puller: url={}, stream_path={}", ostrivel::sdk::mask_url_secrets(url), stream_path);
  auto opts = read_puller_options(options);
  RtmpClient c;
  c.url = std::move(url);
  c.timeout = opts.timeout;
  c.chunk_size = opts.chunk_size;
  c.stream_path = std::move(stream_path);
  c.stream_manager = std::move(stream_manager);
  c.cancel = std::move(cancel);
  co_return ostrivel::sdk::SharedPuller{std::make_shared<RtmpPuller>(std::move(c))};
}

bool RtmpPullerFactory::supports(std::string_view url) const {
  return url.substr(0, 7) == "rtmp://" || url.substr(0, 8) == "rtmps://";
}

}  // namespace plugin_rtmp
