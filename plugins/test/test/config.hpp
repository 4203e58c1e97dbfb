#pragma once
// The test plugin's settings: the section "test" with its cases (each a list of tasks: push,
// read, write, snapshot), the accepted key spellings, duration texts ("5s", "1m", 10) and the
// built-in catalogue of cases.
#include "sdk/config/key_table.hpp"
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "sdk/config/schema.hpp"
#include "sdk/network/config.hpp"

namespace plugin_test {

struct TestTaskConfig {
  std::string action;  // "push", "snapshot", "read", "write"
  std::string stream_path;
  std::string protocol;
  std::string format;  // "rtmp", "rtsp", "srt", "mp4", "flv", "hls", "ps", "annexb", "webrtc"
  std::string input;
  std::string server_addr;
  std::uint16_t port = 50000;
  std::uint64_t delay = 0;     // seconds
  std::uint64_t duration = 10;  // seconds
  std::string expect;
  friend bool operator==(const TestTaskConfig&, const TestTaskConfig&) = default;
};

struct TestCaseConfig {
  std::string description;
  std::string stream_path;
  std::string video_codec = "h264";
  std::string audio_codec = "aac";
  bool video_only = false;
  bool audio_only = false;
  std::uint64_t timeout = 0;  // seconds
  std::vector<std::string> tags;
  std::vector<TestTaskConfig> tasks;
  friend bool operator==(const TestCaseConfig&, const TestCaseConfig&) = default;
};

struct TestPluginConfig {
  bool enable = false;
  ostrivel::sdk::network::PluginNetworkConfig network = default_network();
  std::string ffmpeg_path = "ffmpeg";
  std::string stream_prefix = "test";
  std::string record_path = "test_record";
  std::map<std::string, TestCaseConfig> cases;
  bool auto_start = false;
  std::uint64_t timeout = 30;

  static ostrivel::sdk::network::PluginNetworkConfig default_network();
};

// Seconds of a delay or time-out: a non-negative integer, or a text "90", "90s", "2m" (empty: 0);
// any other JSON kind gives 0. Fails with "invalid number" or "invalid duration: ...".
ostrivel::Result<std::uint64_t, std::string> parse_duration_secs(const nlohmann::json& value);

// The effective section; all or nothing.
ostrivel::Result<TestPluginConfig, std::string> read_test_config(const nlohmann::json& section);
// The keys read_test_config reads under, its cases' and their tasks' included.
const ostrivel::sdk::config::KeyTable& test_config_keys();
nlohmann::json to_json(const TestPluginConfig& c);

// The built-in catalogue of sixteen cases, in the section's own shape (root key "cases").
extern const std::string_view kBuiltinCasesYaml;

// The configuration centre's record of the "test" section.
ostrivel::sdk::config::PluginSchemaRecord test_config_schema();

}  // namespace plugin_test
