// NAL units (length-prefixed and Annex B), decoder configuration records and parameter sets
// as publishers send them.
#include <cstddef>
#include <cstdint>
#include <span>

#include "codec/nal.hpp"
#include "codec/sps.hpp"

using namespace ostrivel::codec;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  std::span<const uint8_t> in(data, size);
  (void)parse_h264_sps(in);
  (void)parse_h265_sps(in);
  (void)remove_emulation_prevention(in);
  (void)avc_config_resolution(in);
  (void)parse_avc_decoder_config(in);
  (void)scan_annexb_units(in);
  for (VideoCodec codec : {VideoCodec::H264, VideoCodec::H265}) {
    NalFrame frame;
    (void)split_avcc_nalus(codec, in, frame);
    NalFrame annexb;
    (void)split_annexb_nalus(codec, in, annexb);
  }
  return 0;
}
