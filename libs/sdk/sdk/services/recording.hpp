#pragma once
// The recording database as plugins see it: rows of finished recordings.
#include <boost/asio/awaitable.hpp>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "codec/media_error.hpp"
#include "sdk/services/record_stream.hpp"

namespace ostrivel::sdk {

// One page of the rows of one recording type, and how many such rows there are in all, so that a
// caller knows whether to ask for the next page.
struct RecordingPage {
  std::vector<RecordStream> rows;
  std::uint64_t total = 0;
};

class RecordingDb {
 public:
  virtual ~RecordingDb() = default;
  // Stores a finished recording and answers the new row id.
  virtual boost::asio::awaitable<Result<std::int64_t, codec::MediaError>> save_recording(RecordStream rec) = 0;
  virtual boost::asio::awaitable<Result<std::optional<RecordStream>, codec::MediaError>> get_recording(std::int64_t id) = 0;
  virtual boost::asio::awaitable<Result<std::vector<RecordStream>, codec::MediaError>> list_recordings(
      std::optional<std::string> app_name, std::optional<std::string> stream_name, std::optional<std::uint32_t> limit,
      std::optional<std::uint32_t> offset) = 0;
  // Rows of `type` only, newest first: the type is part of the query, so a page is never thinned
  // by rows of another type.
  virtual boost::asio::awaitable<Result<RecordingPage, codec::MediaError>> list_typed_recordings(
      std::string type, std::uint32_t limit, std::uint32_t offset) = 0;
  virtual boost::asio::awaitable<Result<void, codec::MediaError>> delete_recording(std::int64_t id) = 0;
  // Three operations the database answers at once (an empty value, then plain success twice).
  virtual boost::asio::awaitable<Result<std::optional<RecordStream>, codec::MediaError>> pending_recording() = 0;
  virtual boost::asio::awaitable<Result<void, codec::MediaError>> flush() = 0;
  virtual boost::asio::awaitable<Result<void, codec::MediaError>> close() = 0;
};

// The most rows a list route reads for one request.
inline constexpr std::uint32_t kMaxListedRecordings = 1000;

// The newest `kMaxListedRecordings` rows of one type after `offset` rows of that type, with the
// type's total: one bounded query, so that a long history is never read, sorted or answered whole
// for one request.
inline boost::asio::awaitable<Result<RecordingPage, codec::MediaError>> list_recordings_of_type(
    RecordingDb& db, std::string type, std::uint64_t offset) {
  auto op = db.list_typed_recordings(std::move(type), kMaxListedRecordings,
                                     static_cast<std::uint32_t>(std::min<std::uint64_t>(offset, UINT32_MAX)));
  co_return co_await std::move(op);
}

}  // namespace ostrivel::sdk
