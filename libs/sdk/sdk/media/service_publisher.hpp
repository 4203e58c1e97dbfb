#pragma once
// The publisher object of the internal publishing service (recorders, relays and other
// built-in producers). Unlike PublisherHandle it locks the publisher itself for every call,
// takes the presentation time first and a key-frame flag instead of a frame type, and reports
// write errors as MediaError "publisher error: <text>".
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "codec/frame.hpp"
#include "codec/media_error.hpp"

namespace ostrivel::sdk {

struct TrackId {
  std::uint64_t index = 0;  // video 0, audio 1
  codec::MediaKind kind = codec::MediaKind::Video;
  friend bool operator==(const TrackId&, const TrackId&) = default;
};

// One stream of the publishing service's list.
struct StreamListItem {
  std::string path;
  std::string plugin_name;
  std::string publisher_type;
  std::uint64_t subscribers = 0;
  std::uint64_t uptime_secs = 0;
  bool has_video = false;
  bool has_audio = false;
};

class ServicePublisher {
 public:
  using VoidResult = ostrivel::Result<void, codec::MediaError>;

  virtual ~ServicePublisher() = default;

  virtual std::string stream_path() const = 0;
  virtual ostrivel::Result<TrackId, codec::MediaError> add_video_track() = 0;
  virtual ostrivel::Result<TrackId, codec::MediaError> add_audio_track() = 0;
  virtual VoidResult set_video_config(codec::VideoCodec codec, std::uint32_t width, std::uint32_t height,
                                      std::optional<codec::Bytes> record) = 0;
  virtual VoidResult set_audio_config(codec::AudioCodec codec, std::uint32_t sample_rate, std::uint8_t channels,
                                      std::optional<codec::Bytes> record) = 0;
  virtual void set_video_seq_header(codec::Bytes header) = 0;
  virtual void set_audio_seq_header(codec::Bytes header) = 0;
  // Frame type IDR when `keyframe`, P otherwise. `data` is AVCC.
  virtual VoidResult write_video(codec::Duration pts, codec::Duration dts, codec::Bytes data, bool keyframe) = 0;
  virtual VoidResult write_video_nalus(codec::Duration pts, codec::Duration dts, std::vector<codec::Bytes> nalus,
                                       bool keyframe) = 0;
  virtual VoidResult write_audio(codec::Duration timestamp, codec::Bytes data) = 0;
  virtual void dispose() = 0;
  virtual bool is_disposed() const = 0;
  virtual std::size_t subscriber_count() const = 0;
};

}  // namespace ostrivel::sdk
