// The reporter under the pings of one room: N members each ping every 2 s, every heartbeat
// carrying N-1 down-stream entries, stored in a file database. Prints the rows stored per second
// and the reports dropped for a full queue. Usage: room_reports_bench [seconds per N] [N...]
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <unistd.h>

#include "base/log.hpp"
#include "db/connection.hpp"
#include "db/migrate.hpp"
#include "db/pool.hpp"
#include "db/schema.hpp"
#include "room/reporting/mod.hpp"

namespace {
using namespace ostrivel;
using namespace ostrivel::room::reporting;
using Clock = std::chrono::steady_clock;

// Offers made-up heartbeats to a reporter at a fixed pace and measures how fast their rows reach
// an SQLite file. For each room size, run_one sets up its own directory and database, starts the
// reporter on a two-thread io_context, offers reports from the calling thread, then waits up to 60
// s for the reporter to go idle before counting rows. Teardown goes from the reporter to the io
// threads, the pool and last the directory.
HeartbeatReport ping_of(std::size_t user, std::size_t n) {
  HeartbeatReport h;
  h.room_id = "bench";
  h.user_id = fmt::format("u{}", user);
  h.uint64_datetime = now_ms();
  h.str_sdk_version = "1.0.0";
  h.msg_up_stream_info.bool_has_video = true;
  h.msg_up_stream_info.video = VideoQuality{1500000, 25.0f, 1280, 720, "H264", 0, 0, 0, 0};
  h.vec_down_stream_info.reserve(n - 1);
  for (std::size_t r = 0; r < n; ++r)
    if (r != user) {
      DownStreamInfo d;
      d.str_user_id = fmt::format("u{}", r);
      d.stream.msg_network_status = NetworkStatus{40, 1500000, 0};
      d.stream.bool_has_video = true;
      d.stream.video = VideoQuality{1500000, 25.0f, 1280, 720, "H264", 0, 0, 0, 0};
      h.vec_down_stream_info.push_back(std::move(d));
    }
  return h;
}

void run_one(std::size_t n, double seconds) {
  auto dir = std::filesystem::temp_directory_path() / fmt::format("room-reports-bench-{}-{}", ::getpid(), n);
  std::filesystem::create_directories(dir);
  db::PoolOptions o;
  o.max_connections = 4;
  auto pool = *db::DbPool::open("sqlite:" + (dir / "reports.db").string() + "?mode=rwc", o);
  (void)pool->run_blocking([](db::Connection& c) { return db::apply_migrations(c, {db::database_migrations()[0]}); });

  boost::asio::io_context io;
  // Keeps run() from returning while nothing is queued; without it both threads could exit before
  // the first report is offered.
  auto guard = boost::asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&io] { io.run(); });
  auto rep = Reporter::start(io.get_executor(), std::make_shared<ReportStore>(), [pool] { return pool; });

  // N/2 heartbeats a second, evenly spread: one every 2 s / N.
  const auto step = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(2.0 / static_cast<double>(n)));
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::size_t sent = 0;
  // Each deadline follows from the previous deadline and not from the current time, so a late
  // wake-up is made up by the next sends. With n = 100 the step is 20 ms, and 5 s offers about 250
  // reports.
  for (auto next = start; next < end; next += step) {
    std::this_thread::sleep_until(next);
    // The modulo walks through the members in turn, so one member's pings lie n steps apart, which
    // is 2 s.
    rep->offer(ping_of(sent % n, n));
    ++sent;
  }
  rep->wait_idle(std::chrono::seconds(60));
  // Taken after the wait, so the rate includes the time needed to drain the queue.
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  const auto rows = pool->run_blocking([](db::Connection& c) {
    return c.query_int("SELECT (SELECT COUNT(*) FROM report_heartbeats) + (SELECT COUNT(*) FROM report_heartbeat_downstream)");
  });
  std::printf("room_reports N=%zu: %zu heartbeats offered, %.0f rows stored/s, %llu dropped\n", n, sent,
              rows ? static_cast<double>(rows.value()) / elapsed : 0.0, static_cast<unsigned long long>(rep->dropped()));
  rep->shutdown();
  guard.reset();
  // Makes run() return even if handlers are still pending, so the joins below can finish before
  // the pool is closed.
  io.stop();
  for (auto& t : threads) t.join();
  pool->close();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}
}  // namespace

int main(int argc, char** argv) {
  ostrivel::set_log_level("warn");

  const double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
  std::vector<std::size_t> sizes;
  for (int i = 2; i < argc; ++i) sizes.push_back(static_cast<std::size_t>(std::atoi(argv[i])));
  if (sizes.empty()) sizes = {50, 100, 200};
  for (auto n : sizes) run_one(n, seconds);
  return 0;
}
