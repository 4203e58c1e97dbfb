#pragma once
// Read-only views of a publisher's tracks, as plugins see them. The statistics getters
// (bps, fps, bytes_in, frame_count) refresh the track's bit-rate sample first.
#include <cstdint>
#include <memory>

#include "codec/frame.hpp"

namespace ostrivel::sdk {

class VideoTrackHandle {
 public:
  virtual ~VideoTrackHandle() = default;
  // True once the first IDR frame has been written.
  virtual bool is_ready() const = 0;
  virtual bool is_disposed() const = 0;
  virtual std::uint32_t bps() const = 0;
  // Frames counted since the previous statistics refresh.
  virtual std::uint32_t fps() const = 0;
  virtual std::uint64_t bytes_in() const = 0;
  virtual std::uint64_t frame_count() const = 0;
  // Frames between the last two IDR frames.
  virtual std::uint32_t gop() const = 0;
  virtual std::shared_ptr<const codec::VideoCodecConfig> codec_config() const = 0;
};

class AudioTrackHandle {
 public:
  virtual ~AudioTrackHandle() = default;
  // True once an audio codec configuration has been set.
  virtual bool is_ready() const = 0;
  virtual bool is_disposed() const = 0;
  virtual std::uint32_t bps() const = 0;
  // Always 0: audio tracks keep no frame counter.
  virtual std::uint32_t fps() const = 0;
  virtual std::uint64_t bytes_in() const = 0;
  virtual std::uint64_t frame_count() const = 0;
  virtual std::shared_ptr<const codec::AudioCodecConfig> codec_config() const = 0;
};

}  // namespace ostrivel::sdk
