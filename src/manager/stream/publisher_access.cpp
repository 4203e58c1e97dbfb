/*
 * Creates publishers from settings, hands an existing one over to a new source and removes its
 * subscribers. For a takeover, reclaim resets the publisher while its subscribers stay attached,
 * and takeover_handle gives the new source a handle that reuses the live tracks at first. Each
 * operation works under the publisher's own lock, so the handle can be used while others read the
 * same publisher.
 */
#include "manager/stream/publisher_access.hpp"

namespace ostrivel::manager::stream::pa {

namespace pt = core::publisher_tracks;

pt::PublishOptions options_from(const PublishSettings& s) {
  auto dur = [](Nanos d) {
    // Negative durations become zero before the unsigned cast; otherwise -1 ns would turn into
    // 18446744073709551615 ns.
    if (d < Nanos::zero()) d = Nanos::zero();
    return pt::from_nanos(static_cast<std::uint64_t>(d.count()));
  };
  pt::PublishOptions o;
  o.buffer_time = dur(s.buffer_time);
  o.max_buffer_time = dur(s.max_buffer_time);
  o.wait_close_timeout = dur(s.wait_close_timeout);
  o.publish_timeout = dur(s.data_timeout);
  o.wait_close_timeout_2 = dur(s.reconnect_timeout);
  o.ring_size = static_cast<std::size_t>(s.ring_size);
  o.audio_buffer_capacity = static_cast<std::size_t>(s.audio_buffer_capacity);
  o.max_fps = s.max_fps;
  return o;
}

SharedPublisher create(const std::string& path, const PublishSettings& settings, Instant now) {
  auto p = std::make_shared<core::core_adapter::SharedPublisher>(path, options_from(settings), now);
  // Brings the effective buffer time in line with the options before the publisher is handed out.
  p->read()->update_buffer_time();
  return p;
}

// Clears what described the old source (plugin name, type, meta) and restarts the waiting and
// write times from now. The test for disposal and the reset share one write lock, so nothing under
// that lock can come between them. Returns false for a disposed publisher and changes nothing
// then.
bool reclaim(const SharedPublisher& p, Instant now) {
  auto g = p->write();
  if (g->disposed()) return false;
  g->set_plugin_name({});
  g->set_publisher_type({});
  g->replace_meta({});
  g->set_waiting_since(std::nullopt);
  g->set_last_write_at(now);
  // Works on a copy, so inserting into the subscriber set inside the loop does not disturb the
  // iteration.
  auto entries = g->subscribers().entries();
  for (auto& [id, e] : entries) {
    e.since = now;
    // Stored again under the same id, so a subscriber keeps its identity and only its start time
    // changes.
    g->subscribers().insert(id, std::move(e));
  }
  g->update_buffer_time();
  // The loop moved the entries' contents out, but the container keeps its size, so empty() still
  // tells whether there were subscribers.
  g->set_state(entries.empty() ? pt::kStateCreated : pt::kStateSubscribed);
  return true;
}

// Also withdraws the buffer time this subscriber asked for and computes the effective one again.
// Returns false for an id that is not there, so a repeated removal changes nothing, and the state
// moves to no-subscriber only when the last one has left.
bool remove_subscriber(const SharedPublisher& p, std::uint64_t id) {
  auto g = p->read();
  auto e = g->subscribers().remove(id);
  if (!e) return false;
  g->remove_subscriber_buffer_time(pt::from_nanos(e->buffer_time_ns));
  g->update_buffer_time();
  if (g->subscriber_count() == 0) g->set_state(pt::kStateNoSubscriber);
  return true;
}

namespace {

using core::core_adapter::PublisherHandleAdapter;

// Forwards every operation to the publisher under the publisher's own lock (the lock of this
// object, taken by the plugin, only orders the plugin's calls among themselves).
class TakeoverHandle final : public sdk::RwLockable<sdk::PublisherHandle>, public sdk::PublisherHandle {
 public:
  explicit TakeoverHandle(SharedPublisher p) : sdk::RwLockable<sdk::PublisherHandle>(this), p_(std::move(p)) {}

  std::string stream_path() const override { return shared()->stream_path(); }
  std::size_t subscriber_count() const override { return shared()->subscriber_count(); }
  std::string plugin_name() const override { return shared()->plugin_name(); }
  void set_plugin_name(const std::string& name) override { exclusive()->set_plugin_name(name); }
  std::string publisher_type() const override { return shared()->publisher_type(); }
  std::uint8_t state() const override { return shared()->state(); }
  void set_publisher_type(const std::string& type) override { exclusive()->set_publisher_type(type); }
  std::optional<std::string> get_meta(const std::string& key) const override { return shared()->get_meta(key); }
  void set_meta(const std::string& key, const std::string& value) override { exclusive()->set_meta(key, value); }
  // The first call keeps a live track, so attached subscribers go on with it; later calls, or a
  // missing or disposed track, add a new one. With both tracks live, add_video_track restarts the
  // time line and sets restarted_, and a following add_audio_track finds it set and leaves the
  // time line alone.
  void add_video_track() override {
    auto g = p_->write();
    // The exchange uses up the one chance to keep the track, even if there turns out to be none to
    // keep.
    if (keep_video_.exchange(false) && g->video_track() && !g->video_track()->disposed.load()) {
      if (!restarted_.exchange(true)) g->restart_time_line();
      g->set_state(pt::kStatePublishing);
      return;
    }
    (void)g->add_video_track();
  }
  void add_audio_track() override {
    auto g = p_->write();
    if (keep_audio_.exchange(false) && g->audio_track() && !g->audio_track()->disposed.load()) {
      if (!restarted_.exchange(true)) g->restart_time_line();
      g->set_state(pt::kStatePublishing);
      return;
    }
    (void)g->add_audio_track();
  }
  std::shared_ptr<sdk::VideoTrackHandle> video_track() const override { return shared()->video_track(); }
  std::shared_ptr<sdk::AudioTrackHandle> audio_track() const override { return shared()->audio_track(); }
  std::optional<codec::Bytes> audio_seq_header() const override { return shared()->audio_seq_header(); }
  std::optional<codec::Bytes> video_seq_header() const override { return shared()->video_seq_header(); }
  std::optional<codec::Bytes> decoder_config() const override { return shared()->decoder_config(); }
  void set_video_seq_header(codec::Bytes header) override { shared()->set_video_seq_header(std::move(header)); }
  void set_h264_params(codec::Bytes sps, codec::Bytes pps) override {
    shared()->set_h264_params(std::move(sps), std::move(pps));
  }
  void set_h265_params(codec::Bytes vps, codec::Bytes sps, codec::Bytes pps) override {
    shared()->set_h265_params(std::move(vps), std::move(sps), std::move(pps));
  }
  void set_audio_seq_header(codec::Bytes header) override { shared()->set_audio_seq_header(std::move(header)); }
  void set_video_config(codec::VideoCodecConfig config) override { shared()->set_video_config(std::move(config)); }
  void set_audio_config(codec::AudioCodecConfig config) override { shared()->set_audio_config(std::move(config)); }
  // Media writes and header updates take the shared lock, so they do not shut out other readers;
  // names, type, meta and source take the exclusive one.
  VoidResult write_video(codec::FrameType type, codec::Duration dts, codec::Duration pts, codec::Bytes data) override {
    return shared()->write_video(type, dts, pts, std::move(data));
  }
  VoidResult write_video_nalus(codec::FrameType type, codec::Duration pts, codec::Duration dts,
                               std::vector<codec::Bytes> nalus) override {
    return shared()->write_video_nalus(type, pts, dts, std::move(nalus));
  }
  VoidResult write_audio(codec::Duration timestamp, codec::Bytes data) override {
    return shared()->write_audio(timestamp, std::move(data));
  }
  std::optional<codec::AudioCodecConfig> audio_config() const override { return shared()->audio_config(); }
  void dispose() override { shared()->dispose(); }
  void replace_meta(std::map<std::string, std::string> meta) override { exclusive()->replace_meta(std::move(meta)); }
  void set_source(const std::string& address, bool credentialed) override {
    exclusive()->set_source(address, credentialed);
  }

 private:
  // The cast selects the lock interface typed for sdk::PublisherHandle. The guard returned is a
  // temporary in the callers above, so the lock covers that single call and is released before the
  // caller uses the result.
  sdk::ReadGuard<sdk::PublisherHandle> shared() const {
    return static_cast<const sdk::RwLockable<sdk::PublisherHandle>&>(*p_).read();
  }
  sdk::WriteGuard<sdk::PublisherHandle> exclusive() const {
    return static_cast<const sdk::RwLockable<sdk::PublisherHandle>&>(*p_).write();
  }

  SharedPublisher p_;
  // Both flags belong to this handle, so each new takeover may keep the existing tracks once.
  std::atomic<bool> keep_video_{true};
  std::atomic<bool> keep_audio_{true};
  std::atomic<bool> restarted_{false};  // the new source's time line is begun (once for both tracks)
};

}  // namespace

sdk::SharedPublisherHandle takeover_handle(const SharedPublisher& p) { return std::make_shared<TakeoverHandle>(p); }

// Null when the handle is not one of the ManagedBase kind, or when its publisher is already gone;
// callers must test for it.
SharedPublisher owner_of(const sdk::SubscriberHandle& h) {
  if (const auto* m = dynamic_cast<const ManagedBase*>(&h)) return m->publisher().lock();
  return nullptr;
}

// A single process-wide counter, created on first use. It is returned by reference, so callers
// adjust it directly.
std::atomic<std::int64_t>& live_subscriber_handles() {
  static std::atomic<std::int64_t> n{0};
  return n;
}

}  // namespace ostrivel::manager::stream::pa
