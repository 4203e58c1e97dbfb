#include "v4l2/plugin.hpp"

#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include "base/async/cancellation.hpp"
#include "base/log.hpp"
#include "codec/media_error.hpp"
#include "config/loader.hpp"
#include "sdk/services/stream_manager.hpp"

namespace plugin_v4l2 {
namespace {

namespace asio = boost::asio;
using ostrivel::Err;
using ostrivel::codec::MediaError;
using ostrivel::sdk::PluginResult;
using ostrivel::sdk::PluginState;
const ostrivel::Logger log{"plugin_v4l2::plugin"};

MediaError config_error(V4l2Error e) { return MediaError::config(e.to_string()); }
V4l2Error invalid(std::string t) { return V4l2Error{V4l2Error::Kind::InvalidParameter, std::move(t)}; }

}  // namespace

V4l2Plugin::V4l2Plugin() : io_(system_device_io()) {}

ostrivel::sdk::PluginMetadata V4l2Plugin::metadata() const {
  return {"v4l2", "6.0.0", "V4L2 device capture plugin for Linux", "Ostrivel"};
}

PluginState V4l2Plugin::state() const {
  return running_.load() ? PluginState::Running : static_cast<PluginState>(state_.load());
}

asio::awaitable<PluginResult> V4l2Plugin::init(std::shared_ptr<ostrivel::sdk::StreamManager> manager,
                                               std::shared_ptr<ostrivel::config::ConfigLoader> config) {
  log.info("Initializing V4L2 plugin");
  if (config) {
    if (auto j = config->get_plugin_config_json("v4l2")) {
      if (auto c = read_v4l2_config(*j)) config_ = std::move(*c);
      else log.warn("V4L2 configuration not readable ({}), keeping the previous one", c.error());
    }
  }
  stream_manager_ = std::move(manager);
  state_.store(static_cast<std::uint32_t>(config_.enable ? PluginState::Initialized : PluginState::Disabled));
  log.info("V4L2 plugin initialized: enable={}", config_.enable);
  co_return PluginResult{};
}

std::vector<V4l2DeviceInfo> V4l2Plugin::detect_devices() {
  std::vector<V4l2DeviceInfo> out;
  for (int n = 0; n < 64; ++n) {
    const auto path = fmt::format("/dev/video{}", n);
    if (!io_->exists(path)) continue;
    auto d = V4l2Device::open(io_, path);
    if (!d) {
      log.debug("Cannot open {}: {}", path, d.error().to_string());
      continue;
    }
    auto info = d.value()->query_info();
    if (!info) {
      log.warn("Failed to query device {}: {}", path, info.error().to_string());
    } else {
      log.info("Found V4L2 device: {} ({})", info.value().card, path);
      out.push_back(std::move(info).value());
    }
  }
  return out;
}

PluginResult V4l2Plugin::add_device(DeviceConfig c) {
  if (c.name.empty()) return Err{config_error(invalid("Device name cannot be empty"))};
  if (c.path.empty()) return Err{config_error(invalid("Device path cannot be empty"))};
  if (c.width == 0 || c.height == 0) return Err{config_error(invalid("Width and height must be greater than 0"))};
  if (c.fps == 0) return Err{config_error(invalid("FPS must be greater than 0"))};
  if (!parse_pixel_format(c.format))
    return Err{config_error(V4l2Error{V4l2Error::Kind::UnsupportedFormat, c.format})};
  {
    std::lock_guard lock(mu_);
    if (devices_.count(c.name)) return Err{MediaError::internal(fmt::format("Device '{}' already exists", c.name))};
  }
  if (!stream_manager_) return Err{MediaError::internal("Stream manager not initialized")};
  // The path is checked by publishing it, then left free for the capture's own publish.
  const auto path = c.effective_stream_path();
  {
    auto pub = stream_manager_->publish(path);
    if (!pub) return Err{pub.error()};
  }
  stream_manager_->unpublish(path);
  log.info("Added V4L2 device: {} ({})", c.name, c.path);
  std::lock_guard lock(mu_);
  const auto name = c.name;
  devices_[name] = Entry{std::move(c), false, nullptr};
  return {};
}

PluginResult V4l2Plugin::start_capture(const std::string& name, const asio::any_io_executor& ex) {
  DeviceConfig c;
  {
    std::lock_guard lock(mu_);
    auto it = devices_.find(name);
    if (it == devices_.end()) return Err{MediaError::internal(fmt::format("Device '{}' not found", name))};
    c = it->second.config;
  }
  if (!stream_manager_) return Err{MediaError::internal("Stream manager not initialized")};
  const auto path = c.effective_stream_path();
  auto pub = stream_manager_->publish(path);
  if (!pub) return Err{pub.error()};
  // The track exists from the publish on: players and recorders that come early find it.
  pub.value()->write()->add_video_track();
  auto capture = std::make_shared<V4l2Capture>(io_, c, std::move(pub).value());
  if (auto r = capture->start(ex); !r) {
    // Nothing is published for a device that does not capture.
    capture.reset();
    stream_manager_->unpublish(path);
    return Err{MediaError::internal(r.error().to_string())};
  }
  {
    std::lock_guard lock(mu_);
    auto it = devices_.find(name);
    if (it != devices_.end()) {
      it->second.active = true;
      it->second.capture = capture;
    }
  }
  log.info("Started capture for: {}", name);
  return {};
}

asio::awaitable<PluginResult> V4l2Plugin::start(ostrivel::async::CancellationToken) {
  if (running_.exchange(true)) co_return PluginResult{};
  log.info("Starting V4L2 plugin");
  auto ex = co_await asio::this_coro::executor;
  if (config_.auto_detect) {
    std::size_t added = 0;
    for (const auto& info : detect_devices()) {
      std::string name = info.path;
      for (std::size_t p; (p = name.find("/dev/video")) != std::string::npos;) name.erase(p, 10);
      name = "video_" + name;
      {
        std::lock_guard lock(mu_);
        if (devices_.count(name)) continue;
      }
      DeviceConfig c;
      c.name = name;
      c.path = info.path;
      c.stream_path = "live/" + name;
      if (auto r = add_device(c); r) {
        log.info("Auto-detected and added device: {}", name);
        ++added;
      } else {
        log.warn("Failed to add auto-detected device {}: {}", name, r.error().to_string());
      }
    }
    log.info("Auto-detected {} V4L2 devices", added);
  }
  for (const auto& c : config_.devices)
    if (auto r = add_device(c); !r) log.warn("Failed to add device {}: {}", c.name, r.error().to_string());
  for (const auto& name : device_names())
    if (auto r = start_capture(name, ex); !r) log.warn("Failed to start capture for {}: {}", name, r.error().to_string());
  if (config_.watch_hotplug) log.info("Hot-plug watcher not yet implemented");
  state_.store(static_cast<std::uint32_t>(PluginState::Running));
  log.info("V4L2 plugin started");
  co_return PluginResult{};
}

asio::awaitable<PluginResult> V4l2Plugin::stop_capture(std::string name) {
  // The capture is taken out under the guard and stopped outside it.
  std::shared_ptr<V4l2Capture> capture;
  std::string path;
  {
    std::lock_guard lock(mu_);
    auto it = devices_.find(name);
    if (it == devices_.end()) co_return Err{MediaError::internal(fmt::format("Device '{}' not found", name))};
    capture = std::move(it->second.capture);
    it->second.active = false;
    path = it->second.config.effective_stream_path();
  }
  if (capture) {
    co_await capture->stop();
    if (stream_manager_) stream_manager_->unpublish(path);
  }
  log.info("Stopped capture for: {}", name);
  co_return PluginResult{};
}

asio::awaitable<PluginResult> V4l2Plugin::stop() {
  for (const auto& name : device_names()) {
    auto r = co_await stop_capture(name);
    if (!r) log.error("Failed to stop capture for {}: {}", name, r.error().to_string());
  }
  {
    std::lock_guard lock(mu_);
    devices_.clear();
  }
  running_.store(false);
  state_.store(static_cast<std::uint32_t>(PluginState::Stopped));
  log.info("V4L2 plugin stopped");
  co_return PluginResult{};
}

std::vector<std::string> V4l2Plugin::device_names() {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  out.reserve(devices_.size());
  for (const auto& [k, v] : devices_) out.push_back(k);
  return out;
}

bool V4l2Plugin::is_active(const std::string& name) {
  std::lock_guard lock(mu_);
  auto it = devices_.find(name);
  return it != devices_.end() && it->second.active;
}

}  // namespace plugin_v4l2
