#pragma once
// One stream recorded into one FLV file, with an index file of 25-byte entries beside it that
// gives the position of every media tag.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/async/cancellation.hpp"
#include "base/async/notify.hpp"
#include "base/result.hpp"
#include "codec/bytes.hpp"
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
  // The call that moves buffered bytes to the files (::write when empty); a test puts a failing
  // one here to stand for a full disk.
  WriteFn write_fn;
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
  // The frames of media among them (sequence headers left out): none, and the file plays nothing.
  std::uint64_t media_frames = 0;
  std::uint64_t file_size = 0;
  // Empty for a recording that ended normally; otherwise why it ended early (a failed write):
  // the file then lacks the frames after the failure.
  std::string error;
};

// What a recorder's task is told through its command channel.
namespace recorder_command {
struct Video {
  std::uint32_t timestamp = 0;  // ms
  std::int32_t composition_time = 0;  // ms
  bool is_keyframe = false;
  bool is_sequence_header = false;
  ostrivel::codec::Bytes data;  // AVCC/HVCC data, or the decoder configuration record
  FlvVideoCodec codec = FlvVideoCodec::Avc;
};
struct Audio {
  std::uint32_t timestamp = 0;  // ms
  bool is_sequence_header = false;
  ostrivel::codec::Bytes data;
  std::uint8_t sound_format = kSoundFormatAac;
  bool stereo = true;
};
// Opens a new file (ignored while recording); a stream without audio or video says so.
struct Start {
  bool has_audio = true;
  bool has_video = true;
};
struct Stop {};
struct Pause {};
struct Resume {};
}  // namespace recorder_command

using RecorderCommand = std::variant<recorder_command::Video, recorder_command::Audio, recorder_command::Start,
                                     recorder_command::Stop, recorder_command::Pause, recorder_command::Resume>;

inline constexpr std::size_t kRecorderCommandCapacity = 1024;

namespace detail {
// The bounded queue between the senders and the recorder's task. It closes for the receiver
// once every sender is gone and no command is left, and for the senders once the task ended.
class CommandQueue {
 public:
  enum class Push { Ok, Full, Closed };
  explicit CommandQueue(std::size_t capacity) : capacity_(capacity) {}
  Push try_push(RecorderCommand& c);
  // The next command, if one is queued; `closed` tells that none will come any more.
  std::optional<RecorderCommand> try_pop(bool& closed);
  boost::asio::awaitable<bool> push(RecorderCommand c);
  // The next command; none once the channel is closed and drained (or the wait was cancelled).
  boost::asio::awaitable<std::optional<RecorderCommand>> pop();
  void close_sending();
  void close_receiving();
  std::size_t size() const;

 private:
  mutable std::mutex mu_;
  std::deque<RecorderCommand> items_;
  std::size_t capacity_;
  bool senders_gone_ = false;
  bool receiver_gone_ = false;
  ostrivel::async::Notify readable_;
  ostrivel::async::Notify writable_;
};
}  // namespace detail

// The sending end of a recorder's command channel. Copies share it; when the last copy is
// released the channel closes, and the recorder finishes once it has handled what was queued.
class RecorderSender {
 public:
  RecorderSender() = default;
  // Waits while the channel is full; false once the recorder's task has ended.
  boost::asio::awaitable<bool> send(RecorderCommand c) const;
  // False when the channel is full or the task has ended.
  bool try_send(RecorderCommand c) const;
  explicit operator bool() const { return life_ != nullptr; }

 private:
  friend class FlvRecorder;
  struct Life {
    std::shared_ptr<detail::CommandQueue> queue;
    ~Life() { queue->close_sending(); }
  };
  std::shared_ptr<Life> life_;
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

  // A recorder run as a task: it does what arrives on the returned channel (capacity 1024) until
  // Stop, the channel's close or the token's cancellation.
  static std::pair<std::shared_ptr<FlvRecorder>, RecorderSender> create(FlvRecorderConfig config,
                                                                         std::string stream_path,
                                                                         ostrivel::async::CancellationToken cancel);
  // The task loop. A start that cannot open its file ends it with that error; a failed write
  // ends the recording early, and the result then carries the error. Either way the result is
  // that of the final finish.
  boost::asio::awaitable<Result<RecordingResult, RecorderError>> run();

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
  // Flushes and closes both files and describes the recording. With a failure the recording
  // already lost data: closing errors are only logged and the result carries the failure.
  Result<RecordingResult, RecorderError> finish(std::optional<std::string> failure = std::nullopt);

  RecorderState state() const { return state_; }
  const std::string& file_path() const { return file_path_; }
  std::uint64_t bytes_written() const { return bytes_written_; }

 private:
  Result<void, RecorderError> write_tag(const std::string& tag, std::uint32_t timestamp_ms, std::uint8_t flags);
  std::error_code maybe_flush();
  enum class Step { Go, End, StartFailed, WriteFailed };
  // One command of the task loop (the error of a failed step is kept in run_error_).
  Step handle(RecorderCommand& c);
  boost::asio::awaitable<std::optional<RecorderCommand>> next_command();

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
  std::uint64_t media_frames_ = 0;
  std::uint64_t bytes_written_ = 0;
  std::uint64_t tag_index_ = 0;
  std::uint64_t index_entries_ = 0;
  std::optional<std::uint32_t> first_ts_;
  std::uint32_t last_ts_ = 0;
  RecorderState state_ = RecorderState::Idle;
  std::shared_ptr<detail::CommandQueue> commands_;
  ostrivel::async::CancellationToken cancel_;
  std::optional<RecorderError> run_error_;
};

}  // namespace plugin_flv
