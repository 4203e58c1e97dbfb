#pragma once
// The write side of one live stream.
//
// A Publisher owns at most one video and one audio track, numbers and timestamps the frames a
// plugin hands it, stores them in the track rings and wakes waiting readers. It also carries
// the stream's descriptive data, codec parameter sets and sequence headers, its subscribers and
// the effective buffer time.
//
// The stream manager keeps the publisher behind a reader-writer lock (see
// core/core_adapter/shared_publisher.hpp). Every write path and getter is safe under the shared
// lock; add_video_track/add_audio_track replace a track and need the exclusive lock.
//
// A subscriber that registers before the source added a track it wants (a player woken by the
// publish itself, just before the source adds its tracks) waits for it as a TrackWaiter: adding
// the track tells it, under the exclusive lock, so it is placed on the track there and then and
// its reads need no look at the publisher.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "codec/frame.hpp"
#include "codec/media_error.hpp"
#include "core/buffer/frame_notifier.hpp"
#include "core/publisher_tracks/ring_pool.hpp"
#include "core/publisher_tracks/subscriber_map.hpp"
#include "core/publisher_tracks/tracks.hpp"

namespace ostrivel::core::publisher_tracks {

using codec::Bytes;
using codec::Duration;
using codec::MediaError;
using VoidResult = ostrivel::Result<void, MediaError>;

// The part of the publish settings that each publisher copies at creation.
struct PublishOptions {
  Duration buffer_time{};
  Duration max_buffer_time{};
  Duration wait_close_timeout{};
  Duration publish_timeout{};
  Duration wait_close_timeout_2{};
  std::size_t ring_size = 256;
  std::size_t audio_buffer_capacity = 64;
  std::uint32_t max_fps = 0;
};

// The slots of an audio track's ring: the configured capacity, but never less than the time the
// video ring spans. A player starts at a video keyframe as old as the video ring allows and
// its audio at the same moment; a shorter audio ring would no longer hold that moment, so the
// player would get a run of pictures without sound first (and demuxers with bounded queues
// would stall on it). Audio comes at up to about twice the frame rate of video (AAC at 48 kHz,
// 20 ms Opus or G.711 packets against 25 to 30 fps).
inline constexpr std::size_t kAudioSlotsPerVideoSlot = 2;
std::size_t audio_ring_capacity(const PublishOptions& o);

// Lifecycle states (the stream manager owns most transitions).
// How far a publisher taking over may draw each track's first frame back toward the end of the
// track it follows (see following_time_base): its audio then comes at most 100 ms late or 40 ms
// early against its video, less than viewers detect (ITU-R BT.1359: 125 ms late, 45 ms early).
inline constexpr std::uint64_t kFollowingVideoShiftBound = 100 * kNanosPerMilli;
inline constexpr std::uint64_t kFollowingAudioShiftBound = 40 * kNanosPerMilli;

inline constexpr std::uint8_t kStateCreated = 0;
inline constexpr std::uint8_t kStatePublishing = 1;
inline constexpr std::uint8_t kStateSubscribed = 2;
inline constexpr std::uint8_t kStateNoSubscriber = 3;
inline constexpr std::uint8_t kStateWaitingReconnect = 4;
inline constexpr std::uint8_t kStateQuiet = 5;  // writes do not refresh last_write_at
inline constexpr std::uint8_t kStateDisposed = 6;

class Publisher;

// Told of each track its publisher adds, with the publisher's exclusive lock held.
class TrackWaiter {
 public:
  virtual ~TrackWaiter() = default;
  // Returns whether it still waits for a track.
  virtual bool track_added(Publisher& publisher) = 0;
};

class Publisher {
 public:
  Publisher(std::string stream_path, PublishOptions options, Clock::time_point created_at = Clock::now());
  ~Publisher();  // disposes first
  Publisher(const Publisher&) = delete;
  Publisher& operator=(const Publisher&) = delete;

  // --- descriptive data -------------------------------------------------------------------
  const std::string& stream_path() const { return stream_path_; }
  std::string plugin_name() const;
  void set_plugin_name(std::string name);
  std::string publisher_type() const;
  void set_publisher_type(std::string type);
  std::optional<std::string> get_meta(const std::string& key) const;
  void set_meta(std::string key, std::string value);
  void replace_meta(std::map<std::string, std::string> meta);
  std::map<std::string, std::string> meta() const;
  const PublishOptions& options() const { return options_; }
  Clock::time_point created_at() const { return created_at_; }

  // --- lifecycle --------------------------------------------------------------------------
  std::uint8_t state() const { return state_.load(std::memory_order_acquire); }
  // Sets the state unless the publisher is disposed (state 6 is final).
  void set_state(std::uint8_t s);
  bool disposed() const { return disposed_.load(std::memory_order_acquire); }
  // Idempotent: marks the publisher, its tracks and rings disposed, stops its task and empties
  // the subscriber map.
  void dispose();
  // The task stop hook the stream manager attaches; called once with "publisher disposed".
  void set_task_stop(std::function<void(const std::string& reason)> stop);
  Clock::time_point last_write_at() const;
  void set_last_write_at(Clock::time_point t);
  std::optional<Clock::time_point> waiting_since() const;
  void set_waiting_since(std::optional<Clock::time_point> t);

  // --- what an anonymous publisher holds of the total its kind shares ----------------------
  // Charges the rings to `source` in `pool` from now on, the tracks added later as well
  // (exclusive lock; once, later calls change nothing). Given back when the publisher is
  // destroyed, as its frames are.
  void charge_rings_to(RingPool& pool, std::string source);
  const std::shared_ptr<RingPool::Account>& ring_account() const { return ring_account_; }
  // The lock every frame write holds shared (the stream's), so that the pool may drop frames from
  // these rings itself when it can take it exclusively at once. Set before the publisher is shared.
  void set_writers_lock(std::shared_mutex* lock) { writers_lock_ = lock; }
  // Drops `bytes` of the oldest frames, video first: only from the writer, or with no writer running.
  std::uint64_t shed_rings(std::uint64_t bytes);

  // --- tracks (exclusive lock) ------------------------------------------------------------
  std::shared_ptr<VideoTrack> add_video_track();
  std::shared_ptr<AudioTrack> add_audio_track();
  const std::shared_ptr<VideoTrack>& video_track() const { return video_track_; }
  const std::shared_ptr<AudioTrack>& audio_track() const { return audio_track_; }
  // A new source takes over the tracks as they are (a publisher taking over a kept stream): its
  // stamps start a time line of their own, placed one frame after the last time the stream
  // gave, so that the players kept across the change never see time go back.
  void restart_time_line();

  // --- frame writes (shared lock) ---------------------------------------------------------
  VoidResult write_video(codec::FrameType type, Duration pts, Duration dts, Bytes data);
  VoidResult write_video_nalus(codec::FrameType type, Duration pts, Duration dts, std::vector<Bytes> nalus);
  VoidResult write_audio(Duration timestamp, Bytes data);
  std::uint64_t frames_written() const { return frames_written_.load(std::memory_order_acquire); }

  // --- subscribers ------------------------------------------------------------------------
  SubscriberMap& subscribers() { return subscribers_; }
  const SubscriberMap& subscribers() const { return subscribers_; }
  std::size_t subscriber_count() const { return subscribers_.size(); }
  std::uint64_t take_subscriber_id() { return next_subscriber_id_.fetch_add(1, std::memory_order_relaxed); }
  std::uint64_t next_subscriber_id() const { return next_subscriber_id_.load(std::memory_order_relaxed); }
  void set_next_subscriber_id(std::uint64_t id) { next_subscriber_id_.store(id, std::memory_order_relaxed); }
  // Counts one more subscriber asking for `d`.
  void add_subscriber_buffer_time(Duration d);
  // Counts one fewer; the entry goes when its count would reach zero.
  void remove_subscriber_buffer_time(Duration d);
  std::map<std::uint64_t, std::uint64_t> subscriber_buffer_times() const;  // nanoseconds -> count
  // Recomputes the effective buffer time: the largest subscriber value (or the configured
  // value without subscribers), capped at max_buffer_time; handed to the tracks.
  void update_buffer_time();
  Duration buffer_time() const;
  buffer::FrameReceiver subscribe_frames() const { return frame_notifier_.subscribe(); }
  // Registers a waiter for the tracks still missing (shared lock): each track added after it
  // tells it, until it answers that it waits no more, it is gone or the publisher is disposed.
  void wait_for_tracks(std::weak_ptr<TrackWaiter> waiter);
  std::size_t track_waiter_count() const;
  const buffer::FrameNotifier& frame_notifier() const { return frame_notifier_; }

  // --- codec configuration and sequence headers --------------------------------------------
  // A configuration equal to the track's keeps the one its frames carry, so that a frame's
  // configuration is new only when its parameters are, or when a new source took the stream
  // over (restart_time_line): its first configuration is always a new one, which tells readers
  // that a new run of the stream begins (HLS marks a discontinuity there).
  void set_video_config(codec::VideoCodecConfig config);
  void set_audio_config(codec::AudioCodecConfig config);
  std::optional<codec::AudioCodecConfig> audio_config() const;
  void set_video_seq_header(Bytes header);
  void set_h264_params(Bytes sps, Bytes pps);
  void set_h265_params(Bytes vps, Bytes sps, Bytes pps);
  // The bare decoder configuration record (avcC / hvcC, or the stored header's body).
  std::optional<Bytes> decoder_config() const;
  // The FLV-style video sequence header (5-byte prefix plus record), cached once built.
  std::optional<Bytes> video_seq_header() const;
  void set_audio_seq_header(Bytes header);
  std::optional<Bytes> audio_seq_header() const;

  // Parameter-set slots, for inspection.
  std::optional<Bytes> h264_sps() const { return h264_sps_.get(); }
  std::optional<Bytes> h264_pps() const { return h264_pps_.get(); }
  std::optional<Bytes> h265_vps() const { return h265_vps_.get(); }
  std::optional<Bytes> h265_sps() const { return h265_sps_.get(); }
  std::optional<Bytes> h265_pps() const { return h265_pps_.get(); }
  std::optional<Bytes> stored_video_seq_header() const { return video_seq_header_.get(); }

 private:
  class BytesSlot {
   public:
    std::optional<Bytes> get() const {
      std::shared_lock lk(mu_);
      return value_;
    }
    void set(std::optional<Bytes> v) {
      std::unique_lock lk(mu_);
      value_ = std::move(v);
    }

   private:
    mutable std::shared_mutex mu_;
    std::optional<Bytes> value_;
  };

  std::shared_ptr<StreamTimeBase> time_base_for(bool replacing);
  std::shared_ptr<StreamTimeBase> following_time_base() const;
  void tell_track_waiters();
  VoidResult check_video(std::shared_ptr<VideoTrack>& track) const;
  bool apply_video_limits(VideoTrack& t, codec::FrameType type);
  void store_video(VideoTrack& t, codec::FrameType type, Duration pts, Duration dts, Bytes* data,
                   std::vector<Bytes>* nalus, Clock::time_point now);
  void after_write(Clock::time_point now);
  // The writer's part of the shared total after a frame went into a ring.
  void after_ring_write();

  const std::string stream_path_;
  const PublishOptions options_;
  const Clock::time_point created_at_;

  mutable std::mutex text_mu_;
  std::string plugin_name_;
  std::string publisher_type_;
  std::map<std::string, std::string> meta_;

  SubscriberMap subscribers_;
  buffer::FrameNotifier frame_notifier_;
  buffer::FrameReceiver own_receiver_;
  std::atomic<std::uint8_t> state_{kStateCreated};
  std::shared_ptr<VideoTrack> video_track_;
  std::shared_ptr<AudioTrack> audio_track_;
  std::shared_ptr<StreamTimeBase> time_base_;  // of the current tracks
  std::atomic<std::uint64_t> next_subscriber_id_{1};
  mutable std::mutex waiters_mu_;
  std::vector<std::weak_ptr<TrackWaiter>> track_waiters_;

  mutable std::shared_mutex buffer_mu_;
  std::map<std::uint64_t, std::uint64_t> subscriber_buffer_times_;
  Duration buffer_time_{};

  std::atomic<std::uint64_t> frames_written_{0};
  std::atomic<Clock::rep> last_write_at_;

  BytesSlot h264_sps_, h264_pps_, h265_vps_, h265_sps_, h265_pps_, video_seq_header_;
  mutable BytesSlot avc_seq_header_cache_, hevc_seq_header_cache_;
  BytesSlot audio_seq_header_;

  mutable std::mutex manager_mu_;
  std::function<void(const std::string&)> task_stop_;
  std::optional<Clock::time_point> waiting_since_;
  std::atomic<bool> disposed_{false};
  // A new source took the tracks over and has set no configuration of its own yet.
  std::atomic<bool> video_new_source_{false}, audio_new_source_{false};

  RingPool* ring_pool_ = nullptr;
  std::shared_ptr<RingPool::Account> ring_account_;
  std::shared_mutex* writers_lock_ = nullptr;
};

}  // namespace ostrivel::core::publisher_tracks
