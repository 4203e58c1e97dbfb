#pragma once
// The configuration API under "/api/config": list the plugins, read one plugin's effective
// configuration (secrets masked), replace it at run time (PUT or POST {"config", "persistent"}),
// and reload the stored configurations. Changes and reloads pass the server's access guard first;
// reads take its read check (the login, when it is on), and only configured CORS origins get CORS
// headers.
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
  // "/api/config/file" (the management API's file replacement) and the gRPC bridge's
  // "/api/config/get/", "/api/config/formily/" and "/api/config/modify" belong to the "/api"
  // handler: no plugin has these names.
  bool serves(std::string_view method, std::string_view sub_path) const override;
  // Every change of the configuration is an act, whatever its path.
  sdk::http::HeadCheck head_check(std::string_view method, std::string_view) const override {
    return method == "GET" || method == "HEAD" ? sdk::http::HeadCheck::Read : sdk::http::HeadCheck::Act;
  }

 private:
  boost::asio::awaitable<sdk::http::HttpResponse> respond(sdk::http::HttpRequest request) const;

  config_store::ConfigRoad road_;
  std::shared_ptr<const sdk::http::AccessGuard> guard_;
};

}  // namespace ostrivel::http
