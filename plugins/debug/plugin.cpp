/*
 * Serves a small set of GET-style debug endpoints that report this process's CPU, memory and
 * storage figures, echo the plugin's settings, and run checks of the host environment. Control
 * starts in init(), which reads the settings and creates the shared DebugState; routes() then
 * wraps that state, a copy of the settings and the access guard into handlers that all end in
 * debug_api(). Figures come from /proc and are turned into rates against the previous reading, so
 * the endpoints share one moving baseline behind a lock. The environment checks stand apart from
 * that state: they look at FFmpeg, disks, memory and ports afresh on each request. init() and
 * set_engine_context() have to run before routes(), because the handlers keep what those two
 * stored.
 */
#include "debug/plugin.hpp"

#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <boost/asio/this_coro.hpp>

#include <cmath>
#include <csignal>
#include <fstream>
#include <set>
#include <sstream>
#include <variant>

#include <fmt/format.h>

#include "base/async/cancellation.hpp"
#include "base/async/select.hpp"
#include "base/log.hpp"
#include "base/process/child.hpp"
#include "base/time/bounds.hpp"
#include "codec/media_error.hpp"
#include "config/loader.hpp"
#include "sdk/http/envelope.hpp"
#include "sdk/http/record.hpp"
#include "sdk/http/head_rules.hpp"

namespace plugin_debug {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using ostrivel::sdk::PluginResult;
using ostrivel::sdk::PluginState;
using ostrivel::sdk::http::HttpRequest;
using ostrivel::sdk::http::HttpResponse;
const ostrivel::Logger log{"plugin_debug"};

// One limit for both reading FFmpeg's output and waiting for its exit, since check_ffmpeg() wraps
// the two in a single timeout.
constexpr std::chrono::seconds kFfmpegWait{5};

namespace http = ostrivel::sdk::http;
using K = http::FieldKind;

// The section in the one record reader's terms; no member may be null.
const http::BodyShape kSectionShape{
    "DebugPluginConfig",
    {{"enable", K::Bool, false, false},
     {"enable_runtime_console", K::Bool, false, false},
     {"runtime_console_port", K::U16, false, false},
     {"log_level", K::String, false, false},
     {"enable_memory_profile", K::Bool, false, false},
     {"memory_profile_interval", K::U64, false, false, nullptr, ostrivel::base::kMaxDurationSecs}}};

// Files under /proc report no useful size, so the content is streamed until the end instead of
// being sized first. A file that can't be opened gives an empty string, which the callers parse as
// no lines or no fields.
std::string read_file(const char* path) {
  std::ifstream in(path);
  if (!in) return {};
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// found tells whether the stat line could be parsed. It says nothing about the io counters, which
// stay 0 when /proc/self/io can't be read.
struct SelfReading {
  std::uint64_t cpu_ticks = 0;  // utime + stime
  std::uint64_t vsize = 0;
  std::uint64_t rss = 0;
  std::uint64_t read_bytes = 0;
  std::uint64_t write_bytes = 0;
  bool found = false;
};

// This process's figures from /proc/self: stat (CPU time, sizes) and io (storage bytes).
SelfReading read_self() {
  SelfReading r;
  std::string stat = read_file("/proc/self/stat");
  // The process name sits in parentheses and may itself hold spaces or ")", so the search is for
  // the last one. In "12 (a) b) S 1" the fields after the name start at "S".
  auto close = stat.rfind(')');
  if (close == std::string::npos) return r;
  // Skips the ")" and the space after it, so f[0] is the state, field 3.
  std::istringstream fields(stat.substr(close + 2));
  std::vector<std::string> f;
  for (std::string x; fields >> x;) f.push_back(x);
  // After the name: state is field 3, utime 14, stime 15, vsize 23, rss 24 (in pages).
  auto at = [&](std::size_t n) -> std::uint64_t {
    // Field numbers count from 1 and the first two fields were cut off, so utime, field 14, is
    // f[11]. A field beyond the end reads as 0.
    std::size_t i = n - 3;
    return i < f.size() ? std::strtoull(f[i].c_str(), nullptr, 10) : 0;
  };
  r.cpu_ticks = at(14) + at(15);
  r.vsize = at(23);
  // rss is counted in pages while vsize is already in bytes; 1000 pages of 4096 bytes become
  // 4096000.
  r.rss = at(24) * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
  r.found = true;
  std::istringstream io(read_file("/proc/self/io"));
  for (std::string line; std::getline(io, line);) {
    // 12 and 13 are the lengths of the two prefixes. Matching at the line start also keeps
    // "cancelled_write_bytes" from being taken for the write counter.
    if (line.starts_with("read_bytes: ")) r.read_bytes = std::strtoull(line.c_str() + 12, nullptr, 10);
    if (line.starts_with("write_bytes: ")) r.write_bytes = std::strtoull(line.c_str() + 13, nullptr, 10);
  }
  return r;
}

// JSON has no NaN or infinity, so such a value becomes null.
json float_json(float f) {
  if (!std::isfinite(f)) return nullptr;
  return static_cast<double>(f);
}

HttpResponse json_ok(const json& j) {
  return ostrivel::sdk::http::json_response(HttpResponse::ok(), j);
}

// The return after the switch covers a value outside the three enumerators, which falls back to
// "Ok".
const char* status_text(CheckStatus s) {
  switch (s) {
    case CheckStatus::Ok: return "Ok";
    case CheckStatus::Warning: return "Warning";
    case CheckStatus::Error: return "Error";
  }
  return "Ok";
}

// The result is that of the fullest disk: with 60% free on one device and 12% on another, 12 goes
// to disk_check() and gives a warning.
EnvCheck check_disk() {
  // Starting at 100 means that a host with no readable block device, as in some containers, is
  // reported as fully available.
  double percent = 100;
  std::istringstream mounts(read_file("/proc/self/mounts"));
  // One device can be mounted at several directories; the first mount listed stands for it and
  // later ones are skipped.
  std::set<std::string> seen;
  for (std::string line; std::getline(mounts, line);) {
    std::istringstream l(line);
    std::string dev, dir;
    l >> dev >> dir;
    // Block devices only; pseudo and memory file systems are not disks.
    if (!dev.starts_with("/dev/") || !seen.insert(dev).second) continue;
    // The struct keyword is needed because the function statvfs hides the type of the same name.
    struct statvfs st{};
    if (statvfs(dir.c_str(), &st) != 0) continue;
    double total = static_cast<double>(st.f_frsize) * static_cast<double>(st.f_blocks);
    // A file system without blocks would make the percentage below a division by zero.
    if (total == 0) continue;
    // f_bavail leaves out the blocks reserved for the superuser, so this is what ordinary
    // processes can still use.
    double avail = static_cast<double>(st.f_frsize) * static_cast<double>(st.f_bavail);
    percent = std::min(percent, avail / total * 100);
  }
  return disk_check(percent);
}

// Prefers the kernel's own MemAvailable estimate and falls back to a sum of reclaimable parts when
// /proc/meminfo doesn't have that line. If the file can't be read both figures stay 0, which
// memory_check() treats as fully available.
EnvCheck check_memory() {
  std::istringstream in(read_file("/proc/meminfo"));
  std::uint64_t total = 0, avail = 0, free = 0, buffers = 0, cached = 0, reclaim = 0, shmem = 0;
  // A separate flag, because 0 is a possible reported value and must not trigger the fallback.
  bool have_avail = false;
  for (std::string line; std::getline(in, line);) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string key = line.substr(0, colon);
    // strtoull skips the padding before the number and stops at the " kB" after it.
    std::uint64_t kib = std::strtoull(line.c_str() + colon + 1, nullptr, 10);
    if (key == "MemTotal") total = kib * 1024;
    else if (key == "MemAvailable") avail = kib * 1024, have_avail = true;
    else if (key == "MemFree") free = kib * 1024;
    else if (key == "Buffers") buffers = kib * 1024;
    else if (key == "Cached") cached = kib * 1024;
    else if (key == "SReclaimable") reclaim = kib * 1024;
    else if (key == "Shmem") shmem = kib * 1024;
  }
  if (!have_avail) {
    // Cached includes shared memory, which can't simply be dropped, so Shmem is taken off again:
    // free 100, buffers 10, cached 50, reclaimable 20 and shmem 30 give 150. The comparison on the
    // next line keeps the unsigned subtraction from wrapping.
    std::uint64_t sum = free + buffers + cached + reclaim;
    avail = sum > shmem ? sum - shmem : 0;
  }
  return memory_check(avail, total);
}

// The _mb figures are the byte counts shifted right by 20, so they round down to whole MiB:
// 3500000 bytes show as 3.
std::string stats_json_text(const ProcessSample& s) {
  json j{{"active_tasks", s.active_tasks},
         {"cpu_usage", float_json(s.cpu_usage)},
         {"disk_read", s.disk_read},
         {"disk_written", s.disk_written},
         {"memory_usage", s.memory_usage},
         {"memory_usage_mb", s.memory_usage >> 20},
         {"thread_count", s.thread_count},
         {"uptime_secs", std::chrono::duration_cast<std::chrono::seconds>(s.uptime).count()},
         {"virtual_memory", s.virtual_memory},
         {"virtual_memory_mb", s.virtual_memory >> 20}};
  std::string out;
  (void)ostrivel::sdk::http::serialize_json(j, out);
  return out;
}

// One instance is shared by the handlers that a routes() call builds. The settings are a copy from
// that moment, while state points to the plugin's own DebugState, so all endpoints sample against
// the same baseline.
struct ApiContext {
  DebugPluginConfig config;
  std::shared_ptr<DebugState> state;
  std::shared_ptr<const ostrivel::sdk::http::AccessGuard> guard;
};

// Answers one request for one route. The guard is asked before any work is done, and a refusal is
// returned as the reply as it stands.
asio::awaitable<HttpResponse> debug_api(std::string route_path, HttpRequest req, std::shared_ptr<ApiContext> ctx) {
  // A request for the route itself arrives with the path "/". Anything else is appended, so "/x"
  // under "stats" becomes "stats/x", matches no branch and ends in not-found.
  std::string path = req.path == "/" ? route_path : route_path + req.path;
  // The process figures and the settings are reads: the login when it is on, like every read.
  if (path != "env") {
    // This covers unknown paths too, so a caller without read access gets the refusal rather than
    // the not-found reply.
    if (auto refused = ostrivel::sdk::http::refuse_read(ctx->guard.get(), req)) co_return std::move(*refused);
  }
  if (path == "stats") {
    auto text = stats_json_text(ctx->state->sample_process());
    co_return HttpResponse::ok().with_header("Content-Type", "application/json").with_body(
        ostrivel::sdk::Bytes::copy_from(text));
  }
  if (path == "memory") {
    // Sampling moves the shared baseline even though this reply shows no rates, so the next cpu or
    // stats reply covers the time since this request.
    auto s = ctx->state->sample_process();
    co_return json_ok(json{{"memory_usage", s.memory_usage},
                           {"memory_usage_mb", s.memory_usage >> 20},
                           {"virtual_memory", s.virtual_memory},
                           {"virtual_memory_mb", s.virtual_memory >> 20}});
  }
  if (path == "cpu") {
    auto s = ctx->state->sample_process();
    co_return json_ok(json{{"cpu_usage", float_json(s.cpu_usage)}, {"thread_count", s.thread_count}});
  }
  if (path == "config") {
    co_return HttpResponse::ok().with_header("Content-Type", "application/json").with_body(
        ostrivel::sdk::Bytes::copy_from(config_echo(ctx->config)));
  }
  if (path == "env") {
    // It starts a program and binds ports: an act, asked of the guard like every other.
    if (auto refused = ostrivel::sdk::http::refuse_act(ctx->guard.get(), req)) co_return std::move(*refused);
    // The checks run one after another and the reply lists them in this order.
    std::vector<EnvCheck> checks;
    auto ffmpeg = check_ffmpeg();
    auto check = co_await std::move(ffmpeg);
    checks.push_back(std::move(check));
    checks.push_back(check_disk());
    checks.push_back(check_memory());
    checks.push_back(check_ports({1935, 8080, 554, 8554}));
    json arr = json::array();
    for (const auto& c : checks) {
      arr.push_back(json{{"message", c.message}, {"name", c.name}, {"status", status_text(c.status)}});
    }
    // A failed check doesn't change the HTTP status: the reply is OK and the verdict is in each
    // entry's status text.
    co_return json_ok(json{{"checks", std::move(arr)}});
  }
  co_return HttpResponse::not_found();
}

}  // namespace

// Yields nothing when the record reader refuses the section, so a caller can't end up with half of
// it applied. Keys that are absent keep the defaults of DebugPluginConfig, which are passed as the
// fallback values below.
std::optional<DebugPluginConfig> read_debug_config(const json& j) {
  auto read = ostrivel::sdk::http::read_record(j, kSectionShape);
  const auto* r = std::get_if<json>(&read);
  if (!r) return std::nullopt;
  DebugPluginConfig c;
  c.enable = r->value("enable", c.enable);
  c.enable_runtime_console = r->value("enable_runtime_console", c.enable_runtime_console);
  c.runtime_console_port = r->value("runtime_console_port", c.runtime_console_port);
  c.log_level = r->value("log_level", c.log_level);
  c.enable_memory_profile = r->value("enable_memory_profile", c.enable_memory_profile);
  c.memory_profile_interval = r->value("memory_profile_interval", c.memory_profile_interval);
  return c;
}

// The text serves both as the reply of the config endpoint and as the source of the schema
// defaults, so a new setting has to be added here to appear in either. An ordered object is used
// because the keys must come out in insertion order.
std::string config_echo(const DebugPluginConfig& c) {
  nlohmann::ordered_json j;
  j["enable"] = c.enable;
  j["enable_runtime_console"] = c.enable_runtime_console;
  j["runtime_console_port"] = c.runtime_console_port;
  j["log_level"] = c.log_level;
  j["enable_memory_profile"] = c.enable_memory_profile;
  j["memory_profile_interval"] = c.memory_profile_interval;
  // The replace handler substitutes invalid UTF-8 in log_level; the default handler would throw.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Takes a first reading at construction, so the first sample already has an interval to measure.
// If that reading fails, the first good sample reports zero rates and becomes the baseline.
DebugState::DebugState() : started_at_(std::chrono::steady_clock::now()) {
  auto r = read_self();
  previous_at_ = started_at_;
  previous_cpu_ticks_ = r.cpu_ticks;
  previous_read_ = r.read_bytes;
  previous_written_ = r.write_bytes;
  have_previous_ = r.found;
}

// Sizes are current values, while CPU and disk figures cover the time since the previous
// successful sample, whichever endpoint took it.
ProcessSample DebugState::sample_process() {
  ProcessSample s;
  auto now = std::chrono::steady_clock::now();
  {
    // Comparing with the baseline and replacing it must be one step; otherwise two requests could
    // count the same interval twice.
    std::lock_guard g(lock_);
    auto r = read_self();
    if (r.found) {
      s.memory_usage = r.rss;
      s.virtual_memory = r.vsize;
      if (have_previous_) {
        // Deltas are cut off at 0, since an unsigned subtraction would wrap to a huge number if a
        // counter read lower than before, for example when /proc/self/io could not be read this
        // time.
        s.disk_read = r.read_bytes > previous_read_ ? r.read_bytes - previous_read_ : 0;
        s.disk_written = r.write_bytes > previous_written_ ? r.write_bytes - previous_written_ : 0;
        double wall = std::chrono::duration<double>(now - previous_at_).count();
        // Ticks become seconds through the system's tick rate. At 100 ticks per second, 50 ticks
        // over 2 seconds of wall time give 0.5 / 2 * 100 = 25%. Several busy threads can push the
        // figure above 100.
        double cpu = static_cast<double>(r.cpu_ticks > previous_cpu_ticks_ ? r.cpu_ticks - previous_cpu_ticks_ : 0) /
                     static_cast<double>(sysconf(_SC_CLK_TCK));
        s.cpu_usage = wall > 0 ? static_cast<float>(cpu / wall * 100) : 0.0F;
      }
      // The baseline moves on only after a successful reading; after a failed one, the next sample
      // covers the longer interval.
      previous_at_ = now;
      previous_cpu_ticks_ = r.cpu_ticks;
      previous_read_ = r.read_bytes;
      previous_written_ = r.write_bytes;
      have_previous_ = true;
    }
  }
  s.uptime = now > started_at_ ? now - started_at_ : std::chrono::steady_clock::duration::zero();
  // This is the number of CPUs the process may use, not a count of its running threads.
  s.thread_count = available_parallelism();
  s.active_tasks = 0;
  return s;
}

// Starts from the CPU affinity mask, falls back to the number of online processors, then lowers
// the result to the cgroup quota. The result is at least 1.
std::size_t available_parallelism() {
  std::size_t n = 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) n = static_cast<std::size_t>(CPU_COUNT(&set));
  // Reached when the affinity call fails, for instance because the host has more CPUs than a
  // cpu_set_t can hold.
  if (n == 0) {
    long c = sysconf(_SC_NPROCESSORS_ONLN);
    n = c > 0 ? static_cast<std::size_t>(c) : 1;
  }
  // A cgroup CPU quota ("quota period" in cpu.max) bounds it further.
  std::istringstream q(read_file("/sys/fs/cgroup/cpu.max"));
  std::string quota, period;
  // "max" stands for no quota. A missing file yields no words, so the extraction fails and the
  // count stays as it is.
  if (q >> quota >> period && quota != "max") {
    double qv = std::strtod(quota.c_str(), nullptr), pv = std::strtod(period.c_str(), nullptr);
    // Part of a CPU counts as a whole one: "150000 100000" is 1.5 and allows 2, while "50000
    // 100000" allows 1. The quota can lower n but never raise it.
    if (qv > 0 && pv > 0) n = std::min(n, std::max<std::size_t>(1, static_cast<std::size_t>(std::ceil(qv / pv))));
  }
  return std::max<std::size_t>(n, 1);
}

// The status is decided on the exact value and the message shows it rounded, so 4.96 reads "5.0%
// available" and is still an error, while 5.0 is a warning and 20.0 is fine.
EnvCheck disk_check(double percent) {
  EnvCheck c{"Disk Space", fmt::format("{:.1f}% available", percent), CheckStatus::Ok};
  if (percent < 5) c.status = CheckStatus::Error;
  else if (percent < 20) c.status = CheckStatus::Warning;
  return c;
}

EnvCheck memory_check(std::uint64_t available, std::uint64_t total) {
  // An unknown total counts as 100% available, which also avoids dividing by zero.
  double percent = total == 0 ? 100.0 : static_cast<double>(available) / static_cast<double>(total) * 100;
  EnvCheck c{"Memory",
             fmt::format("{:.1f}% available ({} MB / {} MB)", percent, available / 1048576, total / 1048576),
             CheckStatus::Ok};
  if (percent < 10) c.status = CheckStatus::Error;
  else if (percent < 25) c.status = CheckStatus::Warning;
  return c;
}

// Tests a port by really listening on it for a moment on all IPv4 addresses. Any failure counts as
// in use, including a missing right to bind the port or no free descriptor.
EnvCheck check_ports(const std::vector<std::uint16_t>& ports) {
  std::vector<std::uint16_t> used;
  for (auto port : ports) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool free = false;
    if (fd >= 0) {
      int one = 1;
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      a.sin_addr.s_addr = htonl(INADDR_ANY);
      // SO_REUSEADDR keeps connections lingering in TIME_WAIT from making a port look taken. With
      // it set, bind can succeed beside another bound socket that isn't listening, so listen is
      // part of the test.
      free = ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) == 0 &&
             ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 && ::listen(fd, 128) == 0;
      ::close(fd);
    }
    if (!free) used.push_back(port);
  }
  if (used.empty()) return {"Network Ports", "All common ports available", CheckStatus::Ok};
  return {"Network Ports", fmt::format("Ports in use: [{}]", fmt::join(used, ", ")), CheckStatus::Warning};
}

// Runs "ffmpeg -version" and reports the first line of its output. A program that can't be
// started, exits with a failure or takes too long gives the same "not found" warning.
asio::awaitable<EnvCheck> check_ffmpeg() {
  EnvCheck missing{"FFmpeg", "FFmpeg not found in PATH", CheckStatus::Warning};
  auto ex = co_await asio::this_coro::executor;
  ostrivel::process::SpawnOptions opts;
  opts.program = "ffmpeg";
  opts.args = {"-version"};
  opts.stdout_mode = ostrivel::process::Stdio::Pipe;
  auto spawned = ostrivel::process::Child::spawn(ex, opts);
  if (!spawned) co_return missing;
  std::shared_ptr<ostrivel::process::Child> child = std::move(spawned).value();
  auto out = std::make_shared<std::string>();
  // The lambda captures nothing and takes shared pointers by value, so the coroutine frame itself
  // keeps the child and the text alive.
  auto run = [](std::shared_ptr<ostrivel::process::Child> c,
                std::shared_ptr<std::string> text) -> asio::awaitable<ostrivel::Result<ostrivel::process::ExitStatus, std::string>> {
    // The output is read before the exit is awaited, because a child that fills the pipe blocks
    // until someone reads and would never exit.
    if (c->stdout_pipe()) *text = co_await ostrivel::process::read_tail(*c->stdout_pipe(), 64 * 1024);
    co_return co_await c->wait();
  };
  auto bounded = ostrivel::async::on_strand(ostrivel::async::with_timeout(run(child, out), kFfmpegWait));
  auto status = co_await std::move(bounded);
  // Two results are nested here: the outer one is empty when the time ran out, the inner one
  // reports whether the wait itself worked.
  if (!status) {
    // Still running after the wait: it is ended and reaped, and counts as missing.
    child->kill(SIGKILL);
    auto last = child->wait();
    (void)co_await std::move(last);
    co_return missing;
  }
  if (!*status || !status->value().success()) co_return missing;
  if (out->empty()) co_return EnvCheck{"FFmpeg", "unknown", CheckStatus::Ok};
  // Without a line break find() returns npos and substr() takes the whole text.
  std::string line = out->substr(0, out->find('\n'));
  if (line.ends_with('\r') && out->find('\n') != std::string::npos) line.pop_back();
  co_return EnvCheck{"FFmpeg", ostrivel::sdk::http::utf8_lossy(line), CheckStatus::Ok};
}

DebugPlugin::DebugPlugin() = default;

ostrivel::sdk::PluginMetadata DebugPlugin::metadata() const {
  return {"debug", "1.0.0", "Debugging and profiling plugin", "Ostrivel"};
}

// Keeps the guard that routes() later copies into its handlers; setting it after that call
// wouldn't reach routes already built.
void DebugPlugin::set_engine_context(ostrivel::sdk::EngineContext context) { guard_ = context.access_guard(); }

// Without a loader or a section, or with a section that is refused, config_ keeps its defaults and
// init still succeeds.
asio::awaitable<PluginResult> DebugPlugin::init(std::shared_ptr<ostrivel::sdk::StreamManager> manager,
                                               std::shared_ptr<ostrivel::config::ConfigLoader> config) {
  manager.reset();
  if (config) {
    if (auto j = config->get_plugin_config_json("debug")) {
      if (auto c = read_debug_config(*j)) config_ = std::move(*c);
    }
  }
  // Returns before state_obj_ is created, and that null pointer is what makes routes() return no
  // routes for a disabled plugin.
  if (!config_.enable) {
    state_ = PluginState::Disabled;
    co_return PluginResult{};
  }
  state_obj_ = std::make_shared<DebugState>();
  state_ = PluginState::Initialized;
  log.info("Debug plugin initialized");
  co_return PluginResult{};
}

asio::awaitable<PluginResult> DebugPlugin::start(ostrivel::async::CancellationToken token) {
  (void)token;
  // Keeps Disabled from being overwritten with Running.
  if (state_ == PluginState::Disabled) co_return PluginResult{};
  state_ = PluginState::Running;
  log.info("Debug plugin started");
  co_return PluginResult{};
}

asio::awaitable<PluginResult> DebugPlugin::stop() {
  state_ = PluginState::Stopped;
  log.info("Debug plugin stopped");
  co_return PluginResult{};
}

// Builds one route per endpoint, all sharing one ApiContext. The list must match the names that
// debug_api() compares against, or a route would answer not-found.
std::vector<ostrivel::sdk::PluginRoute> DebugPlugin::routes() {
  if (!state_obj_) return {};
  auto ctx = std::make_shared<ApiContext>(ApiContext{config_, state_obj_, guard_});
  std::vector<ostrivel::sdk::PluginRoute> out;
  for (const char* path : {"stats", "env", "config", "memory", "cpu"}) {
    ostrivel::sdk::PluginRoute r;
    r.path = path;
    r.method = ostrivel::sdk::http::HttpMethod::Get;
    r.any_method = true;  // the handler answers its paths whatever the method
    using ostrivel::sdk::http::HeadCheck;
    // The environment check starts a program and binds ports: an act, whatever the method; the
    // figures and settings are reads.
    const HeadCheck check = std::string_view(path) == "env" ? HeadCheck::Act : HeadCheck::Read;
    r.handler = ostrivel::sdk::http::with_head_rules(ostrivel::sdk::http::make_http_handler(
        [route = std::string(path), ctx](HttpRequest req) -> asio::awaitable<HttpResponse> {
          // The process figures and settings are for the operator: no page of another origin
          // reads them.
          HttpRequest asked = req;
          // The request is moved into the handler, so the copy made above is what the cross-origin
          // step can still look at. ctx is read from the closure after the suspension, so the
          // stored handler has to outlive the call.
          auto op = debug_api(route, std::move(req), ctx);
          auto reply = co_await std::move(op);
          ostrivel::sdk::http::apply_guarded_cors(ctx->guard.get(), asked, reply);
          co_return reply;
        }), {{"*", "**", check}});
    out.push_back(std::move(r));
  }
  return out;
}

// Describes the settings for a configuration form. Field names have to match the keys of
// config_echo(), since the defaults are looked up by name.
ostrivel::sdk::config::PluginSchemaRecord debug_config_schema() {
  using ostrivel::sdk::config::FieldType;
  ostrivel::sdk::config::PluginSchemaRecord r;
  r.version = "0.2.0";
  r.title = "Debug Plugin Configuration";
  r.description = "Configure debugging and profiling tools";
  // Must be set before the first field() call, because that helper reads r.defaults, and at()
  // throws for a name it doesn't hold.
  r.defaults = json::parse(config_echo(DebugPluginConfig{}));
  auto field = [&](const char* name, FieldType type, const char* label, std::optional<std::string> description,
                   std::optional<std::string> help, std::optional<std::string> suffix) {
    auto f = ostrivel::sdk::config::labelled_field(name, std::move(type), label, "", r.defaults.at(name));
    f.description = std::move(description);
    f.ui.help_text = std::move(help);
    f.ui.suffix = std::move(suffix);
    return f;
  };
  // These bounds describe the form. read_debug_config() is wider: it accepts port 80 or an
  // interval of 5, for example.
  auto range = [](double lo, double hi) {
    FieldType t = FieldType::integer();
    t.min = lo;
    t.max = hi;
    return t;
  };
  FieldType level = FieldType::select({{"trace", "Trace", std::nullopt},
                                       {"debug", "Debug", std::nullopt},
                                       {"info", "Info", std::nullopt},
                                       {"warn", "Warn", std::nullopt},
                                       {"error", "Error", std::nullopt}});
  r.fields = {
      field("enable", FieldType::boolean(), "Enable Plugin", std::nullopt,
            "When disabled, debug tools will not be available", std::nullopt),
      field("enable_runtime_console", FieldType::boolean(), "Enable Runtime Console",
            "Enable the runtime console for run-time diagnostics",
            "Starts the runtime console's gRPC server for debugging", std::nullopt),
      field("runtime_console_port", range(1024, 65535), "Runtime Console Port",
            "Port of the runtime console's gRPC server", std::nullopt, "port"),
      field("log_level", level, "Log Level", "Tracing log level for debug output", std::nullopt, std::nullopt),
      field("enable_memory_profile", FieldType::boolean(), "Enable Memory Profile",
            "Enable periodic memory usage snapshots", "Take regular snapshots of memory usage", std::nullopt),
      field("memory_profile_interval", range(10, 3600), "Memory Profile Interval", "Interval between memory snapshots",
            std::nullopt, "seconds"),
  };
  // The single group lists the fields in the order given above.
  std::vector<std::string> names;
  for (const auto& f : r.fields) names.push_back(f.name);
  r.groups = std::vector<ostrivel::sdk::config::SchemaGroup>{{"specific", "专属配置", std::nullopt, names}};
  return r;
}

}  // namespace plugin_debug
