#include "test/jobs.hpp"


#include <fmt/format.h>

#include "base/log.hpp"
#include "sdk/util/mask.hpp"

namespace plugin_test {
namespace {

const ostrivel::Logger log{"plugin_test::jobs"};

// Shortest form that reads back, ".0" on whole numbers, exponents without "+" or leading zeros.
std::string float_debug(double v) {
  std::string s = fmt::format("{}", v);
  auto e = s.find('e');
  if (e == std::string::npos) {
    if (s.find_first_of(".in") == std::string::npos) s += ".0";
    return s;
  }
  std::string mant = s.substr(0, e), exp = s.substr(e + 1);
  bool neg = !exp.empty() && exp[0] == '-';
  if (!exp.empty() && (exp[0] == '-' || exp[0] == '+')) exp.erase(0, 1);
  exp.erase(0, std::min(exp.find_first_not_of('0'), exp.size() - 1));
  return mant + "e" + (neg ? "-" : "") + exp;
}

std::uint64_t whole_secs(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point now) {
  if (now <= from) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - from).count());
}

}  // namespace

std::string debug_quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) out += fmt::format("\\u{{{:x}}}", c);
        else out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string debug_text(const JobType& t) {
  if (const auto* p = std::get_if<PushJob>(&t)) {
    return fmt::format("Push {{ target_url: {}, protocol: {} }}", debug_quote(p->target_url), debug_quote(p->protocol));
  }
  const auto& q = std::get<PullJob>(t);
  return fmt::format("Pull {{ source_url: {}, output: {}, protocol: {} }}", debug_quote(q.source_url),
                     debug_quote(q.output), debug_quote(q.protocol));
}

std::string debug_text(const JobStatus& s) {
  switch (s.kind) {
    case JobStatus::Kind::Running: return "Running";
    case JobStatus::Kind::Completed: return "Completed";
    case JobStatus::Kind::Failed: return "Failed(" + debug_quote(s.message) + ")";
    case JobStatus::Kind::Stopped: return "Stopped";
  }
  return "Running";
}

std::string debug_text(const StressTestStatus& s) {
  switch (s.kind) {
    case StressTestStatus::Kind::Running: return "Running";
    case StressTestStatus::Kind::Failed: return "Failed(" + debug_quote(s.message) + ")";
    case StressTestStatus::Kind::Passed: {
      const auto& m = s.metrics;
      return fmt::format(
          "Passed {{ metrics: StressTestMetrics {{ total_streams: {}, successful_streams: {}, failed_streams: {}, "
          "avg_throughput: {}, max_latency: {}, duration: {} }} }}",
          m.total_streams, m.successful_streams, m.failed_streams, float_debug(m.avg_throughput), m.max_latency,
          m.duration);
    }
  }
  return "Running";
}

std::string debug_text(const IntegrationTestStatus& s) {
  switch (s.kind) {
    case IntegrationTestStatus::Kind::Running: return "Running";
    case IntegrationTestStatus::Kind::Passed: return "Passed";
    case IntegrationTestStatus::Kind::Failed: return "Failed(" + debug_quote(s.message) + ")";
  }
  return "Running";
}

nlohmann::json job_view(const TestJob& j) {
  // What is shown of a URL never carries its password or signed arguments.
  JobType shown = j.job_type;
  if (auto* p = std::get_if<PushJob>(&shown)) p->target_url = ostrivel::sdk::mask_url_secrets(p->target_url);
  if (auto* q = std::get_if<PullJob>(&shown)) q->source_url = ostrivel::sdk::mask_url_secrets(q->source_url);
  return {{"id", j.id}, {"job_type", debug_text(shown)}, {"status", debug_text(j.status)},
          {"stream_path", j.stream_path}};
}

nlohmann::json stress_view(const std::string& key, const StressTest& s, std::chrono::steady_clock::time_point now) {
  return {{"concurrent_streams", s.concurrent_streams},
          {"duration", s.duration},
          {"elapsed", whole_secs(s.started_at, now)},
          {"job_count", s.job_ids.size()},
          {"name", key},
          {"status", debug_text(s.status)}};
}

nlohmann::json result_view(const std::string& key, const IntegrationTestResult& r,
                           std::chrono::steady_clock::time_point now) {
  return {{"description", r.config.description},
          {"duration", whole_secs(r.recorded_at, now)},
          {"job_count", r.job_ids.size()},
          {"name", key},
          {"status", debug_text(r.status)}};
}

void TestJob::stop() {
  if (cancel_token) {
    auto token = std::move(*cancel_token);
    cancel_token.reset();
    token.cancel();
  }
  if (process) {
    process->kill();
    process.reset();
  }
  status = JobStatus{JobStatus::Kind::Stopped, {}};
}

std::uint64_t JobManager::add_job(TestJob job) {
  std::uint64_t id = job.id;
  TestJob replaced;
  {
    std::unique_lock g(jobs->lock);
    auto it = jobs->map.find(id);
    if (it != jobs->map.end()) {
      replaced = std::move(it->second);
      it->second = std::move(job);
    } else {
      jobs->map.emplace(id, std::move(job));
    }
  }
  return id;  // a replaced job is released here, outside the lock
}

void JobManager::stop_all() {
  std::unordered_map<std::uint64_t, TestJob> gone;
  {
    std::unique_lock g(jobs->lock);
    for (auto& [id, job] : jobs->map) {
      job.stop();
      log.info("Stopped job {}", id);
    }
    gone.swap(jobs->map);
  }
  {
    std::unique_lock g(integration_results->lock);
    integration_results->map.clear();
  }
  std::unordered_map<std::string, StressTest> tests;
  {
    std::unique_lock g(stress_tests->lock);
    for (auto& [name, t] : stress_tests->map) {
      for (auto& token : t.cancel_tokens) token.cancel();
    }
    tests.swap(stress_tests->map);
  }
}

}  // namespace plugin_test
