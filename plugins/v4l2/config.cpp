/*
 * Turns the plugin's JSON section and its device records into typed configs. The two shapes state
 * which keys and kinds a record may hold, and the SDK readers take a shape together with the
 * callback that copies the values. The section reader reuses device_of, so a device listed in the
 * section and one read on its own are filled alike.
 */
#include "v4l2/config.hpp"

#include "sdk/device/section.hpp"

namespace plugin_v4l2 {
namespace {

using json = nlohmann::json;
namespace http = ostrivel::sdk::http;
using K = http::FieldKind;

// The section in the one record reader's terms: only the optional stream path may be null.
const http::BodyShape kDeviceShape = ostrivel::sdk::device_record_shape(
    "V4l2DeviceConfig",
    {{"path", K::String, true, false}, {"width", K::U32, false, false}, {"height", K::U32, false, false},
     {"fps", K::U32, false, false}, {"format", K::String, false, false}, {"input", K::U32, false, false},
     {"stream_path", K::String, false, true}});
// The device shape is passed in here, so kDeviceShape has to stay defined above this one:
// constants in one file are initialised in order.
const http::BodyShape kSectionShape = ostrivel::sdk::device_section_shape(
    "V4l2Config", kDeviceShape,
    {{"watch_hotplug", K::Bool, false, false}, {"input", K::U32, false, false}, {"buffer_count", K::U32, false, false}});

// path is read with at(), which throws when the key is missing, and is the one entry whose first
// flag is set in the shape. The numbers fall back to the DeviceConfig defaults: a record with only
// path and fps 15 keeps the default width, height and input.
DeviceConfig device_of(const json& r) {
  DeviceConfig c;
  ostrivel::sdk::read_common_device_fields(r, c);
  c.path = r.at("path").get<std::string>();
  c.width = r.value("width", c.width);
  c.height = r.value("height", c.height);
  c.fps = r.value("fps", c.fps);
  c.input = r.value("input", c.input);
  return c;
}

}  // namespace

ostrivel::Result<DeviceConfig, std::string> read_device_config(const json& j) {
  return ostrivel::sdk::read_device_record(j, kDeviceShape, device_of);
}

ostrivel::Result<V4l2Config, std::string> read_v4l2_config(const json& j) {
  // Section values start from the V4l2Config defaults and change only where a key is present. This
  // input is stored apart from each device's own input.
  return ostrivel::sdk::read_device_section<V4l2Config>(j, kSectionShape, device_of, [](const json& r, V4l2Config& c) {
    c.watch_hotplug = r.value("watch_hotplug", c.watch_hotplug);
    c.input = r.value("input", c.input);
    c.buffer_count = r.value("buffer_count", c.buffer_count);
  });
}

}  // namespace plugin_v4l2
