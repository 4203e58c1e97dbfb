// Devices and their channels as operators see them: the registry with the stored rows behind it,
// provisioning of devices that have not registered yet, and the changes an operator makes
// (deletions, transport preference, channel sharing with platforms, download clean-up).
#include <boost/asio/ip/address.hpp>

#include "api/json_body.hpp"
#include "api/router.hpp"
#include "device/repository.hpp"
#include "download/download_manager.hpp"
#include "gb28181/time.hpp"
#include "sdk/http/envelope.hpp"

namespace plugin_gb28181 {

namespace http = ostrivel::sdk::http;

namespace {

HttpResponse failure(std::uint16_t status, std::string_view message) {
  return json_reply(status, http::error_envelope(status, message));
}
HttpResponse success(nlohmann::json data) { return json_reply(200, http::success_envelope(std::move(data))); }

nlohmann::json channel_view(const ChannelInfo& c) {
  return nlohmann::json{{"channelId", c.channel_id},
                        {"name", c.name},
                        {"channelType", c.channel_type},
                        {"status", status_view_text(c.status)},
                        {"ptzType", c.ptz_type}};
}

nlohmann::json channels_view(const std::vector<ChannelInfo>& list) {
  auto out = nlohmann::json::array();
  for (const auto& c : list) out.push_back(channel_view(c));
  return out;
}

}  // namespace

nlohmann::json device_view(const GbDevice& d, const DeviceManager& devices) {
  auto effective = devices.effective_transport(d);
  return nlohmann::json{{"deviceId", d.device_id},
                        {"name", d.name},
                        {"manufacturer", d.manufacturer},
                        {"model", d.model},
                        {"firmware", d.firmware},
                        {"status", status_view_text(d.status)},
                        {"mediaTransport", media_transport_text(effective)},
                        {"mediaTransportPref", d.media_transport ? nlohmann::json(*d.media_transport) : nlohmann::json()},
                        {"mediaIp", d.sip_addr.address().to_string()},
                        {"registerTime", rfc3339_utc(d.registered_at)},
                        {"channels", channels_view(d.channels)}};
}

Reply list_devices(GbApiState state) {
  auto all = co_await state.device_manager->list_all_devices();
  auto out = nlohmann::json::array();
  for (const auto& d : all) out.push_back(device_view(d, *state.device_manager));
  co_return success(std::move(out));
}

Reply get_device(GbApiState state, std::string device_id) {
  auto d = co_await state.device_manager->load_from_db(device_id);
  if (!d) co_return device_not_found_reply(device_id);
  co_return success(device_view(*d, *state.device_manager));
}

Reply list_channels(GbApiState state, std::string device_id) {
  auto d = co_await state.device_manager->load_from_db(device_id);
  if (!d) co_return device_not_found_reply(device_id);
  co_return success(channels_view(d->channels));
}

Reply delete_device(GbApiState state, std::string device_id, HttpRequest req) {
  auto op = state.device_manager->delete_device(device_id);
  const bool removed = co_await std::move(op);
  if (!removed) co_return device_not_found_reply(device_id);
  co_return success(nlohmann::json{{"deviceId", device_id}, {"deleted", true}});
}

Reply remove_device_channel(GbApiState state, std::string device_id, std::string channel_id, HttpRequest req) {
  auto r = state.device_manager->remove_channel(device_id, channel_id);
  if (!r) co_return failure(404, r.error().to_string());
  co_return success(nlohmann::json{{"deviceId", device_id}, {"channelId", channel_id}, {"removed", true}});
}

Reply set_device_transport(GbApiState state, std::string device_id, HttpRequest req) {
  auto text = req.body_text();
  if (!text) co_return text_reply(400, "Missing request body");
  auto j = body::parse(*text);
  if (!j) co_return text_reply(400, "Invalid JSON: " + j.error());
  auto d = body::fields(*j, *text, {{"mediaTransport", false}}, "TransportRequest", 0);
  if (!d) co_return text_reply(400, "Invalid JSON: " + d.error());
  auto pref = body::as_opt_string((*d)[0], *d);
  if (!pref) co_return text_reply(400, "Invalid JSON: " + pref.error());
  if (*pref) {
    // Only the texts the registry understands are stored: anything else would silently mean
    // the default.
    auto t = transport_from_text(*pref, MediaTransport::Udp);
    auto u = transport_from_text(*pref, MediaTransport::TcpActive);
    if (t != u) co_return failure(400, "mediaTransport must be udp, tcp_passive or tcp_active");
    *pref = std::string(media_transport_text(t));
  }
  auto known = co_await state.device_manager->load_from_db(device_id);
  if (!known) co_return device_not_found_reply(device_id);
  state.device_manager->set_media_transport(device_id, *pref);
  auto r = co_await state.device_manager->persist_media_transport(device_id, *pref);
  if (!r) co_return failure(500, r.error().to_string());
  co_return success(nlohmann::json{{"deviceId", device_id},
                                   {"mediaTransportPref", *pref ? nlohmann::json(**pref) : nlohmann::json()}});
}

Reply provision_device(GbApiState state, HttpRequest req) {
  auto text = req.body_text();
  if (!text) co_return text_reply(400, "Missing request body");
  auto j = body::parse(*text);
  if (!j) co_return text_reply(400, "Invalid JSON: " + j.error());
  static const std::vector<body::Field> layout = {{"deviceId"},          {"name", false},  {"ip", false},
                                                  {"port", false},       {"manufacturer", false},
                                                  {"model", false},      {"firmware", false},
                                                  {"mediaTransport", false}};
  auto d = body::fields(*j, *text, layout, "ProvisionDeviceRequest", 1);
  if (!d) co_return text_reply(400, "Invalid JSON: " + d.error());
  DeviceManager::Provision p;
  auto id = body::as_string(*(*d)[0], *d);
  if (!id) co_return text_reply(400, "Invalid JSON: " + id.error());
  p.device_id = *id;
  for (auto [i, target] : {std::pair{1, &p.name}, std::pair{4, &p.manufacturer}, std::pair{5, &p.model},
                           std::pair{6, &p.firmware}}) {
    auto s = body::as_opt_string((*d)[i], *d);
    if (!s) co_return text_reply(400, "Invalid JSON: " + s.error());
    *target = s->value_or("");
  }
  auto ip = body::as_opt_string((*d)[2], *d);
  if (!ip) co_return text_reply(400, "Invalid JSON: " + ip.error());
  p.ip = *ip;
  if ((*d)[3] && !(*d)[3]->is_null()) {
    auto port = body::as_unsigned(*(*d)[3], 65535, *d);
    if (!port) co_return text_reply(400, "Invalid JSON: " + port.error());
    p.port = static_cast<std::uint16_t>(*port);
  }
  auto pref = body::as_opt_string((*d)[7], *d);
  if (!pref) co_return text_reply(400, "Invalid JSON: " + pref.error());
  p.media_transport = *pref;

  if (p.device_id.size() != 20 || p.device_id.find_first_not_of("0123456789") != std::string::npos)
    co_return failure(400, "deviceId must be 20 digits");
  if (p.ip) {
    boost::system::error_code ec;
    boost::asio::ip::make_address(*p.ip, ec);
    if (ec) co_return failure(400, "Invalid ip format");
  }
  if (state.device_manager->get_device(p.device_id)) co_return failure(409, "Device already registered: " + p.device_id);
  auto r = co_await state.device_manager->provision_device(std::move(p));
  if (!r) co_return failure(500, r.error().to_string());
  if (*r == DeviceManager::Provisioned::AlreadyStored) co_return failure(409, "Device already exists: " + *id);
  co_return json_reply(201, http::success_envelope(nlohmann::json{{"deviceId", *id}, {"status", "Offline"}}));
}

Reply set_platform_channel_shared(GbApiState state, std::string platform_id, std::string channel_id, HttpRequest req) {
  auto text = req.body_text();
  if (!text) co_return text_reply(400, "Missing request body");
  auto j = body::parse(*text);
  if (!j) co_return text_reply(400, "Invalid JSON: " + j.error());
  auto d = body::fields(*j, *text, {{"shared"}}, "ChannelSharedRequest", 1);
  if (!d) co_return text_reply(400, "Invalid JSON: " + d.error());
  auto shared = body::as_bool(*(*d)[0], *d);
  if (!shared) co_return text_reply(400, "Invalid JSON: " + shared.error());
  auto r = state.platform_manager->set_channel_shared(platform_id, channel_id, *shared);
  if (!r) co_return failure(404, r.error().to_string());
  co_return success(nlohmann::json{{"platform_id", platform_id}, {"channel_id", channel_id}, {"is_shared", *shared}});
}

Reply remove_platform_channel(GbApiState state, std::string platform_id, std::string channel_id, HttpRequest req) {
  auto r = state.platform_manager->remove_channel(platform_id, channel_id);
  if (!r) co_return failure(404, r.error().to_string());
  co_return success(nlohmann::json{{"platform_id", platform_id}, {"channel_id", channel_id}, {"removed", true}});
}

Reply cleanup_downloads(GbApiState state, HttpRequest req) {
  std::int64_t days = 7;
  if (auto text = req.body_text(); text && !text->empty()) {
    auto j = body::parse(*text);
    if (!j) co_return text_reply(400, "Invalid JSON: " + j.error());
    auto d = body::fields(*j, *text, {{"days", false}}, "CleanupRequest", 0);
    if (!d) co_return text_reply(400, "Invalid JSON: " + d.error());
    if ((*d)[0]) {
      auto n = body::as_unsigned(*(*d)[0], 36500, *d);
      if (!n) co_return text_reply(400, "Invalid JSON: " + n.error());
      days = static_cast<std::int64_t>(*n);
    }
  }
  if (!state.download_manager) co_return failure(500, "Download manager not available");
  auto removed = state.download_manager->cleanup_expired(days);
  co_return success(nlohmann::json{{"removed", removed}, {"days", days}});
}

}  // namespace plugin_gb28181
