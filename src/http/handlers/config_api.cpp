/*
 * Answers the configuration API: it lists the plugins, reads or updates one plugin's
 * configuration, and reloads stored ones. `handle` passes a request to `respond` and then puts the
 * CORS headers on whatever reply comes back, refusals included. `respond` splits the path into
 * segments and picks the operation from their number and the method. Each operation checks the
 * method first, then asks the access guard, and only then touches the configuration or parses the
 * body. Replies go through `reply`, which builds the JSON body.
 */
#include "http/handlers/config_api.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "yaml/json.hpp"
#include "config_store/secrets.hpp"
#include "http/json_body.hpp"
#include "sdk/http/envelope.hpp"

namespace ostrivel::http {
namespace {

const Logger log{"ostrivel::http::handlers::config_api"};

using sdk::http::HttpRequest;
using sdk::http::HttpResponse;
using ordered = nlohmann::ordered_json;

// Members in the order this API documents them.
HttpResponse reply(HttpResponse r, const ordered& body) {
  // Serialization runs before `r` is touched. If it throws, the prepared response is dropped and a
  // plain-text 500 goes out instead, which needs no second serialization that could fail in the
  // same way.
  std::string text;
  try {
    text = sdk::http::json_text(body);
  } catch (const nlohmann::json::exception& e) {
    log.error("JSON response serialization failed: {}", e.what());
    return HttpResponse::internal_server_error().with_text("JSON serialization failed");
  }
  r.headers.insert_or_assign("Content-Type", "application/json");
  r.body = sdk::Bytes::copy_from(text);
  return r;
}

// The status comes from the response passed in; only the content type and the body are set here.
HttpResponse error_reply(HttpResponse r, std::string_view message) { return reply(std::move(r), ordered{{"error", message}}); }

// Splits on '/' and drops empty pieces, so "/rtmp//reload/" gives "rtmp" and "reload", while "/"
// gives nothing. Segments are taken as they stand, without percent-decoding.
std::vector<std::string> segments(std::string_view path) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    std::size_t j = i;
    while (j < path.size() && path[j] != '/') ++j;
    // `j` equals `i` only when the slashes just skipped ran to the end of the path; the test keeps
    // a trailing slash from adding an empty segment.
    if (j > i) out.emplace_back(path.substr(i, j - i));
    i = j;
  }
  return out;
}

struct UpdateBody {
  nlohmann::json config;
  bool persistent = false;
};

// Accepts the update as an object, {"config": ..., "persistent": true}, or as an array in field
// order, [config, true]. `persistent` is optional in both forms and defaults to false. The type of
// `config` is not checked here, so even a null passes on to the update step. Other object members
// are ignored.
Result<UpdateBody, std::string> read_update_body(const sdk::Bytes& body) {
  auto parsed = parse_json_body(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
  if (!parsed) return Err(std::move(parsed).error());
  nlohmann::json j = std::move(parsed).value();
  UpdateBody out;
  if (j.is_array()) {
    // An array has to hold the config, so [] is refused, as is anything longer than two elements.
    if (j.empty() || j.size() > 2) return Err(fmt::format("invalid length {}, expected 1 or 2 elements", j.size()));
    out.config = j[0];
    if (j.size() == 2) {
      if (!j[1].is_boolean()) return Err(std::string("invalid type: expected a boolean for `persistent`"));
      out.persistent = j[1].get<bool>();
    }
    return out;
  }
  if (!j.is_object()) return Err(std::string("invalid type: expected struct ConfigUpdateRequest"));
  auto c = j.find("config");
  if (c == j.end()) return Err(std::string("missing field `config`"));
  out.config = *c;
  // In the object form an explicit null counts as absent and leaves the default false; in the
  // array form a null second element is refused as not a boolean.
  if (auto p = j.find("persistent"); p != j.end() && !p->is_null()) {
    if (!p->is_boolean()) return Err(std::string("invalid type: expected a boolean for `persistent`"));
    out.persistent = p->get<bool>();
  }
  return out;
}

}  // namespace

// Gives up the listed paths and everything below them, but not names that merely begin alike:
// "/file" and "/file/x" are refused, "/files" is served. The index after `starts_with` stays in
// range because equality was tested first, so the path is longer than `own` there.
bool ConfigApiHandler::serves(std::string_view, std::string_view sub_path) const {
  for (std::string_view own : {"/file", "/get", "/formily", "/modify"})
    if (sub_path == own || (sub_path.starts_with(own) && sub_path[own.size()] == '/')) return false;
  return true;
}

boost::asio::awaitable<HttpResponse> ConfigApiHandler::handle(HttpRequest request) {
  const auto guard = guard_;
  // `respond` consumes the request, while the CORS step afterwards still needs the one the client
  // sent, hence the copy before the move.
  HttpRequest asked = request;
  auto op = respond(std::move(request));
  HttpResponse reply = co_await std::move(op);
  // What the configuration holds (addresses, stream keys) is for the server's own pages and the
  // configured CORS origins only.
  sdk::http::apply_guarded_cors(guard.get(), asked, reply);
  co_return reply;
}

boost::asio::awaitable<HttpResponse> ConfigApiHandler::respond(HttpRequest request) const {
  // The rest of the body works on these copies, which live in the coroutine frame across its
  // suspensions, and not on the members.
  const config_store::ConfigRoad road = road_;
  const auto guard = guard_;
  log.debug("Config API request: {} {}", request.method, request.path);
  const auto seg = segments(request.path);
  const std::string& method = request.method;
  auto not_allowed = [] { return error_reply(HttpResponse::method_not_allowed(), "Method not allowed"); };
  // Says whether a database store is attached at all. The "source" and "has_db_config" values
  // below derive from it alone, so they are the same for each plugin and do not tell where a
  // single value came from.
  const bool has_db = static_cast<bool>(road.unified->store());

  if (seg.empty()) {
    if (method != "GET") co_return not_allowed();
    if (auto denied = sdk::http::refuse_read(guard.get(), request)) co_return std::move(*denied);
    ordered list = ordered::array();
    for (const auto& name : road.unified->config_manager()->plugin_names()) {
      list.push_back(ordered{{"name", name},
                             {"enabled", road.unified->is_plugin_enabled(name)},
                             {"source", has_db ? "database" : "file"},
                             {"has_db_config", has_db}});
    }
    // Read before the list is moved into the reply; the initializer evaluates "plugins" first, so
    // a size taken there would be that of a moved-from value.
    const auto n = list.size();
    co_return reply(HttpResponse::ok(), ordered{{"plugins", std::move(list)}, {"total", n}});
  }

  // Tested before a lone segment is taken as a plugin name, which makes "reload-all" a reserved
  // word here. The comparison is exact, so "Reload-All" would go on as a plugin name.
  const bool reload_all = seg.size() == 1 && seg[0] == "reload-all";
  const bool reload_one = seg.size() == 2 && seg[1] == "reload";
  // Two segments are valid only as "<plugin>/reload"; "rtmp/other" ends here with 404, whatever
  // the method.
  if (seg.size() > 2 || (seg.size() == 2 && !reload_one)) co_return error_reply(HttpResponse::not_found(), "Not found");

  if (reload_all || reload_one) {
    if (method != "POST") co_return not_allowed();
    if (auto denied = sdk::http::refuse_act(guard.get(), request)) co_return std::move(*denied);
    // Left empty for "reload-all"; otherwise it restricts the reload to one plugin.
    std::optional<std::string> plugin;
    if (reload_one) plugin = config_store::canonical_plugin_name(seg[0]);
    auto op1 = config_store::reload_from_database(road, plugin);
    auto r = co_await std::move(op1);
    const char* prefix = reload_one ? "Failed to reload config: " : "Failed to reload configs: ";
    if (!r) {
      // The status depends on the wording of the error: a text starting with "no stored" becomes
      // 404. Changing that wording in the reload code changes the status clients see.
      HttpResponse status = !road.store ? HttpResponse::service_unavailable()
                            : r.error().starts_with("no stored") ? HttpResponse::not_found()
                                                                 : HttpResponse::internal_server_error();
      co_return error_reply(std::move(status), prefix + r.error());
    }
    std::string message = reload_one ? fmt::format("Configuration for '{}' reloaded from database", *plugin)
                                     : std::string("All configurations reloaded from database");
    co_return reply(HttpResponse::ok(), ordered{{"success", true}, {"message", message}, {"reloaded_plugins", r.value()}});
  }

  // Plugin names are matched without regard to case: "RTMP" and "rtmp" are one plugin.
  const std::string name = config_store::canonical_plugin_name(seg[0]);
  if (method == "GET") {
    if (auto denied = sdk::http::refuse_read(guard.get(), request)) co_return std::move(*denied);
    // What the plugin is given: a value that does not read shows its default, and the reply says
    // whose value it replaced.
    auto value = road.unified->settled_plugin_config(name);
    if (!value) co_return error_reply(HttpResponse::not_found(), fmt::format("Plugin '{}' not found", name));
    auto j = yaml::to_json_strict(*value);
    if (!j) {
      // The cause goes to the log only; the client gets a general message.
      log.error("Failed to convert config to JSON: {}", j.error());
      co_return error_reply(HttpResponse::internal_server_error(), "Failed to convert config");
    }
    ordered body;
    body["plugin"] = name;
    // Secrets are masked before the text is made. Dumping and parsing again carries the value over
    // into the ordered JSON type that the reply uses.
    body["config"] = ordered::parse(config_store::mask_secrets(j.value()).dump());
    body["source"] = has_db ? "database" : "file";
    body["modified_at"] = nullptr;
    const auto fallbacks = road.unified->fallbacks(name);
    if (!fallbacks.empty()) {
      ordered fields = ordered::object();
      for (const auto& f : fallbacks) {
        // Stays null when the fallback has no value in force or when that value cannot be
        // converted, so one bad field does not fail the whole reply.
        ordered in_force = nullptr;
        if (f.in_force)
          if (auto v = yaml::to_json(config_store::mask_secrets(*f.in_force))) in_force = ordered::parse(v->dump());
        fields[f.path_text()] = ordered{{"value", std::move(in_force)}, {"source", "default"}, {"layer", f.layer},
                                        {"unread", f.unread_text()}};
      }
      body["fallbacks"] = std::move(fields);
    }
    co_return reply(HttpResponse::ok(), body);
  }
  if (method != "PUT" && method != "POST") co_return not_allowed();
  if (auto denied = sdk::http::refuse_act(guard.get(), request)) co_return std::move(*denied);
  auto parsed = read_update_body(request.body);
  if (!parsed) co_return error_reply(HttpResponse::bad_request(), "Invalid JSON: " + parsed.error());
  const bool persistent = parsed->persistent;
  // A persistent request stores the fields it names as sent, also those equal to what is in force:
  // the item then holds them when the file's line is gone.
  auto op2 = config_store::apply_config_update(road, name, std::move(parsed->config), persistent,
                                                      request.remote_addr.ip, config_store::StoreWhat::AsSent);
  auto r = co_await std::move(op2);
  if (!r) {
    // A change the plugin's reader refuses is not made at all.
    if (r.error().invalid) co_return error_reply(HttpResponse::bad_request(), "Invalid configuration: " + r.error().message);
    log.warn("Failed to persist config to database: {}", r.error().message);
    co_return error_reply(HttpResponse::internal_server_error(), "Failed to persist config: " + r.error().message);
  }
  // The message follows the outcome, not the request. Something persisted but neither applied nor
  // awaiting a restart takes the updater's own message if fields were not read. With nothing
  // persisted, applied or awaiting a restart it says "unchanged", even if `persistent` was asked
  // for; only a real change then mentions the absent database.
  std::string message;
  if (r->persisted) {
    log.info("Configuration for '{}' persisted to database", name);
    message = fmt::format("Configuration for '{}' updated and persisted", name);
    if (!r->not_read.empty() && r->requires_restart.empty() && r->applied.empty())
      message = fmt::format("Configuration for '{}' {}", name, r->message.value_or("stored; not read by this server"));
  } else if (r->applied.empty() && r->requires_restart.empty()) {
    message = fmt::format("Configuration for '{}' unchanged", name);
  } else if (persistent) {
    message = fmt::format("Configuration for '{}' updated in memory; no configuration database is attached, so it was not persisted", name);
  } else {
    message = fmt::format("Configuration for '{}' updated in memory", name);
  }
  ordered body{{"success", true}, {"message", message}, {"plugin", name},
               {"applied", r->applied}, {"requires_restart", r->requires_restart}, {"not_read", r->not_read}, {"warnings", r->warnings}};
  co_return reply(HttpResponse::ok(), body);
}

}  // namespace ostrivel::http
