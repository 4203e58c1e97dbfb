#pragma once
// Which codec configuration of one track a player's decoder was set up with. Frames carry the
// configuration they were encoded under; when a kept player's stream changes it (a publisher
// took over, or the same one went to another size or profile), the decoder must be sent the
// stream's sequence header again before the first frame it can start from, or it decodes the
// new frames under the old parameters.
//
// The steady path compares two addresses; the configuration followed is held, so an address is
// never mistaken for a later configuration made at the same place. Records are compared only
// when the address changes: a publisher that repeats an unchanged header changes nothing.
#include <cstdint>
#include <memory>
#include <string_view>

namespace ostrivel::fanout {

class ConfigFollow {
 public:
  enum class Step : std::uint8_t {
    Send,          // the player's decoder knows this frame's configuration
    HeadersFirst,  // the stream's current sequence header goes before this frame
    Skip,          // a frame of a new configuration before one a decoder can start from
  };

  // For a frame under `config` (null: none known) whose decoder configuration record is
  // `record` (empty: none); `start` when a decoder can begin with the frame (a video key frame;
  // any audio frame).
  template <class Config>
  Step next(const std::shared_ptr<Config>& config, std::string_view record, bool start) {
    if (config.get() == followed_.get()) return Step::Send;
    if (!config || record.empty()) return Step::Send;  // nothing to tell the decoder
    if (!followed_ || record == record_) {
      // The first frame after headers went (they are the stream's current ones), or a new
      // configuration with the same parameters.
      follow(config, record);
      return Step::Send;
    }
    if (!start) return Step::Skip;
    follow(config, record);
    return Step::HeadersFirst;
  }

  // The player was just sent the stream's current header for the track: the next frame's
  // configuration is taken as the one it describes.
  void headers_sent() {
    followed_.reset();
    record_ = {};
  }

 private:
  template <class Config>
  void follow(const std::shared_ptr<Config>& config, std::string_view record) {
    followed_ = config;
    record_ = record;  // lives as long as `followed_`
  }

  std::shared_ptr<const void> followed_;
  std::string_view record_;
};

}  // namespace ostrivel::fanout
