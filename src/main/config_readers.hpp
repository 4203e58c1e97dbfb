#pragma once
// The section reader of every built plugin, used to check a configuration change before it is
// stored, and the fields each plugin applies while it runs.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "config/unified.hpp"
#include "config_store/update.hpp"
#include "main/schema_fields.hpp"

namespace ostrivel::main_app {

std::shared_ptr<const config_store::PluginConfigReaders> plugin_config_readers();
// What each plugin's section is read with before it reaches the plugin: a value its reader refuses
// takes its default alone.
std::map<std::string, config::UnifiedConfig::SectionReading, std::less<>> plugin_section_readers();

// The keys of the shared publish and subscribe sections' readers, by the field's place.
const sdk::config::KeyTable& shared_section_keys();
// The keys of the global section's reader.
const sdk::config::KeyTable& global_section_keys();
// The key tables that judge the section of `plugin` (lower case): its reader's and the shared ones.
ReaderKeys reader_keys(const config_store::PluginConfigReaders& readers, const std::string& plugin);
// The key tables of every plugin in the form the layers of the configuration are merged by
// (config::UnifiedConfig::set_key_tables): its reader's and the shared sections'.
std::map<std::string, std::vector<config::RecordFieldKeys>, std::less<>> plugin_key_tables();
// The keys of those tables as the centre's schema record shows them: by the field's place, every
// key the reader takes for it, its own name first ({"chunk_size": ["chunk_size", "ChunkSize", ...]}).
// The shared sections' keys are shown where the record (`schema`, its JSON) has the section.
nlohmann::json reader_keys_json(const config_store::PluginConfigReaders& readers, const std::string& plugin,
                                const nlohmann::json& schema);

// The fields each plugin's schema shows that nothing in this server reads (dotted paths): a save
// stores them and says so, never that they take effect.
const std::map<std::string, std::vector<std::string>, std::less<>>& plugin_unread_fields();

}  // namespace ostrivel::main_app
