#pragma once
// The fields a configuration names that its plugin's schema does not have: a save refuses them
// and start-up names them, so that a misspelt key is never taken silently.
#include <cstddef>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "sdk/config/key_table.hpp"
#include "sdk/config/schema.hpp"

namespace ostrivel::main_app {

// The key tables of the readers that read a section: the plugin's own and that of shared records
// (the publish and subscribe sections, read by the common record's reader), whose keys count only
// where the schema has the section. Every field a table lists is known.
struct ReaderKeys {
  const sdk::config::KeyTable* own = nullptr;
  const sdk::config::KeyTable* shared = nullptr;
};

// The keys of `config` (paths joined by '.', in the order met) that neither a field of the schema,
// the plugin's registered defaults (`defaults`, an object or null) nor its reader's key table name.
// Keys match exactly, case included: a field is known by its own name and by the other keys its
// reader's table lists, and `enable` is known in every section. The elements of a list and the entries of a map whose items are
// objects of known members are judged member by member ("role[0].x", "rules.<key>.x"); what lies
// under any other map, list or object field without members is the user's own (named entries,
// rules by key) and is not judged.
std::vector<std::string> unknown_schema_fields(const sdk::config::PluginSchemaRecord& record,
                                               const nlohmann::json& config,
                                               const nlohmann::json& defaults = nullptr,
                                               const ReaderKeys& keys = {});

// Refuses a change naming a field the schema does not have; the error names every such field.
Result<void, std::string> refuse_unknown_fields(const sdk::config::PluginSchemaRecord& record,
                                                const nlohmann::json& fields,
                                                const nlohmann::json& defaults = nullptr,
                                               const ReaderKeys& keys = {});

// What a plugin's stored configuration may hold (its JSON text): the named entries of a map and
// the user's own values under it are kept, but a save is not a way to store megabytes.
inline constexpr std::size_t kMaxStoredConfigBytes = 256 * 1024;
// The unknown fields a refusal names by name; the rest it counts.
inline constexpr std::size_t kMaxNamedUnknownFields = 20;

// Refuses a save after which the plugin's stored configuration (`after`: the stored changes with
// this one laid over them) would hold more than kMaxStoredConfigBytes.
Result<void, std::string> refuse_oversized_config(const nlohmann::json& after);

// Configurations stored under names no plugin has (kept for a plugin a later build may bring):
// each is bounded in size, and their number is bounded too, so that saves under ever new names
// cannot grow the store without end.
inline constexpr std::size_t kMaxStrayConfigs = 64;

// Refuses a save under `plugin` (a name no plugin has) when it is not one of `stray_stored` (the
// names no plugin has that the store holds) and the store already holds kMaxStrayConfigs of them.
Result<void, std::string> refuse_stray_config(const std::string& plugin, const std::set<std::string>& stray_stored);

}  // namespace ostrivel::main_app
