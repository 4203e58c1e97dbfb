#include <gtest/gtest.h>

#include <set>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "http_client/client.hpp"
#include "http_client/testing/one_shot_server.hpp"
#include "codec/media_error.hpp"
#include "onvif/config.hpp"
#include "onvif/device.hpp"
#include "onvif/discovery.hpp"
#include "onvif/plugin.hpp"
#include "onvif/schema.hpp"
#include "onvif/server.hpp"
#include "onvif/source.hpp"
#include "sdk/services/registry.hpp"

namespace plugin_onvif {
namespace {

std::string match(std::string_view prefix, std::string_view relates, std::string_view xaddrs) {
  std::string p(prefix);
  return "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\" "
         "xmlns:a=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\" xmlns:" + p +
         "=\"http://schemas.xmlsoap.org/ws/2005/04/discovery\"><s:Header><a:RelatesTo>" + std::string(relates) +
         "</a:RelatesTo></s:Header><s:Body><" + p + ":ProbeMatches><" + p + ":ProbeMatch><" + p +
         ":Types>dn:NetworkVideoTransmitter tds:Device</" + p + ":Types><" + p + ":Scopes>onvif://a onvif://b</" + p +
         ":Scopes>" + (xaddrs.empty() ? std::string() : "<" + p + ":XAddrs>" + std::string(xaddrs) + "</" + p + ":XAddrs>") +
         "</" + p + ":ProbeMatch></" + p + ":ProbeMatches></s:Body></s:Envelope>";
}

TEST(OnvifProbe, TemplateIs722BytesWithAFreshV4Uuid) {
  const auto uuid = random_uuid();
  EXPECT_TRUE(std::regex_match(uuid, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  EXPECT_NE(uuid, random_uuid());
  const auto p = build_probe(uuid);
  EXPECT_EQ(p.size(), 722u);
  EXPECT_NE(p.find("<w:MessageID>uuid:" + uuid + "</w:MessageID>"), std::string::npos);
  EXPECT_NE(p.find("<d:Types>dn:NetworkVideoTransmitter</d:Types>"), std::string::npos);
  EXPECT_EQ(p.back(), '>');
}

TEST(OnvifProbe, ParsesOnlyAnswersToThisProbe) {
  const std::string id = "uuid:11111111-2222-4333-8444-555555555555";
  struct Case {
    std::string datagram;
    std::size_t devices;
    std::string ip;
    std::uint16_t port;
  } cases[] = {
      {match("d", id, "http://192.0.2.9:8080/onvif/device_service http://[fe80::1]/x"), 1, "192.0.2.9", 8080},
      {match("wsdd", id, "http://192.0.2.9/onvif/device_service"), 1, "192.0.2.9", 80},
      {match("d", id, "https://192.0.2.9/onvif"), 1, "192.0.2.9", 443},
      // An answer naming another host is the device that sent it: the host named is never taken.
      {match("d", id, "http://10.0.0.5:8080/onvif/device_service"), 1, "192.0.2.9", 8080},
      {match("d", id, "https://cam.local/onvif"), 1, "192.0.2.9", 443},
      {match("d", id, "http://10.0.0.5:81/a http://192.0.2.9:82/b"), 1, "192.0.2.9", 82},
      {match("d", id, ""), 1, "192.0.2.9", 80},
      {match("d", id, "not a url"), 1, "192.0.2.9", 80},
      {match("d", "uuid:other", "http://10.0.0.5/x"), 0, "", 0},
      {"junk \xff\xfe not xml", 0, "", 0},
      {"<a>no envelope</a>", 0, "", 0},
  };
  for (const auto& c : cases) {
    auto got = parse_probe_matches(c.datagram, id, "192.0.2.9");
    ASSERT_EQ(got.size(), c.devices) << c.datagram;
    if (!c.devices) continue;
    EXPECT_EQ(got[0].ip, c.ip);
    EXPECT_EQ(got[0].port, c.port);
    EXPECT_EQ(got[0].types, (std::vector<std::string>{"dn:NetworkVideoTransmitter", "tds:Device"}));
    EXPECT_EQ(got[0].scopes.size(), 2u);
  }
  auto two = parse_probe_matches(match("d", id, "http://10.0.0.5/a http://10.0.0.7/b"), id, "x");
  ASSERT_EQ(two.size(), 1u);
  EXPECT_EQ(two[0].xaddrs.size(), 2u);
}

TEST(OnvifProbe, AddressRule) {
  struct Case {
    const char* url;
    bool ok;
    const char* host;
    std::uint16_t port;
  } cases[] = {
      {"http://10.0.0.5:8080/onvif", true, "10.0.0.5", 8080}, {"http://10.0.0.5/onvif", true, "10.0.0.5", 80},
      {"https://10.0.0.5/onvif", true, "10.0.0.5", 443},      {"https://10.0.0.5:80/x", true, "10.0.0.5", 80},
      {"http://u:p@cam:81", true, "cam", 81},                  {"http://[::1]:90/x", true, "::1", 90},
      {"http:///x", false, "", 0},                             {"10.0.0.5", false, "", 0},
      {"http://h:99999/", false, "", 0},
  };
  for (const auto& c : cases) {
    auto hp = url_host_port(c.url);
    ASSERT_EQ(hp.has_value(), c.ok) << c.url;
    if (!hp) continue;
    EXPECT_EQ(hp->host, c.host);
    EXPECT_EQ(hp->port, c.port);
  }
}

TEST(OnvifProbe, DeduplicatesByAddressAndPort) {
  std::vector<OnvifDeviceInfo> d;
  EXPECT_TRUE(add_unique(d, {.ip = "10.0.0.5", .port = 80}));
  EXPECT_FALSE(add_unique(d, {.ip = "10.0.0.5", .port = 80}));
  EXPECT_TRUE(add_unique(d, {.ip = "10.0.0.5", .port = 81}));
  EXPECT_EQ(d.size(), 2u);
}

TEST(OnvifProbe, DeviceJsonMasksThePassword) {
  OnvifDeviceInfo d{.ip = "10.0.0.5", .port = 80, .username = "admin", .password = "s3cret"};
  auto j = device_info_json(d);
  EXPECT_EQ(j["password"], "****");
  EXPECT_FALSE(j.contains("media_url"));
  d.password.reset();
  d.media_url = "rtsp://admin:s3cret@10.0.0.5/ch1";
  j = device_info_json(d);
  EXPECT_TRUE(j["password"].is_null());
  EXPECT_EQ(j["media_url"].get<std::string>().find("s3cret"), std::string::npos);
}

// A loopback stand-in for cameras: answers the probe it receives as the cases say.
TEST(OnvifProbe, ProbesALoopbackStub) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  std::size_t probe_size = 0;
  std::thread stub([&] {
    char buf[2048];
    sockaddr_in from{};
    socklen_t fl = sizeof from;
    auto n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
    probe_size = static_cast<std::size_t>(n);
    std::string p(buf, static_cast<std::size_t>(n));
    auto s = p.find("<w:MessageID>") + 13;
    const std::string id = p.substr(s, p.find('<', s) - s);
    for (const auto& reply : {match("d", id, "http://127.0.0.1:8081/onvif/device_service"),
                              match("d", id, "http://127.0.0.1:8081/onvif/device_service"),
                              match("wsdd", id, "http://127.0.0.2:8082/onvif/device_service"),
                              match("d", "uuid:foreign", "http://127.0.0.3/"), std::string("junk")})
      ::sendto(fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), fl);
  });
  ProbeTarget t{"127.0.0.1", ntohs(a.sin_port), "127.0.0.1"};
  auto r = probe(t, std::chrono::milliseconds(1000), std::string("u"), std::nullopt);
  stub.join();
  ::close(fd);
  ASSERT_TRUE(r);
  EXPECT_EQ(probe_size, 722u);
  ASSERT_EQ(r.value().size(), 2u);
  EXPECT_EQ(r.value()[0].ip, "127.0.0.1");
  EXPECT_EQ(r.value()[0].port, 8081);
  // The answer that named 127.0.0.2 came from 127.0.0.1: that is the device it enters.
  EXPECT_EQ(r.value()[1].ip, "127.0.0.1");
  EXPECT_EQ(r.value()[1].port, 8082);
  EXPECT_EQ(r.value()[0].username, std::optional<std::string>("u"));
  EXPECT_FALSE(r.value()[0].password);
}

TEST(OnvifServer, HelloTemplate) {
  OnvifAnnouncement a{"aaaa-bbbb", "cam1", "10.0.0.9", 8000};
  const auto h = build_hello(a, "mmmm");
  int lines = 1;
  for (char c : h) lines += c == '\n';
  EXPECT_EQ(lines, 24);
  EXPECT_NE(h.find("    <wsa:MessageID>urn:uuid:mmmm</wsa:MessageID>\n"), std::string::npos);
  EXPECT_NE(h.find("    <wsa:RelatesTo>urn:uuid:aaaa-bbbb</wsa:RelatesTo>\n"), std::string::npos);
  EXPECT_NE(h.find("        <wsa:Address>urn:uuid:aaaa-bbbb</wsa:Address>\n"), std::string::npos);
  EXPECT_NE(h.find("onvif://www.onvif.org/name/cam1</d:Scopes>"), std::string::npos);
  EXPECT_NE(h.find("<d:XAddrs>http://10.0.0.9:8000/onvif/device_service</d:XAddrs>"), std::string::npos);
  EXPECT_EQ(h.back(), '>');
}

TEST(OnvifSoap, PasswordDigestAndReplies) {
  EXPECT_EQ(password_digest("0123456789abcdef", "2026-01-01T00:00:00Z", "s3cret"), "+cUiFvIP/nEg6o0bfNwgUhGMUKE=");
  const auto h = security_header("a<b", "s3cret", "0123456789abcdef", "2026-01-01T00:00:00Z");
  EXPECT_NE(h.find("<wsse:Username>a&lt;b</wsse:Username>"), std::string::npos);
  EXPECT_NE(h.find("#PasswordDigest\">+cUiFvIP/nEg6o0bfNwgUhGMUKE=<"), std::string::npos);
  EXPECT_EQ(h.find("s3cret"), std::string::npos);
  EXPECT_EQ(soap_envelope("<x/>", std::nullopt, std::nullopt).find("Security"), std::string::npos);
  const std::string env = "<e:Envelope xmlns:e=\"http://www.w3.org/2003/05/soap-envelope\" "
                          "xmlns:m=\"http://www.onvif.org/ver10/media/wsdl\" xmlns:t=\"http://www.onvif.org/ver10/schema\">"
                          "<e:Body>";
  EXPECT_EQ(parse_stream_uri(env + "<m:GetStreamUriResponse><m:MediaUri><t:Uri> rtsp://h/cam </t:Uri></m:MediaUri>"
                                   "</m:GetStreamUriResponse></e:Body></e:Envelope>"),
            std::optional<std::string>("rtsp://h/cam"));
  EXPECT_EQ(parse_profile_tokens(env + "<m:GetProfilesResponse><m:Profiles token=\"p1\"/><m:Profiles token=\"p2\"/>"
                                       "</m:GetProfilesResponse></e:Body></e:Envelope>"),
            (std::vector<std::string>{"p1", "p2"}));
  EXPECT_EQ(soap_fault(env + "<e:Fault><e:Reason><e:Text>Not Authorized</e:Text></e:Reason></e:Fault></e:Body></e:Envelope>"),
            std::optional<std::string>("Not Authorized"));
  EXPECT_FALSE(soap_fault(env + "</e:Body></e:Envelope>"));
}

// The camera's login goes with the pull: a stream URI is pulled only from the camera's own host.
TEST(OnvifSoap, StreamUriIsPulledFromTheCamerasOwnHost) {
  struct Case {
    const char* uri;
    const char* camera;
    const char* pulled;   // "" for none
    const char* foreign;  // "" when the camera named its own host
  } cases[] = {
      {"rtsp://127.0.0.1:554/cam", "127.0.0.1", "rtsp://127.0.0.1:554/cam", ""},
      {"rtsp://CAM.example/a?x=1", "cam.example", "rtsp://CAM.example/a?x=1", ""},
      {"rtsp://[0::1]:8554/a", "::1", "rtsp://[0::1]:8554/a", ""},
      {"rtsp://127.0.0.5:37111/internal-admin", "127.0.0.1", "rtsp://127.0.0.1:37111/internal-admin", "127.0.0.5"},
      {"rtsp://u:p@10.0.0.9/s?t=1", "192.0.2.4", "rtsp://u:p@192.0.2.4/s?t=1", "10.0.0.9"},
      {"rtsp://evil.example/x", "10.0.0.5", "rtsp://10.0.0.5/x", "evil.example"},
      {"rtsp://10.0.0.5/x", "cam.local", "rtsp://cam.local/x", "10.0.0.5"},
      {"rtsp://c%61m/x", "cam", "rtsp://cam/x", "c%61m"},
      {"rtsp://10.0.0.5/x", "::1", "rtsp://[::1]/x", "10.0.0.5"},
      {"rtsp://10.0.0.5@evil.example/x", "10.0.0.5", "rtsp://10.0.0.5@10.0.0.5/x", "evil.example"},
      {"http://127.0.0.1/cam", "127.0.0.1", "", ""},
      {"rtsp:///cam", "127.0.0.1", "", ""},
      {"rtsp://", "127.0.0.1", "", ""},
  };
  for (const auto& c : cases) {
    auto got = stream_uri_on_own_host(c.uri, c.camera);
    ASSERT_EQ(got.has_value(), *c.pulled != 0) << c.uri;
    if (!got) continue;
    EXPECT_EQ(got->uri, c.pulled) << c.uri;
    EXPECT_EQ(got->foreign_host.value_or(""), c.foreign) << c.uri;
  }
  EXPECT_TRUE(same_host("[::1]", "0:0::1"));
  EXPECT_FALSE(same_host("127.0.0.1", "localhost"));
  EXPECT_FALSE(same_host("127.0.0.1", "127.0.0.5"));
}

// A camera whose SOAP service redirects elsewhere: the request, with its security header, is not
// sent there; the exchange fails and the device falls back to its own host.
TEST(OnvifSoap, ARedirectingServiceIsNotFollowed) {
  boost::asio::io_context trap_io;
  boost::asio::ip::tcp::acceptor elsewhere(trap_io, {boost::asio::ip::make_address("127.0.0.2"), 0});
  elsewhere.non_blocking(true);
  ostrivel::http_client::testing::OneShotServer camera(
      "HTTP/1.1 307 Temporary Redirect\r\nLocation: http://127.0.0.2:" +
      std::to_string(elsewhere.local_endpoint().port()) + "/onvif/device_service\r\nContent-Length: 0\r\n\r\n");
  ostrivel::http_client::HttpClient http(1);
  OnvifDevice device("127.0.0.1", camera.port(), std::string("u"), std::string("s3cret-cam"));
  boost::asio::io_context io;
  auto done = boost::asio::co_spawn(io, device.connect(http, std::chrono::seconds(3), {}), boost::asio::use_future);
  io.run();
  EXPECT_TRUE(done.get());
  EXPECT_EQ(device.media_url(), std::optional<std::string>("rtsp://127.0.0.1:554/stream1"));
  EXPECT_NE(camera.request.find("PasswordDigest"), std::string::npos);
  boost::asio::ip::tcp::socket peer(trap_io);
  boost::system::error_code ec;
  elsewhere.accept(peer, ec);
  EXPECT_EQ(ec, boost::asio::error::would_block) << "the SOAP request followed the redirect";
}

TEST(OnvifConfig, ReadsTheSectionOverTheDefaults) {
  auto c = read_config(nlohmann::json::parse(
      R"({"discover_interval":0,"devices":[{"ip":"127.0.0.1","port":8081,"username":"u","password":"p"}],"source":{"reconnect_count":1}})"));
  ASSERT_TRUE(c);
  EXPECT_EQ(c.value().discover_interval, 0u);
  ASSERT_EQ(c.value().devices.size(), 1u);
  EXPECT_EQ(c.value().devices[0].port, 8081);
  EXPECT_EQ(c.value().source.reconnect_count, 1u);
  EXPECT_EQ(c.value().source.retry_count, 3u);
  EXPECT_FALSE(read_config(nlohmann::json::parse(R"({"discover_interval":-1})")));
  EXPECT_FALSE(read_config(nlohmann::json::parse(R"({"devices":[{"port":1}]})")));
  EXPECT_EQ(write_config(OnvifPluginConfig{}).dump(),
            R"({"enable":true,"discover_interval":60,"auto_add":false,"auto_pull":false,"interfaces":[],"devices":[],)"
            R"("default_username":null,"default_password":null,"discovery_timeout":5,"connection_timeout":10,)"
            R"("source":{"retry_count":3,"retry_interval":5,"reconnect_count":3},)"
            R"("server":{"enable":false,"discovery_enabled":true,"discovery_interval":30,"service_port":8080}})");
}

TEST(OnvifSchema, EightFieldsAndAgreeingDefaults) {
  auto s = onvif_config_schema();
  EXPECT_EQ(s.version, "0.2.0");
  EXPECT_EQ(s.title, "ONVIF Plugin Configuration");
  ASSERT_TRUE(s.groups);
  ASSERT_EQ(s.groups->size(), 1u);
  const auto& own = (*s.groups)[0].fields;
  ASSERT_EQ(own.size(), 8u);
  for (std::size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(s.fields[i].name, own[i]);
    if (s.fields[i].default_value) EXPECT_EQ(*s.fields[i].default_value, s.defaults[own[i]]) << own[i];
    else EXPECT_TRUE(s.defaults[own[i]].is_null()) << own[i];
  }
  EXPECT_GT(s.fields.size(), 8u);
  // The shared override fields follow the eight, one of each section a plugin may override.
  std::set<std::string> shared;
  for (std::size_t i = 8; i < s.fields.size(); ++i) shared.insert(s.fields[i].name);
  for (const char* n : {"public_ip", "public_ipv6", "publish.max_count", "subscribe.max_count", "http.listen_addr",
                        "tcp.listen_addr", "udp.listen_addr", "quic.listen_addr", "db.dsn"})
    EXPECT_TRUE(shared.count(n)) << n;
  for (const char* n : {"interfaces", "devices", "source", "server"}) {
    EXPECT_TRUE(s.defaults.contains(n));
    for (const auto& f : s.fields) EXPECT_NE(f.name, n);
  }
}

// A factory whose pullers fail a given number of runs, then succeed or hang until stopped.
struct FakePuller : ostrivel::sdk::Puller {
  std::shared_ptr<std::atomic<int>> runs;
  int fail_first;
  bool hang;
  ostrivel::async::CancellationToken stop_token;
  boost::asio::awaitable<ostrivel::Result<void, ostrivel::codec::MediaError>> start() override {
    const int n = ++*runs;
    if (n <= fail_first) co_return ostrivel::Err(ostrivel::codec::MediaError::stream("Connection refused"));
    if (hang) co_await stop_token.cancelled();
    co_return ostrivel::Result<void, ostrivel::codec::MediaError>{};
  }
  ostrivel::Result<void, ostrivel::codec::MediaError> stop() override {
    stop_token.cancel();
    return {};
  }
  std::string stream_path() const override { return "p"; }
  bool is_running() const override { return true; }
};

struct FakeFactory : ostrivel::sdk::PullerFactory {
  std::shared_ptr<std::atomic<int>> runs = std::make_shared<std::atomic<int>>(0);
  int fail_first = 0;
  bool hang = false;
  std::string protocol() const override { return "rtsp"; }
  bool supports(std::string_view) const override { return true; }
  boost::asio::awaitable<ostrivel::Result<ostrivel::sdk::SharedPuller, ostrivel::codec::MediaError>> create(
      std::string, std::string, nlohmann::json, std::shared_ptr<ostrivel::sdk::StreamManager>,
      ostrivel::async::CancellationToken) override {
    auto p = std::make_shared<FakePuller>();
    p->runs = runs;
    p->fail_first = fail_first;
    p->hang = hang;
    co_return ostrivel::sdk::SharedPuller(p);
  }
};

TEST(OnvifSource, PullLoopRetriesAndEnds) {
  struct Case {
    int fail_first;
    std::uint32_t limit;
    int runs;
    std::string status;
    std::uint32_t retries;
  } cases[] = {
      {0, 3, 1, "Pulling", 0},
      {2, 3, 3, "Reconnecting", 2},
      {9, 0, 1, "Failed(\"Stream error: Connection refused\")", 1},
      {9, 1, 2, "Failed(\"Stream error: Connection refused\")", 2},
  };
  for (const auto& c : cases) {
    boost::asio::io_context io;
    auto f = std::make_shared<FakeFactory>();
    f->fail_first = c.fail_first;
    auto s = std::make_shared<OnvifSource>();
    s->retry_count = 7;  // a former loop's count does not carry over
    auto done = boost::asio::co_spawn(
        io, run_source_pull_loop("rtsp://x", "p", s, f, nullptr, s->cancel, c.limit, std::chrono::milliseconds(5)),
        boost::asio::use_future);
    io.run();
    done.get();
    EXPECT_EQ(f->runs->load(), c.runs);
    auto status = s->status().debug_text();
    // The error's display text is the media error's; only its form is fixed here.
    if (c.status.rfind("Failed", 0) == 0) EXPECT_EQ(status.rfind("Failed(\"", 0), 0u) << status;
    else EXPECT_EQ(status, c.status);
    EXPECT_EQ(s->retry_count.load(), c.retries);
  }
}

TEST(OnvifSource, StopEndsTheLoopAndStaysStopped) {
  for (bool in_pause : {false, true}) {
    boost::asio::io_context io;
    auto f = std::make_shared<FakeFactory>();
    f->hang = !in_pause;
    f->fail_first = in_pause ? 99 : 0;
    OnvifSourceManager m(nullptr, {});
    auto s = std::make_shared<OnvifSource>();
    s->stream_path = "onvif/cam";
    ASSERT_EQ(m.insert_or_reuse(s), s);
    auto again = std::make_shared<OnvifSource>();
    again->stream_path = "onvif/cam";
    EXPECT_EQ(m.insert_or_reuse(again), s);  // a running loop only gains a reference
    EXPECT_EQ(s->ref_count.load(), 2u);
    auto done = boost::asio::co_spawn(
        io, run_source_pull_loop("rtsp://x", "onvif/cam", s, f, nullptr, s->cancel, 5, std::chrono::seconds(30)),
        boost::asio::use_future);
    io.run_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(m.release("onvif/cam"));
    EXPECT_FALSE(s->cancel.is_cancelled());
    EXPECT_TRUE(m.release("onvif/cam"));
    const auto t0 = std::chrono::steady_clock::now();
    io.run();
    done.get();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    EXPECT_EQ(s->status().debug_text(), "Stopped");
    EXPECT_EQ(m.list_sources().at(0).ref_count, 0u);
    EXPECT_TRUE(m.release("onvif/cam"));  // never below zero
    EXPECT_EQ(s->ref_count.load(), 0u);
    EXPECT_FALSE(m.release("other"));
    auto fresh = std::make_shared<OnvifSource>();
    fresh->stream_path = "onvif/cam";
    EXPECT_EQ(m.insert_or_reuse(fresh), fresh);  // a stopped source is replaced
  }
}

TEST(OnvifPull, DefaultStreamPath) {
  EXPECT_EQ(default_stream_path("127.0.0.1", 8081), "onvif/127_0_0_1_8081");
}

TEST(OnvifPull, CameraAddressNeedsAUsableHost) {
  struct Case {
    const char* url;
    const char* host;  // nullptr: refused
    std::uint16_t port;
  } cases[] = {
      {"127.0.0.1:8081", "127.0.0.1", 8081},
      {"10.0.0.5", "10.0.0.5", 80},
      {"http://cam-1.local:81/onvif/device_service", "cam-1.local", 81},
      {"https://[::1]/onvif", "::1", 443},
      {"::::", nullptr, 0},
      {"", nullptr, 0},
      {":80", nullptr, 0},
      {"0.0.0.0:80", nullptr, 0},
      {"[::]:80", nullptr, 0},
      {"http://a b/x", nullptr, 0},
      {"http://-x/", nullptr, 0},
      {"http://..:80/", nullptr, 0},
      {"http://h:99999/", nullptr, 0},
  };
  for (const auto& c : cases) {
    auto hp = camera_address(c.url);
    if (!c.host) {
      EXPECT_FALSE(hp) << c.url << " -> " << (hp ? hp->host : "");
      continue;
    }
    ASSERT_TRUE(hp) << c.url;
    EXPECT_EQ(hp->host, c.host);
    EXPECT_EQ(hp->port, c.port);
  }
}

}  // namespace
}  // namespace plugin_onvif

namespace plugin_onvif {
namespace {

// Run by tests/e2e/test_onvif_discovery.sh against its python stand-in cameras on loopback.
// Run by tests/e2e/test_onvif_discovery.sh against its stub, not by ctest.
TEST(OnvifProbe, DISABLED_ExternalStub) {
  const char* port = std::getenv("OSTRIVEL_ONVIF_TEST_STUB_PORT");
  ASSERT_NE(port, nullptr) << "OSTRIVEL_ONVIF_TEST_STUB_PORT names the stub's port";
  ostrivel::set_log_level(ostrivel::LogLevel::debug);
  ProbeTarget t{"127.0.0.1", static_cast<std::uint16_t>(std::stoi(port)), "127.0.0.1"};
  auto r = probe(t, std::chrono::milliseconds(1000), std::nullopt, std::string("pw"));
  ASSERT_TRUE(r);
  for (const auto& d : r.value()) std::printf("device %s:%u\n", d.ip.c_str(), d.port);
  ASSERT_EQ(r.value().size(), 2u);
  EXPECT_EQ(r.value()[0].password, std::optional<std::string>("pw"));
}

}  // namespace
}  // namespace plugin_onvif

namespace plugin_onvif {
namespace {

TEST(OnvifProbe, CancelEndsTheWaitEarly) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ostrivel::async::CancellationToken cancel;
  std::thread stopper([cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cancel.cancel();
  });
  const auto t0 = std::chrono::steady_clock::now();
  auto r = probe({"127.0.0.1", ntohs(a.sin_port), "127.0.0.1"}, std::chrono::seconds(10), std::nullopt, std::nullopt, cancel);
  stopper.join();
  ::close(fd);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r.value().empty());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
}

}  // namespace
}  // namespace plugin_onvif

namespace plugin_onvif {
namespace {

// A UDP socket on a loopback port of its own, for the Hello tests.
struct LoopbackUdp {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  std::uint16_t port = 0;
  LoopbackUdp() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    timeval tv{0, 300'000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~LoopbackUdp() { ::close(fd); }
};

// Hellos leave from the configured discovery port (3702 in production), not from a port the
// system picks; with that port taken nothing is sent.
TEST(OnvifServer, HellosLeaveFromTheDiscoveryPort) {
  for (const bool taken : {false, true}) {
    SCOPED_TRACE(taken ? "port taken" : "port free");
    LoopbackUdp receiver;
    // A free port for the responder, released again unless the case keeps it taken.
    std::optional<LoopbackUdp> holder(std::in_place);
    const std::uint16_t from_port = holder->port;
    if (!taken) holder.reset();
    ServerSettings settings;
    settings.enable = true;
    settings.discovery_interval = 1;
    OnvifServer server(settings, HelloTarget{"127.0.0.1", receiver.port, "127.0.0.1", from_port});
    server.announce("cam", OnvifAnnouncement{"aaaa-bbbb", "cam1", "127.0.0.1", 8000});
    boost::asio::io_context io;
    ostrivel::async::CancellationToken token;
    boost::asio::co_spawn(io, server.start(token), boost::asio::detached);
    auto busy = boost::asio::make_work_guard(io);
    std::thread runner([&io] { io.run(); });
    std::vector<std::pair<std::uint16_t, std::string>> got;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(taken ? 800 : 3000);
    while (got.size() < 2 && std::chrono::steady_clock::now() < until) {
      char buf[4096];
      sockaddr_in from{};
      socklen_t fl = sizeof from;
      const auto n = ::recvfrom(receiver.fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
      if (n > 0) got.emplace_back(ntohs(from.sin_port), std::string(buf, static_cast<std::size_t>(n)));
    }
    boost::asio::post(io, [&] {
      server.stop();
      busy.reset();
    });
    runner.join();
    if (taken) {
      EXPECT_TRUE(got.empty());
      continue;
    }
    ASSERT_EQ(got.size(), 2u);  // one per tick
    for (const auto& [port, hello] : got) {
      EXPECT_EQ(port, from_port);
      EXPECT_NE(hello.find("<wsa:RelatesTo>urn:uuid:aaaa-bbbb</wsa:RelatesTo>"), std::string::npos);
    }
    EXPECT_NE(got[0].second, got[1].second);  // a fresh MessageID each time
  }
}

}  // namespace
}  // namespace plugin_onvif
