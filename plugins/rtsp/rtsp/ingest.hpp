#pragma once
// RTP received for a publisher (RTSP RECORD, pulled cameras) into its stream: depacketising by
// the codec of each track, picture assembly, parameter sets and audio configuration.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "base/result.hpp"
#include "codec/bytes.hpp"
#include "rtp/decode_order.hpp"
#include "rtp/depacketizer.hpp"
#include "rtp/packet.hpp"
#include "rtsp/session.hpp"
#include "sdk/media/publisher_handle.hpp"
#include "sdk/network/assembly_budget.hpp"

namespace plugin_rtsp {

class RtpIngest {
 public:
  explicit RtpIngest(ostrivel::sdk::SharedPublisherHandle publisher) : pub_(std::move(publisher)) {}
  const ostrivel::sdk::SharedPublisherHandle& publisher() const { return pub_; }
  // Gives the publisher back (the stream is then unpublished by its owner).
  void release() { pub_.reset(); }
  // A track whose RTP arrives on `channel`; a clock rate of 0 is refused.
  Result<void, RtspError> add_track(const TrackInfo& info, uint8_t channel);
  // Creates the publisher's tracks and sets what the descriptions already tell.
  void configure();
  // One RTP packet as received on `channel`; false when no track uses the channel.
  bool on_frame(uint8_t channel, const ostrivel::codec::Bytes& bytes);
  // What its pictures and units in assembly hold is held of `hold` too (the budget in all): a
  // packet it refuses room for drops them, as does the hold giving way (drop_in_assembly, on the
  // ingest's own thread).
  void use_budget(ostrivel::sdk::network::AssemblyBudget::Hold hold) { budget_ = std::move(hold); }
  void drop_in_assembly();
  // Bytes in assembly, and units dropped for the budget so far.
  std::size_t held() const;
  std::uint64_t dropped() const { return dropped_; }

 private:
  struct Track {
    TrackInfo info;
    uint8_t channel = 0;
    ostrivel::rtp::H264Depacketizer h264;
    ostrivel::rtp::H265Depacketizer h265;
    ostrivel::rtp::PictureAssembler pictures;
    ostrivel::rtp::AacHeaderLayout aac;
    std::vector<uint8_t> latm;  // an audioMuxElement gathered up to its marker
    ostrivel::rtp::TimestampUnwrapper unwrap;
    ostrivel::rtp::DecodeOrder order;  // video: decoding times from presentation times
    uint64_t offset_ms = 0;
    bool started = false;
    std::optional<ostrivel::codec::Bytes> vps, sps, pps;
    bool configured = false;
  };
  void configure_video(ostrivel::sdk::PublisherHandle& pub, Track& t);
  void configure_audio(ostrivel::sdk::PublisherHandle& pub, Track& t);
  static void update_reorder_depth(Track& t);
  void on_packet(Track& t, const ostrivel::rtp::RtpPacket& p);

  ostrivel::sdk::SharedPublisherHandle pub_;
  std::vector<Track> tracks_;
  std::chrono::steady_clock::time_point start_{};
  bool any_started_ = false;
  ostrivel::codec::NalUnitList nals_;
  std::vector<ostrivel::rtp::PictureAssembler::Picture> pics_;
  ostrivel::sdk::network::AssemblyBudget::Hold budget_;
  std::uint64_t dropped_ = 0;
};

}  // namespace plugin_rtsp
