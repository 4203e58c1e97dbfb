#pragma once
// Parameter sets of a stream as RTP needs them, from its decoder configuration record.
#include <optional>

#include "codec/bytes.hpp"
#include "codec/frame.hpp"

namespace plugin_rtsp {

struct StreamParameterSets {
  ostrivel::codec::VideoCodec codec = ostrivel::codec::VideoCodec::H264;
  std::optional<ostrivel::codec::Bytes> vps;
  std::optional<ostrivel::codec::Bytes> sps;
  std::optional<ostrivel::codec::Bytes> pps;
};

// From an avcC or hvcC record (optionally behind the 5-byte FLV video header).
StreamParameterSets parameter_sets_of(ostrivel::codec::VideoCodec codec, const ostrivel::codec::Bytes& record);

}  // namespace plugin_rtsp
