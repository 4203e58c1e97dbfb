#pragma once
// The section of a local device plugin, read by the one record reader: the plugin switch, its
// devices, the scan switch, the plugin's own settings and the timeout, in that order (the order
// an array form of the section follows). A device record starts with its required "name", then
// the driver's own fields, and ends with its free-form "params".
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "sdk/http/record.hpp"

namespace ostrivel::sdk {

http::BodyShape device_record_shape(std::string_view record, std::vector<http::FieldShape> own);
// `device` is referred to, not copied: it lives as long as the section's shape.
http::BodyShape device_section_shape(std::string_view record, const http::BodyShape& device,
                                     std::vector<http::FieldShape> own);

// The fields every device record has (name, format, stream_path, params), from a record the
// reader has taken.
template <typename Device>
void read_common_device_fields(const nlohmann::json& r, Device& c) {
  c.name = r.at("name").template get<std::string>();
  c.format = r.value("format", c.format);
  if (auto it = r.find("stream_path"); it != r.end()) c.stream_path = it->template get<std::string>();
  if (auto it = r.find("params"); it != r.end()) c.params = it->template get<std::map<std::string, std::string>>();
}

// One device record; `device_of` fills the record the reader has taken.
template <typename DeviceOf>
auto read_device_record(const nlohmann::json& j, const http::BodyShape& shape, DeviceOf device_of)
    -> Result<decltype(device_of(j)), std::string> {
  auto read = http::read_record(j, shape);
  if (auto* e = std::get_if<std::string>(&read)) return Err{std::move(*e)};
  return device_of(std::get<nlohmann::json>(read));
}

// The whole section: `device_of` fills each device, `own` the plugin's own settings.
template <typename Section, typename DeviceOf, typename Own>
Result<Section, std::string> read_device_section(const nlohmann::json& j, const http::BodyShape& shape,
                                                 DeviceOf device_of, Own own) {
  auto read = http::read_record(j, shape);
  if (auto* e = std::get_if<std::string>(&read)) return Err{std::move(*e)};
  const auto& r = std::get<nlohmann::json>(read);
  Section c;
  c.enable = r.value("enable", c.enable);
  if (auto it = r.find("devices"); it != r.end())
    for (const auto& d : *it) c.devices.push_back(device_of(d));
  c.auto_detect = r.value("auto_detect", c.auto_detect);
  own(r, c);
  c.timeout = r.value("timeout", c.timeout);
  return c;
}

}  // namespace ostrivel::sdk
