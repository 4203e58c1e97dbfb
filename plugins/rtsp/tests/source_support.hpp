/*
 * Feeds a stream with made-up media so that tests have something live to read. Constructing a
 * Source publishes the path, adds the tracks and sets the codec configurations before its thread
 * starts, so the first picture finds them in place. The thread then writes one picture every 40
 * ms, with an audio frame beside it if asked, until the destructor stops it.
 */
#pragma once
// A synthetic live source: H.264 (or H.265) pictures and AAC frames written into a stream.
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "codec/nal.hpp"
#include "rtp/sdp.hpp"
#include "sdk/media/publisher_handle.hpp"
#include "sdk/services/stream_manager.hpp"

namespace rtsp_test {

namespace codec = ostrivel::codec;

inline codec::Bytes b64(const char* s) { return codec::Bytes(*ostrivel::rtp::base64_decode(s)); }
inline codec::Bytes test_sps() { return b64("Z0IAKeKQFAe2AtwEBAaQeJEV"); }
inline codec::Bytes test_pps() { return b64("aM48gA=="); }

// The fill byte makes the payload recognisable. The size must be at least 1, because the header
// overwrites the first byte.
inline codec::Bytes nal_of(uint8_t header, std::size_t size, uint8_t fill) {
  std::vector<uint8_t> v(size, fill);
  v[0] = header;
  return codec::Bytes(std::move(v));
}

// The thread captures this, so a Source has to stay where it was built.
struct Source {
  ostrivel::sdk::SharedPublisherHandle pub;
  std::atomic<bool> stop{false};
  std::thread th;

  Source(ostrivel::sdk::StreamManager& mgr, const std::string& path, bool with_audio = true) {
    pub = *mgr.publish_as_plugin(path, "test");
    {
      // The block ends the write access before read() is asked for below.
      auto w = pub->write();
      w->add_video_track();
      if (with_audio) w->add_audio_track();
    }
    {
      auto r = pub->read();
      codec::VideoCodecConfig vc;
      vc.codec = codec::VideoCodec::H264;
      vc.record = codec::build_avc_decoder_config(test_sps().span(), test_pps().span());
      r->set_h264_params(test_sps(), test_pps());
      r->set_video_config(vc);
      if (with_audio) {
        codec::AudioCodecConfig ac;
        ac.codec = codec::AudioCodec::AAC;
        ac.sample_rate = 48000;
        ac.channels = 2;
        ac.record = codec::Bytes(std::vector<uint8_t>{0x11, 0x90});
        r->set_audio_config(ac);
      }
    }
    th = std::thread([this, with_audio] {
      uint64_t ms = 0;
      for (int i = 0; !stop.load(); ++i, ms += 40) {
        // With 25 pictures a second, pictures 0, 25, 50 and so on are IDR, one each second. Header
        // bytes and frame type both follow this flag and must agree.
        const bool key = i % 25 == 0;
        // A picture of two slices, the second one large enough for fragmentation.
        std::vector<codec::Bytes> nals{nal_of(key ? 0x65 : 0x41, 500, uint8_t(i)),
                                       nal_of(key ? 0x65 : 0x41, 3000, uint8_t(i + 1))};
        (void)pub->read()->write_video_nalus(key ? codec::FrameType::IDR : codec::FrameType::P,
                                             codec::Duration::from_millis(ms), codec::Duration::from_millis(ms),
                                             std::move(nals));
        if (with_audio) {
          (void)pub->read()->write_audio(codec::Duration::from_millis(ms), nal_of(0x21, 200, 7));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
      }
    });
  }
  ~Source() {
    // The flag has to be set before the join, or the loop would never end. The join can take up to
    // one sleep of 40 ms.
    stop = true;
    th.join();
  }
};

}  // namespace rtsp_test
