#pragma once
// One consumer of one stream: a player connection, a recorder, a relay.
//
// Subscriber::subscribe registers the subscriber with the publisher and places a video and an
// audio reader on the track rings. The consumer then pulls frames (read_video, read_audio)
// and, when both give nothing, waits for the publisher's frame notification (wait_for_data).
// Opus audio is converted to AAC per subscriber unless opus passthrough is on.
//
// A subscriber is used by one task at a time; only its counters, id and closed flag are read
// from other threads, and a reader placed by the publisher on a track added late (published
// to the consumer through an atomic pointer; the reader is the consumer's from then on).
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "codec/media_error.hpp"
#include "core/buffer/frame_notifier.hpp"
#include "core/publisher_tracks/publisher.hpp"
#include "core/subscriber/video_reader.hpp"
#include "sdk/media/subscribe_options.hpp"

namespace ostrivel::codec {
class OpusToAacTranscoder;
}

namespace ostrivel::core::subscriber {

class OpusToAacShare;

using sdk::SubscribeOptions;
using VoidResult = ostrivel::Result<void, codec::MediaError>;

enum class SubscriberState : std::uint8_t { Created = 0, Subscribed = 1, Receiving = 2, Stopped = 4 };

// The fixed options of the internal subscribe service.
SubscribeOptions service_subscribe_options();

class Subscriber {
 public:
  explicit Subscriber(SubscribeOptions options, Clock::time_point created_at = Clock::now());
  ~Subscriber();
  Subscriber(const Subscriber&) = delete;
  Subscriber& operator=(const Subscriber&) = delete;

  // Registers with the publisher (caller holds the publisher's shared lock) and places the
  // readers. A track the publisher has not added yet gets its reader when it is added (the
  // publisher places it, under its exclusive lock). Fails with SubscriberNotFound once stopped.
  VoidResult subscribe(publisher_tracks::Publisher& publisher);

  ostrivel::Result<FramePtr, codec::MediaError> read_video() { return read_video_at(nullptr); }
  ostrivel::Result<FramePtr, codec::MediaError> read_video(Clock::time_point now) { return read_video_at(&now); }
  FramePtr read_audio();
  // Goes on from just after the frames numbered `video_seq` and `audio_seq` in their tracks (a
  // consumer whose frames came from another subscriber's reads meanwhile picks up where those
  // left off, not at the newest keyframe). A track left out, whose reader has not delivered yet,
  // whose ring no longer holds that frame, or whose Opus audio is converted, stays where it is.
  void resume_after(std::optional<std::uint64_t> video_seq, std::optional<std::uint64_t> audio_seq);
  // Completes when the publisher signals new frames, or with ChannelClosed when stopped or
  // when the publisher is gone. Cancelling the wait withdraws it.
  boost::asio::awaitable<VoidResult> wait_for_data();
  // Idempotent: marks the subscriber closed, stops its task and releases the readers.
  void stop();
  // Marks the subscriber closed from any thread (its task was stopped by an operator): the
  // consumer's next wait or read reports closure and the consumer ends, releasing the readers
  // through its own stop().
  void request_close() { closed_.store(true, std::memory_order_release); }

  bool video_ready() const;
  bool audio_ready() const;
  std::size_t video_lag() const;
  std::size_t audio_lag() const;

  std::uint64_t id() const { return id_.load(std::memory_order_acquire); }
  const std::string& name() const { return name_; }
  const SubscribeOptions& options() const { return options_; }
  std::uint8_t start_mode() const { return options_.start_mode; }
  bool closed() const { return closed_.load(std::memory_order_acquire); }
  SubscriberState state() const { return state_.load(std::memory_order_acquire); }
  Clock::time_point created_at() const { return created_at_; }
  void set_opus_passthrough(bool on) { opus_passthrough_ = on; }
  bool opus_passthrough() const { return opus_passthrough_; }
  // The task stop hook the stream manager attaches; called with "subscriber stopped".
  void set_task_stop(std::function<void(const std::string& reason)> stop);

  std::uint64_t video_frames() const { return video_frames_.load(std::memory_order_relaxed); }
  std::uint64_t audio_frames() const { return audio_frames_.load(std::memory_order_relaxed); }
  std::uint64_t bytes() const { return bytes_.load(std::memory_order_relaxed); }

  VideoReader* video_reader() { return video_.load(std::memory_order_acquire); }
  const VideoReader* video_reader() const { return video_.load(std::memory_order_acquire); }
  AudioReader* audio_reader() { return audio_.load(std::memory_order_acquire); }
  const AudioReader* audio_reader() const { return audio_.load(std::memory_order_acquire); }

 private:
  class LateTracks;

  ostrivel::Result<FramePtr, codec::MediaError> read_video_at(const Clock::time_point* now);
  // Places a reader on each wanted track the publisher has and this subscriber has none on.
  // `own_video_start`: the audio starts with this subscriber's video reader (only when called
  // by the consumer itself, which owns that reader).
  void place_readers(publisher_tracks::Publisher& publisher, bool own_video_start);
  // Whether a wanted track has no reader yet.
  bool lacks_readers() const;
  void release_readers();
  FramePtr convert_opus(const FramePtr& frame);
  void mark_receiving();

  std::string name_;
  SubscribeOptions options_;
  std::deque<FramePtr> pending_audio_;
  Clock::time_point created_at_;
  // The readers live in the stores; the pointers publish them (set once a reader is placed).
  std::optional<AudioReader> audio_store_;
  std::optional<VideoReader> video_store_;
  std::atomic<AudioReader*> audio_{nullptr};
  std::atomic<VideoReader*> video_{nullptr};
  std::shared_ptr<LateTracks> late_;  // while registered with the publisher for missing tracks
  std::atomic<std::uint64_t> id_{0};
  std::optional<buffer::FrameReceiver> frame_notify_;
  std::atomic<std::uint64_t> video_frames_{0};
  std::atomic<std::uint64_t> audio_frames_{0};
  std::atomic<std::uint64_t> bytes_{0};
  std::shared_ptr<OpusToAacShare> opus_to_aac_;
  std::shared_ptr<const codec::AudioCodecConfig> opus_config_;  // the config opus_to_aac_ is for
  std::mutex task_mu_;
  std::function<void(const std::string&)> task_stop_;
  bool opus_passthrough_ = false;
  bool converter_tried_ = false;
  std::atomic<SubscriberState> state_{SubscriberState::Created};
  std::atomic<bool> closed_{false};
};

}  // namespace ostrivel::core::subscriber
