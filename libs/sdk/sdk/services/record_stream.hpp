#pragma once
// One finished recording, as the recorders hand it to the recording database.
#include <cstdint>
#include <string>
#include <string_view>

namespace ostrivel::sdk {

struct RecordStream {
  std::string app_name;     // first part of the stream path
  std::string stream_name;  // second part of the stream path
  std::string file_path;
  std::string filename;
  std::string record_type;  // "flv", "mp4"
  std::int64_t id = 0;      // assigned by the database
  std::int64_t file_size = 0;
  double duration = 0.0;  // seconds
  std::int64_t start_time = 0;  // Unix seconds
  std::int64_t end_time = 0;
  std::int64_t created_at = 0;  // Unix seconds (UTC) when the row was built
  // kStatusCompleted, or kStatusFailed for a recording that a write failure ended early (its
  // file lacks what came after); `error` then tells why.
  std::string status = std::string(kStatusCompleted);
  std::string error;

  static constexpr std::string_view kStatusCompleted = "completed";
  static constexpr std::string_view kStatusFailed = "failed";

  // id 0, created_at now (whole seconds).
  static RecordStream make(std::string app_name, std::string stream_name, std::string file_path,
                           std::string filename, std::int64_t file_size, double duration, std::string record_type,
                           std::int64_t start_time, std::int64_t end_time);

  friend bool operator==(const RecordStream&, const RecordStream&) = default;
};

}  // namespace ostrivel::sdk
