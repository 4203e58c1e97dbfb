#pragma once
// Readers of the stored reports: SQL when the report database is there, the in-memory store
// otherwise (and, for leave and heartbeat reports, when the statement fails).
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "room/reporting/mod.hpp"

namespace ostrivel::room::reporting {

// What one room report reads at most, oldest first within the time bounds: a longer history is
// read a page at a time by moving `start_time` past the last report returned. A heartbeat brings
// at most kMaxDownstreamPerPing down-stream rows on average, whatever was stored before.
inline constexpr std::size_t kMaxLeaveReportsRead = 1000;
inline constexpr std::size_t kMaxHeartbeatsRead = 200;
inline constexpr std::size_t kMaxKvRowsRead = 1000;
inline constexpr std::size_t kUnlimited = SIZE_MAX;

boost::asio::awaitable<std::vector<LeaveRoomReport>> query_leave_reports(std::shared_ptr<db::DbPool> pool,
                                                                         std::shared_ptr<ReportStore> store,
                                                                         std::string room_id,
                                                                         std::optional<std::int64_t> start_time,
                                                                         std::optional<std::int64_t> end_time,
                                                                         std::size_t limit = kUnlimited);
boost::asio::awaitable<std::vector<HeartbeatReport>> query_heartbeat_reports(std::shared_ptr<db::DbPool> pool,
                                                                             std::shared_ptr<ReportStore> store,
                                                                             std::string room_id,
                                                                             std::optional<std::int64_t> start_time,
                                                                             std::optional<std::int64_t> end_time,
                                                                             std::size_t limit = kUnlimited);
// The stored KV rows, oldest first, at most `limit` (none without a database).
boost::asio::awaitable<std::vector<KvReportRow>> query_kv_reports(std::shared_ptr<db::DbPool> pool,
                                                                  std::size_t limit = kUnlimited);

// Ids per down-stream statement: well below the statement parameter limit.
inline constexpr std::size_t kDownstreamChunk = 500;

}  // namespace ostrivel::room::reporting
