#pragma once
// Opus audio as AAC for the players that cannot carry Opus (RTMP, FLV, MPEG-TS, ...): one
// conversion per stream, whatever the number of such players. The first reader of an Opus frame
// converts it, the others take the same AAC frames (with an AudioSpecificConfig, so players get a
// sequence header). A reader that starts later gets the frames already made for its position.
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "codec/frame.hpp"

namespace ostrivel::codec {
class OpusToAacTranscoder;
}

namespace ostrivel::core::subscriber {

class OpusToAacShare {
 public:
  // The conversion of the stream whose Opus frames carry `opus_config`; made on the first ask.
  // Nullptr when no transcoder can be made; `error` then says why.
  static std::shared_ptr<OpusToAacShare> of(const std::shared_ptr<const codec::AudioCodecConfig>& opus_config,
                                            std::string& error);

  explicit OpusToAacShare(std::shared_ptr<codec::OpusToAacTranscoder> transcoder,
                          std::shared_ptr<const codec::AudioCodecConfig> opus_config);
  ~OpusToAacShare();

  // The AAC frames for one Opus frame of the stream (none while the encoder fills its first frame,
  // or for a frame older than what is kept).
  std::vector<codec::FramePtr> convert(const codec::FramePtr& opus);
  const std::shared_ptr<const codec::AudioCodecConfig>& aac_config() const { return aac_config_; }

 private:
  struct Done {
    std::uint64_t sequence = 0;
    std::vector<codec::FramePtr> frames;
  };
  std::mutex mu_;
  std::shared_ptr<codec::OpusToAacTranscoder> transcoder_;
  std::shared_ptr<const codec::AudioCodecConfig> opus_config_;  // keeps the registry key alive
  std::shared_ptr<const codec::AudioCodecConfig> aac_config_;
  std::deque<Done> done_;  // the newest conversions, by sequence
  bool started_ = false;
  std::uint64_t next_ = 0;  // the sequence after the newest converted frame
};

}  // namespace ostrivel::core::subscriber
