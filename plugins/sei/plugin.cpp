/*
 * Gives the SEI plugin its metadata, lifecycle steps and configuration schema. The steps only log
 * and report success, sharing no state, while the schema is built apart from any plugin object.
 */
#include "sei/plugin.hpp"

#include <nlohmann/json.hpp>

#include "base/async/cancellation.hpp"
#include "base/log.hpp"
#include "codec/media_error.hpp"

namespace plugin_sei {
namespace {

using ostrivel::sdk::PluginResult;
const ostrivel::Logger log{"plugin_sei::plugin"};

}  // namespace

ostrivel::sdk::PluginMetadata SeiPlugin::metadata() const {
  return {"sei", "6.0.0", "SEI data insertion plugin", "Ostrivel"};
}

// Both arguments are ignored, so null pointers are fine here.
boost::asio::awaitable<PluginResult> SeiPlugin::init(std::shared_ptr<ostrivel::sdk::StreamManager>,
                                                    std::shared_ptr<ostrivel::config::ConfigLoader>) {
  log.info("SEI plugin initialized");
  co_return PluginResult{};
}

boost::asio::awaitable<PluginResult> SeiPlugin::start(ostrivel::async::CancellationToken) {
  log.info("SEI plugin started");
  co_return PluginResult{};
}

boost::asio::awaitable<PluginResult> SeiPlugin::stop() {
  log.info("SEI plugin stopped");
  co_return PluginResult{};
}

// Defaults come from a default-constructed SeiConfig, so changing a default in the struct changes
// both the field and the defaults object. A new setting has to be added by hand to the fields, the
// group and the defaults.
ostrivel::sdk::config::PluginSchemaRecord sei_config_schema() {
  using ostrivel::sdk::config::FieldType;
  const SeiConfig d;
  ostrivel::sdk::config::PluginSchemaRecord r;
  // This is the version of the schema, separate from the plugin version in metadata().
  r.version = "0.2.0";
  r.title = "SEI Plugin Configuration";
  r.description = "SEI (Supplemental Enhancement Information) injection plugin";
  auto field = [](const char* name, const char* label, const char* description, bool v) {
    return ostrivel::sdk::config::labelled_field(name, FieldType::boolean(), label, description, v);
  };
  r.fields = {field("enable", "Enable", "Enable plugin", d.enable),
              field("insert_on_idr", "Insert On IDR", "Insert SEI on every IDR frame", d.insert_on_idr),
              field("insert_on_every_frame", "Insert On Every Frame", "Insert SEI on every frame", d.insert_on_every_frame)};
  r.groups = std::vector<ostrivel::sdk::config::SchemaGroup>{
      {"specific", "专属配置", std::nullopt, {"enable", "insert_on_idr", "insert_on_every_frame"}}};
  // default_sei_type appears here alone: it has a default but no field and no place in the group.
  r.defaults = nlohmann::json{{"enable", d.enable},
                              {"default_sei_type", d.default_sei_type},
                              {"insert_on_idr", d.insert_on_idr},
                              {"insert_on_every_frame", d.insert_on_every_frame}};
  return r;
}

}  // namespace plugin_sei
