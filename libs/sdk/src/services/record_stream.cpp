/*
 * Builds a record from the caller's values, taken as they are, and stamps it with the current
 * system time.
 */
#include "sdk/services/record_stream.hpp"

#include <chrono>

namespace ostrivel::sdk {

RecordStream RecordStream::make(std::string app_name, std::string stream_name, std::string file_path,
                                std::string filename, std::int64_t file_size, double duration,
                                std::string record_type, std::int64_t start_time, std::int64_t end_time) {
  RecordStream r;
  r.app_name = std::move(app_name);
  r.stream_name = std::move(stream_name);
  r.file_path = std::move(file_path);
  r.filename = std::move(filename);
  r.record_type = std::move(record_type);
  // The caller passes no id, so each new record starts with 0.
  r.id = 0;
  r.file_size = file_size;
  r.duration = duration;
  r.start_time = start_time;
  r.end_time = end_time;
  // The cast drops the fraction: 12.9 s since the epoch is stored as 12.
  r.created_at = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                     .count();
  return r;
}

}  // namespace ostrivel::sdk
