#pragma once
// Hands frames read from an MPEG-TS source (codec::ts::TsReceiver) to a publisher: parameter sets
// and AAC configurations become the tracks' codec configuration and sequence headers, frames are
// written as NAL units and raw AAC. Used by every TS ingest (SRT publishers, the HLS pull client).
#include <cstdint>
#include <optional>

#include "codec/elementary.hpp"
#include "codec/ts_demux.hpp"
#include "sdk/services/stream_manager.hpp"

namespace ostrivel::sdk {

class TsPublishBridge {
 public:
  explicit TsPublishBridge(SharedPublisherHandle publisher) : publisher_(std::move(publisher)) {}

  // Video before the first key frame with complete parameter sets is dropped: nobody could decode it.
  void on_video(const codec::ts::TsVideoFrame& f);
  void on_audio(const codec::ts::TsAudioFrame& f);

  std::uint64_t video_frames() const { return video_frames_; }
  std::uint64_t audio_frames() const { return audio_frames_; }

 private:
  SharedPublisherHandle publisher_;
  std::optional<codec::VideoParameterSets> announced_;
  std::optional<codec::AacConfig> aac_;
  std::optional<codec::AudioCodec> audio_codec_;
  bool started_ = false;
  std::uint64_t video_frames_ = 0;
  std::uint64_t audio_frames_ = 0;
};

}  // namespace ostrivel::sdk
