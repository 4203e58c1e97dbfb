#pragma once
// What the SIP side offers for recordings kept on a device: the RecordInfo query and the
// INVITEs that make a device send a stored range back, to play or to download it.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace plugin_gb28181::sip {

struct RecordItem {
  std::string device_id;
  std::string channel_id;
  std::string name;
  std::string start_time;
  std::string end_time;
  std::string file_path;
  std::optional<std::string> recorder_id;
  std::string record_type = "all";
  std::uint8_t secrecy = 0;
};

class MediaSink;

struct RecordingInvite {
  enum class Kind : std::uint8_t { Playback, Download };
  Kind kind = Kind::Playback;
  std::string device_id;
  std::optional<std::string> channel_id;
  std::int64_t start_secs = 0;  // Unix seconds of the range, the SDP's t= line
  std::int64_t end_secs = 0;
  std::string stream_path;  // where the answered session publishes (a label only with a sink)
  // With a sink the answered session's media goes there and is not published at all.
  std::shared_ptr<MediaSink> sink;
};

// Sessions of recordings are named "{device}_{unix seconds}", never the same twice in this process.
std::string new_recording_session_id(std::string_view device_id);

}  // namespace plugin_gb28181::sip
