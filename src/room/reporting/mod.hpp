#pragma once
// The reporter of a room service: a bounded queue the connections offer reports to without
// waiting, one writer task that stores every waiting report in one transaction (or, without a
// database, in the in-memory report store), and that store itself.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "room/handler/sent_reports.hpp"
#include "room/reporting/records.hpp"

namespace ostrivel::db {
class DbPool;
}

namespace ostrivel::room::reporting {

// Where the report database comes from; asked at every use (default: the process-wide pool).
using PoolSource = std::function<std::shared_ptr<db::DbPool>()>;
PoolSource global_pool_source();

struct RoomSessionRow {
  std::string session_id;
  std::string room_id;
  std::string room_type;
  std::uint64_t started_at = 0;
  std::uint64_t ended_at = 0;
  std::uint32_t peak_users = 0;
  std::uint32_t total_users = 0;
};

// Reports kept in memory: without a database, or when their write failed. Each kind is capped
// (the oldest goes first) and the retention applies to it as to the tables.
class ReportStore {
 public:
  struct Limits {
    std::size_t leave = 20000;
    std::size_t heartbeats = 10000;
    std::size_t downstream_entries = 200000;
    std::size_t kv = 20000;
    std::size_t sessions = 10000;
  };
  ReportStore() = default;
  explicit ReportStore(Limits l) : limits_(l) {}

  // False when a report of the same room, user and start time is held already.
  bool add_leave(LeaveRoomReport r);
  void add_heartbeat(HeartbeatReport r);
  void add_kv(KvReport r, std::uint64_t stored_ms);
  void put_session(RoomSessionRow row);
  // Applies f to the row when there is one.
  void update_session(const std::string& session_id, const std::function<void(RoomSessionRow&)>& f);

  std::vector<LeaveRoomReport> leave_reports(const std::string& room_id) const;
  std::vector<HeartbeatReport> heartbeat_reports(const std::string& room_key) const;
  std::vector<RoomSessionRow> sessions() const;
  // Room ids with reports: leave, then heartbeat, then KV rooms, first seen first.
  std::vector<std::string> room_ids() const;
  std::size_t leave_count() const;
  std::size_t heartbeat_count() const;
  std::size_t kv_count() const;

  // Drops what is older than the cut-off (leave by end time, heartbeats by their time, KV by when
  // they were stored, ended sessions by end); returns how many went.
  std::size_t purge_before(std::uint64_t cutoff_ms);

  // The next session id of a room: "{room}-{ms}", the ms part raised past the room's previous id.
  std::string next_session_id(const std::string& room_id, std::uint64_t started_ms);

 private:
  struct StoredKv {
    KvReport report;
    std::uint64_t stored_ms = 0;
  };
  Limits limits_;
  mutable std::shared_mutex leave_mu_;
  std::deque<LeaveRoomReport> leave_;
  mutable std::shared_mutex hb_mu_;
  std::deque<HeartbeatReport> heartbeats_;
  std::size_t downstream_total_ = 0;
  mutable std::shared_mutex kv_mu_;
  std::deque<StoredKv> kv_;
  mutable std::shared_mutex session_mu_;
  std::deque<RoomSessionRow> sessions_;
  std::mutex ids_mu_;
  std::map<std::string, std::uint64_t> last_session_ms_;
};

// What became of a batch: reports stored in the database, kept in the in-memory store instead
// (no database, or their write failed), and still with the database's writer when the caller
// stopped waiting (its stop logs them lost unless they are stored by then).
struct BatchOutcome {
  std::size_t stored = 0;
  std::size_t in_memory = 0;
  std::size_t waiting = 0;
};
// Stores a batch of reports, in order: SQL when the pool is set, else memory (api_storage). The
// synchronous form waits for the database at most until the writer's stop deadline, or its flush
// time-out when no stop has begun.
BatchOutcome store_batch_sync(const std::shared_ptr<db::DbPool>& pool, ReportStore& store,
                              std::vector<ReportEvent> batch);
boost::asio::awaitable<BatchOutcome> store_batch(std::shared_ptr<db::DbPool> pool, std::shared_ptr<ReportStore> store,
                                                 std::vector<ReportEvent> batch);

class Reporter : public std::enable_shared_from_this<Reporter> {
 public:
  static constexpr std::size_t kCapacity = 256;
  // The queue of a room service: every member of a full server leaving at once (a leave and two
  // counter reports each) still fits while the writer stores the first batches.
  static constexpr std::size_t kServiceCapacity = 16384;

  // Starts the writer task on `ex`; `capacity` reports wait at most (a batch is at most kCapacity).
  static std::shared_ptr<Reporter> start(boost::asio::any_io_executor ex, std::shared_ptr<ReportStore> store,
                                         PoolSource pool = global_pool_source(), std::size_t capacity = kCapacity);
  ~Reporter();

  // Non-blocking: false when the queue is full or closed (the report is dropped and counted).
  bool offer(ReportEvent ev);
  // Leave report completion and its one-per-stay rule (room, user, start time).
  void send_leave_report(LeaveRoomReport report, std::uint64_t joined_at_ms);

  // Refuses further reports, stores what is still queued behind the batch being written (the
  // database's writer keeps their order) and ends the writer task. Waits for the database no
  // longer than its writer's stop deadline; the log tells what was stored and what was not.
  void shutdown();

  std::uint64_t dropped() const { return dropped_.load(); }
  // Reports the database (or, without one, the in-memory store) holds.
  std::uint64_t stored() const { return stored_.load(); }
  std::size_t queued() const;
  const std::shared_ptr<ReportStore>& store() const { return store_; }
  // Settles once the writer has stored every report queued so far (tests and benchmarks).
  bool wait_idle(std::chrono::milliseconds limit) const;

 private:
  Reporter(boost::asio::any_io_executor ex, std::shared_ptr<ReportStore> store, PoolSource pool, std::size_t capacity);
  boost::asio::awaitable<void> run();
  // One WARN with the reports dropped since the last one, at most once a minute (under mu_);
  // the text to log, empty when nothing is due.
  std::string drops_due_locked(std::chrono::steady_clock::time_point now);

  using Wake = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  boost::asio::any_io_executor ex_;
  std::shared_ptr<ReportStore> store_;
  PoolSource pool_;
  std::size_t capacity_;
  Wake wake_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::deque<ReportEvent> queue_;
  bool closed_ = false;
  bool busy_ = false;
  bool ended_ = false;
  std::atomic<std::uint64_t> dropped_{0};
  std::atomic<std::uint64_t> stored_{0};
  std::uint64_t dropped_reported_ = 0;
  std::chrono::steady_clock::time_point last_drop_warn_{};

  SentReportKeys sent_leaves_;
};

}  // namespace ostrivel::room::reporting
