#include <gtest/gtest.h>

#include "test/jobs.hpp"

using namespace plugin_test;

namespace {

TEST(TestJobs, DebugTextsAndViewsAsTable) {
  struct Case {
    std::string got;
    const char* want;
  } cases[] = {
      {debug_text(JobStatus{}), "Running"},
      {debug_text(JobStatus{JobStatus::Kind::Failed, "say \"no\"\n"}), R"(Failed("say \"no\"\n"))"},
      {debug_text(JobType{PushJob{"rtmp://h/a", "rtmp"}}), R"(Push { target_url: "rtmp://h/a", protocol: "rtmp" })"},
      {debug_text(JobType{PullJob{"rtmp://h/a", "", "rtmp"}}),
       R"(Pull { source_url: "rtmp://h/a", output: "", protocol: "rtmp" })"},
      {debug_text(StressTestStatus{StressTestStatus::Kind::Passed, {}, {}}),
       "Passed { metrics: StressTestMetrics { total_streams: 0, successful_streams: 0, failed_streams: 0, "
       "avg_throughput: 0.0, max_latency: 0, duration: 0 } }"},
      {debug_text(IntegrationTestStatus{IntegrationTestStatus::Kind::Passed, {}}), "Passed"},
      {debug_quote(std::string("a\x01\\", 3)), R"("a\u{1}\\")"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);

  StressTest s;
  s.name = "stress_pull";
  EXPECT_EQ(stress_view("stress_pull", s, s.started_at).dump(),
            R"({"concurrent_streams":0,"duration":60,"elapsed":0,"job_count":0,"name":"stress_pull","status":"Running"})");
  IntegrationTestResult r;
  r.config.description = "d";
  r.job_ids = {1, 2};
  r.status = {IntegrationTestStatus::Kind::Failed, "x"};
  EXPECT_EQ(result_view("c", r, r.recorded_at + std::chrono::milliseconds(2500)).dump(),
            R"x({"description":"d","duration":2,"job_count":2,"name":"c","status":"Failed(\"x\")"})x");
}

TEST(TestJobs, AddReplacesAndStopAllStopsEverything) {
  JobManager m;
  ostrivel::async::CancellationToken token, stress_token;
  TestJob a;
  a.id = 7;
  a.cancel_token = token;
  m.add_job(std::move(a));
  TestJob b;
  b.id = 7;
  b.stream_path = "second";
  m.add_job(std::move(b));
  EXPECT_EQ(m.jobs->map.size(), 1U);
  EXPECT_EQ(m.jobs->map.at(7).stream_path, "second");
  EXPECT_FALSE(token.is_cancelled());  // releasing a job does not cancel its token

  TestJob c;
  c.id = 8;
  c.cancel_token = token;
  m.add_job(std::move(c));
  StressTest s;
  s.cancel_tokens = {stress_token};
  m.stress_tests->map["stress_pull"] = std::move(s);
  m.integration_results->map["x"] = IntegrationTestResult{};
  m.stop_all();
  EXPECT_TRUE(token.is_cancelled());
  EXPECT_TRUE(stress_token.is_cancelled());
  EXPECT_TRUE(m.jobs->map.empty());
  EXPECT_TRUE(m.stress_tests->map.empty());
  EXPECT_TRUE(m.integration_results->map.empty());

  TestJob bare;
  bare.stop();
  EXPECT_EQ(bare.status.kind, JobStatus::Kind::Stopped);
}

}  // namespace
