#include "alsa/config.hpp"

#include <limits>

#include "sdk/http/record.hpp"

namespace plugin_alsa {
namespace {

using json = nlohmann::json;
namespace http = ostrivel::sdk::http;
using K = http::FieldKind;

// The section in the one record reader's terms: only the optional paths may be null.
const http::BodyShape kDeviceShape{"AlsaDeviceConfig",
                                   {{"name", K::String, true, false},
                                    {"device", K::String, true, false},
                                    {"type", K::String, false, false},
                                    {"channels", K::U32, false, false},
                                    {"sample_rate", K::U32, false, false},
                                    {"format", K::String, false, false},
                                    {"stream_path", K::String, false, true},
                                    {"volume", K::U32, false, false},
                                    {"sync_with", K::String, false, true},
                                    {"params", K::StringMap, false, false}}};
const http::BodyShape kSectionShape{"AlsaConfig",
                                    {{"enable", K::Bool, false, false},
                                     {"devices", K::RecordList, false, false, &kDeviceShape},
                                     {"auto_detect", K::Bool, false, false},
                                     {"default_format", K::String, false, false},
                                     {"default_sample_rate", K::U32, false, false},
                                     {"default_channels", K::U32, false, false},
                                     {"timeout", K::U64, false, false, nullptr, http::kMaxDurationMillis}}};

DeviceConfig device_of(const json& r) {
  DeviceConfig c;
  c.name = r.at("name").get<std::string>();
  c.device = r.at("device").get<std::string>();
  c.type = r.value("type", c.type);
  c.channels = r.value("channels", c.channels);
  c.sample_rate = r.value("sample_rate", c.sample_rate);
  c.format = r.value("format", c.format);
  if (auto it = r.find("stream_path"); it != r.end()) c.stream_path = it->get<std::string>();
  c.volume = r.value("volume", c.volume);
  if (auto it = r.find("sync_with"); it != r.end()) c.sync_with = it->get<std::string>();
  if (auto it = r.find("params"); it != r.end()) c.params = it->get<std::map<std::string, std::string>>();
  return c;
}

}  // namespace

ostrivel::Result<DeviceConfig, std::string> read_device_config(const json& j) {
  auto read = http::read_record(j, kDeviceShape);
  if (auto* e = std::get_if<std::string>(&read)) return ostrivel::Err{std::move(*e)};
  return device_of(std::get<json>(read));
}

ostrivel::Result<AlsaConfig, std::string> read_alsa_config(const json& j) {
  auto read = http::read_record(j, kSectionShape);
  if (auto* e = std::get_if<std::string>(&read)) return ostrivel::Err{std::move(*e)};
  const auto& r = std::get<json>(read);
  AlsaConfig c;
  c.enable = r.value("enable", c.enable);
  if (auto it = r.find("devices"); it != r.end())
    for (const auto& d : *it) c.devices.push_back(device_of(d));
  c.auto_detect = r.value("auto_detect", c.auto_detect);
  c.default_format = r.value("default_format", c.default_format);
  c.default_sample_rate = r.value("default_sample_rate", c.default_sample_rate);
  c.default_channels = r.value("default_channels", c.default_channels);
  c.timeout = r.value("timeout", c.timeout);
  return c;
}

json to_json(const AlsaConfig& c) {
  json devices = json::array();
  for (const auto& d : c.devices) {
    devices.push_back({{"name", d.name}, {"device", d.device}, {"type", d.type}, {"channels", d.channels},
                       {"sample_rate", d.sample_rate}, {"format", d.format},
                       {"stream_path", d.stream_path ? json(*d.stream_path) : json()}, {"volume", d.volume},
                       {"sync_with", d.sync_with ? json(*d.sync_with) : json()}, {"params", d.params}});
  }
  return {{"enable", c.enable}, {"devices", devices}, {"auto_detect", c.auto_detect},
          {"default_format", c.default_format}, {"default_sample_rate", c.default_sample_rate},
          {"default_channels", c.default_channels}, {"timeout", c.timeout}};
}

}  // namespace plugin_alsa
