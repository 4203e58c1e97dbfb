#pragma once
// The customer-service plugin: a session for each room of the type customer_service, whose first
// joiner becomes its agent and whose agent's leaving (or the room's end) closes it; sessions are
// kept in cs_sessions and served under /customer-service.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "customer_service/session.hpp"
#include "sdk/config/key_table.hpp"
#include "sdk/plugin/plugin.hpp"
#include "sdk/services/room_api.hpp"

namespace plugin_customer_service {

struct CustomerServiceConfig {
  std::uint64_t max_sessions = 1000;
  std::uint64_t session_timeout_secs = 3600;
  bool auto_record = false;
  std::string recording_dir = "/tmp/cs-recordings";
};

// All four settings from an object (every key present, once) or a four-element array; none
// when the value does not fit.
std::optional<CustomerServiceConfig> read_config(const nlohmann::json& v);
// The keys read_config reads under (besides `enable`, which the core reads).
const ostrivel::sdk::config::KeyTable& config_keys();

// The four room hooks, sharing the plugin's session manager.
class CsRoomHooks final : public ostrivel::sdk::RoomCallbacks {
 public:
  explicit CsRoomHooks(std::shared_ptr<CsSessionManager> m) : manager_(std::move(m)) {}
  boost::asio::awaitable<void> on_room_created(ostrivel::sdk::RoomSnapshot room) override;
  boost::asio::awaitable<void> on_room_destroyed(ostrivel::sdk::RoomSnapshot room) override;
  boost::asio::awaitable<void> on_user_joined(ostrivel::sdk::RoomSnapshot room, ostrivel::sdk::RoomMemberInfo user) override;
  boost::asio::awaitable<void> on_user_left(ostrivel::sdk::RoomSnapshot room, ostrivel::sdk::RoomMemberInfo user) override;

 private:
  std::shared_ptr<CsSessionManager> manager_;
};

class CustomerServicePlugin final : public ostrivel::sdk::Plugin {
 public:
  CustomerServicePlugin() = default;
  ostrivel::sdk::PluginMetadata metadata() const override;
  std::string_view name() const override { return "customer-service"; }
  ostrivel::sdk::PluginState state() const override { return state_; }
  boost::asio::awaitable<ostrivel::sdk::PluginResult> init(std::shared_ptr<ostrivel::sdk::StreamManager> manager,
                                                           std::shared_ptr<ostrivel::config::ConfigLoader> config) override;
  boost::asio::awaitable<ostrivel::sdk::PluginResult> start(ostrivel::async::CancellationToken token) override;
  boost::asio::awaitable<ostrivel::sdk::PluginResult> stop() override;
  void set_engine_context(ostrivel::sdk::EngineContext context) override;
  std::vector<ostrivel::sdk::PluginRoute> routes() override;

  const CustomerServiceConfig& config() const { return config_; }
  const std::shared_ptr<CsSessionManager>& manager() const { return manager_; }

 private:
  CustomerServiceConfig config_;
  std::shared_ptr<CsSessionManager> manager_ = std::make_shared<CsSessionManager>();
  std::optional<ostrivel::sdk::EngineContext> context_;
  ostrivel::sdk::PluginState state_ = ostrivel::sdk::PluginState::Created;
};

}  // namespace plugin_customer_service
