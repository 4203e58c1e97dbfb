#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <map>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/async/cancellation.hpp"
#include "base/log.hpp"
#include "base/testing/log_capture.hpp"
#include "codec/listener_failure.hpp"
#include "codec/media_error.hpp"
#include "config/env.hpp"
#include "config/manager.hpp"
#include "config/unified.hpp"
#include "main/plugin_passes.hpp"
#include "manager/plugin/loader.hpp"
#include "sdk/http/handler.hpp"
#include "sdk/http/head_rules.hpp"
#include "sdk/plugin/plugin.hpp"
#include "yaml/value.hpp"

using namespace ostrivel;
using namespace ostrivel::main_app;
using sdk::PluginState;
using sdk::http::HttpMethod;
using sdk::http::HttpRequest;
using sdk::http::HttpResponse;

namespace {

struct Behaviour {
  bool fail_init = false;
  bool fail_start = false;
  bool fail_stop = false;
  std::vector<sdk::PluginRoute> routes;
  // The start's own failure (instead of fail_start's), and a start that succeeds but leaves the
  // plugin in its failed state.
  std::optional<codec::MediaError> start_error;
  bool stay_failed = false;
};

class FakePlugin final : public sdk::Plugin {
 public:
  FakePlugin(std::string name, Behaviour b) : name_(std::move(name)), b_(std::move(b)) {}
  sdk::PluginMetadata metadata() const override { return {name_, "1.0.0", "fake", "Ostrivel"}; }
  std::string_view name() const override { return name_; }
  PluginState state() const override { return state_; }
  boost::asio::awaitable<sdk::PluginResult> init(std::shared_ptr<sdk::StreamManager>,
                                                 std::shared_ptr<config::ConfigLoader>) override {
    ++inits;
    if (b_.fail_init) co_return Err{codec::MediaError::config("bad settings")};
    state_ = PluginState::Initialized;
    co_return sdk::PluginResult{};
  }
  boost::asio::awaitable<sdk::PluginResult> start(async::CancellationToken token) override {
    ++starts;
    token_ = token;
    if (b_.fail_start) co_return Err{codec::MediaError::config("cannot bind")};
    if (b_.start_error) {
      state_ = PluginState::Failed;
      co_return Err{*b_.start_error};
    }
    if (b_.stay_failed) {
      state_ = PluginState::Failed;
      co_return sdk::PluginResult{};
    }
    state_ = PluginState::Running;
    co_return sdk::PluginResult{};
  }
  boost::asio::awaitable<sdk::PluginResult> stop() override {
    ++stops;
    cancelled_at_stop = token_ && token_->is_cancelled();
    state_ = PluginState::Stopped;
    if (b_.fail_stop) co_return Err{codec::MediaError::config("stuck")};
    co_return sdk::PluginResult{};
  }
  std::vector<sdk::PluginRoute> routes() override { return b_.routes; }
  void register_http_handlers(std::shared_ptr<sdk::http::HttpRegistrar>) override { ++registrar_calls; }

  int inits = 0, starts = 0, stops = 0, registrar_calls = 0;
  bool cancelled_at_stop = false;

 private:
  std::string name_;
  Behaviour b_;
  PluginState state_ = PluginState::Created;
  std::optional<async::CancellationToken> token_;
};

std::shared_ptr<sdk::http::PluginHttpHandler> answering(std::string body) {
  return sdk::http::make_http_handler([body](HttpRequest) -> boost::asio::awaitable<HttpResponse> {
    co_return HttpResponse::ok().with_text(body);
  });
}

template <typename T>
T run(boost::asio::awaitable<T> a) {
  boost::asio::io_context io;
  auto f = boost::asio::co_spawn(io, std::move(a), boost::asio::use_future);
  io.run();
  return f.get();
}

struct Fixture {
  std::shared_ptr<config::ConfigManager> manager = std::make_shared<config::ConfigManager>();
  std::shared_ptr<config::UnifiedConfig> unified = std::make_shared<config::UnifiedConfig>(manager);
  manager::plugin::PluginLoader loader;
  std::map<std::string, std::shared_ptr<FakePlugin>> fakes;

  Fixture() { loader.set_unified_config(unified); }
  FakePlugin& add(const std::string& name, Behaviour b = {}) {
    auto p = std::make_shared<FakePlugin>(name, std::move(b));
    fakes[name] = p;
    EXPECT_TRUE(loader.register_plugin(p));
    return *p;
  }
  PluginPassServices services(std::shared_ptr<config::MapEnv> env = std::make_shared<config::MapEnv>()) {
    PluginPassServices s;
    s.env = env;
    return s;
  }
};

// A stream manager is required by the pass but never used by the fakes.
std::shared_ptr<sdk::StreamManager> some_stream_manager() {
  return std::shared_ptr<sdk::StreamManager>(reinterpret_cast<sdk::StreamManager*>(0x1), [](sdk::StreamManager*) {});
}

}  // namespace

TEST(PluginPasses, MissingServicesFailWithDebugForm) {
  Fixture f;
  manager::plugin::PluginLoader empty;
  EXPECT_EQ(run(init_plugins(empty, f.services())), "PluginLoad(\"StreamManager not set\")");
  empty.set_stream_manager(some_stream_manager());
  EXPECT_EQ(run(init_plugins(empty, f.services())), "PluginLoad(\"ConfigLoader not set\")");
}

TEST(PluginPasses, EnvironmentSwitchAndFailedInitDisable) {
  Fixture f;
  f.loader.set_stream_manager(some_stream_manager());
  auto& a = f.add("rtmp");
  auto& b = f.add("flv", Behaviour{.fail_init = true});
  auto& c = f.add("hls");
  auto env = std::make_shared<config::MapEnv>();
  env->set("RTMP_ENABLE", "FaLsE");
  env->set("HLS_ENABLE", "off");  // only "false" and "0" switch a plugin off
  ostrivel::testing::LogCapture cap;
  EXPECT_FALSE(run(init_plugins(f.loader, f.services(env))));
  EXPECT_EQ(a.inits, 0);
  EXPECT_EQ(b.inits, 1);
  EXPECT_EQ(c.inits, 1);
  EXPECT_EQ(f.loader.find("rtmp")->disabled_reason, "disabled by RTMP_ENABLE");
  EXPECT_EQ(f.loader.find("flv")->disabled_reason, "init failed: configuration error: bad settings");
  EXPECT_TRUE(cap.contains("Plugin 'rtmp' is disabled by environment variable RTMP_ENABLE"));
  EXPECT_TRUE(cap.contains("Failed to initialize plugin 'flv': configuration error: bad settings"));

  report_enabled_plugins(f.loader);
  EXPECT_TRUE(cap.contains("Enabled plugins: [\"hls\"]"));
  EXPECT_TRUE(cap.contains("Plugin 'rtmp' disabled: disabled by RTMP_ENABLE"));

  EXPECT_FALSE(run(start_plugins(f.loader, f.services())));
  EXPECT_EQ(a.starts + b.starts, 0);
  EXPECT_EQ(c.starts, 1);
  EXPECT_EQ(f.fakes["flv"]->starts, 0);
  log_plugin_status(f.loader);
  EXPECT_TRUE(cap.contains("Plugin status: 3 total, 1 running, 0 disabled"));
  // Off by the environment is no error; off by a failed initialisation is.
  EXPECT_EQ(plugins_off_for_errors(f.loader),
            std::optional<std::string>("Plugins off for an error: 'flv' (configuration error: bad settings)"));
}

// A section held back by a listen address that does not read keeps its plugin from its init: the
// plugin would otherwise read its defaults and listen on an address the file does not name.
TEST(PluginPasses, ASectionWithAnAddressThatDoesNotReadKeepsItsPluginOff) {
  Fixture f;
  f.loader.set_stream_manager(some_stream_manager());
  auto& held = f.add("rtmp");
  auto& other = f.add("flv");
  const auto reader = [](const nlohmann::json& j) -> std::optional<std::string> {
    if (j.contains("listen_addr") && !j["listen_addr"].is_string()) return std::string("invalid type for `listen_addr`");
    return std::nullopt;
  };
  std::map<std::string, config::UnifiedConfig::SectionReading, std::less<>> readers;
  readers["rtmp"].read = reader;
  readers["flv"].read = reader;
  f.unified->set_section_readers(std::move(readers));
  f.unified->set_registered_defaults({{"rtmp", yaml::parse("listen_addr: ':1935'\n").value()},
                                      {"flv", yaml::parse("listen_addr: ':1936'\n").value()}});
  f.manager->set_file_section("rtmp", yaml::parse("listen_addr: 1935\n").value());
  f.manager->set_file_section("flv", yaml::parse("listen_addr: '127.0.0.1:1936'\n").value());
  ostrivel::testing::LogCapture cap;
  EXPECT_FALSE(run(init_plugins(f.loader, f.services())));
  EXPECT_EQ(held.inits, 0);
  EXPECT_EQ(other.inits, 1);
  ASSERT_TRUE(f.loader.find("rtmp")->disabled_reason);
  EXPECT_NE(f.loader.find("rtmp")->disabled_reason->find("`listen_addr` in section 'rtmp' does not read"),
            std::string::npos);
  EXPECT_TRUE(cap.contains("Failed to initialize plugin 'rtmp': the value of `listen_addr` in section 'rtmp'"));
  EXPECT_FALSE(run(start_plugins(f.loader, f.services())));
  EXPECT_EQ(held.starts, 0);
  // The start's last word names it with the first phrase of its reason, not the way out.
  const auto off = plugins_off_for_errors(f.loader);
  ASSERT_TRUE(off);
  EXPECT_EQ(off->rfind("Plugins off for an error: 'rtmp' (the value of `listen_addr` in section 'rtmp' does not read", 0), 0u)
      << *off;
  EXPECT_EQ(off->find("stays off"), std::string::npos) << *off;
}

TEST(PluginPasses, EnvSwitchValues) {
  config::MapEnv env{{"A_ENABLE", "false"}, {"B_ENABLE", "0"}, {"C_ENABLE", "no"}, {"D_ENABLE", "00"},
                     {"E-X_ENABLE", "FALSE"}};
  std::string var;
  EXPECT_TRUE(disabled_by_env(env, "a", var));
  EXPECT_EQ(var, "A_ENABLE");
  EXPECT_TRUE(disabled_by_env(env, "b", var));
  EXPECT_FALSE(disabled_by_env(env, "c", var));
  EXPECT_FALSE(disabled_by_env(env, "d", var));
  EXPECT_TRUE(disabled_by_env(env, "e-x", var));
  EXPECT_FALSE(disabled_by_env(env, "z", var));
}

// Every failed start ends the pass where it happens, a listener that cannot bind as much as any
// other: the ERROR names the plugin and its cause, the plugins visited before it stay started
// (nothing stops them) and none after it is started.
TEST(PluginPasses, AFailedStartEndsThePass) {
  struct Case {
    const char* name;
    Behaviour behaviour;
    const char* text;
  };
  const std::vector<Case> cases = {
      {"srt", Behaviour{.start_error = codec::bind_failure("Address already in use")}, "io error: Address already in use"},
      {"rtsp", Behaviour{.start_error = codec::MediaError::network("Failed to bind RTSP server to x")},
       "network error: Failed to bind RTSP server to x"},
      {"mp4", Behaviour{.start_error = codec::MediaError::config("bad folder")}, "configuration error: bad folder"},
      {"rtmp", Behaviour{.fail_start = true}, "configuration error: cannot bind"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.loader.set_stream_manager(some_stream_manager());
    f.add(c.name, c.behaviour);
    for (const char* other : {"p1", "p2", "p3", "p4", "p5", "p6"}) f.add(other);
    ostrivel::testing::LogCapture cap;
    ASSERT_FALSE(run(init_plugins(f.loader, f.services())));
    auto failed = run(start_plugins(f.loader, f.services()));
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->plugin, c.name);
    EXPECT_EQ(failed->error, c.text);
    EXPECT_TRUE(cap.contains(std::string("error ostrivel::manager::plugin: Failed to start plugin '") + c.name + "': " + c.text));
    EXPECT_FALSE(cap.contains(std::string("Plugin '") + c.name + "' started successfully"));
    const auto* e = f.loader.find(c.name);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->error, std::optional<std::string>(c.text));
    // The pass visits the table in its own order: before the failed plugin, every one started
    // and runs on; after it, none was started.
    bool after = false;
    for (const auto& [name, entry] : f.loader.plugins) {
      if (name == c.name) {
        after = true;
        continue;
      }
      const auto& p = *f.fakes[name];
      EXPECT_EQ(p.starts, after ? 0 : 1) << name;
      EXPECT_EQ(p.stops, 0) << name;
      EXPECT_EQ(p.state(), after ? PluginState::Initialized : PluginState::Running) << name;
    }
  }
}

// A plugin whose start succeeds and whose own task then fails (a SIP server whose socket cannot
// be opened) leaves the pass going: the plugins after it start, and it shows itself failed.
TEST(PluginPasses, AFailureAfterAStartDoesNotEndThePass) {
  Fixture f;
  f.loader.set_stream_manager(some_stream_manager());
  f.add("gb28181", Behaviour{.stay_failed = true});
  for (const char* other : {"p1", "p2"}) f.add(other);
  ostrivel::testing::LogCapture cap;
  ASSERT_FALSE(run(init_plugins(f.loader, f.services())));
  EXPECT_FALSE(run(start_plugins(f.loader, f.services())));
  EXPECT_FALSE(cap.contains("Failed to start plugin"));
  EXPECT_EQ(f.fakes["gb28181"]->state(), PluginState::Failed);
  for (const char* other : {"p1", "p2"}) EXPECT_EQ(f.fakes[other]->state(), PluginState::Running) << other;
}

TEST(PluginPasses, RoutesKeepEveryMethodOfAPath) {
  Fixture f;
  f.loader.set_stream_manager(some_stream_manager());
  auto& p = f.add("flv", Behaviour{.routes = {sdk::PluginRoute{"/api/list", answering("get"), HttpMethod::Get},
                                               sdk::PluginRoute{"api/list", answering("post"), HttpMethod::Post},
                                               sdk::PluginRoute{"/", answering("root"), HttpMethod::Get}}});
  ASSERT_FALSE(run(init_plugins(f.loader, f.services())));
  std::map<std::string, std::shared_ptr<sdk::http::PluginHttpHandler>> registered;
  ostrivel::testing::LogCapture cap;
  register_plugin_routes(f.loader, [&](const std::string& path, auto h) { registered[path] = h; }, nullptr);
  EXPECT_EQ(p.registrar_calls, 1);
  ASSERT_EQ(registered.size(), 2u);
  ASSERT_TRUE(registered.count("flv/api/list"));
  ASSERT_TRUE(registered.count("flv"));
  EXPECT_TRUE(cap.contains("Registered HTTP route from plugin 'flv': Get flv/api/list"));
  EXPECT_TRUE(cap.contains("Registered HTTP route from plugin 'flv': Post flv/api/list"));

  auto call = [&](const std::string& path, const char* method) {
    HttpRequest req;
    req.method = method;
    return run(registered[path]->handle(req));
  };
  auto text = [](const HttpResponse& r) { return r.body.to_string(); };
  EXPECT_EQ(text(call("flv/api/list", "GET")), "get");
  EXPECT_EQ(text(call("flv/api/list", "POST")), "post");
  auto other = call("flv/api/list", "DELETE");
  EXPECT_EQ(other.status, 405);
  EXPECT_EQ(text(call("flv", "GET")), "root");
  EXPECT_EQ(call("flv", "PUT").status, 405);
}

// The head checks a route declares reach the server through the router of its path's methods:
// each method's own, none for a method the path does not take.
TEST(PluginPasses, RoutesOfOnePathKeepEachMethodsHeadCheck) {
  Fixture f;
  f.loader.set_stream_manager(some_stream_manager());
  using sdk::http::HeadCheck;
  auto posting = sdk::http::with_head_rules(answering("post"), {{"POST", "**", HeadCheck::Act}});
  auto reading = sdk::http::with_head_rules(answering("get"), {{"GET", "**", HeadCheck::Read}});
  f.add("flv", Behaviour{.routes = {sdk::PluginRoute{"api/list", reading, HttpMethod::Get},
                                    sdk::PluginRoute{"api/list", posting, HttpMethod::Post}}});
  ASSERT_FALSE(run(init_plugins(f.loader, f.services())));
  std::map<std::string, std::shared_ptr<sdk::http::PluginHttpHandler>> registered;
  register_plugin_routes(f.loader, [&](const std::string& path, auto h) { registered[path] = h; }, nullptr);
  ASSERT_TRUE(registered.count("flv/api/list"));
  const auto& h = *registered["flv/api/list"];
  EXPECT_EQ(h.head_check("POST", "/"), HeadCheck::Act);
  EXPECT_EQ(h.head_check("GET", "/"), HeadCheck::Read);
  EXPECT_EQ(h.head_check("DELETE", "/"), HeadCheck::None);
  EXPECT_EQ(h.head_check("BREW", "/"), HeadCheck::None);
}

TEST(PluginPasses, RoutePaths) {
  EXPECT_EQ(plugin_route_path("flv", "/api/list"), "flv/api/list");
  EXPECT_EQ(plugin_route_path("flv", "//x"), "flv/x");
  EXPECT_EQ(plugin_route_path("flv", "/"), "flv");
  EXPECT_EQ(plugin_route_path("flv", ""), "flv");
}

TEST(PluginPasses, StopAllCancelsThenStopsRunningOnes) {
  Fixture f;
  f.loader.set_stream_manager(some_stream_manager());
  auto& a = f.add("a", Behaviour{.fail_stop = true});
  auto& b = f.add("b");
  auto& c = f.add("c");
  auto env = std::make_shared<config::MapEnv>();
  env->set("C_ENABLE", "0");
  ASSERT_FALSE(run(init_plugins(f.loader, f.services(env))));
  ASSERT_FALSE(run(start_plugins(f.loader, f.services(env))));
  ostrivel::testing::LogCapture cap;
  run(stop_all_plugins(f.loader));
  EXPECT_EQ(a.stops, 1);
  EXPECT_EQ(b.stops, 1);
  EXPECT_EQ(c.stops, 0);
  EXPECT_TRUE(a.cancelled_at_stop);
  EXPECT_TRUE(cap.contains("Failed to stop plugin 'a': configuration error: stuck"));
  EXPECT_TRUE(cap.contains("info ostrivel::manager::plugin: Stopping plugin: b"));
  EXPECT_FALSE(cap.contains("Stopping plugin: c"));
}
