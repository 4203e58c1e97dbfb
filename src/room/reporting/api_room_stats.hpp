#pragma once
// Readers of the stored reports: SQL when the report database is there, the in-memory store
// otherwise (and, for leave and heartbeat reports, when the statement fails).
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "room/reporting/mod.hpp"

namespace ostrivel::room::reporting {

boost::asio::awaitable<std::vector<LeaveRoomReport>> query_leave_reports(std::shared_ptr<db::DbPool> pool,
                                                                         std::shared_ptr<ReportStore> store,
                                                                         std::string room_id,
                                                                         std::optional<std::int64_t> start_time,
                                                                         std::optional<std::int64_t> end_time);
boost::asio::awaitable<std::vector<HeartbeatReport>> query_heartbeat_reports(std::shared_ptr<db::DbPool> pool,
                                                                             std::shared_ptr<ReportStore> store,
                                                                             std::string room_id,
                                                                             std::optional<std::int64_t> start_time,
                                                                             std::optional<std::int64_t> end_time);
// Every stored KV row (none without a database).
boost::asio::awaitable<std::vector<KvReportRow>> query_kv_reports(std::shared_ptr<db::DbPool> pool);

// Ids per down-stream statement: well below the statement parameter limit.
inline constexpr std::size_t kDownstreamChunk = 500;

}  // namespace ostrivel::room::reporting
