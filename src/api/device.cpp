/*
 * Checks the bodies and ids of device requests and answers with an acknowledgement that stores
 * nothing. Each body goes through the strict reader with its own shape, then through the checks a
 * shape does not express, such as empty strings or fields needed by some device types only. The
 * first failed check decides the reply, and what passes ends in not_implemented.
 */
#include "api/device.hpp"

#include <chrono>
#include <variant>

#include <nlohmann/json.hpp>

#include "api/body.hpp"
#include "api/proxy.hpp"
#include "sdk/http/envelope.hpp"

namespace ostrivel::api {

using nlohmann::json;
using sdk::http::HttpResponse;
using sdk::http::json_error;

namespace {

// add_device reads id, name and type without a contains check, and operator[] on a const json must
// not be given a missing key. Their flags here have to keep guaranteeing presence.
const BodyShape kAdd{"AddDeviceRequest",
                    {{"id", FieldKind::String, true, false},
                     {"name", FieldKind::String, true, false},
                     {"type", FieldKind::String, true, false},
                     {"host", FieldKind::String},
                     {"port", FieldKind::U16},
                     {"username", FieldKind::String},
                     {"password", FieldKind::String},
                     {"options", FieldKind::Object, false, false}}};
// Only id carries the flags that let update_device read it unchecked.
const BodyShape kUpdate{"UpdateDeviceRequest",
                       {{"id", FieldKind::String, true, false},
                        {"name", FieldKind::String},
                        {"host", FieldKind::String},
                        {"port", FieldKind::U16},
                        {"username", FieldKind::String},
                        {"password", FieldKind::String},
                        {"options", FieldKind::Object}}};

// The reply is HTTP 200 with code 0, so the message text is what tells a client that nothing was
// done.
HttpResponse not_implemented(json data) {
  return sdk::http::json_response(HttpResponse::ok(),
                                  json{{"code", 0}, {"data", std::move(data)}, {"message", "not implemented"}});
}

}  // namespace

HttpResponse add_device(const sdk::http::HttpRequest& req) {
  auto parsed = read_request_body(req, kAdd);
  // On failure the variant holds the finished error reply, which is passed on unchanged.
  if (auto* r = std::get_if<HttpResponse>(&parsed)) return std::move(*r);
  const json& b = std::get<json>(parsed);
  const auto id = b["id"].get<std::string>(), name = b["name"].get<std::string>(), type = b["type"].get<std::string>();
  if (id.empty() || name.empty()) return json_error(400, "id and name are required");
  // Only these two types need host and port: "rtsp" without a port gets 400, while "rtmp" and
  // "gb28181" pass with neither.
  if (type == "rtsp" || type == "onvif") {
    if (!b.contains("host") || b["host"].get<std::string>().empty())
      return json_error(400, "host is required for network devices");
    // Presence is enough here; the shape has already bound the value to U16.
    if (!b.contains("port")) return json_error(400, "port is required for network devices");
  } else if (type != "rtmp" && type != "gb28181") {
    return json_error(400, R"(Invalid device type. Valid types: ["gb28181", "rtsp", "rtmp", "onvif"])");
  }
  return not_implemented(json{{"created_at", rfc3339_utc(std::chrono::system_clock::now())},
                              {"id", id},
                              {"name", name},
                              {"status", "offline"},
                              {"type", type}});
}

HttpResponse update_device(const sdk::http::HttpRequest& req) {
  auto parsed = read_request_body(req, kUpdate);
  if (auto* r = std::get_if<HttpResponse>(&parsed)) return std::move(*r);
  const json& b = std::get<json>(parsed);
  const auto id = b["id"].get<std::string>();
  // The shape lets an empty string through, so it is caught here.
  if (id.empty()) return json_error(400, "id is required");
  return not_implemented(json{{"id", id}, {"updated_fields", json::array()}});
}

HttpResponse remove_device(const std::string& id) {
  // A request that ends right after the route's prefix arrives here with an empty id.
  if (id.empty()) return json_error(400, "Device ID is required");
  return not_implemented(json{{"id", id}, {"deleted", false}});
}

}  // namespace ostrivel::api
