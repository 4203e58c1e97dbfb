#include "homekit/config.hpp"

#include "sdk/http/record.hpp"

namespace plugin_homekit {
namespace {

using json = nlohmann::json;
namespace http = ostrivel::sdk::http;
using K = http::FieldKind;

// The section in the one record reader's terms: only the optional texts may be null.
const http::BodyShape kDeviceShape{"HomeKitDeviceConfig",
                                   {{"name", K::String, true, false},
                                    {"accessory_id", K::String, false, true},
                                    {"ip", K::String, true, false},
                                    {"port", K::U16, false, false},
                                    {"pairing_code", K::String, false, true},
                                    {"ltpk", K::String, false, true},
                                    {"ltsk", K::String, false, true},
                                    {"stream_path", K::String, true, false},
                                    {"audio_stream_path", K::String, false, true},
                                    {"enable_snapshot", K::Bool, false, false},
                                    {"enable_recording", K::Bool, false, false},
                                    {"enable_two_way_audio", K::Bool, false, false},
                                    {"video_codec", K::String, false, false}}};
const http::BodyShape kDiscoveryShape{"DiscoveryConfig",
                                      {{"enabled", K::Bool, false, false},
                                       {"interval", K::U32, false, false, nullptr, http::kMaxDurationSecs},
                                       {"timeout", K::U32, false, false, nullptr, http::kMaxDurationSecs}}};
const http::BodyShape kSectionShape{"HomeKitConfig",
                                    {{"enable", K::Bool, false, false},
                                     {"devices", K::RecordList, false, false, &kDeviceShape},
                                     {"discovery", K::Record, false, false, &kDiscoveryShape},
                                     {"preferred_codec", K::String, false, false}}};

std::optional<std::string> text_of(const json& r, const char* key) {
  if (auto it = r.find(key); it != r.end()) return it->get<std::string>();
  return std::nullopt;
}

DeviceConfig device_of(const json& r) {
  DeviceConfig c;
  c.name = r.at("name").get<std::string>();
  c.accessory_id = text_of(r, "accessory_id");
  c.ip = r.at("ip").get<std::string>();
  c.port = r.value("port", c.port);
  c.pairing_code = text_of(r, "pairing_code");
  c.ltpk = text_of(r, "ltpk");
  c.ltsk = text_of(r, "ltsk");
  c.stream_path = r.at("stream_path").get<std::string>();
  c.audio_stream_path = text_of(r, "audio_stream_path");
  c.enable_snapshot = r.value("enable_snapshot", c.enable_snapshot);
  c.enable_recording = r.value("enable_recording", c.enable_recording);
  c.enable_two_way_audio = r.value("enable_two_way_audio", c.enable_two_way_audio);
  c.video_codec = r.value("video_codec", c.video_codec);
  return c;
}

}  // namespace

ostrivel::Result<HomeKitConfig, std::string> read_homekit_config(const json& j) {
  auto read = http::read_record(j, kSectionShape);
  if (auto* e = std::get_if<std::string>(&read)) return ostrivel::Err{std::move(*e)};
  const auto& r = std::get<json>(read);
  HomeKitConfig c;
  c.enable = r.value("enable", c.enable);
  if (auto it = r.find("devices"); it != r.end())
    for (const auto& d : *it) c.devices.push_back(device_of(d));
  if (auto it = r.find("discovery"); it != r.end()) {
    c.discovery.enabled = it->value("enabled", c.discovery.enabled);
    c.discovery.interval = it->value("interval", c.discovery.interval);
    c.discovery.timeout = it->value("timeout", c.discovery.timeout);
  }
  c.preferred_codec = r.value("preferred_codec", c.preferred_codec);
  return c;
}

json defaults_json(const HomeKitConfig& c) {
  return {{"enable", c.enable},
          {"devices", json::array()},
          {"discovery", {{"enabled", c.discovery.enabled}, {"interval", c.discovery.interval}, {"timeout", c.discovery.timeout}}},
          {"preferred_codec", c.preferred_codec}};
}

}  // namespace plugin_homekit
