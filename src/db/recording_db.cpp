/*
 * Saves, finds, pages, counts and soft-deletes rows of `record_streams` in SQLite. The functions
 * in recording_sql do the work synchronously on a connection they are given; the SqlRecordingDb
 * coroutines wrap one of them in a lambda and hand it to on_pool, which runs it on a pool worker
 * and turns pool failures into the same MediaError that statement failures use. Rows that are read
 * pass through decode, which relies on the column order of kColumns. The reads and the delete
 * filter on `deleted_at IS NULL`, so a soft-deleted row stays in the table but is out of their
 * reach.
 */
#include "db/recording_db.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>

#include "db/async.hpp"
#include "db/pool.hpp"
#include "db/timestamp.hpp"

namespace ostrivel::db {
namespace {

using codec::MediaError;

// Used twice: query lowers a larger offset to this bound, and query_typed returns an empty page
// beyond it. Both must use the same value, or typed paging past the bound would repeat the rows at
// the bound.
constexpr std::uint32_t kMaxQueryOffset = 100000;

// The order is a contract with decode, which reads by index and insists on exactly 12 columns. A
// column added or moved here needs the same change there.
constexpr std::string_view kColumns =
    "id, stream_path, duration, file_path, filename, type, file_size, start_time, end_time, created_at, status, error";

MediaError failed(std::string_view what, std::string_view why) {
  return MediaError::config(fmt::format("Failed to {}: {}", what, why));
}

// The time columns are declared TEXT: integers written into them come back as digit texts, and rows
// written by other tools may carry SQLite's "YYYY-MM-DD HH:MM:SS". Both read as Unix seconds.
Result<std::int64_t, std::string> read_time(const Value& v, std::string_view column) {
  // A fractional time is cut toward zero, so 1700000000.9 reads as 1700000000.
  if (auto* i = std::get_if<std::int64_t>(&v)) return *i;
  if (auto* d = std::get_if<double>(&v)) return static_cast<std::int64_t>(*d);
  if (auto* s = std::get_if<std::string>(&v)) {
    std::int64_t out = 0;
    // from_chars stops at the first character that is not part of the number: "2024-01-02
    // 03:04:05" yields 2024 with p at the first "-". Only a text consumed to its end counts as
    // Unix seconds; without that check this date would be returned as second 2024 instead of going
    // on to parse_timestamp.
    auto [p, ec] = std::from_chars(s->data(), s->data() + s->size(), out);
    if (ec == std::errc() && p == s->data() + s->size() && !s->empty()) return out;
    auto t = parse_timestamp(*s);
    if (t) return unix_seconds(t.value());
    return Err(fmt::format("column {} holds an unreadable time '{}'", column, *s));
  }
  return Err(fmt::format("column {} is not a time", column));
}

// Strict on purpose of the column: NULL or a number is an error naming the column, not an empty
// string.
Result<std::string, std::string> read_text(const Value& v, std::string_view column) {
  if (auto* s = std::get_if<std::string>(&v)) return *s;
  return Err(fmt::format("column {} is not text", column));
}

// Turns one row in kColumns order into a RecordingRow. The first column that does not fit ends the
// decoding with an error, and the callers then fail their whole result.
Result<RecordingRow, std::string> decode(const Row& r) {
  if (r.size() != 12) return Err(std::string("unexpected column count"));
  RecordingRow out;
  out.id = as_int(r[0]);
  auto path = read_text(r[1], "stream_path");
  if (!path) return Err(path.error());
  const std::string& sp = path.value();
  // Splits at the first slash, so "live/room/1" gives app "live" and stream "room/1". This
  // reverses the join in save as long as the app itself holds no slash. A path without one becomes
  // the app, with an empty stream.
  auto slash = sp.find('/');
  if (slash == std::string::npos) {
    out.app = sp;
  } else {
    out.app = sp.substr(0, slash);
    out.stream = sp.substr(slash + 1);
  }
  // NULL is accepted and leaves the default 0.0; an integer is widened; text is refused.
  if (auto* d = std::get_if<double>(&r[2])) out.duration = *d;
  else if (auto* i = std::get_if<std::int64_t>(&r[2])) out.duration = static_cast<double>(*i);
  else if (!is_null(r[2])) return Err(std::string("column duration is not a number"));
  auto fp = read_text(r[3], "file_path");
  if (!fp) return Err(fp.error());
  out.file_path = std::move(fp).value();
  auto fn = read_text(r[4], "filename");
  if (!fn) return Err(fn.error());
  out.filename = std::move(fn).value();
  auto ty = read_text(r[5], "type");
  if (!ty) return Err(ty.error());
  out.type = std::move(ty).value();
  out.file_size = as_int(r[6]);
  const std::pair<std::int64_t*, std::string_view> times[] = {
      {&out.start_time, "start_time"}, {&out.end_time, "end_time"}, {&out.created_at, "created_at"}};
  // Entry i of `times` belongs to column 7 + i, so the table's order must follow kColumns.
  for (std::size_t i = 0; i < 3; ++i) {
    auto t = read_time(r[7 + i], times[i].second);
    if (!t) return Err(t.error());
    *times[i].first = t.value();
  }
  // A NULL or empty status keeps the struct's default "completed", and a NULL error stays empty,
  // which matches how save stores an empty error.
  if (auto* st = std::get_if<std::string>(&r[10]); st && !st->empty()) out.status = *st;
  if (auto* er = std::get_if<std::string>(&r[11])) out.error = *er;
  return out;
}

// The filters of a query, shared by its rows and its count.
std::string where_clause(const RecordingQuery& q, std::vector<Value>& params) {
  // Placeholders are bound by position, so each condition appends its "?" and its parameter
  // together. A caller that adds more placeholders must put them after this clause and push their
  // values after these.
  std::string sql = " WHERE deleted_at IS NULL";
  if (q.app_prefix) {
    // SQLite's LIKE has no escape character unless one is declared, so the ESCAPE clause is what
    // gives the backslashes from escape_like their meaning.
    sql += " AND stream_path LIKE ? ESCAPE '\\'";
    params.emplace_back(recording_sql::escape_like(*q.app_prefix) + "%");
  }
  if (q.stream_name) {
    sql += " AND stream_path LIKE ? ESCAPE '\\'";
    // The leading "%/" ties the name to the start of a segment after some slash: "room" matches
    // "live/room1" but not "live/myroom", and the first segment is not considered.
    params.emplace_back("%/" + recording_sql::escape_like(*q.stream_name) + "%");
  }
  if (q.type) {
    sql += " AND type = ?";
    params.emplace_back(*q.type);
  }
  return sql;
}

}  // namespace

namespace recording_sql {

// "/rec/a.mp4/" gives "a.mp4". A path of slashes alone shrinks to nothing and "/rec/.." ends in
// "..", so both take the fallback.
std::string stored_file_name(std::string_view file_path, std::string_view fallback) {
  std::string_view p = file_path;
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  auto slash = p.rfind('/');
  std::string_view last = slash == std::string_view::npos ? p : p.substr(slash + 1);
  if (last.empty() || last == "." || last == "..") return std::string(fallback);
  return std::string(last);
}

// "50%_a" becomes "50\%\_a". The backslash is escaped as well, since otherwise one in the text
// would act on the character after it.
std::string escape_like(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '%' || c == '_' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// Inserts a row and returns its new id; row.id is not used. The file name comes from file_path,
// with row.filename only as the fallback.
Result<std::int64_t, MediaError> save(Connection& c, const RecordingRow& row) {
  const std::string name = stored_file_name(row.file_path, row.filename);
  // SQLite stores a NaN as NULL, and an infinity is no usable length, so both become 0.
  const double duration = std::isfinite(row.duration) ? row.duration : 0.0;
  auto r = c.execute(
      "INSERT INTO record_streams (start_time, end_time, duration, filename, type, file_path, stream_path, "
      "created_at, file_size, status, error) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {row.start_time, row.end_time, duration, name, row.type, row.file_path, row.app + "/" + row.stream,
       row.created_at, row.file_size, row.status.empty() ? std::string("completed") : row.status,
       row.error.empty() ? Value{} : Value{row.error}});
  if (!r) return Err(failed("save recording", r.error().message));
  // This value belongs to the connection, so it has to be read before anything else inserts on it.
  return c.last_insert_rowid();
}

// An id that is unknown or soft-deleted is a success holding nullopt, not an error. `what` only
// names the operation in failure messages.
Result<std::optional<RecordingRow>, MediaError> get(Connection& c, std::int64_t id, std::string_view what) {
  auto rows = c.query(fmt::format("SELECT {} FROM record_streams WHERE id = ? AND deleted_at IS NULL", kColumns), {id});
  if (!rows) return Err(failed(what, rows.error().message));
  if (rows->empty()) return std::optional<RecordingRow>{};
  auto d = decode(rows->front());
  if (!d) return Err(failed(what, d.error()));
  return std::optional<RecordingRow>{std::move(d).value()};
}

Result<std::vector<RecordingRow>, MediaError> query(Connection& c, const RecordingQuery& q) {
  std::string sql = fmt::format("SELECT {} FROM record_streams", kColumns);
  std::vector<Value> params;
  sql += where_clause(q, params);
  // start_time is declared TEXT, and as text "999" would sort above "1000"; the cast compares
  // numbers. The id settles equal start times, so that consecutive pages do not shuffle such rows.
  sql += " ORDER BY CAST(start_time AS INTEGER) DESC, id DESC";
  // SQLite takes OFFSET only after a LIMIT; -1 is "no limit".
  if (q.limit || q.offset) {
    sql += " LIMIT ?";
    // A limit of 5000 is served as 1000, and a limit of 0 yields no rows. With neither limit nor
    // offset the clause is absent and every matching row is returned.
    params.emplace_back(q.limit ? static_cast<std::int64_t>(std::min<std::uint32_t>(*q.limit, 1000)) : std::int64_t{-1});
  }
  if (q.offset) {
    sql += " OFFSET ?";
    params.emplace_back(static_cast<std::int64_t>(std::min<std::uint32_t>(*q.offset, kMaxQueryOffset)));
  }
  auto rows = c.query(sql, params);
  if (!rows) return Err(failed("query recordings", rows.error().message));
  std::vector<RecordingRow> out;
  out.reserve(rows->size());
  for (const auto& r : *rows) {
    auto d = decode(r);
    if (!d) return Err(failed("query recordings", d.error()));
    out.push_back(std::move(d).value());
  }
  return out;
}

// Shares where_clause with query, so the number describes the same set of rows that query pages
// through.
Result<std::uint64_t, MediaError> count(Connection& c, const RecordingQuery& q) {
  std::vector<Value> params;
  const std::string sql = "SELECT COUNT(*) FROM record_streams" + where_clause(q, params);
  auto rows = c.query(sql, params);
  if (!rows) return Err(failed("count recordings", rows.error().message));
  if (rows->empty() || rows->front().empty()) return std::uint64_t{0};
  // The clamp keeps a negative number from turning into a huge unsigned one.
  return static_cast<std::uint64_t>(std::max<std::int64_t>(0, as_int(rows->front()[0])));
}

Result<TypedRecordings, MediaError> query_typed(Connection& c, const std::string& type, std::uint32_t limit,
                                                std::uint32_t offset) {
  RecordingQuery q;
  q.type = type;
  // Counted first because the total is reported even when the page is empty. With 45 rows and a
  // limit of 20, offset 40 gives 5 rows, while offset 60 returns early with no rows and total 45.
  auto total = count(c, q);
  if (!total) return Err(std::move(total).error());
  TypedRecordings out;
  out.total = total.value();
  // Past the deepest offset the query serves there is nothing to page to, rather than the rows
  // at that bound.
  if (offset > kMaxQueryOffset || limit == 0 || offset >= out.total) return out;
  q.limit = limit;
  q.offset = offset;
  auto rows = query(c, q);
  if (!rows) return Err(std::move(rows).error());
  out.rows = std::move(rows).value();
  return out;
}

Result<void, MediaError> soft_delete(Connection& c, std::int64_t id, std::int64_t now_unix) {
  // Text in the one form every reader of the schema's timestamps parses (db::parse_timestamp).
  const std::string at = db::format_timestamp(db::UtcTime(std::chrono::seconds(now_unix)));
  // The `deleted_at IS NULL` condition keeps the time of the first deletion. Deleting again, or
  // deleting an unknown id, changes no row and still succeeds.
  auto r = c.execute("UPDATE record_streams SET deleted_at = ? WHERE id = ? AND deleted_at IS NULL", {at, id});
  if (!r) return Err(failed("delete recording", r.error().message));
  return {};
}

}  // namespace recording_sql

namespace {

// Runs one statement function on a pool worker; a pool that cannot serve reports as `what` failed.
template <typename T, typename F>
boost::asio::awaitable<Result<T, MediaError>> on_pool(std::shared_ptr<DbPool> pool, std::string_view what, F f) {
  // Two results are nested: the outer one fails when the pool could not run the job, the inner one
  // carries the statement's own outcome. An inner MediaError therefore passes through as it is and
  // does not get a second "Failed to" prefix.
  auto op = async_run(std::move(pool), [f = std::move(f)](Connection& c) -> Result<Result<T, MediaError>, DbError> {
    return f(c);
  });
  auto r = co_await std::move(op);
  // `what` is a view that is read after the suspension, so callers must pass text that lives that
  // long; those here pass literals.
  if (!r) co_return Err(failed(what, r.error().message));
  co_return std::move(r).value();
}

std::int64_t now_unix() { return unix_seconds(utc_now()); }

}  // namespace

boost::asio::awaitable<Result<std::int64_t, MediaError>> SqlRecordingDb::save_recording(RecordingRow row) {
  auto op1 = on_pool<std::int64_t>(pool_, "save recording",
                                           [row = std::move(row)](Connection& c) { return recording_sql::save(c, row); });
  co_return co_await std::move(op1);
}

boost::asio::awaitable<Result<std::optional<RecordingRow>, MediaError>> SqlRecordingDb::get_recording(std::int64_t id) {
  auto op2 = on_pool<std::optional<RecordingRow>>(
      pool_, "get recording", [id](Connection& c) { return recording_sql::get(c, id, "get recording"); });
  co_return co_await std::move(op2);
}

// Runs the same lookup as get_recording; only the operation named in its errors differs.
boost::asio::awaitable<Result<std::optional<RecordingRow>, MediaError>> SqlRecordingDb::get_recording_by_id(
    std::int64_t id) {
  auto op3 = on_pool<std::optional<RecordingRow>>(
      pool_, "get recording by id", [id](Connection& c) { return recording_sql::get(c, id, "get recording by id"); });
  co_return co_await std::move(op3);
}

boost::asio::awaitable<Result<std::vector<RecordingRow>, MediaError>> SqlRecordingDb::query_recordings(
    std::optional<std::string> app_prefix, std::optional<std::string> stream_name, std::optional<std::uint32_t> limit,
    std::optional<std::uint32_t> offset) {
  // The type is left unset, so recordings of all types are returned.
  RecordingQuery q{std::move(app_prefix), std::move(stream_name), limit, offset};
  auto op4 = on_pool<std::vector<RecordingRow>>(pool_, "query recordings",
                                                        [q = std::move(q)](Connection& c) { return recording_sql::query(c, q); });
  co_return co_await std::move(op4);
}

boost::asio::awaitable<Result<TypedRecordings, MediaError>> SqlRecordingDb::query_typed_recordings(
    std::string type, std::uint32_t limit, std::uint32_t offset) {
  // The count and the page run in one job, on the same worker's connection.
  auto op = on_pool<TypedRecordings>(pool_, "query recordings", [type = std::move(type), limit, offset](Connection& c) {
    return recording_sql::query_typed(c, type, limit, offset);
  });
  co_return co_await std::move(op);
}

boost::asio::awaitable<Result<void, MediaError>> SqlRecordingDb::delete_recording(std::int64_t id) {
  // now_unix() is called inside the job, so the stored time is when the worker runs the statement,
  // not when the deletion was requested.
  auto op5 = on_pool<void>(pool_, "delete recording",
                                   [id](Connection& c) { return recording_sql::soft_delete(c, id, now_unix()); });
  co_return co_await std::move(op5);
}

}  // namespace ostrivel::db
