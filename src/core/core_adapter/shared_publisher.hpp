#pragma once
// A stream's publisher behind its reader-writer lock, and the adapters through which plugins
// reach it.
//
// The stream manager creates one SharedPublisher per stream. Core code locks it as a
// Publisher (read()/write() return guards of Publisher); plugins receive the same object as
// sdk::SharedPublisherHandle and lock it as a PublisherHandle:
//
//   auto sp = std::make_shared<SharedPublisher>(path, options);
//   sp->read()->write_audio(ts, data);                 // core view
//   sdk::SharedPublisherHandle h = sp;                 // plugin view
//   h->read()->write_audio(ts, data);                  // errors re-wrapped as "internal error: ..."
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/publisher_tracks/publisher.hpp"
#include "core/publisher_tracks/stream_list.hpp"
#include "sdk/media/publisher_handle.hpp"
#include "sdk/media/service_publisher.hpp"

namespace ostrivel::core::core_adapter {

using publisher_tracks::Publisher;
using publisher_tracks::PublishOptions;

class VideoTrackView final : public sdk::VideoTrackHandle {
 public:
  explicit VideoTrackView(std::shared_ptr<publisher_tracks::VideoTrack> t) : t_(std::move(t)) {}
  bool is_ready() const override;
  bool is_disposed() const override;
  std::uint32_t bps() const override;
  std::uint32_t fps() const override;
  std::uint64_t bytes_in() const override;
  std::uint64_t frame_count() const override;
  std::uint32_t gop() const override;
  std::shared_ptr<const codec::VideoCodecConfig> codec_config() const override;
  const std::shared_ptr<publisher_tracks::VideoTrack>& track() const { return t_; }

 private:
  std::shared_ptr<publisher_tracks::VideoTrack> t_;
};

class AudioTrackView final : public sdk::AudioTrackHandle {
 public:
  explicit AudioTrackView(std::shared_ptr<publisher_tracks::AudioTrack> t) : t_(std::move(t)) {}
  bool is_ready() const override;
  bool is_disposed() const override;
  std::uint32_t bps() const override;
  std::uint32_t fps() const override;
  std::uint64_t bytes_in() const override;
  std::uint64_t frame_count() const override;
  std::shared_ptr<const codec::AudioCodecConfig> codec_config() const override;
  const std::shared_ptr<publisher_tracks::AudioTrack>& track() const { return t_; }

 private:
  std::shared_ptr<publisher_tracks::AudioTrack> t_;
};

// PublisherHandle over a Publisher; runs under the lock the caller took.
class PublisherHandleAdapter final : public sdk::PublisherHandle {
 public:
  explicit PublisherHandleAdapter(Publisher& p) : p_(p) {}

  std::string stream_path() const override;
  std::size_t subscriber_count() const override;
  std::string plugin_name() const override;
  void set_plugin_name(const std::string& name) override;
  std::string publisher_type() const override;
  std::uint8_t state() const override;
  void set_publisher_type(const std::string& type) override;
  std::optional<std::string> get_meta(const std::string& key) const override;
  void set_meta(const std::string& key, const std::string& value) override;
  void add_video_track() override;
  void add_audio_track() override;
  std::shared_ptr<sdk::VideoTrackHandle> video_track() const override;
  std::shared_ptr<sdk::AudioTrackHandle> audio_track() const override;
  std::optional<codec::Bytes> audio_seq_header() const override;
  std::optional<codec::Bytes> video_seq_header() const override;
  std::optional<codec::Bytes> decoder_config() const override;
  void set_video_seq_header(codec::Bytes header) override;
  void set_h264_params(codec::Bytes sps, codec::Bytes pps) override;
  void set_h265_params(codec::Bytes vps, codec::Bytes sps, codec::Bytes pps) override;
  void set_audio_seq_header(codec::Bytes header) override;
  void set_video_config(codec::VideoCodecConfig config) override;
  void set_audio_config(codec::AudioCodecConfig config) override;
  VoidResult write_video(codec::FrameType type, codec::Duration dts, codec::Duration pts, codec::Bytes data) override;
  VoidResult write_video_nalus(codec::FrameType type, codec::Duration pts, codec::Duration dts,
                               std::vector<codec::Bytes> nalus) override;
  VoidResult write_audio(codec::Duration timestamp, codec::Bytes data) override;
  std::optional<codec::AudioCodecConfig> audio_config() const override;
  void dispose() override;
  void replace_meta(std::map<std::string, std::string> meta) override;
  void set_source(const std::string& address, bool credentialed) override;

 private:
  Publisher& p_;
};

class SharedPublisher final : public sdk::RwLockable<sdk::PublisherHandle> {
 public:
  SharedPublisher(std::string stream_path, PublishOptions options,
                  publisher_tracks::Clock::time_point created_at = publisher_tracks::Clock::now());

  // The core view; hides the PublisherHandle view of the base class.
  sdk::ReadGuard<Publisher> read() const { return sdk::ReadGuard<Publisher>(mutex(), publisher_); }
  sdk::WriteGuard<Publisher> write() const { return sdk::WriteGuard<Publisher>(mutex(), publisher_); }
  // For callers that already hold the lock through the plugin view.
  Publisher& publisher() const { return publisher_; }

 private:
  mutable Publisher publisher_;
  PublisherHandleAdapter adapter_;
};

using SharedPublisherPtr = std::shared_ptr<SharedPublisher>;

// The internal publishing service's publisher: locks for every call (shared; exclusive for
// the track additions) and reports write errors as "publisher error: ...".
class ServicePublisherImpl final : public sdk::ServicePublisher {
 public:
  explicit ServicePublisherImpl(SharedPublisherPtr publisher);

  std::string stream_path() const override { return stream_path_; }
  ostrivel::Result<sdk::TrackId, codec::MediaError> add_video_track() override;
  ostrivel::Result<sdk::TrackId, codec::MediaError> add_audio_track() override;
  VoidResult set_video_config(codec::VideoCodec codec, std::uint32_t width, std::uint32_t height,
                              std::optional<codec::Bytes> record) override;
  VoidResult set_audio_config(codec::AudioCodec codec, std::uint32_t sample_rate, std::uint8_t channels,
                              std::optional<codec::Bytes> record) override;
  void set_video_seq_header(codec::Bytes header) override;
  void set_audio_seq_header(codec::Bytes header) override;
  VoidResult write_video(codec::Duration pts, codec::Duration dts, codec::Bytes data, bool keyframe) override;
  VoidResult write_video_nalus(codec::Duration pts, codec::Duration dts, std::vector<codec::Bytes> nalus,
                               bool keyframe) override;
  VoidResult write_audio(codec::Duration timestamp, codec::Bytes data) override;
  void dispose() override;
  bool is_disposed() const override;
  std::size_t subscriber_count() const override;

  std::optional<sdk::TrackId> video_track_id() const { return video_track_id_; }
  std::optional<sdk::TrackId> audio_track_id() const { return audio_track_id_; }
  const SharedPublisherPtr& shared_publisher() const { return publisher_; }

 private:
  std::string stream_path_;
  std::optional<sdk::TrackId> video_track_id_;
  std::optional<sdk::TrackId> audio_track_id_;
  SharedPublisherPtr publisher_;
};

// One item of the publishing service's stream list, from a stream-list record.
sdk::StreamListItem to_list_item(const publisher_tracks::StreamListRecord& record,
                                 std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace ostrivel::core::core_adapter
