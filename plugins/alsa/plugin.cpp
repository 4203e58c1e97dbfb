/*
 * Checks ALSA device settings and runs the configured devices on top of a shared device-plugin
 * shell. A valid DeviceConfig becomes an entry with a shared status object, and the entry becomes
 * an AlsaTask that is started on the caller's executor. The task and device_status hold the same
 * status object, so callers can ask about a device without touching its task. Devices must be
 * added before they are started, as a start goes by name.
 */
#include "alsa/plugin.hpp"

#include <algorithm>

#include "base/log.hpp"
#include "codec/media_error.hpp"
#include "config/loader.hpp"

namespace plugin_alsa {
namespace {

namespace asio = boost::asio;
using ostrivel::Err;
using ostrivel::codec::MediaError;
using ostrivel::sdk::PluginResult;
const ostrivel::Logger log{"plugin_alsa::plugin"};

AlsaError invalid(std::string t) { return {AlsaError::Kind::InvalidParameter, std::move(t)}; }

}  // namespace

// The checks run in a fixed order and the first one to fail decides the error, so a config with
// several mistakes reports one at a time.
ostrivel::Result<void, AlsaError> validate_device_config(const DeviceConfig& c) {
  if (c.name.empty() || c.device.empty()) return Err{invalid("Device name cannot be empty")};
  if (c.channels < 1 || c.channels > 32) return Err{invalid("Channels must be between 1 and 32")};
  if (c.sample_rate < 8000 || c.sample_rate > 192000) return Err{invalid("Sample rate must be between 8000 and 192000")};
  if (c.volume > 100) return Err{invalid("Volume must be between 0 and 100")};
  // The error carries the format exactly as configured, which makes the message read "Unsupported
  // format: s16".
  if (parse_sample_format(c.format) == SampleFormat::Invalid)
    return Err{AlsaError{AlsaError::Kind::UnsupportedFormat, c.format}};
  // Works on a lower-cased copy, so "Duplex" passes while the config keeps its spelling. The
  // lambda takes unsigned char because std::tolower is undefined for negative char values.
  std::string t = c.type;
  std::transform(t.begin(), t.end(), t.begin(), [](unsigned char x) { return static_cast<char>(std::tolower(x)); });
  if (t != "capture" && t != "playback" && t != "duplex")
    return Err{invalid("Device type must be 'capture', 'playback', or 'duplex'")};
  return {};
}

AlsaPlugin::AlsaPlugin()
    : DevicePluginShell(log,
                        {{"alsa", "6.0.0", "ALSA audio device capture and playback plugin for Linux", "Ostrivel"},
                         "ALSA",
                         "ALSA plugin initializing"},
                        read_alsa_config, ostrivel::sdk::system_device_io()) {}

asio::awaitable<PluginResult> AlsaPlugin::init(std::shared_ptr<ostrivel::sdk::StreamManager> manager,
                                               std::shared_ptr<ostrivel::config::ConfigLoader> config) {
  // A null loader counts as having no section for this plugin. The lambda may hold config by
  // reference because the parameter lives in the coroutine frame.
  co_return initialize(std::move(manager), [&] { return config ? config->get_plugin_config_json("alsa") : std::nullopt; });
}

std::vector<std::string> AlsaPlugin::detect_devices() {
  std::vector<std::string> out;
  for (const auto& n : io_->list_dir("/dev/snd")) {
    // Keeps PCM nodes such as pcmC0D1c (capture) and pcmC0D0p (playback) and drops others such as
    // controlC0.
    if (n.size() >= 4 && n.rfind("pcmC", 0) == 0 && (n.back() == 'p' || n.back() == 'c')) out.push_back("/dev/snd/" + n);
  }
  log.debug("Found {} ALSA devices", out.size());
  for (const auto& p : out) log.debug("ALSA device: {}", p);
  return out;
}

PluginResult AlsaPlugin::validate_device(const DeviceConfig& c) const {
  // Turns the ALSA error into the shell's MediaError, keeping its text.
  if (auto v = validate_device_config(c); !v) return Err{MediaError::config(v.error().to_string())};
  return {};
}

std::shared_ptr<SharedAlsaDeviceStatus> AlsaPlugin::new_entry(const DeviceConfig& c) {
  return std::make_shared<SharedAlsaDeviceStatus>(AlsaDeviceStatus::of(c));
}

void AlsaPlugin::device_added(const DeviceConfig& c) { log.info("ALSA device '{}' added", c.name); }

ostrivel::Result<std::shared_ptr<AlsaTask>, MediaError> AlsaPlugin::make_task(const Entry& e,
                                                                             const asio::any_io_executor& ex) {
  // Passes on the entry's own status object, not a snapshot of it.
  auto task = std::make_shared<AlsaTask>(io_, e.config, stream_manager_, e.extra);
  task->start(ex);
  return task;
}

void AlsaPlugin::device_started(const std::string& name) { log.info("ALSA device '{}' started", name); }

std::optional<AlsaDeviceStatus> AlsaPlugin::device_status(const std::string& name) const {
  auto e = entry(name);
  if (!e) return std::nullopt;
  return e->extra->snapshot();
}

void AlsaPlugin::start_devices(const asio::any_io_executor& ex) {
  if (config_.auto_detect) detect_devices();
  // A device that fails is logged and the loop goes on, so one bad entry does not keep the others
  // from starting.
  for (const auto& c : config_.devices)
    if (auto r = add_device(c); !r) log.error("Failed to add device '{}': {}", c.name, r.error().to_string());
  for (const auto& c : config_.devices)
    if (auto r = start_device(c.name, ex); !r) log.error("Failed to start device '{}': {}", c.name, r.error().to_string());
}

asio::awaitable<void> AlsaPlugin::stop_devices() {
  for (auto& [name, t] : tasks()) {
    // Each stop is awaited before the next begins, so a slow device delays those after it.
    if (t) co_await t->stop();
    log.info("ALSA device '{}' stopped", name);
  }
}

}  // namespace plugin_alsa
