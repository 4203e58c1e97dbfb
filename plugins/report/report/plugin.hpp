#pragma once
// The metrics report plugin: room clients post media-quality reports to /report/metrics and
// operators read them per room and user (with the login on, only with the login: the figures
// are the users'). Everything is kept in memory only.
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "report/store.hpp"
#include "sdk/config/schema.hpp"
#include "sdk/engine_context.hpp"
#include "sdk/http/guard.hpp"
#include "sdk/http/handler.hpp"
#include "sdk/plugin/plugin.hpp"

namespace plugin_report {

struct ReportAuth {
  bool enable_auth = false;
  std::string api_key;
};

// The store with its lock and the authentication settings, shared by the plugin and its routes.
struct ReportShared {
  mutable std::shared_mutex lock;
  MetricsStore store;
  mutable std::mutex auth_lock;
  ReportAuth auth;
  // The server's guard: the reads give out users' stream figures (none: the loopback rule's,
  // which leaves reads open).
  std::shared_ptr<const ostrivel::sdk::http::AccessGuard> guard;

  ReportAuth current_auth() const {
    std::lock_guard g(auth_lock);
    return auth;
  }
  std::shared_ptr<const ostrivel::sdk::http::AccessGuard> current_guard() const {
    std::lock_guard g(auth_lock);
    return guard;
  }
};

// The handler of one route path ("metrics", "rooms", "history", ...): the path it was mounted
// with joined with the rest of the request path picks the answer.
std::shared_ptr<ostrivel::sdk::http::PluginHttpHandler> make_report_handler(std::string route_path,
                                                                            std::shared_ptr<ReportShared> shared);

class ReportPlugin : public ostrivel::sdk::Plugin {
 public:
  ReportPlugin();
  ostrivel::sdk::PluginMetadata metadata() const override;
  std::string_view name() const override { return "report"; }
  void set_engine_context(ostrivel::sdk::EngineContext context) override;
  ostrivel::sdk::PluginState state() const override { return ostrivel::sdk::PluginState::Running; }
  boost::asio::awaitable<ostrivel::sdk::PluginResult> init(std::shared_ptr<ostrivel::sdk::StreamManager> manager,
                                                           std::shared_ptr<ostrivel::config::ConfigLoader> config) override;
  boost::asio::awaitable<ostrivel::sdk::PluginResult> start(ostrivel::async::CancellationToken token) override;
  boost::asio::awaitable<ostrivel::sdk::PluginResult> stop() override;
  std::vector<ostrivel::sdk::PluginRoute> routes() override;

  const std::shared_ptr<ReportShared>& shared() const { return shared_; }

 private:
  std::shared_ptr<ReportShared> shared_ = std::make_shared<ReportShared>();
};

// The configuration centre's record of the "report" section.
ostrivel::sdk::config::PluginSchemaRecord report_config_schema();

}  // namespace plugin_report
