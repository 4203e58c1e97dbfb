#pragma once
// Puller and pusher factories by protocol name, and named services of any type. One plugin offers
// what another uses without knowing it: the pull/push proxies, ONVIF sources and live robots get
// their pullers here.
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/result.hpp"
#include "sdk/engine_context.hpp"

namespace ostrivel::codec {
class MediaError;
}
namespace ostrivel::async {
class CancellationToken;
}

namespace ostrivel::sdk {

class StreamManager;

// One pull of a remote stream into a local path. `start` runs the whole pull and may be awaited by
// one task; `stop`, `stream_path` and `is_running` may be called from any thread meanwhile, so a
// puller needs no outer lock (a lock held across `start` would keep `stop` out for the whole pull).
class Puller {
 public:
  virtual ~Puller() = default;
  // Runs the pull: connect, publish the received stream under the stream path, read until the
  // source ends, the pull is stopped or the factory's token fires.
  virtual boost::asio::awaitable<Result<void, codec::MediaError>> start() = 0;
  // Asks a running pull to end; always succeeds.
  virtual Result<void, codec::MediaError> stop() = 0;
  virtual std::string stream_path() const = 0;
  virtual bool is_running() const = 0;
};

using SharedPuller = std::shared_ptr<Puller>;

class PullerFactory {
 public:
  virtual ~PullerFactory() = default;
  // The protocol name: "rtmp", "rtsp", "http-flv", "hls".
  virtual std::string protocol() const = 0;
  // Makes the puller of `url` into `stream_path`; nothing runs until `Puller::start`.
  virtual boost::asio::awaitable<Result<SharedPuller, codec::MediaError>> create(
      std::string url, std::string stream_path, nlohmann::json options,
      std::shared_ptr<StreamManager> stream_manager, async::CancellationToken cancel) = 0;
  virtual bool supports(std::string_view url) const = 0;
};

class PusherFactory {
 public:
  virtual ~PusherFactory() = default;
  virtual std::string protocol() const = 0;
  // Pushes the local stream `stream_path` to `url` until the stream ends or the token fires.
  virtual boost::asio::awaitable<Result<void, codec::MediaError>> create_pusher(
      std::string stream_path, std::string url, nlohmann::json options,
      std::shared_ptr<StreamManager> stream_manager, async::CancellationToken cancel) = 0;
  virtual bool supports(std::string_view url) const = 0;
};

// The protocol name of a URL: the text before the first "://", unchanged; none without "://".
std::optional<std::string_view> url_scheme(std::string_view url);

class ServiceRegistry {
 public:
  virtual ~ServiceRegistry() = default;

  // Registration replaces an entry under the same name. Names are exact byte strings.
  virtual void register_puller_factory(std::shared_ptr<PullerFactory> factory) = 0;
  virtual void register_pusher_factory(std::shared_ptr<PusherFactory> factory) = 0;
  virtual void unregister_puller_factory(std::string_view protocol) = 0;
  virtual void unregister_pusher_factory(std::string_view protocol) = 0;
  virtual std::shared_ptr<PullerFactory> get_puller_factory(std::string_view protocol) const = 0;
  virtual std::shared_ptr<PusherFactory> get_pusher_factory(std::string_view protocol) const = 0;

  // By the URL's scheme as written ("rtmp://..." finds "rtmp"); none without "://".
  virtual std::shared_ptr<PullerFactory> puller_for_url(std::string_view url) const {
    auto scheme = url_scheme(url);
    return scheme ? get_puller_factory(*scheme) : nullptr;
  }
  virtual std::shared_ptr<PusherFactory> pusher_for_url(std::string_view url) const {
    auto scheme = url_scheme(url);
    return scheme ? get_pusher_factory(*scheme) : nullptr;
  }

  virtual std::vector<std::string> puller_protocols() const = 0;
  virtual std::vector<std::string> pusher_protocols() const = 0;

  // Named services of any type, stored with their type so a lookup answers only the right type.
  virtual void register_service_erased(std::string name, TypeKey type, std::shared_ptr<void> service) = 0;
  virtual std::shared_ptr<void> get_service_erased(std::string_view name, TypeKey type) const = 0;

  template <typename T>
  void register_service(std::string name, std::type_identity_t<std::shared_ptr<T>> service) {
    register_service_erased(std::move(name), type_key<T>(), std::shared_ptr<void>(std::move(service)));
  }
  template <typename T>
  std::shared_ptr<T> get_service(std::string_view name) const {
    return std::static_pointer_cast<T>(get_service_erased(name, type_key<T>()));
  }
};

}  // namespace ostrivel::sdk
