#pragma once
// The log-file plugin: prepares the log directory ("./logs") and holds "current.log" in it open
// for appending while it runs. It writes nothing into the file itself; the size, count and
// interval settings are kept and shown only.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "sdk/plugin/plugin.hpp"

namespace plugin_logrotate {

enum class RotateInterval { None, Hourly, Daily };

struct LogRotateConfig {
  bool enable = true;
  std::filesystem::path path = "./logs";
  std::uint64_t max_size = 10485760;
  std::uint64_t max_files = 7;
  RotateInterval rotate_interval = RotateInterval::Daily;
  std::string level = "info";
  std::string prefix = "ostrivel";
  std::string extension = "log";
  std::string date_format = "%Y-%m-%d";
};
// A section read strictly; none when any value breaks the rules.
std::optional<LogRotateConfig> read_logrotate_config(const nlohmann::json& j);
nlohmann::json to_json(const LogRotateConfig& c);

// The current file of the log directory; closed when the holder goes.
class LogRotator {
 public:
  explicit LogRotator(std::filesystem::path dir);
  ~LogRotator();
  LogRotator(const LogRotator&) = delete;
  LogRotator& operator=(const LogRotator&) = delete;
  // Creates the directory when missing and opens current.log for appending; the error text on failure.
  std::optional<std::string> open();
  void close();
  bool is_open() const { return fd_ >= 0; }
  const std::filesystem::path& current_path() const { return current_path_; }

 private:
  std::filesystem::path dir_;
  std::filesystem::path current_path_;
  std::string extension_ = "log";
  int fd_ = -1;
};

class LogRotatePlugin : public ostrivel::sdk::Plugin {
 public:
  LogRotatePlugin();
  ostrivel::sdk::PluginMetadata metadata() const override;
  std::string_view name() const override { return "logrotate"; }
  ostrivel::sdk::PluginState state() const override { return state_; }
  boost::asio::awaitable<ostrivel::sdk::PluginResult> init(std::shared_ptr<ostrivel::sdk::StreamManager> manager,
                                                           std::shared_ptr<ostrivel::config::ConfigLoader> config) override;
  boost::asio::awaitable<ostrivel::sdk::PluginResult> start(ostrivel::async::CancellationToken token) override;
  boost::asio::awaitable<ostrivel::sdk::PluginResult> stop() override;
  ostrivel::sdk::PluginResult on_config_update(const nlohmann::json& config) override;

  const LogRotateConfig& config() const { return config_; }
  bool file_open() const;

 private:
  LogRotateConfig config_;
  mutable std::mutex lock_;
  std::unique_ptr<LogRotator> rotator_;
  ostrivel::sdk::PluginState state_ = ostrivel::sdk::PluginState::Created;
};

}  // namespace plugin_logrotate
