#pragma once
// The transcode plugin: FFmpeg jobs started by publish rules or over /transcode/api, each reading
// a stream back from our own RTMP listener. Its stop ends every job and waits for the processes.
#include <filesystem>
#include <memory>
#include <vector>

#include "sdk/plugin/plugin.hpp"
#include "transcode/config.hpp"
#include "transcode/jobs.hpp"
#include "transcode/targets.hpp"
#include "transcode/watcher.hpp"

namespace plugin_transcode {

class TranscodePlugin : public ostrivel::sdk::Plugin {
 public:
  TranscodePlugin();
  ostrivel::sdk::PluginMetadata metadata() const override;
  std::string_view name() const override { return "transcode"; }
  ostrivel::sdk::PluginState state() const override { return state_; }
  // The plugin's own section decides, wherever it came from (file, store, environment): a
  // section that switches it off keeps it out of the start pass and the enabled lists.
  bool is_enabled() const override { return config_.enable; }
  boost::asio::awaitable<ostrivel::sdk::PluginResult> init(std::shared_ptr<ostrivel::sdk::StreamManager> manager,
                                                           std::shared_ptr<ostrivel::config::ConfigLoader> config) override;
  boost::asio::awaitable<ostrivel::sdk::PluginResult> start(ostrivel::async::CancellationToken token) override;
  boost::asio::awaitable<ostrivel::sdk::PluginResult> stop() override;
  void set_work(std::shared_ptr<ostrivel::sdk::WorkHandle> work) override { work_ = std::move(work); }
  void set_engine_context(ostrivel::sdk::EngineContext context) override;
  std::vector<ostrivel::sdk::PluginRoute> routes() override;

  const TranscodePluginConfig& config() const { return config_; }
  const std::shared_ptr<TranscodeJobRegistry>& jobs() const { return jobs_; }
  // Where file targets are written ("./transcode"); tests move it.
  void set_folder(std::filesystem::path folder) { folder_ = std::move(folder); }

 private:
  TranscodePluginConfig config_;
  std::vector<CompiledOnPubRule> rules_;
  std::shared_ptr<TranscodeJobRegistry> jobs_ = std::make_shared<TranscodeJobRegistry>();
  std::shared_ptr<RuleChains> chains_ = std::make_shared<RuleChains>();
  std::shared_ptr<ostrivel::sdk::StreamManager> stream_manager_;
  std::shared_ptr<ostrivel::sdk::WorkHandle> work_;
  std::shared_ptr<const ostrivel::sdk::http::AccessGuard> guard_;
  // The runtime the plugin started on; jobs launched over HTTP run there, not on a serving loop.
  std::shared_ptr<boost::asio::any_io_executor> runtime_ = std::make_shared<boost::asio::any_io_executor>();
  std::filesystem::path folder_{std::string(kTranscodeFolder)};
  ostrivel::sdk::PluginState state_ = ostrivel::sdk::PluginState::Created;
};

}  // namespace plugin_transcode
