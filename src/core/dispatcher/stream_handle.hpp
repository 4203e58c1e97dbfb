#pragma once
// Push-style fan-out of one stream. A StreamHandle keeps an immutable list of subscriber
// queues, swapped as a whole when it changes, and pushes each message into the queues that
// want it. It never stores frames and never waits: a full queue loses the message and counts
// the loss in its entry's statistics.
//
// Frames reach a handle from a plugin (write_frame) or from the dispatcher worker serving
// the stream. A consumer reading a queue treats End as the last message of the stream.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "codec/bytes.hpp"
#include "codec/frame.hpp"
#include "core/buffer/atomic_shared_ptr.hpp"
#include "core/dispatcher/bounded_queue.hpp"

namespace ostrivel::core::dispatcher {

using FramePtr = std::shared_ptr<const codec::AVFrame>;

struct DispatchMessage {
  enum class Kind : std::uint8_t {
    VideoFrame = 0,
    AudioFrame = 1,
    VideoSequenceHeader = 2,
    AudioSequenceHeader = 3,
    End = 4,
  };
  Kind kind = Kind::End;
  FramePtr frame;       // VideoFrame, AudioFrame
  codec::Bytes header;  // VideoSequenceHeader, AudioSequenceHeader

  static DispatchMessage video(FramePtr f) { return {Kind::VideoFrame, std::move(f), {}}; }
  static DispatchMessage audio(FramePtr f) { return {Kind::AudioFrame, std::move(f), {}}; }
  static DispatchMessage video_header(codec::Bytes b) { return {Kind::VideoSequenceHeader, nullptr, std::move(b)}; }
  static DispatchMessage audio_header(codec::Bytes b) { return {Kind::AudioSequenceHeader, nullptr, std::move(b)}; }
  static DispatchMessage end() { return {Kind::End, nullptr, {}}; }
};

using DispatchSender = QueueSender<DispatchMessage>;
using DispatchReceiver = QueueReceiver<DispatchMessage>;

struct QueueSubscriberStats {
  std::atomic<std::uint64_t> dropped{0};
};

struct QueueSubscriber {
  std::uint64_t id = 0;  // for the owner
  DispatchSender sender;
  std::shared_ptr<QueueSubscriberStats> stats = std::make_shared<QueueSubscriberStats>();
  bool wants_video = true;
  bool wants_audio = true;
};

using SubscriberList = std::vector<QueueSubscriber>;

// A frame handed in by a plugin: kind 0 audio, 1 video keyframe, anything else video inter
// frame.
struct HandleFrame {
  codec::Bytes data;
  std::uint64_t timestamp_ms = 0;
  std::uint8_t kind = 0;
};

class StreamHandle {
 public:
  explicit StreamHandle(std::string stream_path);
  StreamHandle(const StreamHandle&) = delete;
  StreamHandle& operator=(const StreamHandle&) = delete;

  // ---- what plugins use ----
  const std::string& stream_path() const noexcept { return stream_path_; }
  // Sends the record as a frame of its own to the queue subscribers; it enters no ring.
  void write_frame(const HandleFrame& frame);
  std::size_t subscriber_count() const;

  // ---- fan-out ----
  void send_video(const FramePtr& frame);
  void send_audio(const FramePtr& frame);
  void send_sequence_headers(const std::optional<codec::Bytes>& video, const std::optional<codec::Bytes>& audio);
  // End to every entry, open or not.
  void send_end();

  // ---- the subscriber list (changed by its owner as a whole) ----
  std::shared_ptr<const SubscriberList> subscribers() const { return subscribers_.load(); }
  void set_subscribers(std::shared_ptr<const SubscriberList> list);
  // Replaces the list with `change(current)`; changes made this way never overwrite each other.
  void update_subscribers(const std::function<SubscriberList(const SubscriberList&)>& change);

  std::uint64_t frames_sent() const noexcept { return frames_sent_.load(std::memory_order_relaxed); }
  bool active() const noexcept { return active_.load(std::memory_order_acquire); }
  // Written by the dispatcher worker serving the stream.
  void set_active(bool a) noexcept { active_.store(a, std::memory_order_release); }

 private:
  const std::string stream_path_;
  buffer::AtomicSharedPtr<const SubscriberList> subscribers_;
  std::mutex update_mu_;  // serialises update_subscribers
  std::atomic<std::uint64_t> frames_sent_{0};
  std::atomic<bool> active_{false};
};

}  // namespace ostrivel::core::dispatcher
