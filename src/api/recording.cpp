/*
 * Deletes recordings in two steps, first the database row and then the file on disk, and answers
 * two listing routes with empty results. `delete_record` finds the live rows by id or by stream
 * path, claims each through `mark_deleted`, and passes the file to `remove_file` once the claim
 * has succeeded. The claim settles races: of several requests for one row, the one whose update
 * changed it removes the file. Outcomes gather in two JSON arrays and a counter, which form the
 * reply.
 */
#include "api/recording.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "db/async.hpp"
#include "db/connection.hpp"
#include "db/pool.hpp"
#include "db/timestamp.hpp"
#include "api/paging.hpp"
#include "sdk/http/envelope.hpp"

namespace ostrivel::api {

using nlohmann::json;
using sdk::http::HttpResponse;
using sdk::http::json_error;

namespace {

const Logger log{"ostrivel::http::server::api_recording"};

// Both SELECT statements name their columns in this order, and `rows_of` reads them by position.
struct RecordingRow {
  std::int64_t id = 0;
  std::string file_path;
};

// The whole text must be a number: an empty text, a lone sign or "12a" gives none.
std::optional<std::int64_t> parse_i64(std::string_view t) {
  bool neg = false;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    neg = t[0] == '-';
    t.remove_prefix(1);
  }
  if (t.empty()) return std::nullopt;
  // Accumulate negatively so that the smallest value fits.
  std::int64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    const int d = c - '0';
    // Tests for overflow before it happens. With v at -922337203685477580, a next digit of 8 still
    // fits and gives the smallest value, while 9 is refused.
    if (v < (INT64_MIN + d) / 10) return std::nullopt;
    v = v * 10 - d;
  }
  if (!neg) {
    // The smallest value has no positive counterpart, so "9223372036854775808" is refused although
    // the same digits after a minus sign are accepted.
    if (v == INT64_MIN) return std::nullopt;
    v = -v;
  }
  return v;
}

// The stored form of a stream path: "cam1" alone means "live/cam1".
std::string full_stream_path(const std::string& p) { return p.find('/') == std::string::npos ? "live/" + p : p; }

Result<std::vector<RecordingRow>, db::DbError> rows_of(Result<std::vector<db::Row>, db::DbError> r) {
  if (!r) return Err{r.error()};
  std::vector<RecordingRow> out;
  for (const auto& row : *r) out.push_back({db::as_int(row.at(0)), db::as_text(row.at(1))});
  return out;
}

// Marks one row deleted unless another request did so first; true when this call marked it.
boost::asio::awaitable<Result<bool, db::DbError>> mark_deleted(std::shared_ptr<db::DbPool> pool, std::int64_t id) {
  // The same text form as the recording store and the configuration store write.
  auto op = db::async_run(pool, [id, at = db::format_timestamp(db::utc_now())](db::Connection& c) {
    // The test for a null `deleted_at` and the write are one statement, so two requests cannot
    // both claim the row.
    return c.execute("UPDATE record_streams SET deleted_at = ?2 WHERE id = ?1 AND deleted_at IS NULL",
                     {db::Value{id}, db::Value{at}});
  });
  auto r = co_await std::move(op);
  if (!r) co_return Err{r.error()};
  co_return *r > 0;
}

// A failed removal is logged and listed but does not fail the request. A file that is already gone
// counts as failed too, since `unlink` reports an error for it.
void remove_file(const std::string& path, json& deleted, json& failed) {
  if (::unlink(path.c_str()) == 0) {
    deleted.push_back(path);
    return;
  }
  log.warn("Failed to delete file {}: {}", path, std::strerror(errno));
  failed.push_back(path);
}

// A missing parameter means yes. Text other than "1" or "true", such as "TRUE" or an empty value,
// means no and keeps the file.
bool flag_value(const std::optional<std::string>& v) { return !v || *v == "1" || *v == "true"; }

}  // namespace

boost::asio::awaitable<HttpResponse> delete_record(std::shared_ptr<db::DbPool> pool, const sdk::http::HttpRequest& req) {
  const auto id_text = req.query_param("id");
  const auto path_text = req.query_param("stream_path");
  const bool delete_file = flag_value(req.query_param("delete_file"));
  if (!id_text && !path_text) co_return json_error(400, "Missing parameter: id or stream_path is required");
  if (!pool) co_return json_error(500, "Database not available");

  json deleted = json::array(), failed = json::array();
  std::uint64_t count = 0;
  // The id wins when both parameters are given; the stream path is then ignored.
  if (id_text) {
    auto id = parse_i64(*id_text);
    if (!id) co_return json_error(400, "Invalid id parameter");
    auto op = db::async_run(pool, [id = *id](db::Connection& c) {
      return c.query("SELECT id, file_path FROM record_streams WHERE id = ?1 AND deleted_at IS NULL", {db::Value{id}});
    });
    auto reply = co_await std::move(op);
    auto found = rows_of(std::move(reply));
    if (!found) co_return json_error(500, fmt::format("Failed to query recording: {}", found.error().message));
    // A row marked deleted earlier is filtered out by the query, so it looks the same as an id
    // that never existed.
    if (found->empty()) co_return json_error(404, "Recording not found");
    auto mark_op = mark_deleted(pool, *id);
    auto marked = co_await std::move(mark_op);
    if (!marked) co_return json_error(500, fmt::format("Failed to delete recording from database: {}", marked.error().message));
    // A request that lost the race to mark the row leaves the file to the one that won.
    if (!*marked) co_return json_error(404, "Recording not found");
    const auto& row = found->front();
    // A row without a file path is still marked and counted, but appears in neither file list.
    if (delete_file && !row.file_path.empty()) remove_file(row.file_path, deleted, failed);
    count = 1;
  } else {
    const std::string path = full_stream_path(*path_text);
    // An exact comparison: "live/cam1" never selects "live/cam10", and "%" or "_" are plain text.
    auto op = db::async_run(pool, [path](db::Connection& c) {
      return c.query("SELECT id, file_path FROM record_streams WHERE stream_path = ?1 AND deleted_at IS NULL "
                     "ORDER BY start_time DESC",
                     {db::Value{path}});
    });
    auto reply = co_await std::move(op);
    auto found = rows_of(std::move(reply));
    if (!found) co_return json_error(500, fmt::format("Failed to query recordings: {}", found.error().message));
    // No matching row is not an error here: the reply is a success with a count of 0, unlike the
    // 404 for an unknown id.
    for (const auto& row : *found) {
      auto mark_op = mark_deleted(pool, row.id);
      auto marked = co_await std::move(mark_op);
      // Rows handled before the error stay marked, so a repeated request selects just those that
      // are left.
      if (!marked)
        co_return json_error(500, fmt::format("Failed to delete recording from database: {}", marked.error().message));
      // Another request claimed this row after the query, so neither its file nor the count
      // belongs to this one.
      if (!*marked) continue;
      if (delete_file && !row.file_path.empty()) remove_file(row.file_path, deleted, failed);
      ++count;
    }
  }
  co_return sdk::http::json_success(
      json{{"deleted_count", count}, {"deleted_files", std::move(deleted)}, {"failed_files", std::move(failed)}});
}

HttpResponse record_event_list(const sdk::http::HttpRequest& req) { return empty_page(req); }

HttpResponse record_catalog(const sdk::http::HttpRequest&) {
  return sdk::http::json_success(json{{"directories", json::array()}, {"files", json::array()}});
}

}  // namespace ostrivel::api
