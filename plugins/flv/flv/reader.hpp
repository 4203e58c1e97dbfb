#pragma once
// Handing the content of FLV tags (cut by codec::flv::FlvTagReader) to a publisher.
#include "codec/flv_reader.hpp"
#include "sdk/services/stream_manager.hpp"

namespace plugin_flv {

using ostrivel::codec::flv::FlvTag;

// What one pull run has told its publisher already.
struct FlvPublishState {
  bool video_info_sent = false;
  bool audio_info_sent = false;
};

// Track information, sequence headers and frames of one tag into the publisher. Short bodies,
// unknown tag types and refused frames are skipped; nothing fails.
void publish_flv_tag(const ostrivel::sdk::SharedPublisherHandle& publisher, const FlvTag& tag, FlvPublishState& state);

}  // namespace plugin_flv
