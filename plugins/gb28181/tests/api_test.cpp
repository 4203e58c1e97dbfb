/*
 * Sends requests straight to the API handler, with no HTTP socket, and checks status codes, pieces
 * of the reply bodies and the state left in the managers and the database. A small harness owns
 * the io context, the managers and one registered device with two channels, and each test builds
 * its own. Two tests walk a table of requests and expected replies. The third replays its table
 * from an outside address, then acts from loopback. Order matters within a test, because later
 * requests rely on what earlier ones created or removed.
 */
#include <gtest/gtest.h>

#include "api/router.hpp"
#include "download/download_manager.hpp"
#include "tests/support.hpp"

using namespace plugin_gb28181;
namespace http = ostrivel::sdk::http;

namespace {
// The guard in the state is left unset, so the caller's address alone decides who may act.
struct Api {
  // Declared first so that it is destroyed last: the managers below are built on its executor.
  boost::asio::io_context io;
  GbApiState state;
  std::shared_ptr<gbtest::SqliteDb> db;
  // Without an argument the device manager gets a null database and works from memory alone. A
  // test that checks stored rows passes its own database and keeps a pointer to query it.
  explicit Api(std::shared_ptr<gbtest::SqliteDb> with_db = nullptr) : db(std::move(with_db)) {
    state.device_manager = std::make_shared<DeviceManager>(io.get_executor(), std::chrono::seconds(60), db,
                                                          MediaTransport::Udp);
    state.platform_manager = std::make_shared<PlatformManager>(std::chrono::seconds(60));
    state.download_manager = DownloadManager::create(io.get_executor(), "/tmp/gb-api-test-downloads", state.device_manager);
    GbDevice d;
    d.device_id = "34020000001320000001";
    d.sip_addr = sip::Endpoint(boost::asio::ip::make_address("127.0.0.1"), 5070);
    // One channel is online and one offline. The tests rely on this count of two and on the order,
    // with 34020000001310000001 first.
    d.channels = {ChannelInfo{"34020000001310000001", "front", "Camera", sip::DeviceStatus::Online, 0},
                  ChannelInfo{"34020000001310000002", "back", "Camera", sip::DeviceStatus::Offline, 0}};
    state.device_manager->register_device(d);
  }
  // The default address is loopback, so a call counts as coming from the host unless the test
  // names another one. The handler is built anew each time from the same state, so whatever lasts
  // from one call to the next lives in the managers or the database.
  HttpResponse call(std::string method, std::string path, std::string body = {}, std::string from = "127.0.0.1") {
    HttpRequest r;
    r.remote_addr.ip = std::move(from);
    r.method = std::move(method);
    r.path = std::move(path);
    r.body = ostrivel::sdk::Bytes(std::move(body));
    // Through the handler the plugin registers, which asks the guard before anything acts.
    return gbtest::run(io, make_api_handler(state)->handle(std::move(r)));
  }
};
std::string text(const HttpResponse& r) { return std::string(r.body.view()); }
// Passes every check of the add route. Its password doubles as a marker that the tests look for in
// replies, where it must not appear.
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
  // The rows pin down the order of checks. An empty body is reported as missing, while two spaces
  // reach the JSON parser and fail there. A missing server_id is reported before the empty name,
  // since parsing comes first. The server_id ending in \n has 19 digits plus a line break, 20
  // characters in all, so a check of length alone would accept it. Port 0 parses and then fails
  // the range check, but 65536 already fails as invalid JSON input. For channels, the unknown
  // device is reported before the unknown platform.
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
  // One instance serves all rows, so the platform created by the 200 row is still there for the
  // later ones. Platform p stays unknown, because ids are made by the server.
  Api api;
  for (const auto& c : cases) {
    auto r = api.call(c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << " " << c.body;
    EXPECT_NE(text(r).find(c.part), std::string::npos) << text(r);
    // Checked on each reply, including the one for the platform that was just created with this
    // password.
    EXPECT_EQ(text(r).find("s3cret"), std::string::npos);
  }
  // A stored platform takes channels; its id is unique even within one second.
  auto first = nlohmann::json::parse(text(api.call("POST", "/platform/add", kPlatform)));
  // The same body is accepted twice: platforms are told apart by the generated id, not by name or
  // server_id.
  auto second = nlohmann::json::parse(text(api.call("POST", "/platform/add", kPlatform)));
  std::string id = first["data"]["id"];
  EXPECT_NE(id, second["data"]["id"].get<std::string>());
  auto body = nlohmann::json{{"platform_id", id}, {"channel_id", "c1"}, {"device_id", "34020000001320000001"}}.dump();
  auto ok = api.call("POST", "/platform/channel/add", body);
  EXPECT_EQ(ok.status, 200) << text(ok);
  // Adding the same channel again is refused with 400, and the size check below shows that no
  // second entry was stored.
  auto again = api.call("POST", "/platform/channel/add", body);
  EXPECT_EQ(again.status, 400);
  EXPECT_NE(text(again).find("already exists: Channel c1 in platform " + id), std::string::npos);
  auto channels = api.state.platform_manager->get_channels(id);
  // Stops the test if the platform is unknown or the count is wrong, because the next line reads
  // element 0.
  ASSERT_TRUE(channels && channels->size() == 1);
  // The request carried no channel name, so the channel id stands in for it.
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
  // Several rows show which check wins. For an unknown device the reply is 404 although {} also
  // lacks the required fields. Speed 3 is refused before anyone asks whether session s exists. The
  // line break rows carry JSON escapes, so the break appears only after parsing and the check has
  // to look at the decoded value. A start_time without its closing Z ends too early for the time
  // parser; with the Z in place, the device_id from the body is looked up, not the one in the
  // path. The records row gets 500 because the harness sets up no SIP server.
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

// The device routes: reads are open to anyone, every acting route refuses callers from outside
// the host (and changes nothing), and from the host each one takes effect.
TEST(Gb28181Api, DeviceRoutes) {
  const std::string dev = "34020000001320000001";
  struct Case {
    const char* method;
    std::string path;
    std::string body;
    // Chooses the reply expected from an outside caller: 403 if true, 200 if false.
    bool acting;
  };
  // Later steps pick rows by position: 3 adds a device, 4 sets the transport, 5 deletes a channel,
  // 6 switches sharing and 8 cleans up downloads. A row inserted in between shifts these numbers,
  // so new rows are best put at the end.
  const Case cases[] = {
      {"GET", "/devices", "", false},
      {"GET", "/devices/" + dev, "", false},
      {"GET", "/devices/" + dev + "/channels", "", false},
      {"POST", "/devices", R"({"deviceId":"34020000001320000002","name":"gate","ip":"127.0.0.9","port":5080})", true},
      {"PUT", "/devices/" + dev + "/transport", R"({"mediaTransport":"TCP_Passive"})", true},
      {"DELETE", "/devices/" + dev + "/channels/34020000001310000002", "", true},
      {"POST", "/platform/p/channels/c/shared", R"({"shared":false})", true},
      {"DELETE", "/platform/p/channels/c", "", true},
      {"POST", "/downloads/cleanup", R"({"days":1})", true},
      {"DELETE", "/devices/" + dev, "", true},
  };
  auto db = std::make_shared<gbtest::SqliteDb>();
  Api api(db);
  for (const auto& c : cases) {
    auto r = api.call(c.method, c.path, c.body, "192.0.2.7");
    if (c.acting) {
      EXPECT_EQ(r.status, 403) << c.method << " " << c.path << " " << text(r);
    } else {
      EXPECT_EQ(r.status, 200) << c.method << " " << c.path << " " << text(r);
    }
  }
  // Nothing changed from outside.
  gbtest::run(api.io, api.state.device_manager->flush_writes());
  // The pending writes were flushed just above, so a change that had slipped through would be
  // visible in the database by now.
  ASSERT_TRUE(api.state.device_manager->get_device(dev));
  EXPECT_EQ(api.state.device_manager->get_device(dev)->channels.size(), 2u);
  // The dump ends each row with a line break and parts its columns with a bar, so a count of zero
  // reads as 0 and a newline.
  EXPECT_EQ(db->dump("select count(*) from gb28181_devices where device_id='34020000001320000002'"), "0\n");

  // The view of a registered device.
  auto view = nlohmann::json::parse(text(api.call("GET", "/devices/" + dev, "", "192.0.2.7")))["data"];
  EXPECT_EQ(view["deviceId"], dev);
  EXPECT_EQ(view["mediaIp"], "127.0.0.1");
  // Comes from the default handed to the device manager. The preference below is null because none
  // has been set for this device yet.
  EXPECT_EQ(view["mediaTransport"], "udp");
  EXPECT_TRUE(view["mediaTransportPref"].is_null());
  EXPECT_EQ(view["channels"].size(), 2u);
  EXPECT_EQ(view["channels"][0]["channelId"], "34020000001310000001");
  EXPECT_EQ(view["channels"][0]["status"], "Online");

  // From the host each acting route takes effect.
  auto provisioned = api.call("POST", cases[3].path, cases[3].body);
  EXPECT_EQ(provisioned.status, 201) << text(provisioned);
  // No flush is needed here, unlike after the transport change: the row must already be stored
  // when the 201 arrives.
  EXPECT_EQ(db->dump("select status,ip,port from gb28181_devices where device_id='34020000001320000002'"),
            "offline|127.0.0.9|5080\n");
  EXPECT_EQ(api.call("POST", cases[3].path, cases[3].body).status, 409);  // stored already
  EXPECT_EQ(api.call("POST", "/devices", "{\"deviceId\":\"" + dev + "\"}").status, 409);  // registered
  EXPECT_EQ(api.call("POST", "/devices", R"({"deviceId":"12"})").status, 400);
  // The stored device is listed after the registered one, and can be read alone.
  auto list = nlohmann::json::parse(text(api.call("GET", "/devices", "", "192.0.2.7")))["data"];
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1]["deviceId"], "34020000001320000002");
  // The database holds the status in lower case, as offline, while the API writes it as Offline.
  EXPECT_EQ(list[1]["status"], "Offline");
  EXPECT_EQ(api.call("GET", "/devices/34020000001320000002", "", "192.0.2.7").status, 200);

  // An unknown transport name is refused before the valid one is tried. The accepted TCP_Passive
  // then shows up in the database as tcp_passive.
  EXPECT_EQ(api.call("PUT", cases[4].path, R"({"mediaTransport":"carrier pigeon"})").status, 400);
  EXPECT_EQ(api.call("PUT", cases[4].path, cases[4].body).status, 200);
  EXPECT_EQ(api.state.device_manager->get_media_transport(dev), MediaTransport::TcpPassive);
  // The manager already reports the new transport, but its write to the database is queued and has
  // to be flushed before the row can be read.
  gbtest::run(api.io, api.state.device_manager->flush_writes());
  EXPECT_EQ(db->dump("select media_transport from gb28181_devices where device_id='" + dev + "'"), "tcp_passive\n");

  EXPECT_EQ(api.call("DELETE", cases[5].path).status, 200);
  EXPECT_EQ(api.state.device_manager->get_device(dev)->channels.size(), 1u);
  // The channel went with the first call, so a repeated delete finds nothing and gets 404.
  EXPECT_EQ(api.call("DELETE", cases[5].path).status, 404);

  // Platform channels: unknown platforms are 404; a stored one is switched and removed.
  EXPECT_EQ(api.call("POST", cases[6].path, cases[6].body).status, 404);
  // The id is generated on the server, so it has to be taken from the reply before any channel
  // path can be built.
  auto pid = nlohmann::json::parse(text(api.call("POST", "/platform/add", kPlatform)))["data"]["id"].get<std::string>();
  auto add = nlohmann::json{{"platform_id", pid}, {"channel_id", "c"}, {"device_id", dev}}.dump();
  ASSERT_EQ(api.call("POST", "/platform/channel/add", add).status, 200);
  EXPECT_EQ(api.call("POST", "/platform/" + pid + "/channels/c/shared", R"({"shared":false})").status, 200);
  EXPECT_FALSE((*api.state.platform_manager->get_channels(pid))[0].is_shared);
  EXPECT_EQ(api.call("DELETE", "/platform/" + pid + "/channels/c").status, 200);
  // The list is empty but still there: removing its last channel doesn't remove the platform.
  EXPECT_TRUE(api.state.platform_manager->get_channels(pid)->empty());

  auto cleanup = api.call("POST", cases[8].path, cases[8].body);
  EXPECT_EQ(cleanup.status, 200);
  // This test starts no download, so the cleanup has nothing to remove and still answers 200.
  EXPECT_NE(text(cleanup).find("\"removed\":0"), std::string::npos) << text(cleanup);

  EXPECT_EQ(api.call("DELETE", "/devices/" + dev).status, 200);
  // Deleting a registered device must also drop it from the manager's memory, not just from the
  // database.
  EXPECT_FALSE(api.state.device_manager->get_device(dev));
  EXPECT_EQ(api.call("DELETE", "/devices/34020000001320000002").status, 200);  // stored only
  // The call before removed the only record of this device, its stored row, so the second delete
  // gets 404.
  EXPECT_EQ(api.call("DELETE", "/devices/34020000001320000002").status, 404);
}

