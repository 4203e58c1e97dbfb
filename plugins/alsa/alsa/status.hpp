#pragma once
// The run-time status of one sound device, shared by the plugin and the device's task: the
// plugin sets `running` when it starts the device and clears it to stop it; the task runs while
// it is set and clears it when it ends by itself.
#include <cstdint>
#include <memory>
#include <optional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "alsa/config.hpp"

namespace plugin_alsa {

enum class AlsaDeviceKind : std::uint8_t { Capture = 0, Playback = 1, Duplex = 2 };

// The direction named by a device's `type`, compared case-insensitively; none for another text.
std::optional<AlsaDeviceKind> device_kind(std::string_view type);

struct AlsaDeviceStatus {
  std::string name;
  std::string device;
  std::string format;
  std::optional<std::string> stream_path;
  std::optional<std::uint32_t> volume;  // playback and duplex devices only
  std::uint32_t sample_rate = 0;
  std::uint32_t channels = 0;
  bool running = false;
  AlsaDeviceKind kind = AlsaDeviceKind::Capture;

  // The status of a device as it is added: not running.
  static AlsaDeviceStatus of(const DeviceConfig& c);
};

class SharedAlsaDeviceStatus {
 public:
  explicit SharedAlsaDeviceStatus(AlsaDeviceStatus s) : status_(std::move(s)) {}
  AlsaDeviceStatus snapshot() const {
    std::shared_lock lock(mu_);
    return status_;
  }
  bool running() const {
    std::shared_lock lock(mu_);
    return status_.running;
  }
  void set_running(bool running) {
    std::unique_lock lock(mu_);
    status_.running = running;
  }

 private:
  mutable std::shared_mutex mu_;  // never held across a suspension
  AlsaDeviceStatus status_;
};

}  // namespace plugin_alsa
