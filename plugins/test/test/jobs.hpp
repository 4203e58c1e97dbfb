#pragma once
// What the test plugin runs for a while: jobs (pushes and pulls, with their FFmpeg process or
// the token of the task doing the work), stress tests and the results of case runs, each map
// behind a lock of its own. A task that needs more than one takes them in the order
// stress_tests, integration_results, jobs; no lock is held across a wait.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/async/cancellation.hpp"
#include "test/config.hpp"
#include "test/ffmpeg.hpp"

namespace plugin_test {

struct PushJob {
  std::string target_url;
  std::string protocol;
};
struct PullJob {
  std::string source_url;
  std::string output;
  std::string protocol;
};
using JobType = std::variant<PushJob, PullJob>;

struct JobStatus {
  enum class Kind { Running, Completed, Failed, Stopped };
  Kind kind = Kind::Running;
  std::string message;  // Failed
};

struct TestJob {
  std::uint64_t id = 0;
  std::string stream_path;
  JobType job_type;
  JobStatus status;
  std::chrono::steady_clock::time_point created_at = std::chrono::steady_clock::now();
  std::unique_ptr<FfmpegTask> process;
  std::optional<ostrivel::async::CancellationToken> cancel_token;

  // Triggers the token, kills the process, and marks the job stopped.
  void stop();
};

struct StressTestMetrics {
  std::uint64_t total_streams = 0, successful_streams = 0, failed_streams = 0;
  double avg_throughput = 0;
  std::uint64_t max_latency = 0, duration = 0;
};
struct StressTestStatus {
  enum class Kind { Running, Passed, Failed };
  Kind kind = Kind::Running;
  StressTestMetrics metrics;  // Passed
  std::string message;        // Failed
};
struct StressTest {
  std::string name;
  StressTestStatus status;
  std::vector<std::uint64_t> job_ids;
  std::vector<ostrivel::async::CancellationToken> cancel_tokens;
  // The number of each stream ("stress/<n>", the "%d" of the URL), in the order of `job_ids`.
  std::vector<std::uint64_t> stream_numbers;
  std::chrono::steady_clock::time_point started_at = std::chrono::steady_clock::now();
  std::uint64_t concurrent_streams = 0;
  std::uint64_t duration = 60;
};

struct IntegrationTestStatus {
  enum class Kind { Running, Passed, Failed };
  Kind kind = Kind::Running;
  std::string message;
};
struct IntegrationTestResult {
  std::string name;
  TestCaseConfig config;
  std::vector<std::uint64_t> job_ids;
  IntegrationTestStatus status;
  std::chrono::steady_clock::time_point recorded_at = std::chrono::steady_clock::now();
};

// Debug texts: "Running", "Failed(\"why\")", "Push { target_url: \"...\", protocol: \"rtmp\" }".
std::string debug_text(const JobType& t);
std::string debug_text(const JobStatus& s);
std::string debug_text(const StressTestStatus& s);
std::string debug_text(const IntegrationTestStatus& s);
std::string debug_quote(std::string_view s);

// The list views (credentials in URLs masked by the caller's view of the stream path).
nlohmann::json job_view(const TestJob& j);
nlohmann::json stress_view(const std::string& key, const StressTest& s,
                           std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
nlohmann::json result_view(const std::string& key, const IntegrationTestResult& r,
                           std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

template <typename K, typename V>
struct LockedMap {
  mutable std::shared_mutex lock;
  std::unordered_map<K, V> map;
};

class JobManager {
 public:
  std::shared_ptr<LockedMap<std::uint64_t, TestJob>> jobs = std::make_shared<LockedMap<std::uint64_t, TestJob>>();
  std::shared_ptr<LockedMap<std::string, IntegrationTestResult>> integration_results =
      std::make_shared<LockedMap<std::string, IntegrationTestResult>>();
  std::shared_ptr<LockedMap<std::string, StressTest>> stress_tests = std::make_shared<LockedMap<std::string, StressTest>>();

  // Stores the job under its id (replacing, and so releasing, one held there).
  std::uint64_t add_job(TestJob job);
  // Stops every job, forgets every result, cancels every stress stream and forgets the tests.
  void stop_all();
};

}  // namespace plugin_test
