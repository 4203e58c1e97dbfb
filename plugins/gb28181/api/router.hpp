#pragma once
// The REST API of the plugin under /gb28181/api/: matches method and path and calls handlers
// that take their arguments (state, ids, request), not paths, so the router can be replaced.
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

#include "api/api_state.hpp"
#include "sdk/http/handler.hpp"

namespace plugin_gb28181 {

using ostrivel::sdk::http::HttpRequest;
using ostrivel::sdk::http::HttpResponse;
using Reply = boost::asio::awaitable<HttpResponse>;

Reply route(GbApiState state, HttpRequest req);
std::shared_ptr<ostrivel::sdk::http::PluginHttpHandler> make_api_handler(GbApiState state);

// Platforms.
HttpResponse add_platform(const GbApiState& state, const HttpRequest& req);
HttpResponse add_platform_channel(const GbApiState& state, const HttpRequest& req);

// Live video.
Reply start_live(GbApiState state, std::string device_id, HttpRequest req);
Reply stop_live(GbApiState state, std::string device_id, HttpRequest req);

// Recordings on the device.
Reply query_records(GbApiState state, std::string device_id, HttpRequest req);
Reply start_playback(GbApiState state, std::string device_id, HttpRequest req);
Reply stop_playback(GbApiState state, std::string device_id, HttpRequest req);
Reply pause_playback(GbApiState state, std::string device_id, HttpRequest req);
Reply resume_playback(GbApiState state, std::string device_id, HttpRequest req);
Reply seek_playback(GbApiState state, std::string device_id, HttpRequest req);
Reply set_playback_speed(GbApiState state, std::string device_id, HttpRequest req);

// Downloads.
Reply create_download(GbApiState state, std::string device_id, HttpRequest req);
HttpResponse list_downloads(const GbApiState& state, const std::optional<std::string>& device_id);
HttpResponse delete_download(const GbApiState& state, const std::string& task_id);

// Devices and channels (reads are open; the router asks the guard before every acting one).
nlohmann::json device_view(const GbDevice& d, const DeviceManager& devices);
Reply list_devices(GbApiState state);
Reply get_device(GbApiState state, std::string device_id);
Reply list_channels(GbApiState state, std::string device_id);
Reply provision_device(GbApiState state, HttpRequest req);
Reply delete_device(GbApiState state, std::string device_id, HttpRequest req);
Reply remove_device_channel(GbApiState state, std::string device_id, std::string channel_id, HttpRequest req);
Reply set_device_transport(GbApiState state, std::string device_id, HttpRequest req);
Reply set_platform_channel_shared(GbApiState state, std::string platform_id, std::string channel_id, HttpRequest req);
Reply remove_platform_channel(GbApiState state, std::string platform_id, std::string channel_id, HttpRequest req);
Reply cleanup_downloads(GbApiState state, HttpRequest req);

// Shared replies.
HttpResponse json_reply(std::uint16_t status, const nlohmann::json& value);
HttpResponse text_reply(std::uint16_t status, std::string_view text);
HttpResponse device_not_found_reply(const std::string& device_id);
HttpResponse sip_server_unavailable();

}  // namespace plugin_gb28181
