#pragma once
// What the WebRTC sessions of one stream share: the RTP payloads of each video frame (built by
// the first viewer that sends it), the Opus packets converted from the stream's AAC (one
// converter per stream, whatever the number of viewers), and the way to ask the stream's WHIP
// publisher for a keyframe.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "codec/frame.hpp"
#include "codec/nal.hpp"
#include "codec/transcode.hpp"
#include "rtp/packetizer.hpp"
#include "transport/peer_connection.hpp"

namespace plugin_webrtc {

// Largest RTP payload sent to viewers: leaves room for SRTP and the IP/UDP headers under the
// smallest MTU browsers meet.
constexpr std::size_t kWebRtcMaxPayload = 1200;

// The parameter sets of a decoder configuration record (avcC or hvcC, bare or behind the
// 5-byte FLV video tag header); missing sets stay empty.
struct ParameterSetList {
  std::vector<ostrivel::codec::Bytes> sets;  // H.264: SPS, PPS; H.265: VPS, SPS, PPS
};
ParameterSetList parameter_sets_from_record(ostrivel::codec::VideoCodec codec, std::span<const std::uint8_t> record);

// The payloads of one video frame: the frame's NAL units, with the stream's parameter sets in
// front of a keyframe that carries none.
void packetize_video_frame(ostrivel::codec::VideoCodec codec, const ostrivel::codec::NalUnitList& nals, bool keyframe,
                           const ParameterSetList& params, ostrivel::rtp::RtpPayloads& out);

// Opus packets of one AAC frame, with their 48 kHz RTP timestamps.
struct OpusPackets {
  std::vector<std::pair<std::uint32_t, ostrivel::codec::Bytes>> packets;
};

class StreamMedia {
 public:
  using Payloads = std::shared_ptr<const ostrivel::rtp::RtpPayloads>;

  // The payloads of a video frame, built once for all viewers.
  Payloads video(const ostrivel::codec::FramePtr& frame, ostrivel::codec::VideoCodec codec,
                 const std::function<ParameterSetList()>& params);
  // The Opus packets converted from an AAC frame. `asc` is asked for only when the converter is
  // made. A viewer further behind than the kept frames gets nothing for that frame.
  std::shared_ptr<const OpusPackets> opus_from_aac(const ostrivel::codec::FramePtr& frame,
                                                   const std::function<std::optional<ostrivel::codec::Bytes>()>& asc,
                                                   std::string* error);

  // The WHIP publisher of this stream registers how to ask it for a keyframe.
  void set_keyframe_source(std::function<void()> f);
  void clear_keyframe_source();
  // Passes a viewer's keyframe request on to the publisher, at most twice a second.
  void request_keyframe();

 private:
  struct VideoEntry {
    std::weak_ptr<const ostrivel::codec::AVFrame> frame;
    const ostrivel::codec::AVFrame* key = nullptr;
    Payloads payloads;
  };
  struct AudioEntry {
    std::uint64_t sequence = 0;
    bool used = false;
    std::shared_ptr<const OpusPackets> packets;
  };
  std::mutex video_mu_;
  std::array<VideoEntry, 64> video_{};
  std::size_t video_next_ = 0;

  std::mutex audio_mu_;
  std::unique_ptr<ostrivel::codec::AacToOpusTranscoder> converter_;
  bool converter_failed_once_ = false;
  std::array<AudioEntry, 128> audio_{};
  std::optional<std::uint64_t> last_audio_seq_;
  std::optional<std::uint32_t> opus_clock_;

  std::mutex key_mu_;
  std::function<void()> keyframe_source_;
  std::optional<std::chrono::steady_clock::time_point> last_request_;
};

// One StreamMedia per stream path, alive while a session of that stream uses it.
class StreamMediaRegistry {
 public:
  std::shared_ptr<StreamMedia> for_stream(const std::string& path);

 private:
  std::mutex mu_;
  std::unordered_map<std::string, std::weak_ptr<StreamMedia>> streams_;
};

}  // namespace plugin_webrtc
