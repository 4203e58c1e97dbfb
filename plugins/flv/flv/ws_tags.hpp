#pragma once
// What the WS-FLV players of a stream build their FLV tags from: the publisher's sequence
// headers, how the stream labels its audio, and the body of a video frame's tag.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/log_repeats.hpp"
#include "codec/flv_writer.hpp"
#include "codec/frame.hpp"
#include "sdk/services/stream_manager.hpp"

namespace plugin_flv {

// How a player labels the stream's audio in its FLV tags.
struct Labels {
  std::uint8_t sound_format = ostrivel::codec::flv::kSoundFormatAac;
  bool stereo = true;
  std::uint32_t variant() const { return std::uint32_t{sound_format} << 1 | (stereo ? 1u : 0u); }
};

// The publisher's sequence headers as they are now. The sound format and the video codec they
// imply are written into `labels` and `vcodec`.
struct SequenceHeaders {
  std::optional<ostrivel::codec::Bytes> video, audio;
};
SequenceHeaders current_sequence_headers(ostrivel::sdk::StreamManager& streams, const std::string& path,
                                         Labels& labels, ostrivel::codec::VideoCodec& vcodec);

// The AVCC body of a video frame for its FLV tag, or nothing when it is empty, or (with a warning
// in `repeats`, the player's) when the frame has none or it does not fit a tag.
std::optional<std::string_view> video_tag_body(const ostrivel::codec::AVFrame& f, const std::string& path,
                                               ostrivel::RepeatLog& repeats);

}  // namespace plugin_flv
