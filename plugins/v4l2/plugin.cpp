/*
 * Turns configured and detected V4L2 nodes into published streams. Starting adds the detected
 * devices, then the configured ones, and then starts a capture for each known name; make_task
 * publishes the stream path and gives the stream to the capture. Stopping goes the other way: the
 * capture is taken out, awaited, and its path unpublished. A failure on one device is logged and
 * does not hold up the others.
 */
#include "v4l2/plugin.hpp"

#include <fmt/format.h>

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
const ostrivel::Logger log{"plugin_v4l2::plugin"};

// Carries a V4L2 error into the plugin's error type as a configuration error, keeping its text.
MediaError config_error(V4l2Error e) { return MediaError::config(e.to_string()); }
V4l2Error invalid(std::string t) { return V4l2Error{V4l2Error::Kind::InvalidParameter, std::move(t)}; }

}  // namespace

V4l2Plugin::V4l2Plugin()
    : DevicePluginShell(
          log, {{"v4l2", "6.0.0", "V4L2 device capture plugin for Linux", "Ostrivel"}, "V4L2", "Initializing V4L2 plugin"},
          read_v4l2_config, system_device_io()) {}

// Probes /dev/video0 to /dev/video63 and goes past gaps, since node numbers need not be
// consecutive. Each device is held only for its own round: the destructor closes it again, so a
// capture can open the node later.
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

asio::awaitable<PluginResult> V4l2Plugin::init(std::shared_ptr<ostrivel::sdk::StreamManager> manager,
                                               std::shared_ptr<ostrivel::config::ConfigLoader> config) {
  // A missing loader is treated like a missing section: the callback returns nullopt in both
  // cases.
  co_return initialize(std::move(manager), [&] { return config ? config->get_plugin_config_json("v4l2") : std::nullopt; });
}

// The first failed check decides the error, so a device with an empty name and zero fps is
// reported for its name. The format only has to be a known name here; whether the camera offers it
// shows when the format is set.
PluginResult V4l2Plugin::validate_device(const DeviceConfig& c) const {
  if (c.name.empty()) return Err{config_error(invalid("Device name cannot be empty"))};
  if (c.path.empty()) return Err{config_error(invalid("Device path cannot be empty"))};
  if (c.width == 0 || c.height == 0) return Err{config_error(invalid("Width and height must be greater than 0"))};
  if (c.fps == 0) return Err{config_error(invalid("FPS must be greater than 0"))};
  if (!parse_pixel_format(c.format))
    return Err{config_error(V4l2Error{V4l2Error::Kind::UnsupportedFormat, c.format})};
  return {};
}

PluginResult V4l2Plugin::admit_device(const DeviceConfig& c) {
  if (!stream_manager_) return Err{MediaError::internal("Stream manager not initialized")};
  // The path is checked by publishing it, then left free for the capture's own publish.
  const auto path = c.effective_stream_path();
  {
    // The inner scope drops the publish result before the path is unpublished below.
    auto pub = stream_manager_->publish(path);
    if (!pub) return Err{pub.error()};
  }
  stream_manager_->unpublish(path);
  return {};
}

void V4l2Plugin::device_added(const DeviceConfig& c) { log.info("Added V4L2 device: {} ({})", c.name, c.path); }

// Publishes the path, adds the video track and starts the capture, in that order. Each failure
// returns an error, and one after the publish also takes the path back, so a later attempt can
// publish it again.
ostrivel::Result<std::shared_ptr<V4l2Capture>, MediaError> V4l2Plugin::make_task(const Entry& e,
                                                                                const asio::any_io_executor& ex) {
  const auto& c = e.config;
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
  return capture;
}

void V4l2Plugin::device_started(const std::string& name) { log.info("Started capture for: {}", name); }

void V4l2Plugin::start_devices(const asio::any_io_executor& ex) {
  if (config_.auto_detect) {
    std::size_t added = 0;
    for (const auto& info : detect_devices()) {
      std::string name = info.path;
      // Leaves just the node number: the prefix is 10 characters long, so "/dev/video2" becomes
      // "2", the name "video_2" and the stream path "live/video_2".
      for (std::size_t p; (p = name.find("/dev/video")) != std::string::npos;) name.erase(p, 10);
      name = "video_" + name;
      // A device already known under this name is left as it is and not counted as added.
      if (has_device(name)) continue;
      // Size, rate and format keep the DeviceConfig defaults; nothing from the probed format list
      // is used.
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
  // Runs after both groups have been added, so detected and configured devices start in the same
  // way.
  for (const auto& name : device_names())
    if (auto r = start_capture(name, ex); !r) log.warn("Failed to start capture for {}: {}", name, r.error().to_string());
  if (config_.watch_hotplug) log.info("Hot-plug watcher not yet implemented");
}

// The name is taken by value because the coroutine suspends and still needs it for the last log
// line. An unknown name gives an error, while a known device without a running capture counts as
// stopped.
asio::awaitable<PluginResult> V4l2Plugin::stop_capture(std::string name) {
  // The capture is taken out under the guard and stopped outside it.
  auto taken = take_task(name);
  if (!taken) co_return Err{device_not_found(name)};
  auto& [config, capture] = *taken;
  if (capture) {
    // Waits for the capture to end before its path is released, so the path is not free while
    // frames may still arrive.
    co_await capture->stop();
    if (stream_manager_) stream_manager_->unpublish(config.effective_stream_path());
  }
  log.info("Stopped capture for: {}", name);
  co_return PluginResult{};
}

asio::awaitable<void> V4l2Plugin::stop_devices() {
  for (const auto& name : device_names()) {
    auto r = co_await stop_capture(name);
    if (!r) log.error("Failed to stop capture for {}: {}", name, r.error().to_string());
  }
  // The entries go only after each capture has been asked to stop, since stop_capture looks
  // devices up by name.
  clear_devices();
}

// A device can be registered without capturing, so the entry alone is not enough; it needs a task
// as well.
bool V4l2Plugin::is_active(const std::string& name) const {
  auto e = entry(name);
  return e && e->task != nullptr;
}

}  // namespace plugin_v4l2
