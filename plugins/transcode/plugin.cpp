#include "transcode/plugin.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include <nlohmann/json.hpp>

#include "base/async/fault.hpp"
#include "base/async/select.hpp"
#include "base/log.hpp"
#include "codec/media_error.hpp"
#include "config/loader.hpp"
#include "sdk/services/stream_manager.hpp"
#include "sdk/util/mask.hpp"
#include "sdk/util/url_target.hpp"
#include "sdk/task/work_handle.hpp"
#include "transcode/http_api.hpp"
#include "sdk/http/head_rules.hpp"

namespace plugin_transcode {
namespace {

namespace asio = boost::asio;
using ostrivel::sdk::PluginResult;
using ostrivel::sdk::PluginState;
const ostrivel::Logger log{"plugin_transcode::plugin"};

// Stopping the plugins has a few seconds in all: the processes get what is left of it.
constexpr std::chrono::milliseconds kStopWait{2800};

}  // namespace

TranscodePlugin::TranscodePlugin() = default;

ostrivel::sdk::PluginMetadata TranscodePlugin::metadata() const {
  return {"transcode", "1.0.0", "FFmpeg-based transcoding plugin (publish-rule driven)", "Ostrivel"};
}

void TranscodePlugin::set_engine_context(ostrivel::sdk::EngineContext context) { guard_ = context.access_guard(); }

asio::awaitable<PluginResult> TranscodePlugin::init(std::shared_ptr<ostrivel::sdk::StreamManager> manager,
                                                   std::shared_ptr<ostrivel::config::ConfigLoader> config) {
  stream_manager_ = std::move(manager);
  config_ = TranscodePluginConfig{};
  if (config) {
    if (auto j = config->get_plugin_config_json("transcode")) {
      auto c = read_config(*j);
      // One bad value turns the whole section off; say why instead of staying silent.
      if (c) config_ = std::move(c).value();
      else log.error("Transcode configuration ignored, using the defaults (transcoding off): {}", c.error());
    }
  }
  // Left at its default, the input follows the RTMP listener wherever it was moved; a value the
  // operator set is kept as set.
  if (config_.local_rtmp.empty() || config_.local_rtmp == TranscodePluginConfig{}.local_rtmp) {
    std::optional<nlohmann::json> rtmp;
    if (config) rtmp = config->get_plugin_config_json("rtmp");
    config_.local_rtmp = ostrivel::sdk::local_rtmp_origin(rtmp) + "/live";
  }
  rules_ = compile_rules(config_);
  if (config_.enable) {
    state_ = PluginState::Initialized;
    log.info("Transcode plugin initialized: local_rtmp={}, rules={}", ostrivel::sdk::mask_url_secrets(config_.local_rtmp), rules_.size());
  } else {
    state_ = PluginState::Disabled;
  }
  co_return PluginResult{};
}

asio::awaitable<PluginResult> TranscodePlugin::start(ostrivel::async::CancellationToken token) {
  if (state_ == PluginState::Disabled) co_return PluginResult{};
  state_ = PluginState::Running;
  if (!stream_manager_) co_return PluginResult{};
  *runtime_ = co_await asio::this_coro::executor;
  WatcherContext ctx{rules_, std::make_shared<const TranscodePluginConfig>(config_), jobs_, chains_, folder_};
  // On a strand of its own: each wait races the next event against the plugin's token.
  auto watcher = ostrivel::async::on_strand(
      transcode_event_watcher(std::move(ctx), stream_manager_->subscribe_events(), std::move(token)));
  if (work_) {
    work_->spawn("Event Watcher", std::move(watcher));
  } else {
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, std::move(watcher), ostrivel::async::report_faults("Transcode event watcher"));
  }
  co_return PluginResult{};
}

asio::awaitable<PluginResult> TranscodePlugin::stop() {
  // Every job is asked to end at once; then the processes get the stop's time to finish.
  auto runs = jobs_->runs();
  for (const auto& job : jobs_->list()) jobs_->stop(job.id);
  auto wait = TranscodeJobRegistry::wait_ended(std::move(runs), std::chrono::steady_clock::now() + kStopWait);
  co_await std::move(wait);
  state_ = PluginState::Stopped;
  log.info("Transcode plugin stopped");
  co_return PluginResult{};
}

std::vector<ostrivel::sdk::PluginRoute> TranscodePlugin::routes() {
  auto ctx = std::make_shared<TranscodeApiContext>();
  ctx->config = config_;
  ctx->jobs = jobs_;
  ctx->stream_manager = stream_manager_;
  ctx->guard = guard_;
  ctx->folder = folder_;
  ctx->runtime = runtime_;
  ostrivel::sdk::PluginRoute r;
  r.path = "api";
  using ostrivel::sdk::http::HeadCheck;
  // Launches and closes act; the configuration and the job list are reads, whether a job exists
  // is open.
  r.handler = ostrivel::sdk::http::with_head_rules(
      make_transcode_api(std::move(ctx)), {{"GET", "config/**", HeadCheck::Read},
                                           {"GET", "list/**", HeadCheck::Read},
                                           {"write", "**", HeadCheck::Act}});
  r.method = ostrivel::sdk::http::HttpMethod::Get;
  r.any_method = true;
  return {std::move(r)};
}

}  // namespace plugin_transcode
