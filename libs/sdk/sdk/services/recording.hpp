#pragma once
// The recording database as plugins see it: rows of finished recordings.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "codec/media_error.hpp"
#include "sdk/services/record_stream.hpp"

namespace ostrivel::sdk {

class RecordingDb {
 public:
  virtual ~RecordingDb() = default;
  // Stores a finished recording and answers the new row id.
  virtual boost::asio::awaitable<Result<std::int64_t, codec::MediaError>> save_recording(RecordStream rec) = 0;
  virtual boost::asio::awaitable<Result<std::optional<RecordStream>, codec::MediaError>> get_recording(std::int64_t id) = 0;
  virtual boost::asio::awaitable<Result<std::vector<RecordStream>, codec::MediaError>> list_recordings(
      std::optional<std::string> app_name, std::optional<std::string> stream_name, std::optional<std::uint32_t> limit,
      std::optional<std::uint32_t> offset) = 0;
  virtual boost::asio::awaitable<Result<void, codec::MediaError>> delete_recording(std::int64_t id) = 0;
  // Three operations the database answers at once (an empty value, then plain success twice).
  virtual boost::asio::awaitable<Result<std::optional<RecordStream>, codec::MediaError>> pending_recording() = 0;
  virtual boost::asio::awaitable<Result<void, codec::MediaError>> flush() = 0;
  virtual boost::asio::awaitable<Result<void, codec::MediaError>> close() = 0;
};

// The most rows a list route reads for one request.
inline constexpr std::uint32_t kMaxListedRecordings = 1000;

// Of the newest `kMaxListedRecordings` rows after `offset` (counted over rows of every type, as the
// database orders them), those of one type: one bounded query, so that a long history is never
// read, sorted or answered whole for one request.
inline boost::asio::awaitable<Result<std::vector<RecordStream>, codec::MediaError>> list_recordings_of_type(
    RecordingDb& db, std::string type, std::uint64_t offset) {
  if (offset > UINT32_MAX) co_return std::vector<RecordStream>{};
  auto op = db.list_recordings(std::nullopt, std::nullopt, kMaxListedRecordings, static_cast<std::uint32_t>(offset));
  auto rows = co_await std::move(op);
  if (!rows) co_return Err{std::move(rows).error()};
  std::erase_if(*rows, [&](const RecordStream& r) { return r.record_type != type; });
  co_return std::move(rows).value();
}

}  // namespace ostrivel::sdk
