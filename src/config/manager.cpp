/*
 * Holds the file layers of the configuration in memory and resolves a plugin's settings from them.
 * load_document fills the global section and the plugin sections from one parsed document;
 * get_plugin_config_value then consults the environment switches, the file section and the
 * registered default. The global section, the file sections, the defaults and the path with its
 * document each have their own shared mutex, and where two are held together sections_mu_ is taken
 * first. Changes to the first three raise the generation counter, which tells readers to renew
 * what they derived.
 */
#include "config/manager.hpp"

#include <fmt/format.h>

#include <mutex>

#include "base/log.hpp"
#include "base/strings.hpp"
#include "base/text.hpp"
#include "config/settle.hpp"

namespace ostrivel::config {

namespace {

const ostrivel::Logger log{"ostrivel::config"};

std::optional<std::string> valid_var(const EnvSource& env, const std::string& name) {
  auto v = env.get(name);
  if (!v || !is_valid_utf8(*v)) return std::nullopt;
  return v;
}

// One-level merge of a file section over a registered default.
yaml::Value shallow_merge(const yaml::Value& def, const yaml::Value& section) {
  yaml::Value out = def;
  yaml::Value& target = out.untagged();
  const yaml::Value& src = section.untagged();
  // If either side is not a mapping the default is returned as it is, so a section left empty
  // (null) keeps every default.
  if (!target.is_mapping() || !src.is_mapping()) return out;
  for (const auto& e : src.entries()) {
    bool replaced = false;
    for (auto& t : target.entries()) {
      if (t.key == e.key) {
        // The value is replaced whole. With the default {a: 1, b: {x: 1, y: 2}} and the section
        // {b: {x: 9}} the result is {a: 1, b: {x: 9}}, without y.
        t.value = e.value;
        replaced = true;
        break;
      }
    }
    if (!replaced) target.entries().push_back(e);
  }
  return out;
}

}  // namespace

std::optional<GlobalConfig> ConfigManager::settle_global(const yaml::Value& section) {
  // The answer is inverted: none means the value reads, and a string is the reason it does not.
  const SectionReader read = [](const yaml::Value& v) -> std::optional<std::string> {
    auto g = GlobalConfig::deserialize(v);
    if (g) return std::nullopt;
    return g.error().message;
  };
  auto settled = settle_fields(section, default_global_config().serialize(), read);
  if (!settled.reads) return std::nullopt;
  auto g = GlobalConfig::deserialize(settled.value);
  if (!g) return std::nullopt;
  for (const auto& f : settled.fields) {
    std::lock_guard lk(settled_mu_);
    // The key joins the field's path and its written value, so loading the same bad value again is
    // silent while a different one in the same field warns anew.
    if (!settled_warned_.insert(f.path_text() + "\n" + yaml::emit(f.written)).second) continue;
    // The global section is read from the file alone.
    log.warn("{}", settled_field_text("global", f, "the file's"));
  }
  return std::move(g).value();
}

ConfigManager::ConfigManager(std::shared_ptr<const EnvSource> env)
    : env_(env ? std::move(env) : process_env()), global_(default_global_config()) {}

GlobalConfig ConfigManager::snapshot_global_config() const {
  std::shared_lock lk(global_mu_);
  return global_;
}

void ConfigManager::set_global_config(GlobalConfig g) {
  {
    std::unique_lock lk(global_mu_);
    global_ = std::move(g);
  }
  // Follows the store, so a reader who sees the new generation also finds the new section.
  changed();
}

Result<void, ConfigError> ConfigManager::load_document(const yaml::Value& root) {
  const yaml::Value& doc = root.untagged();
  // An empty document is recorded, but the global section and the file sections stay as they are.
  if (doc.is_null()) {
    set_document(root);
    return {};
  }
  if (!doc.is_mapping()) return Err{ConfigError::invalid("the configuration document is not a mapping")};
  // Results are gathered in locals and stored only after the loop, so an early error return leaves
  // the live sections and the document as they were.
  std::optional<GlobalConfig> global;
  std::vector<std::pair<std::string, yaml::Value>> sections;
  for (const auto& e : doc.entries()) {
    const yaml::Value& key = e.key.untagged();
    if (!key.is_string()) continue;
    if (key.as_string() == "global") {
      auto g = GlobalConfig::deserialize(e.value);
      if (!g) {
        // One value that does not read takes its default; the rest of the section, the HTTP
        // listen address first, stays as written.
        auto settled = settle_global(e.value);
        // The message reported is that of the first read, made before any value was put to its
        // default.
        if (!settled) return Err{ConfigError::yaml(g.error().message)};
        global = std::move(*settled);
        continue;
      }
      global = std::move(g).value();
      continue;
    }
    sections.emplace_back(base::unicode_lower(key.as_string()), e.value);
  }
  if (global) set_global_config(std::move(*global));
  {
    std::unique_lock lk(sections_mu_);
    // Entries are assigned one by one, so sections from an earlier load that this document lacks
    // remain. Of two names equal in lower case, such as Web and web, the later one wins.
    for (auto& [k, v] : sections) sections_[k] = std::move(v);
  }
  changed();
  set_document(root);
  return {};
}

void ConfigManager::set_file_section(std::string_view name, yaml::Value section) {
  {
    std::unique_lock lk(sections_mu_);
    sections_[base::unicode_lower(name)] = std::move(section);
  }
  changed();
}

std::optional<yaml::Value> ConfigManager::file_plugin_section(std::string_view name) const {
  std::shared_lock lk(sections_mu_);
  auto it = sections_.find(base::unicode_lower(name));
  if (it == sections_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> ConfigManager::plugin_names() const {
  std::shared_lock lk(sections_mu_);
  std::vector<std::string> out;
  out.reserve(sections_.size());
  // The map is unordered, so callers must not rely on the order of the names.
  for (const auto& [k, v] : sections_) out.push_back(k);
  return out;
}

std::optional<yaml::Value> ConfigManager::plugin_default(std::string_view name) const {
  std::shared_lock lk(defaults_mu_);
  auto it = defaults_.find(base::unicode_lower(name));
  if (it == defaults_.end()) return std::nullopt;
  return it->second;
}

void ConfigManager::set_plugin_default(std::string_view name, yaml::Value value) {
  {
    std::unique_lock lk(defaults_mu_);
    defaults_[base::unicode_lower(name)] = std::move(value);
  }
  changed();
}

void ConfigManager::set_config_path(std::string path) {
  // The path and the document have a lock of their own, and setting them does not move the
  // generation.
  std::unique_lock lk(meta_mu_);
  config_path_ = std::move(path);
}

std::string ConfigManager::config_path() const {
  std::shared_lock lk(meta_mu_);
  return config_path_;
}

void ConfigManager::set_document(yaml::Value doc) {
  std::unique_lock lk(meta_mu_);
  document_ = std::move(doc);
}

yaml::Value ConfigManager::document() const {
  std::shared_lock lk(meta_mu_);
  return document_;
}

bool ConfigManager::is_plugin_enabled(std::string_view name) const {
  std::shared_lock lk(sections_mu_);
  auto it = sections_.find(base::unicode_lower(name));
  if (it != sections_.end()) {
    const yaml::Value& section = it->second.untagged();
    if (const yaml::Value* enable = section.find("enable")) {
      const yaml::Value& e = enable->untagged();
      // Only a real boolean decides. An entry such as enable: "false", which is a string, falls
      // through to true.
      if (e.is_bool()) return e.as_bool();
    }
    return true;
  }
  // Taken while sections_mu_ is still held, so code that needs both locks must keep this order.
  std::shared_lock glk(global_mu_);
  return !global_.disable_all;
}

Result<yaml::Value, ConfigError> ConfigManager::get_plugin_config_value(std::string_view name) const {
  // Held to the end, because the iterators found below point into the map.
  std::shared_lock lk(sections_mu_);
  const std::string key = base::unicode_lower(name);
  const std::string upper = base::unicode_upper(name);

  const std::string enable_var = fmt::format("{}_ENABLE", upper);
  // Only the exact text "false" disables: for a plugin named web, WEB_ENABLE=FALSE or WEB_ENABLE=0
  // has no effect here.
  if (auto v = valid_var(*env_, enable_var); v && *v == "false")
    return Err{ConfigError::invalid(fmt::format("Plugin {} disabled by environment variable {}", name, enable_var))};

  if (auto v = valid_var(*env_, fmt::format("{}_CONFIG", upper))) {
    // The text is parsed as the value of a one-key mapping: {port: 1} becomes "value: {port: 1}",
    // and the inner part is returned. It replaces the file section and the default without
    // merging. Text that does not parse is passed over, and the file layers below decide.
    auto parsed = yaml::parse(fmt::format("value: {}", *v));
    if (parsed) {
      if (const yaml::Value* inner = parsed.value().untagged().find("value")) return *inner;
    }
  }

  std::shared_lock dlk(defaults_mu_);
  auto def = defaults_.find(key);
  auto sec = sections_.find(key);
  if (sec != sections_.end()) {
    if (def != defaults_.end()) {
      yaml::Value merged = shallow_merge(def->second, sec->second);
      log.debug("Merged plugin config with defaults for: {}", name);
      return merged;
    }
    return sec->second;
  }
  if (def != defaults_.end()) {
    log.debug("Using default config for plugin: {}", name);
    return def->second;
  }
  // Null is a success, so callers can tell a plugin without configuration from one that is
  // disabled, which is an error.
  return yaml::Value::null();
}

}  // namespace ostrivel::config
