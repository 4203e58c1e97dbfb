#pragma once
// The configuration centre's shared state: the configuration road (unified configuration, store,
// change applier), the schema record of every plugin in its JSON form, and the plugins' built-in
// defaults for the provenance view.
#include <nlohmann/json.hpp>

#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "config_store/provenance.hpp"
#include "config_store/update.hpp"

namespace ostrivel::http {

class ConfigCenterState {
 public:
  ConfigCenterState(config_store::ConfigRoad road, config_store::StructDefaultLookup struct_defaults)
      : road_(std::move(road)), struct_defaults_(std::move(struct_defaults)) {}

  void put_schema(const std::string& name, nlohmann::json record);
  std::optional<nlohmann::json> schema_for(const std::string& name) const;
  // Schema names and configured plugin names, once each, in byte order.
  std::vector<std::string> plugin_names() const;

  const config_store::ConfigRoad& road() const { return road_; }
  const std::shared_ptr<config::UnifiedConfig>& unified() const { return road_.unified; }
  const config_store::StructDefaultLookup& struct_defaults() const { return struct_defaults_; }
  bool has_database() const { return static_cast<bool>(road_.store); }
  std::string dsn() const { return road_.store ? road_.store->dsn : std::string(); }

 private:
  config_store::ConfigRoad road_;
  config_store::StructDefaultLookup struct_defaults_;
  mutable std::shared_mutex mu_;
  std::map<std::string, nlohmann::json> schemas_;
};

// Each field's "default" by its "name" (nested fields are not descended into).
nlohmann::json extract_schema_defaults(const nlohmann::json& record);

// The global configuration as JSON, every secret masked ("****" when set, empty when not; the
// database address keeps all but its password).
nlohmann::json global_config_json(const config::GlobalConfig& g);
// The schema record of the global configuration, with the current values as defaults.
nlohmann::json global_schema_record(const config::GlobalConfig& g);

}  // namespace ostrivel::http
