#include "http/config_centre/handler.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "base/strings.hpp"
#include "base/text.hpp"
#include "yaml/json.hpp"
#include "config_store/secrets.hpp"
#include "db/dsn.hpp"
#include "http/config_centre/pages.hpp"
#include "http/json_body.hpp"
#include "sdk/config/key_table.hpp"
#include "sdk/http/envelope.hpp"
#include "sdk/util/mask.hpp"

namespace ostrivel::http {
namespace {

using nlohmann::json;
using sdk::http::HttpRequest;
using sdk::http::HttpResponse;
using config_store::ConfigSource;

HttpResponse envelope(std::uint16_t status, std::string_view message, json data) {
  HttpResponse r(status, std::string(sdk::http::reason_phrase(status)));
  return sdk::http::json_response(std::move(r), json{{"code", status == 200 ? 0 : status}, {"message", message}, {"data", std::move(data)}});
}
HttpResponse ok(json data, std::string_view message = "success") { return envelope(200, message, std::move(data)); }
HttpResponse fail(std::uint16_t status, std::string_view message) { return envelope(status, message, nullptr); }
HttpResponse not_allowed() { return fail(405, "Method not allowed").with_header("Allow", "GET, POST, PUT"); }
HttpResponse html(std::string body) {
  HttpResponse r = HttpResponse::ok();
  r.headers.insert_or_assign("Content-Type", "text/html; charset=utf-8");
  r.body = sdk::Bytes::copy_from(body);
  return r;
}

std::string_view source_label(ConfigSource s) {
  switch (s) {
    case ConfigSource::StructDefault: return "结构体默认值";
    case ConfigSource::GlobalInherit: return "全局配置继承";
    case ConfigSource::PluginDefault: return "插件默认配置";
    case ConfigSource::File: return "配置文件";
    case ConfigSource::Database: return "数据库";
    case ConfigSource::Environment: return "环境变量";
    case ConfigSource::StreamPath: return "流路径参数";
    case ConfigSource::RuntimeModify: return "运行时修改";
    case ConfigSource::Fallback: return "默认值";
  }
  return "";
}

// A recorded value as a view shows it: environment values are recorded as they were set.
json shown_value(json v) {
  sdk::mask_value_secrets_in(v);
  return v;
}

json source_entry(const config_store::ConfigValueSource& v) {
  json out = {{"value", shown_value(v.value)},
              {"source", config_store::to_text(v.source)},
              {"source_display", source_label(v.source)},
              {"source_detail", v.source_detail ? json(*v.source_detail) : json(nullptr)}};
  // The value a layer gave that does not read, beside the default in force.
  if (v.source == ConfigSource::Fallback && v.source_detail) out["unread"] = *v.source_detail;
  return out;
}

}  // namespace

void add_schema_defaults(const json& fields, const std::string& parent,
                         std::map<std::string, config_store::ConfigValueSource>& out) {
  if (!fields.is_array()) return;
  for (const auto& f : fields) {
    if (!f.is_object() || !f.contains("name") || !f["name"].is_string()) continue;
    std::string name = f["name"].get<std::string>();
    if (!parent.empty()) {
      if (const auto dot = name.rfind('.'); dot != std::string::npos) name.erase(0, dot + 1);
      name = parent + "." + name;
    }
    if (f.contains("fields") && f["fields"].is_array()) {
      add_schema_defaults(f["fields"], name, out);
      continue;
    }
    if (out.count(name)) continue;
    const auto def = f.find("default");
    out.emplace(name, config_store::ConfigValueSource{def == f.end() ? json(nullptr) : *def,
                                                      ConfigSource::StructDefault, std::nullopt});
  }
}

namespace {

std::optional<config_store::ConfigSourceInfo> provenance(const ConfigCenterState& s, const std::string& name) {
  auto rec = config_store::resolve_config_source(*s.unified(), name, s.struct_defaults(), s.dsn(),
                                                 config_store::plugin_keys(s.road(), name));
  if (rec)
    if (auto schema = s.schema_for(name); schema && schema->is_object() && schema->contains("fields"))
      add_schema_defaults((*schema)["fields"], "", rec->fields);
  return rec;
}

// The configuration in force, each field under its own name (as the form and the provenance
// record name it), whichever of its keys a layer gives it under.
std::optional<json> effective_json(const ConfigCenterState& s, const std::string& name) {
  auto v = s.unified()->settled_plugin_config(name);
  if (!v) return std::nullopt;
  auto j = yaml::to_json_strict(*v);
  if (!j) return std::nullopt;
  return sdk::config::under_own_names(config_store::mask_secrets(j.value()), config_store::plugin_keys(s.road(), name));
}

HttpResponse overview(const ConfigCenterState& s) {
  const auto names = s.plugin_names();
  const auto g = s.unified()->snapshot_global_config();
  json plugins = json::object();
  json list = json::array();
  for (const auto& n : names) {
    auto c = effective_json(s, n);
    if (c) plugins[n] = *c;
    list.push_back({{"name", n}, {"has_schema", s.schema_for(n).has_value()}, {"has_config", c.has_value()}});
  }
  return ok({{"global", global_config_json(g)},
             {"global_schema", global_schema_record(g)},
             {"plugins", std::move(plugins)},
             {"count", names.size()},
             {"plugin_list", std::move(list)}});
}

HttpResponse global_source_view(const ConfigCenterState& s) {
  using config_store::flatten_config_paths;
  std::map<std::string, config_store::ConfigValueSource> sources;
  flatten_config_paths(config::default_global_config().serialize(), "", ConfigSource::StructDefault, std::nullopt, sources);
  const auto& manager = s.unified()->config_manager();
  const yaml::Value doc = manager->document();
  if (const yaml::Value* section = doc.untagged().find("global")) {
    const std::string path = manager->config_path();
    const std::optional<std::string> detail = path.empty() ? std::nullopt : std::optional<std::string>(path);
    std::map<std::string, config_store::ConfigValueSource> raw, parsed;
    flatten_config_paths(*section, "", ConfigSource::File, detail, raw);
    if (auto g = config::GlobalConfig::deserialize(*section)) {
      flatten_config_paths(g.value().serialize(), "", ConfigSource::File, detail, parsed);
      auto bare = [](std::string t) {
        std::erase(t, '_');
        return t;
      };
      std::set<std::string> raw_bare;
      for (const auto& [k, v] : raw) raw_bare.insert(bare(k));
      for (auto& [p, entry] : parsed)
        if (raw.count(p) || raw_bare.count(bare(p))) sources.insert_or_assign(p, entry);
    }
  }
  for (const auto& [name, value] : manager->env().entries()) {
    if (!base::starts_with(name, "VX9_GLOBAL_")) continue;
    const std::string key = base::unicode_lower(name.substr(11));
    json v = config_store::env_override_json(value);
    if (config_store::is_secret_field(key, "") && !(v.is_string() && v.get<std::string>().empty()))
      v = std::string(config_store::kSecretMask);
    sources.insert_or_assign(key, config_store::ConfigValueSource{std::move(v), ConfigSource::Environment, name});
  }
  json src = json::object();
  for (const auto& [p, e] : sources) src[p] = source_entry(e);
  return ok({{"config", global_config_json(s.unified()->snapshot_global_config())},
             {"sources", std::move(src)},
             {"inherited", json::object()}});
}

HttpResponse source_view(const ConfigCenterState& s, const std::string& name) {
  if (name == "global") return global_source_view(s);
  const bool has_schema = s.schema_for(name).has_value();
  auto config = effective_json(s, name);
  if (!has_schema && !config) return fail(404, fmt::format("Plugin '{}' not found", name));
  json sources = json::object(), inherited = json::object();
  if (auto rec = provenance(s, name)) {
    for (const auto& [p, e] : rec->fields) {
      sources[p] = source_entry(e);
      if (e.source == ConfigSource::Database || e.source == ConfigSource::RuntimeModify)
        inherited[p] = {{"has_override", true}, {"override_source", config_store::to_text(e.source)}};
    }
  }
  return ok({{"config", config.value_or(json::object())}, {"sources", std::move(sources)}, {"inherited", std::move(inherited)}});
}

json provenance_json(const config_store::ConfigSourceInfo& rec) {
  json out = rec.to_json();
  for (auto& field : out["fields"]) field["value"] = shown_value(std::move(field["value"]));
  return out;
}

HttpResponse debug_one(const ConfigCenterState& s, const std::string& name) {
  auto rec = provenance(s, name);
  if (!rec) return fail(404, fmt::format("Plugin '{}' not found or has no configuration", name));
  return ok(provenance_json(*rec));
}

HttpResponse debug_all(const ConfigCenterState& s) {
  json out = json::object();
  for (const auto& n : s.plugin_names())
    if (auto rec = provenance(s, n)) out[n] = provenance_json(*rec);
  return ok(std::move(out));
}

json update_reply(const config_store::UpdateResult& r) {
  return {{"applied", r.applied},
          {"config", r.config},
          {"message", r.message ? json(*r.message) : json(nullptr)},
          {"not_read", r.not_read},
          {"requires_restart", r.requires_restart},
          {"warnings", r.warnings}};
}

std::string global_read_only(const ConfigCenterState& s) {
  return "Failed to update configuration: " + config_store::global_section_refusal(*s.unified());
}

// What a save of `body` to the plugin `name` hands the road: the fields the page changed (a page
// posts all its values, the inherited and default ones included), or the whole body when the
// plugin has no provenance record. Save and Validate prepare alike.
json save_fields(const ConfigCenterState& s, const std::string& name, const json& body) {
  json update;
  if (auto rec = provenance(s, name)) {
    update = modified_fields(body, rec->fields, s.unified()->whole_maps(name));
  } else {
    update = body;
    update.erase("_deleted");
  }
  return update;
}

// Two keys of one field in one page, refused in the API's words: the page's unchanged value under
// one of them is not stored, so the road alone would take the other key's value unseen.
std::optional<std::string> two_keys(const ConfigCenterState& s, const std::string& name, const json& body) {
  auto twice = sdk::config::two_spellings(body, config_store::plugin_keys(s.road(), name));
  if (!twice) return std::nullopt;
  return "Failed to update configuration: " + sdk::mask_text_secrets(*twice);
}

// The answer a save of the same body would give, without changing anything: "passed" means the
// save would be taken, with the save's warnings, and a refusal carries the save's own message.
HttpResponse validate(const ConfigCenterState& s, const json& body) {
  if (!body.is_object() || !body.contains("plugin") || !body["plugin"].is_string()) return fail(400, "Missing 'plugin' field");
  if (!body.contains("config") || !body["config"].is_object()) return fail(400, "Missing or invalid 'config' field");
  const std::string name = config_store::canonical_plugin_name(body["plugin"].get<std::string>());
  auto refused = [](const std::string& message) {
    return ok({{"errors", json::array({message})}, {"valid", false}, {"warnings", json::array()}}, message);
  };
  if (name.empty()) return refused("Failed to update configuration: a plugin name is required");
  if (name == "global") return refused(global_read_only(s));
  if (auto twice = two_keys(s, name, body["config"])) return refused(*twice);
  auto checked = config_store::check_config_update(s.road(), name, save_fields(s, name, body["config"]));
  if (!checked) return refused("Failed to update configuration: " + checked.error().message);
  return ok({{"errors", json::array()}, {"valid", true}, {"warnings", *checked}}, "Validation passed");
}

}  // namespace

namespace {

std::string joined(const std::vector<std::string>& path) {
  std::string out;
  for (const auto& k : path) out += (out.empty() ? "" : ".") + k;
  return out;
}

// Sets `value` at `path` of `out`, keys taken whole; a path that runs through a value that is not
// an object sets nothing.
void set_at(json& out, const std::vector<std::string>& path, const json& value) {
  json* cur = &out;
  for (std::size_t p = 0; p + 1 < path.size(); ++p) {
    if (!cur->contains(path[p])) (*cur)[path[p]] = json::object();
    cur = &(*cur)[path[p]];
    if (!cur->is_object()) return;
  }
  (*cur)[path.back()] = value;
}

}  // namespace

void collect_modified_fields(const std::vector<std::string>& path, const json& value,
                             const std::map<std::string, config_store::ConfigValueSource>& sources, json& out) {
  if (value.is_object() && !value.empty()) {
    for (const auto& [k, v] : value.items()) {
      std::vector<std::string> inner = path;
      inner.push_back(k);
      collect_modified_fields(inner, v, sources, out);
    }
    return;
  }
  if (path.empty()) return;
  // The provenance record names its leaves by dotted paths; a default layer's leaves lie in the
  // plugin's own fields, whose names hold no user text.
  auto it = sources.find(joined(path));
  if (it != sources.end()) {
    const auto layer = it->second.source;
    const bool default_layer = layer == ConfigSource::StructDefault || layer == ConfigSource::GlobalInherit ||
                               layer == ConfigSource::PluginDefault || layer == ConfigSource::StreamPath ||
                               layer == ConfigSource::Fallback;
    // A text control cannot show "no value": an empty text where the default is none is the
    // default, unchanged.
    const bool empty_for_none = it->second.value.is_null() && value.is_string() && value.get_ref<const std::string&>().empty();
    if (default_layer && (it->second.value == value || empty_for_none)) return;
  }
  set_at(out, path, value);
}

json modified_fields(const json& body, const std::map<std::string, config_store::ConfigValueSource>& sources,
                     const std::vector<std::vector<std::string>>& whole_maps) {
  json out = json::object();
  for (const auto& [k, v] : body.items()) {
    if (k == "_deleted") continue;
    // A top-level key names one of the plugin's own fields (never a user's text): clients may name
    // a field of a section by its dotted name ("publish.max_count"). Keys below it, the keys of a
    // map of user-named entries among them, are taken whole; so is the rest of a dotted name once
    // it has reached such a map ("onpub.^a.b$" is the rule "^a.b$").
    std::vector<std::string> path;
    std::size_t i = 0;
    while (true) {
      const bool in_map = std::find(whole_maps.begin(), whole_maps.end(), path) != whole_maps.end() && !path.empty();
      const auto dot = in_map ? std::string::npos : k.find('.', i);
      path.push_back(k.substr(i, dot == std::string::npos ? std::string::npos : dot - i));
      if (dot == std::string::npos) break;
      i = dot + 1;
    }
    collect_modified_fields(path, v, sources, out);
  }
  return out;
}

boost::asio::awaitable<HttpResponse> ConfigCenterHandler::handle(HttpRequest request) {
  const auto guard = guard_;
  HttpRequest asked = request;
  auto op = respond(std::move(request));
  HttpResponse reply = co_await std::move(op);
  // The pages and views show the configuration: for the server's own pages and the configured
  // CORS origins only.
  sdk::http::apply_guarded_cors(guard.get(), asked, reply);
  co_return reply;
}

boost::asio::awaitable<HttpResponse> ConfigCenterHandler::respond(HttpRequest request) const {
  const auto state = state_;
  const auto guard = guard_;
  const std::string& method = request.method;
  const std::string& path = request.path;
  auto starts = [&](std::string_view p) { return base::starts_with(path, p); };
  // Every page and view gives out configuration. The shape check runs a save's preparation and
  // answers what the save would do: it is asked of the guard as the save is.
  const bool reads = method == "GET" || (method == "POST" && path == "/page");
  const bool reset = method == "POST" && starts("/reset/");
  const bool save = method == "PUT" && !(starts("/schema/") || starts("/page") || starts("/validate") || starts("/reset/"));
  const bool validating = method == "POST" && path == "/validate";
  if (reads) {
    if (auto denied = sdk::http::refuse_read(guard.get(), request)) co_return std::move(*denied);
  }
  // Judged before the body is read: what an unadmitted caller sends costs nothing.
  if (reset || save || validating) {
    if (auto denied = sdk::http::refuse_act(guard.get(), request)) co_return std::move(*denied);
  }
  json body = json::object();
  if (!request.body.empty()) {
    auto parsed = parse_json_body(std::string_view(reinterpret_cast<const char*>(request.body.data()), request.body.size()));
    if (!parsed) co_return fail(400, "Invalid JSON in request body");
    body = std::move(parsed).value();
  }
  if (method == "GET") {
    if (path.size() <= 1) co_return overview(*state);
    if (path == "/page" || path == "/page/") co_return html(render_main_page(state->plugin_names()));
    // Plugin names are matched without regard to case everywhere.
    auto lower = [](std::string n) { return config_store::canonical_plugin_name(n); };
    // A plugin's page asks for its source view by name, so that the plugin named like a view
    // ("debug") reads its own configuration and not the view.
    if (request.query_param("view") == std::optional<std::string>("source"))
      co_return source_view(*state, lower(path.substr(1)));
    if (path == "/debug" || path == "/debug/") co_return debug_all(*state);
    if (starts("/debug/")) co_return debug_one(*state, lower(path.substr(7)));
    if (starts("/schema/")) {
      const std::string name = lower(path.substr(8));
      auto rec = state->schema_for(name);
      if (!rec) co_return fail(404, fmt::format("Plugin '{}' not found or schema not available", name));
      co_return ok(std::move(*rec));
    }
    if (starts("/page/")) co_return html(render_config_page(*state, lower(path.substr(6))));
    if (starts("/page") || starts("/validate") || starts("/reset/") || starts("/debug")) co_return not_allowed();
    if (starts("/")) co_return source_view(*state, lower(path.substr(1)));
    co_return overview(*state);
  }
  if (validating) co_return validate(*state, body);
  if (method == "POST" && path == "/page") co_return html(render_main_page(state->plugin_names()));
  if (!reset && !save) co_return not_allowed();
  if (reset) {
    const std::string name = config_store::canonical_plugin_name(path.substr(7));
    if (name == "global") co_return fail(400, global_read_only(*state));
    auto rec = state->schema_for(name);
    if (!rec) co_return fail(404, fmt::format("Plugin '{}' schema not found", name));
    auto op = config_store::reset_config(state->road(), name, request.remote_addr.ip);
    auto r = co_await std::move(op);
    if (!r) co_return fail(r.error().invalid ? 400 : 500, "Failed to reset configuration: " + r.error().message);
    // What the next start will not do of the reset (a listener it survives, held by another
    // program) is said beside it: the reply's data is the configuration itself.
    std::string said = "Configuration reset to defaults";
    for (const auto& w : r->warnings) said += "; " + w;
    co_return ok(r->config, said);
  }
  const std::string name = config_store::canonical_plugin_name(starts("/") ? path.substr(1) : std::string());
  if (name.empty()) co_return fail(400, "Failed to update configuration: a plugin name is required");
  if (!body.is_object()) co_return fail(400, "Invalid configuration: must be a JSON object");
  // Nothing reads a stored "global" item: the global section comes from the configuration file at
  // start-up, so accepting the save would report a change that never takes effect.
  if (name == "global") co_return fail(400, global_read_only(*state));
  if (auto twice = two_keys(*state, name, body)) co_return fail(400, *twice);
  json update = save_fields(*state, name, body);
  // Only the fields that differ from the effective configuration are stored (the road keeps the
  // difference); masked secrets sent back keep their stored values.
  auto op = config_store::apply_config_update(state->road(), name, std::move(update), true, request.remote_addr.ip);
  auto r = co_await std::move(op);
  if (!r) co_return fail(r.error().invalid ? 400 : 500, "Failed to update configuration: " + r.error().message);
  co_return ok(update_reply(*r), "Configuration updated successfully");
}

}  // namespace ostrivel::http
