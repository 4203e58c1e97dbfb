#include "alsa/plugin.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>

#include <fmt/format.h>

#include "base/async/cancellation.hpp"
#include "base/log.hpp"
#include "codec/media_error.hpp"
#include "config/loader.hpp"

namespace plugin_alsa {
namespace {

namespace asio = boost::asio;
using ostrivel::Err;
using ostrivel::codec::MediaError;
using ostrivel::sdk::PluginResult;
using ostrivel::sdk::PluginState;
const ostrivel::Logger log{"plugin_alsa::plugin"};

AlsaError invalid(std::string t) { return {AlsaError::Kind::InvalidParameter, std::move(t)}; }

}  // namespace

ostrivel::Result<void, AlsaError> validate_device_config(const DeviceConfig& c) {
  if (c.name.empty() || c.device.empty()) return Err{invalid("Device name cannot be empty")};
  if (c.channels < 1 || c.channels > 32) return Err{invalid("Channels must be between 1 and 32")};
  if (c.sample_rate < 8000 || c.sample_rate > 192000) return Err{invalid("Sample rate must be between 8000 and 192000")};
  if (c.volume > 100) return Err{invalid("Volume must be between 0 and 100")};
  if (parse_sample_format(c.format) == SampleFormat::Invalid)
    return Err{AlsaError{AlsaError::Kind::UnsupportedFormat, c.format}};
  std::string t = c.type;
  std::transform(t.begin(), t.end(), t.begin(), [](unsigned char x) { return static_cast<char>(std::tolower(x)); });
  if (t != "capture" && t != "playback" && t != "duplex")
    return Err{invalid("Device type must be 'capture', 'playback', or 'duplex'")};
  return {};
}

AlsaPlugin::AlsaPlugin() : io_(ostrivel::sdk::system_device_io()) {}

ostrivel::sdk::PluginMetadata AlsaPlugin::metadata() const {
  return {"alsa", "6.0.0", "ALSA audio device capture and playback plugin for Linux", "Ostrivel"};
}

PluginState AlsaPlugin::state() const {
  return running_.load() ? PluginState::Running : static_cast<PluginState>(state_.load());
}

asio::awaitable<PluginResult> AlsaPlugin::init(std::shared_ptr<ostrivel::sdk::StreamManager> manager,
                                               std::shared_ptr<ostrivel::config::ConfigLoader> config) {
  log.info("ALSA plugin initializing");
  if (config) {
    if (auto j = config->get_plugin_config_json("alsa")) {
      if (auto c = read_alsa_config(*j)) config_ = std::move(*c);
      else log.warn("ALSA configuration not readable ({}), keeping the previous one", c.error());
    }
  }
  stream_manager_ = std::move(manager);
  state_.store(static_cast<std::uint32_t>(config_.enable ? PluginState::Initialized : PluginState::Disabled));
  log.info("ALSA plugin initialized: enable={}", config_.enable);
  co_return PluginResult{};
}

std::vector<std::string> AlsaPlugin::detect_devices() {
  std::vector<std::string> out;
  for (const auto& n : io_->list_dir("/dev/snd")) {
    if (n.size() >= 4 && n.rfind("pcmC", 0) == 0 && (n.back() == 'p' || n.back() == 'c')) out.push_back("/dev/snd/" + n);
  }
  log.debug("Found {} ALSA devices", out.size());
  for (const auto& p : out) log.debug("ALSA device: {}", p);
  return out;
}

PluginResult AlsaPlugin::add_device(DeviceConfig c) {
  if (auto v = validate_device_config(c); !v) return Err{MediaError::config(v.error().to_string())};
  std::lock_guard lock(mu_);
  if (devices_.count(c.name)) return Err{MediaError::internal(fmt::format("Device '{}' already exists", c.name))};
  log.info("ALSA device '{}' added", c.name);
  const auto name = c.name;
  auto status = std::make_shared<SharedAlsaDeviceStatus>(AlsaDeviceStatus::of(c));
  devices_[name] = Entry{std::move(c), nullptr, std::move(status)};
  return {};
}

PluginResult AlsaPlugin::start_device(const std::string& name, const asio::any_io_executor& ex) {
  std::lock_guard lock(mu_);
  auto it = devices_.find(name);
  if (it == devices_.end()) return Err{MediaError::internal(fmt::format("Device '{}' not found", name))};
  if (it->second.task && it->second.task->running()) return {};
  auto task = std::make_shared<AlsaTask>(io_, it->second.config, stream_manager_, it->second.status);
  task->start(ex);
  it->second.task = std::move(task);
  log.info("ALSA device '{}' started", name);
  return {};
}

std::shared_ptr<AlsaTask> AlsaPlugin::task(const std::string& name) {
  std::lock_guard lock(mu_);
  auto it = devices_.find(name);
  return it == devices_.end() ? nullptr : it->second.task;
}

std::optional<AlsaDeviceStatus> AlsaPlugin::device_status(const std::string& name) const {
  std::lock_guard lock(mu_);
  auto it = devices_.find(name);
  if (it == devices_.end()) return std::nullopt;
  return it->second.status->snapshot();
}

asio::awaitable<PluginResult> AlsaPlugin::start(ostrivel::async::CancellationToken) {
  if (running_.exchange(true)) co_return PluginResult{};
  log.info("Starting ALSA plugin");
  auto ex = co_await asio::this_coro::executor;
  if (config_.auto_detect) detect_devices();
  for (const auto& c : config_.devices)
    if (auto r = add_device(c); !r) log.error("Failed to add device '{}': {}", c.name, r.error().to_string());
  for (const auto& c : config_.devices)
    if (auto r = start_device(c.name, ex); !r) log.error("Failed to start device '{}': {}", c.name, r.error().to_string());
  state_.store(static_cast<std::uint32_t>(PluginState::Running));
  log.info("ALSA plugin started");
  co_return PluginResult{};
}

asio::awaitable<PluginResult> AlsaPlugin::stop() {
  std::vector<std::pair<std::string, std::shared_ptr<AlsaTask>>> tasks;
  {
    std::lock_guard lock(mu_);
    for (auto& [name, e] : devices_) tasks.emplace_back(name, e.task);
  }
  for (auto& [name, t] : tasks) {
    if (t) co_await t->stop();
    log.info("ALSA device '{}' stopped", name);
  }
  running_.store(false);
  state_.store(static_cast<std::uint32_t>(PluginState::Stopped));
  log.info("ALSA plugin stopped");
  co_return PluginResult{};
}

}  // namespace plugin_alsa
