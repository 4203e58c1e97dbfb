#pragma once
// Reading MPEG-2 transport streams back into media frames, for every TS consumer (SRT publishers,
// the HLS pull client). Two layers:
//   TsDemuxer  - bytes in any chunking -> whole PES packets per elementary stream; finds its
//                packet alignment again after garbage, follows PAT and PMT, honours pointer
//                fields, assembles PES across packets and drops a PES broken by a lost packet;
//   TsReceiver - PES -> frames: H.264/H.265 access units as NAL units with key-frame flag and
//                the parameter sets seen, ADTS split into single raw AAC frames with their
//                configuration; 33-bit time stamps are unwrapped into one growing time line.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "codec/bytes.hpp"
#include "codec/duration.hpp"
#include "codec/elementary.hpp"
#include "codec/frame.hpp"

namespace ostrivel::codec::ts {

// One PES packet of an elementary stream. Times are 90 kHz values, unwrapped (not limited to 33 bits).
struct PesPacket {
  std::uint16_t pid = 0;
  std::uint8_t stream_type = 0;
  std::optional<std::uint64_t> pts;
  std::optional<std::uint64_t> dts;
  Bytes data;  // the PES payload after its header
};

class TsDemuxer {
 public:
  using Sink = std::function<void(PesPacket&&)>;
  // A PES growing past `max_pes_bytes` is dropped (counted in oversized()).
  explicit TsDemuxer(std::size_t max_pes_bytes = 8 * 1024 * 1024) : max_pes_(max_pes_bytes) {}

  void feed(std::span<const std::uint8_t> data, const Sink& sink);
  // Hands on the PES still being assembled (end of input).
  void flush(const Sink& sink);

  // The elementary streams of the current PMT, PID -> stream_type.
  const std::map<std::uint16_t, std::uint8_t>& streams() const { return streams_; }
  std::uint64_t oversized() const { return oversized_; }
  std::uint64_t resyncs() const { return resyncs_; }
  std::uint64_t discontinuities() const { return discontinuities_; }

 private:
  struct Assembly {
    std::vector<std::uint8_t> buf;
    std::size_t expected = 0;  // whole PES length when the header gave one, else 0
    std::optional<std::uint8_t> cc;
    bool active = false;
    bool broken = false;
  };
  void packet(const std::uint8_t* p, const Sink& sink);
  void section(std::uint16_t pid, std::span<const std::uint8_t> payload, bool unit_start);
  void finish(std::uint16_t pid, Assembly& a, const Sink& sink);
  std::uint64_t unwrap(std::uint64_t raw33);

  std::size_t max_pes_;
  std::vector<std::uint8_t> carry_;  // an incomplete packet from the previous feed
  std::optional<std::uint16_t> pmt_pid_;
  std::map<std::uint16_t, std::uint8_t> streams_;
  std::map<std::uint16_t, Assembly> pes_;
  std::optional<std::uint64_t> last_ts_;
  std::uint64_t oversized_ = 0;
  std::uint64_t resyncs_ = 0;
  std::uint64_t discontinuities_ = 0;
};

struct TsVideoFrame {
  VideoCodec codec = VideoCodec::H264;
  Duration pts;
  Duration dts;
  NalUnitList units;  // without access unit delimiters
  bool keyframe = false;
  // Parameter sets known at this frame (from this frame or earlier ones).
  VideoParameterSets params;
  bool params_changed = false;  // this frame brought parameter sets different from the earlier ones
};

struct TsAudioFrame {
  AudioCodec codec = AudioCodec::AAC;
  Duration pts;
  Bytes data;  // one raw AAC frame (no ADTS header), or the PES payload of other codecs
  std::optional<AacConfig> config;
  bool config_changed = false;
};

class TsReceiver {
 public:
  using VideoSink = std::function<void(TsVideoFrame&&)>;
  using AudioSink = std::function<void(TsAudioFrame&&)>;
  explicit TsReceiver(std::size_t max_pes_bytes = 8 * 1024 * 1024) : demux_(max_pes_bytes) {}

  // Times handed out start near zero: the first time stamp seen is the origin.
  void feed(std::span<const std::uint8_t> data, const VideoSink& on_video, const AudioSink& on_audio);
  void flush(const VideoSink& on_video, const AudioSink& on_audio);
  const TsDemuxer& demuxer() const { return demux_; }

 private:
  void pes(PesPacket&& p, const VideoSink& on_video, const AudioSink& on_audio);
  Duration relative(std::uint64_t t90) const;

  TsDemuxer demux_;
  std::optional<std::uint64_t> origin_;
  VideoParameterSets params_;
  std::optional<AacConfig> aac_;
};

}  // namespace ostrivel::codec::ts
