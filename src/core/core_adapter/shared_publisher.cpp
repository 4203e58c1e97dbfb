/*
 * Puts a publisher behind the interfaces that plugins and services use. PublisherHandleAdapter
 * forwards each call to the publisher and hands out its tracks as read-only views, which load the
 * track's atomics directly. SharedPublisher holds the publisher, its adapter and one read-write
 * lock. ServicePublisherImpl works through that lock: it takes write() to add a track and read()
 * for the rest, frame writes included. Write errors are rewrapped as a MediaError on the way out,
 * of one kind for the adapter and another for the service.
 */
#include "core/core_adapter/shared_publisher.hpp"

namespace ostrivel::core::core_adapter {

namespace {
// A success passes through untouched. Of an error only its text survives inside the new
// MediaError, so a caller cannot tell the original kinds apart except by reading the message.
template <typename R>
R as_internal(R r) {
  if (r.ok()) return r;
  return Err{codec::MediaError::internal(r.error().to_string())};
}
// The counterpart for ServicePublisherImpl, whose callers see each failed write as a publisher
// error.
template <typename R>
R as_publisher_error(R r) {
  if (r.ok()) return r;
  return Err{codec::MediaError::publisher_error(r.error().to_string())};
}
}  // namespace

// --- track views ----------------------------------------------------------------------------

bool VideoTrackView::is_ready() const { return t_->ready.load(std::memory_order_acquire); }
// The acquire load pairs with a release store of the flag: a caller that sees it set also sees
// what the storing thread wrote before it.
bool VideoTrackView::is_disposed() const { return t_->disposed.load(std::memory_order_acquire); }
// update_bitrate() has to come before the load, or the caller gets the figure left by an earlier
// update. The method is const for the view only; the track behind t_ is shared and does change.
std::uint32_t VideoTrackView::bps() const {
  t_->update_bitrate();
  return t_->bps.load(std::memory_order_relaxed);
}
std::uint32_t VideoTrackView::fps() const {
  t_->update_bitrate();
  return t_->fps.load(std::memory_order_relaxed);
}
// Relaxed is enough for a figure read on its own. Two such calls are not one consistent picture: a
// frame may be counted between reading bytes_in() and frame_count().
std::uint64_t VideoTrackView::bytes_in() const { return t_->bytes_in.load(std::memory_order_relaxed); }
std::uint64_t VideoTrackView::frame_count() const { return t_->frame_count.load(std::memory_order_relaxed); }
std::uint32_t VideoTrackView::gop() const { return t_->gop.load(std::memory_order_relaxed); }
std::shared_ptr<const codec::VideoCodecConfig> VideoTrackView::codec_config() const { return t_->codec_config(); }

bool AudioTrackView::is_ready() const { return t_->ready.load(std::memory_order_acquire); }
bool AudioTrackView::is_disposed() const { return t_->disposed.load(std::memory_order_acquire); }
std::uint32_t AudioTrackView::bps() const {
  t_->update_bitrate();
  return t_->bps.load(std::memory_order_relaxed);
}
std::uint32_t AudioTrackView::fps() const {
  t_->update_bitrate();
  return t_->fps.load(std::memory_order_relaxed);
}
std::uint64_t AudioTrackView::bytes_in() const { return t_->bytes_in.load(std::memory_order_relaxed); }
std::uint64_t AudioTrackView::frame_count() const { return t_->frame_count.load(std::memory_order_relaxed); }
std::shared_ptr<const codec::AudioCodecConfig> AudioTrackView::codec_config() const { return t_->codec_config(); }

// --- PublisherHandle ------------------------------------------------------------------------

std::string PublisherHandleAdapter::stream_path() const { return p_.stream_path(); }
std::size_t PublisherHandleAdapter::subscriber_count() const { return p_.subscriber_count(); }
std::string PublisherHandleAdapter::plugin_name() const { return p_.plugin_name(); }
void PublisherHandleAdapter::set_plugin_name(const std::string& name) { p_.set_plugin_name(name); }
std::string PublisherHandleAdapter::publisher_type() const { return p_.publisher_type(); }
std::uint8_t PublisherHandleAdapter::state() const { return p_.state(); }
void PublisherHandleAdapter::set_publisher_type(const std::string& type) { p_.set_publisher_type(type); }
std::optional<std::string> PublisherHandleAdapter::get_meta(const std::string& key) const { return p_.get_meta(key); }
void PublisherHandleAdapter::set_meta(const std::string& key, const std::string& value) { p_.set_meta(key, value); }
void PublisherHandleAdapter::add_video_track() { p_.add_video_track(); }
void PublisherHandleAdapter::add_audio_track() { p_.add_audio_track(); }
// Null when the publisher has no video track. Otherwise each call builds a new view of the track,
// so two handles to the same track are different objects and must not be compared by address.
std::shared_ptr<sdk::VideoTrackHandle> PublisherHandleAdapter::video_track() const {
  if (!p_.video_track()) return nullptr;
  return std::make_shared<VideoTrackView>(p_.video_track());
}
std::shared_ptr<sdk::AudioTrackHandle> PublisherHandleAdapter::audio_track() const {
  if (!p_.audio_track()) return nullptr;
  return std::make_shared<AudioTrackView>(p_.audio_track());
}
std::optional<codec::Bytes> PublisherHandleAdapter::audio_seq_header() const { return p_.audio_seq_header(); }
std::optional<codec::Bytes> PublisherHandleAdapter::video_seq_header() const { return p_.video_seq_header(); }
std::optional<codec::Bytes> PublisherHandleAdapter::decoder_config() const { return p_.decoder_config(); }
void PublisherHandleAdapter::set_video_seq_header(codec::Bytes header) { p_.set_video_seq_header(std::move(header)); }
void PublisherHandleAdapter::set_h264_params(codec::Bytes sps, codec::Bytes pps) {
  p_.set_h264_params(std::move(sps), std::move(pps));
}
void PublisherHandleAdapter::set_h265_params(codec::Bytes vps, codec::Bytes sps, codec::Bytes pps) {
  p_.set_h265_params(std::move(vps), std::move(sps), std::move(pps));
}
void PublisherHandleAdapter::set_audio_seq_header(codec::Bytes header) { p_.set_audio_seq_header(std::move(header)); }
void PublisherHandleAdapter::set_video_config(codec::VideoCodecConfig config) { p_.set_video_config(std::move(config)); }
void PublisherHandleAdapter::set_audio_config(codec::AudioCodecConfig config) { p_.set_audio_config(std::move(config)); }
// Mind the order: this method takes dts before pts, while the publisher takes pts first, so the
// two are swapped in the call. Both are codec::Duration, so the compiler would accept a mix-up.
// With dts 40 ms and pts 80 ms, the publisher gets 80, then 40.
PublisherHandleAdapter::VoidResult PublisherHandleAdapter::write_video(codec::FrameType type, codec::Duration dts,
                                                                       codec::Duration pts, codec::Bytes data) {
  return as_internal(p_.write_video(type, pts, dts, std::move(data)));
}
// Unlike write_video above, this one takes pts first, in the publisher's own order, and passes
// both on as they come.
PublisherHandleAdapter::VoidResult PublisherHandleAdapter::write_video_nalus(codec::FrameType type, codec::Duration pts,
                                                                             codec::Duration dts,
                                                                             std::vector<codec::Bytes> nalus) {
  return as_internal(p_.write_video_nalus(type, pts, dts, std::move(nalus)));
}
PublisherHandleAdapter::VoidResult PublisherHandleAdapter::write_audio(codec::Duration timestamp, codec::Bytes data) {
  return as_internal(p_.write_audio(timestamp, std::move(data)));
}
std::optional<codec::AudioCodecConfig> PublisherHandleAdapter::audio_config() const { return p_.audio_config(); }
void PublisherHandleAdapter::dispose() { p_.dispose(); }
void PublisherHandleAdapter::replace_meta(std::map<std::string, std::string> meta) { p_.replace_meta(std::move(meta)); }
// Only a source without credentials has its rings charged to its address. With credentialed true
// the call does nothing at all, so a charge made by an earlier call is not taken back here.
void PublisherHandleAdapter::set_source(const std::string& address, bool credentialed) {
  if (!credentialed) p_.charge_rings_to(publisher_tracks::RingPool::process(), address);
}

// --- SharedPublisher ------------------------------------------------------------------------

SharedPublisher::SharedPublisher(std::string stream_path, PublishOptions options,
                                 publisher_tracks::Clock::time_point created_at)
    : sdk::RwLockable<sdk::PublisherHandle>(&adapter_),
      publisher_(std::move(stream_path), options, created_at),
      adapter_(publisher_) {
  // The publisher gets the address of this object's own lock, and the base class that of adapter_,
  // so the object has to stay where it was built. The base is constructed before the members and
  // may keep the address of adapter_ but not use it until the adapter exists.
  publisher_.set_writers_lock(&mutex());
}

// --- ServicePublisher -----------------------------------------------------------------------

ServicePublisherImpl::ServicePublisherImpl(SharedPublisherPtr publisher)
    : stream_path_(publisher->publisher().stream_path()), publisher_(std::move(publisher)) {}

// Adding a track takes the exclusive lock, so it waits for calls in progress under read() and
// keeps new ones out meanwhile. The lock is held for that one statement. The id is fixed at 0 for
// video, and a second call returns the same id.
ostrivel::Result<sdk::TrackId, codec::MediaError> ServicePublisherImpl::add_video_track() {
  publisher_->write()->add_video_track();
  video_track_id_ = sdk::TrackId{0, codec::MediaKind::Video};
  return *video_track_id_;
}

// Works as for video, with the fixed id 1, so that the two tracks of a stream can be told apart by
// number as well as by kind.
ostrivel::Result<sdk::TrackId, codec::MediaError> ServicePublisherImpl::add_audio_track() {
  publisher_->write()->add_audio_track();
  audio_track_id_ = sdk::TrackId{1, codec::MediaKind::Audio};
  return *audio_track_id_;
}

// Builds a complete configuration and hands it over whole, so nothing is merged here with one set
// earlier: leaving out the record passes on an empty one. The result is a success in every case,
// as the values are not checked here.
ServicePublisherImpl::VoidResult ServicePublisherImpl::set_video_config(codec::VideoCodec c, std::uint32_t width,
                                                                        std::uint32_t height,
                                                                        std::optional<codec::Bytes> record) {
  codec::VideoCodecConfig cfg;
  cfg.extra = std::nullopt;
  cfg.record = std::move(record);
  cfg.width = width;
  cfg.height = height;
  cfg.codec = c;
  // Shared access is taken although this sets something, so it can run beside frame writes; what
  // they have in common must be guarded inside the publisher.
  publisher_->read()->set_video_config(std::move(cfg));
  return {};
}

ServicePublisherImpl::VoidResult ServicePublisherImpl::set_audio_config(codec::AudioCodec c, std::uint32_t sample_rate,
                                                                        std::uint8_t channels,
                                                                        std::optional<codec::Bytes> record) {
  codec::AudioCodecConfig cfg;
  cfg.record = std::move(record);
  cfg.sample_rate = sample_rate;
  cfg.channels = channels;
  // The caller has no parameter for the sample depth, so 16 is reported for every codec.
  cfg.bits_per_sample = 16;
  cfg.codec = c;
  publisher_->read()->set_audio_config(std::move(cfg));
  return {};
}

void ServicePublisherImpl::set_video_seq_header(codec::Bytes header) {
  publisher_->read()->set_video_seq_header(std::move(header));
}

void ServicePublisherImpl::set_audio_seq_header(codec::Bytes header) {
  publisher_->read()->set_audio_seq_header(std::move(header));
}

// The flag allows just two frame types, IDR or P. A caller with B-frames or non-IDR I-frames
// passes false and has them written as P.
ServicePublisherImpl::VoidResult ServicePublisherImpl::write_video(codec::Duration pts, codec::Duration dts,
                                                                   codec::Bytes data, bool keyframe) {
  const auto type = keyframe ? codec::FrameType::IDR : codec::FrameType::P;
  return as_publisher_error(publisher_->read()->write_video(type, pts, dts, std::move(data)));
}

ServicePublisherImpl::VoidResult ServicePublisherImpl::write_video_nalus(codec::Duration pts, codec::Duration dts,
                                                                         std::vector<codec::Bytes> nalus,
                                                                         bool keyframe) {
  const auto type = keyframe ? codec::FrameType::IDR : codec::FrameType::P;
  return as_publisher_error(publisher_->read()->write_video_nalus(type, pts, dts, std::move(nalus)));
}

ServicePublisherImpl::VoidResult ServicePublisherImpl::write_audio(codec::Duration timestamp, codec::Bytes data) {
  return as_publisher_error(publisher_->read()->write_audio(timestamp, std::move(data)));
}

// Disposing needs no exclusive access, so it does not wait for writers that hold the lock shared
// and may run while a frame is being written.
void ServicePublisherImpl::dispose() { publisher_->read()->dispose(); }
bool ServicePublisherImpl::is_disposed() const { return publisher_->read()->disposed(); }
std::size_t ServicePublisherImpl::subscriber_count() const { return publisher_->read()->subscriber_count(); }

// The uptime is in whole seconds, rounded down: 12.9 s after the start gives 12. The system clock
// can be set back, which may put now before the start time; that gives 0, since a negative count
// cast to unsigned would become a huge number.
sdk::StreamListItem to_list_item(const publisher_tracks::StreamListRecord& r, std::chrono::system_clock::time_point now) {
  sdk::StreamListItem item;
  item.path = r.path;
  item.plugin_name = r.plugin_name;
  item.publisher_type = r.publisher_type;
  item.subscribers = r.subscribers;
  item.uptime_secs =
      now > r.start_time
          ? static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - r.start_time).count())
          : 0;
  item.has_video = r.video.has_value();
  item.has_audio = r.audio.has_value();
  return item;
}

}  // namespace ostrivel::core::core_adapter
