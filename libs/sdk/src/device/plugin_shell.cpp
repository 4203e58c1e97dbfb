/*
 * Runs the lifecycle common to device plugins and leaves the devices themselves to start_devices()
 * and stop_devices(). initialize() adopts the configuration and settles the idle state, then
 * start() and stop() switch the atomic running_ flag around the device work. state() puts that
 * flag ahead of the stored state.
 */
#include "sdk/device/plugin_shell.hpp"

#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include "base/async/cancellation.hpp"

namespace ostrivel::sdk {

namespace asio = boost::asio;

DevicePluginCore::DevicePluginCore(const Logger& log, Texts texts, std::shared_ptr<DeviceIo> io)
    : log_(log), texts_(texts), io_(std::move(io)) {}

PluginState DevicePluginCore::state() const {
  return running_.load() ? PluginState::Running : static_cast<PluginState>(state_.load());
}

PluginResult DevicePluginCore::initialize(std::shared_ptr<StreamManager> manager,
                                          const std::function<std::optional<nlohmann::json>()>& section) {
  log_.info("{}", texts_.initializing);
  if (auto j = section()) {
    // A section that cannot be adopted is only logged, and initialization still succeeds. Adoption
    // comes before is_enabled() is asked, so the state below follows the new configuration.
    if (auto e = adopt_section(*j))
      log_.warn("{} configuration not readable ({}), keeping the previous one", texts_.label, *e);
  }
  stream_manager_ = std::move(manager);
  state_.store(static_cast<std::uint32_t>(is_enabled() ? PluginState::Initialized : PluginState::Disabled));
  log_.info("{} plugin initialized: enable={}", texts_.label, is_enabled());
  return {};
}

asio::awaitable<PluginResult> DevicePluginCore::start(async::CancellationToken) {
  // The exchange lets one caller through; a second start() returns success without touching the
  // devices.
  if (running_.exchange(true)) co_return PluginResult{};
  log_.info("Starting {} plugin", texts_.label);
  const auto executor = co_await asio::this_coro::executor;
  start_devices(executor);
  state_.store(static_cast<std::uint32_t>(PluginState::Running));
  log_.info("{} plugin started", texts_.label);
  co_return PluginResult{};
}

asio::awaitable<PluginResult> DevicePluginCore::stop() {
  // running_ is cleared only once this has finished, so a start() arriving meanwhile cannot start
  // devices over ones still being stopped.
  co_await stop_devices();
  running_.store(false);
  state_.store(static_cast<std::uint32_t>(PluginState::Stopped));
  log_.info("{} plugin stopped", texts_.label);
  co_return PluginResult{};
}

codec::MediaError DevicePluginCore::device_exists(const std::string& name) {
  return codec::MediaError::internal(fmt::format("Device '{}' already exists", name));
}

codec::MediaError DevicePluginCore::device_not_found(const std::string& name) {
  return codec::MediaError::internal(fmt::format("Device '{}' not found", name));
}

}  // namespace ostrivel::sdk
