/*
 * Lets users of the sdk's live service manage pull proxies without knowing the stream manager.
 * Each call first takes hold of the manager, then works on its proxy records and, to start or stop
 * a pull, on its runner, and turns the manager's errors into text. Starting a pull is
 * asynchronous: the call returns once the task is launched, and a later failure is seen only in
 * the log and in the proxy's status.
 */
#include "main/live_pull.hpp"

#include <boost/asio/co_spawn.hpp>

#include <fmt/format.h>

#include "base/log.hpp"
#include "core/task/task.hpp"
#include "manager/stream/errors.hpp"
#include "manager/stream/manager_proxy.hpp"
#include "manager/stream/proxy_runner.hpp"
#include "manager/stream/stream_manager.hpp"
#include "sdk/services/registry.hpp"

namespace ostrivel::main_app {
namespace {

namespace ms = manager::stream;
const Logger log{"ostrivel::live_pull"};

// Converts by number, so both enums must give a protocol the same value; a protocol added to one
// needs the same place in the other.
ms::ProxyProtocol protocol_of(sdk::PullProtocol p) { return static_cast<ms::ProxyProtocol>(static_cast<std::uint8_t>(p)); }

// Shared by adding and updating. The id copied here does not last, because both callers replace it
// before they pass the record on.
ms::PullProxyRecord record_of(const sdk::PullProxyConfig& c) {
  ms::PullProxyRecord r;
  r.name = c.name;
  r.stream_path = c.stream_path;
  r.url = c.pull_url;
  r.id = c.id;
  r.reconnect_interval = c.reconnect_interval_secs;
  r.max_reconnect_interval = c.max_reconnect_interval_secs;
  r.reconnect_disabled = c.reconnect_disabled;
  r.auto_start = c.pull_on_start;
  r.audio = c.audio;
  r.stop_on_idle = c.stop_on_idle;
  r.protocol = protocol_of(c.protocol);
  return r;
}

// Holds the stream manager weakly, so the service does not keep it alive during shutdown. Once the
// manager is gone, the calls that return a Result fail with "stream manager stopped", and
// pull_proxy_status answers Offline.
class LivePullService final : public sdk::LiveAuxService {
 public:
  LivePullService(std::shared_ptr<ms::StreamManager> streams, std::shared_ptr<sdk::ServiceRegistry> registry)
      : streams_(std::move(streams)), registry_(std::move(registry)) {}

  Result<std::uint64_t, std::string> add_pull_proxy(const sdk::PullProxyConfig& c) override {
    auto s = streams_.lock();
    if (!s) return Err(std::string("stream manager stopped"));
    auto rec = record_of(c);
    // An id given by the caller is dropped; the one that counts is returned by the manager.
    rec.id = 0;
    auto id = s->proxies().add_pull_proxy(std::move(rec));
    if (!id) return Err(ms::display(id.error()));
    return id.value();
  }

  Result<void, std::string> remove_pull_proxy(std::uint64_t id) override {
    auto s = streams_.lock();
    if (!s) return Err(std::string("stream manager stopped"));
    // The pull is stopped while its record still exists. In the other order a pull could run on
    // for a proxy that can no longer be looked up. Having no runner does not prevent the removal.
    if (auto runner = s->proxies().runner()) runner->stop_detached(id);
    auto r = s->proxies().remove_pull_proxy(id);
    if (!r) return Err(ms::display(r.error()));
    return {};
  }

  Result<void, std::string> start_pull_proxy(std::uint64_t id) override {
    auto s = streams_.lock();
    if (!s) return Err(std::string("stream manager stopped"));
    auto rec = s->proxies().get_pull_proxy(id);
    if (!rec) return Err(fmt::format("Pull proxy with id {} not found", id));
    // A protocol nobody pulls fails here, so that the caller never reports a pull that is not running.
    const char* protocol = ms::puller_protocol_name(rec->protocol);
    // The reason is also written to the proxy's status, so it can be seen there after the caller
    // has dropped the returned error.
    if (!registry_ || !registry_->get_puller_factory(protocol)) {
      std::string text = fmt::format("no puller for protocol '{}'", protocol);
      (void)s->proxies().set_pull_proxy_status(id, ms::ProxyStatus::Error, text);
      return Err(std::move(text));
    }
    // Checked before the status changes, so a missing runner does not leave the proxy at
    // Connecting with nothing to move it on.
    auto runner = s->proxies().runner();
    if (!runner) return Err(std::string("pull runner not available"));
    (void)s->proxies().set_pull_proxy_status(id, ms::ProxyStatus::Connecting);
    // Connecting is set before the task is launched; set afterwards, it could overwrite an Error
    // from a pull that failed at once. The handler gets a weak pointer, so a long pull does not
    // hold the manager through it.
    std::weak_ptr<ms::StreamManager> weak = s;
    boost::asio::co_spawn(core::task::runtime_executor(), runner->start(id),
                          [weak, id](std::exception_ptr e, Result<void, ms::MediaError> r) {
                            // A pull can fail by an exception or by an error result. With an
                            // exception `r` holds no real result, so `e` is looked at first and a
                            // fixed text is used.
                            if (!e && r) return;
                            auto s = weak.lock();
                            if (!s) return;
                            std::string text = e ? std::string("pull task failed") : ms::display(r.error());
                            log.warn("Live robot pull {} did not start: {}", id, text);
                            (void)s->proxies().set_pull_proxy_status(id, ms::ProxyStatus::Error, text);
                          });
    return {};
  }

  Result<void, std::string> stop_pull_proxy(std::uint64_t id) override {
    auto s = streams_.lock();
    if (!s) return Err(std::string("stream manager stopped"));
    // Unlike removal, stopping keeps the record, so the proxy can be started again by the same id.
    // An unknown id is an error even though there is nothing to stop.
    if (!s->proxies().get_pull_proxy(id)) return Err(fmt::format("Pull proxy with id {} not found", id));
    if (auto runner = s->proxies().runner()) runner->stop_detached(id);
    (void)s->proxies().stop_pull_proxy(id);
    return {};
  }

  sdk::PullProxyState pull_proxy_status(std::uint64_t id) override {
    auto s = streams_.lock();
    auto st = s ? s->proxies().pull_proxy_exists(id) : std::nullopt;
    if (!st) return sdk::PullProxyState::Offline;
    // There is no default case, so compilers that warn about unhandled enumerators point to this
    // switch when a status is added. The return after it covers a value outside the enum.
    switch (*st) {
      case ms::ProxyStatus::Offline: return sdk::PullProxyState::Offline;
      case ms::ProxyStatus::Online: return sdk::PullProxyState::Online;
      case ms::ProxyStatus::Active: return sdk::PullProxyState::Active;
      case ms::ProxyStatus::Disabled: return sdk::PullProxyState::Disabled;
      case ms::ProxyStatus::Error: return sdk::PullProxyState::Error;
      // A pull that is connecting or reconnecting is running.
      case ms::ProxyStatus::Connecting: case ms::ProxyStatus::Reconnecting: return sdk::PullProxyState::Online;
    }
    return sdk::PullProxyState::Offline;
  }

  Result<void, std::string> update_pull_proxy(std::uint64_t id, const sdk::PullProxyConfig& c) override {
    auto s = streams_.lock();
    if (!s) return Err(std::string("stream manager stopped"));
    auto rec = record_of(c);
    // The id of the argument wins over the one in `c`, so the record cannot be moved to another
    // proxy's id.
    rec.id = id;
    auto r = s->proxies().update_pull_proxy(id, std::move(rec));
    if (!r) return Err(ms::display(r.error()));
    return {};
  }

 private:
  std::weak_ptr<ms::StreamManager> streams_;
  std::shared_ptr<sdk::ServiceRegistry> registry_;
};

}  // namespace

std::shared_ptr<sdk::LiveAuxService> make_live_pull_service(std::shared_ptr<manager::stream::StreamManager> streams,
                                                            std::shared_ptr<sdk::ServiceRegistry> registry) {
  return std::make_shared<LivePullService>(std::move(streams), std::move(registry));
}

}  // namespace ostrivel::main_app
