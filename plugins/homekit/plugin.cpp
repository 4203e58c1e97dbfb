#include "homekit/plugin.hpp"

#include <sys/random.h>

#include <array>
#include <cstdint>

#include <fmt/format.h>

#include "base/async/cancellation.hpp"
#include "base/log.hpp"
#include "codec/media_error.hpp"
#include "config/loader.hpp"

namespace plugin_homekit {
namespace {

namespace asio = boost::asio;
using ostrivel::Err;
using ostrivel::codec::MediaError;
using ostrivel::sdk::PluginResult;
using ostrivel::sdk::PluginState;
const ostrivel::Logger log{"plugin_homekit::plugin"};

void set_state(std::atomic<std::uint32_t>& s, PluginState v) { s.store(static_cast<std::uint32_t>(v)); }

}  // namespace

std::string random_uuid() {
  std::array<std::uint8_t, 16> b{};
  std::size_t got = 0;
  while (got < b.size()) {
    const auto n = ::getrandom(b.data() + got, b.size() - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  std::string s;
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
    s += fmt::format("{:02x}", b[i]);
  }
  return s;
}

ostrivel::sdk::PluginMetadata HomeKitPlugin::metadata() const {
  return {"homekit", "6.0.0", "HomeKit camera integration plugin (Framework Only - Pending Legal Evaluation)",
          "Ostrivel"};
}

asio::awaitable<PluginResult> HomeKitPlugin::init(std::shared_ptr<ostrivel::sdk::StreamManager> manager,
                                                  std::shared_ptr<ostrivel::config::ConfigLoader> config) {
  if (config) {
    if (auto j = config->get_plugin_config_json("homekit")) {
      if (auto c = read_homekit_config(*j)) config_ = std::move(*c);
      else log.warn("HomeKit configuration not readable ({}), keeping the previous one", c.error());
    }
  }
  if (!config_.enable) {
    set_state(state_, PluginState::Disabled);
    co_return PluginResult{};
  }
  log.info("Initializing HomeKit plugin");
  stream_manager_ = std::move(manager);
  if (config_.discovery.enabled) {
    discovery_ = config_.discovery;
    log.info("Discovery service enabled (interval: {}s)", config_.discovery.interval);
  }
  for (const auto& d : config_.devices) {
    auto r = add_device(d.accessory_id ? *d.accessory_id : random_uuid(), d);
    if (!r) co_return r;
  }
  log.info("HomeKit plugin initialized with {} devices", config_.devices.size());
  set_state(state_, PluginState::Initialized);
  co_return PluginResult{};
}

PluginResult HomeKitPlugin::add_device(std::string id, DeviceConfig config) {
  std::lock_guard lock(mu_);
  if (devices_.count(id)) return Err{MediaError::internal("Device already exists: " + id)};
  devices_[id] = HomeKitDevice{id, std::move(config)};
  return {};
}

std::size_t HomeKitPlugin::device_count() {
  std::lock_guard lock(mu_);
  return devices_.size();
}

asio::awaitable<PluginResult> HomeKitPlugin::start(ostrivel::async::CancellationToken) {
  if (!config_.enable) co_return Err{MediaError::internal("HomeKit plugin is disabled")};
  log.info("Starting HomeKit plugin");
  set_state(state_, PluginState::Running);
  log.warn("HomeKit plugin started in framework mode - Full implementation pending legal evaluation");
  co_return PluginResult{};
}

asio::awaitable<PluginResult> HomeKitPlugin::stop() {
  log.info("Stopping HomeKit plugin");
  {
    std::lock_guard lock(mu_);
    devices_.clear();
  }
  set_state(state_, PluginState::Stopped);
  log.info("HomeKit plugin stopped");
  co_return PluginResult{};
}

ostrivel::sdk::config::PluginSchemaRecord homekit_config_schema() {
  using ostrivel::sdk::config::ConfigFieldSchema;
  using ostrivel::sdk::config::FieldType;
  const HomeKitConfig d;
  ostrivel::sdk::config::PluginSchemaRecord r;
  r.version = "0.2.0";
  r.title = "HomeKit Plugin Configuration";
  r.description = "Apple HomeKit integration plugin";
  const auto field = ostrivel::sdk::config::labelled_field;
  r.fields = {
      field("enable", FieldType::boolean(), "Enable", "Enable/disable HomeKit plugin", d.enable),
      field("preferred_codec", FieldType::string(), "Preferred Codec", "Default codec preference", d.preferred_codec),
  };
  r.groups = std::vector<ostrivel::sdk::config::SchemaGroup>{
      {"specific", "专属配置", std::nullopt, {"enable", "preferred_codec"}}};
  r.defaults = defaults_json(d);
  return r;
}

}  // namespace plugin_homekit
