/*
 * Checks the plugin from its configuration text to the failure of its server task, with no peer
 * connecting. The first tests call the section reader, the schema and the address functions
 * directly, and the last two drive a WebTransportPlugin on an io_context of their own. In the
 * final test SectionOnly hands a section to init, start spawns the server task, and the io_context
 * is then run again so that the task can reach its failure and task_failure can tell it.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <nlohmann/json.hpp>

#include <any>
#include <chrono>
#include <fstream>
#include <typeindex>

#include "base/async/cancellation.hpp"
#include "codec/media_error.hpp"
#include "config/loader.hpp"
#include "sdk/config/schema_json.hpp"
#include "sdk/testing/run.hpp"
#include "webtransport/config.hpp"
#include "webtransport/plugin.hpp"
#include "webtransport/schema.hpp"
#include "webtransport/server.hpp"

namespace plugin_webtransport {
namespace {

using json = nlohmann::json;

// Limits are tried on both sides: idle_timeout passes at 315360000 and fails at 315360001,
// max_streams passes at 4294967295 (the largest 32-bit value) and fails one above it.
TEST(WebTransportConfigReader, StrictTable) {
  struct Case {
    const char* section;
    bool ok;
    const char* error_part;  // in the reader's message
  };
  // A bad value is refused even with enable false, so switching the plugin off does not hide a
  // broken section. The array form reaches only the first nine fields, which is why ten elements
  // already fail.
  const Case cases[] = {
      {R"({})", true, ""},
      {R"({"max_streams":4294967295,"idle_timeout":0})", true, ""},
      {R"({"idle_timeout":315360000})", true, ""},
      {R"({"idle_timeout":315360001})", false, "`idle_timeout`"},
      {R"({"idle_timeout":4611686018427387904})", false, "`idle_timeout`"},
      {R"({"enable":false,"max_streams":4294967296})", false, "`max_streams`"},
      {R"({"enable":false,"max_streams":-1})", false, "`max_streams`"},
      {R"({"enable":false,"max_streams":1.5})", false, "floating point"},
      {R"({"enable":false,"max_streams":"100"})", false, "string \"100\""},
      {R"({"cert_file":null})", false, "`cert_file`: invalid type: null"},
      {R"({"allowed_origins":["a",1]})", false, "`allowed_origins`"},
      {R"({"listenAddr":"1.2.3.4:5","listenaddr":"x","public_ip":"10.0.0.1"})", true, ""},
      {R"([false,"127.0.0.1:9"])", true, ""},
      {R"([true,"a","","",[],1,true,2,3,4])", false, "invalid length 10"},
      {R"([true,7])", false, "element 1 (`listen_addr`)"},
      {R"({"max_connections":1,"max_connections_per_address":1000000,"session_timeout":3600})", true, ""},
      {R"({"max_connections":0})", false, "`max_connections`"},
      {R"({"max_connections":1000001})", false, "`max_connections`"},
      {R"({"max_connections_per_address":0})", false, "`max_connections_per_address`"},
      {R"({"session_timeout":0})", false, "`session_timeout`"},
      {R"({"session_timeout":3601})", false, "`session_timeout`"},
      {R"([true,"a","","",[],1,true,2,3,4,5,6])", false, "invalid length 12"},  // the bounds go by name only
      {R"("enable")", false, "expected a map"},
      {R"(null)", false, "expected a map"},
  };
  for (const auto& c : cases) {
    auto r = read_webtransport_config(json::parse(c.section));
    // Every section must be valid JSON, since json::parse would throw before the reader saw it.
    // The section text is printed to tell which row failed.
    EXPECT_EQ(static_cast<bool>(r), c.ok) << c.section;
    // The message is looked at only if the reader did refuse; a row wrongly accepted has been
    // reported just above and holds no error to read.
    if (!c.ok && !r) {
      EXPECT_NE(r.error().find(c.error_part), std::string::npos) << c.section << ": " << r.error();
    }
  }
  EXPECT_EQ(read_webtransport_config(json::object()).value(), WebTransportConfig{});
  // Two array elements set enable and listen_addr; comparing whole structs proves that the other
  // fields kept their defaults.
  auto two = read_webtransport_config(json::parse(R"([false,"127.0.0.1:9"])")).value();
  WebTransportConfig want;
  want.enable = false;
  want.listen_addr = "127.0.0.1:9";
  EXPECT_EQ(two, want);
  // Keys match by exact spelling, so listenAddr is skipped without an error and the default
  // address stays.
  auto skipped = read_webtransport_config(json::parse(R"({"listenAddr":"1.2.3.4:5"})")).value();
  EXPECT_EQ(skipped.listen_addr, "0.0.0.0:4433");
  EXPECT_EQ(read_webtransport_config(json::parse(R"({"max_streams":4294967295})")).value().max_streams, 4294967295u);
}

TEST(WebTransportSchema, Golden) {
  const json s = ostrivel::sdk::config::serialize_plugin_schema(webtransport_config_schema());
  std::ifstream golden(WEBTRANSPORT_SCHEMA_GOLDEN);
  // Fatal, because parsing a stream that did not open would throw instead of naming the path.
  ASSERT_TRUE(golden) << WEBTRANSPORT_SCHEMA_GOLDEN;
  // Both sides are compared as parsed values, so the golden file's whitespace and key order do not
  // matter.
  EXPECT_EQ(s, json::parse(golden)) << s.dump(2);
  // Written out, the defaults' keys come in byte order.
  EXPECT_EQ(s["defaults"].dump(),
            R"({"allowed_origins":[],"cert_file":"","enable":true,"enable_datagrams":true,"idle_timeout":30,)"
            R"("key_file":"","listen_addr":"0.0.0.0:4433","max_connections":10000,"max_connections_per_address":100,)"
            R"("max_datagram_size":65535,"max_streams":100,"session_timeout":10})");
}

TEST(WebTransportAddress, ReadAsEveryListener) {
  EXPECT_EQ(address_text(parse_socket_address("0.0.0.0:4433").value()), "0.0.0.0:4433");
  EXPECT_EQ(address_text(parse_socket_address("localhost:4433").value()), "127.0.0.1:4433");
  EXPECT_EQ(address_text(parse_socket_address("[::1]:0").value()), "[::1]:0");
  // In order: no port, a port above 65535, IPv6 without brackets, no colon after the bracket, and
  // an empty port.
  for (const char* bad : {"1.2.3.4", "1.2.3.4:70000", "::1:5", "[::1]5", "1.2.3.4:"})
    EXPECT_FALSE(parse_socket_address(bad)) << bad;
}

using ostrivel::sdk::testing::run;

TEST(WebTransportPlugin, LifecycleWithoutStreamManager) {
  boost::asio::io_context io;
  WebTransportPlugin p;
  EXPECT_EQ(p.state(), ostrivel::sdk::PluginState::Created);
  // init has not been called, so there is no stream manager and start must refuse before it
  // changes the state.
  auto r = run(io, p.start(ostrivel::async::CancellationToken{}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "internal error: StreamManager not set");
  EXPECT_EQ(p.state(), ostrivel::sdk::PluginState::Created);
  // stop succeeds though no server task was ever started, and still moves the state to Stopped.
  EXPECT_TRUE(run(io, p.stop()));
  EXPECT_EQ(p.state(), ostrivel::sdk::PluginState::Stopped);
  EXPECT_TRUE(p.routes().empty());
}

// The section as the plugin receives it.
class SectionOnly final : public ostrivel::config::ConfigLoader {
 public:
  explicit SectionOnly(json s) : section_(std::move(s)) {}
  std::type_index type_identity() const override { return typeid(SectionOnly); }
  std::optional<json> config_document() const override { return std::nullopt; }
  // The plugin name is ignored: whoever asks gets the same section.
  std::optional<json> get_plugin_config_json(std::string_view) const override { return section_; }
  ostrivel::Result<void, ostrivel::codec::MediaError> register_default_config(std::string_view,
                                                                              std::string_view) override {
    return {};
  }
  bool is_plugin_enabled(std::string_view) const override { return true; }
  ostrivel::config::CorsSettings cors_settings() const override { return {}; }
  std::any as_any() override { return this; }

 private:
  json section_;
};

// start returns once the server task is spawned; what the task then meets (a missing certificate
// file, an address that is none) is its own failure, which the plugin reports from then on.
TEST(WebTransportPlugin, StartSucceedsAndTheTaskFailureShowsAfterwards) {
  // The first section names no certificate files, so prepare generates a certificate and gets as
  // far as the address, which lacks a port. The second has a valid address, but prepare reads the
  // certificate file before it parses the address, so the io error comes first.
  const struct {
    json section;
    std::string failure;
  } cases[] = {
      {{{"listen_addr", "1.2.3.4"}}, "WebTransport server error: internal error: Invalid listen address: "},
      {{{"listen_addr", "127.0.0.1:0"}, {"cert_file", "/nonexistent/cert.der"}, {"key_file", "/nonexistent/key.der"}},
       "WebTransport server error: io error: "},
  };
  // Never called: start only checks that there is one.
  std::shared_ptr<ostrivel::sdk::StreamManager> manager(reinterpret_cast<ostrivel::sdk::StreamManager*>(0x1),
                                                        [](ostrivel::sdk::StreamManager*) {});
  for (const auto& c : cases) {
    // A new context and plugin for each case keep one failure from showing in the next; the
    // plugin, declared later, is destroyed before its context.
    boost::asio::io_context io;
    WebTransportPlugin p;
    // init comes before start because it supplies both the section and the manager that start
    // looks for.
    ASSERT_TRUE(run(io, p.init(manager, std::make_shared<SectionOnly>(c.section))));
    ASSERT_TRUE(run(io, p.start(ostrivel::async::CancellationToken{}))) << c.section.dump();
    EXPECT_EQ(p.state(), ostrivel::sdk::PluginState::Running);
    // A context that ran out of work stays stopped, and run_for would return at once without this
    // call.
    io.restart();
    // Five seconds is the upper limit; run_for returns earlier when no work is left.
    io.run_for(std::chrono::seconds(5));  // the task runs, fails and ends
    auto failure = p.task_failure();
    ASSERT_TRUE(failure) << c.section.dump();
    // rfind from position 0 tests for a prefix, leaving the end of the message, such as the
    // system's error text, open.
    EXPECT_EQ(failure->rfind(c.failure, 0), 0u) << *failure;
    // A server task that has already failed must not make stop fail.
    EXPECT_TRUE(run(io, p.stop()));
  }
}

}  // namespace
}  // namespace plugin_webtransport
