#pragma once
// The configuration API under "/api/config": list the plugins, read one plugin's effective
// configuration (secrets masked), replace it at run time (PUT or POST {"config", "persistent"}),
// and reload the stored configurations. Changes and reloads pass the server's access guard first.
#include <memory>

#include "config_store/update.hpp"
#include "sdk/http/guard.hpp"
#include "sdk/http/handler.hpp"

namespace ostrivel::http {

class ConfigApiHandler final : public sdk::http::PluginHttpHandler {
 public:
  ConfigApiHandler(config_store::ConfigRoad road, std::shared_ptr<const sdk::http::AccessGuard> guard)
      : road_(std::move(road)), guard_(std::move(guard)) {}
  boost::asio::awaitable<sdk::http::HttpResponse> handle(sdk::http::HttpRequest request) override;

 private:
  config_store::ConfigRoad road_;
  std::shared_ptr<const sdk::http::AccessGuard> guard_;
};

}  // namespace ostrivel::http
