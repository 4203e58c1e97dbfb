#include "test/plugin.hpp"

#include "base/async/cancellation.hpp"
#include "base/log.hpp"
#include "codec/media_error.hpp"
#include "config/loader.hpp"
#include "sdk/http/guard.hpp"
#include "sdk/http/registrar.hpp"
#include "test/handlers.hpp"
#include "sdk/services/registry.hpp"
#include "test/state.hpp"
#include "sdk/http/head_rules.hpp"

namespace plugin_test {
namespace {

namespace asio = boost::asio;
using ostrivel::sdk::PluginResult;
using ostrivel::sdk::PluginState;
const ostrivel::Logger log{"plugin_test"};

}  // namespace

TestCase case_record(const std::string& name, const TestCaseConfig& c) {
  TestCase r;
  r.name = name;
  r.description = c.description;
  r.timeout = c.timeout;
  for (const auto& t : c.tasks) {
    r.tasks.push_back({t.action, t.format, t.delay, t.stream_path, t.server_addr, t.input, t.duration});
  }
  r.video_codec = c.video_codec;
  r.audio_codec = c.audio_codec;
  r.video_only = c.video_only;
  r.audio_only = c.audio_only;
  r.tags = c.tags;
  return r;
}

TestPlugin::TestPlugin() = default;

ostrivel::sdk::PluginMetadata TestPlugin::metadata() const {
  return {"test", "1.0.0", "Test plugin for streaming media testing", "Ostrivel"};
}

void TestPlugin::set_engine_context(ostrivel::sdk::EngineContext context) {
  service_registry_ = context.service_registry();
  guard_ = context.access_guard();
  log.info("Test plugin received engine context (service_registry={})", service_registry_ ? "true" : "false");
}

asio::awaitable<PluginResult> TestPlugin::init(std::shared_ptr<ostrivel::sdk::StreamManager> manager,
                                              std::shared_ptr<ostrivel::config::ConfigLoader> config) {
  stream_manager_ = std::move(manager);
  TestPluginConfig next;
  if (config) {
    (void)config->register_default_config("test", kBuiltinCasesYaml);
    if (auto j = config->get_plugin_config_json("test"); j && j->is_object()) {
      if (auto c = read_test_config(*j)) next = std::move(c).value();
    }
  }
  config_ = std::move(next);
  for (const auto& [name, c] : config_.cases) global_test_state()->upsert_case(case_record(name, c));
  state_ = PluginState::Initialized;
  log.info("Test plugin initialized: ffmpeg={}, stream_prefix={}, cases={}", config_.ffmpeg_path,
           config_.stream_prefix, config_.cases.size());
  co_return PluginResult{};
}

asio::awaitable<PluginResult> TestPlugin::start(ostrivel::async::CancellationToken token) {
  (void)token;
  state_ = PluginState::Running;
  if (http_registry_) register_handler();
  log.info("Test plugin started");
  co_return PluginResult{};
}

asio::awaitable<PluginResult> TestPlugin::stop() {
  jobs_->stop_all();
  state_ = PluginState::Stopped;
  log.info("Test plugin stopped");
  co_return PluginResult{};
}

void TestPlugin::register_handler() {
  HandlerContext ctx;
  ctx.config = config_;
  ctx.jobs = jobs_->jobs;
  ctx.integration_results = jobs_->integration_results;
  ctx.stress_tests = jobs_->stress_tests;
  ctx.stream_manager = stream_manager_;
  ctx.service_registry = service_registry_;
  ctx.guard = guard_;
  using ostrivel::sdk::http::HeadCheck;
  // Runs and stops act; every listing is a read.
  http_registry_->register_handler(
      "test", ostrivel::sdk::http::with_head_rules(std::make_shared<TestHttpHandler>(std::move(ctx)),
                                                   {{"POST", "**", HeadCheck::Act}, {"GET", "**", HeadCheck::Read}}));
}

void TestPlugin::register_http_handlers(std::shared_ptr<ostrivel::sdk::http::HttpRegistrar> server) {
  if (!server) return;
  http_registry_ = std::move(server);
  register_handler();
  log.info("Test handler registered at /test/");
}

}  // namespace plugin_test
