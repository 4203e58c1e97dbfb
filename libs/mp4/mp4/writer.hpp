#pragma once
// Stream copy into an MP4 file through libavformat: H.264/H.265 with their decoder configuration
// records and AAC with its AudioSpecificConfig. Blocking: call it off the network threads.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "codec/frame.hpp"

namespace plugin_mp4 {

struct VideoTrack {
  ostrivel::codec::VideoCodec codec = ostrivel::codec::VideoCodec::H264;
  std::vector<std::uint8_t> record;  // avcC / hvcC
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct AudioTrack {
  std::vector<std::uint8_t> record;  // AudioSpecificConfig
  std::uint32_t sample_rate = 0;
  std::uint8_t channels = 0;
};

struct WriterOptions {
  bool fragment = false;
  std::uint64_t fragment_duration_s = 5;
};

// Sample rate and channel count of an AudioSpecificConfig; nothing when it does not read.
std::optional<AudioTrack> aac_track_from_config(const std::vector<std::uint8_t>& asc);
// Picture size from an avcC or hvcC record; 0x0 when it does not read.
std::pair<std::uint32_t, std::uint32_t> video_size_from_record(ostrivel::codec::VideoCodec codec,
                                                               const std::vector<std::uint8_t>& record);

// Microseconds from the start of the recording.
struct MediaTime {
  std::int64_t dts_us = 0;
  std::int64_t pts_us = 0;
};

class Mp4Writer {
 public:
  ~Mp4Writer();
  Mp4Writer(const Mp4Writer&) = delete;
  Mp4Writer& operator=(const Mp4Writer&) = delete;

  // Takes over `fd` (a freshly created, empty file) and writes the file header.
  static ostrivel::Result<std::unique_ptr<Mp4Writer>, std::string> open(int fd, const WriterOptions& opts,
                                                                        const std::optional<VideoTrack>& video,
                                                                        const std::optional<AudioTrack>& audio);
  bool has_video() const { return video_index_ >= 0; }
  bool has_audio() const { return audio_index_ >= 0; }
  // One access unit: video in length-prefixed (AVCC) layout, audio a raw AAC frame.
  ostrivel::Result<void, std::string> write(ostrivel::codec::MediaKind kind, const std::uint8_t* data, std::size_t size,
                                            MediaTime t, bool keyframe);
  // Pushes buffered bytes to the file (fragments already complete become readable).
  void flush();
  // Writes the index (moov at the end, or the last fragment) and closes the file.
  ostrivel::Result<void, std::string> finish();
  std::uint64_t packets() const { return packets_; }

 private:
  struct Impl;
  explicit Mp4Writer(std::unique_ptr<Impl> impl);
  // Writes the video sample held back for its duration (in the track's ticks).
  ostrivel::Result<void, std::string> write_held_video(std::int64_t duration);
  std::unique_ptr<Impl> impl_;
  int video_index_ = -1;
  int audio_index_ = -1;
  std::uint64_t packets_ = 0;
  bool finished_ = false;
};

}  // namespace plugin_mp4
