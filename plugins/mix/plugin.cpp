/*
 * Runs the life cycle of the mix plugin. init() reads the settings and works out the local RTMP
 * origin, start() records the executor and spawns a watcher, and routes() puts the HTTP handler
 * over the same shared context. The watcher sleeps until the server's token fires and then stops
 * the registered jobs, while stop() waits for it for a limited time.
 */
#include "mix/plugin.hpp"

#include <boost/asio/this_coro.hpp>

#include <nlohmann/json.hpp>

#include "base/async/select.hpp"
#include "base/log.hpp"
#include "codec/media_error.hpp"
#include "config/loader.hpp"
#include "sdk/engine_context.hpp"
#include "sdk/util/url_target.hpp"
#include "sdk/http/head_rules.hpp"

namespace plugin_mix {
namespace {

namespace asio = boost::asio;
using ostrivel::sdk::PluginResult;
using ostrivel::sdk::PluginState;
const ostrivel::Logger log{"plugin_mix"};

// Stops every job once the server shuts down, one after another.
asio::awaitable<void> cancellation_watcher(ostrivel::async::CancellationToken token, std::shared_ptr<MixRegistry> jobs) {
  auto fired = token.cancelled();
  co_await std::move(fired);
  log.info("Mix plugin cancellation received");
  // all() returns a copy of the list, so the registry's lock is not held while a job is being
  // awaited.
  for (const auto& job : jobs->all()) {
    auto stopping = job->stop();
    co_await std::move(stopping);
  }
}

}  // namespace

ostrivel::sdk::PluginMetadata MixPlugin::metadata() const {
  return {"mix", "0.1.0", "Stream mixing and composition plugin", "Ostrivel"};
}

void MixPlugin::set_engine_context(ostrivel::sdk::EngineContext context) { api_->guard = context.access_guard(); }

asio::awaitable<PluginResult> MixPlugin::init(std::shared_ptr<ostrivel::sdk::StreamManager>,
                                              std::shared_ptr<ostrivel::config::ConfigLoader> config) {
  state_ = PluginState::Initialized;
  if (config) {
    // A section that is absent or refused leaves config_ at its starting values: disabled, 4
    // streams, 1920x1080 at 30 fps.
    if (auto j = config->get_plugin_config_json("mix"))
      if (auto c = read_mix_config(*j)) config_ = c.value();
    // Read from the "rtmp" section whatever became of the "mix" one; without a loader the context
    // keeps its built-in origin.
    api_->local_rtmp = ostrivel::sdk::local_rtmp_origin(config->get_plugin_config_json("rtmp"));
  }
  log.info("Initializing mix plugin, output: {}x{}", config_.output_width, config_.output_height);
  co_return PluginResult{};
}

asio::awaitable<PluginResult> MixPlugin::start(ostrivel::async::CancellationToken token) {
  state_ = PluginState::Running;
  log.info("Starting mix plugin, output: {}x{} @ {}fps", config_.output_width, config_.output_height, config_.fps);
  auto ex = co_await asio::this_coro::executor;
  *api_->runtime = ex;
  // Copied before the token is moved into the watcher, because stop() has to query it later.
  token_ = token;
  watcher_ = ostrivel::async::spawn(ex, cancellation_watcher(std::move(token), api_->jobs), "Mix cancellation watcher");
  co_return PluginResult{};
}

asio::awaitable<PluginResult> MixPlugin::stop() {
  state_ = PluginState::Stopped;
  log.info("Stopping mix plugin");
  // At shutdown the watcher is killing the processes: no FFmpeg may outlive the server.
  if (token_ && token_->is_cancelled()) {
    // Joined only after cancellation: before that the watcher is still waiting for the token and
    // the join would merely use up the limit. The handle is passed as a parameter so that the
    // coroutine keeps its own copy.
    auto bounded = ostrivel::async::on_strand(
        [](ostrivel::async::JoinHandle w) -> asio::awaitable<bool> {
          auto r = co_await ostrivel::async::with_timeout(w.join(), kShutdownWait);
          co_return r.has_value();
        }(watcher_));
    auto stopped = co_await std::move(bounded);
    // Running out of time is only logged; stop() still completes, so a slow job cannot hold up the
    // shutdown.
    if (!stopped) log.warn("Mix jobs did not stop within {} s", kShutdownWait.count());
  }
  co_return PluginResult{};
}

// A record that read_mix_config() refuses leaves the current settings untouched.
PluginResult MixPlugin::on_config_update(const nlohmann::json& config) {
  if (auto c = read_mix_config(config)) {
    config_ = c.value();
    log.info("Mix plugin configuration updated");
  }
  return PluginResult{};
}

// Each call builds a new handler, but over the same api_ context, so they share one job registry
// and one guard.
std::vector<ostrivel::sdk::PluginRoute> MixPlugin::routes() {
  ostrivel::sdk::PluginRoute r;
  r.path = "api";
  using ostrivel::sdk::http::HeadCheck;
  // Launches, updates and closes act; the job lists are reads.
  r.handler = ostrivel::sdk::http::with_head_rules(
      make_mix_api(api_), {{"GET", "list/**", HeadCheck::Read}, {"GET", "get/**", HeadCheck::Read},
                           {"write", "**", HeadCheck::Act}});
  r.method = ostrivel::sdk::http::HttpMethod::Get;
  r.any_method = true;
  return {std::move(r)};
}

}  // namespace plugin_mix
