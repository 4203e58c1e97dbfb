/*
 * Turns the JSON section and its device records into the config structs and back. The two shape
 * tables say which fields a record may hold, and the shared readers take them together with
 * device_of, which fills a DeviceConfig from one record. Both readers use the same device shape
 * and device_of, so a device reads the same alone or inside the section.
 */
#include "alsa/config.hpp"

#include "sdk/device/section.hpp"

namespace plugin_alsa {
namespace {

using json = nlohmann::json;
namespace http = ostrivel::sdk::http;
using K = http::FieldKind;

// The section in the one record reader's terms: only the optional paths may be null.
const http::BodyShape kDeviceShape = ostrivel::sdk::device_record_shape(
    "AlsaDeviceConfig", {{"device", K::String, true, false},
                         {"type", K::String, false, false},
                         {"channels", K::U32, false, false},
                         {"sample_rate", K::U32, false, false},
                         {"format", K::String, false, false},
                         {"stream_path", K::String, false, true},
                         {"volume", K::U32, false, false},
                         {"sync_with", K::String, false, true}});
// The flags in a row are "required" and "may be null", so these three fields can be left out but
// not set to null. This definition must stay below kDeviceShape: it uses that object, and globals
// in one file are initialised in order of definition.
const http::BodyShape kSectionShape = ostrivel::sdk::device_section_shape(
    "AlsaConfig", kDeviceShape,
    {{"default_format", K::String, false, false},
     {"default_sample_rate", K::U32, false, false},
     {"default_channels", K::U32, false, false}});

// Relies on the shape having been checked first: at("device") throws when the key is missing. A
// key left out keeps the value `c` already has, so a record without channels gets 1 from
// DeviceConfig.
DeviceConfig device_of(const json& r) {
  DeviceConfig c;
  ostrivel::sdk::read_common_device_fields(r, c);
  c.device = r.at("device").get<std::string>();
  c.type = r.value("type", c.type);
  c.channels = r.value("channels", c.channels);
  c.sample_rate = r.value("sample_rate", c.sample_rate);
  c.volume = r.value("volume", c.volume);
  if (auto it = r.find("sync_with"); it != r.end()) c.sync_with = it->get<std::string>();
  return c;
}

}  // namespace

ostrivel::Result<DeviceConfig, std::string> read_device_config(const json& j) {
  return ostrivel::sdk::read_device_record(j, kDeviceShape, device_of);
}

// The lambda reads the fields peculiar to this section. They are stored in AlsaConfig; device_of
// takes just the device's record and does not see them.
ostrivel::Result<AlsaConfig, std::string> read_alsa_config(const json& j) {
  return ostrivel::sdk::read_device_section<AlsaConfig>(j, kSectionShape, device_of, [](const json& r, AlsaConfig& c) {
    c.default_format = r.value("default_format", c.default_format);
    c.default_sample_rate = r.value("default_sample_rate", c.default_sample_rate);
    c.default_channels = r.value("default_channels", c.default_channels);
  });
}

json to_json(const AlsaConfig& c) {
  // Started explicitly as an array, so an empty device list is written as [] and not as null.
  json devices = json::array();
  for (const auto& d : c.devices) {
    // Unset optional fields are written as null rather than left out; stream_path and sync_with
    // are the two that the device shape lets be null.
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
