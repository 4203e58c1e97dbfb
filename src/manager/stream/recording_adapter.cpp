/*
 * The methods that reach the database copy the shared database pointer, make one query on it,
 * await it and turn the outcome into plugin-side types; rows pass through to_record on the way
 * out. A database error of any kind comes back as an internal MediaError that carries only its
 * display text. Nothing is buffered here, so the pending, flush and close calls finish at once
 * without touching the database.
 */
#include "manager/stream/recording_adapter.hpp"

#include <chrono>

namespace ostrivel::manager::stream {

RecordingDbAdapter::RecordingDbAdapter(std::shared_ptr<CoreRecordingDb> db, std::function<std::int64_t()> unix_now)
    : db_(std::move(db)), unix_now_(std::move(unix_now)) {
  // An empty function is replaced by the system clock so that save_recording can call unix_now_
  // without a check; calling an empty std::function would throw std::bad_function_call.
  if (!unix_now_) {
    unix_now_ = [] {
      return static_cast<std::int64_t>(
          std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    };
  }
}

sdk::RecordStream RecordingDbAdapter::to_record(const RecordingRow& row) {
  sdk::RecordStream r;
  r.app_name = row.app;
  r.stream_name = row.stream;
  r.file_path = row.file_path;
  r.filename = row.filename;
  r.record_type = row.type;
  // The row id is kept so that a listed recording can be fetched or deleted again.
  r.id = row.id;
  r.file_size = row.file_size;
  r.duration = row.duration;
  r.start_time = row.start_time;
  r.end_time = row.end_time;
  r.created_at = row.created_at;
  r.status = row.status;
  r.error = row.error;
  return r;
}

// rec.id and rec.created_at are not used: the creation time comes from unix_now_, and the id the
// caller gets is the one the database returns.
boost::asio::awaitable<Result<std::int64_t, MediaError>> RecordingDbAdapter::save_recording(sdk::RecordStream rec) {
  // A recorder that produced nothing (no bytes, no duration) leaves no row behind.
  if (rec.file_size <= 0 && rec.duration <= 0.0) {
    // Both must be missing: 0 bytes with a duration of 2.5 is still stored, and so is a file with
    // bytes but duration 0.
    co_return Err{err_internal("recording produced no data; no row written")};
  }
  RecordingRow row;
  row.app = std::move(rec.app_name);
  row.stream = std::move(rec.stream_name);
  row.file_path = std::move(rec.file_path);
  row.filename = std::move(rec.filename);
  row.type = std::move(rec.record_type);
  row.file_size = rec.file_size;
  row.duration = rec.duration;
  row.start_time = rec.start_time;
  row.end_time = rec.end_time;
  row.created_at = unix_now_();
  row.status = std::move(rec.status);
  row.error = std::move(rec.error);
  // This copy lives in the coroutine frame, so the database outlasts the suspension even if the
  // adapter is destroyed meanwhile. For the same reason no member is read after the co_await.
  auto db = db_;
  auto op = db->save_recording(std::move(row));
  auto r = co_await std::move(op);
  if (!r.ok()) co_return Err{err_internal(display(r.error()))};
  co_return r.value();
}

boost::asio::awaitable<Result<std::optional<sdk::RecordStream>, MediaError>> RecordingDbAdapter::get_recording(
    std::int64_t id) {
  auto db = db_;
  auto op = db->get_recording(id);
  auto r = co_await std::move(op);
  if (!r.ok()) co_return Err{err_internal(display(r.error()))};
  std::optional<sdk::RecordStream> out;
  // When the database gives no row, the result is a success holding an empty optional, not an
  // error.
  if (r.value()) out = to_record(*r.value());
  co_return out;
}

boost::asio::awaitable<Result<std::vector<sdk::RecordStream>, MediaError>> RecordingDbAdapter::list_recordings(
    std::optional<std::string> app_name, std::optional<std::string> stream_name, std::optional<std::uint32_t> limit,
    std::optional<std::uint32_t> offset) {
  auto db = db_;
  auto op = db->query_recordings(std::move(app_name), std::move(stream_name), limit, offset);
  auto r = co_await std::move(op);
  if (!r.ok()) co_return Err{err_internal(display(r.error()))};
  std::vector<sdk::RecordStream> out;
  out.reserve(r.value().size());
  for (const auto& row : r.value()) out.push_back(to_record(row));
  co_return out;
}

boost::asio::awaitable<Result<sdk::RecordingPage, MediaError>> RecordingDbAdapter::list_typed_recordings(
    std::string type, std::uint32_t limit, std::uint32_t offset) {
  auto db = db_;
  auto op = db->query_typed_recordings(std::move(type), limit, offset);
  auto r = co_await std::move(op);
  if (!r.ok()) co_return Err{err_internal(display(r.error()))};
  sdk::RecordingPage out;
  // Copied from the database's answer, not counted from the rows of this page.
  out.total = r.value().total;
  out.rows.reserve(r.value().rows.size());
  for (const auto& row : r.value().rows) out.rows.push_back(to_record(row));
  co_return out;
}

boost::asio::awaitable<Result<void, MediaError>> RecordingDbAdapter::delete_recording(std::int64_t id) {
  auto db = db_;
  auto op = db->delete_recording(id);
  auto r = co_await std::move(op);
  if (!r.ok()) co_return Err{err_internal(display(r.error()))};
  co_return Result<void, MediaError>{};
}

boost::asio::awaitable<Result<std::optional<sdk::RecordStream>, MediaError>> RecordingDbAdapter::pending_recording() {
  co_return std::optional<sdk::RecordStream>{};
}

boost::asio::awaitable<Result<void, MediaError>> RecordingDbAdapter::flush() { co_return Result<void, MediaError>{}; }

boost::asio::awaitable<Result<void, MediaError>> RecordingDbAdapter::close() { co_return Result<void, MediaError>{}; }

}  // namespace ostrivel::manager::stream
