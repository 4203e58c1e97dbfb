#pragma once
// The process-wide store of test cases and the state of their latest run, read by the /test
// API and by the server's "/test/sse/cases" event stream. Every change advances a watch channel
// without content; readers take a fresh listing when it moves.
#include "sdk/services/test_cases.hpp"
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/async/watch.hpp"

namespace plugin_test {

enum class TestCaseStatus : std::uint8_t { Init = 0, Starting = 1, Running = 2, Success = 3, Failed = 4 };
std::string_view to_string(TestCaseStatus s);
std::optional<TestCaseStatus> status_from_text(std::string_view s);

struct TestCaseTask {
  std::string action;
  std::string format;
  std::uint64_t delay = 0;
  std::string stream_path;
  std::string server_addr;
  std::string input;
  std::uint64_t duration = 0;
};

struct TestCase {
  std::string name;
  std::string description;
  std::uint64_t timeout = 0;
  std::vector<TestCaseTask> tasks;
  TestCaseStatus status = TestCaseStatus::Init;
  std::optional<std::string> start_time;
  std::optional<std::string> end_time;
  std::int32_t duration = 0;
  std::string video_codec;
  std::string audio_codec;
  bool video_only = false;
  bool audio_only = false;
  std::string error_msg;
  std::string logs;
  std::vector<std::string> tags;
};
// The listing form: camelCase keys, startTime/endTime only once set.
nlohmann::json to_json(const TestCase& c);

struct TestCaseFilter {
  std::vector<std::string> tags;  // empty: any
  std::optional<TestCaseStatus> status;
  bool matches(const TestCase& c) const;
};
// "status=running&tags=a,b" (no decoding; unknown keys and values ignored).
TestCaseFilter parse_test_case_filter(std::optional<std::string_view> query);

class TestStateStore final : public ostrivel::sdk::TestCaseSource {
 public:
  TestStateStore();
  void upsert_case(TestCase c);
  void update_status(const std::string& name, TestCaseStatus status);
  void append_log(const std::string& name, std::string_view line);
  void mark_failed(const std::string& name, std::string_view error);
  // Matching cases: running, starting, failed, success, init; by name within each.
  std::vector<TestCase> list_cases(const TestCaseFilter& filter) const;
  nlohmann::json list_json(std::optional<std::string_view> query) const override;
  // A receiver that wakes on changes after this call.
  ostrivel::async::watch::Receiver<std::uint64_t> subscribe() const override { return changes_.subscribe(); }
  void notify_changed();

 private:
  mutable std::shared_mutex lock_;
  std::unordered_map<std::string, TestCase> cases_;
  std::mutex notify_lock_;
  std::uint64_t generation_ = 0;
  ostrivel::async::watch::Sender<std::uint64_t> changes_;
};

// The one store of the process, made on first use and offered to the HTTP server's event stream.
const std::shared_ptr<TestStateStore>& global_test_state();

// "%Y-%m-%dT%H:%M:%SZ" in UTC, whole seconds; times before 1970 as 1970-01-01T00:00:00Z.
std::string format_utc_timestamp(std::chrono::system_clock::time_point t);
// The HTTP port that goes with a server address: the number after the last ":", 8180 when
// unusable or an RTMP port (1935, 1936).
std::uint16_t web_port_of_addr(std::string_view addr);

}  // namespace plugin_test
