#pragma once
// The debug plugin: /debug/stats, /debug/memory, /debug/cpu (figures of this server's own
// process, read from /proc/self), /debug/env (FFmpeg, disk, memory and port checks) and
// /debug/config. Other processes of the host are never looked at.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "sdk/config/schema.hpp"
#include "sdk/http/guard.hpp"
#include "sdk/plugin/plugin.hpp"

namespace plugin_debug {

struct DebugPluginConfig {
  bool enable = true;
  bool enable_runtime_console = false;
  std::uint16_t runtime_console_port = 6669;
  std::string log_level = "info";
  bool enable_memory_profile = false;
  std::uint64_t memory_profile_interval = 60;
};
// A section read strictly (unknown keys skipped); none when any value breaks the rules.
std::optional<DebugPluginConfig> read_debug_config(const nlohmann::json& j);
// The six keys in declaration order, as the configuration echo writes them.
std::string config_echo(const DebugPluginConfig& c);

struct ProcessSample {
  std::chrono::steady_clock::duration uptime{};
  std::uint64_t memory_usage = 0;
  std::uint64_t virtual_memory = 0;
  std::uint64_t disk_read = 0;
  std::uint64_t disk_written = 0;
  std::size_t thread_count = 1;
  std::size_t active_tasks = 0;
  float cpu_usage = 0;
};

// What the routes share: the start instant and the previous reading of /proc/self, the baseline
// of the CPU usage and disk counts of the next.
class DebugState {
 public:
  DebugState();
  ProcessSample sample_process();

 private:
  std::chrono::steady_clock::time_point started_at_;
  std::mutex lock_;
  bool have_previous_ = false;
  std::chrono::steady_clock::time_point previous_at_;
  std::uint64_t previous_cpu_ticks_ = 0;
  std::uint64_t previous_read_ = 0;
  std::uint64_t previous_written_ = 0;
};

// The number of processors this process may use (affinity and cgroup quota), at least 1.
std::size_t available_parallelism();

enum class CheckStatus { Ok, Warning, Error };
struct EnvCheck {
  std::string name;
  std::string message;
  CheckStatus status = CheckStatus::Ok;
};
// The ports check over `ports` (the route probes 1935, 8080, 554, 8554): a port that cannot be
// bound on 0.0.0.0 counts as in use.
EnvCheck check_ports(const std::vector<std::uint16_t>& ports);
// The first line of `ffmpeg -version`, at most five seconds awaited.
boost::asio::awaitable<EnvCheck> check_ffmpeg();
// The verdicts of the figures (exposed for their thresholds).
EnvCheck disk_check(double percent);
EnvCheck memory_check(std::uint64_t available, std::uint64_t total);

class DebugPlugin : public ostrivel::sdk::Plugin {
 public:
  DebugPlugin();
  ostrivel::sdk::PluginMetadata metadata() const override;
  std::string_view name() const override { return "debug"; }
  ostrivel::sdk::PluginState state() const override { return state_; }
  boost::asio::awaitable<ostrivel::sdk::PluginResult> init(std::shared_ptr<ostrivel::sdk::StreamManager> manager,
                                                           std::shared_ptr<ostrivel::config::ConfigLoader> config) override;
  boost::asio::awaitable<ostrivel::sdk::PluginResult> start(ostrivel::async::CancellationToken token) override;
  boost::asio::awaitable<ostrivel::sdk::PluginResult> stop() override;
  void set_engine_context(ostrivel::sdk::EngineContext context) override;
  std::vector<ostrivel::sdk::PluginRoute> routes() override;

  const DebugPluginConfig& config() const { return config_; }

 private:
  DebugPluginConfig config_;
  std::shared_ptr<DebugState> state_obj_;
  std::shared_ptr<const ostrivel::sdk::http::AccessGuard> guard_;
  ostrivel::sdk::PluginState state_ = ostrivel::sdk::PluginState::Created;
};

ostrivel::sdk::config::PluginSchemaRecord debug_config_schema();

}  // namespace plugin_debug
