/*
 * Checks the scheduler's stop sequence, the plugin's lifecycle and the shape of the configuration
 * schema. The scheduler test runs a table of cases and counts log lines and events after the
 * scheduler is gone. The plugin test drives init, start and stop in a coroutine and looks at the
 * results once the io_context has run out of work.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "base/testing/log_capture.hpp"
#include "codec/media_error.hpp"
#include "crontab/plugin.hpp"
#include "crontab/scheduler.hpp"

namespace plugin_crontab {
namespace {

// Stops the scheduler through its destructor instead of calling stop, so the release of the last
// reference is tested along with the sequence itself.
TEST(CrontabScheduler, StopSequence) {
  struct Case {
    bool running;
    std::vector<bool> active;  // one recording per entry
    std::size_t scheduler_lines, recording_lines, stopped_events, scheduler_events;
  };
  // The first row was never running: no lines, no events, and its active recording stays active.
  // The second has two active recordings out of three, hence two recording lines and two stopped
  // events but one scheduler event. The third has no recordings and still reports the scheduler's
  // own stop.
  const Case cases[] = {
      {false, {true, false}, 0, 0, 0, 0},
      {true, {true, true, false}, 1, 2, 2, 1},
      {true, {}, 1, 0, 0, 1},
  };
  for (const auto& c : cases) {
    ostrivel::testing::LogCapture logs;
    std::vector<SchedulerEvent> events;
    bool closed = false;
    // Kept outside the inner block so the recordings can be examined after the scheduler is
    // destroyed.
    std::vector<std::shared_ptr<ScheduledRecording>> recs;
    {
      auto s = std::make_shared<CrontabScheduler>(RecordPlan{42, "", "", "", {}});
      s->set_running(c.running);
      // The callbacks capture events and closed by reference; both are declared before the
      // scheduler's block and so outlive it.
      s->events().listen([&](const SchedulerEvent& e) { events.push_back(e); });
      s->events().on_close([&] { closed = true; });
      for (std::size_t i = 0; i < c.active.size(); ++i) {
        auto r = std::make_shared<ScheduledRecording>();
        r->active = c.active[i];
        // Any value but 0 would do: it shows whether the stop reset the status or left the
        // recording alone.
        r->status = 7;
        s->add_recording("live/s" + std::to_string(i), r);
        recs.push_back(r);
      }
      // Taken before the reset because the scheduler's own token is gone afterwards; the copy
      // still sees the cancellation.
      auto token = s->cancel_token();
      s.reset();  // the last holder's release stops it
      EXPECT_EQ(token.is_cancelled(), c.running);
    }
    // Expected in every row, since the broadcast closes even when the scheduler was not running.
    EXPECT_TRUE(closed);
    EXPECT_EQ(logs.count("Stopping scheduler for plan 42"), c.scheduler_lines);
    EXPECT_EQ(logs.count("Stopping recording for stream: "), c.recording_lines);
    std::size_t stopped = 0, sched = 0;
    for (const auto& e : events) {
      if (e.kind == SchedulerEvent::Kind::RecordingStopped) {
        ++stopped;
        EXPECT_EQ(e.plan_id, 42u);
      } else {
        ++sched;
      }
    }
    EXPECT_EQ(stopped, c.stopped_events);
    EXPECT_EQ(sched, c.scheduler_events);
    for (std::size_t i = 0; i < recs.size(); ++i) {
      EXPECT_FALSE(c.running && recs[i]->active.load());
      // Only recordings that were active and stopped get status 0.
      EXPECT_EQ(recs[i]->status.load(), (c.running && c.active[i]) ? 0 : 7);
    }
  }
}

// Passes null for the stream manager and the configuration loader, so the settings checked at the
// end are the built-in defaults.
TEST(CrontabPlugin, LifecycleLinesAndDefaults) {
  ostrivel::testing::LogCapture logs;
  CrontabPlugin p;
  boost::asio::io_context io;
  int ok = 0;
  bool running = false;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        auto a = p.init(nullptr, nullptr);
        auto ra = co_await std::move(a);
        // Adds 1 for each successful result, so 3 means init, start and stop all succeeded.
        ok += ra.ok();
        auto b = p.start(ostrivel::async::CancellationToken{});
        auto rb = co_await std::move(b);
        ok += rb.ok();
        // A started plugin is running, so the status line counts it and shutdown stops it.
        running = p.state() == ostrivel::sdk::PluginState::Running;
        auto c = p.stop();
        auto rc = co_await std::move(c);
        ok += rc.ok();
      },
      boost::asio::detached);
  // Returns once the coroutine has finished. As detached discards its outcome, the count below is
  // what shows that all three calls were reached.
  io.run();
  EXPECT_EQ(ok, 3);
  for (const char* line : {"Crontab plugin initialized", "Crontab plugin started", "Crontab plugin stopped"})
    EXPECT_EQ(logs.count(line), 1u) << line;
  EXPECT_TRUE(running);
  EXPECT_EQ(p.state(), ostrivel::sdk::PluginState::Stopped);
  // The plugin does not override routes(), so this checks the base class's answer.
  EXPECT_TRUE(p.routes().empty());
  auto j = p.config().to_json();
  EXPECT_TRUE(j["output_dir"].is_null());
  EXPECT_EQ(j["max_retries"], -1);
  EXPECT_EQ(j["timezone"], "UTC");
}

}  // namespace
}  // namespace plugin_crontab

#include "crontab/schema.hpp"

namespace plugin_crontab {
namespace {

// Fields are checked by position: 0 is enable, 3 max_retries, 5 format and 6 output_dir.
// Reordering them in the schema means changing these indexes.
TEST(CrontabSchema, SevenFieldsOneGroup) {
  auto r = crontab_config_schema();
  ASSERT_EQ(r.fields.size(), 7u);
  ASSERT_TRUE(r.groups);
  ASSERT_EQ(r.groups->size(), 1u);
  EXPECT_EQ(r.fields[0].description, "Enable plugin");
  // Tells a default that is present and null from a field with no default at all.
  EXPECT_TRUE(r.fields[6].default_value && r.fields[6].default_value->is_null());
  EXPECT_EQ(*r.fields[3].default_value, -1);
  EXPECT_EQ(r.fields[5].type.pattern, "^(mp4|flv|ts|mkv)$");
  EXPECT_FALSE(r.defaults.contains("tcp"));
}

}  // namespace
}  // namespace plugin_crontab
