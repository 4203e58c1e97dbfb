/*
 * Passes video and audio frames taken from a transport stream on to a publisher. Each codec
 * configuration is announced before the frames that depend on it, and the last announced one is
 * remembered so that repeats cost no new announcement. Video is held back until a keyframe arrives
 * with a configuration in place, while audio does not wait for video.
 */
#include "sdk/media/ts_publish.hpp"

#include "codec/nal.hpp"
#include "codec/sps.hpp"
#include "sdk/media/publisher_handle.hpp"

namespace ostrivel::sdk {

void TsPublishBridge::on_video(const codec::ts::TsVideoFrame& f) {
  if (!publisher_) return;
  // The completeness test must come first, as the parameter sets are dereferenced below. A frame
  // with incomplete sets leaves the earlier announcement standing.
  if (f.params.complete(f.codec) && (!announced_ || !(*announced_ == f.params))) {
    codec::VideoCodecConfig cfg;
    cfg.codec = f.codec;
    if (f.codec == codec::VideoCodec::H265) {
      cfg.record = codec::build_hevc_decoder_config(f.params.vps->span(), f.params.sps->span(), f.params.pps->span());
      // If the SPS cannot be parsed, the configuration is still announced, just without a size set
      // here.
      if (auto size = codec::parse_h265_sps(f.params.sps->span())) {
        cfg.width = size->width;
        cfg.height = size->height;
      }
    } else {
      cfg.record = codec::build_avc_decoder_config(f.params.sps->span(), f.params.pps->span());
      if (auto info = codec::parse_h264_sps(f.params.sps->span())) {
        cfg.width = info->width;
        cfg.height = info->height;
      }
    }
    {
      auto w = publisher_->write();
      w->set_video_config(std::move(cfg));
      if (f.codec == codec::VideoCodec::H265) w->set_h265_params(*f.params.vps, *f.params.sps, *f.params.pps);
      else w->set_h264_params(*f.params.sps, *f.params.pps);
    }
    announced_ = f.params;
  }
  if (!started_) {
    // Frames before this point are dropped, since delta frames cannot be decoded without a
    // keyframe to start from.
    if (!f.keyframe || !announced_) return;
    started_ = true;
  }
  const auto type = f.keyframe ? codec::FrameType::IDR : codec::FrameType::P;
  if (publisher_->read()->write_video_nalus(type, f.pts, f.dts, f.units)) ++video_frames_;
}

void TsPublishBridge::on_audio(const codec::ts::TsAudioFrame& f) {
  if (!publisher_ || f.data.empty()) return;
  if (f.codec == codec::AudioCodec::AAC) {
    if (!f.config) return;
    if (!aac_ || !(*aac_ == *f.config)) {
      const auto asc = f.config->audio_specific_config();
      codec::AudioCodecConfig cfg;
      cfg.codec = codec::AudioCodec::AAC;
      cfg.sample_rate = f.config->sample_rate();
      // In AAC, channel configuration 7 means eight channels (7.1); 1 to 6 equal their channel
      // count.
      cfg.channels = static_cast<std::uint8_t>(f.config->channel_config == 7 ? 8 : f.config->channel_config);
      cfg.bits_per_sample = 16;
      cfg.record = codec::Bytes::copy_from(asc.data(), asc.size());
      // FLV and RTMP players take the configuration as an AAC sequence header tag body.
      const std::uint8_t body[4] = {0xAF, 0x00, asc[0], asc[1]};
      auto w = publisher_->write();
      w->set_audio_config(std::move(cfg));
      w->set_audio_seq_header(codec::Bytes::copy_from(body, sizeof body));
      aac_ = *f.config;
    }
  } else if (!audio_codec_ || *audio_codec_ != f.codec) {
    codec::AudioCodecConfig cfg;
    cfg.codec = f.codec;
    cfg.sample_rate = f.codec == codec::AudioCodec::MP3 ? 44100 : 8000;
    cfg.channels = 1;
    cfg.bits_per_sample = 16;
    publisher_->write()->set_audio_config(std::move(cfg));
    audio_codec_ = f.codec;
  }
  if (publisher_->read()->write_audio(f.pts, f.data)) ++audio_frames_;
}

}  // namespace ostrivel::sdk
