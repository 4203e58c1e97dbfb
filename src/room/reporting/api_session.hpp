#pragma once
// Room session rows, the daily live statistics folded from every ended session, the close of
// sessions a previous run left open, and the retention of report data.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "room/reporting/mod.hpp"

namespace ostrivel::room::reporting {

// What a session's start finds of its stay when the row is written: the members so far and, for a
// stay that is over already, when it ended.
struct StayAtStart {
  std::uint32_t peak = 1;
  std::uint32_t total = 1;
  std::uint64_t ended_ms = 0;  // 0: the stay goes on
};
// Asked when the row is written (on the database writer's thread, again at each attempt after a
// busy database, and once more when the row falls back to memory); the last answer is the row.
using StayProbe = std::function<StayAtStart()>;

// Writes a session start under the given id (SQL; memory without a pool or when the insert fails).
// With `stay`, the row holds the stay's figures as they are when it is written, and a stay that
// ended while the start waited for the database is stored ended and folded into its day in the
// same write: no later write is needed (a stop may close the writer before one could come).
boost::asio::awaitable<void> start_room_session(std::shared_ptr<db::DbPool> pool, std::shared_ptr<ReportStore> store,
                                                std::string session_id, std::string room_id, std::string room_type,
                                                std::uint64_t started_ms, StayProbe stay = {});
boost::asio::awaitable<void> update_session_peak(std::shared_ptr<db::DbPool> pool, std::shared_ptr<ReportStore> store,
                                                 std::string session_id, std::uint32_t peak, std::uint32_t total);
// Ends the session at `ended_ms` (0: now), folding it into the day's figures once.
boost::asio::awaitable<void> end_room_session(std::shared_ptr<db::DbPool> pool, std::shared_ptr<ReportStore> store,
                                              std::string session_id, std::uint64_t ended_ms = 0);
// The open session ids of a room that started at or before `started_by_ms`.
boost::asio::awaitable<std::vector<std::string>> open_room_sessions(std::shared_ptr<db::DbPool> pool,
                                                                    std::shared_ptr<ReportStore> store,
                                                                    std::string room_id, std::uint64_t started_by_ms);
// The end of a session without the runtime (server shutdown), at `ended_ms` (0: now).
void end_room_session_sync(const std::shared_ptr<db::DbPool>& pool, ReportStore& store, const std::string& session_id,
                           std::uint64_t ended_ms = 0);

// Closes the rows left open by an earlier run: those that started before `process_start_ms`.
boost::asio::awaitable<void> close_stale_sessions(std::shared_ptr<db::DbPool> pool, std::uint64_t process_start_ms);
// Deletes report data older than the retention (days; 0 keeps everything). Returns the rows deleted.
boost::asio::awaitable<std::uint64_t> cleanup_expired_reports(std::shared_ptr<db::DbPool> pool,
                                                              std::shared_ptr<ReportStore> store,
                                                              std::uint32_t retention_days, std::int64_t now_ms);

// Start-up: the stale close, then (retention not 0) the six-hourly cleanup task.
void start_housekeeping(boost::asio::any_io_executor ex, PoolSource pool, std::shared_ptr<ReportStore> store,
                        std::uint32_t retention_days, std::uint64_t process_start_ms);

}  // namespace ostrivel::room::reporting
