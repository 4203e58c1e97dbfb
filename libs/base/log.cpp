#include "base/log.hpp"

#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "base/testing/log_capture.hpp"

namespace ostrivel {
namespace {

std::atomic<LogLevel> g_level{LogLevel::info};

// Lines collected by testing::LogCapture while one is alive.
std::mutex g_capture_mu;
std::vector<std::string>* g_capture = nullptr;
std::atomic<bool> g_capturing{false};

const char* level_text(LogLevel l) {
  switch (l) {
    case LogLevel::trace: return "trace";
    case LogLevel::debug: return "debug";
    case LogLevel::info: return "info";
    case LogLevel::warn: return "warn";
    case LogLevel::error: return "error";
    default: return "off";
  }
}

spdlog::logger& core_logger() {
  static std::shared_ptr<spdlog::logger> logger = [] {
    auto sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
    auto l = std::make_shared<spdlog::logger>("ostrivel", sink);
    // UTC time with microseconds, level right-aligned, then the module-tagged text.
    l->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %5l %v", spdlog::pattern_time_type::utc);
    l->set_level(spdlog::level::trace);
    l->flush_on(spdlog::level::trace);
    return l;
  }();
  return *logger;
}

spdlog::level::level_enum to_spd(LogLevel l) {
  switch (l) {
    case LogLevel::trace: return spdlog::level::trace;
    case LogLevel::debug: return spdlog::level::debug;
    case LogLevel::info: return spdlog::level::info;
    case LogLevel::warn: return spdlog::level::warn;
    case LogLevel::error: return spdlog::level::err;
    case LogLevel::off: return spdlog::level::off;
  }
  return spdlog::level::info;
}

}  // namespace

void set_log_level(LogLevel level) { g_level.store(level, std::memory_order_relaxed); }

void set_log_level(std::string_view level) {
  if (level == "error") set_log_level(LogLevel::error);
  else if (level == "warn" || level == "warning") set_log_level(LogLevel::warn);
  else if (level == "info") set_log_level(LogLevel::info);
  else if (level == "debug") set_log_level(LogLevel::debug);
  else if (level == "trace") set_log_level(LogLevel::trace);
  else if (level == "off") set_log_level(LogLevel::off);
}

LogLevel log_level() { return g_level.load(std::memory_order_relaxed); }

bool add_log_file(const std::string& path) {
  try {
    auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(path, false);
    sink->set_formatter(std::make_unique<spdlog::pattern_formatter>("%Y-%m-%dT%H:%M:%S.%fZ %5l %v",
                                                                    spdlog::pattern_time_type::utc));
    core_logger().sinks().push_back(sink);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

void log_write(LogLevel level, std::string_view module, std::string_view message) {
  if (g_capturing.load(std::memory_order_relaxed)) {
    std::lock_guard lk(g_capture_mu);
    if (g_capture) {
      std::string line = level_text(level);
      line += ' ';
      line += module;
      line += ": ";
      line += message;
      g_capture->push_back(std::move(line));
    }
  }
  auto& l = core_logger();
  l.log(to_spd(level), "{}: {}", module, message);
}

void log_flush() { core_logger().flush(); }

namespace testing {

LogCapture::LogCapture() {
  std::lock_guard lk(g_capture_mu);
  g_capture = new std::vector<std::string>();
  g_capturing.store(true);
}

LogCapture::~LogCapture() {
  std::lock_guard lk(g_capture_mu);
  g_capturing.store(false);
  delete g_capture;
  g_capture = nullptr;
}

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard lk(g_capture_mu);
  return g_capture ? *g_capture : std::vector<std::string>{};
}

bool LogCapture::contains(std::string_view needle) const { return count(needle) > 0; }

std::size_t LogCapture::count(std::string_view needle) const {
  std::lock_guard lk(g_capture_mu);
  std::size_t n = 0;
  if (g_capture)
    for (const auto& l : *g_capture)
      if (l.find(needle) != std::string::npos) ++n;
  return n;
}

}  // namespace testing

}  // namespace ostrivel
