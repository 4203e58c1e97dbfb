/*
 * Works out, for one plugin, which layer supplies each configuration field and what value to show
 * for it. resolve_config_source writes the layers into one map keyed by dotted path, weakest
 * first, so the order of its blocks is the precedence: a later write to a path replaces the
 * earlier one. Whole trees go through flatten_config_paths, which masks each leaf as it is stored,
 * and the plugin defaults and the file pass through normalize_plugin_sections first. Environment
 * variables and fallbacks work on single paths, so they convert and mask their values themselves.
 */
#include "config_store/provenance.hpp"

#include <fmt/format.h>

#include "base/strings.hpp"
#include "base/text.hpp"
#include <set>

#include "config/common.hpp"
#include "config/env_override.hpp"
#include "yaml/json.hpp"
#include "config_store/secrets.hpp"
#include "db/dsn.hpp"
#include "db/timestamp.hpp"

namespace ostrivel::config_store {

using yaml::Value;

// Each numeric parse counts only when it consumes the whole text. "12" becomes the integer 12; for
// "12.5" stoll stops after two characters, so stod gets its turn and yields 12.5; "12ms" fails
// both checks and stays text. An integer too large for long long makes stoll throw, and the text
// is then tried as a double.
nlohmann::json env_override_json(const std::string& text) {
  if (text == "true") return true;
  if (text == "false") return false;
  try {
    std::size_t n = 0;
    long long i = std::stoll(text, &n);
    if (n == text.size()) return i;
  } catch (...) {
  }
  try {
    std::size_t n = 0;
    double d = std::stod(text, &n);
    if (n == text.size()) return d;
  } catch (...) {
  }
  return text;
}

// These names go into the JSON output; note that Fallback is written as "default", not "fallback".
std::string_view to_text(ConfigSource s) {
  switch (s) {
    case ConfigSource::StructDefault: return "struct_default";
    case ConfigSource::GlobalInherit: return "global_inherit";
    case ConfigSource::PluginDefault: return "plugin_default";
    case ConfigSource::File: return "file";
    case ConfigSource::Database: return "database";
    case ConfigSource::Environment: return "environment";
    case ConfigSource::StreamPath: return "stream_path";
    case ConfigSource::RuntimeModify: return "runtime_modify";
    case ConfigSource::Fallback: return "default";
  }
  // Reached only for a value outside the enumerators, since each of them returns above.
  return "file";
}

// source_detail is present for each field, as null when the layer gave none, so a reader can rely
// on the key.
nlohmann::json ConfigSourceInfo::to_json() const {
  nlohmann::json f = nlohmann::json::object();
  for (const auto& [path, v] : fields) {
    f[path] = {{"value", v.value}, {"source", to_text(v.source)},
               {"source_detail", v.source_detail ? nlohmann::json(*v.source_detail) : nlohmann::json(nullptr)}};
  }
  return {{"plugin_name", plugin_name}, {"fields", std::move(f)}, {"timestamp", timestamp}};
}

void flatten_config_paths(const Value& v, const std::string& prefix, ConfigSource layer,
                          const std::optional<std::string>& detail, std::map<std::string, ConfigValueSource>& out) {
  // Only mappings are descended into, so a list is one leaf with its whole content as value, and
  // an empty mapping adds no entry at all.
  if (v.is_mapping()) {
    for (const auto& e : v.entries()) {
      const Value& k = e.key.untagged();
      const std::string key = k.is_string() ? k.as_string() : std::string();
      flatten_config_paths(e.value, prefix.empty() ? key : prefix + "." + key, layer, detail, out);
    }
    return;
  }
  auto j = yaml::to_json_strict(v);
  // A leaf with no strict JSON form is left out, so an entry that `out` already holds for this
  // path stays.
  if (!j) return;
  // The leaf's own key decides whether it is a secret.
  const auto dot = prefix.rfind('.');
  // For "http.auth.token" the key is "token", the parent path "http.auth" and the wrapper's name
  // "auth", so mask_secrets sees {"auth": {"token": ...}}, the leaf with its immediate parent.
  const std::string key = dot == std::string::npos ? prefix : prefix.substr(dot + 1);
  const std::string parent = dot == std::string::npos ? std::string() : prefix.substr(0, dot);
  const auto pdot = parent.rfind('.');
  nlohmann::json wrapped = nlohmann::json::object();
  nlohmann::json inner = nlohmann::json::object();
  inner[key] = j.value();
  wrapped[pdot == std::string::npos ? parent : parent.substr(pdot + 1)] = inner;
  // The masked value is taken back out of the wrapper. `wrapped` holds exactly one entry, which is
  // why begin() finds it whatever the parent is called.
  nlohmann::json masked = parent.empty() ? mask_secrets(inner)[key] : mask_secrets(wrapped).begin()->at(key);
  out.insert_or_assign(prefix, ConfigValueSource{std::move(masked), layer, detail});
}

namespace {

// Parsing and writing back gives the section its canonical keys, but also fills in fields the
// input never named; normalize_plugin_sections filters those out again. Input that does not parse
// gives nullopt.
template <typename Section>
std::optional<Value> canonical_section(const Value& v) {
  auto parsed = Section::deserialize(v);
  if (!parsed) return std::nullopt;
  return parsed.value().serialize();
}

std::optional<Value> canonical_known_section(std::string_view key, const Value& v) {
  if (key == "db" || key == "database") return canonical_section<config::DbConfig>(v);
  if (key == "tcp") return canonical_section<config::TcpConfig>(v);
  if (key == "udp") return canonical_section<config::UdpConfig>(v);
  if (key == "http") return canonical_section<config::HttpConfig>(v);
  if (key == "quic") return canonical_section<config::QuicConfig>(v);
  if (key == "publish") return canonical_section<config::PublishConfig>(v);
  if (key == "subscribe") return canonical_section<config::SubscribeConfig>(v);
  return std::nullopt;
}

std::string without_underscores(std::string s) {
  std::erase(s, '_');
  return s;
}

}  // namespace

// Anything but a mapping is returned as it came. Section keys keep the name they were given, so
// "database" is not renamed to "db"; only the fields inside are rewritten.
Value normalize_plugin_sections(const Value& v) {
  const Value& m = v.untagged();
  if (!m.is_mapping()) return v;
  Value out = Value::mapping();
  for (const auto& e : m.entries()) {
    std::optional<Value> canonical;
    if (e.key.is_string()) canonical = canonical_known_section(e.key.as_string(), e.value);
    // Unknown sections, and known ones that do not parse, are copied, so their fields still show
    // up under the names they were given.
    if (!canonical) {
      out.entries().push_back(e);
      continue;
    }
    const Value& given = e.value.untagged();
    // Without a mapping on both sides there are no field names to compare, so the canonical form
    // is taken whole.
    if (!canonical->is_mapping() || !given.is_mapping()) {
      out.entries().push_back(yaml::MapEntry{e.key, std::move(*canonical)});
      continue;
    }
    // Only the fields the input named (under any spelling that loading accepts once "_" is
    // removed) are claimed; the defaults parsing filled in are not this layer's.
    Value kept = Value::mapping();
    for (const auto& field : canonical->entries()) {
      const std::string name = field.key.as_string();
      for (const auto& g : given.entries()) {
        if (!g.key.is_string()) continue;
        // "listenaddr" matches "listen_addr" because both reduce to "listenaddr". The break keeps
        // a field from being added twice when the input spells it in two ways.
        if (g.key.as_string() == name || without_underscores(g.key.as_string()) == without_underscores(name)) {
          kept.entries().push_back(field);
          break;
        }
      }
    }
    out.entries().push_back(yaml::MapEntry{e.key, std::move(kept)});
  }
  return out;
}

std::optional<ConfigSourceInfo> resolve_config_source(const config::UnifiedConfig& unified, const std::string& plugin,
                                                      const StructDefaultLookup& struct_defaults, const std::string& dsn,
                                                      const sdk::config::KeyTable& keys) {
  std::map<std::string, ConfigValueSource> fields;
  // One layer's leaves, each under its field's own path; a later layer replaces an earlier one.
  auto flatten_config_paths = [&keys](const Value& v, const std::string& prefix, ConfigSource layer,
                                      const std::optional<std::string>& detail,
                                      std::map<std::string, ConfigValueSource>& out) {
    // The layer is flattened into its own map first, so that paths can be renamed before they meet
    // the earlier layers. Written straight into `out`, "ChunkSize" would stand beside "chunk_size"
    // instead of replacing it.
    std::map<std::string, ConfigValueSource> layer_fields;
    config_store::flatten_config_paths(v, prefix, layer, detail, layer_fields);
    for (auto& [path, entry] : layer_fields)
      out.insert_or_assign(keys.empty() ? path : sdk::config::own_name_path(path, keys), std::move(entry));
  };
  // Cased the way the environment loader cases them, so the paths it resolves are the ones shown.
  const std::string lower = base::unicode_lower(plugin);
  const std::string upper = base::unicode_upper(plugin);
  const auto& manager = unified.config_manager();
  // Kept beyond the next line because the fallback loop at the end looks up built-in values in it.
  const std::optional<Value> defaults = struct_defaults ? struct_defaults(lower) : std::nullopt;
  if (defaults) flatten_config_paths(*defaults, "", ConfigSource::StructDefault, std::nullopt, fields);
  flatten_config_paths(unified.snapshot_global_config().serialize(), "", ConfigSource::GlobalInherit,
                       std::string("global config"), fields);
  if (auto d = manager->plugin_default(plugin))
    flatten_config_paths(normalize_plugin_sections(*d), "", ConfigSource::PluginDefault, fmt::format("{} default", plugin),
                         fields);
  if (auto f = manager->file_plugin_section(plugin)) {
    const std::string path = manager->config_path();
    flatten_config_paths(normalize_plugin_sections(*f), "", ConfigSource::File,
                         path.empty() ? std::nullopt : std::optional<std::string>(path), fields);
  }
  if (auto s = unified.load_plugin_config_from_store(plugin)) {
    flatten_config_paths(*s, "", ConfigSource::Database,
                         dsn.empty() ? std::nullopt : std::optional<std::string>(db::mask_dsn(dsn)), fields);
  }
  const std::string prefix = fmt::format("VX9_{}_", upper);
  // Only the variables the start applies are a source: one whose field path does not resolve is
  // read by nothing.
  std::set<std::string> applied;
  // The overrides are applied to a scratch copy just to learn which variables take effect; the
  // copy is then dropped. When the plugin's configuration cannot be had, the set stays empty and
  // no variable is credited.
  if (auto below = manager->get_plugin_config_value(plugin)) {
    Value copy = std::move(below).value();
    for (auto& a : config::apply_env_overrides(copy, plugin, manager->env())) applied.insert(std::move(a.variable));
  }
  for (const auto& [name, value] : manager->env().entries()) {
    if (name.size() < prefix.size() || !base::starts_with(name, prefix)) continue;
    if (!applied.count(name)) continue;
    // For a plugin "demo", VX9_DEMO_PORT leaves "port". Underscores are kept here; only the key
    // table, when there is one, can turn the rest into a field's own path.
    std::string path = base::unicode_lower(name.substr(prefix.size()));
    if (!keys.empty()) path = sdk::config::own_name_path(path, keys);
    nlohmann::json v = env_override_json(value);
    if (is_secret_field(path, "")) v = std::string(kSecretMask);
    fields.insert_or_assign(path, ConfigValueSource{std::move(v), ConfigSource::Environment, name});
  }
  // Comes after the environment, so a run-time change wins over a variable for the same path.
  if (auto r = unified.runtime_config(plugin))
    flatten_config_paths(*r, "", ConfigSource::RuntimeModify, std::string("API runtime modification"), fields);
  // A value that does not read is not what is in force: its default is, and the entry says whose
  // value it replaced.
  for (const auto& f : unified.fallbacks(lower)) {
    if (f.path.empty()) continue;
    std::string path = f.path_text();
    if (!keys.empty()) path = sdk::config::own_name_path(path, keys);
    const std::string note = f.unread_text();
    // The leaves below the path belong to the value that was not read, so they go. The added dot
    // limits this to real children: for "tcp.port" it removes "tcp.port.x" but keeps
    // "tcp.port_range".
    std::erase_if(fields, [&](const auto& entry) { return entry.first.starts_with(path + "."); });
    // A default that is a non-empty mapping is shown leaf by leaf, so the entry for the path
    // itself has to go. An empty mapping would yield no leaves and is handled below as a single
    // value.
    if (f.in_force && f.in_force->untagged().is_mapping() && !f.in_force->untagged().entries().empty()) {
      fields.erase(path);
      flatten_config_paths(*f.in_force, path, ConfigSource::Fallback, note, fields);
      continue;
    }
    // Stays null when no default is known or it has no JSON form; the entry is still written, so
    // the note is not lost.
    nlohmann::json value = nullptr;
    if (f.in_force) {
      // The value is wrapped under its field name because mask_secrets judges by key.
      if (auto j = yaml::to_json(*f.in_force)) value = mask_secrets(nlohmann::json{{f.path.back(), *j}})[f.path.back()];
    } else if (const Value* d = defaults ? &*defaults : nullptr) {
      // Left out: the reader's own default holds, as the built-in defaults give it.
      for (const auto& k : f.path) d = d && d->untagged().is_mapping() ? d->untagged().find(k) : nullptr;
      if (d)
        if (auto j = yaml::to_json(*d)) value = mask_secrets(nlohmann::json{{f.path.back(), *j}})[f.path.back()];
    }
    fields.insert_or_assign(path, ConfigValueSource{std::move(value), ConfigSource::Fallback, note});
  }
  if (fields.empty()) return std::nullopt;
  return ConfigSourceInfo{plugin, db::format_timestamp(db::utc_now()), std::move(fields)};
}

}  // namespace ostrivel::config_store
