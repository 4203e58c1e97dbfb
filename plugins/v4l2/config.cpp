#include "v4l2/config.hpp"

#include "sdk/http/record.hpp"

namespace plugin_v4l2 {
namespace {

using json = nlohmann::json;
namespace http = ostrivel::sdk::http;
using K = http::FieldKind;

// The section in the one record reader's terms: only the optional stream path may be null.
const http::BodyShape kDeviceShape{"V4l2DeviceConfig",
                                   {{"name", K::String, true, false},
                                    {"path", K::String, true, false},
                                    {"width", K::U32, false, false},
                                    {"height", K::U32, false, false},
                                    {"fps", K::U32, false, false},
                                    {"format", K::String, false, false},
                                    {"input", K::U32, false, false},
                                    {"stream_path", K::String, false, true},
                                    {"params", K::StringMap, false, false}}};
const http::BodyShape kSectionShape{"V4l2Config",
                                    {{"enable", K::Bool, false, false},
                                     {"devices", K::RecordList, false, false, &kDeviceShape},
                                     {"auto_detect", K::Bool, false, false},
                                     {"watch_hotplug", K::Bool, false, false},
                                     {"input", K::U32, false, false},
                                     {"buffer_count", K::U32, false, false},
                                     {"timeout", K::U64, false, false, nullptr, http::kMaxDurationMillis}}};

DeviceConfig device_of(const json& r) {
  DeviceConfig c;
  c.name = r.at("name").get<std::string>();
  c.path = r.at("path").get<std::string>();
  c.width = r.value("width", c.width);
  c.height = r.value("height", c.height);
  c.fps = r.value("fps", c.fps);
  c.format = r.value("format", c.format);
  c.input = r.value("input", c.input);
  if (auto it = r.find("stream_path"); it != r.end()) c.stream_path = it->get<std::string>();
  if (auto it = r.find("params"); it != r.end()) c.params = it->get<std::map<std::string, std::string>>();
  return c;
}

}  // namespace

ostrivel::Result<DeviceConfig, std::string> read_device_config(const json& j) {
  auto read = http::read_record(j, kDeviceShape);
  if (auto* e = std::get_if<std::string>(&read)) return ostrivel::Err{std::move(*e)};
  return device_of(std::get<json>(read));
}

ostrivel::Result<V4l2Config, std::string> read_v4l2_config(const json& j) {
  auto read = http::read_record(j, kSectionShape);
  if (auto* e = std::get_if<std::string>(&read)) return ostrivel::Err{std::move(*e)};
  const auto& r = std::get<json>(read);
  V4l2Config c;
  c.enable = r.value("enable", c.enable);
  if (auto it = r.find("devices"); it != r.end())
    for (const auto& d : *it) c.devices.push_back(device_of(d));
  c.auto_detect = r.value("auto_detect", c.auto_detect);
  c.watch_hotplug = r.value("watch_hotplug", c.watch_hotplug);
  c.input = r.value("input", c.input);
  c.buffer_count = r.value("buffer_count", c.buffer_count);
  c.timeout = r.value("timeout", c.timeout);
  return c;
}

}  // namespace plugin_v4l2
