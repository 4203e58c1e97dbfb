/*
 * Declares the adapter that plugins reach through sdk::RecordingDb; it holds a shared database and
 * a clock, and its overrides are coroutines that deliver a database failure as a MediaError in the
 * Result.
 */
#pragma once
// Serves the plugin-side recording interface from the server's recording database.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "db/recording_db.hpp"
#include "manager/stream/errors.hpp"
#include "sdk/services/recording.hpp"

namespace ostrivel::manager::stream {

// The server's recording database and its rows live with the database layer.
using RecordingRow = db::RecordingRow;
using CoreRecordingDb = db::RecordingDb;

// Keeps no state between calls beyond the two members set at construction, so no call depends on
// an earlier one within the adapter.
class RecordingDbAdapter final : public sdk::RecordingDb {
 public:
  // `unix_now` gives the current UTC time in whole seconds (injectable for tests).
  explicit RecordingDbAdapter(std::shared_ptr<CoreRecordingDb> db, std::function<std::int64_t()> unix_now = {});

  boost::asio::awaitable<Result<std::int64_t, MediaError>> save_recording(sdk::RecordStream rec) override;
  boost::asio::awaitable<Result<std::optional<sdk::RecordStream>, MediaError>> get_recording(std::int64_t id) override;
  boost::asio::awaitable<Result<std::vector<sdk::RecordStream>, MediaError>> list_recordings(
      std::optional<std::string> app_name, std::optional<std::string> stream_name, std::optional<std::uint32_t> limit,
      std::optional<std::uint32_t> offset) override;
  boost::asio::awaitable<Result<sdk::RecordingPage, MediaError>> list_typed_recordings(
      std::string type, std::uint32_t limit, std::uint32_t offset) override;
  boost::asio::awaitable<Result<void, MediaError>> delete_recording(std::int64_t id) override;
  // Always yields an empty optional, as the adapter holds no unsaved recordings.
  boost::asio::awaitable<Result<std::optional<sdk::RecordStream>, MediaError>> pending_recording() override;
  boost::asio::awaitable<Result<void, MediaError>> flush() override;
  boost::asio::awaitable<Result<void, MediaError>> close() override;

  // Being static, it can be called after a suspension without touching the adapter object.
  static sdk::RecordStream to_record(const RecordingRow& row);

 private:
  std::shared_ptr<CoreRecordingDb> db_;
  // Not empty after construction: a missing function is replaced by the system clock.
  std::function<std::int64_t()> unix_now_;
};

}  // namespace ostrivel::manager::stream
