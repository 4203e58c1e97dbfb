/*
 * Collects memory, CPU, disk and network figures from /proc and `statvfs` and turns them into the
 * JSON system summary, and also parses the summary's interval and protocol names.
 * `build_summary_json` returns the cached summary while it is young enough; otherwise it takes a
 * new snapshot and derives network speeds from the samples kept with the previous one.
 * `SummaryCache` holds that shared state under a reader-writer lock, which is not held while the
 * snapshot is taken. CPU usage keeps its own previous sample, shared by the whole process.
 */
#include "http/handlers/system.hpp"

#include <sys/statvfs.h>

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <fstream>
#include <limits>
#include <mutex>
#include <set>
#include <sstream>

#include "base/strings.hpp"
#include "http/stream_services.hpp"

namespace ostrivel::http {

namespace {

struct CpuTimes {
  std::uint64_t busy = 0;
  std::uint64_t total = 0;
};

std::optional<CpuTimes> read_cpu_times() {
  std::ifstream in("/proc/stat");
  std::string label;
  if (!(in >> label) || label != "cpu") return std::nullopt;
  // The first eight counters of the "cpu" line, from user to steal. The guest times after them are
  // not read, since the kernel already counts them in user time. Counters that are not there stay
  // 0.
  std::uint64_t v[8] = {};
  for (auto& x : v) in >> x;
  CpuTimes t;
  for (auto x : v) t.total += x;
  t.busy = t.total - v[3] - v[4];  // minus idle and iowait
  return t;
}

// Usage over the time since the previous call (the first call reports 0).
float cpu_usage_since_last() {
  // Shared by all callers, so each call measures from whichever call came last, in any thread.
  static std::mutex mu;
  static std::optional<CpuTimes> prev;
  auto now = read_cpu_times();
  std::lock_guard lock(mu);
  // Stays 0 unless the total has grown, which also keeps the division away from zero. Example:
  // busy 100 to 150 and total 1000 to 1200 give 50 / 200, that is 25 percent.
  float usage = 0.0f;
  if (now && prev && now->total > prev->total)
    usage = static_cast<float>(now->busy - prev->busy) / static_cast<float>(now->total - prev->total) * 100.0f;
  // A failed read keeps the older sample, so the next good one still has something to compare
  // with.
  if (now) prev = now;
  return usage;
}

// A percentage as single precision widened to double; null when not finite.
nlohmann::json percent(float v) {
  if (!std::isfinite(v)) return nullptr;
  return static_cast<double>(v);
}

// Bytes per second between two counter readings: 5000 after 2000 with a divisor of 1.5 gives 2000.
// A counter that went backwards, as after an interface reset, gives 0 where the unsigned
// difference would wrap.
std::uint64_t speed(std::uint64_t now, std::uint64_t before, double divisor) {
  if (now < before) return 0;
  double s = static_cast<double>(now - before) / divisor;
  if (!(s > 0)) return 0;
  // The literal rounds to 2^64 as a double, and converting a value that large to the integer type
  // is undefined, so it is capped first.
  if (s >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(s);
}

}  // namespace

SystemSnapshot read_system_snapshot() {
  SystemSnapshot snap;
  {
    std::ifstream in("/proc/meminfo");
    std::string key;
    std::uint64_t kb = 0;
    std::string unit;
    while (in >> key >> kb) {
      // Takes the rest of the line, whether or not a unit follows. Reading the unit as a word
      // would swallow the next key on lines that have none, such as the huge page counts.
      std::getline(in, unit);
      if (key == "MemTotal:") snap.total_memory = kb * 1024;
      if (key == "MemAvailable:") snap.available_memory = kb * 1024;
    }
  }
  snap.cpu_usage = cpu_usage_since_last();
  {
    // One entry per mounted block device (the first mount point of each).
    std::ifstream in("/proc/mounts");
    std::string line;
    std::set<std::string> seen;
    while (std::getline(in, line)) {
      std::istringstream ls(line);
      std::string dev, mnt;
      if (!(ls >> dev >> mnt)) continue;
      // Only names under /dev/ count, which leaves out proc, tmpfs and the like. The set keeps a
      // device mounted in several places from being added up more than once.
      if (!dev.starts_with("/dev/") || !seen.insert(dev).second) continue;
      struct statvfs st {};
      if (::statvfs(mnt.c_str(), &st) != 0) continue;
      // Both block counts are in units of `f_frsize`. `f_bavail` is what unprivileged users may
      // still take, so space reserved for root shows up as used.
      snap.disks.push_back(DiskInfo{static_cast<std::uint64_t>(st.f_blocks) * st.f_frsize,
                                    static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize});
    }
  }
  {
    std::ifstream in("/proc/net/dev");
    std::string line;
    // The first two lines are column headings.
    std::getline(in, line);
    std::getline(in, line);
    while (std::getline(in, line)) {
      auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      name.erase(0, name.find_first_not_of(' '));
      std::istringstream ls(line.substr(colon + 1));
      // After the colon come eight receive columns and then the transmit ones, so 0 is bytes
      // received and 8 is bytes sent.
      std::uint64_t f[9] = {};
      for (auto& x : f) ls >> x;
      snap.interfaces.push_back(NetInterfaceInfo{name, f[0], f[8]});
    }
  }
  return snap;
}

SummaryCache::SummaryCache() : SummaryCache(read_system_snapshot, [] { return Clock::now(); }) {}

// Takes the snapshot source and the clock from outside, so the caching and the speeds can be
// driven without the real system.
SummaryCache::SummaryCache(SnapshotFn snapshot, NowFn now) : snapshot_(std::move(snapshot)), now_(std::move(now)) {}

std::shared_ptr<const nlohmann::json> build_summary_json(HttpStreamServices* streams, SummaryCache& cache,
                                                         std::chrono::milliseconds max_age) {
  using Clock = SummaryCache::Clock;
  {
    // The lock is released before the snapshot, so callers that find the cache stale together may
    // each compute a summary; the last to finish stays in the cache.
    std::shared_lock lock(cache.mu_);
    if (cache.last_) {
      auto now = cache.now_();
      if (now < cache.last_->computed_at || now - cache.last_->computed_at < max_age)
        return cache.last_->summary;
    }
  }
  SystemSnapshot snap = cache.snapshot_();

  nlohmann::json memory = nlohmann::json::object();
  const std::uint64_t total_mib = snap.total_memory >> 20;
  const std::uint64_t free_mib = snap.available_memory >> 20;
  // Truncated from the byte difference, not from the MiB figures, so free and used need not add up
  // to the total: 10 MiB with 4.5 available gives free 4 and used 5.
  const std::uint64_t used_bytes =
      snap.total_memory >= snap.available_memory ? snap.total_memory - snap.available_memory : 0;
  const std::uint64_t used_mib = used_bytes >> 20;
  memory["total"] = total_mib;
  memory["free"] = free_mib;
  memory["used"] = used_mib;
  memory["usage"] = total_mib == 0 ? nlohmann::json(0)
                                   : percent(static_cast<float>(static_cast<float>(used_mib) /
                                                                static_cast<float>(total_mib)) *
                                             100.0f);

  std::uint64_t dt = 0, df = 0, du = 0;
  for (const auto& d : snap.disks) {
    // Each disk is cut to whole GiB before adding: two disks of 1.5 GiB make 2, not 3.
    dt += d.total >> 30;
    df += d.available >> 30;
    du += (d.total >= d.available ? d.total - d.available : 0) >> 30;
  }
  nlohmann::json disk = nlohmann::json::object();
  disk["total"] = dt;
  disk["free"] = df;
  disk["used"] = du;
  disk["usage"] = dt == 0 ? nlohmann::json(0)
                          : percent(static_cast<float>(static_cast<float>(du) / static_cast<float>(dt)) * 100.0f);

  std::vector<SummaryCache::NetSample> previous;
  Clock::time_point computed_at;
  bool have_prev = false;
  {
    // Read again, since another caller may have replaced the entry meanwhile. Samples and time are
    // copied under one lock so that they belong together.
    std::shared_lock lock(cache.mu_);
    if (cache.last_) {
      previous = cache.last_->net_samples;
      computed_at = cache.last_->computed_at;
      have_prev = true;
    }
  }
  const auto now = cache.now_();
  if (!have_prev) computed_at = now;
  double elapsed = now >= computed_at ? std::chrono::duration<double>(now - computed_at).count() : 0.0;
  // Never below one second, so a short gap does not inflate the speed: 3000 bytes in 0.5 s are
  // reported as 3000, in 2 s as 1500.
  const double divisor = elapsed > 1.0 ? elapsed : 1.0;

  nlohmann::json net = nlohmann::json::array();
  std::vector<SummaryCache::NetSample> samples;
  for (const auto& itf : snap.interfaces) {
    // An interface absent from the previous samples, or the very first summary, reports speed 0.
    std::uint64_t rs = 0, ss = 0;
    for (const auto& p : previous) {
      if (p.name == itf.name) {
        rs = speed(itf.received, p.received, divisor);
        ss = speed(itf.sent, p.sent, divisor);
        break;
      }
    }
    nlohmann::json e = nlohmann::json::object();
    e["name"] = itf.name;
    e["receive"] = itf.received;
    e["sent"] = itf.sent;
    e["receiveSpeed"] = rs;
    e["sentSpeed"] = ss;
    net.push_back(std::move(e));
    samples.push_back({itf.name, itf.received, itf.sent});
  }

  nlohmann::json summary = nlohmann::json::object();
  summary["memory"] = std::move(memory);
  summary["cpuUsage"] = percent(snap.cpu_usage);
  summary["hardDisk"] = std::move(disk);
  summary["netWork"] = std::move(net);
  summary["streamCount"] = static_cast<std::int32_t>(streams ? streams->stream_count() : 0);
  summary["subscribeCount"] = 0;
  summary["pullCount"] = 0;
  summary["pushCount"] = 0;
  summary["recordCount"] = 0;
  summary["transformCount"] = 0;
  auto shared = std::make_shared<const nlohmann::json>(std::move(summary));
  {
    std::unique_lock lock(cache.mu_);
    // The entry shares the summary with the callers; one who still holds an older summary keeps it
    // alive after it is replaced here.
    cache.last_ = SummaryCache::Last{std::move(samples), cache.now_(), shared};
  }
  return shared;
}

// Returns milliseconds: 1000 when the parameter is absent or unreadable, and at least 100
// otherwise. The first "interval=" decides, even if its value is bad. "interval=250" gives 250,
// "interval=5" gives 100, "interval=250ms" gives 1000.
std::uint64_t parse_summary_interval(std::optional<std::string_view> query) {
  constexpr std::uint64_t kDefault = 1000;
  if (!query) return kDefault;
  std::string_view q = *query;
  std::optional<std::string_view> value;
  while (true) {
    auto amp = q.find('&');
    std::string_view piece = q.substr(0, amp);
    // The size test comes first so that index 8 exists; the '=' test keeps a name such as
    // "intervals" from matching.
    if (piece.size() > 8 && piece.starts_with("interval") && piece[8] == '=') {
      value = piece.substr(9);
      break;
    }
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
  if (!value) return kDefault;
  std::string_view v = *value;
  // `from_chars` takes no leading plus sign, so one is removed by hand.
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return kDefault;
  std::uint64_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // Trailing characters, a minus sign and numbers too large for 64 bits all end in the default.
  if (ec != std::errc() || p != v.data() + v.size()) return kDefault;
  return n <= 100 ? 100 : n;
}

int parse_protocol(std::string_view name) {
  const std::string n = base::to_lower(name);
  if (n == "rtmp") return 0;
  if (n == "rtsp") return 1;
  if (n == "srt") return 2;
  if (n == "hls") return 3;
  if (n == "flv") return 4;
  if (n == "webrtc" || n == "whip" || n == "whep") return 5;
  if (n == "mp4") return 6;
  // An unknown name gets the same number as "flv", so callers cannot tell the two apart.
  return 4;
}

}  // namespace ostrivel::http
