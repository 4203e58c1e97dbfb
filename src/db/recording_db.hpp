#pragma once
// Rows of finished recordings in `record_streams`: the server's recording database and its one
// implementation over the shared SQL pool. Plugins reach it through the engine context's adapter.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "codec/media_error.hpp"
#include "db/connection.hpp"

namespace ostrivel::db {

class DbPool;

// One `record_streams` row as the recording database stores and returns it. `id` is the row id
// (0 before the row exists); `app` and `stream` are the two parts of the stored stream path.
struct RecordingRow {
  std::int64_t id = 0;
  std::string app;
  std::string stream;
  std::string file_path;
  std::string filename;
  std::string type;
  std::int64_t file_size = 0;
  double duration = 0.0;  // seconds
  std::int64_t start_time = 0;  // Unix seconds
  std::int64_t end_time = 0;
  std::int64_t created_at = 0;
  std::string status = "completed";  // or "failed": a write failure ended the recording early
  std::string error;                 // why it failed; empty for a completed recording
  friend bool operator==(const RecordingRow&, const RecordingRow&) = default;
};

struct RecordingQuery {
  std::optional<std::string> app_prefix;   // the stream path begins with this text
  std::optional<std::string> stream_name;  // a path segment begins with this text
  std::optional<std::uint32_t> limit;      // at most 1000
  std::optional<std::uint32_t> offset;     // at most 100000
  std::optional<std::string> type;         // the recording type, exactly
};

// One page of one type's rows, and the number of that type's rows in all.
struct TypedRecordings {
  std::vector<RecordingRow> rows;
  std::uint64_t total = 0;
};

class RecordingDb {
 public:
  virtual ~RecordingDb() = default;
  virtual boost::asio::awaitable<Result<std::int64_t, codec::MediaError>> save_recording(RecordingRow row) = 0;
  // Soft-deleted rows are not found by either lookup.
  virtual boost::asio::awaitable<Result<std::optional<RecordingRow>, codec::MediaError>> get_recording(std::int64_t id) = 0;
  virtual boost::asio::awaitable<Result<std::vector<RecordingRow>, codec::MediaError>> query_recordings(
      std::optional<std::string> app_prefix, std::optional<std::string> stream_name, std::optional<std::uint32_t> limit,
      std::optional<std::uint32_t> offset) = 0;
  virtual boost::asio::awaitable<Result<TypedRecordings, codec::MediaError>> query_typed_recordings(
      std::string type, std::uint32_t limit, std::uint32_t offset) = 0;
  virtual boost::asio::awaitable<Result<std::optional<RecordingRow>, codec::MediaError>> get_recording_by_id(
      std::int64_t id) = 0;
  virtual boost::asio::awaitable<Result<void, codec::MediaError>> delete_recording(std::int64_t id) = 0;
};

// The statements, runnable on one connection (the asynchronous operations run them on a pool worker).
// Failures are MediaError::config with "Failed to save recording: {}" and the like.
namespace recording_sql {
Result<std::int64_t, codec::MediaError> save(Connection& c, const RecordingRow& row);
Result<std::optional<RecordingRow>, codec::MediaError> get(Connection& c, std::int64_t id, std::string_view what);
Result<std::vector<RecordingRow>, codec::MediaError> query(Connection& c, const RecordingQuery& q);
// How many rows the query's filters match, whatever its limit and offset.
Result<std::uint64_t, codec::MediaError> count(Connection& c, const RecordingQuery& q);
// A page of one type and the type's total, read together.
Result<TypedRecordings, codec::MediaError> query_typed(Connection& c, const std::string& type, std::uint32_t limit,
                                                       std::uint32_t offset);
Result<void, codec::MediaError> soft_delete(Connection& c, std::int64_t id, std::int64_t now_unix);
// The stored file name: the last component of the path when it is an ordinary name, else `fallback`.
std::string stored_file_name(std::string_view file_path, std::string_view fallback);
// `text` with the LIKE wildcards and the escape character escaped by "\".
std::string escape_like(std::string_view text);
}  // namespace recording_sql

class SqlRecordingDb final : public RecordingDb {
 public:
  explicit SqlRecordingDb(std::shared_ptr<DbPool> pool) : pool_(std::move(pool)) {}

  boost::asio::awaitable<Result<std::int64_t, codec::MediaError>> save_recording(RecordingRow row) override;
  boost::asio::awaitable<Result<std::optional<RecordingRow>, codec::MediaError>> get_recording(std::int64_t id) override;
  boost::asio::awaitable<Result<std::vector<RecordingRow>, codec::MediaError>> query_recordings(
      std::optional<std::string> app_prefix, std::optional<std::string> stream_name, std::optional<std::uint32_t> limit,
      std::optional<std::uint32_t> offset) override;
  boost::asio::awaitable<Result<TypedRecordings, codec::MediaError>> query_typed_recordings(
      std::string type, std::uint32_t limit, std::uint32_t offset) override;
  boost::asio::awaitable<Result<std::optional<RecordingRow>, codec::MediaError>> get_recording_by_id(
      std::int64_t id) override;
  boost::asio::awaitable<Result<void, codec::MediaError>> delete_recording(std::int64_t id) override;

 private:
  std::shared_ptr<DbPool> pool_;
};

}  // namespace ostrivel::db
