#pragma once
// The publishing interface handed to plugins by the stream manager.
//
// A PublisherHandle is reached through the stream's reader-writer lock
// (SharedPublisherHandle = std::shared_ptr<RwLockable<PublisherHandle>>). Take read() for frame
// writes, codec parameters and every getter; take write() for set_plugin_name,
// set_publisher_type, set_meta, replace_meta, add_video_track and add_audio_track:
//
//   auto handle = manager->publish_as_plugin(path, "rtmp");
//   handle->write()->add_video_track();
//   handle->read()->write_video(codec::FrameType::IDR, dts, pts, avcc_bytes);
//
// Write errors come back as MediaError "internal error: <publisher error text>".
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "codec/frame.hpp"
#include "codec/media_error.hpp"
#include "sdk/media/rw_lock.hpp"
#include "sdk/media/track_handle.hpp"

namespace ostrivel::sdk {

class PublisherHandle {
 public:
  using VoidResult = ostrivel::Result<void, codec::MediaError>;

  virtual ~PublisherHandle() = default;

  virtual std::string stream_path() const = 0;
  virtual std::size_t subscriber_count() const = 0;
  virtual std::string plugin_name() const = 0;
  virtual void set_plugin_name(const std::string& name) = 0;  // write lock
  virtual std::string publisher_type() const = 0;
  virtual std::uint8_t state() const = 0;
  virtual void set_publisher_type(const std::string& type) = 0;  // write lock
  virtual std::optional<std::string> get_meta(const std::string& key) const = 0;
  virtual void set_meta(const std::string& key, const std::string& value) = 0;  // write lock
  virtual void add_video_track() = 0;                                            // write lock
  virtual void add_audio_track() = 0;                                            // write lock
  virtual std::shared_ptr<VideoTrackHandle> video_track() const = 0;
  virtual std::shared_ptr<AudioTrackHandle> audio_track() const = 0;
  virtual std::optional<codec::Bytes> audio_seq_header() const = 0;
  // The FLV-style video sequence header: 0x17/0x1C, 0, 0, 0, 0 and the decoder record.
  virtual std::optional<codec::Bytes> video_seq_header() const = 0;
  // The bare decoder configuration record (avcC or hvcC).
  virtual std::optional<codec::Bytes> decoder_config() const = 0;
  // Accepts an FLV video sequence header (with its 5-byte prefix) or a bare record.
  virtual void set_video_seq_header(codec::Bytes header) = 0;
  virtual void set_h264_params(codec::Bytes sps, codec::Bytes pps) = 0;
  virtual void set_h265_params(codec::Bytes vps, codec::Bytes sps, codec::Bytes pps) = 0;
  virtual void set_audio_seq_header(codec::Bytes header) = 0;
  virtual void set_video_config(codec::VideoCodecConfig config) = 0;
  // Dropped when the publisher has no audio track.
  virtual void set_audio_config(codec::AudioCodecConfig config) = 0;
  // Note the argument order: decoding time first, presentation time second. `data` is AVCC.
  virtual VoidResult write_video(codec::FrameType type, codec::Duration dts, codec::Duration pts,
                                 codec::Bytes data) = 0;
  // Presentation time first here.
  virtual VoidResult write_video_nalus(codec::FrameType type, codec::Duration pts, codec::Duration dts,
                                       std::vector<codec::Bytes> nalus) = 0;
  virtual VoidResult write_audio(codec::Duration timestamp, codec::Bytes data) = 0;
  virtual std::optional<codec::AudioCodecConfig> audio_config() const = 0;
  virtual void dispose() = 0;
  virtual void replace_meta(std::map<std::string, std::string> meta) = 0;  // write lock
  // Who publishes, told by the door as it creates the publisher (write lock, before the tracks):
  // the peer's address and whether it proved a credential for this publish. The rings of a
  // publisher without one count against the total that anonymous publishers share, charged to
  // the address; a publisher whose door says nothing is not charged.
  virtual void set_source(const std::string& address, bool credentialed) {
    (void)address;
    (void)credentialed;
  }
};

using SharedPublisherHandle = std::shared_ptr<RwLockable<PublisherHandle>>;

}  // namespace ostrivel::sdk
