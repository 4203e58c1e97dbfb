#pragma once
// The publish section: limits, time-outs, buffer sizes and authentication argument names of publishers.
#include <cstdint>
#include <string>

#include "config/record.hpp"
#include "yaml/value.hpp"

namespace ostrivel::config {

struct PublishConfig {
  std::uint32_t max_count = 0;            // 0: unlimited
  bool kick_exist = false;
  std::uint64_t publish_timeout = 10;     // seconds; 0: no time-out
  std::uint64_t wait_close_timeout = 0;   // seconds
  std::uint64_t delay_close_time = 0;     // seconds; 0: no delayed close
  std::uint64_t idle_timeout = 0;         // seconds; 0 means 60
  std::uint64_t buffer_time = 0;          // milliseconds
  std::string key;
  std::string secret_arg_name = "secret";
  std::string expire_arg_name = "expire";
  std::uint64_t ring_size = 256;
  std::string pub_type;
  std::int32_t relay_mode = 0;
  std::uint64_t speed_limit = 0;          // bytes per second; 0: unlimited
  std::uint64_t audio_buffer_capacity = 64;
  std::uint32_t max_fps = 0;
  std::uint64_t max_buffer_time = 10000;  // milliseconds

  static ReadResult<PublishConfig> deserialize(const yaml::Value& v) { return read(v, ReadForm::Direct); }
  static ReadResult<PublishConfig> read(const yaml::Value& v, ReadForm form);
  yaml::Value serialize() const;
  friend bool operator==(const PublishConfig&, const PublishConfig&) = default;
};

}  // namespace ostrivel::config
