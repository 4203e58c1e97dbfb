#pragma once
// A plugin's effective configuration, resolved from run-time changes, the
// configuration store and the file layers, with environment field overrides.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <typeinfo>
#include <unordered_map>
#include <vector>

#include "config/change_event.hpp"
#include "config/record.hpp"
#include "config/settle.hpp"
#include "config/loader.hpp"
#include "config/manager.hpp"
#include "yaml/merge.hpp"
#include "yaml/value.hpp"

namespace ostrivel::config {

class ConfigStore;

class UnifiedConfig final : public ConfigLoader {
 public:
  explicit UnifiedConfig(std::shared_ptr<ConfigManager> manager);

  const std::shared_ptr<ConfigManager>& config_manager() const { return manager_; }
  GlobalConfig snapshot_global_config() const { return manager_->snapshot_global_config(); }

  // The configuration store; absent until start-up attaches it.
  void attach_store(std::shared_ptr<const ConfigStore> store);
  std::shared_ptr<const ConfigStore> store() const;

  // Moves on whenever any layer may have changed (run-time entries, the store, the file layers
  // and the global section): what was resolved at one value still holds while it stays.
  std::uint64_t generation() const;

  // Receives every change event (the broadcast channel's sender).
  void set_change_sender(std::function<void(const ConfigChangeEvent&)> sender);
  // Sends an event through the sender (nothing without one).
  void broadcast(const ConfigChangeEvent& event) const;

  // Run-time modified configurations, keyed by the lower-cased plugin name.
  // set_runtime_config logs "Runtime configuration modified for {}" and sends an event.
  void set_runtime_config(std::string_view name, yaml::Value value);
  // Writes the entry without a log line or an event (the configuration centre's save path).
  void put_runtime_config(std::string_view name, yaml::Value value);
  // Removes the entry (after a store write); answers whether there was one.
  bool remove_runtime_config(std::string_view name);
  std::optional<yaml::Value> runtime_config(std::string_view name) const;

  // Typed resolution: run-time value (as stored), stored changes over the file layers (with field
  // overrides), file layers with overrides, then file layers without them.
  // A value the record does not read takes its default alone (one WARN each), as for the plugins.
  template <typename T>
  Result<T, ConfigError> get_plugin_config(std::string_view name) const {
    if (auto rt = runtime_layer(name)) return convert_settled<T>(name, *rt);
    if (auto st = store_layer(name)) return convert_settled<T>(name, *st);
    if (auto fl = file_layer_with_overrides(name)) {
      auto r = convert_config<T>(fl.value());
      if (r) return r;
    }
    // An override that breaks the record is dropped with the others; a value of the file that
    // does not read takes its default alone.
    auto file = manager_->get_plugin_config_value(name);
    if (!file) return Err{std::move(file).error()};
    return convert_settled<T>(name, file.value());
  }

  // The maps of user-named entries of each plugin (by lower-case name, paths of whole keys): one
  // the store states holds exactly its entries, so that a save can remove an entry the file has.
  void set_whole_maps(std::map<std::string, std::vector<yaml::KeyPath>, std::less<>> maps);
  std::vector<yaml::KeyPath> whole_maps(std::string_view plugin) const;

  // The defaults registered for each plugin (by lower-case name): a stored change names only the
  // fields it changed, so what the plugin reads of it is laid over these, and a plugin that has no
  // configuration in force until it runs still reads a whole configuration.
  void set_registered_defaults(std::map<std::string, yaml::Value, std::less<>> defaults);
  std::optional<yaml::Value> registered_default(std::string_view plugin) const;
  // `upper` laid over the plugin's registered defaults (`upper` itself without any); a default
  // whose key `upper` states in another spelling (ChunkSize for chunk_size) gives way to it, so
  // the reader never meets one field twice.
  yaml::Value over_registered_default(std::string_view plugin, yaml::Value upper) const;

  // The keys each plugin's readers take (by lower-case name; its own reader's and the shared
  // sections'): two keys are one field only where a table says so.
  void set_key_tables(std::map<std::string, std::vector<RecordFieldKeys>, std::less<>> tables);
  // `upper` laid over `lower` (deep_merge, with the plugin's whole maps unless `whole` is false), where a key of `lower`
  // that `upper` states under another of the field's keys gives way to it: every layer keeps the
  // spelling its writer chose, and the result holds each field once.
  yaml::Value layered(std::string_view plugin, yaml::Value lower, const yaml::Value& upper, bool whole = true) const;

  // What a start reads for the plugin when the store holds `stored` for it: the item laid over the
  // registered defaults and the file section, with the environment's field overrides (run-time
  // changes do not outlive the process).
  yaml::Value read_at_start(std::string_view name, const yaml::Value& stored) const;
  // The same without a stored item; none when neither defaults nor the file know the plugin.
  std::optional<yaml::Value> read_at_start_without_store(std::string_view name) const;

  // The readers of the plugins' sections (by lower-case name), each answering its complaint or
  // none. A plugin's section that its reader refuses reaches it with each value that does not
  // read at its default (one WARN each), every other field as written.
  struct SectionReading {
    std::function<std::optional<std::string>(const nlohmann::json&)> read;
    SettleOptions options;
    // The section opens a listener whose address its defaults give under names of their own (a
    // SIP server's `lan_ip` and `port`), not as a `listen_addr`.
    bool listens = false;
  };
  void set_section_readers(std::map<std::string, SectionReading, std::less<>> readers);

  // Why the plugin must not start on its section: a value there does not read that is never reset
  // (a listen address, a secret without a default), or a section with a listener does not read even
  // with each such value at its default, so the plugin's own fallback to its defaults would move a
  // listener or drop a check. None when the section reads, or settles.
  std::optional<std::string> unusable_section(std::string_view plugin) const;
  // The same for a value the plugin would be given (a change about to be stored), judged as the
  // start judges its section.
  std::optional<std::string> unusable_value(std::string_view plugin, const yaml::Value& value) const;
  // What the plugin is given of `value` at a start (each value that does not read at its default),
  // without a WARN; none when the section keeps the plugin off.
  std::optional<yaml::Value> as_started(std::string_view plugin, const yaml::Value& value) const;

  // Untyped resolution; none when no layer knows the plugin.
  std::optional<yaml::Value> get_plugin_config(std::string_view name) const;

  // A value of a plugin's section that does not read, and what is in force in its place.
  struct Fallback {
    std::vector<std::string> path;  // the keys down to the value reset
    yaml::Value written;
    std::optional<yaml::Value> in_force;  // none: the key is left out, the reader's own default holds
    // The layer the value came from: "file", "database", "environment", "run-time change", or
    // "defaults" when none of them states it.
    std::string layer = "defaults";
    std::optional<std::string> variable;  // the environment variable, for the environment's
    std::optional<std::string> given;     // the variable's text as set, for the environment's
    std::string path_text() const;        // keys joined by '.'
    // "the file's", "the environment's (VX9_MP4_AFTER_DURATION)"; empty for the defaults'.
    std::string whose() const;
    // "the file's `ten` does not read"; a secret's text shown masked.
    std::string unread_text() const;
  };
  // What the plugin is given: its configuration with each value that does not read at its default
  // (as the plugin's own read of it settles it); none when no layer knows the plugin.
  std::optional<yaml::Value> settled_plugin_config(std::string_view name) const;
  // The values of that configuration that do not read, in the order they were reset.
  std::vector<Fallback> fallbacks(std::string_view name) const;
  // Which layer gives the plugin its value at `path` (keys taken whole): the highest that states
  // it (the layer and variable of the answer; "defaults" when none does).
  Fallback layer_of(std::string_view plugin, const std::vector<std::string>& path) const;

  // The store's "plugin.<key>" entry parsed as YAML; none without a store, entry or valid YAML.
  std::optional<yaml::Value> load_plugin_config_from_store(std::string_view key) const;

  // ConfigLoader
  std::type_index type_identity() const override;
  std::optional<nlohmann::json> config_document() const override;
  std::optional<nlohmann::json> get_plugin_config_json(std::string_view plugin) const override;
  Result<void, codec::MediaError> register_default_config(std::string_view plugin,
                                                           std::string_view yaml_text) override;
  bool is_plugin_enabled(std::string_view plugin) const override;
  CorsSettings cors_settings() const override;
  std::any as_any() override;

 private:
  std::optional<yaml::Value> runtime_layer(std::string_view name) const;
  // The stored changes laid over the defaults and the file section, with field overrides.
  std::optional<yaml::Value> store_layer(std::string_view name) const;
  std::optional<yaml::Value> file_base(std::string_view name) const;
  Result<yaml::Value, ConfigError> file_layer_with_overrides(std::string_view name) const;

  void changed() { generation_.fetch_add(1, std::memory_order_release); }
  // The layers of a plugin's section as a start reads them, gathered once for all the values
  // of one settlement.
  struct Layers;
  Layers layers_of(std::string_view plugin) const;
  // Which layer gave the plugin the value at `field.path`.
  static Fallback fallback_of(const Layers& layers, const SettledField& field);
  yaml::Value settled(std::string_view plugin, yaml::Value value) const;
  // `value` with each value `read` refuses at its place in `defaults` (one WARN each, once); none
  // when that does not make it read.
  // `record` names the reader (the same section is read as several records); the last answer for
  // each is kept, so a section read on every request is settled once.
  std::optional<yaml::Value> settled_record(std::string_view section, std::string_view record, const yaml::Value& value,
                                            const yaml::Value& defaults, const SectionReader& read) const;
  template <typename T>
  Result<T, ConfigError> convert_settled(std::string_view name, const yaml::Value& v) const {
    auto r = convert_config<T>(v);
    if constexpr (std::is_same_v<T, yaml::Value>) {
      return r;
    } else {
      if (r) return r;
      yaml::Value defaults = yaml::Value::mapping();
      if constexpr (requires(const T& t) { t.serialize(); }) defaults = T{}.serialize();
      const SectionReader read = [](const yaml::Value& x) -> std::optional<std::string> {
        auto d = T::deserialize(x);
        if (d) return std::nullopt;
        return d.error().message;
      };
      auto fixed = settled_record(name, typeid(T).name(), v, defaults, read);
      if (!fixed) return r;
      auto again = convert_config<T>(*fixed);
      if (!again) return r;
      return again;
    }
  }

  std::shared_ptr<ConfigManager> manager_;
  std::atomic<std::uint64_t> generation_{0};
  mutable std::shared_mutex store_mu_;
  std::shared_ptr<const ConfigStore> store_;
  mutable std::shared_mutex runtime_mu_;
  std::unordered_map<std::string, yaml::Value> runtime_;
  mutable std::shared_mutex whole_mu_;
  std::map<std::string, std::vector<yaml::KeyPath>, std::less<>> whole_maps_;
  std::map<std::string, yaml::Value, std::less<>> registered_defaults_;
  std::map<std::string, std::vector<RecordFieldKeys>, std::less<>> key_tables_;
  std::map<std::string, SectionReading, std::less<>> section_readers_;
  struct SettledSection {
    Settled settled;
    yaml::Value defaults;  // what the plugin's values were reset to
    bool listens = false;  // the defaults hold a listen address
  };
  // The section settled against the plugin's defaults; none when no reader is known for it.
  std::optional<SettledSection> settle_section(std::string_view plugin, const yaml::Value& value) const;
  struct SettledCache {
    yaml::Value input;
    yaml::Value output;
    std::vector<std::string> held;  // what keeps the section from reading (Settled::held)
    bool reads = true;
    std::vector<std::string> complaint_names;
    bool listens = false;  // the defaults hold a listen address
    std::vector<Fallback> fallbacks;
  };
  mutable std::mutex settled_mu_;
  mutable std::map<std::string, SettledCache, std::less<>> settled_cache_;
  mutable std::set<std::string> settled_warned_;
  struct SettledRecord {
    yaml::Value input;
    std::optional<yaml::Value> output;
  };
  mutable std::map<std::string, SettledRecord, std::less<>> settled_records_;
  mutable std::shared_mutex sender_mu_;
  std::function<void(const ConfigChangeEvent&)> sender_;
};

}  // namespace ostrivel::config
