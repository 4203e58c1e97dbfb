#pragma once
// One stream recorded into one FLV file, with an index file of 25-byte entries beside it that
// gives the position of every media tag.
#include <chrono>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "codec/duration.hpp"
#include "flv/file_writer.hpp"
#include "codec/flv_writer.hpp"

namespace plugin_flv {

using ostrivel::Err;
using ostrivel::Result;
using namespace ostrivel::codec::flv;

struct FlvRecorderConfig {
  std::string output_dir = "./recordings";
  std::size_t buffer_size = 256 * 1024;
  // Buffered bytes reach the file at least this often, so a running recording grows on disk.
  std::chrono::milliseconds flush_interval{1000};
};

enum class RecorderState : std::uint8_t { Idle = 0, Recording = 1, Paused = 2, Stopping = 3, Stopped = 4 };

struct RecorderError {
  enum class Kind { NotRecording, Io };
  Kind kind = Kind::Io;
  std::string text;
  static RecorderError not_recording() { return {Kind::NotRecording, "not recording"}; }
  static RecorderError io(std::string t) { return {Kind::Io, std::move(t)}; }
};

struct RecordingResult {
  std::string stream_path;
  std::string app;
  std::string stream;
  std::string file_path;
  std::string index_path;  // empty when no index could be written
  ostrivel::codec::Duration duration;  // media time covered by the file
  std::int64_t start_time = 0;  // Unix seconds
  std::int64_t end_time = 0;
  std::uint64_t video_frames = 0;
  std::uint64_t audio_frames = 0;
  std::uint64_t file_size = 0;
};

// Index flags of an entry.
inline constexpr std::uint8_t kIndexVideo = 2;
inline constexpr std::uint8_t kIndexKeyframe = 1;
inline constexpr std::uint8_t kIndexAudio = 4;
inline constexpr std::size_t kIndexEntrySize = 25;
// The largest tag body the 24-bit size field holds, less the longest tag body header.
inline constexpr std::size_t kMaxTagPayload = 0xFFFFFF - 16;

// "live/test" -> "live_test": separators, control characters and NUL become "_", so the name
// stays one component inside the recordings folder whatever the stream path holds.
std::string safe_stream_name(std::string_view stream_path);
// "{safe}_{%Y%m%d}_{%H%M%S}.flv" for the given local time.
std::string recording_file_name(std::string_view stream_path, const std::tm& local);
// First and second segment of the path; "live" and the whole path when there is no "/".
std::pair<std::string, std::string> split_app_stream(std::string_view stream_path);

class FlvRecorder {
 public:
  FlvRecorder(FlvRecorderConfig config, std::string stream_path);

  // Creates the folder, the file (named after the local time now) with its FLV header, and the
  // index. Failures leave the recorder idle.
  Result<void, RecorderError> start(bool has_audio, bool has_video);
  // One tag each; ignored unless recording. A write failure is an error of the recording.
  Result<void, RecorderError> write_video(std::uint32_t timestamp_ms, std::int32_t composition_ms, bool keyframe,
                                          bool sequence_header, std::string_view data,
                                          FlvVideoCodec codec = FlvVideoCodec::Avc);
  Result<void, RecorderError> write_audio(std::uint32_t timestamp_ms, bool sequence_header, std::string_view data,
                                          std::uint8_t sound_format, bool stereo = true);
  void pause();
  void resume();
  // Flushes and closes both files and describes the recording.
  Result<RecordingResult, RecorderError> finish();

  RecorderState state() const { return state_; }
  const std::string& file_path() const { return file_path_; }
  std::uint64_t bytes_written() const { return bytes_written_; }

 private:
  Result<void, RecorderError> write_tag(const std::string& tag, std::uint32_t timestamp_ms, std::uint8_t flags);
  std::error_code maybe_flush();

  FlvRecorderConfig config_;
  std::string stream_path_;
  BufferedFile file_;
  BufferedFile index_;
  bool index_ok_ = false;
  std::string file_path_;
  std::string index_path_;
  std::int64_t start_time_ = 0;
  std::chrono::steady_clock::time_point last_flush_{};
  FlvWriterState writer_state_;
  std::uint64_t video_frames_ = 0;
  std::uint64_t audio_frames_ = 0;
  std::uint64_t bytes_written_ = 0;
  std::uint64_t tag_index_ = 0;
  std::uint64_t index_entries_ = 0;
  std::optional<std::uint32_t> first_ts_;
  std::uint32_t last_ts_ = 0;
  RecorderState state_ = RecorderState::Idle;
};

}  // namespace plugin_flv
