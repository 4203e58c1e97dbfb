/*
 * Reads the plugin's settings, makes sure the log directory exists and holds an append descriptor
 * on the current log file between start and stop. init() settles the configuration, creates the
 * directory and builds a LogRotator; start() then opens the file through it and stop() closes it.
 * The mutex covers the rotator pointer and the descriptor reached through it. Helpers report
 * failure as an optional error text, so an empty result means success.
 */
#include "logrotate/plugin.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <variant>

#include "base/async/cancellation.hpp"
#include "base/log.hpp"
#include "codec/media_error.hpp"
#include "config/loader.hpp"
#include "sdk/http/record.hpp"

namespace plugin_logrotate {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;
using ostrivel::sdk::PluginResult;
using ostrivel::sdk::PluginState;
const ostrivel::Logger log{"plugin_logrotate"};
const ostrivel::Logger rotator_log{"plugin_logrotate::rotator"};

// These lower-case names are the ones interval_of() accepts, so what to_json() writes can be read
// back by read_logrotate_config().
const char* interval_text(RotateInterval i) {
  switch (i) {
    case RotateInterval::None: return "none";
    case RotateInterval::Hourly: return "hourly";
    case RotateInterval::Daily: return "daily";
  }
  return "daily";
}
// Capitalised spelling for the log line in init(); interval_of() would refuse it.
const char* interval_name(RotateInterval i) {
  switch (i) {
    case RotateInterval::None: return "None";
    case RotateInterval::Hourly: return "Hourly";
    case RotateInterval::Daily: return "Daily";
  }
  return "Daily";
}

namespace http = ostrivel::sdk::http;
using K = http::FieldKind;

// The section in the one record reader's terms; no member may be null.
const http::BodyShape kSectionShape{"LogRotateConfig",
                                    {{"enable", K::Bool, false, false},
                                     {"path", K::String, false, false},
                                     {"max_size", K::U64, false, false},
                                     {"max_files", K::U64, false, false},
                                     {"rotate_interval", K::Any, false, false},
                                     {"level", K::String, false, false},
                                     {"prefix", K::String, false, false},
                                     {"extension", K::String, false, false},
                                     {"date_format", K::String, false, false}}};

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
  // Anything that exists at the path passes, even a plain file. In that case the error comes
  // later, from LogRotator::open(), when it tries to open a file beneath it.
  if (::stat(dir.c_str(), &st) == 0) return std::nullopt;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return ec.message();
  return std::nullopt;
}

}  // namespace

// Members missing from the section keep the defaults of LogRotateConfig, while one bad value
// rejects the whole section rather than just that member.
std::optional<LogRotateConfig> read_logrotate_config(const json& j) {
  auto read = ostrivel::sdk::http::read_record(j, kSectionShape);
  const auto* r = std::get_if<json>(&read);
  if (!r) return std::nullopt;
  LogRotateConfig c;
  // The interval comes as its name or as a map of that one name to null ({"hourly": null}).
  if (auto it = r->find("rotate_interval"); it != r->end()) {
    // The shape admits any kind of value for this member, so its form is checked here. A map with
    // two names, or {"hourly": 1}, leaves the interval empty and the section is refused.
    std::optional<RotateInterval> interval;
    if (it->is_string()) interval = interval_of(it->get<std::string>());
    else if (it->is_object() && it->size() == 1 && it->begin().value().is_null()) interval = interval_of(it->begin().key());
    if (!interval) return std::nullopt;
    c.rotate_interval = *interval;
  }
  c.enable = r->value("enable", c.enable);
  if (auto it = r->find("path"); it != r->end()) c.path = it->get<std::string>();
  c.max_size = r->value("max_size", c.max_size);
  c.max_files = r->value("max_files", c.max_files);
  c.level = r->value("level", c.level);
  c.prefix = r->value("prefix", c.prefix);
  c.extension = r->value("extension", c.extension);
  c.date_format = r->value("date_format", c.date_format);
  return c;
}

json to_json(const LogRotateConfig& c) {
  return {{"enable", c.enable},           {"path", c.path.string()},
          {"max_size", c.max_size},       {"max_files", c.max_files},
          {"rotate_interval", interval_text(c.rotate_interval)},
          {"level", c.level},             {"prefix", c.prefix},
          {"extension", c.extension},     {"date_format", c.date_format}};
}

// The file name is a literal because current_path_ is initialised before extension_, which has no
// value yet at that point. It reads dir_, not the parameter, which has been moved from.
LogRotator::LogRotator(fs::path dir) : dir_(std::move(dir)), current_path_(dir_ / "current.log") {}
LogRotator::~LogRotator() { close(); }

std::optional<std::string> LogRotator::open() {
  if (auto err = ensure_dir(dir_)) return err;
  current_path_ = dir_ / ("current." + extension_);
  // O_CREAT without O_TRUNC keeps what an existing file holds, and O_APPEND puts each write at its
  // end. O_CLOEXEC keeps the descriptor out of programs started by exec.
  int fd = ::open(current_path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return sys_text(errno);
  // The previous descriptor is closed once the new one is in hand, so a failed reopen leaves the
  // old file open.
  close();
  fd_ = fd;
  rotator_log.debug("Log file opened: {}", current_path_.string());
  return std::nullopt;
}

void LogRotator::close() {
  if (fd_ >= 0) ::close(fd_);
  // Resetting to -1 lets the destructor run after an explicit close without closing a descriptor
  // number that may by then belong to something else.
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
  // The manager is not needed, so this reference is given up at once instead of living as long as
  // the coroutine.
  manager.reset();
  LogRotateConfig next;
  if (config) {
    // A missing section and an unreadable one both end in the defaults, so a bad configuration
    // does not keep the plugin from initialising.
    if (auto j = config->get_plugin_config_json("logrotate")) next = read_logrotate_config(*j).value_or(LogRotateConfig{});
  }
  config_ = std::move(next);
  if (auto err = ensure_dir(config_.path)) {
    co_return ostrivel::Err{ostrivel::codec::MediaError::internal("Failed to create log directory: " + *err)};
  }
  {
    std::lock_guard g(lock_);
    // This stores the path only; the file is not opened until start().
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
    // Nothing is awaited while the lock is held, so the mutex is released on the thread that took
    // it.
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
    // The rotator is closed but kept, so a later start() can open the same path again.
    if (rotator_) rotator_->close();
  }
  log.info("LogRotate plugin stopped");
  co_return PluginResult{};
}

PluginResult LogRotatePlugin::on_config_update(const json& config) {
  auto next = read_logrotate_config(config);
  // A section that cannot be read leaves the running configuration as it is and still counts as
  // success, unlike init(), which falls back to the defaults.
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
