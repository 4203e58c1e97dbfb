/*
 * Builds a device's initial status from its config, with the type matched regardless of case.
 */
#include "alsa/status.hpp"

#include "base/strings.hpp"

namespace plugin_alsa {

std::optional<AlsaDeviceKind> device_kind(std::string_view type) {
  const auto t = ostrivel::base::to_lower(type);
  if (t == "capture") return AlsaDeviceKind::Capture;
  if (t == "playback") return AlsaDeviceKind::Playback;
  if (t == "duplex") return AlsaDeviceKind::Duplex;
  return std::nullopt;
}

AlsaDeviceStatus AlsaDeviceStatus::of(const DeviceConfig& c) {
  AlsaDeviceStatus s;
  s.name = c.name;
  s.device = c.device;
  s.format = c.format;
  s.stream_path = c.stream_path;
  s.sample_rate = c.sample_rate;
  s.channels = c.channels;
  // A type that is not recognised is shown as Capture.
  s.kind = device_kind(c.type).value_or(AlsaDeviceKind::Capture);
  // For capture devices volume stays unset, which readers can tell apart from a volume of 0.
  if (s.kind != AlsaDeviceKind::Capture) s.volume = c.volume;
  return s;
}

}  // namespace plugin_alsa
