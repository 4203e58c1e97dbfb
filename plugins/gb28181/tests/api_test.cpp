#include <gtest/gtest.h>

#include "api/router.hpp"
#include "download/download_manager.hpp"
#include "tests/support.hpp"

using namespace plugin_gb28181;
namespace http = ostrivel::sdk::http;

namespace {
struct Api {
  boost::asio::io_context io;
  GbApiState state;
  Api() {
    state.device_manager = std::make_shared<DeviceManager>(io.get_executor(), std::chrono::seconds(60), nullptr,
                                                          MediaTransport::Udp);
    state.platform_manager = std::make_shared<PlatformManager>(std::chrono::seconds(60));
    state.download_manager = DownloadManager::create(io.get_executor(), "/tmp/gb-api-test-downloads", state.device_manager);
    GbDevice d;
    d.device_id = "34020000001320000001";
    state.device_manager->register_device(d);
  }
  HttpResponse call(std::string method, std::string path, std::string body = {}) {
    HttpRequest r;
    r.method = std::move(method);
    r.path = std::move(path);
    r.body = ostrivel::sdk::Bytes(std::move(body));
    return gbtest::run(io, route(state, std::move(r)));
  }
};
std::string text(const HttpResponse& r) { return std::string(r.body.view()); }
const char* kPlatform =
    R"({"name":"up","server_id":"34020000002000000009","server_domain":"3402000000","server_ip":"10.0.0.1","local_id":"34020000002000000001","password":"s3cret"})";
}  // namespace

TEST(Gb28181Api, PlatformRoutes) {
  struct Case {
    const char* method;
    const char* path;
    std::string body;
    int status;
    const char* part;  // a piece of the reply body
  };
  const Case cases[] = {
      {"GET", "/platform/add", "", 405, "Method Not Allowed"},
      {"POST", "/platform/add", "", 400, "Missing request body"},
      {"POST", "/platform/add", "  ", 400, "Invalid JSON: "},
      {"POST", "/platform/add", R"({"name":""})", 400, "Invalid JSON: missing field `server_id`"},
      {"POST", "/platform/add",
       R"({"name":"","server_id":"1","server_domain":"d","server_ip":"1","local_id":"1"})", 400, "name is required"},
      {"POST", "/platform/add",
       R"({"name":"n","server_id":"3402000000200000000\n","server_domain":"d","server_ip":"1.2.3.4","local_id":"34020000002000000001"})",
       400, "server_id must be 20 digits"},
      {"POST", "/platform/add",
       R"({"name":"n","server_id":"34020000002000000009","server_domain":"d","server_ip":"1.2.3","local_id":"34020000002000000001"})",
       400, "Invalid server_ip format"},
      {"POST", "/platform/add",
       R"({"name":"n","server_id":"34020000002000000009","server_domain":"d","server_ip":"1.2.3.4","local_id":"34020000002000000001","server_port":0})",
       400, "server_port must be between 1 and 65535"},
      {"POST", "/platform/add",
       R"({"name":"n","server_id":"34020000002000000009","server_domain":"d","server_ip":"1.2.3.4","local_id":"34020000002000000001","server_port":65536})",
       400, "Invalid JSON: "},
      {"POST", "/platform/add", kPlatform, 200, "\"status\":\"created\""},
      {"PUT", "/platform/channel/add", "", 405, "Method Not Allowed"},
      {"POST", "/platform/channel/add", R"({"platform_id":"","channel_id":"c","device_id":"d"})", 400,
       "platform_id, channel_id and device_id are required"},
      {"POST", "/platform/channel/add", R"({"platform_id":"p","channel_id":"c","device_id":"nobody"})", 404,
       "Device not found: nobody"},
      {"POST", "/platform/channel/add", R"({"platform_id":"p","channel_id":"c","device_id":"34020000001320000001"})", 400,
       "platform not found: p"},
  };
  Api api;
  for (const auto& c : cases) {
    auto r = api.call(c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << " " << c.body;
    EXPECT_NE(text(r).find(c.part), std::string::npos) << text(r);
    EXPECT_EQ(text(r).find("s3cret"), std::string::npos);
  }
  // A stored platform takes channels; its id is unique even within one second.
  auto first = nlohmann::json::parse(text(api.call("POST", "/platform/add", kPlatform)));
  auto second = nlohmann::json::parse(text(api.call("POST", "/platform/add", kPlatform)));
  std::string id = first["data"]["id"];
  EXPECT_NE(id, second["data"]["id"].get<std::string>());
  auto body = nlohmann::json{{"platform_id", id}, {"channel_id", "c1"}, {"device_id", "34020000001320000001"}}.dump();
  auto ok = api.call("POST", "/platform/channel/add", body);
  EXPECT_EQ(ok.status, 200) << text(ok);
  auto again = api.call("POST", "/platform/channel/add", body);
  EXPECT_EQ(again.status, 400);
  EXPECT_NE(text(again).find("already exists: Channel c1 in platform " + id), std::string::npos);
  auto channels = api.state.platform_manager->get_channels(id);
  ASSERT_TRUE(channels && channels->size() == 1);
  EXPECT_EQ((*channels)[0].channel_name, "c1");
}

TEST(Gb28181Api, MediaRoutesCheckTheirInput) {
  struct Case {
    const char* method;
    const char* path;
    std::string body;
    int status;
    const char* part;
  };
  const Case cases[] = {
      {"POST", "/devices/nobody/playback/start", "{}", 404, "Device not found"},
      {"POST", "/devices/34020000001320000001/playback/start", "", 400, "Missing request body"},
      {"POST", "/devices/34020000001320000001/playback/start", R"({"startTime":"x"})", 400,
       "Invalid JSON: missing field `endTime`"},
      {"POST", "/devices/34020000001320000001/playback/start",
       "{\"channelId\":\"a\\r\\nX: y\",\"startTime\":\"x\",\"endTime\":\"y\"}", 400, "line breaks"},
      {"POST", "/devices/34020000001320000001/playback/pause", "", 400, "sessionId is required"},
      {"POST", "/devices/34020000001320000001/playback/seek", R"({"sessionId":"s"})", 400, "missing field `time`"},
      {"POST", "/devices/34020000001320000001/playback/speed", R"({"sessionId":"s","speed":3})", 400,
       "Invalid speed: 3. Valid values: 0.5, 1.0, 2.0, 4.0"},
      {"POST", "/devices/34020000001320000001/playback/speed", R"({"speed":2})", 400, "sessionId is required"},
      {"GET", "/devices/34020000001320000001/playback/pause", "", 405, "Method Not Allowed"},
      {"POST", "/devices/34020000001320000001/playback/resume", R"({"sessionId":"a\nb"})", 400, "line breaks"},
      {"GET", "/devices/34020000001320000001/records", "", 500, "No SIP server available"},
      {"POST", "/devices/34020000001320000001/downloads",
       R"({"device_id":"34020000001320000001","start_time":"2024-01-15T08:00:00","end_time":"2024-01-15T09:00:00Z"})",
       500, "validation error: Invalid start_time format: premature end of input"},
      {"POST", "/devices/34020000001320000001/downloads",
       R"({"device_id":"other","start_time":"2024-01-15T08:00:00Z","end_time":"2024-01-15T09:00:00Z"})", 500,
       "Failed to create download task: device not found: other"},
      {"DELETE", "/downloads/none", "", 404, "task not found: none"},
      {"GET", "/nothing", "", 404, "Not Found"},
  };
  Api api;
  for (const auto& c : cases) {
    auto r = api.call(c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << " " << c.body << " -> " << text(r);
    EXPECT_NE(text(r).find(c.part), std::string::npos) << text(r);
  }
}
