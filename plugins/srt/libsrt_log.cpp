#include "srt/libsrt_log.hpp"

#include <srt/logging_api.h>
#include <srt/srt.h>
#include <syslog.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "base/log.hpp"
#include "base/log_repeats.hpp"

namespace plugin_srt {
namespace {

const ostrivel::Logger log{"plugin_srt::plugin"};

// A handful of libsrt call sites ever speak at the level the server sets; the bound is for safety.
constexpr std::size_t kMaxSites = 256;

struct Sites {
  std::mutex mu;
  std::map<std::pair<std::string, int>, ostrivel::RepeatLog> sites;
  ostrivel::RepeatLog overflow;
  std::atomic<std::uint64_t> lines{0};
};

// Never destroyed: libsrt's threads (libavformat's too) may log while the process ends.
Sites& sites() {
  static Sites* s = new Sites;
  return *s;
}

void handler(void*, int level, const char* file, int line, const char*, const char* message) {
  Sites& s = sites();
  s.lines.fetch_add(1, std::memory_order_relaxed);
  std::string_view text = message ? message : "";
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  // Without the area name that the flags leave out, libsrt's text starts with its separator.
  if (text.starts_with(": ")) text.remove_prefix(2);
  std::lock_guard lk(s.mu);
  auto key = std::make_pair(std::string(file ? file : ""), line);
  auto it = s.sites.find(key);
  if (it == s.sites.end() && s.sites.size() < kMaxSites)
    it = s.sites.emplace(std::piecewise_construct, std::forward_as_tuple(std::move(key)), std::forward_as_tuple())
             .first;
  ostrivel::RepeatLog& repeats = it == s.sites.end() ? s.overflow : it->second;
  if (level <= LOG_CRIT) repeats.error(log, "libsrt: {}", text);
  else repeats.warn(log, "libsrt: {}", text);
}

}  // namespace

void route_libsrt_log() {
  static std::once_flag once;
  std::call_once(once, [] {
    srt_setlogflags(SRT_LOGF_DISABLE_TIME | SRT_LOGF_DISABLE_THREADNAME | SRT_LOGF_DISABLE_SEVERITY |
                    SRT_LOGF_DISABLE_EOL);
    srt_setloghandler(nullptr, &handler);
  });
  // Errors only: libsrt's warnings are about single packets and handshakes, many a second.
  srt_setloglevel(LOG_ERR);
}

std::uint64_t libsrt_lines() { return sites().lines.load(std::memory_order_relaxed); }

}  // namespace plugin_srt
