#pragma once
// Running recordings: each one follows a stream through its own subscription and writes every
// frame into an FLV recorder until it is stopped or the stream ends; then the file is closed and
// one recording row describes it.
#include <boost/asio/awaitable.hpp>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/async/cancellation.hpp"
#include "codec/frame.hpp"
#include "flv/recorder.hpp"
#include "sdk/services/recording.hpp"
#include "sdk/services/stream_manager.hpp"
#include "sdk/task/work_handle.hpp"

namespace plugin_flv {

// The sound format an audio codec is written with (G.711 laws, MP3, else AAC).
std::uint8_t sound_format_for(ostrivel::codec::AudioCodec codec);
FlvVideoCodec flv_codec_for(ostrivel::codec::VideoCodec codec);
// The stored sequence headers without the FLV body header they may still carry.
std::string_view strip_video_seq_prefix(std::string_view stored);
std::string_view strip_audio_seq_prefix(std::string_view stored);

struct RecordingJob {
  std::string stream_path;
  std::string file_path;
  ostrivel::async::CancellationToken cancel;    // ends the recording
  ostrivel::async::CancellationToken finished;  // fires once the file is closed and its row stored
  std::unique_ptr<ostrivel::sdk::ChildTaskHandle> task;
  RecorderSender commands;  // to the recorder's task; released when the recording ends
  std::mutex mu;
  std::optional<RecordingResult> result;
};

class RecordingRegistry {
 public:
  std::vector<std::string> paths() const;
  std::shared_ptr<RecordingJob> find(const std::string& path) const;
  std::shared_ptr<RecordingJob> take(const std::string& path);
  // Removes the entry only when it is still this job (a job that ended by itself).
  void remove_if_same(const std::string& path, const RecordingJob* job);

 private:
  friend class Recordings;
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<RecordingJob>> jobs_;
};

struct RecordingStart {
  enum class Outcome { Started, AlreadyRecording, StreamNotFound, Failed, Stopping };
  Outcome outcome = Outcome::Failed;
  std::string error;
};

// What the recording routes and the plugin's stop work on.
class Recordings {
 public:
  Recordings(std::shared_ptr<ostrivel::sdk::StreamManager> streams, std::shared_ptr<ostrivel::sdk::RecordingDb> db,
             std::shared_ptr<ostrivel::sdk::WorkHandle> work, FlvRecorderConfig config);

  // Opens the file before answering, so that a start that cannot record says so.
  boost::asio::awaitable<RecordingStart> start(std::string stream_path);
  // Ends the recording and waits until its file is closed (at most `wait`); none when no
  // recording of that path runs. The result is empty when the wait ran out or the file failed.
  boost::asio::awaitable<std::optional<std::optional<RecordingResult>>> stop(std::string stream_path,
                                                                              std::chrono::milliseconds wait);
  // Hold and resume the writing of a running recording; false when none runs for that path.
  bool pause(const std::string& stream_path);
  bool resume(const std::string& stream_path);
  const RecordingRegistry& registry() const { return *registry_; }
  const std::shared_ptr<ostrivel::sdk::RecordingDb>& db() const { return db_; }
  const FlvRecorderConfig& config() const { return config_; }

 private:
  std::shared_ptr<ostrivel::sdk::StreamManager> streams_;
  std::shared_ptr<ostrivel::sdk::RecordingDb> db_;
  std::shared_ptr<ostrivel::sdk::WorkHandle> work_;
  FlvRecorderConfig config_;
  std::shared_ptr<RecordingRegistry> registry_ = std::make_shared<RecordingRegistry>();
};

}  // namespace plugin_flv
