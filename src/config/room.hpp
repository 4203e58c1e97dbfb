#pragma once
// Room service settings and its meeting, live and PK extensions.
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "config/record.hpp"
#include "yaml/value.hpp"

namespace ostrivel::config {

struct MeetingExtensionConfig {
  // Type defaults (used when the "meeting" key is absent). A given "meeting"
  // mapping defaults max_participants to 100 instead.
  bool enable = false;
  std::uint32_t max_participants = 0;
  bool recording_enabled = false;

  static ReadResult<MeetingExtensionConfig> deserialize(const yaml::Value& v) { return read(v, ReadForm::Direct); }
  static ReadResult<MeetingExtensionConfig> read(const yaml::Value& v, ReadForm form);
  yaml::Value serialize() const;
  friend bool operator==(const MeetingExtensionConfig&, const MeetingExtensionConfig&) = default;
};

struct PKConfig {
  bool enable = true;
  std::uint32_t default_duration_secs = 300;
  std::uint32_t max_duration_secs = 600;
  std::uint32_t invite_timeout_secs = 30;
  double score_ratio = 1.0;

  static ReadResult<PKConfig> deserialize(const yaml::Value& v) { return read(v, ReadForm::Direct); }
  static ReadResult<PKConfig> read(const yaml::Value& v, ReadForm form);
  yaml::Value serialize() const;
  friend bool operator==(const PKConfig&, const PKConfig&) = default;
};

struct LiveExtensionConfig {
  bool enable = true;
  std::uint32_t max_audience = 10000;
  std::uint32_t max_link_mic = 9;
  std::uint32_t danmaku_rate_limit = 10;
  bool auto_start = true;
  bool auto_stop = true;
  std::uint32_t auto_stop_delay_secs = 30;
  PKConfig pk;
  std::uint32_t report_retention_days = 7;     // 0: kept forever
  std::uint32_t heartbeat_interval_ms = 2000;  // 0: the client's own default

  static ReadResult<LiveExtensionConfig> deserialize(const yaml::Value& v) { return read(v, ReadForm::Direct); }
  static ReadResult<LiveExtensionConfig> read(const yaml::Value& v, ReadForm form);
  yaml::Value serialize() const;
  friend bool operator==(const LiveExtensionConfig&, const LiveExtensionConfig&) = default;
};

struct RoomConfig {
  bool enable = true;
  std::string app_name = "room";
  std::uint64_t max_users_per_room = 0;  // 0: unlimited
  std::string ping = "ping";
  std::string pong = "pong";
  std::uint64_t ping_interval = 30;  // seconds
  std::uint64_t ping_timeout = 60;   // seconds
  std::map<std::string, std::string> private_rooms;  // room id -> password
  std::optional<std::string> verify_url;
  std::string verify_method = "POST";
  std::map<std::string, std::string> verify_headers;
  MeetingExtensionConfig meeting;
  LiveExtensionConfig live;

  static ReadResult<RoomConfig> deserialize(const yaml::Value& v) { return read(v, ReadForm::Direct); }
  static ReadResult<RoomConfig> read(const yaml::Value& v, ReadForm form);
  yaml::Value serialize() const;
  friend bool operator==(const RoomConfig&, const RoomConfig&) = default;
};

// Read from the live plugin's configuration: the report retention override.
struct LiveRetentionConfig {
  std::optional<std::uint32_t> report_retention_days;

  static ReadResult<LiveRetentionConfig> deserialize(const yaml::Value& v) { return read(v, ReadForm::Direct); }
  static ReadResult<LiveRetentionConfig> read(const yaml::Value& v, ReadForm form);
  yaml::Value serialize() const;
  friend bool operator==(const LiveRetentionConfig&, const LiveRetentionConfig&) = default;
};

}  // namespace ostrivel::config
