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

}  // namespace ostrivel::sdk
