#pragma once
// What the HTTP server needs of the stream manager: stream look-ups, play authentication, HTTP-FLV
// subscriptions and the frame records of a track's ring buffer. Start-up hands an adapter over the
// stream manager to the server; tests use in-process stand-ins.
#include "base/async/watch.hpp"
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "sdk/util/bytes.hpp"

namespace ostrivel::http {

enum class MediaVideoCodec : std::uint8_t { H264 = 0, H265 = 1, Av1 = 2, Vp9 = 3, Vp8 = 4, Other = 5 };
enum class MediaAudioCodec : std::uint8_t { Aac = 0, Opus = 1, G711A = 2, G711U = 3, G711 = 4, Mp3 = 5, Other = 6 };

// One frame as the HTTP-FLV session writes it.
struct FlvMediaFrame {
  bool video = true;
  bool keyframe = false;  // decided by the adapter from the frame kind and the NAL units
  std::uint32_t pts_ms = 0;
  std::uint32_t dts_ms = 0;         // audio: the presentation time
  std::int32_t composition_ms = 0;  // presentation minus decoding time
  MediaVideoCodec video_codec = MediaVideoCodec::H264;
  // Audio: the frame's own codec (AAC when the frame carries no configuration) and channels.
  MediaAudioCodec audio_codec = MediaAudioCodec::Aac;
  std::uint8_t audio_channels = 2;
  // video: AVCC NAL units (or the raw data); audio: the codec data. The bytes stay valid while
  // `keep` is held (the shared frame they belong to).
  std::string_view body;
  std::shared_ptr<const void> keep;
  // The codec configuration the frame was encoded under (none: not known) and its decoder
  // configuration record, which lives as long as `config`.
  std::shared_ptr<const void> config;
  std::string_view config_record;
  // The frame's number in its track: with `keep`'s identity, where a reader stands in the track.
  std::uint64_t sequence = 0;
};

struct FlvSequenceHeaders {
  std::optional<sdk::Bytes> video;
  std::optional<sdk::Bytes> audio;
  std::optional<MediaAudioCodec> audio_codec;
  std::optional<MediaVideoCodec> video_codec;
  // Whether the stream has shown video / audio so far (a configuration or a frame).
  bool video_seen = false;
  bool audio_seen = false;
};

// One HTTP-FLV subscription; destroying it unsubscribes.
class FlvSubscription {
 public:
  virtual ~FlvSubscription() = default;
  virtual FlvSequenceHeaders sequence_headers() = 0;
  // True when new frames may be ready; false once the subscription can no longer deliver.
  virtual boost::asio::awaitable<bool> wait_for_data() = 0;
  virtual std::optional<FlvMediaFrame> next_video_frame() = 0;
  virtual std::optional<FlvMediaFrame> next_audio_frame() = 0;
  // Goes on from just after the frames numbered so in their tracks, where the stream still holds
  // them (see SubscriberHandle::resume_after).
  virtual void resume_after(std::optional<std::uint64_t> video_seq, std::optional<std::uint64_t> audio_seq) {
    (void)video_seq;
    (void)audio_seq;
  }
  // True once the subscriber was stopped (its player is to leave now).
  virtual bool closed() const { return false; }
};

// One entry of a ring-buffer snapshot.
struct TrackSnapshotEntry {
  std::uint64_t sequence = 0;
  std::uint64_t timestamp = 0;
  std::uint64_t size = 0;
  bool keyframe = false;
  std::string write_time;  // "%Y-%m-%dT%H:%M:%S%.3fZ"
};

class TrackSnapshotSource {
 public:
  virtual ~TrackSnapshotSource() = default;
  virtual std::vector<TrackSnapshotEntry> snapshot() = 0;
};

enum class TrackLookupError { StreamNotFound, TrackNotFound };

class HttpStreamServices {
 public:
  virtual ~HttpStreamServices() = default;
  virtual bool has_stream(std::string_view path) = 0;
  virtual std::int64_t stream_count() = 0;
  // Play authentication as for every other playback protocol; the refusal text on failure.
  virtual boost::asio::awaitable<Result<void, std::string>> authenticate_play(std::string path,
                                                                                std::optional<std::string> query) = 0;
  // Subscribes as subscriber type "http-flv"; the stream manager's error text on failure.
  virtual boost::asio::awaitable<Result<std::unique_ptr<FlvSubscription>, std::string>> subscribe_flv(
      std::string path) = 0;
  virtual Result<std::shared_ptr<TrackSnapshotSource>, TrackLookupError> track(std::string_view path,
                                                                                bool video) = 0;
  // The test plugin's cases matching the filter query, as a JSON array (empty without that plugin).
  virtual nlohmann::json list_test_cases(std::string_view query);
  // Moves whenever the test cases change; none without the test plugin.
  virtual std::optional<async::watch::Receiver<std::uint64_t>> subscribe_test_cases();
};

}  // namespace ostrivel::http
