/*
 * Checks the published schemas of the SEI and crypto plugins against fixed expectations, and that
 * the SEI plugin's state does not move during its lifecycle.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <nlohmann/json.hpp>

#include "base/async/cancellation.hpp"
#include "codec/media_error.hpp"
#include "crypto/schema.hpp"
#include "sdk/config/schema_json.hpp"
#include "sei/plugin.hpp"

using json = nlohmann::json;

// The records as the configuration centre publishes them.
TEST(ConfigOnlySchemas, Golden) {
  struct Case {
    ostrivel::sdk::config::PluginSchemaRecord record;
    const char* title;
    // Order matters: the same list is compared with the serialized fields and with the first
    // group.
    std::vector<std::string> fields;
    const char* defaults;
  };
  const std::vector<Case> cases = {
      {plugin_sei::sei_config_schema(), "SEI Plugin Configuration", {"enable", "insert_on_idr", "insert_on_every_frame"},
       R"({"default_sei_type":"userdataunregistered","enable":true,"insert_on_every_frame":false,"insert_on_idr":true})"},
      {plugin_crypto::crypto_config_schema(), "Crypto Plugin Configuration", {"is_static", "algo", "encrypt_len"},
       R"({"algo":"","encrypt_len":0,"is_static":false,"secret":{"iv":"","key":""}})"},
  };
  for (const auto& c : cases) {
    const json s = ostrivel::sdk::config::serialize_plugin_schema(c.record);
    EXPECT_EQ(s["title"], c.title);
    EXPECT_EQ(s["version"], "0.2.0");
    std::vector<std::string> names;
    for (const auto& f : s["fields"]) names.push_back(f["name"]);
    EXPECT_EQ(names, c.fields);
    // Both sides are compared as parsed JSON, so the order of keys in the literal does not matter.
    EXPECT_EQ(s["defaults"], json::parse(c.defaults));
    EXPECT_EQ(s["groups"][0]["fields"], json(c.fields));
  }
}

// The shell runs nothing, so it never reports itself running: the status line does not count it
// and shutdown has nothing of it to stop.
TEST(SeiPluginLifecycle, StateStaysCreatedThroughEveryStep) {
  boost::asio::io_context io;
  auto plugin = std::make_shared<plugin_sei::SeiPlugin>();
  // The state before init is the first of four entries; one more follows after each step.
  std::vector<ostrivel::sdk::PluginState> seen{plugin->state()};
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        // Null arguments will do because this init uses neither.
        auto inited = co_await plugin->init(nullptr, nullptr);
        EXPECT_TRUE(inited.ok());
        seen.push_back(plugin->state());
        auto started = co_await plugin->start(ostrivel::async::CancellationToken{});
        EXPECT_TRUE(started.ok());
        seen.push_back(plugin->state());
        auto stopped = co_await plugin->stop();
        EXPECT_TRUE(stopped.ok());
        seen.push_back(plugin->state());
      },
      boost::asio::detached);
  // Runs until the coroutine is finished. It uses plugin and seen by reference, so both must
  // outlive this call.
  io.run();
  // The length counts too: a coroutine that ended early would leave fewer than four entries and
  // fail here.
  EXPECT_EQ(seen, std::vector<ostrivel::sdk::PluginState>(4, ostrivel::sdk::PluginState::Created));
}
