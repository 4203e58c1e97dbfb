#include "logrotate/plugin.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/async/cancellation.hpp"
#include "base/log.hpp"
#include "codec/media_error.hpp"
#include "config/loader.hpp"

namespace plugin_logrotate {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;
using ostrivel::sdk::PluginResult;
using ostrivel::sdk::PluginState;
const ostrivel::Logger log{"plugin_logrotate"};
const ostrivel::Logger rotator_log{"plugin_logrotate::rotator"};

const char* interval_text(RotateInterval i) {
  switch (i) {
    case RotateInterval::None: return "none";
    case RotateInterval::Hourly: return "hourly";
    case RotateInterval::Daily: return "daily";
  }
  return "daily";
}
const char* interval_name(RotateInterval i) {
  switch (i) {
    case RotateInterval::None: return "None";
    case RotateInterval::Hourly: return "Hourly";
    case RotateInterval::Daily: return "Daily";
  }
  return "Daily";
}

std::optional<RotateInterval> interval_of(std::string_view s) {
  if (s == "none") return RotateInterval::None;
  if (s == "hourly") return RotateInterval::Hourly;
  if (s == "daily") return RotateInterval::Daily;
  return std::nullopt;
}

// "Failed to ...: <system text>" from an errno value.
std::string sys_text(int err) { return std::strerror(err); }

// Creates the directory with its parents (0777 before the umask) unless it exists.
std::optional<std::string> ensure_dir(const fs::path& dir) {
  struct stat st{};
  if (::stat(dir.c_str(), &st) == 0) return std::nullopt;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return ec.message();
  return std::nullopt;
}

}  // namespace

std::optional<LogRotateConfig> read_logrotate_config(const json& j) {
  LogRotateConfig c;
  auto text = [](const json& v, std::string& out) {
    if (!v.is_string()) return false;
    out = v.get<std::string>();
    return true;
  };
  auto count = [](const json& v, std::uint64_t& out) {
    if (!v.is_number_integer() || (!v.is_number_unsigned() && v.get<std::int64_t>() < 0)) return false;
    out = v.get<std::uint64_t>();
    return true;
  };
  auto field = [&](std::size_t i, const json& v) {
    switch (i) {
      case 0:
        if (!v.is_boolean()) return false;
        c.enable = v.get<bool>();
        return true;
      case 1: {
        std::string p;
        if (!text(v, p)) return false;
        c.path = p;
        return true;
      }
      case 2: return count(v, c.max_size);
      case 3: return count(v, c.max_files);
      case 4: {
        std::optional<RotateInterval> r;
        if (v.is_string()) r = interval_of(v.get<std::string>());
        else if (v.is_object() && v.size() == 1 && v.begin().value().is_null()) r = interval_of(v.begin().key());
        if (!r) return false;
        c.rotate_interval = *r;
        return true;
      }
      case 5: return text(v, c.level);
      case 6: return text(v, c.prefix);
      case 7: return text(v, c.extension);
      case 8: return text(v, c.date_format);
      default: return false;
    }
  };
  static const char* kKeys[] = {"enable", "path", "max_size", "max_files", "rotate_interval",
                                "level", "prefix", "extension", "date_format"};
  if (j.is_array()) {
    if (j.size() > 9) return std::nullopt;
    for (std::size_t i = 0; i < j.size(); ++i) {
      if (!field(i, j[i])) return std::nullopt;
    }
    return c;
  }
  if (!j.is_object()) return std::nullopt;
  for (std::size_t i = 0; i < 9; ++i) {
    auto it = j.find(kKeys[i]);
    if (it != j.end() && !field(i, *it)) return std::nullopt;
  }
  return c;
}

json to_json(const LogRotateConfig& c) {
  return {{"enable", c.enable},           {"path", c.path.string()},
          {"max_size", c.max_size},       {"max_files", c.max_files},
          {"rotate_interval", interval_text(c.rotate_interval)},
          {"level", c.level},             {"prefix", c.prefix},
          {"extension", c.extension},     {"date_format", c.date_format}};
}

LogRotator::LogRotator(fs::path dir) : dir_(std::move(dir)), current_path_(dir_ / "current.log") {}
LogRotator::~LogRotator() { close(); }

std::optional<std::string> LogRotator::open() {
  if (auto err = ensure_dir(dir_)) return err;
  current_path_ = dir_ / ("current." + extension_);
  int fd = ::open(current_path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return sys_text(errno);
  close();
  fd_ = fd;
  rotator_log.debug("Log file opened: {}", current_path_.string());
  return std::nullopt;
}

void LogRotator::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

LogRotatePlugin::LogRotatePlugin() = default;

ostrivel::sdk::PluginMetadata LogRotatePlugin::metadata() const {
  return {"logrotate", "1.0.0", "Log file rotation plugin with size and time-based rotation", "Ostrivel"};
}

bool LogRotatePlugin::file_open() const {
  std::lock_guard g(lock_);
  return rotator_ && rotator_->is_open();
}

asio::awaitable<PluginResult> LogRotatePlugin::init(std::shared_ptr<ostrivel::sdk::StreamManager> manager,
                                                   std::shared_ptr<ostrivel::config::ConfigLoader> config) {
  manager.reset();
  LogRotateConfig next;
  if (config) {
    if (auto j = config->get_plugin_config_json("logrotate")) next = read_logrotate_config(*j).value_or(LogRotateConfig{});
  }
  config_ = std::move(next);
  if (auto err = ensure_dir(config_.path)) {
    co_return ostrivel::Err{ostrivel::codec::MediaError::internal("Failed to create log directory: " + *err)};
  }
  {
    std::lock_guard g(lock_);
    rotator_ = std::make_unique<LogRotator>(config_.path);
  }
  state_ = PluginState::Initialized;
  log.info("LogRotate plugin initialized: path={}, max_size={}, max_files={}, interval={}", config_.path.string(),
           config_.max_size, config_.max_files, interval_name(config_.rotate_interval));
  co_return PluginResult{};
}

asio::awaitable<PluginResult> LogRotatePlugin::start(ostrivel::async::CancellationToken token) {
  (void)token;
  state_ = PluginState::Running;
  {
    std::lock_guard g(lock_);
    if (rotator_) {
      if (auto err = rotator_->open()) {
        co_return ostrivel::Err{ostrivel::codec::MediaError::internal("Failed to open log file: " + *err)};
      }
    }
  }
  log.info("LogRotate plugin started");
  co_return PluginResult{};
}

asio::awaitable<PluginResult> LogRotatePlugin::stop() {
  state_ = PluginState::Stopped;
  {
    std::lock_guard g(lock_);
    if (rotator_) rotator_->close();
  }
  log.info("LogRotate plugin stopped");
  co_return PluginResult{};
}

PluginResult LogRotatePlugin::on_config_update(const json& config) {
  auto next = read_logrotate_config(config);
  if (!next) return PluginResult{};
  config_ = std::move(*next);
  {
    std::lock_guard g(lock_);
    rotator_ = std::make_unique<LogRotator>(config_.path);
  }
  log.info("LogRotate plugin configuration updated");
  return PluginResult{};
}

}  // namespace plugin_logrotate
