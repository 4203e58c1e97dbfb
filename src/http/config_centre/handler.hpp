#pragma once
// The configuration centre under "/config": pages, JSON views (overview, schema, source view,
// provenance), the shape check, save and reset. Save and reset pass the server's access guard;
// pages, views and the shape check take its read check (the login, when it is on), and only
// configured CORS origins get CORS headers.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "http/config_centre/state.hpp"
#include "sdk/http/guard.hpp"
#include "sdk/http/handler.hpp"

namespace ostrivel::http {

class ConfigCenterHandler final : public sdk::http::PluginHttpHandler {
 public:
  ConfigCenterHandler(std::shared_ptr<ConfigCenterState> state, std::shared_ptr<const sdk::http::AccessGuard> guard)
      : state_(std::move(state)), guard_(std::move(guard)) {}
  boost::asio::awaitable<sdk::http::HttpResponse> handle(sdk::http::HttpRequest request) override;

 private:
  boost::asio::awaitable<sdk::http::HttpResponse> respond(sdk::http::HttpRequest request) const;

  std::shared_ptr<ConfigCenterState> state_;
  std::shared_ptr<const sdk::http::AccessGuard> guard_;
};

// The schema's fields (`fields`, below the path `parent`) that no layer of the provenance record
// `out` names, at their schema defaults: the page shows and sends every field, and one left at its
// default is no change. A top-level name is a path of keys ("subscribe.iframe_only"); inside an
// object field only the name's last key counts, below the object's own path ("pk.enable" inside
// "live" is "live.pk.enable").
void add_schema_defaults(const nlohmann::json& fields, const std::string& parent,
                         std::map<std::string, config_store::ConfigValueSource>& out);

// The leaves of `value` (at `path`, keys whole) that differ from what the provenance record holds
// for a default layer, set at their paths of `out`.
void collect_modified_fields(const std::vector<std::string>& path, const nlohmann::json& value,
                             const std::map<std::string, config_store::ConfigValueSource>& sources, nlohmann::json& out);
// What a save's body changes: its leaves that differ from a default layer's, as one object. A
// top-level key may be a dotted field name ("publish.max_count"), read as a path up to one of the
// `whole_maps` (maps of user-named entries), whose entry's key is the rest; every key below it is
// whole, so that a user's key holding a dot ("^live/(.+)$") is never split.
nlohmann::json modified_fields(const nlohmann::json& body,
                               const std::map<std::string, config_store::ConfigValueSource>& sources,
                               const std::vector<std::vector<std::string>>& whole_maps = {});

}  // namespace ostrivel::http
