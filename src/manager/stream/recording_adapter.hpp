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
#include "manager/stream/errors.hpp"
#include "sdk/services/recording.hpp"

namespace ostrivel::manager::stream {

// One row of the recordings table as the server's recording database stores and returns it.
struct RecordingRow {
  std::int64_t id = 0;
  std::string app;
  std::string stream;
  std::string file_path;
  std::string filename;
  std::string type;
  std::int64_t file_size = 0;
  double duration = 0.0;
  std::int64_t start_time = 0;
  std::int64_t end_time = 0;
  std::int64_t created_at = 0;
};

// The server's recording database (implemented over the SQL pool).
class CoreRecordingDb {
 public:
  virtual ~CoreRecordingDb() = default;
  virtual boost::asio::awaitable<Result<std::int64_t, MediaError>> save_recording(RecordingRow row) = 0;
  virtual boost::asio::awaitable<Result<std::optional<RecordingRow>, MediaError>> get_recording(std::int64_t id) = 0;
  virtual boost::asio::awaitable<Result<std::vector<RecordingRow>, MediaError>> query_recordings(
      std::optional<std::string> app_prefix, std::optional<std::string> stream_name, std::optional<std::uint32_t> limit,
      std::optional<std::uint32_t> offset) = 0;
  virtual boost::asio::awaitable<Result<std::optional<RecordingRow>, MediaError>> get_recording_by_id(std::int64_t id) = 0;
  virtual boost::asio::awaitable<Result<void, MediaError>> delete_recording(std::int64_t id) = 0;
};

class RecordingDbAdapter final : public sdk::RecordingDb {
 public:
  // `unix_now` gives the current UTC time in whole seconds (injectable for tests).
  explicit RecordingDbAdapter(std::shared_ptr<CoreRecordingDb> db, std::function<std::int64_t()> unix_now = {});

  boost::asio::awaitable<Result<std::int64_t, MediaError>> save_recording(sdk::RecordStream rec) override;
  boost::asio::awaitable<Result<std::optional<sdk::RecordStream>, MediaError>> get_recording(std::int64_t id) override;
  boost::asio::awaitable<Result<std::vector<sdk::RecordStream>, MediaError>> list_recordings(
      std::optional<std::string> app_name, std::optional<std::string> stream_name, std::optional<std::uint32_t> limit,
      std::optional<std::uint32_t> offset) override;
  boost::asio::awaitable<Result<void, MediaError>> delete_recording(std::int64_t id) override;
  boost::asio::awaitable<Result<std::optional<sdk::RecordStream>, MediaError>> pending_recording() override;
  boost::asio::awaitable<Result<void, MediaError>> flush() override;
  boost::asio::awaitable<Result<void, MediaError>> close() override;

  static sdk::RecordStream to_record(const RecordingRow& row);

 private:
  std::shared_ptr<CoreRecordingDb> db_;
  std::function<std::int64_t()> unix_now_;
};

}  // namespace ostrivel::manager::stream
