#pragma once
// Running one test case: its tasks in order (push into the server with FFmpeg, read it back or
// verify an HTTP or WHEP endpoint, record it, subscribe to it), the case's progress in the state
// store and its outcome in the results; then the clean-up that stops what the run left running.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "codec/media_error.hpp"
#include "test/config.hpp"
#include "test/jobs.hpp"

namespace ostrivel::sdk {
class StreamManager;
}

namespace plugin_test {

using ActionResult = ostrivel::Result<std::optional<std::uint64_t>, ostrivel::codec::MediaError>;

// The fixed SDP offer of the WHEP probe (video only, receive only).
extern const std::string_view kWhepProbeOffer;

class IntegrationTestRunner {
 public:
  IntegrationTestRunner(TestPluginConfig config, std::shared_ptr<JobManager> jobs,
                        std::shared_ptr<ostrivel::sdk::StreamManager> stream_manager);

  boost::asio::awaitable<ostrivel::Result<void, ostrivel::codec::MediaError>> run_case(std::string name);

  const TestPluginConfig& config() const { return config_; }
  const std::shared_ptr<JobManager>& jobs() const { return jobs_; }
  const std::shared_ptr<ostrivel::sdk::StreamManager>& stream_manager() const { return stream_manager_; }
  // The program started for FFmpeg work ("ffmpeg" on the PATH; tests may point elsewhere).
  std::string ffmpeg_program = "ffmpeg";

 private:
  TestPluginConfig config_;
  std::shared_ptr<JobManager> jobs_;
  std::shared_ptr<ostrivel::sdk::StreamManager> stream_manager_;
};

// The actions, given the stream path and host the runner worked out for the task.
boost::asio::awaitable<ActionResult> run_push_action(std::string stream_path, std::string host,
                                                     const IntegrationTestRunner& r, TestTaskConfig task);
boost::asio::awaitable<ActionResult> run_write_action(std::string stream_path, std::string host,
                                                      const IntegrationTestRunner& r, TestTaskConfig task);
boost::asio::awaitable<ActionResult> run_snapshot_action(std::string stream_path, std::string host,
                                                         const IntegrationTestRunner& r, TestTaskConfig task);
boost::asio::awaitable<ActionResult> run_read_action(std::string stream_path, std::string host,
                                                     const IntegrationTestRunner& r, TestTaskConfig task);

// The stream path both endpoint checks ask for.
std::string resolve_probe_path(const std::string& stream_path, const TestPluginConfig& c, const TestTaskConfig& task);
// "host:port" of a task's host, with `default_port` when it names none.
std::string with_default_port(const std::string& host, std::string_view default_port);
// Whether an HLS input names a playlist on this host (http or https to a loopback address).
bool is_loopback_http_url(std::string_view url);

// The task the execute route spawns per name: the run, then the clean-up of its jobs.
boost::asio::awaitable<void> run_case_and_cleanup(TestPluginConfig config, std::string name,
                                                  std::shared_ptr<LockedMap<std::uint64_t, TestJob>> jobs,
                                                  std::shared_ptr<LockedMap<std::string, IntegrationTestResult>> results,
                                                  std::shared_ptr<ostrivel::sdk::StreamManager> stream_manager);
boost::asio::awaitable<void> cleanup_case_jobs(std::string name, std::shared_ptr<LockedMap<std::uint64_t, TestJob>> jobs,
                                               std::shared_ptr<LockedMap<std::string, IntegrationTestResult>> results,
                                               std::shared_ptr<ostrivel::sdk::StreamManager> stream_manager);

}  // namespace plugin_test
