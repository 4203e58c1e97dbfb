/*
 * Resolves a plugin's configuration from its layers: a run-time value is used whole; otherwise the
 * stored item lies over the file's section and the defaults, with environment overrides on top.
 * get_plugin_config gives that raw result, and settled() runs it past the plugin's section reader,
 * puts defaults in place of values that do not read, and caches the outcome with the layer each
 * such value came from. Tables handed in by setters share whole_mu_; run-time values, store,
 * sender and settled results have their own mutexes. A layer's change is stored before changed()
 * moves the generation that readers compare.
 */
#include "config/unified.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "base/log.hpp"
#include "base/mask.hpp"
#include "base/strings.hpp"
#include "base/text.hpp"
#include "config/common.hpp"
#include "config/env_override.hpp"
#include "config/store.hpp"
#include "yaml/json.hpp"

namespace ostrivel::config {

namespace {
const ostrivel::Logger log{"ostrivel::config::unified"};
}  // namespace

// What each layer held at one moment, kept apart so that a value can be traced to the layer that
// stated it. When `runtime` is set the other members stay empty, since a run-time value hides them
// all.
struct UnifiedConfig::Layers {
  bool runtime = false;
  std::optional<yaml::Value> item;  // the store's
  std::vector<EnvApplied> env;      // the overrides applied over the layers below
  std::optional<yaml::Value> file;  // the file's section
  Fallback attribute(const std::vector<std::string>& path) const;
};

UnifiedConfig::UnifiedConfig(std::shared_ptr<ConfigManager> manager) : manager_(std::move(manager)) {
  // A null manager is replaced by a new one, so the methods below can use manager_ without a
  // check.
  if (!manager_) manager_ = std::make_shared<ConfigManager>();
}

void UnifiedConfig::attach_store(std::shared_ptr<const ConfigStore> store) {
  {
    std::unique_lock lk(store_mu_);
    store_ = std::move(store);
  }
  // The store is in place before the generation moves. The other way round, a reader could see the
  // new number, read the old store and keep that result as current.
  changed();
}

std::uint64_t UnifiedConfig::generation() const {
  // Each counter only grows, so their sum moves whenever one of them does.
  std::uint64_t g = generation_.load(std::memory_order_acquire) + manager_->generation();
  std::shared_lock lk(store_mu_);
  if (store_) g += store_->generation();
  return g;
}

std::shared_ptr<const ConfigStore> UnifiedConfig::store() const {
  std::shared_lock lk(store_mu_);
  return store_;
}

void UnifiedConfig::set_change_sender(std::function<void(const ConfigChangeEvent&)> sender) {
  std::unique_lock lk(sender_mu_);
  sender_ = std::move(sender);
}

void UnifiedConfig::broadcast(const ConfigChangeEvent& event) const {
  // The sender is copied under the lock and called after it is released, so a slow sender holds up
  // nobody and one that calls set_change_sender does not deadlock.
  std::function<void(const ConfigChangeEvent&)> sender;
  {
    std::shared_lock lk(sender_mu_);
    sender = sender_;
  }
  if (sender) sender(event);
}

void UnifiedConfig::set_runtime_config(std::string_view name, yaml::Value value) {
  ConfigChangeEvent ev;
  ev.plugin = std::string(name);
  ev.key = "*";
  // The text for the event has to be made here, before `value` is moved into the map below.
  ev.new_value = yaml::emit(value);
  ev.origin = 0;
  // The value is stored before the event goes out, so a receiver that reads the configuration in
  // answer to it finds the new value. put_runtime_config by itself writes no log line and sends no
  // event.
  put_runtime_config(name, std::move(value));
  log.info("Runtime configuration modified for {}", name);
  std::function<void(const ConfigChangeEvent&)> sender;
  {
    std::shared_lock lk(sender_mu_);
    sender = sender_;
  }
  if (sender) sender(ev);
}

void UnifiedConfig::put_runtime_config(std::string_view name, yaml::Value value) {
  {
    std::unique_lock lk(runtime_mu_);
    runtime_[base::unicode_lower(name)] = std::move(value);
  }
  changed();
}

bool UnifiedConfig::remove_runtime_config(std::string_view name) {
  bool removed = false;
  {
    std::unique_lock lk(runtime_mu_);
    removed = runtime_.erase(base::unicode_lower(name)) > 0;
  }
  // Called even when there was nothing to erase; readers then derive their values once more and
  // get the same result.
  changed();
  return removed;
}

std::optional<yaml::Value> UnifiedConfig::runtime_config(std::string_view name) const {
  std::shared_lock lk(runtime_mu_);
  auto it = runtime_.find(base::unicode_lower(name));
  if (it == runtime_.end()) return std::nullopt;
  return it->second;
}

// Same lookup as runtime_config plus a debug line. get_plugin_config uses the plain lookup and so
// leaves no such line in the log.
std::optional<yaml::Value> UnifiedConfig::runtime_layer(std::string_view name) const {
  auto v = runtime_config(name);
  if (v) log.debug("Using runtime modified config for {}", name);
  return v;
}

// The lookup lower-cases the plugin's name but the table is stored as given, so its keys must
// already be lower case. The same holds for the registered defaults, the key tables and the
// section readers.
void UnifiedConfig::set_whole_maps(std::map<std::string, std::vector<yaml::KeyPath>, std::less<>> maps) {
  std::unique_lock lk(whole_mu_);
  whole_maps_ = std::move(maps);
}

std::vector<yaml::KeyPath> UnifiedConfig::whole_maps(std::string_view plugin) const {
  std::shared_lock lk(whole_mu_);
  auto it = whole_maps_.find(base::unicode_lower(plugin));
  return it == whole_maps_.end() ? std::vector<yaml::KeyPath>{} : it->second;
}

void UnifiedConfig::set_registered_defaults(std::map<std::string, yaml::Value, std::less<>> defaults) {
  {
    std::unique_lock lk(whole_mu_);
    registered_defaults_ = std::move(defaults);
  }
  changed();
}

std::optional<yaml::Value> UnifiedConfig::registered_default(std::string_view plugin) const {
  std::shared_lock lk(whole_mu_);
  auto it = registered_defaults_.find(base::unicode_lower(plugin));
  // A default that is not a mapping counts as none: there would be no fields in it to lay under
  // another layer.
  if (it == registered_defaults_.end() || !it->second.is_mapping()) return std::nullopt;
  return it->second;
}

void UnifiedConfig::set_key_tables(std::map<std::string, std::vector<RecordFieldKeys>, std::less<>> tables) {
  {
    std::unique_lock lk(whole_mu_);
    key_tables_ = std::move(tables);
  }
  changed();
}

namespace {

// Drops from `lower` each key `upper` states under another key of the same field, at every level
// both are mappings. The upper layer's keys are looked up by a set made once per mapping, and a
// lower key's other spellings come from the table: the cost is the two mappings' size, however wide
// the upper layer is.
void give_way(yaml::Value& lower, const yaml::Value& upper, const std::vector<RecordFieldKeys>& table,
              const std::string& at) {
  // `at` is the dotted path of the mapping being compared, empty at the top of the section. When
  // either side is no mapping there are no keys to compare, and the merge alone decides.
  if (!lower.is_mapping() || !upper.is_mapping() || table.empty()) return;
  std::unordered_map<std::string_view, const yaml::Value*> stated;
  stated.reserve(upper.entries().size());
  for (const auto& u : upper.entries())
    if (u.key.is_string()) stated.emplace(u.key.as_string(), &u.value);
  // The fields of the table at this level.
  std::vector<const RecordFieldKeys*> here;
  for (const auto& f : table) {
    // Splits a field's path into its parent and its last key: "publish.max_count" belongs to the
    // level "publish", while "chunk_size" has no dot and belongs to the top level.
    const auto dot = f.path.rfind('.');
    if ((dot == std::string::npos ? std::string_view() : std::string_view(f.path).substr(0, dot)) == at)
      here.push_back(&f);
  }
  auto& entries = lower.entries();
  std::vector<yaml::MapEntry> kept;
  kept.reserve(entries.size());
  for (auto& e : entries) {
    if (e.key.is_string()) {
      const std::string& key = e.key.as_string();
      if (auto same = stated.find(key); same != stated.end()) {
        // The same key on both sides stays here, since the merge will settle its value; just the
        // levels below it are compared, with the path grown from "" to "publish" and so on.
        give_way(e.value, *same->second, table, at.empty() ? key : at + "." + key);
      } else {
        bool other_spelling = false;
        // With the keys chunk_size, ChunkSize and chunksize listed for one field, a lower
        // chunk_size is dropped when the upper layer states ChunkSize. A key that no field at this
        // level lists is left alone.
        for (const RecordFieldKeys* f : here) {
          if (std::find(f->keys.begin(), f->keys.end(), key) == f->keys.end()) continue;
          for (const auto& k : f->keys)
            if (k != key && stated.count(k)) other_spelling = true;
        }
        if (other_spelling) continue;
      }
    }
    // Reached by keys that are not strings, keys stated on both sides and keys with no rival
    // spelling; the kept entries stay in their old order.
    kept.push_back(std::move(e));
  }
  entries = std::move(kept);
}

}  // namespace

// Lays `upper` over `lower`. Rival spellings must go before the merge, which would let chunk_size
// and ChunkSize stand side by side and leave the reader with two values for one field. `lower` is
// taken by value because give_way edits it.
yaml::Value UnifiedConfig::layered(std::string_view plugin, yaml::Value lower, const yaml::Value& upper,
                                   bool whole) const {
  {
    // The lock ends with this block because whole_maps() below takes whole_mu_ again, and a thread
    // must not lock a shared mutex it already holds.
    std::shared_lock lk(whole_mu_);
    auto it = key_tables_.find(base::unicode_lower(plugin));
    if (it != key_tables_.end()) give_way(lower, upper, it->second, {});
  }
  return whole ? yaml::deep_merge(lower, upper, whole_maps(plugin)) : yaml::deep_merge(lower, upper);
}

yaml::Value UnifiedConfig::over_registered_default(std::string_view plugin, yaml::Value upper) const {
  auto registered = registered_default(plugin);
  // An upper value that is no mapping, such as a list or a number, is handed back unchanged, so
  // its reader gets to complain about what was really written.
  if (!registered || !upper.is_mapping()) return upper;
  return layered(plugin, std::move(*registered), upper);
}

// The layers below the store. A plugin default and a section are merged, and either may stand
// alone, but registered defaults just fill up a section that exists: with neither of the two the
// answer is none, and the plugin counts as not configured.
std::optional<yaml::Value> UnifiedConfig::file_base(std::string_view name) const {
  auto def = manager_->plugin_default(name);
  auto sec = manager_->file_plugin_section(name);
  if (def && sec) return layered(name, std::move(*def), *sec, false);
  if (def) return def;
  // A section that names some fields reads the others from the registered defaults, as a stored
  // change does: a reader that needs every member of a record finds them all.
  if (sec) return over_registered_default(name, std::move(*sec));
  // Reached with `sec` empty, so this answers none.
  return sec;
}

std::optional<yaml::Value> UnifiedConfig::store_layer(std::string_view name) const {
  // Store keys carry the lower-cased name, so "RTMP" has to be looked up as plugin.rtmp.
  auto st = load_plugin_config_from_store(base::unicode_lower(name));
  if (!st) return std::nullopt;
  log.debug("Using database config for {}", name);
  return read_at_start(name, *st);
}

yaml::Value UnifiedConfig::read_at_start(std::string_view name, const yaml::Value& stored) const {
  // The stored item holds the fields changed at run time; the others come from the lower layers.
  // A plugin with nothing in force below the store reads the change over its registered defaults.
  auto base_value = file_base(name);
  // With a default of kick_exist: true, a file max_count of 5 and a stored 7, the lower layers
  // give {5, true} and the stored item turns that into {7, true}. Overrides come last and
  // therefore win over the stored value as well.
  yaml::Value v = base_value ? layered(name, std::move(*base_value), stored) : over_registered_default(name, stored);
  apply_env_overrides(v, name, manager_->env());
  return v;
}

std::optional<yaml::Value> UnifiedConfig::read_at_start_without_store(std::string_view name) const {
  auto v = file_base(name);
  // With neither a section nor a plugin default, environment overrides do not bring a
  // configuration into being.
  if (!v) return std::nullopt;
  apply_env_overrides(*v, name, manager_->env());
  return v;
}

Result<yaml::Value, ConfigError> UnifiedConfig::file_layer_with_overrides(std::string_view name) const {
  auto v = manager_->get_plugin_config_value(name);
  // An error from the manager goes back as it is; overrides are applied to a value that was read.
  if (!v) return v;
  apply_env_overrides(v.value(), name, manager_->env());
  return v;
}

// `key` is the lower-cased name without the "plugin." prefix. No store, no item and text that does
// not parse all give none, so a broken item lets the lower layers through instead of failing the
// read.
std::optional<yaml::Value> UnifiedConfig::load_plugin_config_from_store(std::string_view key) const {
  std::shared_lock lk(store_mu_);
  if (!store_) return std::nullopt;
  auto value = store_->get("plugin." + std::string(key));
  if (!value) return std::nullopt;
  auto parsed = yaml::parse(render_store_value(*value));
  if (!parsed) return std::nullopt;
  return std::move(parsed).value();
}

std::optional<yaml::Value> UnifiedConfig::get_plugin_config(std::string_view name) const {
  // Returned as stored: neither lower layers nor environment overrides are mixed into a run-time
  // value.
  if (auto rt = runtime_config(name)) return rt;
  if (auto st = store_layer(name)) return st;
  return read_at_start_without_store(name);
}

std::type_index UnifiedConfig::type_identity() const { return std::type_index(typeid(UnifiedConfig)); }

std::optional<nlohmann::json> UnifiedConfig::config_document() const { return std::nullopt; }

void UnifiedConfig::set_section_readers(std::map<std::string, SectionReading, std::less<>> readers) {
  {
    std::unique_lock lk(whole_mu_);
    section_readers_ = std::move(readers);
  }
  std::lock_guard lk(settled_mu_);
  // Cached results are matched by their input value alone, so an unchanged section would go on
  // giving the answer of the old reader if the cache were kept.
  settled_cache_.clear();
}

namespace {

// The keys the shared publish and subscribe records are read under in a plugin's section.
const std::vector<std::string>& shared_record_keys() {
  // Built on the first call and kept; the language makes the initialisation of a local static run
  // once even when several threads arrive together.
  static const std::vector<std::string> keys = [] {
    std::vector<std::string> out;
    for (const auto& k : common_record_keys())
      if (k.path == "publish" || k.path == "subscribe") out.insert(out.end(), k.keys.begin(), k.keys.end());
    return out;
  }();
  return keys;
}

// What the stream manager's reader of the shared records says of the section (it reads them at
// the first publish or play): none when they read, or are not there.
std::optional<std::string> shared_records_complaint(const yaml::Value& section) {
  const yaml::Value& v = section.untagged();
  if (!v.is_mapping()) return std::nullopt;
  // Just the shared records are copied out, so a bad value in one of the plugin's own fields
  // cannot raise a complaint here that belongs to the plugin's reader.
  yaml::Value shared = yaml::Value::mapping();
  for (const auto& e : v.entries()) {
    const yaml::Value& key = e.key.untagged();
    if (!key.is_string()) continue;
    const auto& keys = shared_record_keys();
    if (std::find(keys.begin(), keys.end(), key.as_string()) != keys.end()) shared.set(key.as_string(), e.value);
  }
  if (shared.entries().empty()) return std::nullopt;
  auto r = CommonConfig::deserialize(shared);
  if (r) return std::nullopt;
  return r.error().message;
}

}  // namespace

// Settles `value` without touching the cache or the log, so it serves values in force as well as
// ones merely being tried. None means that no reader is known for the plugin, which callers take
// as "leave the value as it is".
std::optional<UnifiedConfig::SettledSection> UnifiedConfig::settle_section(std::string_view plugin,
                                                                           const yaml::Value& value) const {
  const std::string name = base::unicode_lower(plugin);
  SectionReading reading;
  {
    std::shared_lock lk(whole_mu_);
    auto it = section_readers_.find(name);
    if (it == section_readers_.end() || !it->second.read) return std::nullopt;
    // Copied so that the reader runs after the lock is released; the defaults are looked up under
    // the same mutex further down.
    reading = it->second;
  }
  // The shared publish and subscribe records are settled with the plugin's own fields, so that a
  // value of theirs that does not read is named at start, not at the first publish.
  const SectionReader read = [&reading](const yaml::Value& v) -> std::optional<std::string> {
    auto j = yaml::to_json(v);
    if (!j) return std::string("not a JSON value");
    // The plugin's own complaint comes first; the shared records are looked at when it has none.
    if (auto e = reading.read(*j)) return e;
    return shared_records_complaint(v);
  };
  yaml::Value defaults = yaml::Value::mapping();
  if (auto d = manager_->plugin_default(name)) defaults = std::move(*d);
  else if (auto r = registered_default(name)) defaults = std::move(*r);
  // A plugin's defaults may leave out the shared records. They are filled in from the built-in
  // CommonConfig, so that a bad value under `publish` or `subscribe` has a default to fall back
  // on; a record the defaults state is kept.
  if (defaults.untagged().is_mapping()) {
    const yaml::Value common = CommonConfig{}.serialize();
    for (const char* record : {"publish", "subscribe"})
      if (!defaults.untagged().find(record))
        if (const yaml::Value* d = common.find(record)) defaults.untagged().set(record, *d);
  }
  // Worked out before `defaults` is moved away in the next statement. There the braces evaluate
  // from left to right, so settle_fields still reads the full defaults before the move; reordering
  // the members of SettledSection would break that.
  const bool listens = reading.listens || holds_listen_address(defaults);
  return SettledSection{settle_fields(value, defaults, read, reading.options), std::move(defaults), listens};
}

// Gives the value as the plugin reads it, with defaults in place of bad values. One result is kept
// per plugin and reused while the input is equal. Two threads may settle the same value at once,
// which costs time but gives the same entry.
yaml::Value UnifiedConfig::settled(std::string_view plugin, yaml::Value value) const {
  const std::string name = base::unicode_lower(plugin);
  {
    std::lock_guard lk(settled_mu_);
    if (auto c = settled_cache_.find(name); c != settled_cache_.end() && c->second.input == value)
      return c->second.output;
  }
  auto section = settle_section(name, value);
  if (!section) return value;
  std::vector<RecordFieldKeys> table;
  {
    std::shared_lock lk(whole_mu_);
    if (auto k = key_tables_.find(name); k != key_tables_.end()) table = k->second;
  }
  Settled& result = section->settled;
  yaml::Value& defaults = section->defaults;
  // When even the defaults could not make the section readable, the value goes on as written and
  // unusable_section tells whether the plugin may start.
  yaml::Value out = result.reads ? std::move(result.value) : value;
  std::vector<Fallback> fallbacks;
  std::optional<Layers> layers;
  // Held while layers_of takes the run-time, store and table mutexes, so settled_mu_ comes first
  // in the order of locks: code that holds one of those must not call settled().
  std::lock_guard lk(settled_mu_);
  if (result.reads) {
    for (auto& f : result.fields) {
      // A key the reader takes in another spelling (ChunkSize) has its default under the field's own name.
      if (!f.in_force && !f.path.empty()) {
        // For the path {publish, MaxCount} the parent is "publish"; the table's publish.max_count
        // lists MaxCount, so the default is looked up as max_count, the first key listed.
        std::string parent;
        for (std::size_t i = 0; i + 1 < f.path.size(); ++i) parent += (i ? "." : "") + f.path[i];
        for (const auto& k : table) {
          const auto dot = k.path.rfind('.');
          if ((dot == std::string::npos ? std::string() : k.path.substr(0, dot)) != parent) continue;
          if (std::find(k.keys.begin(), k.keys.end(), f.path.back()) == k.keys.end()) continue;
          yaml::Value* at = &defaults;
          // A step that leads nowhere sets `at` to null, ends the walk and leaves in_force empty.
          for (std::size_t i = 0; at && i + 1 < f.path.size(); ++i) at = at->untagged().is_mapping() ? at->untagged().find(f.path[i]) : nullptr;
          if (at && at->untagged().is_mapping())
            if (const yaml::Value* d = at->untagged().find(k.keys.front())) f.in_force = *d;
          break;
        }
      }
      // Reading the layers again costs a full resolution, so it waits until a field did fall back
      // and is then shared by the others.
      if (!layers) layers = layers_of(name);
      Fallback fell = fallback_of(*layers, f);
      // The same bad value of a field is warned about once, however often the section is read; a
      // different bad value there makes a new key and a new warning.
      if (settled_warned_.insert(name + "\n" + f.path_text() + "\n" + yaml::emit(f.written)).second)
        log.warn("{}", settled_field_text(name, f, fell.whose()));
      fallbacks.push_back(std::move(fell));
    }
  }
  // `out` already has its own contents, so the input can be moved in as the value later calls are
  // matched against. The held names are kept just for a section that does not read.
  settled_cache_[name] = SettledCache{std::move(value),         out,
                                      result.reads ? std::vector<std::string>{} : result.held,
                                      result.reads,             result.complaint_names,
                                      section->listens,         std::move(fallbacks)};
  return out;
}

namespace {

// Why a section that settles to `held` (or does not read at all) keeps its plugin off; none when
// the plugin may start on it.
std::optional<std::string> unusable_text(const std::string& name, const std::vector<std::string>& held, bool reads,
                                         bool listens, const std::vector<std::string>& complaint_names) {
  // A held name keeps the plugin off whatever `reads` says, so callers pass an empty list when the
  // section reads. With nothing held, a section that does not read stops just a plugin that
  // listens.
  if (held.empty()) {
    if (reads || !listens) return std::nullopt;
    // Its defaults as a whole would open the listener on their address, not the file's.
    std::string named;
    // For the names a and b this builds " (`a`, `b`)": the first opens the bracket, later ones add
    // a comma, and with no names the text stays empty.
    for (const auto& n : complaint_names) named += (named.empty() ? " (`" : ", `") + n + "`";
    if (!named.empty()) named += ")";
    return fmt::format("section '{}' does not read{}, even with each value that does not read at its default, and "
                       "its defaults would listen on an address the file does not name; '{}' stays off",
                       name, named, name);
  }
  return fmt::format("the value of `{}` in section '{}' does not read, and a listen address or a secret never takes "
                     "its default; '{}' stays off",
                     held.front(), name, name);
}

}  // namespace

std::optional<std::string> UnifiedConfig::unusable_section(std::string_view plugin) const {
  // settled() is called below for the cache entry it leaves, not for its result. A plugin without
  // a section reader leaves no entry and is reported as usable.
  auto v = get_plugin_config(plugin);
  if (!v) return std::nullopt;
  (void)settled(plugin, *v);
  const std::string name = base::unicode_lower(plugin);
  std::lock_guard lk(settled_mu_);
  auto c = settled_cache_.find(name);
  if (c == settled_cache_.end()) return std::nullopt;
  return unusable_text(name, c->second.held, c->second.reads, c->second.listens, c->second.complaint_names);
}

// The same verdict for a value that need not be in force; it is settled afresh, and neither the
// cache nor the log sees it.
std::optional<std::string> UnifiedConfig::unusable_value(std::string_view plugin, const yaml::Value& value) const {
  const auto section = settle_section(plugin, value);
  if (!section) return std::nullopt;
  const Settled& r = section->settled;
  return unusable_text(base::unicode_lower(plugin), r.reads ? std::vector<std::string>{} : r.held, r.reads,
                       section->listens, r.complaint_names);
}

// None means that the plugin would stay off on this value. Without a reader, or when the section
// does not read but nothing forbids the start, the value comes back as written.
std::optional<yaml::Value> UnifiedConfig::as_started(std::string_view plugin, const yaml::Value& value) const {
  auto section = settle_section(plugin, value);
  if (!section) return value;
  Settled& r = section->settled;
  if (unusable_text(base::unicode_lower(plugin), r.reads ? std::vector<std::string>{} : r.held, r.reads,
                    section->listens, r.complaint_names))
    return std::nullopt;
  return r.reads ? std::move(r.value) : value;
}

std::optional<yaml::Value> UnifiedConfig::settled_record(std::string_view section, std::string_view record,
                                                         const yaml::Value& value, const yaml::Value& defaults,
                                                         const SectionReader& read) const {
  const std::string name = base::unicode_lower(section);
  // The line break keeps section and record apart: "a" with "bc" and "ab" with "c" would otherwise
  // share one entry.
  const std::string key = name + "\n" + std::string(record);
  {
    std::lock_guard lk(settled_mu_);
    // Just the input is compared, so a caller must pass the same defaults and the same reader each
    // time for one record. A record that did not read is remembered too, as none.
    if (auto c = settled_records_.find(key); c != settled_records_.end() && c->second.input == value) return c->second.output;
  }
  auto result = settle_fields(value, defaults, read);
  std::optional<yaml::Value> out;
  std::lock_guard lk(settled_mu_);
  if (result.reads) {
    std::optional<Layers> layers;
    for (const auto& f : result.fields) {
      if (!settled_warned_.insert(name + "\n" + f.path_text() + "\n" + yaml::emit(f.written)).second) continue;
      if (!layers) layers = layers_of(name);
      log.warn("{}", settled_field_text(name, f, fallback_of(*layers, f).whose()));
    }
    out = std::move(result.value);
  }
  settled_records_[key] = SettledRecord{value, out};
  return out;
}

namespace {

// The value at `path` of `root`, keys taken whole, looking through tags.
const yaml::Value* value_at(const yaml::Value& root, const std::vector<std::string>& path) {
  // An empty path gives the root itself. A key that is present with a null value gives a pointer
  // to that null, so a layer that writes null still counts as stating the field.
  const yaml::Value* v = &root;
  for (const auto& k : path) {
    const yaml::Value& u = v->untagged();
    if (!u.is_mapping()) return nullptr;
    v = u.find(k);
    if (!v) return nullptr;
  }
  return v;
}

// Whether the keys of `a` lead to `b` or into it (environment paths are matched without case).
bool leads_to(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  // {publish} leads to {publish, max_count} but not the other way round; a longer path cannot lead
  // to a shorter one.
  if (a.size() > b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (base::unicode_lower(a[i]) != base::unicode_lower(b[i])) return false;
  return true;
}

}  // namespace

std::string UnifiedConfig::Fallback::path_text() const {
  std::string out;
  for (const auto& k : path) out += (out.empty() ? "" : ".") + k;
  return out;
}

std::string UnifiedConfig::Fallback::whose() const {
  if (layer == "environment") return variable ? fmt::format("the environment's ({})", *variable) : "the environment's";
  // Empty for a value no layer above the defaults stated, so the log text has no owner to name.
  if (layer == "defaults") return {};
  return "the " + layer + "'s";
}

std::string UnifiedConfig::Fallback::unread_text() const {
  std::string text;
  const yaml::Value& w = written.untagged();
  // Tested before any text is taken, so a secret's value is replaced whatever its type or layer.
  if (!path.empty() && is_secret_field(path.back())) {
    text = "****";
  } else if (given) {
    // A variable's own text, not the value it was typed into ("[1,2]", not a list of texts).
    text = *given;
  } else if (w.is_string()) {
    text = w.as_string();
  } else if (auto j = yaml::to_json(written)) {
    // With the library's default handler, dump throws on text that is not valid UTF-8; replacing
    // the bad bytes keeps a broken value printable.
    text = j->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } else {
    text = yaml::emit(written);
    while (!text.empty() && text.back() == '\n') text.pop_back();
  }
  // A URL's password or signed arguments never reach a view; a long text is shown by its start.
  text = base::mask_value_secrets(text);
  if (constexpr std::size_t kShown = 256; text.size() > kShown) {
    // Steps back over UTF-8 continuation bytes so that no character is cut in two: if a three-byte
    // character starts at byte 255, byte 256 is a continuation, the cut moves to 255 and the
    // character is left out whole. The masking above comes first, as a cut could split the very
    // text it has to recognise.
    std::size_t cut = kShown;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text = text.substr(0, cut) + "…";
  }
  if (layer == "environment" && variable) return fmt::format("the environment's `{}` does not read ({})", text, *variable);
  if (layer == "defaults") return fmt::format("the value `{}` does not read", text);
  return fmt::format("the {}'s `{}` does not read", layer, text);
}

// Follows the steps of read_at_start while keeping the layers apart. The two have to change
// together, or a bad value would be blamed on a layer it did not come from.
UnifiedConfig::Layers UnifiedConfig::layers_of(std::string_view plugin) const {
  Layers out;
  const std::string name = base::unicode_lower(plugin);
  out.runtime = runtime_config(name).has_value();
  if (out.runtime) return out;
  // The layers below the environment's overrides, as a start reads them.
  out.item = load_plugin_config_from_store(name);
  // `below` is built so that the overrides are applied to what a start would give them; what is
  // kept is the list of those that took effect.
  yaml::Value below = yaml::Value::mapping();
  if (auto base_value = file_base(name)) below = std::move(*base_value);
  if (out.item)
    below = below.is_mapping() && !below.entries().empty() ? layered(name, std::move(below), *out.item)
                                                           : over_registered_default(name, *out.item);
  out.env = apply_env_overrides(below, name, manager_->env());
  out.file = manager_->file_plugin_section(name);
  return out;
}

// Asks the layers from the top down, in the order in which they win. If none of them states the
// path, the layer keeps its initial value.
UnifiedConfig::Fallback UnifiedConfig::Layers::attribute(const std::vector<std::string>& path) const {
  Fallback out;
  out.path = path;
  if (runtime) {
    out.layer = "run-time change";
    return out;
  }
  for (const auto& applied : env) {
    // Either path may be the longer one: a variable can set the whole of `publish` when max_count
    // in it is bad, or set just max_count when `publish` as a whole does not read.
    if (leads_to(applied.path, path) || leads_to(path, applied.path)) {
      out.layer = "environment";
      out.variable = applied.variable;
      out.given = applied.text;
      return out;
    }
  }
  if (item && value_at(*item, path)) out.layer = "database";
  else if (file && value_at(*file, path)) out.layer = "file";
  return out;
}

UnifiedConfig::Fallback UnifiedConfig::fallback_of(const Layers& layers, const SettledField& field) {
  Fallback out = layers.attribute(field.path);
  out.written = field.written;
  out.in_force = field.in_force;
  return out;
}

UnifiedConfig::Fallback UnifiedConfig::layer_of(std::string_view plugin, const std::vector<std::string>& path) const {
  return layers_of(plugin).attribute(path);
}

std::optional<yaml::Value> UnifiedConfig::settled_plugin_config(std::string_view name) const {
  auto v = get_plugin_config(name);
  if (!v) return std::nullopt;
  return settled(name, std::move(*v));
}

std::vector<UnifiedConfig::Fallback> UnifiedConfig::fallbacks(std::string_view name) const {
  auto v = get_plugin_config(name);
  if (!v) return {};
  // The copy is taken before the value is moved. Another thread may settle a different value in
  // between, and then the entry's fallbacks would belong to that one; the comparison below answers
  // with an empty list instead.
  yaml::Value input = *v;
  (void)settled(name, std::move(*v));
  std::lock_guard lk(settled_mu_);
  auto c = settled_cache_.find(base::unicode_lower(name));
  if (c == settled_cache_.end() || !(c->second.input == input)) return {};
  return c->second.fallbacks;
}

std::optional<nlohmann::json> UnifiedConfig::get_plugin_config_json(std::string_view plugin) const {
  auto v = get_plugin_config(plugin);
  if (!v) return std::nullopt;
  v = settled(plugin, std::move(*v));
  auto j = yaml::to_json(*v);
  // A value with no JSON form, such as one holding a tag, gives no answer at all instead of a
  // partial one.
  if (!j) return std::nullopt;
  if (j->is_object()) {
    GlobalConfig g = manager_->snapshot_global_config();
    const std::pair<const char*, const std::string*> fields[] = {{"public_ip", &g.common.public_ip},
                                                                 {"public_ipv6", &g.common.public_ipv6}};
    for (const auto& [k, global_value] : fields) {
      auto it = j->find(k);
      bool missing = it == j->end() || !it->is_string() || it->get_ref<const std::string&>().empty();
      if (missing && !global_value->empty()) (*j)[k] = *global_value;
    }
  }
  return j;
}

bool UnifiedConfig::is_plugin_enabled(std::string_view plugin) const { return manager_->is_plugin_enabled(plugin); }

CorsSettings UnifiedConfig::cors_settings() const {
  // Switch and origins are taken from one snapshot, so a change of the global section in between
  // cannot pair the old switch with new origins.
  GlobalConfig g = manager_->snapshot_global_config();
  return CorsSettings{g.common.http.cors, g.common.http.cors_origins};
}

// The any holds a plain pointer and owns nothing: it is good for as long as this object lives, and
// has to be cast back to UnifiedConfig*.
std::any UnifiedConfig::as_any() { return std::any(this); }

}  // namespace ostrivel::config
