#pragma once
// The test plugin: end-to-end cases run inside the server (push, read back, record, snapshot)
// and stress tests. At init it offers its catalogue of cases as the section's default and puts
// every configured case into the process-wide case store; stopping it stops all its work.
#include <memory>

#include "sdk/plugin/plugin.hpp"
#include "test/config.hpp"
#include "test/jobs.hpp"
#include "test/state.hpp"

namespace ostrivel::sdk {
class ServiceRegistry;
}

namespace plugin_test {

class TestPlugin : public ostrivel::sdk::Plugin {
 public:
  TestPlugin();
  ostrivel::sdk::PluginMetadata metadata() const override;
  std::string_view name() const override { return "test"; }
  ostrivel::sdk::PluginState state() const override { return state_; }
  boost::asio::awaitable<ostrivel::sdk::PluginResult> init(std::shared_ptr<ostrivel::sdk::StreamManager> manager,
                                                           std::shared_ptr<ostrivel::config::ConfigLoader> config) override;
  boost::asio::awaitable<ostrivel::sdk::PluginResult> start(ostrivel::async::CancellationToken token) override;
  boost::asio::awaitable<ostrivel::sdk::PluginResult> stop() override;
  void set_engine_context(ostrivel::sdk::EngineContext context) override;
  void register_http_handlers(std::shared_ptr<ostrivel::sdk::http::HttpRegistrar> server) override;

  const TestPluginConfig& config() const { return config_; }
  const std::shared_ptr<JobManager>& job_manager() const { return jobs_; }

 private:
  TestPluginConfig config_;
  std::shared_ptr<JobManager> jobs_ = std::make_shared<JobManager>();
  std::shared_ptr<ostrivel::sdk::StreamManager> stream_manager_;
  std::shared_ptr<ostrivel::sdk::ServiceRegistry> service_registry_;
  std::shared_ptr<const ostrivel::sdk::http::AccessGuard> guard_;
  std::shared_ptr<ostrivel::sdk::http::HttpRegistrar> http_registry_;
  ostrivel::sdk::PluginState state_ = ostrivel::sdk::PluginState::Created;

  void register_handler();
};

// The store record of a configured case, in state init.
TestCase case_record(const std::string& name, const TestCaseConfig& c);

}  // namespace plugin_test
