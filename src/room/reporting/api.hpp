#pragma once
// The report query API under "/room_report/": "/stats" (sessions and per-room report counts),
// "/daily" (daily live statistics) and "/stats/{room}" (one room's reports). Plain JSON objects,
// any method; it only reads.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "room/reporting/mod.hpp"
#include "sdk/http/guard.hpp"
#include "sdk/http/handler.hpp"

namespace ostrivel::room::reporting {

struct TimeBounds {
  std::optional<std::int64_t> start_time;
  std::optional<std::int64_t> end_time;
};
// Raw query text: no decoding; later pieces win, an unparsable value clears the bound.
TimeBounds parse_time_bounds(const std::optional<std::string>& query);
std::optional<std::int64_t> parse_i64(std::string_view s);

boost::asio::awaitable<sdk::http::HttpResponse> query_stats_overview(std::shared_ptr<db::DbPool> pool,
                                                                     std::shared_ptr<ReportStore> store,
                                                                     TimeBounds bounds);
boost::asio::awaitable<sdk::http::HttpResponse> build_room_report(std::shared_ptr<db::DbPool> pool,
                                                                  std::shared_ptr<ReportStore> store,
                                                                  std::string room_id, TimeBounds bounds);
boost::asio::awaitable<sdk::http::HttpResponse> query_daily_stats(std::shared_ptr<db::DbPool> pool, TimeBounds bounds);

// One room's reports name its users, with their times and devices: with the login on, they take
// the server's read check (`guard`). The overview's sessions and counts and the daily figures
// stay open.
std::shared_ptr<sdk::http::HttpHandler> make_report_handler(std::shared_ptr<ReportStore> store,
                                                            std::shared_ptr<const sdk::http::AccessGuard> guard,
                                                            PoolSource pool = global_pool_source());

}  // namespace ostrivel::room::reporting
