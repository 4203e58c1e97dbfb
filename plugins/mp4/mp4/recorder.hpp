#pragma once
// One recording job: subscribes to a stream, copies its media into an MP4 file from the first
// keyframe on and reports the finished file.
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/async/cancellation.hpp"
#include "mp4/writer.hpp"
#include "sdk/media/subscriber_handle.hpp"
#include "sdk/services/stream_manager.hpp"

namespace plugin_mp4 {

struct RecordingResult {
  std::string app;
  std::string stream;
  std::string file_path;
  std::chrono::milliseconds duration{0};  // media time in the file
  std::uint64_t file_size = 0;
  std::int64_t start_time = 0;  // Unix seconds (UTC)
  std::int64_t end_time = 0;
  std::uint64_t packets = 0;    // media samples in the file
};

struct RecorderOptions {
  std::string record_dir;
  std::string file_name;  // already expanded and checked
  WriterOptions writer;
};

class RecordingJob {
 public:
  // Media comes from the stream service's recorder subscription, or from the stream manager when
  // the engine context carries no stream service.
  RecordingJob(std::string stream_path, RecorderOptions opts, ostrivel::async::CancellationToken token,
               std::shared_ptr<ostrivel::sdk::StreamPublishService> streams,
               std::shared_ptr<ostrivel::sdk::StreamManager> manager);

  // Runs until the token fires or the stream ends for good; every file is closed before this
  // returns. A publisher that comes back within the stream's close delay is followed: with the
  // same codec parameters into the same file, otherwise into the next one (one result per file).
  // Empty when the job could not create its file.
  boost::asio::awaitable<std::vector<RecordingResult>> run();
  // Whether the file can go on with this frame (same codec and parameters as its tracks; a
  // keyframe that could start video does not fit a file without a video track).
  static bool fits(const std::optional<VideoTrack>& video, const std::optional<AudioTrack>& audio,
                   const ostrivel::sdk::ServiceFrame& f);
  // Whether the frame can begin a file's video track (a keyframe of a codec MP4 takes, with its
  // parameters).
  static bool starts_video(const ostrivel::sdk::ServiceFrame& f);

  const std::string& stream_path() const { return stream_path_; }
  const ostrivel::async::CancellationToken& token() const { return token_; }
  bool done() const { return done_.load(); }
  // The job ended without being stopped (its stream went away, or the file could not be written).
  bool ended_by_itself() const { return ended_by_itself_.load(); }
  void mark_done() { done_.store(true); }

 private:
  std::string stream_path_;
  RecorderOptions opts_;
  ostrivel::async::CancellationToken token_;
  std::shared_ptr<ostrivel::sdk::StreamPublishService> streams_;
  std::shared_ptr<ostrivel::sdk::StreamManager> manager_;
  std::atomic<bool> done_{false};
  std::atomic<bool> ended_by_itself_{false};
};

// Microseconds of a frame's times relative to the first keyframe, and which frames go in: the
// muxing decisions of a job, kept apart from its I/O so they can be tested.
class FrameGate {
 public:
  enum class Action { Drop, Hold, Write };
  // Audio is waited for this long after the first keyframe before the file starts without it.
  static constexpr std::int64_t kAudioWaitUs = 1'000'000;
  // Without any video, audio alone is recorded once this much of it has arrived.
  static constexpr std::int64_t kVideoWaitUs = 3'000'000;

  // Sees one frame; answers what to do with it while the header is not written yet.
  Action offer(const ostrivel::sdk::ServiceFrame& f);
  // Whether the file header can be written now (tracks known, or the waits ran out).
  bool ready() const;
  std::optional<VideoTrack> video() const { return video_; }
  std::optional<AudioTrack> audio() const { return audio_; }
  // Times relative to the start; nothing for frames before it.
  std::optional<MediaTime> time_of(const ostrivel::sdk::ServiceFrame& f) const;
  // The same without dropping earlier frames (a restarted clock gives negative times).
  std::optional<MediaTime> relative(const ostrivel::sdk::ServiceFrame& f) const;
  bool started() const { return base_us_.has_value(); }
  bool audio_refused() const { return audio_refused_; }

 private:
  std::optional<std::int64_t> base_us_;
  std::optional<std::int64_t> first_audio_us_;
  std::int64_t newest_us_ = 0;
  std::optional<VideoTrack> video_;
  std::optional<AudioTrack> audio_;
  bool video_seen_ = false;
  bool audio_refused_ = false;
};

// Keeps the file's times continuous when the stream's clock restarts or jumps by more than
// kJumpUs, so that a publisher's reconnect neither stalls nor compresses the recording.
class TimeLine {
 public:
  static constexpr std::int64_t kJumpUs = 5'000'000;
  // A step back by more than this is a restarted clock, not reordering.
  static constexpr std::int64_t kBackUs = 1'000'000;
  static constexpr std::int64_t kStepUs = 40'000;
  // Nothing for frames before the start.
  std::optional<MediaTime> place(std::optional<MediaTime> t);
  // The same for a frame of one track, whose decoding times must keep rising.
  std::optional<MediaTime> place(std::optional<ostrivel::codec::MediaKind> kind, std::optional<MediaTime> t);
  // Media time covered so far: the last frame's time plus one step; 0 before the first.
  std::int64_t end_us() const { return last_us_ < 0 ? 0 : last_us_ + kStepUs; }

 private:
  std::int64_t shift_us_ = 0;
  std::int64_t last_us_ = -1;
  std::int64_t last_video_us_ = -1;
  std::int64_t last_audio_us_ = -1;
};

}  // namespace plugin_mp4
