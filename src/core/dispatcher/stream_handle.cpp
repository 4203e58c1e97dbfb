/*
 * Fans messages out by taking a snapshot of the subscriber list and trying each wanted queue once.
 * Senders take no lock on the list: a change publishes a new list, while a send already under way
 * finishes on the one it loaded. List changes are serialised by update_mu_, and frames from
 * write_frame join the same path as those from a dispatcher worker.
 */
#include "core/dispatcher/stream_handle.hpp"

namespace ostrivel::core::dispatcher {

namespace {

// One message to one entry; never waits. A full queue counts the loss, a closed one (its
// receiver is gone) drops the message silently.
void deliver(const QueueSubscriber& s, DispatchMessage msg) {
  auto refused = s.sender.try_send(std::move(msg));
  if (refused == TrySendError::Full) s.stats->dropped.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

StreamHandle::StreamHandle(std::string stream_path)
    : stream_path_(std::move(stream_path)), subscribers_(std::make_shared<const SubscriberList>()) {}

std::size_t StreamHandle::subscriber_count() const { return subscribers()->size(); }

void StreamHandle::set_subscribers(std::shared_ptr<const SubscriberList> list) {
  // A null list becomes an empty one, so the senders can dereference the snapshot without a check.
  if (!list) list = std::make_shared<const SubscriberList>();
  std::lock_guard lk(update_mu_);
  auto old = subscribers_.exchange(std::move(list));
}

void StreamHandle::update_subscribers(const std::function<SubscriberList(const SubscriberList&)>& change) {
  // Declared outside the locked block so that the last release of the old list, which may destroy
  // its queue senders, happens after the mutex is free.
  std::shared_ptr<const SubscriberList> old;
  {
    std::lock_guard lk(update_mu_);
    // The callback runs with update_mu_ held, so it must not change this handle's list itself: the
    // mutex is not recursive.
    auto current = subscribers_.load();
    old = subscribers_.exchange(std::make_shared<const SubscriberList>(change(*current)));
  }
}

void StreamHandle::send_video(const FramePtr& frame) {
  auto list = subscribers();
  for (const auto& s : *list)
    if (s.wants_video) deliver(s, DispatchMessage::video(frame));
  // Counts calls, not deliveries: one frame to three queues adds 1, and so does a frame nobody
  // wants.
  frames_sent_.fetch_add(1, std::memory_order_relaxed);
}

void StreamHandle::send_audio(const FramePtr& frame) {
  auto list = subscribers();
  for (const auto& s : *list)
    if (s.wants_audio) deliver(s, DispatchMessage::audio(frame));
  frames_sent_.fetch_add(1, std::memory_order_relaxed);
}

void StreamHandle::send_sequence_headers(const std::optional<codec::Bytes>& video,
                                         const std::optional<codec::Bytes>& audio) {
  auto list = subscribers();
  if (video)
    for (const auto& s : *list)
      if (s.wants_video) deliver(s, DispatchMessage::video_header(*video));
  if (audio)
    for (const auto& s : *list)
      if (s.wants_audio) deliver(s, DispatchMessage::audio_header(*audio));
}

void StreamHandle::send_end() {
  auto list = subscribers();
  // The wants flags are not consulted, so an audio-only entry gets End as well.
  for (const auto& s : *list) deliver(s, DispatchMessage::end());
}

void StreamHandle::write_frame(const HandleFrame& in) {
  codec::AVFrame f;
  f.pts = codec::Duration::from_millis(in.timestamp_ms);
  // The record carries a single timestamp, so decode and presentation time are equal and the
  // composition offset is zero.
  f.dts = f.pts;
  f.cts = codec::Duration{};
  f.created_at = codec::AVFrame::Clock::now();
  f.payload = codec::FramePayload::raw();
  f.data = in.data;
  f.sequence = 0;
  if (in.kind == 0) {
    f.media_kind = codec::MediaKind::Audio;
    f.frame_type = codec::FrameType::Unknown;
    send_audio(std::make_shared<const codec::AVFrame>(std::move(f)));
  } else {
    f.media_kind = codec::MediaKind::Video;
    f.frame_type = in.kind == 1 ? codec::FrameType::IDR : codec::FrameType::P;
    send_video(std::make_shared<const codec::AVFrame>(std::move(f)));
  }
}

}  // namespace ostrivel::core::dispatcher
