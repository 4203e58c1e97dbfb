#include "codec/av_log.hpp"

extern "C" {
#include <libavutil/log.h>
}

#include <chrono>
#include <cstdarg>
#include <mutex>
#include <string>
#include <string_view>

#include "base/log.hpp"
#include "base/log_repeats.hpp"

namespace ostrivel::codec {
namespace {

const Logger log{"ostrivel::libav"};

LogLevel level_of(int av_level) {
  if (av_level <= AV_LOG_FATAL) return LogLevel::error;
  if (av_level <= AV_LOG_WARNING) return LogLevel::warn;
  if (av_level <= AV_LOG_INFO) return LogLevel::debug;
  return LogLevel::trace;
}

// A stream that fails on every packet makes libav say so on every packet.
RepeatLog::Windowed& warnings() {
  static RepeatLog::Windowed lines(20, std::chrono::seconds(10));
  return lines;
}

void on_libav_line(void* avcl, int av_level, const char* fmt, std::va_list vl) {
  const LogLevel level = level_of(av_level);
  if (!log.enabled(level)) return;
  // libav may call from any of its threads; a message can come in pieces, joined here per thread
  // until its newline.
  thread_local int print_prefix = 1;
  thread_local std::string pending;
  char line[1024];
  std::va_list copy;
  va_copy(copy, vl);
  const int n = av_log_format_line2(avcl, av_level, fmt, copy, line, sizeof line, &print_prefix);
  va_end(copy);
  if (n < 0) return;
  std::string_view text(line);
  if (pending.size() < 4096) pending.append(text.substr(0, 4096 - pending.size()));
  if (text.empty() || text.back() != '\n') return;
  while (!pending.empty() && (pending.back() == '\n' || pending.back() == '\r')) pending.pop_back();
  if (!pending.empty()) {
    if (level >= LogLevel::warn) {
      const auto v = warnings().take();
      if (v.log) {
        if (v.held_back) log_write(LogLevel::warn, log.module(), std::to_string(v.held_back) + " libav lines held back");
        log_write(level, log.module(), pending);
      }
    } else {
      log_write(level, log.module(), pending);
    }
  }
  pending.clear();
}

}  // namespace

void route_libav_log() {
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_callback(on_libav_line); });
}

}  // namespace ostrivel::codec
